/*
 * Shows one clipping in a popover as a scrolling column of item controllers. loadClippingItems
 * reads each image file's header, decodes the readable ones at the popover's width, then adds a
 * text item and a link item, and sizes the popover from the items' heights within the screen's
 * limit. viewDidLoad builds the scroll area once and subscribes to the clipping's context.
 * objectsDidChange only marks the clipping changed or deleted, and scheduleFollow defers
 * followClipping to the main queue, where a deletion closes the popover and a change rebuilds the
 * items unless an edit is under way or the items already match the store. While an item edits,
 * popoverShouldClose holds the popover open behind a Save/Discard alert.
 */
#include "TLClippingPopoverViewController.h"

#include <QGuiApplication>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "kit/Asset.h"
#include "kit/Clipping.h"
#include "kit/NSColorTavloColors.h"
#include "kit/TLSettings.h"
#include "kit/TavloKit.h"
#include "platform/desktop/Alert.h"
#include "platform/desktop/KeyEvent.h"
#include "platform/desktop/Popover.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/TypeIdentifier.h"
#include "platform/store/Context.h"

namespace {

// Radius of the rounded background that paintEvent fills.
constexpr double kCornerRadius = 5;

// An image file's pixel size and type, read from its header alone; invalid
// when it cannot be read or its pixels would not fit the bound.
struct ImageFile {
    QString path;
    QSize size;
    std::string type;
};

// Only the header is read, so the size is known without decoding. Pixels count 4 bytes each
// against the bound: 8192 × 8192 × 4 is exactly 256 MiB and passes, while 10000 × 10000 needs
// about 381 MiB and gives no item.
std::optional<ImageFile> readImageHeader(const QString& path) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) return std::nullopt;
    const double bytes = double(size.width()) * size.height() * 4;
    if (bytes > double(TLClippingPopoverViewController::kImageAllocationLimitMiB) * 1024 * 1024) return std::nullopt;
    // The reader's format name is looked up as a filename extension. "public.image" stands in when
    // the lookup gives nothing. The item header later shows the type's last dot-separated part.
    std::string type = foundation::TypeIdentifier::typeForFilenameExtension(reader.format().toStdString());
    if (type.empty()) type = "public.image";
    return ImageFile{path, size, type};
}

// The image decoded no larger than it shows in a popover of width W.
QImage decodeForWidth(const ImageFile& file, double width) {
    QImageReader reader(file.path);
    reader.setAutoTransform(true);
    // The decode itself is bound as well as the header check.
    reader.setAllocationLimit(TLClippingPopoverViewController::kImageAllocationLimitMiB);
    QSize shown = file.size;
    // Scaled only down. A 2000 × 1000 image at width 480 decodes at 480 × 240, while a
    // 300-pixel-wide image keeps its size and no scaled size is set. expandedTo keeps an extreme
    // aspect ratio from scaling a side to zero.
    if (width < shown.width()) shown = file.size.scaled(QSize(int(width), INT_MAX), Qt::KeepAspectRatio);
    if (shown != file.size) reader.setScaledSize(shown.expandedTo(QSize(1, 1)));
    return reader.read();
}

}  // namespace

// --- Geometry.

double TLClippingPopoverViewController::popoverWidth(const std::vector<QSize>& imageSizes, double maxWidth) {
    // Any image wider than 480 overwrites the width, so order matters. With maxWidth 1000, widths
    // 900 then 600 give 600, and 1200 gives 1000.
    double width = kDefaultWidth;
    for (const QSize& size : imageSizes) {
        if (size.width() > kDefaultWidth) width = size.width() > maxWidth ? maxWidth : size.width();
    }
    return width;
}

int TLClippingPopoverViewController::imageItemHeight(const QSize& imageSize, double width) {
    double h = imageSize.height();
    // With a 960 × 600 image at width 480, the image takes floor(0.5 × 600) = 300 plus the header
    // height. A 200 × 50 image keeps 50, and the total is raised to 150 when below it.
    if (width < imageSize.width()) h = std::floor(width / imageSize.width() * imageSize.height());
    return static_cast<int>(std::max(kMinimumHeight, h + TLClippingItemViewController::kHeaderHeight));
}

// An item still below the visible top needs no shift. Otherwise the header follows the scroll but
// stops at the item's bottom less the header's height, so it leaves with its item. For example,
// visibleTop 300, itemTop 100 and itemHeight 400 give min(200, 400 − header height).
int TLClippingPopoverViewController::headerOffset(int visibleTop, int itemTop, int itemHeight) {
    if (itemTop > visibleTop) return 0;
    return std::max(0, std::min(visibleTop - itemTop, itemHeight - TLClippingItemViewController::kHeaderHeight));
}

QString TLClippingPopoverViewController::charactersText(qsizetype length) {
    // The plural s is added only for lengths above 1.
    return QStringLiteral("%1 character%2").arg(length).arg(length > 1 ? QStringLiteral("s") : QString());
}

// --- Life.

TLClippingPopoverViewController::TLClippingPopoverViewController(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("TLClippingPopoverViewController"));
    // Strong focus lets the widget receive the space key that keyPressEvent handles;
    // popoverDidShow gives it focus.
    setFocusPolicy(Qt::StrongFocus);
}

TLClippingPopoverViewController::~TLClippingPopoverViewController() {
    // An alert that may still be showing is withdrawn with the controller.
    if (closeGuardAlert_) closeGuardAlert_->withdraw();
}

void TLClippingPopoverViewController::setPopover(desktop::Popover* popover) {
    popover_ = popover;
    // Items already built receive the popover too, so a later call from popoverDidShow reaches
    // them.
    for (auto* item : stackViewControllers_) item->setPopover(popover);
}

void TLClippingPopoverViewController::viewDidLoad() {
    // A second call would otherwise add a second layout and scroll area.
    if (loaded_) return;
    loaded_ = true;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    scrollView_ = new QScrollArea(this);
    scrollView_->setObjectName(QStringLiteral("scrollView"));
    scrollView_->setFrameShape(QFrame::NoFrame);
    scrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The stack widget follows the viewport's width, with horizontal scrolling turned off.
    scrollView_->setWidgetResizable(true);
    layout->addWidget(scrollView_);
    const QColor background = TavloKit::isDarkMode() ? NSColorTavloColors::darkClippingsViewBackgroundColor()
                                                     : NSColorTavloColors::lightClippingsViewBackgroundColor();
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::Base, background);
    setPalette(palette);
    scrollView_->setPalette(palette);
    // The viewport leaves its background unpainted, letting the rounded fill of paintEvent show
    // through.
    scrollView_->viewport()->setAutoFillBackground(false);
    // Every scroll step repositions the sticky headers.
    QObject::connect(scrollView_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { boundsDidChange(); });
    loadClippingItems();
    // The clipping must be set before this call: setClipping only stores it, so a later change
    // neither rebuilds the items nor moves the subscription. A clipping without a context is not
    // followed.
    if (store::Context* context = clipping_ ? clipping_->managedObjectContext() : nullptr) {
        auto& center = foundation::NotificationCenter::defaultCenter();
        clippingObserver_ = foundation::ObserverRegistration(
            center, center.addObserver(store::Context::kObjectsDidChangeNotification, context,
                                       [this](const foundation::Notification& n) { objectsDidChange(n); }));
    }
}

void TLClippingPopoverViewController::objectsDidChange(const foundation::Notification& notification) {
    // The clippings shown are the main context's, reported on the main thread.
    if (!clipping_ || !dispatch::Queue::main()->isCurrent()) return;
    using Objects = store::Context::Objects;
    // True when the notification carries the key and any object in it passes the test; a missing
    // key gives false.
    auto any = [&](const char* key, const std::function<bool(const std::shared_ptr<store::ManagedObject>&)>& test) {
        const Objects* objects = notification.info<Objects>(key);
        return objects && std::any_of(objects->begin(), objects->end(), test);
    };
    const store::ManagedObject* shown = clipping_.get();
    // A deletion takes precedence over any update to the same clipping in the same notification.
    if (any(store::Context::kDeletedObjectsKey, [&](const auto& object) { return object.get() == shown; })) {
        clippingDeleted_ = true;
    } else {
        // What the items show: the texts, the link and its names, the images.
        static const char* const kShownKeys[] = {"text", "url", "urlName", "urlSource", "image", "assets"};
        auto concerns = [&](const std::shared_ptr<store::ManagedObject>& object) {
            if (object.get() == shown) {
                // Only the keys changed in this event count, so an unrelated field change such as
                // a list move reloads nothing.
                const auto keys = object->changedKeysForCurrentEvent();
                return std::any_of(keys.begin(), keys.end(), [](const std::string& key) {
                    return std::any_of(std::begin(kShownKeys), std::end(kShownKeys),
                                       [&](const char* k) { return key == k; });
                });
            }
            // Any other object counts only as an Asset of the shown clipping, for example an image
            // inserted by sync.
            auto asset = std::dynamic_pointer_cast<Asset>(object);
            return asset && asset->clipping().get() == shown;
        };
        if (!any(store::Context::kUpdatedObjectsKey, concerns) && !any(store::Context::kInsertedObjectsKey, concerns))
            return;
        clippingChanged_ = true;
    }
    scheduleFollow();
}

void TLClippingPopoverViewController::scheduleFollow() {
    // Many notifications before the main queue runs collapse into one followClipping pass.
    if (followScheduled_) return;
    followScheduled_ = true;
    // The queued block does nothing if the controller is gone by the time it runs.
    QPointer<TLClippingPopoverViewController> alive(this);
    dispatch::Queue::main()->async([alive] {
        if (alive) alive->followClipping();
    });
}

void TLClippingPopoverViewController::followClipping() {
    // Cleared first, so a notification that arrives during this pass can schedule another.
    followScheduled_ = false;
    if (clippingDeleted_) {
        // Nothing is left to show or to save an edit into.
        editingItemViewController_ = nullptr;
        if (closeGuardAlert_) closeGuardAlert_->withdraw();
        if (popover_) popover_->close();
        return;
    }
    // An edit under way is the person's: the change shows once it ends.
    if (!clippingChanged_ || isEditing()) return;
    clippingChanged_ = false;
    // An item's own save changed the clipping to what it shows already.
    if (!showsClippingAsItIs()) reloadClippingItems();
}

void TLClippingPopoverViewController::reloadClippingItems() {
    if (!scrollView_) return;
    // The scroll position is kept across the rebuild and restored once the new items are loaded.
    const int top = scrollView_->verticalScrollBar()->value();
    // Later: a nested event loop of an old item (its alert) may still run.
    if (QWidget* old = scrollView_->takeWidget()) old->deleteLater();
    loadClippingItems();
    // Items made after the popover showed never got its show call, so they get it here.
    if (popover_ && popover_->isShown())
        for (auto* item : stackViewControllers_) item->popoverDidShow();
    scrollView_->verticalScrollBar()->setValue(top);
    // Header offsets are recomputed for the restored position.
    boundsDidChange();
}

TLClippingItemViewController* TLClippingPopoverViewController::makeItem() {
    auto* item = new TLClippingItemViewController;
    // Every item shares the clipping and, when one was given, the save function.
    item->setClipping(clipping_);
    if (saveContext_) item->setSaveContext(saveContext_);
    return item;
}

int TLClippingPopoverViewController::heightLimit() const {
    // The shown popover's screen comes first, then this widget's, then the primary screen. An
    // available height of 1080 gives a limit of 1040.
    QScreen* screen = popover_ && popover_->window() && popover_->isShown() ? popover_->window()->screen() : nullptr;
    if (!screen) screen = this->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? static_cast<int>(screen->availableGeometry().height() - kScreenMargin)
                  : static_cast<int>(-kScreenMargin);
}

// The item list and the stack widget are made anew. In a reload, the old items leave with the old
// stack widget that reloadClippingItems takes away.
void TLClippingPopoverViewController::loadClippingItems() {
    stackViewControllers_.clear();
    stackView_ = new QWidget;
    stackView_->setObjectName(QStringLiteral("stackView"));
    auto* stack = new QVBoxLayout(stackView_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    if (!clipping_) {
        scrollView_->setWidget(stackView_);
        // With no clipping the stack stays empty at 480 × 150, and nothing is pushed to the
        // popover here.
        preferredContentSize_ = QSize(int(kDefaultWidth), int(kMinimumHeight));
        return;
    }

    // Images only for a clipping without text: a text's own files (its rich
    // forms, a picture of it) are not what it shows.
    std::vector<ImageFile> images;
    auto text = clipping_->sharedText();
    // The paths are kept so that showsClippingAsItIs can tell later whether the images changed.
    loadedImagePaths_ = imageAssetPaths();
    for (const QString& path : loadedImagePaths_)
        if (auto file = readImageHeader(path)) images.push_back(*file);
    std::vector<QSize> sizes;
    for (const auto& file : images) sizes.push_back(file.size);
    // The width comes from every readable header, including images whose decode fails below.
    const double width = popoverWidth(sizes, maxWidth_);
    const int w = static_cast<int>(width);
    int height = 0;

    int index = 0;
    for (const auto& file : images) {
        QImage image = decodeForWidth(file, width);
        // A failed decode gives no item and no message. The index counts only images that got an
        // item.
        if (image.isNull()) continue;
        auto* item = makeItem();
        // A type of "public.png" and a 1920 × 1080 file give the header "PNG - 1920 × 1080",
        // showing the file's size rather than the decoded one.
        QString kind = QString::fromStdString(file.type).section(u'.', -1).toUpper();
        item->setItemHeaderText(
            QStringLiteral("%1 - %2 \u00D7 %3").arg(kind).arg(file.size.width()).arg(file.size.height()));
        item->setItemImage(image);
        item->setItemImagePath(file.path);
        item->setItemImageType(file.type);
        item->setItemImageIndex(index++);
        const int h = imageItemHeight(file.size, width);
        item->setFixedSize(w, h);
        // Only image heights are summed here; updatePreferredContentSize later sums every item.
        height += h;
        stackViewControllers_.push_back(item);
    }

    const int limit = heightLimit();
    auto addTextItem = [&](TLClippingItemViewController* item) {
        // Only text and link items get the delegate, so only they report size changes and edits to
        // this controller.
        item->setDelegate(this);
        item->setMaxHeight(limit);
        item->setFixedWidth(w);
        // A text item starts at 100 pixels and may grow up to the screen limit set just above.
        item->setHeightConstraint(kDefaultTextItemHeight);
        item->setFixedHeight(kDefaultTextItemHeight);
        stackViewControllers_.push_back(item);
    };
    const std::string url = clipping_->url().value_or("");
    // Text equal to the link is not shown twice; only the link item appears. A text item, when
    // present, comes before the link item.
    if (text && !text->empty() && *text != url) {
        auto* item = makeItem();
        item->setItemText(QString::fromStdString(*text));
        item->setItemHeaderText(headerTextForItem(*item));
        addTextItem(item);
    }
    if (!url.empty()) {
        auto* item = makeItem();
        item->setItemURL(QString::fromStdString(url));
        item->setItemHeaderText(headerTextForItem(*item));
        addTextItem(item);
    }

    for (auto* item : stackViewControllers_) {
        item->setPopover(popover_);
        stack->addWidget(item, 0, Qt::AlignHCenter);
        // The item is loaded after it has its popover and its place in the stack.
        item->viewDidLoad();
    }
    scrollView_->setWidget(stackView_);
    // The height here is replaced by the sum of item heights in updatePreferredContentSize.
    preferredContentSize_ = QSize(w, height);
    updatePreferredContentSize();
}

std::vector<QString> TLClippingPopoverViewController::imageAssetPaths() const {
    std::vector<QString> paths;
    auto text = clipping_ ? clipping_->sharedText() : nullptr;
    // Empty for no clipping, and for a clipping with text, matching the rule in loadClippingItems.
    // An index without a URL is skipped.
    if (!clipping_ || (text && !text->empty())) return paths;
    const int64_t count = clipping_->numberOfImages();
    for (int64_t n = 0; n < count; ++n)
        if (auto url = clipping_->URLForImageAssetAtIndex(n))
            paths.push_back(QString::fromStdString(url->filePath().string()));
    return paths;
}

// Rebuilds what a fresh load would show, using the same text-versus-link rule, and compares it
// with the items' text and URL. A header that differs from what headerTextForItem now gives also
// counts as a change, such as a link's name arriving after the load.
bool TLClippingPopoverViewController::showsClippingAsItIs() const {
    if (!clipping_) return true;
    if (imageAssetPaths() != loadedImagePaths_) return false;
    auto text = clipping_->sharedText();
    const std::string url = clipping_->url().value_or("");
    std::optional<QString> storedText, storedURL, shownText, shownURL;
    if (text && !text->empty() && *text != url) storedText = QString::fromStdString(*text);
    if (!url.empty()) storedURL = QString::fromStdString(url);
    for (const auto* item : stackViewControllers_) {
        // Image items carry neither a URL nor text and are skipped.
        if (item->itemURL()) shownURL = item->itemURL();
        else if (item->itemText()) shownText = item->itemText();
        else continue;
        // The names of the link and of its page show in the headers.
        if (item->itemHeaderText() != headerTextForItem(*item)) return false;
    }
    return shownText == storedText && shownURL == storedURL;
}

void TLClippingPopoverViewController::updatePreferredContentSize() {
    // Guards against a nested call while the size is being pushed.
    if (updatingSize_) return;
    updatingSize_ = true;
    int sum = 0;
    for (auto* item : stackViewControllers_) sum += item->height();
    sum = std::max(sum, static_cast<int>(kMinimumHeight));
    // For example, items of 300 and 100 under a limit of 1040 give 400, and a lone 80-pixel item
    // gives 150.
    preferredContentSize_.setHeight(std::min(sum, heightLimit()));
    pushContentSize();
    updatingSize_ = false;
}

void TLClippingPopoverViewController::pushContentSize() {
    if (popover_) popover_->setContentSize(preferredContentSize_);
}

void TLClippingPopoverViewController::boundsDidChange() {
    if (!scrollView_) return;
    const int top = scrollView_->verticalScrollBar()->value();
    for (auto* item : stackViewControllers_)
        item->setHeaderViewTopConstraint(headerOffset(top, item->y(), item->height()));
}

void TLClippingPopoverViewController::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    // Only the rounded rect is filled; the corners outside it stay unpainted.
    painter.fillPath(path, palette().color(QPalette::Window));
}

// --- Keys and the popover.

void TLClippingPopoverViewController::keyPressEvent(QKeyEvent* event) {
    auto key = desktop::KeyEvent::fromQKeyEvent(*event);
    // Space closes only when a popover is set; every other key goes to QWidget.
    if (key.character() == u' ' && popover_) {
        popover_->performClose();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TLClippingPopoverViewController::popoverDidShow(desktop::Popover& popover) {
    setPopover(&popover);
    for (auto* item : stackViewControllers_) item->popoverDidShow();
    // Recomputed now that the shown popover's screen can set the height limit.
    updatePreferredContentSize();
    setFocus();
}

bool TLClippingPopoverViewController::popoverShouldClose(desktop::Popover& popover) {
    // While editing, the answer is false and the close comes later from the alert's callback. A
    // second request while the alert shows is refused without a new alert.
    if (!isEditing()) return true;
    if (closeGuardAlert_ && closeGuardAlert_->isShowing()) return false;
    scrollView_->verticalScrollBar()->setValue(0);
    closeGuardAlert_ = std::make_shared<desktop::Alert>();
    closeGuardAlert_->setMessageText("Changes have not been saved.");
    closeGuardAlert_->setAlertStyle(desktop::Alert::Style::Warning);
    closeGuardAlert_->addButtonWithTitle("Save");
    closeGuardAlert_->addButtonWithTitle("Discard");
    QPointer<TLClippingPopoverViewController> alive(this);
    desktop::Popover* shown = &popover;
    closeGuardAlert_->beginInHost(popover, [alive, shown](int response) {
        if (!alive) return;
        TLClippingItemViewController* editing = alive->editingItemViewController_;
        // "Save" with an editing item saves first. Any other response, or no editing item,
        // discards the edit by dropping the item and closing.
        if (response == desktop::Alert::kFirstButtonReturn && editing) {
            // Closed only once the edit is stored: a refused or failed save
            // keeps the popover open with the edit.
            editing->saveChanges([alive, shown](bool saved) {
                if (!alive || !saved) return;
                alive->editingItemViewController_ = nullptr;
                shown->close();
            });
            return;
        }
        alive->editingItemViewController_ = nullptr;
        shown->close();
    });
    return false;
}

void TLClippingPopoverViewController::clippingItemViewControllerSizeDidChange(TLClippingItemViewController&) {
    updatePreferredContentSize();
}

void TLClippingPopoverViewController::clippingItemViewControllerSizeDidBeginEditing(
    TLClippingItemViewController& item) {
    // One item is tracked at a time; the latest to begin editing is kept.
    editingItemViewController_ = &item;
}

void TLClippingPopoverViewController::clippingItemViewControllerSizeDidEndEditing(TLClippingItemViewController& item) {
    // The pointer is cleared only when the item that ends is the one recorded.
    if (editingItemViewController_ == &item) editingItemViewController_ = nullptr;
    // A change that came during the edit shows now (from the main queue: the
    // item is still at work).
    if (clippingChanged_ && !isEditing()) scheduleFollow();
    // A saved edit changes the count of characters the header tells.
    const QString header = headerTextForItem(item);
    // The header is rewritten only when it differs; the header field may be absent.
    if (header == item.itemHeaderText()) return;
    item.setItemHeaderText(header);
    if (item.headerTextField()) item.headerTextField()->setText(header);
}

QString TLClippingPopoverViewController::headerTextForItem(const TLClippingItemViewController& item) const {
    auto stored = [](const std::optional<std::string>& value) { return QString::fromStdString(*value); };
    // A link item shows the link's name, or else its own character count. A text item shows the
    // link's name, then the source, then its character count, so a plain "hello" gives "5
    // characters". An item with neither keeps its header.
    if (item.itemURL())
        return clipping_ && TLNonEmpty(clipping_->urlName()) ? stored(clipping_->urlName())
                                                             : charactersText(item.itemURL()->size());
    if (!item.itemText()) return item.itemHeaderText();
    if (clipping_ && TLNonEmpty(clipping_->urlName())) return stored(clipping_->urlName());
    if (clipping_ && TLNonEmpty(clipping_->urlSource())) return stored(clipping_->urlSource());
    return charactersText(item.itemText()->size());
}
