/*
 * Edits one copy template in a popup window: a name field, and a plain-text body in which a
 * highlighter draws the tokens {title}, {text} and {url} bold in the theme blue, one paragraph at
 * a time as it changes. The templates live as one array of dictionaries under a single settings
 * key. updateFields loads the entry at templateIndex_ and keeps a copy in opened_. saveTemplate
 * either overwrites that entry, if it is unchanged at its index, or appends a new one, then writes
 * the whole array and closes. The token buttons insert at the caret without taking focus.
 */
#include "TLTemplateEditorViewController.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSyntaxHighlighter>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

#include "kit/NSColorTavloColors.h"
#include "kit/TLMirroredSettings.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/foundation/UserDefaults.h"

namespace {

using foundation::PlistValue;

// The insert methods index this array as 0, 1 and 2, in this order; containsTokens and the
// highlighter both check all three tokens.
constexpr std::array<const char*, 3> kTokens = {"{title}", "{text}", "{url}"};

// Counts refused saves and is read through beepCount; one counter serves every editor in the
// process, and nothing here resets it.
int gBeeps = 0;

// tokenRanges recognises a token range by this exact pair, bold weight and the blue foreground, so
// both must change together.
QTextCharFormat tokenFormat() {
    QTextCharFormat format;
    format.setForeground(NSColorTavloColors::tlBlueColor());
    format.setFontWeight(QFont::Bold);
    return format;
}

// Gives every token of the text the token style. A token never spans a line,
// so each paragraph is styled on its own, as it changes.
class TokenHighlighter final : public QSyntaxHighlighter {
public:
    using QSyntaxHighlighter::QSyntaxHighlighter;

protected:
    void highlightBlock(const QString& text) override {
        const QTextCharFormat format = tokenFormat();
        for (const char* token : kTokens) {
            const QString needle = QString::fromLatin1(token);
            // The next search starts after the whole match, so matches never overlap; in
            // "{url}{url}" the first hit is at 0, and the search then resumes at 5 and finds the
            // second hit at 5.
            for (qsizetype at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + needle.size()))
                setFormat(int(at), int(needle.size()), format);
        }
    }
};

// An empty name counts as blank, as does a name of only spaces and tabs; any other character, a
// newline included, counts as content.
bool isBlank(const QString& name) {
    for (QChar c : name)
        if (c != u' ' && c != u'\t') return false;
    return true;
}

}  // namespace

// As a Qt::Popup the editor is its own top-level window, so it is placed on screen by
// showRelativeToRect rather than by a layout.
TLTemplateEditorViewController::TLTemplateEditorViewController(int64_t templateIndex, QWidget* parent)
    : QWidget(parent, Qt::Popup), templateIndex_(templateIndex), titleField_(new QLineEdit(this)),
      textView_(new QTextEdit(this)), saveButton_(new QPushButton(QStringLiteral("Save"), this)),
      highlighter_(new TokenHighlighter(textView_->document())) {
    setObjectName(QStringLiteral("TemplateEditor"));
    titleField_->setPlaceholderText(QStringLiteral("Name"));
    textView_->setAcceptRichText(false);  // pasted text loses its styles
    QFont font = textView_->font();
    font.setPointSize(kFontPointSize);
    textView_->document()->setDefaultFont(font);
    textView_->document()->setDocumentMargin(kTextInset);
    // Lets eventFilter catch Backtab before the text view handles it.
    textView_->installEventFilter(this);

    auto* insertTitle = new QPushButton(QStringLiteral("Title"), this);
    auto* insertText = new QPushButton(QStringLiteral("Text"), this);
    auto* insertURL = new QPushButton(QStringLiteral("URL"), this);
    for (QPushButton* button : {insertTitle, insertText, insertURL}) {
        button->setFocusPolicy(Qt::NoFocus);  // the caret stays in the text
        button->setAutoDefault(false);
    }
    insertTitle->setToolTip(QStringLiteral("Insert the page title: {title}"));
    insertText->setToolTip(QStringLiteral("Insert the clipping's text: {text}"));
    insertURL->setToolTip(QStringLiteral("Insert the page address: {url}"));

    auto* tokens = new QHBoxLayout;
    tokens->addWidget(insertTitle);
    tokens->addWidget(insertText);
    tokens->addWidget(insertURL);
    tokens->addStretch();
    tokens->addWidget(saveButton_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(titleField_);
    layout->addWidget(textView_, 1);
    layout->addLayout(tokens);
    resize(380, 260);

    // Return in the name field moves on to the text rather than saving.
    connect(titleField_, &QLineEdit::returnPressed, textView_, [this] { textView_->setFocus(Qt::TabFocusReason); });
    connect(insertTitle, &QPushButton::clicked, this, [this] { this->insertTitle(); });
    connect(insertText, &QPushButton::clicked, this, [this] { this->insertText(); });
    connect(insertURL, &QPushButton::clicked, this, [this] { this->insertURL(); });
    connect(saveButton_, &QPushButton::clicked, this, [this] { saveTemplate(); });
    // Fills the fields before the editor is shown; an index that names no dictionary leaves them
    // empty and turns the editor into one for a new template.
    updateFields();
}

TLTemplateEditorViewController::~TLTemplateEditorViewController() = default;

int TLTemplateEditorViewController::beepCount() { return gBeeps; }

// When arrayForKey yields nothing, callers get an empty list, so none of them needs a separate
// missing-value case.
PlistValue::Array TLTemplateEditorViewController::storedTemplates() {
    return foundation::UserDefaults::applicationGroup()
        ->arrayForKey(TLUserDefaultsCopyTemplates)
        .value_or(PlistValue::Array{});
}

void TLTemplateEditorViewController::updateFields() {
    auto templates = storedTemplates();
    // An index out of range, including -1 for a new template, gives no entry.
    const PlistValue* entry = templateIndex_ >= 0 && templateIndex_ < int64_t(templates.size())
                                  ? &templates[size_t(templateIndex_)]
                                  : nullptr;
    if (!entry || !entry->asDictionary()) {
        // With the index at -1 and opened_ cleared, the stillThere check in saveTemplate fails, so
        // a later save appends.
        templateIndex_ = -1;
        opened_.reset();
        titleField_->clear();
        textView_->clear();
        return;
    }
    // A copy, so that saveTemplate can tell whether the stored entry changed meanwhile.
    opened_ = *entry;
    auto text = [entry](const char* key) {
        const PlistValue* value = entry->get(key);
        // A missing key or a non-string value shows as an empty field.
        return value && value->asString() ? QString::fromStdString(*value->asString()) : QString();
    };
    titleField_->setText(text(TLUserDefaultsTemplateName));
    textView_->setPlainText(text(TLUserDefaultsTemplateFormat));
}

void TLTemplateEditorViewController::restyle() { highlighter_->rehighlight(); }

// Reads the styles back from each block's layout, so it reports only what the highlighter has
// applied. Each position is in whole-document terms: for "a\n{url}" the second block starts at 2,
// giving the range (2, 5).
std::vector<std::pair<int, int>> TLTemplateEditorViewController::tokenRanges() const {
    std::vector<std::pair<int, int>> ranges;
    const QColor blue = NSColorTavloColors::tlBlueColor();
    for (QTextBlock block = textView_->document()->begin(); block.isValid(); block = block.next())
        for (const QTextLayout::FormatRange& range : block.layout()->formats())
            if (range.format.foreground().color() == blue && range.format.fontWeight() == QFont::Bold)
                ranges.emplace_back(block.position() + range.start, range.length);
    return ranges;
}

bool TLTemplateEditorViewController::containsTokens() const {
    const QString text = textView_->toPlainText();
    for (const char* token : kTokens)
        if (text.contains(QString::fromLatin1(token))) return true;
    return false;
}

void TLTemplateEditorViewController::insertTitle() { insertToken(kTokens[0]); }
void TLTemplateEditorViewController::insertText() { insertToken(kTokens[1]); }
void TLTemplateEditorViewController::insertURL() { insertToken(kTokens[2]); }

void TLTemplateEditorViewController::insertToken(const char* token) {
    QTextCursor cursor = textView_->textCursor();
    // Replaces the selection; the caret ends directly after the token.
    cursor.insertText(QString::fromLatin1(token), QTextCharFormat());
    textView_->setTextCursor(cursor);
    textView_->setFocus();
}

bool TLTemplateEditorViewController::saveTemplate() {
    const QString name = titleField_->text();
    // A text with no token or a blank name is refused: nothing is written and the editor stays
    // open.
    if (!containsTokens() || isBlank(name)) {
        ++gBeeps;
        QApplication::beep();
        return false;
    }
    PlistValue entry(
        PlistValue::Dictionary{{TLUserDefaultsTemplateName, PlistValue(name.toStdString())},
                               {TLUserDefaultsTemplateFormat, PlistValue(textView_->toPlainText().toStdString())}});
    auto templates = storedTemplates();
    // The entry opened must still stand at its index: another device may have
    // removed or moved templates meanwhile, and its neighbour is not ours to
    // overwrite.
    bool stillThere = templateIndex_ >= 0 && templateIndex_ < int64_t(templates.size()) && opened_ &&
                      templates[size_t(templateIndex_)] == *opened_;
    // Example: an entry was opened at index 2, and index 0 was then removed elsewhere, so index 2
    // now holds a different entry; the comparison fails, and the edit is appended as a new last
    // entry, with templateIndex_ moved to that last index.
    if (stillThere) {
        templates[size_t(templateIndex_)] = entry;
    } else {
        templates.push_back(entry);
        templateIndex_ = int64_t(templates.size()) - 1;
    }
    // A further save from this same editor compares against what was just written.
    opened_ = entry;
    TLMirroredSettings::write(TLUserDefaultsCopyTemplates, PlistValue(std::move(templates)));
    close();
    return true;
}

void TLTemplateEditorViewController::showRelativeToRect(QWidget* anchor, const QRect& rect, Edge edge) {
    constexpr int kGap = 6;
    QRect global(anchor->mapToGlobal(rect.topLeft()), rect.size());
    // The popup is centred vertically on the rect and sits 6 pixels to its right for MaxX, or 6
    // pixels to its left otherwise.
    QPoint at(edge == Edge::MaxX ? global.right() + kGap : global.left() - width() - kGap,
              global.center().y() - height() / 2);
    if (QScreen* screen = anchor->screen()) {
        QRect available = screen->availableGeometry();
        // Keeps the popup inside the usable screen area; the max keeps the upper bound no lower
        // than the lower one when the popup is wider or taller than that area, as std::clamp
        // requires.
        at.setX(std::clamp(at.x(), available.left(), std::max(available.left(), available.right() - width())));
        at.setY(std::clamp(at.y(), available.top(), std::max(available.top(), available.bottom() - height())));
    }
    move(at);
    show();
    // A new template starts in the name field, and an existing one starts in its text.
    if (templateIndex_ < 0) titleField_->setFocus(Qt::PopupFocusReason);
    else textView_->setFocus(Qt::PopupFocusReason);
}

// Shift-Tab in the text moves back to the name field; the event is consumed, so the text view
// never receives it.
bool TLTemplateEditorViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == textView_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Backtab) {
        titleField_->setFocus(Qt::BacktabFocusReason);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
