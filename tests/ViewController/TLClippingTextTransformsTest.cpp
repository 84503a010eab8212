// The popover item's text work on its own: the links found in a text, and
// the whitespace and case transforms.
#include <gtest/gtest.h>

#include <QString>

#include <vector>

#include "ViewController/TLClippingTextTransforms.h"

namespace {

using Transforms = TLClippingTextTransforms;

std::vector<QString> linksIn(const QString& text) {
    std::vector<QString> found;
    for (auto link : Transforms::detectLinks(text)) found.push_back(text.mid(link.start, link.length));
    return found;
}

TEST(TLClippingTextTransformsTest, LinksEndBeforeTheSentencesPunctuation) {
    EXPECT_EQ(linksIn(QStringLiteral("go to https://example.com/a. Then (http://example.org/b), done!")),
              (std::vector<QString>{"https://example.com/a", "http://example.org/b"}));
    // A bracket the link opened stays in it.
    EXPECT_EQ(linksIn(QStringLiteral("https://example.com/w/a_(b)")),
              (std::vector<QString>{"https://example.com/w/a_(b)"}));
    // No scheme and host, no link.
    EXPECT_TRUE(linksIn(QStringLiteral("mailto:x@example.com plain words example.com")).empty());
    EXPECT_TRUE(linksIn(QString()).empty());
    // Where each link starts and how long it is, in the text's own units.
    auto links = Transforms::detectLinks(QStringLiteral("\u00e9 https://example.com/"));
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0], (Transforms::Link{2, 20}));
}

TEST(TLClippingTextTransformsTest, OnlyTheStartOfALongTextIsSearched) {
    QString early = QStringLiteral("https://example.com/ ") + QString(Transforms::kLinkDetectionLength, u'x');
    EXPECT_EQ(Transforms::detectLinks(early).size(), 1u);
    QString late = QString(Transforms::kLinkDetectionLength - 5, u'x') + QStringLiteral(" https://example.com/");
    EXPECT_TRUE(Transforms::detectLinks(late).empty());
}

TEST(TLClippingTextTransformsTest, WhitespaceAndCaseTransforms) {
    EXPECT_EQ(Transforms::removeLeadingWhitespace(QStringLiteral(" \t\n a b ")), QStringLiteral("a b "));
    EXPECT_EQ(Transforms::removeTrailingWhitespace(QStringLiteral(" a b \t\n")), QStringLiteral(" a b"));
    EXPECT_EQ(Transforms::removeLeadingWhitespace(QStringLiteral("   ")), QString());
    EXPECT_EQ(Transforms::removeExtraWhitespace(QStringLiteral("  a \t b\n   c  ")), QStringLiteral("a b\nc"));
    EXPECT_EQ(Transforms::capitalizedString(QStringLiteral("hELLO  wide\u00a0world")),
              QStringLiteral("Hello  Wide\u00a0World"));
    // A letter beyond the basic plane keeps its pair of units.
    const QString wide = QString::fromUcs4(U"\U00010428x \U00010400Y");
    EXPECT_EQ(Transforms::capitalizedString(wide), QString::fromUcs4(U"\U00010400x \U00010400y"));
}

}  // namespace
