#include "TLClippingTextTransforms.h"

#include <QRegularExpression>

#include "platform/foundation/URL.h"

std::vector<TLClippingTextTransforms::Link> TLClippingTextTransforms::detectLinks(const QString& text) {
    // A scheme, "://", then everything up to white space or a character a
    // link in running text never holds; punctuation that ends the sentence
    // is not part of it.
    static const QRegularExpression candidate(QStringLiteral(R"([A-Za-z][A-Za-z0-9+.\-]*://[^\s<>"'`{}|\\^]+)"),
                                              QRegularExpression::UseUnicodePropertiesOption);
    static const QString trailing = QStringLiteral(".,;:!?)]}'\"");
    std::vector<Link> links;
    const QStringView head = QStringView(text).left(kLinkDetectionLength);
    for (auto it = candidate.globalMatch(head); it.hasNext();) {
        auto match = it.next();
        qsizetype start = match.capturedStart();
        qsizetype length = match.capturedLength();
        while (length > 0 && trailing.contains(head[start + length - 1])) {
            // A closing bracket stays when the link opened one.
            QChar last = head[start + length - 1];
            if (last == u')' && head.mid(start, length).count(u'(') >= head.mid(start, length).count(u')')) break;
            --length;
        }
        if (length <= 0) continue;
        if (foundation::URL::isWebAddress(head.mid(start, length).toString().toStdString()))
            links.push_back({start, length});
    }
    return links;
}

// The text without the first match of pattern (white space in Unicode's sense).
QString TLClippingTextTransforms::removingFirstMatch(const QString& text, const QRegularExpression& pattern) {
    QString result = text;
    auto match = pattern.match(result);
    if (match.hasMatch()) result.remove(match.capturedStart(), match.capturedLength());
    return result;
}

QString TLClippingTextTransforms::removeLeadingWhitespace(const QString& text) {
    static const QRegularExpression leading(QStringLiteral(R"(^\s*)"), QRegularExpression::UseUnicodePropertiesOption);
    return removingFirstMatch(text, leading);
}

QString TLClippingTextTransforms::removeTrailingWhitespace(const QString& text) {
    static const QRegularExpression trailing(QStringLiteral(R"(\s*$)"), QRegularExpression::UseUnicodePropertiesOption);
    return removingFirstMatch(text, trailing);
}

QString TLClippingTextTransforms::removeExtraWhitespace(const QString& text) {
    static const QRegularExpression runs(QStringLiteral("[ \t]+"));
    QString result = text;
    result.replace(runs, QStringLiteral(" "));
    result.replace(QStringLiteral("\n "), QStringLiteral("\n"));
    return result.trimmed();
}

QString TLClippingTextTransforms::capitalizedString(const QString& text) {
    // A word is what white space delimits: its first letter up, the rest down.
    QString result;
    result.reserve(text.size());
    bool wordStart = true;
    for (qsizetype i = 0; i < text.size();) {
        char32_t c = text.at(i).isHighSurrogate() && i + 1 < text.size() ? QChar::surrogateToUcs4(text[i], text[i + 1])
                                                                         : text[i].unicode();
        qsizetype width = c > 0xFFFF ? 2 : 1;
        QString piece = text.mid(i, width);
        if (QChar::isSpace(c)) {
            result += piece;
            wordStart = true;
        } else {
            result += wordStart ? piece.toUpper() : piece.toLower();
            wordStart = false;
        }
        i += width;
    }
    return result;
}
