#include <gtest/gtest.h>

#include <QString>

#include "platform/store/TextMatching.h"

using namespace store;

namespace {

// The fold of the whole text at once: decomposed, without its marks, case folded.
std::string foldedWhole(std::string_view text, TextOptions options) {
    QString q = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    if (options.diacriticInsensitive) {
        q = q.normalized(QString::NormalizationForm_D);
        QString kept;
        for (QChar c : q)
            if (c.category() != QChar::Mark_NonSpacing) kept.append(c);
        q = kept;
    }
    if (options.caseInsensitive) q = q.toCaseFolded();
    return q.toUtf8().toStdString();
}

// Long ASCII runs are folded apart from the letters between them: the text
// folds as it does whole, marks that follow an ASCII letter, letters cut at a
// run and repeated pieces among them.
TEST(TextMatchingTest, AMixedTextFoldsAsItDoesWhole) {
    const std::string run(20, 'X');
    const std::string texts[] = {
        "Caf\u00C9 " + run + " CAF\u00C9 " + run + " \u00DF",
        run + "e\u0301\u0323" + run + "E\u0323\u0301",  // marks after an ASCII letter, in either order
        "\u00C5" + run,
        run + "\u00C5",
        "\u03A3\u039F\u03A6\u0399\u0391 " + run + " \u1E9E\u0130 " + run,  // Greek, capital sharp s, dotted I
        "\uD55C\uAD6D\uC5B4 " + run + " \u0645\u064E\u0631\u0652",         // Hangul, Arabic with marks
        "\xC3" + run + "\xA9\xE2\x82",                                     // broken sequences around a run
        "\u041F\u0440\u0438\u0432\u0435\u0442, \u043C\u0438\u0440! " + run,
    };
    const TextOptions options[] = {{true, true}, {true, false}, {false, true}};
    for (const auto& text : texts)
        for (const auto& option : options) {
            SCOPED_TRACE(text);
            EXPECT_EQ(foldText(text, option), foldedWhole(text, option));
        }
}

}  // namespace
