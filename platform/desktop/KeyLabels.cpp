/*
 * Builds readable labels for modifier flags and menu key equivalents. The modifiers are always
 * listed in the order Super, Ctrl, Alt, Shift, and the key is a Qt portable key name or the
 * upper-cased text. A translator installed once makes Qt's QShortcut text say "Super" where it
 * would say "Meta".
 */
#include "KeyLabels.h"

#include <QCoreApplication>
#include <QKeySequence>
#include <QString>
#include <QTranslator>

namespace desktop {

namespace {

struct NamedGlyph {
    char16_t glyph;
    Qt::Key key;
};
// The glyphs menus' key equivalents use for keys that have a name.
constexpr NamedGlyph kNamedGlyphs[] = {
    {0x21A9, Qt::Key_Return}, {0x21E5, Qt::Key_Tab},   {0x232B, Qt::Key_Backspace}, {0x238B, Qt::Key_Escape},
    {0x2327, Qt::Key_Clear},  {0x2305, Qt::Key_Enter}, {0x2196, Qt::Key_Home},      {0x21DE, Qt::Key_PageUp},
    {0x2326, Qt::Key_Delete}, {0x2198, Qt::Key_End},   {0x21DF, Qt::Key_PageDown},  {0x2190, Qt::Key_Left},
    {0x2192, Qt::Key_Right},  {0x2193, Qt::Key_Down},  {0x2191, Qt::Key_Up},        {u' ', Qt::Key_Space},
};
constexpr char16_t kF1Character = 0xF704;
constexpr char16_t kF35Character = 0xF726;

constexpr uint64_t kShift = 0x20000, kControl = 0x40000, kOption = 0x80000, kCommand = 0x100000;

class KeyNameTranslator : public QTranslator {
public:
    using QTranslator::QTranslator;
    // Reporting non-empty makes Qt consult it; an empty answer leaves the text to other
    // translators or the source.
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* sourceText, const char*, int) const override {
        if (qstrcmp(context, "QShortcut") == 0 && qstrcmp(sourceText, "Meta") == 0) return QStringLiteral("Super");
        return {};
    }
};

}  // namespace

std::string modifierFlagsLabel(uint64_t modifierFlags) {
    std::string text;
    // The Control bit reads Super and the Command bit reads Ctrl; for example, Command with Shift
    // gives "Ctrl+Shift+".
    if (modifierFlags & kControl) text += "Super+";
    if (modifierFlags & kCommand) text += "Ctrl+";
    if (modifierFlags & kOption) text += "Alt+";
    if (modifierFlags & kShift) text += "Shift+";
    return text;
}

std::string keyEquivalentLabel(const std::string& keyEquivalent, uint64_t modifierMask) {
    QString text = QString::fromStdString(keyEquivalent);
    if (text.isEmpty()) return {};
    QString key;
    if (text.size() == 1) {
        QChar ch = text.at(0);
        // For example, 0xF706 is two past F1 and gives "F3".
        if (ch.unicode() >= kF1Character && ch.unicode() <= kF35Character) {
            key = QKeySequence(Qt::Key_F1 + (ch.unicode() - kF1Character)).toString(QKeySequence::PortableText);
        }
        for (const NamedGlyph& named : kNamedGlyphs) {
            if (ch.unicode() == named.glyph) key = QKeySequence(named.key).toString(QKeySequence::PortableText);
        }
        // An upper-case single character implies Shift, so "A" with Command gives "Ctrl+Shift+A",
        // while "a" gives "Ctrl+A".
        if (key.isEmpty() && ch != ch.toLower()) modifierMask |= kShift;
    }
    if (key.isEmpty()) key = text.toUpper();
    return modifierFlagsLabel(modifierMask) + key.toStdString();
}

void installKeyNameTranslator() {
    // The static installs a single translator, owned by the application object, on the first call;
    // later calls do nothing.
    static KeyNameTranslator* translator = [] {
        auto* t = new KeyNameTranslator(QCoreApplication::instance());
        QCoreApplication::installTranslator(t);
        return t;
    }();
    (void)translator;
}

}  // namespace desktop
