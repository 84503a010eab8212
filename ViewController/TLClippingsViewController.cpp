#include "TLClippingsViewController.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPdfDocument>
#include <QRegularExpression>
#include <QScrollBar>
#include <QThread>
#include <QToolButton>
#include <QVariantAnimation>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/NSColorTavloColors.h"
#include "kit/NSDateCloudKit.h"
#include "kit/NSFileManagerExtras.h"
#include "kit/TLDatabaseManager.h"
#include "kit/TLInterfaceSound.h"
#include "kit/TLMacPasteboard.h"
#include "kit/TLPasteboardManager.h"
#include "kit/TLSettings.h"
#include "kit/TLUserDefaultsKeys.h"
#include "kit/TavloKit.h"
#include "logging/TLLog.h"
#include "platform/desktop/Alert.h"
#include "platform/desktop/Animator.h"
#include "platform/desktop/DragPasteboard.h"
#include "platform/desktop/FrontApplication.h"
#include "platform/desktop/InterfaceStyle.h"
#include "platform/desktop/Menu.h"
#include "platform/desktop/MenuItem.h"
#include "platform/desktop/SystemPasteboard.h"
#include "platform/desktop/UserNotificationCenter.h"
#include "platform/desktop/Workspace.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/store/Context.h"
#include "views/NSImageExtras.h"
#include "views/NSStringGeometrics.h"
#include "views/TLCellHeightCache.h"
#include "views/TLClippingCellView.h"
#include "views/TLImageView.h"
#include "views/TLListWindowController.h"
#include "views/TLTitleView.h"
#include "views/TLView.h"
#include "TLClippingRowHeights.h"
#include "TLClippingThumbnails.h"
#include "TLClippingsAppMenu.h"
#include "TLClippingsContextMenu.h"
#include "TLClippingsDropTarget.h"
#include "TLClippingsHotkeyActions.h"
#include "TLClippingsKeys.h"
#include "TLClippingsListDrop.h"
#include "TLClippingsListMenus.h"
#include "TLClippingsPanelImages.h"
#include "TLClippingsPaster.h"
#include "TLClippingsPreview.h"
#include "TLClippingsSearch.h"
#include "TLClippingsSelectionMenus.h"
#include "TLClippingsSheets.h"
#include "TLClippingsSyncButton.h"
#include "TLClippingsTableModel.h"

namespace {

constexpr int kIconSize = TLClippingsPanelImages::kIconSize;
constexpr int kLargeIconSize = 72;

int gPanelBeeps = 0;

QString titleOf(const List& list) { return QString::fromStdString(list.name().value_or("")); }

// "1 clipping"; every other count, none included, takes the plural.
QString countText(int64_t n, const char* noun) {
    return QStringLiteral("%1 %2%3").arg(n).arg(QLatin1String(noun)).arg(n == 1 ? QString() : QStringLiteral("s"));
}

}  // namespace

struct TLClippingsViewController::ChangeBatch : TLClippingsTableModel::Batch {};

int TLClippingsViewController::beepCount() { return gPanelBeeps; }

void TLClippingsViewController::beep() {
    ++gPanelBeeps;
    QApplication::beep();
}

void TLClippingsViewController::showPreferencesWindow() {
    foundation::NotificationCenter::defaultCenter().post(TLShowPreferencesWindow);
}

// --- Set-up

TLClippingsViewController::TLClippingsViewController(Configuration configuration, QWidget* parent)
    : QWidget(parent), configuration_(std::move(configuration)),
      self_(std::make_shared<TLClippingsViewController*>(this)) {
    setObjectName(QStringLiteral("clippingsView"));
    isDarkMode_ = TavloKit::isDarkMode();
    buildViews();

    observe(TLUserDefaultsWindowAppearance, [this](const foundation::Notification&) { updateAppearance(); });
    observe(desktop::InterfaceStyle::kChangedNotification,
            [this](const foundation::Notification&) { updateAppearance(); });
    observe(TLUserDefaultsClipboardSize, [this](const foundation::Notification&) { fetchClippings(); });
    observe(TLShowSyncStatusNotification, [this](const foundation::Notification& notification) {
        const std::string* text = notification.valueAs<std::string>();
        sync_->showStatus(text ? std::optional<std::string>(*text) : std::nullopt);
    });
    observe(TLSyncManagerEnableSyncNotification, [this](const foundation::Notification&) { syncEnabled(); });
    observe(TLSyncManagerDidDisableSyncNotification, [this](const foundation::Notification&) { syncDisabled(); });
    observe(TLUserDefaultsRowHeightKey, [this](const foundation::Notification&) { rowHeightChanged(); });
    observe(TLUserDefaultsWindowFrame, [this](const foundation::Notification&) { rowHeightChanged(); });
    observe(TLTavloWindowActivatedNotification, [this](const foundation::Notification&) { windowActivated(); });
    // The application menu may show the clipboard's states as they were
    // before its owner answered: an open one is brought up to date.
    observe(desktop::SystemPasteboard::kOffersAnsweredNotification,
            [this](const foundation::Notification&) { appMenu_->updateIfOpen(); });
    // The duplicate pass deletes in the parent context: rows of clippings it
    // removed would stay on show, so the panel fetches anew.
    observe(TLRemovedDuplicateClippingNotification, [this](const foundation::Notification&) { fetchClippings(); });
    // Any thread: the marks are read and set on the main queue.
    auto& center = foundation::NotificationCenter::defaultCenter();
    std::weak_ptr<TLClippingsViewController*> alive = self_;
    observers_.emplace_back(
        center, center.addObserver(TLClipboardDidUpdateNotification, nullptr, [alive](const foundation::Notification&) {
            if (auto self = alive.lock()) (*self)->clipboardUpdated();
        }));
    observeHotkeys();

    // viewDidLoad: the first fetch, the table's delegates, the sync button.
    if (!fetchFirstScreen()) {
        (void)clippingsController();
        reconcileRows(nullptr);
    }
    updateFooterText();
    if (TLSettings()->boolForKey(TLUserDefaultsSyncEnabled)) sync_->startAnimating();
    updateAppearance();
    readPasteboardClippingIDs();
    applyPasteboardMarks();
    // Once a launch: heights of clippings the store no longer holds go. They are
    // looked up on the parent's queue, after the first rows have been read and
    // drawn (the store serves one reader at a time).
    if (auto main = context())
        if (auto parent = main->parentContext())
            later(kPruneDelay,
                  [parent] { parent->performBlock([parent] { TLClippingRowHeights::pruneHeights(*parent); }); });
}

TLClippingsViewController::~TLClippingsViewController() {
    observers_.clear();
    hotkeys_.reset();  // presses and numbered actions queued meanwhile find it gone
    keys_.reset();     // the table's keys stop reaching the parts below
    self_.reset();
    sheets_.reset();  // a sheet ended now finds them gone
    search_.reset();  // its animation's frames would reach the header
    thumbnails_.reset();
    rowHeights_.reset();  // joins the measuring thread
    if (clippingsController_) clippingsController_->setDelegate(nullptr);
    tableView_->setMouseEventDelegate(nullptr);
}

void TLClippingsViewController::observe(const char* name,
                                        std::function<void(const foundation::Notification&)> handler) {
    auto& center = foundation::NotificationCenter::defaultCenter();
    std::weak_ptr<TLClippingsViewController*> alive = self_;
    // Observers run on the posting thread; the panel lives on the main one.
    auto onMain = [alive, handler = std::move(handler)](const foundation::Notification& notification) {
        auto main = dispatch::Queue::main();
        if (main->isCurrent()) {
            if (alive.lock()) handler(notification);
            return;
        }
        main->async([alive, handler, notification] {
            if (alive.lock()) handler(notification);
        });
    };
    observers_.emplace_back(center, center.addObserver(name, nullptr, std::move(onMain)));
}

void TLClippingsViewController::later(double seconds, std::function<void()> block) {
    std::weak_ptr<TLClippingsViewController*> alive = self_;
    dispatch::after(seconds, dispatch::Queue::main(), [alive, block = std::move(block)] {
        if (alive.lock()) block();
    });
}

void TLClippingsViewController::setSettingsAction(std::function<void()> action) { settingsAction_ = std::move(action); }

// --- The calls the panel passes on to its parts.

bool TLClippingsViewController::isSearching() const { return search_->isSearching(); }

QLineEdit* TLClippingsViewController::searchField() const { return search_->field(); }

const std::optional<std::string>& TLClippingsViewController::searchString() const { return search_->searchString(); }

void TLClippingsViewController::toggleSearch() { search_->toggle(true); }

void TLClippingsViewController::cancelSearchWithAnimation(bool animated) { search_->cancel(animated); }

void TLClippingsViewController::setSyncAction(std::function<void(std::function<void()> completion)> action) {
    sync_->setSyncAction(std::move(action));
}

void TLClippingsViewController::syncWithiCloud() { sync_->sync(); }

void TLClippingsViewController::updateVisibleRowHeights() { rowHeights_->updateVisibleRowHeights(); }

void TLClippingsViewController::pasteInActiveApp(bool retainKey) { paster_->pasteInActiveApp(retainKey); }

bool TLClippingsViewController::ensurePasteHelper() { return paster_->ensurePasteHelper(); }

void TLClippingsViewController::deleteClipping() { sheets_->deleteSelection(selectedClippings_); }

const std::shared_ptr<desktop::Menu>& TLClippingsViewController::contextMenu() { return rowMenu_->menu(); }

void TLClippingsViewController::setKeepWindowAfloatAction(std::function<void()> action) {
    appMenu_->setKeepWindowAfloatAction(std::move(action));
}

void TLClippingsViewController::setUserNotificationCenter(
    std::function<std::shared_ptr<desktop::UserNotificationCenter>()> center) {
    hotkeys_->setUserNotificationCenter(std::move(center));
}

std::shared_ptr<store::Context> TLClippingsViewController::context() const {
    if (configuration_.context) return configuration_.context;
    auto manager = TLDatabaseManager::sharedManager();
    return manager ? manager->managedObjectContext() : nullptr;
}

std::shared_ptr<TLPasteboardManager> TLClippingsViewController::pasteboardManager() const {
    return configuration_.pasteboardManager ? configuration_.pasteboardManager : TLPasteboardManager::sharedManager();
}

int64_t TLClippingsViewController::historyLimit() const {
    auto suite = TLSettings();
    if (suite->objectForKey(TLUserDefaultsClipboardSize).isNull()) return kDefaultHistoryLimit;
    return suite->integerForKey(TLUserDefaultsClipboardSize);
}

// --- Appearing

void TLClippingsViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    viewWillAppear();
}

void TLClippingsViewController::viewWillAppear() {
    tableView_->setFocus(Qt::OtherFocusReason);
    if (hasAppeared_) return;
    reloadTable();
    tableView_->verticalScrollBar()->setValue(0);
    if (firstScreenOnly_ || clippingsController().count() > 0) hideEmptyState();
    else showEmptyState();
    hasAppeared_ = true;
    updateVisibleRowHeights();
}

void TLClippingsViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Heights are kept per panel width: a new width measures anew.
    rowHeights_->setMaxHeight(0);
    updateVisibleRowHeights();
}

void TLClippingsViewController::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The window closed: a delete key after it opens again is meant for the table.
    if (search_) search_->endDeleteHold();
}

void TLClippingsViewController::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && !isActiveWindow()) windowDidResignKey();
}

bool TLClippingsViewController::eventFilter(QObject* watched, QEvent* event) {
    // A press on a row, of either button, chooses it.
    if (watched == tableView_->viewport() && event->type() == QEvent::MouseButtonPress &&
        tableView_->rowAt(static_cast<QMouseEvent*>(event)->position().toPoint().y()) >= 0)
        search_->endDeleteHold();
    if (watched == tableView_->viewport() && dropTarget_)
        return dropTarget_->handleEvent(event) || QWidget::eventFilter(watched, event);
    return QWidget::eventFilter(watched, event);
}

void TLClippingsViewController::windowActivated() {
    if (!TLSettings()->boolForKey(TLUserDefaultsScrollToTopOnActivation) || model_->rows().empty()) return;
    tableView_->scrollTo(model_->index(0, 0));
    tableView_->selectionModel()->setCurrentIndex(model_->index(0, 0),
                                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void TLClippingsViewController::windowDidResignKey() {
    if (keys_->flags() == 0) return;
    keys_->setFlags(0);
    later(kResignReloadDelay, [this] { reloadTable(); });
}

void TLClippingsViewController::reloadTable() {
    // The selection lives in the selection model: a reload keeps it.
    tableView_->reloadData();
}

// --- Appearance

void TLClippingsViewController::updateAppearance() {
    isDarkMode_ = TavloKit::isDarkMode();
    const bool dark = isDarkMode_;
    QColor background = dark ? NSColorTavloColors::darkClippingsViewBackgroundColor()
                             : NSColorTavloColors::lightClippingsViewBackgroundColor();
    QColor tint = TLClippingsPanelImages::tintColor(dark);
    QPalette palette = this->palette();
    for (auto role : {QPalette::Base, QPalette::Window}) palette.setColor(role, background);
    palette.setColor(QPalette::Button, dark ? QColor::fromRgbF(0.3, 0.3, 0.3) : QColor::fromRgbF(0.94, 0.94, 0.94));
    palette.setColor(QPalette::ButtonText, dark ? QColor::fromRgbF(0.8, 0.8, 0.8) : QColor::fromRgbF(0.2, 0.2, 0.2));
    palette.setColor(QPalette::Text, tint);
    palette.setColor(QPalette::WindowText, tint);
    setPalette(palette);
    setAutoFillBackground(true);
    tableView_->setPalette(palette);
    headerView_->setBackgroundColor(dark ? NSColorTavloColors::darkActiveHeaderColor()
                                         : NSColorTavloColors::lightActiveHeaderColor());
    footerView_->setBackgroundColor(headerView_->backgroundColor());
    titleView_->setDarkMode(dark);
    settingsButton_->setIcon(QPixmap::fromImage(NSImageExtras::colorizedImage(
        TLClippingsPanelImages::image(QStringLiteral("icon-settings"), kIconSize * 2), tint)));
    search_->updateAppearance();
    sync_->updateImage();
    headerView_->update();
    footerView_->update();
    if (emptyStateImageView_) emptyStateImageView_->setBackgroundColor(background);
    reloadTable();
    updateFooterText();
}

void TLClippingsViewController::rowHeightChanged() {
    rowHeights_->setMaxHeight(0);
    reloadTable();
    updateVisibleRowHeights();
}

// --- The clipboard marks

void TLClippingsViewController::clipboardUpdated() {
    // The clipboard is read on the main thread only.
    std::weak_ptr<TLClippingsViewController*> alive = self_;
    auto work = [alive] {
        auto self = alive.lock();
        if (!self) return;
        (*self)->readPasteboardClippingIDs();
        (*self)->applyPasteboardMarks();
    };
    auto main = dispatch::Queue::main();
    if (main->isCurrent()) work();
    else main->async(work);
}

void TLClippingsViewController::readPasteboardClippingIDs() {
    std::optional<std::vector<std::string>> ids;
    if (configuration_.pasteboardClippingIDs) ids = configuration_.pasteboardClippingIDs();
    else if (auto manager = TLPasteboardManager::sharedManager()) ids = manager->pasteboardClippingIDs();
    pasteboardClippingIDs_.clear();
    if (ids) pasteboardClippingIDs_.insert(ids->begin(), ids->end());
}

void TLClippingsViewController::applyPasteboardMarks() {
    for (int row = 0; row < int(model_->rows().size()); ++row) {
        TLClippingCellView* cell = tableView_->viewAtRow(row, false);
        if (!cell) continue;
        auto id = model_->rows()[size_t(row)]->clippingID();
        cell->setTavlo(id && pasteboardClippingIDs_.count(*id));
    }
}

// --- Sync button

void TLClippingsViewController::syncEnabled() {
    isDarkMode_ = TavloKit::isDarkMode();
    sync_->syncEnabled();
}

void TLClippingsViewController::syncDisabled() {
    isDarkMode_ = TavloKit::isDarkMode();
    sync_->syncDisabled();
}

// --- Fetching

void TLClippingsViewController::fetchClippings() {
    auto suite = TLSettings();
    if (list_ && list_->listID())
        suite->setObject(foundation::PlistValue(*list_->listID()), TLUserDefaultsSelectedListID);
    else suite->removeObjectForKey(TLUserDefaultsSelectedListID);
    suite->synchronize();
    showFetchedRows();
}

void TLClippingsViewController::showFetchedRows() {
    nextClippingIndex_ = -1;
    ++cursorSettings_;
    refetchRows();
    updateFooterText();
    if (clippingsController().count() > 0) hideEmptyState();
    else showEmptyState();
    updateVisibleRowHeights();
}

// A long history is fetched whole (the controller follows every clipping, to
// refill from beyond the cap), which takes a while for 100,000. Its first
// screen is fetched and shown first, and the whole fetch follows from the event
// loop, before anything else is asked of the panel. False when the first fetch
// held everything, or for a list or a search: the controller is made at once.
bool TLClippingsViewController::fetchFirstScreen() {
    auto main = context();
    if (!main || list_ || searchString()) return false;
    auto request = clippingsControllerFetchRequest();
    request->fetchLimit = kFirstScreenRows + 1;
    auto first = main->fetch(*request);
    if (!first || first.value().size() <= size_t(kFirstScreenRows)) return false;
    int64_t shown = kFirstScreenRows;
    if (int64_t limit = historyLimit(); limit > 0) shown = std::min(shown, limit);
    std::vector<std::shared_ptr<Clipping>> rows;
    rows.reserve(size_t(shown));
    for (int64_t i = 0; i < shown; ++i) rows.push_back(std::static_pointer_cast<Clipping>(first.value()[size_t(i)]));
    model_->reset(std::move(rows));
    firstScreenOnly_ = true;
    later(0, [this] { finishFirstFetch(); });
    return true;
}

void TLClippingsViewController::finishFirstFetch() {
    if (!firstScreenOnly_) return;  // a refetch or a change made the rows whole
    // The rows on show are the whole fetch's first: the rest go in after them.
    ChangeBatch none;
    reconcileRows(&none);
    updateFooterText();
    if (clippingsController().count() > 0) hideEmptyState();
    else showEmptyState();
    applyPasteboardMarks();
    updateVisibleRowHeights();
}

void TLClippingsViewController::refetchRows() {
    resetClippingsController();
    (void)clippingsController();
    reconcileRows(nullptr);
    // The new rows show none selected, and the selection follows: a delete
    // key or a copy must never act on a clipping selected out of sight.
    selectedClippings_.clear();
    reloadTable();
}

void TLClippingsViewController::resetClippingsController() {
    if (clippingsController_) clippingsController_->setDelegate(nullptr);
    clippingsController_.reset();
}

FRFetchedResultsController& TLClippingsViewController::clippingsController() {
    if (!clippingsController_) {
        clippingsController_ =
            std::make_unique<FRFetchedResultsController>(context(), clippingsControllerFetchRequest());
        clippingsController_->setDelegate(this);
        clippingsController_->performFetch();
    }
    return *clippingsController_;
}

std::shared_ptr<store::FetchRequest> TLClippingsViewController::clippingsControllerFetchRequest() const {
    auto request = std::make_shared<store::FetchRequest>(Clipping::kEntityName);
    request->predicate = clippingsControllerPredicate();
    request->sortDescriptors = clippingsControllerSortDescriptors();
    request->shouldRefreshRefetchedObjects = true;
    return request;
}

std::shared_ptr<const store::Predicate> TLClippingsViewController::clippingsControllerPredicate() const {
    constexpr const char* content = "(text != NULL OR url != NULL OR image != NULL)";
    std::string format;
    std::vector<store::Value> arguments;
    if (searchString()) {
        store::Value text(*searchString());
        if (list_) {
            format = std::string(content) +
                     " AND list == %@ AND (url contains[cd] %@ OR text contains[cd] %@ OR urlSource contains[cd] %@"
                     " OR urlName contains[cd] %@)";
            arguments = {store::Value(list_), text, text, text, text};
        } else {
            format = std::string(content) +
                     " AND (url contains[cd] %@ OR text contains[cd] %@ OR urlSource contains[cd] %@"
                     " OR urlName contains[cd] %@ OR list.name contains[cd] %@)";
            arguments = {text, text, text, text, text};
        }
    } else if (list_) {
        format = std::string(content) + " AND list == %@";
        arguments = {store::Value(list_)};
    } else if (TLSettings()->boolForKey(TLUserDefaultsHideListItems)) {
        format = std::string(content) + " AND list == NULL";
    } else {
        format = "text != NULL OR url != NULL OR image != NULL";
    }
    auto predicate = store::Predicate::withFormatArguments(format, std::move(arguments));
    return predicate ? predicate.value() : store::Predicate::constant(false);
}

store::SortDescriptors TLClippingsViewController::clippingsControllerSortDescriptors() const {
    if (list_ && !searchString()) return {{"index", true}};
    auto suite = TLSettings();
    bool byAddDate = suite->boolForKey(TLUserDefaultsSortByAddDate);
    bool ascending = byAddDate && suite->boolForKey(TLUserDefaultsReverseSort);
    return {{byAddDate ? "addDate" : "tavloDate", ascending}, {"pasteboardIndex", true}};
}

int64_t TLClippingsViewController::numberOfRows() {
    int64_t count = int64_t(clippingsController().count());
    if (list_ || searchString()) return count;
    // A limit of 0 or less is no limit, as the trim takes it.
    int64_t limit = historyLimit();
    return limit > 0 ? std::min(count, limit) : count;
}

std::shared_ptr<Clipping> TLClippingsViewController::clippingAtRow(int row) const {
    if (row < 0 || row >= int(model_->rows().size())) return nullptr;
    return model_->rows()[size_t(row)];
}

// --- Footer and empty state

void TLClippingsViewController::updateFooterText() {
    if (firstScreenOnly_) {
        footerLabel_->clear();  // the count comes with the whole fetch
        return;
    }
    auto& controller = clippingsController();
    int64_t n = int64_t(controller.count());
    QColor color = isDarkMode_ ? QColor(Qt::white) : QColor(Qt::black);
    if (!list_ && !searchString()) {
        int64_t cap = historyLimit();
        if (cap > 0) {
            n = std::min(n, cap);
            // Red: the next capture drops the last row, unless the limit
            // follows the history and so drops nothing.
            if (n == cap && int64_t(controller.count()) >= cap &&
                !TLSettings()->boolForKey(TLUserDefaultsClipboardSizeFollowsHistory)) {
                auto last = std::dynamic_pointer_cast<Clipping>(controller.objectAtIndex(uint64_t(cap - 1)));
                if (last && !last->list()) color = NSColorTavloColors::tlRedColor();
            }
        }
    }
    footerLabel_->setText(countText(n, "clipping"));
    QPalette palette = footerLabel_->palette();
    palette.setColor(QPalette::WindowText, color);
    footerLabel_->setPalette(palette);
}

bool TLClippingsViewController::isShowingEmptyState() const {
    return emptyStateImageView_ && emptyStateImageView_->parentWidget() == this && emptyStateImageView_->isVisible();
}

void TLClippingsViewController::showEmptyState() {
    if (!emptyStateImageView_) {
        emptyStateImageView_ = new TLImageView(this);
        emptyStateImageView_->setObjectName(QStringLiteral("emptyStateImageView"));
        emptyStateImageView_->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    const bool dark = TavloKit::isDarkMode();
    emptyStateImageView_->setBackgroundColor(dark ? NSColorTavloColors::darkClippingsViewBackgroundColor()
                                                  : NSColorTavloColors::lightClippingsViewBackgroundColor());
    emptyStateImageView_->setGeometry(tableView_->geometry());
    QString name = isSearching() ? QStringLiteral("icon-search-large")
                   : list_       ? QStringLiteral("icon-list-large")
                                 : QStringLiteral("icon-tavlo-large");
    QImage image = NSImageExtras::colorizedImage(TLClippingsPanelImages::image(name, kLargeIconSize),
                                                 QColor::fromRgbF(1, 1, 1, 1));
    emptyStateImageView_->setImage(NSImageExtras::imageByApplyingAlpha(
        NSImageExtras::colorizedImage(image, QColor::fromRgbF(0.5, 0.5, 0.5, 1)), 0.5));
    emptyStateImageView_->show();
    emptyStateImageView_->raise();
    headerView_->raise();
}

void TLClippingsViewController::hideEmptyState() {
    if (emptyStateImageView_) emptyStateImageView_->hide();
}

// --- Cells and heights

void TLClippingsViewController::configureCell(TLClippingCellView& cell, int row) {
    auto clipping = clippingAtRow(row);
    cell.setClipping(clipping);
    cell.setClippingImage(QImage());
    cell.setRow(row);
    cell.setDarkMode(isDarkMode_);
    cell.setShowsListName(!list_);
    if (clipping) {
        if (!clipping->addDate() && clipping->tavloDate()) {
            // A clipping from before the add date was kept takes its clipboard date.
            std::weak_ptr<store::ManagedObject> weak = clipping;
            if (auto main = context(); main && clipping->managedObjectContext() == main.get())
                main->performBlock([weak, main, save = configuration_.saveContext] {
                    auto object = std::static_pointer_cast<Clipping>(weak.lock());
                    if (!object || object->addDate()) return;
                    object->setAddDate(object->tavloDate());
                    object->setModifiedDate(NSDateCloudKit::currentServerDate());
                    object->setSync(true);
                    // A failed save leaves the repair to the context's next one.
                    (void)(save ? save(*main) : main->save());
                });
        }
        auto id = clipping->clippingID();
        if (clipping->image() && clipping->text().value_or("").empty() && id) {
            if (QImage cached = thumbnails_->cachedThumbnail(*id); !cached.isNull()) cell.setClippingImage(cached);
            else thumbnails_->loadThumbnailForClipping(clipping);
        }
        cell.setTavlo(id && pasteboardClippingIDs_.count(*id));
        cell.setSelected(std::find(selectedClippings_.begin(), selectedClippings_.end(), clipping) !=
                         selectedClippings_.end());
    }
    cell.setFlags(keys_->flags());
    cell.updateClippingIcon();
}

// --- Change handling

void TLClippingsViewController::controllerWillChangeContent(FRFetchedResultsController&) {
    if (manualUpdate_) return;
    batch_ = std::make_unique<ChangeBatch>();
}

void TLClippingsViewController::controller(FRFetchedResultsController&,
                                           const std::shared_ptr<store::ManagedObject>& object, uint64_t atIndex,
                                           FRFetchedResultsChangeType type, uint64_t newIndex) {
    if (manualUpdate_ || !batch_) return;
    batch_->record(object, atIndex, type, newIndex);
}

void TLClippingsViewController::controllerDidChangeContent(FRFetchedResultsController& controller) {
    if (controller.count() > 0) hideEmptyState();
    else showEmptyState();
    if (manualUpdate_ || !batch_) return;
    std::unique_ptr<ChangeBatch> batch = std::move(batch_);
    reconcileRows(batch.get());
    // The header stays quiet through the rest of the batch's work.
    TLClippingRowHeights::QuietHeader quiet(*tableView_->verticalHeader());
    rowHeights_->clippingsChanged(batch->updated);
    if (!batch->updated.empty()) later(kReloadRowDelay, [this] { reloadTable(); });
    updateFooterText();
    if (batch->moves >= 2) reloadTable();
    // A duplicate refresh moves the clipping the clipboard holds without a
    // clipboard notice: the marks are read again after every batch.
    readPasteboardClippingIDs();
    applyPasteboardMarks();
    updateVisibleRowHeights();
    // A fetch or a take within the half second set the copy-next cursor the
    // user goes by: selecting the new row then would move it again.
    if (batch->inserted && !model_->rows().empty())
        later(kSelectNewRowDelay, [this, settings = cursorSettings_] {
            if (model_->rows().empty() || settings != cursorSettings_) return;
            tableView_->selectionModel()->setCurrentIndex(model_->index(0, 0), QItemSelectionModel::ClearAndSelect |
                                                                                   QItemSelectionModel::Rows);
            tableView_->scrollTo(model_->index(0, 0));
        });
    if (!isActiveWindow() && controller.count() == 1) later(kResignReloadDelay, [this] { reloadTable(); });
}

void TLClippingsViewController::reconcileRows(const ChangeBatch* batch) {
    firstScreenOnly_ = false;  // the rows become the whole fetch's
    auto& controller = clippingsController();
    model_->reconcile(controller.fetchedObjects(), size_t(numberOfRows()), batch);
}

// --- Selection and scrolling

void TLClippingsViewController::tableViewSelectionDidChange() {
    auto* selection = tableView_->selectionModel();
    std::vector<int> selected;
    for (const auto& index : selection->selectedRows()) selected.push_back(index.row());
    std::sort(selected.begin(), selected.end());
    std::vector<std::shared_ptr<Clipping>> selectedNow;
    for (int row : selected)
        if (auto clipping = clippingAtRow(row)) selectedNow.push_back(clipping);
    const bool moved =
        selectedNow.size() != selectedClippings_.size() ||
        std::any_of(selectedNow.begin(), selectedNow.end(), [&](const std::shared_ptr<Clipping>& c) {
            return std::find(selectedClippings_.begin(), selectedClippings_.end(), c) == selectedClippings_.end();
        });
    // Other clippings selected, by whatever means: a delete key now means them.
    if (moved) search_->endDeleteHold();
    for (const auto& clipping : selectedNow)
        if (std::find(selectedClippings_.begin(), selectedClippings_.end(), clipping) == selectedClippings_.end())
            selectedClippings_.push_back(clipping);
    std::erase_if(selectedClippings_, [&](const std::shared_ptr<Clipping>& clipping) {
        return std::find(selectedNow.begin(), selectedNow.end(), clipping) == selectedNow.end();
    });
    nextClippingIndex_ = tableView_->selectedRow() + 1;
    for (int row = 0; row < int(model_->rows().size()); ++row)
        if (TLClippingCellView* cell = tableView_->viewAtRow(row, false))
            cell->setSelected(std::binary_search(selected.begin(), selected.end(), row));
}

const std::vector<std::shared_ptr<Clipping>>& TLClippingsViewController::shownRows() const { return model_->rows(); }

void TLClippingsViewController::moveRow(int from, int to) {
    model_->move(from, to);
    // The rows between took other places: each gets its clipping's height.
    rowHeights_->updateRows(std::min(from, to), std::max(from, to));
}

void TLClippingsViewController::selectRows(const std::vector<int>& rows) {
    QItemSelection selection;
    for (int row : rows)
        if (row >= 0 && row < int(model_->rows().size()))
            selection.select(model_->index(row, 0), model_->index(row, 0));
    tableView_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void TLClippingsViewController::scrollViewDidScroll() {
    preview_->dismiss();
    updateVisibleRowHeights();
}

void TLClippingsViewController::tableViewOptionClickedRow(TLClippingsTableView&, int row) {
    keys_->optionClickedRow(row);
}

void TLClippingsViewController::previewClipping() {
    if (selectedClippings_.empty()) return;
    const uint64_t row = clippingsController().indexOfObject(selectedClippings_.front());
    if (row >= uint64_t(numberOfRows())) return;
    preview_->previewRow(static_cast<int>(row));
}

// The rows' right-click menu is given the panel's actions here; it and the
// application menu are brought up to date just before they open.

void TLClippingsViewController::menuWillOpen(desktop::Menu& menu) {
    if (rowMenu_->isMenu(menu)) rowMenu_->update();
    else if (appMenu_->isMenu(menu)) appMenu_->update();
}

// Copying the selection onto the clipboard and to the top of the history, and
// pasting it into the window the user worked in before ours (the paste
// itself: TLClippingsPaster).

std::shared_ptr<desktop::FrontApplication> TLClippingsViewController::frontApplication() const {
    if (configuration_.frontApplication) return configuration_.frontApplication;
    auto manager = pasteboardManager();
    return manager ? manager->frontApplication() : nullptr;
}

void TLClippingsViewController::closeWindow() {
    if (closeWindowAction_) closeWindowAction_();
    else if (QWidget* top = window(); top && top != this) top->close();
}

void TLClippingsViewController::copyClipping() {
    const std::vector<std::shared_ptr<Clipping>> copied = selectedClippings_;
    // A row the store refuses to read is copied nowhere (the pasteboard
    // manager refuses it), so it does not move either.
    for (const auto& clipping : copied) {
        if (clipping && !clipping->hasReadableRow()) {
            beep();
            return;
        }
    }
    nextClippingIndex_ = tableView_->selectedRow() + 1;
    ++cursorSettings_;
    auto manager = pasteboardManager();
    if (list_) {
        if (manager) manager->copyClippingsToGeneralPasteboard(copied);
    } else {
        manualUpdate_ = true;
        // Where each row stands once the ones copied before it went to the top.
        std::vector<int> positions;
        for (const auto& clipping : copied) {
            auto at = std::find(shownRows().begin(), shownRows().end(), clipping);
            if (at != shownRows().end()) positions.push_back(int(at - shownRows().begin()));
        }
        for (size_t i = 0; i < positions.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if (positions[i] < positions[j]) positions[i] += 1;
        if (manager) manager->copyClippingsToGeneralPasteboard(copied);
        if (!TLSettings()->boolForKey(TLUserDefaultsSortByAddDate) && !positions.empty()) {
            for (size_t k = 0; k < positions.size(); ++k) moveRow(positions[k], int(k));
            nextClippingIndex_ = positions.back() + 1;
            std::vector<int> top(positions.size());
            for (size_t k = 0; k < top.size(); ++k) top[k] = int(k);
            selectRows(top);
        }
        manualUpdate_ = false;
    }
    // The shortcut marks go with the keys that showed them.
    keys_->setFlags(0);
    reloadTable();
}

void TLClippingsViewController::pasteItems() {
    if (!ensurePasteHelper()) return;
    pasteItemsRetainingKey(true);
}

void TLClippingsViewController::pasteItemsRetainingKey(bool retainKey) {
    // Our own window is active while the panel is used: without a window of
    // another application before it there is nothing to paste into.
    auto front = frontApplication();
    if (!front || !front->lastForeignApplication()) {
        beep();
        return;
    }
    copyClipping();
    pasteInActiveApp(retainKey);
}

void TLClippingsViewController::openURL() {
    bool opened = false;
    for (const auto& clipping : selectedClippings_) {
        std::string address = clipping->url().value_or("");
        if (address.empty()) address = clipping->urlSource().value_or("");
        if (address.empty()) continue;
        if (!foundation::URL::isWebAddress(address)) {
            TLLogWarning(TLLogContextGeneral, "Not opened, no scheme and host: %@", address);
            continue;
        }
        if (desktop::Workspace::current()->openURL(address)) opened = true;
    }
    if (!opened) beep();
}

void TLClippingsViewController::pasteAfterCopy(bool closesWindow) {
    if (closesWindow) {
        closeWindow();
        pasteInActiveApp(false);
    } else {
        pasteInActiveApp(true);
    }
}

// Moving the selection within the list on show (Alt-Up and Alt-Down).

bool TLClippingsViewController::moveSelectedClippings(bool up) {
    if (!list_ || isSearching()) return false;
    std::vector<std::shared_ptr<Clipping>> all;
    for (const auto& object : clippingsController().fetchedObjects())
        if (auto clipping = std::dynamic_pointer_cast<Clipping>(object)) all.push_back(clipping);
    std::vector<std::shared_ptr<Clipping>> moved = selectedClippings_;
    if (moved.empty() || moved.size() >= all.size()) return false;
    std::stable_sort(moved.begin(), moved.end(), [](const auto& a, const auto& b) { return a->index() < b->index(); });
    auto positionOf = [&](const std::shared_ptr<Clipping>& clipping) {
        return int(std::find(all.begin(), all.end(), clipping) - all.begin());
    };
    const int k = int(moved.size());
    int target;
    if (up) {
        target = std::max(0, positionOf(moved.front()) - 1);
    } else {
        int last = std::min(positionOf(moved.back()) + 1, int(all.size()) - 1);
        target = last - k + 1;
    }
    std::erase_if(all,
                  [&](const auto& clipping) { return std::find(moved.begin(), moved.end(), clipping) != moved.end(); });
    target = std::clamp(target, 0, int(all.size()));
    all.insert(all.begin() + target, moved.begin(), moved.end());
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i]->index() != int64_t(i)) {
            all[i]->setIndex(int64_t(i));
            all[i]->setModifiedDate(NSDateCloudKit::currentServerDate());
            all[i]->setSync(true);
        }
    manualUpdate_ = true;
    if (auto main = context(); main && main->hasChanges()) {
        auto saved = configuration_.saveContext ? configuration_.saveContext(*main) : main->save();
        if (!saved) {
            beep();
            TLLogError(TLLogContextGeneral, "%@", saved.error().description());
        }
    }
    manualUpdate_ = false;
    refetchRows();
    std::vector<int> rows;
    for (const auto& clipping : moved) {
        auto at = std::find(shownRows().begin(), shownRows().end(), clipping);
        if (at != shownRows().end()) rows.push_back(int(at - shownRows().begin()));
    }
    if (target < int(shownRows().size())) tableView_->scrollTo(tableView_->model()->index(target, 0));
    selectedClippings_ = moved;  // in the order they were selected, as before the move
    selectRows(rows);
    return true;
}

// The lists: the title's menu that chooses the main history or a list and
// makes new lists, and the right-click menu that renames or deletes the list
// on show (their sheets: TLClippingsSheets).

std::vector<std::shared_ptr<List>> TLClippingsViewController::fetchLists() {
    return TLClippingsListMenus::fetchLists(context());
}

void TLClippingsViewController::showTitleMenu() { listMenus_->showTitleMenu(fetchLists(), list_, width() - 20); }

void TLClippingsViewController::switchToList(desktop::MenuItem& sender) {
    if (TLClippingsListMenus::isNewList(sender)) {
        createNewList();
        return;
    }
    selectList(TLClippingsListMenus::listOf(sender));
}

void TLClippingsViewController::selectList(std::shared_ptr<List> list) {
    if (isSearching()) cancelSearchWithAnimation(false);
    showTitle(list.get());
    list_ = std::move(list);
    fetchClippings();
}

// A list's name goes with the list icon; the main history's title stands alone,
// so the icon never outlives the list it marked.
void TLClippingsViewController::showTitle(const List* list) {
    titleView_->setTitle(list ? titleOf(*list) : QStringLiteral("Tavlo"));
    titleView_->setIcon(list ? TLClippingsPanelImages::image(QStringLiteral("icon-list"), TLTitleView::kIconSize * 2)
                             : QImage());
}

void TLClippingsViewController::createNewList() { sheets_->beginListSheet(nullptr); }

void TLClippingsViewController::renameList() {
    if (list_) sheets_->beginListSheet(list_);
}

void TLClippingsViewController::showTitleRightClickMenu() {
    if (list_) listMenus_->showRightClickMenu();
}

void TLClippingsViewController::deleteList() { sheets_->deleteList(); }

void TLClippingsViewController::showMainHistory() {
    showTitle(nullptr);
    list_.reset();
    fetchClippings();
}

// Rows dragged out to other programs carry the clippings as a copy would
// (rows dropped between the rows of a list: TLClippingsListDrop).

std::unique_ptr<QMimeData> TLClippingsViewController::writeRowsForDrag(const std::vector<int>& rows) {
    keys_->setFlags(0);
    if (rows.empty()) return nullptr;
    if (rows.size() > size_t(kMostDraggedRows)) {
        beep();
        return nullptr;
    }
    // A drag of rows outside the selection drags those rows alone.
    std::vector<int> selected;
    for (const auto& index : tableView_->selectionModel()->selectedRows()) selected.push_back(index.row());
    const bool holdsSelection = !selected.empty() && std::all_of(selected.begin(), selected.end(), [&](int row) {
        return std::find(rows.begin(), rows.end(), row) != rows.end();
    });
    if (!holdsSelection) selectRows(rows);
    auto drag = std::make_shared<desktop::DragPasteboard>();
    auto pasteboard = std::make_shared<TLMacPasteboard>();
    pasteboard->setPasteboard(drag);
    // Remotely: a drag elsewhere is no copy of the user's, nothing moves.
    if (auto manager = pasteboardManager()) manager->copyClippings(selectedClippings_, std::nullopt, pasteboard, true);
    foundation::NotificationCenter::defaultCenter().post(TLClippingTableViewBeginDraggingNotification);
    return drag->makeMimeData();
}

// The hotkey actions: the next list, the next clipping and the numbered
// positions onto the clipboard or into the window before ours, told through a
// desktop notification while our window is not the active one.

bool TLClippingsViewController::windowIsKey() const {
    const QWidget* top = window();
    return top && top->isVisible() && top->isActiveWindow();
}


void TLClippingsViewController::nextList() {
    if (isSearching()) cancelSearchWithAnimation(false);
    const auto lists = fetchLists();
    std::shared_ptr<List> next;
    if (list_) {
        auto at = std::find_if(lists.begin(), lists.end(), [&](const std::shared_ptr<List>& list) {
            return list == list_ || (list->listID() && list->listID() == list_->listID());
        });
        // After the last list (or one gone meanwhile): the main history.
        if (at != lists.end() && ++at != lists.end()) next = *at;
    } else {
        if (lists.empty()) {
            beep();
            return;
        }
        next = lists.front();
    }
    list_ = std::move(next);
    showTitle(list_.get());
    // Not fetchClippings(): that makes the list the one new copies go to.
    showFetchedRows();
    tableView_->verticalScrollBar()->setValue(0);
    if (!windowIsKey()) {
        const int64_t count = numberOfRows();
        hotkeys_->notifyUser("List Selected", foundation::format("%@ (%@)", titleView_->title().toStdString(),
                                                                 countText(count, "clipping").toStdString()));
    }
    TLInterfaceSound::beep();
}

void TLClippingsViewController::takeRow(int row) {
    selectRows({row});
    copyClipping();
    // In the history the row went to the top, still selected.
    const int selected = tableView_->selectedRow();
    if (selected >= 0) tableView_->scrollTo(tableView_->model()->index(selected, 0));
}

void TLClippingsViewController::copyNext() {
    // Only the rows shown are rows: the capped history fetches more clippings.
    const int64_t rows = numberOfRows();
    if (rows == 0) {
        beep();
        return;
    }
    int64_t row;
    if (nextClippingIndex_ < 0) row = 0;
    else if (nextClippingIndex_ < rows) row = nextClippingIndex_;
    else if (!list_ || isSearching()) row = rows - 1;
    else {
        beep();
        return;
    }
    takeRow(int(row));
    if (windowIsKey() || selectedClippings_.empty()) return;

    const Clipping& clipping = *selectedClippings_.front();
    std::string text =
        TLClippingsHotkeyActions::notificationText(clipping.text().value_or(""), kNotificationCharacters);
    if (text.empty()) {
        const std::string url = clipping.url().value_or("");
        text = url.empty() ? std::string("Clipboard Updated") : foundation::format("🔗 %@", url);
    }
    std::string imagePath;
    if (clipping.image())
        if (auto file = clipping.URLForImageAssetAtIndex(0)) {
            std::error_code error;
            if (std::filesystem::is_regular_file(file->filePath(), error)) imagePath = file->filePath().string();
        }
    hotkeys_->notifyUser("Tavlo", text, imagePath);
}

void TLClippingsViewController::pasteNext() {
    copyNext();
    // The keys paste what the clipboard holds, taken just now or not.
    if (ensurePasteHelper()) pasteInActiveApp(false);
}

bool TLClippingsViewController::copyAtIndex(int64_t position) {
    const int64_t row = position >= 1 ? position - 1 : 9;
    if (row >= numberOfRows()) {
        beep();
        return false;
    }
    takeRow(int(row));
    // A row the store refuses to read was not copied: there is nothing to paste.
    return selectedClippings_.empty() || selectedClippings_.front()->hasReadableRow();
}

void TLClippingsViewController::pasteAtIndex(int64_t position) {
    if (!copyAtIndex(position)) return;
    if (ensurePasteHelper()) pasteInActiveApp(false);
}
