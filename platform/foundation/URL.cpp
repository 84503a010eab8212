/*
 * Wraps QUrl with a stricter parse and keeps the parsed pieces of a URL as plain std::string
 * fields. Each URL is built by fromParsed, which keeps the text unchanged and decodes the host and
 * path while leaving the query and fragment percent-encoded. The path operations build a new QUrl
 * from that text, edit the decoded path and serialise the result again.
 */
#include "URL.h"

#include <QString>
#include <QUrl>

namespace foundation {

namespace {

QString toQ(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string fromQ(const QString& text) { return text.toStdString(); }

// QUrl accepts a few things a strict URL reference does not hold.
bool hasForbiddenCharacters(std::string_view text) {
    for (unsigned char ch : text) {
        if (ch <= 0x20 || ch == 0x7F || ch == '"' || ch == '<' || ch == '>' || ch == '\\' || ch == '^' || ch == '`' ||
            ch == '{' || ch == '|' || ch == '}')
            return true;
    }
    return false;
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
    // Empty text is rejected before QUrl sees it, and so is text with control characters, spaces
    // or the listed punctuation. The text that passes is stored exactly as given.
    if (text.empty() || hasForbiddenCharacters(text)) return std::nullopt;
    QUrl url(toQ(text), QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    return fromParsed(std::string(text));
}

URL URL::fromParsed(const std::string& text) {
    QUrl url(toQ(text), QUrl::StrictMode);
    URL out;
    out.string_ = text;
    out.scheme_ = fromQ(url.scheme().toLower());
    out.host_ = fromQ(url.host(QUrl::FullyDecoded));
    out.path_ = fromQ(url.path(QUrl::FullyDecoded));
    out.query_ = fromQ(url.query(QUrl::FullyEncoded));
    out.fragment_ = fromQ(url.fragment(QUrl::FullyEncoded));
    // QUrl gives -1 for a missing port, and in that case port_ is left unset.
    if (url.port() >= 0) out.port_ = url.port();
    return out;
}

URL URL::fileURL(const std::filesystem::path& path) {
    // Relative paths are resolved against the current working directory before the file URL is
    // built.
    std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::absolute(path);
    QUrl url = QUrl::fromLocalFile(QString::fromStdString(absolute.string()));
    return fromParsed(fromQ(url.toString(QUrl::FullyEncoded)));
}

bool URL::isWebAddress(std::string_view text) {
    auto url = parse(text);
    return url && url->hasSchemeAndHost();
}

std::string URL::lastPathComponent() const {
    std::string path = path_;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Trailing slashes are stripped first, so "/a/b/" gives "b" and "/" stays "/". A path with no
    // slash at all is returned whole.
    if (path == "/") return path;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string URL::pathExtension() const {
    std::string last = lastPathComponent();
    size_t dot = last.rfind('.');
    // The dot must be neither the first nor the last character, so ".profile" and "name." have no
    // extension, and "archive.tar.gz" gives "gz".
    if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return {};
    return last.substr(dot + 1);
}

URL URL::appendingPathComponent(std::string_view component) const {
    QUrl url(toQ(string_), QUrl::StrictMode);
    QString path = url.path(QUrl::FullyDecoded);
    if (!path.endsWith('/')) path += '/';
    path += toQ(component);
    // Because the component is taken as decoded text, a space in it becomes %20 in the serialised
    // URL.
    url.setPath(path, QUrl::DecodedMode);
    return fromParsed(fromQ(url.toString(QUrl::FullyEncoded)));
}

URL URL::deletingLastPathComponent() const {
    QUrl url(toQ(string_), QUrl::StrictMode);
    QString path = url.path(QUrl::FullyDecoded);
    while (path.size() > 1 && path.endsWith('/')) path.chop(1);
    qsizetype slash = path.lastIndexOf('/');
    // The kept part ends with a slash: "/a/b/" gives "/a/" and "/a" gives "/". A path with no
    // slash becomes empty.
    path = slash < 0 ? QString() : path.left(slash + 1);
    url.setPath(path, QUrl::DecodedMode);
    return fromParsed(fromQ(url.toString(QUrl::FullyEncoded)));
}

}  // namespace foundation
