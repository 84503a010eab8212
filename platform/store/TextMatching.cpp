#include "platform/store/TextMatching.h"

#include <QList>
#include <QString>
#include <mutex>
#include <regex>
#include <unordered_map>

namespace store {

namespace {

bool isASCII(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

std::u32string toCodePoints(std::string_view s) {
    QString q = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
    std::u32string out;
    out.reserve(static_cast<size_t>(q.size()));
    for (char32_t c : q.toUcs4()) out.push_back(c);
    return out;
}

bool likeMatch(const std::u32string& t, size_t ti, const std::u32string& p, size_t pi) {
    // Iterative wildcard match with one backtrack point for "*".
    size_t starP = std::u32string::npos, starT = 0;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == U'\\' && pi + 1 < p.size()) {
            if (t[ti] == p[pi + 1]) {
                ++ti;
                pi += 2;
                continue;
            }
        } else if (pi < p.size() && p[pi] == U'*') {
            starP = pi++;
            starT = ti;
            continue;
        } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
            ++ti;
            ++pi;
            continue;
        }
        if (starP == std::u32string::npos) return false;
        pi = starP + 1;
        ti = ++starT;
    }
    while (pi < p.size() && p[pi] == U'*') ++pi;
    return pi == p.size();
}

// Compiled expressions are kept: the same pattern is matched against every row.
std::shared_ptr<const std::regex> compiledRegex(std::string_view pattern, bool icase) {
    static std::mutex mutex;
    static std::unordered_map<std::string, std::shared_ptr<const std::regex>> cache;
    std::string key = std::string(icase ? "i" : "s") + std::string(pattern);
    std::lock_guard lock(mutex);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    std::shared_ptr<const std::regex> re;
    try {
        auto flags = std::regex::ECMAScript | (icase ? std::regex::icase : std::regex::flag_type{});
        re = std::make_shared<const std::regex>(std::string(pattern), flags);
    } catch (const std::regex_error&) {
        re = nullptr;
    }
    if (cache.size() > 256) cache.clear();
    cache.emplace(std::move(key), re);
    return re;
}

void appendFoldedASCII(std::string& out, std::string_view ascii, TextOptions options) {
    size_t from = out.size();
    out.append(ascii);
    if (options.caseInsensitive)
        for (size_t i = from; i < out.size(); ++i)
            if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
}

// Decomposes, drops the marks and folds the case through Qt.
std::string foldThroughQt(std::string_view text, TextOptions options) {
    QString q = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    if (options.diacriticInsensitive) {
        q = q.normalized(QString::NormalizationForm_D);
        QString kept;
        kept.reserve(q.size());
        for (QChar c : q)
            if (c.category() != QChar::Mark_NonSpacing) kept.append(c);
        q = kept;
    }
    if (options.caseInsensitive) q = q.toCaseFolded();
    QByteArray utf8 = q.toUtf8();
    return std::string(utf8.constData(), static_cast<size_t>(utf8.size()));
}

}  // namespace

std::string foldText(std::string_view text, TextOptions options) {
    if (!options.caseInsensitive && !options.diacriticInsensitive) return std::string(text);
    if (isASCII(text)) {
        std::string out;
        appendFoldedASCII(out, text, options);
        return out;
    }
    // An ASCII character folds alone (to a small letter, or stays), a decoder
    // finds every character's start again at it, and a decomposed mark never
    // moves across it (it is a starter): the text folds piece by piece, split
    // at ASCII runs, as it folds whole. Runs this long are folded here and
    // only the pieces between them go through Qt; short pieces repeat (the
    // accented letters of a language), so each is folded once. A text in
    // another script, whose ASCII is spaces and punctuation, stays one piece.
    constexpr size_t kSplitRun = 16, kRememberedPiece = 32;
    std::string out;
    out.reserve(text.size());
    std::unordered_map<std::string_view, std::string> folds;
    size_t pieceStart = 0, i = 0;
    auto foldPiece = [&](size_t end) {
        std::string_view piece = text.substr(pieceStart, end - pieceStart);
        if (piece.empty()) return;
        if (piece.size() > kRememberedPiece) {
            out += foldThroughQt(piece, options);
            return;
        }
        auto [known, fresh] = folds.try_emplace(piece);
        if (fresh) known->second = foldThroughQt(piece, options);
        out += known->second;
    };
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
        if (end - i >= kSplitRun || i == 0 || end == text.size()) {
            foldPiece(i);
            appendFoldedASCII(out, text.substr(i, end - i), options);
            pieceStart = end;
        }
        i = end;
    }
    foldPiece(text.size());
    return out;
}

size_t characterCount(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

bool textContains(std::string_view haystack, std::string_view needle, TextOptions options) {
    if (needle.empty()) return false;
    return foldedTextContains(haystack, foldText(needle, options), options);
}

bool textBeginsWith(std::string_view text, std::string_view prefix, TextOptions options) {
    return foldedTextBeginsWith(text, foldText(prefix, options), options);
}

bool textEndsWith(std::string_view text, std::string_view suffix, TextOptions options) {
    return foldedTextEndsWith(text, foldText(suffix, options), options);
}

bool foldedTextContains(std::string_view haystack, std::string_view foldedNeedle, TextOptions options) {
    if (foldedNeedle.empty()) return false;
    return foldText(haystack, options).find(foldedNeedle) != std::string::npos;
}

bool foldedTextBeginsWith(std::string_view text, std::string_view foldedPrefix, TextOptions options) {
    std::string t = foldText(text, options);
    return t.size() >= foldedPrefix.size() && std::string_view(t).substr(0, foldedPrefix.size()) == foldedPrefix;
}

bool foldedTextEndsWith(std::string_view text, std::string_view foldedSuffix, TextOptions options) {
    std::string t = foldText(text, options);
    return t.size() >= foldedSuffix.size() &&
           std::string_view(t).substr(t.size() - foldedSuffix.size()) == foldedSuffix;
}

bool textLike(std::string_view text, std::string_view pattern, TextOptions options) {
    return likeMatch(toCodePoints(foldText(text, options)), 0, toCodePoints(foldText(pattern, options)), 0);
}

bool textMatches(std::string_view text, std::string_view pattern, TextOptions options) {
    auto re = compiledRegex(pattern, options.caseInsensitive);
    if (!re) return false;
    std::string subject = options.diacriticInsensitive ? foldText(text, {false, true}) : std::string(text);
    return std::regex_match(subject, *re);
}

int textCompare(std::string_view a, std::string_view b, TextOptions options) {
    // Without folding the texts compare as they are: no copy of either, which
    // for a text of tens of megabytes is most of an in-memory match's time.
    int c = !options.caseInsensitive && !options.diacriticInsensitive
                ? a.compare(b)
                : foldText(a, options).compare(foldText(b, options));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace store
