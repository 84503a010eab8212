#include "TLClippingsSearch.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

#include <algorithm>
#include <utility>

#include "kit/NSColorTavloColors.h"
#include "kit/TavloKit.h"
#include "platform/desktop/Animator.h"
#include "platform/desktop/KeyEvent.h"
#include "views/NSImageExtras.h"
#include "views/TLClippingsTableView.h"
#include "views/TLTitleView.h"
#include "views/TLView.h"
#include "TLClippingsPanelImages.h"

namespace {

constexpr int kSearchFieldHeight = 26;
constexpr int kCancelButtonSize = 24;
constexpr int kSearchIconPixels = 36;
// Clear of what the window draws at the header's left (its own buttons while
// detached), and of the search button on the right.
constexpr int kSearchFieldInset = 8;
constexpr int kSearchFieldFontSize = 14;

}  // namespace

TLClippingsSearch::TLClippingsSearch(Panel panel) : panel_(std::move(panel)) {
    panel_.header.installEventFilter(this);  // the field follows its size
}

TLClippingsSearch::~TLClippingsSearch() {
    if (animation_) animation_->stop();  // its frames would reach the field
}

bool TLClippingsSearch::eventFilter(QObject* watched, QEvent* event) {
    if (field_ && watched == field_) {
        const bool key = event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease;
        // The key that ended the search may still reach the field until the
        // table has the keyboard.
        if (key && ignoresSearchEndingKey(static_cast<QKeyEvent&>(*event))) return true;
        if (event->type() == QEvent::KeyPress) return fieldKeyPress(static_cast<QKeyEvent&>(*event));
        if (event->type() == QEvent::KeyRelease) fieldKeyReleased(static_cast<QKeyEvent&>(*event));
        if (event->type() == QEvent::FocusOut) fieldKeyDown_ = 0;
        return false;
    }
    if (watched == &panel_.header && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
        layoutField();
    return false;
}

void TLClippingsSearch::makeField() {
    if (field_) return;
    field_ = new QLineEdit(&panel_.header);
    field_->setObjectName(QStringLiteral("searchField"));
    field_->setFrame(false);
    QFont font = field_->font();
    font.setPixelSize(kSearchFieldFontSize);
    field_->setFont(font);
    // Room for the cancel button inside the field's right end.
    field_->setTextMargins(6, 0, kCancelButtonSize + 2, 0);
    fieldOpacity_ = new QGraphicsOpacityEffect(field_);
    field_->setGraphicsEffect(fieldOpacity_);
    field_->installEventFilter(this);
    // User edits only: code that sets the text fetches for it itself.
    QObject::connect(field_, &QLineEdit::textEdited, this, [this] { textDidChange(); });

    auto* button = new QToolButton(&panel_.header);
    button->setObjectName(QStringLiteral("cancelSearchButton"));
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setCursor(Qt::ArrowCursor);
    button->setToolTip(QStringLiteral("Cancel Search"));
    button->setIconSize(QSize(kCancelButtonSize - 6, kCancelButtonSize - 6));
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    button->setIcon(QPixmap::fromImage(
        NSImageExtras::colorizedImage(TLClippingsPanelImages::image(QStringLiteral("icon-cancel"), kSearchIconPixels),
                                      QColor::fromRgbF(0.5, 0.5, 0.5, 1))));
    button->hide();
    QObject::connect(button, &QAbstractButton::clicked, this, [this] { cancel(true); });
    cancelButton_ = button;

    titleOpacity_ = new QGraphicsOpacityEffect(&panel_.title);
    titleOpacity_->setEnabled(false);  // drawn plainly while it shows whole
    panel_.title.setGraphicsEffect(titleOpacity_);
    updateFieldAppearance();
}

void TLClippingsSearch::layoutField() {
    if (!field_) return;
    // From the header's left, clear of the window's own buttons where they
    // show, to the search button, which stays to end the search.
    int left = kSearchFieldInset;
    if (QWidget* window = panel_.header.window()) {
        const QPoint header = panel_.header.mapTo(window, QPoint(0, 0));
        for (const char* name : {"closeButton", "miniaturizeButton", "zoomButton"})
            if (auto* button = window->findChild<QWidget*>(QLatin1String(name), Qt::FindDirectChildrenOnly);
                button && button->isVisible())
                left = std::max(left, button->geometry().right() + 1 - header.x() + kSearchFieldInset);
    }
    const int right = panel_.searchButton.mapTo(&panel_.header, QPoint(0, 0)).x() - 2;
    const int centre = panel_.title.geometry().center().y() + 1;
    QRect frame(left, centre - kSearchFieldHeight / 2, std::max(0, right - left), kSearchFieldHeight);
    field_->setGeometry(frame);
    cancelButton_->setGeometry(frame.right() + 1 - kCancelButtonSize - 2, centre - kCancelButtonSize / 2,
                               kCancelButtonSize, kCancelButtonSize);
}

void TLClippingsSearch::updateAppearance() {
    setSearchButtonSelected(isSearching_);
    updateFieldAppearance();
}

void TLClippingsSearch::setSearchButtonSelected(bool selected) {
    const QImage image = TLClippingsPanelImages::image(
        selected ? QStringLiteral("icon-search-selected") : QStringLiteral("icon-search"), kSearchIconPixels);
    const QColor tint =
        selected ? NSColorTavloColors::appTintColor() : TLClippingsPanelImages::tintColor(panel_.darkMode());
    panel_.searchButton.setIcon(QPixmap::fromImage(NSImageExtras::colorizedImage(image, tint)));
}

void TLClippingsSearch::updateFieldAppearance() {
    if (!field_) return;
    const bool dark = panel_.darkMode();
    const QColor tint = TLClippingsPanelImages::tintColor(dark);
    // The style sheet first: a new one gives the field back the palette it
    // had when the old one was set, which would be the theme before.
    field_->setStyleSheet(dark ? QStringLiteral("QLineEdit { border: none; border-radius: 6px;"
                                                " background: rgba(255, 255, 255, 0.12); }")
                               : QStringLiteral("QLineEdit { border: none; border-radius: 6px;"
                                                " background: rgba(0, 0, 0, 0.07); }"));
    QPalette palette = field_->palette();
    palette.setColor(QPalette::Text, tint);  // the caret takes it too
    QColor placeholder = tint;
    placeholder.setAlphaF(0.5);
    palette.setColor(QPalette::PlaceholderText, placeholder);
    field_->setPalette(palette);
}

void TLClippingsSearch::toggle(bool animated) {
    if (isSearching_) {
        field_->setFocus(Qt::OtherFocusReason);
        panel_.showEmptyState(false);
        return;
    }
    makeField();
    if (animation_) animation_->stop();
    fieldOpacity_->setOpacity(0);
    const std::optional<std::string> list = panel_.listName();
    field_->setPlaceholderText(list ? QStringLiteral("Search in %1").arg(QString::fromStdString(*list))
                                    : QStringLiteral("Search"));
    layoutField();
    field_->show();
    field_->raise();
    cancelButton_->show();
    cancelButton_->raise();

    searchString_ = std::string();
    isSearching_ = true;
    searchEndingKey_ = 0;  // the field's keys are its own again
    setSearchButtonSelected(true);
    panel_.refetchRows();
    panel_.footer.setText(QString());

    titleOpacity_->setEnabled(true);
    animation_ = desktop::Animator::animate(
        0.0, 1.0, animated ? kAnimationSeconds : 0.0,
        [this](double shown) {
            fieldOpacity_->setOpacity(shown);
            titleOpacity_->setOpacity(1 - shown);
        },
        [this] {
            isSearching_ = true;
            field_->setFocus(Qt::OtherFocusReason);
            field_->end(false);
        });
    panel_.showEmptyState(true);
}

void TLClippingsSearch::cancel(bool animated) {
    if (!isSearching_) return;
    // The table takes the keyboard next: the key that ended the search in
    // the field (Backspace past the last character, Escape) is not the
    // table's, nor its repeats while it is held (Backspace would delete).
    searchEndingKey_ = std::exchange(fieldKeyDown_, 0);
    searchEndingKeyReleasedAt_.reset();
    holdsDeleteKeys_ = true;
    if (animation_) animation_->stop();
    field_->clear();
    searchString_.reset();
    isSearching_ = false;
    panel_.refetchRows();
    cancelButton_->hide();
    setSearchButtonSelected(false);

    animation_ = desktop::Animator::animate(
        fieldOpacity_->opacity(), 0.0, animated ? kAnimationSeconds : 0.0,
        [this](double shown) {
            fieldOpacity_->setOpacity(shown);
            titleOpacity_->setOpacity(1 - shown);
        },
        [this] {
            field_->hide();
            titleOpacity_->setEnabled(false);
            panel_.table.setFocus(Qt::OtherFocusReason);
        });
    panel_.updateFooterText();
    panel_.showEmptyState(panel_.resultCount() <= 0);
    panel_.updateVisibleRowHeights();
}

void TLClippingsSearch::textDidChange() {
    if (field_->text().isEmpty()) cancel(false);
    else fetchResults();
}

void TLClippingsSearch::fetchResults() {
    if (!field_) return;
    std::string text = field_->text().toStdString();
    if (searchString_ && *searchString_ == text) return;
    searchString_ = text;
    panel_.refetchRows();
    if (text.empty()) {
        panel_.footer.setText(QString());
        panel_.showEmptyState(true);
        return;
    }
    const int64_t n = panel_.resultCount();
    panel_.footer.setText(QStringLiteral("%1 result%2")
                              .arg(n == 0 ? QStringLiteral("No") : QString::number(n))
                              .arg(n == 1 ? QString() : QStringLiteral("s")));
    QPalette palette = panel_.footer.palette();
    palette.setColor(QPalette::WindowText, TavloKit::isDarkMode() ? QColor(Qt::white) : QColor(Qt::black));
    panel_.footer.setPalette(palette);
    panel_.showEmptyState(n <= 0);
    panel_.updateVisibleRowHeights();
}

void TLClippingsSearch::typeText(const QString& text) {
    if (!isSearching_) {
        toggle(false);
        if (!field_) return;
        field_->setText(text);
    } else {
        if (!field_) return;
        field_->setText(field_->text() + text);
        field_->setFocus(Qt::OtherFocusReason);
        field_->end(false);
    }
    // Typing on while searching narrows the results too.
    fetchResults();
}

void TLClippingsSearch::moveFromFieldToTable() {
    TLClippingsTableView& table = panel_.table;
    if (field_->text().isEmpty() || table.model()->rowCount() == 0) {
        panel_.beep();
        return;
    }
    table.setFocus(Qt::OtherFocusReason);
    endDeleteHold();
    if (!table.selectionModel()->hasSelection())
        table.selectionModel()->setCurrentIndex(table.model()->index(0, 0),
                                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void TLClippingsSearch::fieldKeyReleased(const QKeyEvent& event) {
    if (!event.isAutoRepeat() && event.key() == fieldKeyDown_) fieldKeyDown_ = 0;
}

bool TLClippingsSearch::fieldKeyPress(const QKeyEvent& event) {
    using K = desktop::KeyEvent;
    fieldKeyDown_ = event.key();
    const K key = K::fromQKeyEvent(event);
    const uint64_t modifiers = key.deviceIndependentModifierFlags() & ~K::kNumericPadKeyMask;
    switch (event.key()) {
    case Qt::Key_Escape: cancel(false); return true;
    case Qt::Key_Tab:
    case Qt::Key_Down:
        if (modifiers != 0) return false;
        moveFromFieldToTable();
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Return moves to the results; with a modifier it would only break
        // the line, which a search field has not.
        if (modifiers == 0) moveFromFieldToTable();
        return true;
    default: break;
    }
    // Ctrl+A, C, V, X and Z are the field's own. The rest of Ctrl alone:
    if (!key.hasExactly(K::kCommandKeyMask)) return false;
    switch (key.character()) {
    case u',': panel_.showPreferences(); return true;
    case u'q': QCoreApplication::quit(); return true;
    case u'w':
        if (QWidget* window = panel_.header.window()) window->close();
        return true;
    default: return false;
    }
}

bool TLClippingsSearch::ignoresSearchEndingKey(const QKeyEvent& key) {
    if (searchEndingKey_ == 0 || key.key() != searchEndingKey_) return false;
    if (key.type() == QEvent::KeyRelease) {
        searchEndingKeyReleasedAt_ = key.timestamp();
        return true;
    }
    // A held key repeats as presses alone, or as pairs of a release and a
    // press at one time; Qt's repeat mark misses pairs whose press it had
    // not read yet. A key is pressed anew only after a release of its own.
    const bool pairedWithRelease =
        searchEndingKeyReleasedAt_ && key.timestamp() != 0 && key.timestamp() == *searchEndingKeyReleasedAt_;
    if (!searchEndingKeyReleasedAt_ || key.isAutoRepeat() || pairedWithRelease) {
        searchEndingKeyReleasedAt_.reset();
        return true;
    }
    searchEndingKey_ = 0;
    searchEndingKeyReleasedAt_.reset();
    return false;
}
