// Qt's text values in a failed assertion's message: as text, in a file that
// does not include tests/support/QtPrinters.h itself, as no test does.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>
#include <string>

namespace {

struct Row {
    const char* name;
    std::string printed;
    std::string expected;
};

TEST(QtPrintersTest, QtTextPrintsAsText) {
    using ::testing::PrintToString;
    const Row rows[] = {
        {"text", PrintToString(QString("Copy \"next\"\tclipping")), "\"Copy \\\"next\\\"\\tclipping\""},
        {"text beyond ASCII", PrintToString(QString::fromUtf8("caf\xc3\xa9")),
         "\"caf\\xC3\\xA9\"\n    As Text: \"caf\xc3\xa9\""},
        {"empty text", PrintToString(QString()), "\"\""},
        {"bytes", PrintToString(QByteArray("a\0b", 3)), "\"a\\0b\""},
        {"address", PrintToString(QUrl("https://example.com/a b")), "QUrl(\"https://example.com/a b\")"},
        {"list of texts", PrintToString(QStringList{"one", "two"}), "{ \"one\", \"two\" }"},
        {"optional text", PrintToString(std::optional<QString>("one")), "(\"one\")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.printed, row.expected);
    }
}

}  // namespace
