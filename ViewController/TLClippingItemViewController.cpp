/*
 * Shows one clipping, an image, a link or a text, under a header with an icon, a title and an
 * options button, and lets a text or link be edited and saved. viewDidLoad builds the widgets once
 * from itemImage_, itemURL_ and itemText_, and fillText loads the text either at once or piece by
 * piece over turns of the event loop, with changingText_ set so these edits do not count as the
 * user's. Selecting in the text starts editing; each change tells the delegate whether the text
 * differs from the clipping's stored value, and saveChanges writes it through the clipping's store
 * context, then updates the shown item and leaves editing. The delegate also hears of every height
 * change.
 */
#include "TLClippingItemViewController.h"

#include <QAbstractTextDocumentLayout>
#include <QElapsedTimer>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMovie>
#include <QPainter>
#include <QPointer>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include <fstream>
#include <iterator>

#include "kit/Asset.h"
#include "kit/Clipping.h"
#include "kit/NSColorTavloColors.h"
#include "kit/NSDateCloudKit.h"
#include "kit/TLMacPasteboard.h"
#include "kit/TLPasteboard.h"
#include "kit/TLPasteboardItem.h"
#include "kit/TLPasteboardManager.h"
#include "kit/TLUserDefaultsKeys.h"
#include "kit/TavloKit.h"
#include "logging/TLLog.h"
#include "platform/desktop/KeyEvent.h"
#include "platform/desktop/Popover.h"
#include "platform/desktop/Workspace.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/URL.h"
#include "platform/store/Context.h"
#include "views/NSAlertPopover.h"
#include "views/NSImageExtras.h"
#include "views/NSSharingServicePickerMenu.h"
#include "views/NSStringVCTitleCase.h"
#include "views/TLView.h"

namespace {

// Side of the header buttons; header pictures are drawn at twice this size and scaled into them.
constexpr int kButtonSize = 24;
constexpr int kHeaderMargin = 10;
constexpr int kIconSize = 20;
constexpr const char* kPlainTextType = "public.utf8-plain-text";
constexpr const char* kURLType = "public.url";

// Text colour for the title and body: white in dark mode, a dark grey otherwise.
QColor bodyTextColor() { return TavloKit::isDarkMode() ? QColor(Qt::white) : QColor::fromRgbF(0.25, 0.25, 0.25, 1); }

// The header's pictures, drawn in white and tinted when shown.
QImage headerImage(const QString& name) {
    // Names starting with ":/" load from Qt resources; any other name is drawn here in white on a
    // transparent square, and every name other than the two checked draws three dots.
    if (name.startsWith(QLatin1String(":/"))) return QImage(name);
    const int size = kButtonSize * 2;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Coordinates are fractions of the side, so the drawing scales with kButtonSize.
    const double s = size;
    painter.setPen(QPen(Qt::white, s / 12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (name == QLatin1String("icon-done")) {
        painter.drawEllipse(QRectF(s * 0.08, s * 0.08, s * 0.84, s * 0.84));
        painter.drawPolyline(
            QPolygonF({QPointF(s * 0.3, s * 0.52), QPointF(s * 0.45, s * 0.66), QPointF(s * 0.7, s * 0.36)}));
    } else if (name == QLatin1String("icon-clear")) {
        painter.drawEllipse(QRectF(s * 0.08, s * 0.08, s * 0.84, s * 0.84));
        painter.drawLine(QPointF(s * 0.35, s * 0.35), QPointF(s * 0.65, s * 0.65));
        painter.drawLine(QPointF(s * 0.65, s * 0.35), QPointF(s * 0.35, s * 0.65));
    } else {  // bar_button-options: three dots
        painter.setBrush(Qt::white);
        painter.setPen(Qt::NoPen);
        for (int i = 0; i < 3; ++i) painter.drawEllipse(QPointF(s * (0.25 + 0.25 * i), s * 0.5), s * 0.07, s * 0.07);
    }
    return image;
}

// The white drawing is recoloured with the tint and wrapped as an icon.
QIcon tintedIcon(const QString& name, const QColor& color) {
    return QIcon(QPixmap::fromImage(NSImageExtras::colorizedImage(headerImage(name), color)));
}

QToolButton* makeHeaderButton(QWidget* parent, const char* name) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setAutoRaise(true);
    // A button that takes no focus leaves the keyboard focus where it was, in the text view while
    // editing.
    button->setFocusPolicy(Qt::NoFocus);
    button->setIconSize(QSize(kButtonSize, kButtonSize));
    button->setFixedSize(kButtonSize, kButtonSize);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    return button;
}

// Shown while a later alert is up: an alert that is not needed after it ran.
void runAlert(const char* message, QWidget* anchor) {
    // The completion holds its own reference to the alert, so the alert lives as long as the
    // popover holds the completion, with nothing else storing it.
    auto alert = std::make_shared<desktop::Alert>();
    alert->setMessageText(message);
    alert->setAlertStyle(desktop::Alert::Style::Warning);
    alert->addButtonWithTitle("Edit");
    NSAlertPopover::runAsPopoverForView(alert, anchor, desktop::Popover::Edge::MinY, [alert](int) {});
}

// A share's outcome is told by the service itself.
class QuietShareDelegate : public desktop::SharingServiceDelegate {};

}  // namespace

// --- Life.

TLClippingItemViewController::TLClippingItemViewController(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("TLClippingItemViewController"));
    // save() goes through this hook; by default it is the context's own save.
    saveContext_ = [](store::Context& context) { return context.save(); };
    shareDelegate_ = std::make_shared<QuietShareDelegate>();
    // self_ is the only strong owner of this pointer box and the observer blocks hold weak
    // references, so once the controller and self_ are destroyed, a block still queued on the main
    // queue finds nothing and does nothing.
    self_ = std::make_shared<TLClippingItemViewController*>(this);
    std::weak_ptr<TLClippingItemViewController*> alive = self_;
    auto& center = foundation::NotificationCenter::defaultCenter();
    // Posted on any thread; the item lives on the main one.
    observers_.emplace_back(
        center, center.addObserver(TLUserDefaultsWindowAppearance, nullptr, [alive](const foundation::Notification&) {
            // Updating the appearance touches widgets, so it moves to the main queue whatever
            // thread posted.
            dispatch::Queue::main()->async([alive] {
                if (auto self = alive.lock()) (*self)->updateAppearance();
            });
        }));
}

TLClippingItemViewController::~TLClippingItemViewController() = default;

void TLClippingItemViewController::viewDidLoad() {
    // Later calls do nothing; every widget below is created once.
    if (loaded_) return;
    loaded_ = true;

    headerView_ = new TLView(this);
    headerView_->setObjectName(QStringLiteral("headerView"));
    headerIconView_ = new QLabel(headerView_);
    headerIconView_->setObjectName(QStringLiteral("headerIconView"));
    headerIconView_->setFixedSize(kIconSize, kIconSize);
    headerIconView_->setScaledContents(true);
    headerTextField_ = new QLabel(headerView_);
    headerTextField_->setObjectName(QStringLiteral("headerTextField"));
    headerTextField_->setTextFormat(Qt::PlainText);
    QFont headerFont = headerTextField_->font();
    headerFont.setPixelSize(13);
    headerFont.setBold(true);
    headerTextField_->setFont(headerFont);
    headerTextField_->setText(itemHeaderText_);
    headerAccessoryButton_ = makeHeaderButton(headerView_, "headerAccessoryButton");
    QObject::connect(headerAccessoryButton_, &QToolButton::clicked, this, [this] { showOptions(); });
    saveButton_ = makeHeaderButton(headerView_, "saveButton");
    saveButton_->setIcon(tintedIcon(QStringLiteral("icon-done"), NSColorTavloColors::appTintColor()));
    QObject::connect(saveButton_, &QToolButton::clicked, this, [this] { saveChanges(); });
    cancelButton_ = makeHeaderButton(headerView_, "cancelButton");
    cancelButton_->setIcon(tintedIcon(QStringLiteral("icon-clear"), QColor::fromRgbF(0.5, 0.5, 0.5)));
    QObject::connect(cancelButton_, &QToolButton::clicked, this, [this] { cancelChanges(); });
    // Not editing at first: title, icon and options button show, save and cancel are hidden.
    setEditingButtonsShown(false);

    // An image wins over text and link; with none of them the view has only its header.
    if (!itemImage_.isNull()) {
        imageView_ = new QLabel(this);
        imageView_->setObjectName(QStringLiteral("imageView"));
        imageView_->setAlignment(Qt::AlignCenter);
        // Played from the file, one frame at a time: no frame is kept past its showing.
        if (!itemImagePath_.isEmpty()) {
            auto* movie = new QMovie(itemImagePath_, QByteArray(), imageView_);
            movie->setCacheMode(QMovie::CacheNone);
            // Played only when animated: a frame count other than one (zero when the format
            // reports none) and not SVG. Otherwise the movie is deleted and itemImage_ is shown
            // still.
            if (movie->isValid() && movie->frameCount() != 1 && movie->format() != "svg") {
                movie_ = movie;
                QObject::connect(movie_, &QMovie::frameChanged, imageView_, [this] {
                    QPixmap frame = movie_->currentPixmap();
                    // Frames larger than the view are scaled down keeping their aspect; smaller
                    // ones show at their own size.
                    if (frame.width() > imageView_->width() || frame.height() > imageView_->height())
                        frame = frame.scaled(imageView_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
                    imageView_->setPixmap(frame);
                });
                movie_->start();
            } else {
                delete movie;
            }
        }
        if (!movie_) imageView_->setPixmap(QPixmap::fromImage(itemImage_));
        headerIconView_->setPixmap(QPixmap::fromImage(NSImageExtras::colorizedImage(
            headerImage(QStringLiteral(":/views/clipping-image.png")), NSColorTavloColors::tlLightGreenColor())));
    } else if (itemText_ || itemURL_) {
        textView_ = new QTextEdit(this);
        textView_->setObjectName(QStringLiteral("textView"));
        textView_->setAcceptRichText(false);
        textView_->setFrameShape(QFrame::NoFrame);
        textView_->setReadOnly(true);
        textView_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard |
                                           Qt::LinksAccessibleByMouse);
        textView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        textView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        textView_->document()->setDocumentMargin(kTextInset);
        QFont font = textView_->font();
        font.setPixelSize(kFontSize);
        textView_->document()->setDefaultFont(font);
        // The filter on the text view sees key presses; the one on its viewport sees resizes and
        // mouse releases.
        textView_->installEventFilter(this);
        textView_->viewport()->installEventFilter(this);
        // changingText_ keeps the filling and link marking done by this class from counting as
        // user edits or selections.
        QObject::connect(textView_, &QTextEdit::textChanged, this, [this] {
            if (!changingText_) textDidChange();
        });
        QObject::connect(textView_, &QTextEdit::cursorPositionChanged, this, [this] {
            if (!changingText_) textViewDidChangeSelection();
        });
        if (itemURL_) {
            headerIconView_->setPixmap(QPixmap::fromImage(NSImageExtras::colorizedImage(
                headerImage(QStringLiteral(":/views/clipping-url.png")), NSColorTavloColors::tlBlueColor())));
        }
        // A link is shown rather than text when both are set.
        fillText(itemURL_ ? *itemURL_ : *itemText_);
    }
    // Keeps the header above the body widgets created after it, which matters when headerTop_
    // moves it over the body.
    headerView_->raise();
    updateAppearance();
    layOutSubviews();
}

// --- Layout.

void TLClippingItemViewController::setHeightConstraint(int height) {
    // Fixes the widget to this height; an unchanged height does nothing.
    if (height == heightConstraint_) return;
    heightConstraint_ = height;
    setFixedHeight(height);
}

void TLClippingItemViewController::setHeaderViewTopConstraint(int offset) {
    if (offset == headerTop_) return;
    headerTop_ = offset;
    layOutSubviews();
}

// Text items recompute their height, which tells the delegate itself; image and header-only items
// tell the delegate directly.
void TLClippingItemViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layOutSubviews();
    if (textView_) {
        updateTextItemHeightConstraint();
    } else if (delegate_) {
        delegate_->clippingItemViewControllerSizeDidChange(*this);
    }
}

// Does nothing before viewDidLoad. The options and save buttons share the right-hand slot and
// cancel sits where the icon is, and setEditingButtonsShown shows only one set at a time. The body
// fills everything below the header height, whatever headerTop_ is.
void TLClippingItemViewController::layOutSubviews() {
    if (!headerView_) return;
    const int w = width();
    headerView_->setGeometry(0, headerTop_, w, kHeaderHeight);
    const int middle = (kHeaderHeight - kButtonSize) / 2;
    headerIconView_->move(kHeaderMargin + 2, (kHeaderHeight - kIconSize) / 2);
    headerAccessoryButton_->move(w - kHeaderMargin - kButtonSize, middle);
    cancelButton_->move(kHeaderMargin, middle);
    saveButton_->move(w - kHeaderMargin - kButtonSize, middle);
    const int textLeft = kHeaderMargin + kIconSize + 10;
    // The title fills the room between icon and right button. Example: width 300 gives a left of
    // 40 and a title width of 300 - 40 - 24 - 20 = 216.
    headerTextField_->setGeometry(textLeft, 0, std::max(0, w - textLeft - kButtonSize - 2 * kHeaderMargin),
                                  kHeaderHeight);
    QRect body(0, kHeaderHeight, w, std::max(0, height() - kHeaderHeight));
    if (imageView_) imageView_->setGeometry(body);
    if (textView_) textView_->setGeometry(body);
}

void TLClippingItemViewController::updateTextItemHeightConstraint() {
    if (!textView_) return;
    QTextDocument* document = textView_->document();
    // A text past what any screen shows is not laid out whole to learn so:
    // the view scrolls it.
    double used = 0;
    // While pieces are still going in, or past the link-detection length, the height is taken as
    // the largest allowed, or Qt's largest widget size with no limit, instead of laying out the
    // whole document.
    if (isFilling() || document->characterCount() > kLinkDetectionLength) {
        used = maxHeight_ > 0 ? maxHeight_ : 16777215.0;
    } else {
        document->setTextWidth(textView_->viewport()->width());
        used = document->documentLayout()->documentSize().height();
    }
    // Adds 30 pixels of room and the header to the text height, then caps it. Example: a text 100
    // high gives 130 plus the header height; with maxHeight_ 400, anything above 400 becomes 400.
    int height = static_cast<int>(std::ceil(used)) + 30 + kHeaderHeight;
    if (maxHeight_ > 0) height = std::min(height, maxHeight_);
    setHeightConstraint(height);
    // The delegate hears after every recomputation, even when the height did not change.
    if (delegate_) delegate_->clippingItemViewControllerSizeDidChange(*this);
}

// --- Appearance.

void TLClippingItemViewController::updateAppearance() {
    // Nothing to colour before viewDidLoad.
    if (!headerView_) return;
    const bool dark = TavloKit::isDarkMode();
    const QColor text = bodyTextColor();
    headerView_->setBackgroundColor(dark ? NSColorTavloColors::darkActiveHeaderColor()
                                         : NSColorTavloColors::lightActiveHeaderColor());
    QPalette titlePalette = headerTextField_->palette();
    titlePalette.setColor(QPalette::WindowText, text);
    headerTextField_->setPalette(titlePalette);
    headerAccessoryButton_->setIcon(tintedIcon(QStringLiteral("bar_button-options"), text));
    if (textView_) {
        QPalette palette = textView_->palette();
        palette.setColor(QPalette::Text, text);
        palette.setColor(QPalette::Base, dark ? NSColorTavloColors::darkClippingsViewBackgroundColor()
                                              : NSColorTavloColors::lightClippingsViewBackgroundColor());
        textView_->setPalette(palette);
        // Text items take the text colour for their icon; link and image icons keep the colours
        // viewDidLoad gave them.
        if (!itemURL_) {
            headerIconView_->setPixmap(QPixmap::fromImage(
                NSImageExtras::colorizedImage(headerImage(QStringLiteral(":/views/clipping-text.png")), text)));
        }
    }
}

// --- Text.

bool TLClippingItemViewController::isEditing() const { return textView_ && !textView_->isReadOnly(); }

std::optional<QString> TLClippingItemViewController::storedValue() const {
    // Read from the clipping rather than itemText_ or itemURL_; a missing value reads as empty,
    // and an image or a missing clipping gives nullopt, which stops tellEditState.
    if (!clipping_) return std::nullopt;
    if (itemText_) return QString::fromStdString(clipping_->text().value_or(""));
    if (itemURL_) return QString::fromStdString(clipping_->url().value_or(""));
    return std::nullopt;
}

void TLClippingItemViewController::editWithText(const QString& text) {
    if (!textView_) return;
    fillText(text);
    edit();
    // During a piecewise fill the state is told once the last piece is in, as the text is not
    // whole before then.
    if (!isFilling()) tellEditState();
}

void TLClippingItemViewController::fillText(const QString& text) {
    if (!textView_) return;
    changingText_ = true;
    QTextDocument* document = textView_->document();
    // Undo is off while loading, so the load itself is not recorded as an undoable step.
    document->setUndoRedoEnabled(false);
    document->clear();
    QTextCursor cursor(document);
    QTextBlockFormat block;
    // Blocks created by the text's newlines take this format too, so every line gets the spacing.
    block.setLineHeight(kLineSpacing, QTextBlockFormat::LineDistanceHeight);
    cursor.setBlockFormat(block);
    // Characters only: markup in the text is shown, never read.
    if (text.size() > kFillInPiecesAbove) {
        // Longer than any screen: the scroll bar is there from the start, as a
        // scroll bar that appeared part-way would narrow the text and lay out
        // all of it again.
        textView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        // The whole text waits in fillText_ and fillOffset_ counts what is in; fillNextPiece
        // inserts the first piece now and the rest on later turns.
        fillText_ = text;
        fillOffset_ = 0;
        fillLinksMarked_ = false;
        // Cleared here because fillNextPiece sets and clears the flag itself.
        changingText_ = false;
        fillNextPiece();
    } else {
        textView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        fillText_.clear();
        // An offset of -1 means no piecewise fill is running, which also stops any piece already
        // scheduled.
        fillOffset_ = -1;
        cursor.insertText(text);
        markLinks();
        document->setUndoRedoEnabled(true);
        changingText_ = false;
    }
    // Moving the cursor fires cursorPositionChanged, which without the guard would start editing.
    changingText_ = true;
    textView_->moveCursor(QTextCursor::Start);
    changingText_ = false;
    // A piecewise fill sizes the view after its first piece and again after its last.
    if (!isFilling()) updateTextItemHeightConstraint();
}

void TLClippingItemViewController::fillNextPiece() {
    // Does nothing once the fill has ended or been replaced by a short text.
    if (!textView_ || fillOffset_ < 0) return;
    changingText_ = true;
    QTextDocument* document = textView_->document();
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    const bool first = fillOffset_ == 0;
    // Each insertion lays out what it added there and then, so small pieces
    // against the clock keep every turn of the event loop short, the first
    // one included: the first screen shows while the rest goes in. The first
    // turn is one piece (a screenful): it goes in before the view has its
    // final width, and all that is in by then is laid out again at once.
    QElapsedTimer turn;
    turn.start();
    // The first turn inserts exactly one piece; later turns go on until the text is in or the turn
    // has taken kFillTurnMilliseconds. The last piece is cut to what remains.
    do {
        qsizetype length = std::min(kFillPieceLength, fillText_.size() - fillOffset_);
        // A piece never ends between the two halves of a character.
        if (fillOffset_ + length < fillText_.size() && fillText_.at(fillOffset_ + length - 1).isHighSurrogate())
            ++length;
        cursor.insertText(QStringView(fillText_).mid(fillOffset_, length).toString());
        fillOffset_ += length;
        // Links are marked once the characters they are looked for in are all in.
        if (!fillLinksMarked_ && (fillOffset_ >= kLinkDetectionLength || fillOffset_ >= fillText_.size())) {
            fillLinksMarked_ = true;
            markLinks();
        }
    } while (!first && fillOffset_ < fillText_.size() && turn.elapsed() < kFillTurnMilliseconds);
    // On the last piece the offset returns to -1, undo turns on, the real height is measured, and
    // an edit started during the fill reports its state.
    if (fillOffset_ >= fillText_.size()) {
        fillOffset_ = -1;
        fillText_ = QString();
        document->setUndoRedoEnabled(true);
        changingText_ = false;
        updateTextItemHeightConstraint();
        if (isEditing()) tellEditState();
        return;
    }
    changingText_ = false;
    // While filling, the height is taken as the largest allowed, so sizing once after the first
    // piece stops the view growing turn by turn.
    if (first) updateTextItemHeightConstraint();
    QPointer<TLClippingItemViewController> alive(this);
    // A zero-delay timer runs the next piece on a later turn of the event loop; the QPointer stops
    // it if the controller is gone.
    QTimer::singleShot(0, this, [alive] {
        if (alive) alive->fillNextPiece();
    });
}

void TLClippingItemViewController::markLinks() {
    if (!textView_) return;
    const bool wasChanging = changingText_;
    changingText_ = true;
    QTextDocument* document = textView_->document();
    // characterCount includes the document's final paragraph separator, hence the minus one.
    // Paragraph separators become newlines one for one, so offsets in head match document
    // positions.
    const QString head = [&] {
        QTextCursor all(document);
        all.setPosition(std::min<qsizetype>(document->characterCount() - 1, kLinkDetectionLength),
                        QTextCursor::KeepAnchor);
        return all.selectedText().replace(QChar::ParagraphSeparator, u'\n');
    }();
    QTextCursor cursor(document);
    // Part of the change that caused it: one undo takes both back.
    const bool undoable = document->isUndoRedoEnabled();
    // With undo on, the marking joins the edit block of the change that caused it; while loading,
    // with undo off, it is a block of its own.
    if (undoable) cursor.joinPreviousEditBlock();
    else cursor.beginEditBlock();
    // Plain text has no colour of its own: the view draws it in its text
    // colour, which follows the theme (one taken from the palette here would
    // be the one before the item's appearance was set).
    cursor.setPosition(0);
    cursor.setPosition(head.size(), QTextCursor::KeepAnchor);
    // The whole head is reset to plain first, so text that no longer forms a link loses its look
    // and anchor.
    cursor.setCharFormat(QTextCharFormat());
    QFont font = document->defaultFont();
    // Each link found gets an anchor whose href is its own text, with the blue underlined look in
    // the document's font.
    for (const Link& link : detectLinks(head)) {
        QTextCharFormat format;
        format.setAnchor(true);
        format.setAnchorHref(head.mid(link.start, link.length));
        format.setForeground(NSColorTavloColors::tlBlueColor());
        format.setFont(font);
        format.setFontUnderline(true);
        cursor.setPosition(link.start);
        cursor.setPosition(link.start + link.length, QTextCursor::KeepAnchor);
        cursor.mergeCharFormat(format);
    }
    cursor.endEditBlock();
    // Restored rather than cleared, as callers such as fillText may already hold it set.
    changingText_ = wasChanging;
}

void TLClippingItemViewController::textViewDidChangeSelection() {
    // Ignored once editing, or while a fill moves the cursor.
    if (!textView_ || isEditing() || isFilling()) return;
    // Clicking or selecting in the text starts editing it.
    edit();
}

// Runs on every user change: links are marked again, the height follows the text, and the delegate
// learns whether it still differs.
void TLClippingItemViewController::textDidChange() {
    markLinks();
    updateTextItemHeightConstraint();
    tellEditState();
}

void TLClippingItemViewController::tellEditState() {
    if (!textView_ || !saveButton_) return;
    auto stored = storedValue();
    if (!stored) return;
    // Text equal to the stored value counts as not editing for the delegate even with the editor
    // open, and leaves the save button disabled.
    const bool same = textView_->toPlainText() == *stored;
    if (delegate_) {
        if (same) {
            delegate_->clippingItemViewControllerSizeDidEndEditing(*this);
        } else {
            delegate_->clippingItemViewControllerSizeDidBeginEditing(*this);
        }
    }
    saveButton_->setEnabled(!same);
}

void TLClippingItemViewController::setEditingButtonsShown(bool shown) {
    // Editing shows save and cancel and hides title, icon and options button; not editing shows
    // the reverse.
    saveButton_->setVisible(shown);
    cancelButton_->setVisible(shown);
    headerTextField_->setVisible(!shown);
    headerAccessoryButton_->setVisible(!shown);
    headerIconView_->setVisible(!shown);
}

void TLClippingItemViewController::edit() {
    if (!textView_) return;
    // Full editor interaction replaces the read-only selection flags, and the options button is
    // disabled until editing ends.
    textView_->setReadOnly(false);
    textView_->setTextInteractionFlags(Qt::TextEditorInteraction);
    headerAccessoryButton_->setEnabled(false);
    setEditingButtonsShown(true);
    textView_->setFocus();
}

void TLClippingItemViewController::cancelChanges() {
    if (!textView_) return;
    // The text is refilled only when it differs from the stored value, so an unchanged text is not
    // reloaded.
    if (itemText_ || itemURL_) {
        const QString stored = itemText_ ? *itemText_ : *itemURL_;
        if (textView_->toPlainText() != stored) fillText(stored);
    }
    setEditingButtonsShown(false);
    // The delegate hears the end of editing even when nothing was changed.
    if (delegate_) delegate_->clippingItemViewControllerSizeDidEndEditing(*this);
    textView_->setReadOnly(true);
    textView_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard |
                                       Qt::LinksAccessibleByMouse);
    headerAccessoryButton_->setEnabled(true);
    // Focus moves to the controller itself, out of the now read-only text.
    setFocus();
}

// The refusal shows in a popover at the save button.
void TLClippingItemViewController::showRefusal(const char* message) { runAlert(message, saveButton_); }

foundation::Result<void> TLClippingItemViewController::save(store::Context& context) {
    return saveContext_ ? saveContext_(context) : context.save();
}

void TLClippingItemViewController::saveChanges() { saveChanges({}); }

void TLClippingItemViewController::saveChanges(std::function<void(bool saved)> done) {
    // Used only on paths that return at once; the saving paths move done into their block and call
    // it after the save.
    auto finish = [&done](bool saved) {
        if (done) done(saved);
    };
    if (!textView_) return finish(false);
    const QString string = textView_->toPlainText();
    // An empty text is refused for either kind, with the message for its kind.
    if (string.isEmpty()) {
        showRefusal(itemURL_ ? "Not a valid URL." : "Text cannot be empty.");
        return finish(false);
    }
    // With no clipping, no context, or an image item there is nothing to write: editing just ends
    // and counts as saved.
    if (!clipping_ || !clipping_->managedObjectContext() || (!itemURL_ && !itemText_)) {
        cancelChanges();
        return finish(true);
    }
    store::Context* context = clipping_->managedObjectContext();
    std::shared_ptr<Clipping> clipping = clipping_;
    QPointer<TLClippingItemViewController> alive(this);
    const std::string value = string.toStdString();

    if (itemURL_) {
        // An unchanged value ends editing without a write.
        if (clipping->url() && value == *clipping->url()) {
            cancelChanges();
            return finish(true);
        }
        auto url = foundation::URL::parse(value);
        // A value that does not parse, or has no scheme or no host, is refused and editing stays
        // open.
        if (!url || !url->hasSchemeAndHost()) {
            showRefusal("Not a valid URL.");
            return finish(false);
        }
        // The block writes the link and saves, then calls done with the outcome.
        context->performBlock([alive, clipping, context, value, string, done = std::move(done)] {
            // A failed save takes back this edit only, not other unsaved work.
            const auto pending = context->pendingObjects();
            clipping->setUrl(value);
            clipping->setSync(true);
            clipping->setModifiedDate(NSDateCloudKit::currentServerDate());
            // The save hook is used only while the controller is alive; otherwise the context
            // saves directly.
            auto saved = alive ? alive->save(*context) : context->save();
            if (!saved) {
                TLLogError(TLLogContextGeneral, "Error saving link: %@", saved.error().description());
                context->rollbackExcept(pending);
            } else if (alive) {
                // The shown item takes the new value first, so cancelChanges then finds no
                // difference and keeps the text.
                alive->itemURL_ = string;
                alive->cancelChanges();
            }
            if (done) done(saved.ok());
        });
        return;
    }

    if (clipping->text() && value == *clipping->text()) {
        cancelChanges();
        return finish(true);
    }
    context->performBlock([alive, clipping, context, value, string, done = std::move(done)] {
        // The edited text replaces every other representation: the clipping
        // becomes a plain text of one item. Its files go only once that is
        // stored, so a failed save loses nothing; it takes back this edit only.
        const auto pending = context->pendingObjects();
        clipping->setText(value);
        clipping->setSync(true);
        clipping->setModifiedDate(NSDateCloudKit::currentServerDate());
        // The clipping becomes plain text of one item: image, colour and asset objects go in the
        // same save.
        clipping->setImage(std::nullopt);
        clipping->setColor(std::nullopt);
        clipping->setItems(1);
        for (const auto& asset : clipping->assets()) context->deleteObject(asset);
        auto saved = alive ? alive->save(*context) : context->save();
        if (!saved) {
            TLLogError(TLLogContextGeneral, "Error saving text: %@", saved.error().description());
            context->rollbackExcept(pending);
        } else {
            // Asset files are deleted only after the save succeeded, so a failed save leaves them
            // in place.
            if (auto clippingID = clipping->clippingID())
                TLPasteboardManager::deleteAssetsForClippingWithID(*clippingID);
            if (alive) {
                alive->itemText_ = string;
                alive->cancelChanges();
            }
        }
        if (done) done(saved.ok());
    });
}

// --- Keys.

bool TLClippingItemViewController::eventFilter(QObject* watched, QEvent* event) {
    if (textView_ && watched == textView_ && event->type() == QEvent::KeyPress) {
        // Ctrl+S saves while editing and is swallowed either way, so it never reaches the text
        // view.
        auto key = desktop::KeyEvent::fromQKeyEvent(*static_cast<QKeyEvent*>(event));
        // The one editing command the text view has no binding for.
        if (key.character() == u's' && key.hasExactly(desktop::KeyEvent::kCommandKeyMask)) {
            if (isEditing()) saveChanges();
            return true;
        }
    }
    // The text's height follows the width it wraps at, known once the view is laid out.
    if (textView_ && watched == textView_->viewport() && event->type() == QEvent::Resize)
        updateTextItemHeightConstraint();
    if (textView_ && watched == textView_->viewport() && event->type() == QEvent::MouseButtonRelease && !isEditing()) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QString href = textView_->anchorAt(mouse->position().toPoint());
        // A release over a link opens it only when not editing and nothing is selected, so
        // selecting across a link does not open it; an opening release is swallowed.
        if (!href.isEmpty() && !textView_->textCursor().hasSelection()) {
            desktop::Workspace::current()->openURL(href.toStdString());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// --- Options.

std::shared_ptr<desktop::Menu> TLClippingItemViewController::optionsMenu() {
    // Without popped_ there is no menu, and showOptions then shows nothing.
    if (!popped_) return nullptr;
    auto menu = std::make_shared<desktop::Menu>("Options");
    menu->setMinimumWidth(kOptionsMenuWidth);
    QPointer<TLClippingItemViewController> alive(this);
    auto item = [&menu, alive](const char* title, void (TLClippingItemViewController::*action)()) {
        auto entry = std::make_shared<desktop::MenuItem>(title, [alive, action](desktop::MenuItem&) {
            if (alive) (alive->*action)();
        });
        menu->addItem(entry);
        return entry;
    };
    // Open and Edit appear only for links and text; an image gets only Copy and, when available,
    // Share.
    if (itemURL_) item("Open", &TLClippingItemViewController::openLink);
    if (itemText_ || itemURL_) item("Edit", &TLClippingItemViewController::edit);
    if (itemText_) {
        auto transforms = std::make_shared<desktop::Menu>("Transform Text");
        // item adds to whatever menu holds, as it captures it by reference; the swap puts the
        // submenu there while its entries go in, and the second swap restores the top menu.
        std::swap(menu, transforms);
        item("Convert to Upper Case", &TLClippingItemViewController::toUpperCase);
        item("Convert to Lower Case", &TLClippingItemViewController::toLowerCase);
        item("Title Case", &TLClippingItemViewController::titleCase);
        item("Capitalize Words", &TLClippingItemViewController::wordCase);
        item("Remove Leading Whitespace", &TLClippingItemViewController::removeLeadingWhitespace);
        item("Remove Trailing Whitespace", &TLClippingItemViewController::removeTrailingWhitespace);
        item("Remove Extra Whitespace", &TLClippingItemViewController::removeExtraWhitespace);
        std::swap(menu, transforms);
        auto entry = std::make_shared<desktop::MenuItem>("Transform Text");
        entry->setSubmenu(transforms);
        menu->addItem(entry);
    }
    item("Copy", &TLClippingItemViewController::copyItem);
    // The Share entry appears only when a submenu comes back.
    auto share = NSSharingServicePickerMenu::menuForSharingItems(
        sharingItems(),
        [alive](desktop::MenuItem& sender) {
            if (alive) alive->shareWithService(sender);
        },
        shareDelegate_);
    if (share) {
        auto entry = std::make_shared<desktop::MenuItem>("Share");
        entry->setSubmenu(share);
        menu->addItem(entry);
    }
    return menu;
}

void TLClippingItemViewController::showOptions() {
    // Kept in optionsMenu_ so the menu stays alive while shown; it pops up at the left edge of the
    // options button, halfway down.
    optionsMenu_ = optionsMenu();
    if (!optionsMenu_ || !headerAccessoryButton_) return;
    optionsMenu_->popUp(headerAccessoryButton_->mapToGlobal(QPoint(0, headerAccessoryButton_->height() / 2)));
}

std::vector<desktop::SharingItem> TLClippingItemViewController::sharingItems() const {
    // Image first, then link, then text: the same order viewDidLoad picks a body in.
    if (!itemImage_.isNull()) return {desktop::SharingItem::withImage(itemImage_)};
    if (itemURL_) return {desktop::SharingItem::withURL(*itemURL_)};
    if (itemText_) return {desktop::SharingItem::withText(*itemText_)};
    return {};
}

void TLClippingItemViewController::shareWithService(desktop::MenuItem& sender) {
    // The service travels in the menu item's represented object; the pointer form of any_cast
    // gives null when it holds another type, and then nothing happens.
    const auto* service = std::any_cast<std::shared_ptr<desktop::SharingService>>(&sender.representedObject());
    if (!service || !*service) return;
    auto items = sharingItems();
    if (!items.empty()) (*service)->performWithItems(items);
}

void TLClippingItemViewController::openLink() {
    if (!clipping_) return;
    // An empty or missing stored link is not opened.
    if (auto url = clipping_->url(); url && !url->empty()) desktop::Workspace::current()->openURL(*url);
}

void TLClippingItemViewController::copyItem() {
    if (!clipping_) return;
    // The pasteboard item carries the clipping's identifier under the metadata type, plus one
    // representation of its content.
    auto item = std::make_shared<TLPasteboardItem>(TLPasteboardDictionary{});
    item->setString(clipping_->clippingID().value_or(""), TLPasteboard::kClippingMetadataType);
    if (!itemImage_.isNull()) {
        // The image's bytes are read whole from its asset file and stored under itemImageType_.
        if (auto url = clipping_->URLForImageAssetAtIndex(itemImageIndex_)) {
            std::ifstream file(url->filePath(), std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            item->setData(foundation::Data(std::move(bytes)), itemImageType_);
        }
    } else if (itemURL_) {
        item->setString(itemURL_->toStdString(), kURLType);
    } else if (itemText_) {
        item->setString(itemText_->toStdString(), kPlainTextType);
    }
    TLMacPasteboard::generalPasteboard()->copyPasteboardItems({item});
    store::Context* context = clipping_->managedObjectContext();
    if (!context) return;
    const auto now = NSDateCloudKit::currentServerDate();
    // After copying, the clipping's dates become the server's current time and its pasteboard
    // index 0; a failed save is only logged.
    clipping_->setTavloDate(now);
    clipping_->setSync(true);
    clipping_->setModifiedDate(now);
    clipping_->setPasteboardIndex(0);
    if (auto saved = save(*context); !saved)
        TLLogError(TLLogContextGeneral, "Error saving copied clipping: %@", saved.error().description());
}

// --- Transforms: each starts from the stored text, not from what was typed.

void TLClippingItemViewController::toUpperCase() {
    // Each transform replaces the editor's text with the stored text changed, opens editing, and
    // enables saving when the result differs.
    if (itemText_) editWithText(itemText_->toUpper());
}
void TLClippingItemViewController::toLowerCase() {
    if (itemText_) editWithText(itemText_->toLower());
}
void TLClippingItemViewController::titleCase() {
    if (itemText_) editWithText(NSStringVCTitleCase::titlecaseString(*itemText_));
}
void TLClippingItemViewController::wordCase() {
    if (itemText_) editWithText(capitalizedString(*itemText_));
}
void TLClippingItemViewController::removeLeadingWhitespace() {
    if (itemText_) editWithText(removeLeadingWhitespace(*itemText_));
}
void TLClippingItemViewController::removeTrailingWhitespace() {
    if (itemText_) editWithText(removeTrailingWhitespace(*itemText_));
}
void TLClippingItemViewController::removeExtraWhitespace() {
    if (itemText_) editWithText(removeExtraWhitespace(*itemText_));
}
