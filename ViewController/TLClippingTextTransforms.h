#pragma once
// What the detail popover's text item finds in a text and does to it: the
// links it marks, and the transforms its options menu offers (each from the
// stored text). Any thread.
#include <QString>

#include <vector>

class QRegularExpression;

class TLClippingTextTransforms {
public:
    // Links are looked for in this many characters at the start of a text.
    static constexpr qsizetype kLinkDetectionLength = 100000;

    // A found link: where it starts in the text, its length.
    struct Link {
        qsizetype start = 0;
        qsizetype length = 0;
        bool operator==(const Link&) const = default;
    };
    // The links with a scheme and a host among the first kLinkDetectionLength
    // characters of text.
    static std::vector<Link> detectLinks(const QString& text);

    static QString removeLeadingWhitespace(const QString& text);
    static QString removeTrailingWhitespace(const QString& text);
    // Runs of blanks become one, a line starts with no blank, and the text
    // is trimmed.
    static QString removeExtraWhitespace(const QString& text);
    // A word is what white space delimits: its first letter up, the rest down.
    static QString capitalizedString(const QString& text);

private:
    static QString removingFirstMatch(const QString& text, const QRegularExpression& pattern);
};
