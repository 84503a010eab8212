// The clippings panel's building: its widgets top to bottom and the
// collaborators it is made of, each handed the widgets it works in and the
// panel's actions by name. The rest of the panel is TLClippingsViewController.cpp.

#include "TLClippingsViewController.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "kit/List.h"
#include "kit/NSColorTavloColors.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/desktop/FrontApplication.h"
#include "platform/foundation/NotificationCenter.h"
#include "views/TLClippingRowView.h"
#include "views/TLFooterTextField.h"
#include "views/TLTitleView.h"
#include "views/TLView.h"
#include "views/TLWindowButton.h"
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

// Between the window's last button and the title.
constexpr int kTitleGapAfterWindowButtons = 3;

}  // namespace

// The panel is built top to bottom: the header, the table, the footer; then
// the collaborators that need the whole panel built, each given the parts it
// works in and what it asks of the panel (named, so no two actions can trade
// places unseen). A collaborator made before another that it holds by
// reference comes first.
void TLClippingsViewController::buildViews() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildHeader());
    // Stretch 1 gives the table all the height left by the fixed-height header and footer.
    layout->addWidget(buildTable(), 1);
    layout->addWidget(buildFooter());
    // The make steps come after the three builds because they take references to widgets those
    // builds store.
    makeSearch();
    makeSheets();
    makeListDrop();
    makePaster();
    makeAppMenu();
    makeSelectionMenus();
    makePreview();
    // keys_ takes references to search_, preview_, selectionMenus_, appMenu_ and sync_, so it must
    // come after all of them.
    makeKeys();
    // A double click forwards its row to keys_, which exists by this point.
    QObject::connect(tableView_, &QAbstractItemView::doubleClicked, this,
                     [this](const QModelIndex& index) { keys_->rowDoubleClicked(index.row()); });
    makeRowMenu();
    // contextMenu() builds and caches the rows' menu on its first call.
    tableView_->setMenu(contextMenu());
    // This fills settingsAction_, which the settings button's click handler prefers over posting
    // the preferences notification.
    setSettingsAction([this] { appMenu_->show(); });
}

QToolButton* TLClippingsViewController::makeHeaderButton(const char* name) {
    auto* button = new QToolButton(headerView_);
    button->setObjectName(QString::fromLatin1(name));
    button->setAutoRaise(true);
    // No focus means a click on a header button leaves keyboard focus where it was.
    button->setFocusPolicy(Qt::NoFocus);
    button->setIconSize(QSize(TLClippingsPanelImages::kIconSize, TLClippingsPanelImages::kIconSize));
    button->setFixedSize(28, 28);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    return button;
}

TLView* TLClippingsViewController::buildHeader() {
    headerView_ = new TLView(this);
    headerView_->setObjectName(QStringLiteral("headerView"));
    headerView_->setFixedHeight(kHeaderHeight);
    // Paints a one-pixel line along the header's bottom edge. isDarkMode_ is read at paint time,
    // so a mode change shows on the next repaint.
    headerView_->setDrawBlock([this](TLView& view, QPainter& painter) {
        QColor line = isDarkMode_ ? QColor::fromRgbF(0.2, 0.2, 0.2, 1) : NSColorTavloColors::tableViewSeparatorColor();
        painter.fillRect(QRectF(0, view.height() - 1, view.width(), 1), line);
    });
    auto* header = new QHBoxLayout(headerView_);
    header->setContentsMargins(0, 0, 8, 0);
    header->setSpacing(0);
    titleView_ = new TLTitleView(headerView_);
    titleView_->setObjectName(QStringLiteral("titleView"));
    titleView_->setTitle(QStringLiteral("Tavlo"));
    searchButton_ = makeHeaderButton("searchButton");
    syncButton_ = makeHeaderButton("syncButton");
    settingsButton_ = makeHeaderButton("settingsButton");
    // The sync button reads dark mode through a callback, so it follows later changes.
    sync_ = std::make_unique<TLClippingsSyncButton>(*syncButton_, [this] { return isDarkMode_; });
    // The title runs from clear of the window's own buttons (there while it
    // is detached) to the panel's buttons: a list's name has all that room.
    auto* left = new QWidget(headerView_);
    // The spacer only reserves width and lets clicks reach what lies beneath it.
    left->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The width is one past the Zoom button's right edge plus the gap. For example, a right() of
    // 59 gives 59 + 1 + 3 = 63.
    left->setFixedWidth(TLWindowButton::frameForKind(TLWindowButton::Kind::Zoom).right() + 1 +
                        kTitleGapAfterWindowButtons);
    auto* right = new QWidget(headerView_);
    auto* rightLayout = new QHBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->setSpacing(2);
    // The stretch pushes the three buttons to the right end of their container.
    rightLayout->addStretch(1);
    rightLayout->addWidget(searchButton_);
    rightLayout->addWidget(syncButton_);
    rightLayout->addWidget(settingsButton_);
    header->addWidget(left);
    header->addWidget(titleView_, 1);
    header->addWidget(right);
    // Connecting waits until every widget it uses exists.
    connectHeader();
    return headerView_;
}

void TLClippingsViewController::connectHeader() {
    QObject::connect(syncButton_, &QAbstractButton::clicked, this, [this] { sync_->clicked(); });
    QObject::connect(searchButton_, &QAbstractButton::clicked, this, [this] { toggleSearch(); });
    // listMenus_ is made here, so the title menu and the list actions need buildHeader to have
    // run.
    listMenus_ = std::make_unique<TLClippingsListMenus>(
        *titleView_, TLClippingsListMenus::Actions{
                         .switchToList = [this](desktop::MenuItem& sender) { switchToList(sender); },
                         .renameList = [this] { renameList(); },
                         .deleteList = [this] { deleteList(); },
                     });
    titleView_->setClickAction([this] { showTitleMenu(); });
    titleView_->setRightClickAction([this] { showTitleRightClickMenu(); });
    QObject::connect(settingsButton_, &QAbstractButton::clicked, this, [this] {
        // If no settings action is set, the click posts the show-preferences notification. After
        // buildViews it opens the application menu.
        if (settingsAction_) settingsAction_();
        else foundation::NotificationCenter::defaultCenter().post(TLShowPreferencesWindow);
    });
}

TLClippingsTableView* TLClippingsViewController::buildTable() {
    tableView_ = new TLClippingsTableView(this);
    tableView_->setObjectName(QStringLiteral("tableView"));
    // The model asks the controller, through this callback, to write the dragged rows' data.
    model_ = new TLClippingsTableModel([this](const std::vector<int>& rows) { return writeRowsForDrag(rows); }, this);
    tableView_->setModel(model_);
    // Row heights read whether a list is shown, and the panel width, at the moment they are asked.
    rowHeights_ = std::make_unique<TLClippingRowHeights>(TLClippingRowHeights::Panel{
        .table = *tableView_,
        .rows = model_->rows(),
        .showsList = [this] { return bool(list_); },
        .width = [this] { return double(width()); },
    });
    // Thumbnails hold rowHeights_ by reference, so they must be made after it.
    thumbnails_ = std::make_unique<TLClippingThumbnails>(*tableView_, *rowHeights_, [this] { return double(width()); });
    QHeaderView* rows = tableView_->verticalHeader();
    // Fixed-size sections with a minimum of 1 let each row take a height set from code, starting
    // at the placeholder height.
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setMinimumSectionSize(1);
    rows->setDefaultSectionSize(TLClippingRowHeights::placeholderRowHeight());
    tableView_->setMouseEventDelegate(this);
    // Each row view is made with the dark-mode flag current at its creation.
    tableView_->setRowViewMaker([this](TLClippingsTableView&, int) {
        auto row = std::make_unique<TLClippingRowView>();
        row->setDarkMode(isDarkMode_);
        return row;
    });
    tableView_->setCellConfigurator(
        [this](TLClippingsTableView&, TLClippingCellView& cell, int row) { configureCell(cell, row); });
    QObject::connect(tableView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                     [this] { tableViewSelectionDidChange(); });
    QObject::connect(tableView_->verticalScrollBar(), &QScrollBar::valueChanged, this,
                     [this] { scrollViewDidScroll(); });
    // Events of both the table and its viewport are filtered. In Qt item views, drag and drop
    // events reach the viewport, hence the extra setAcceptDrops and filter there.
    tableView_->installEventFilter(this);
    // Rows dropped between rows of a list reorder it.
    tableView_->setAcceptDrops(true);
    tableView_->viewport()->setAcceptDrops(true);
    tableView_->viewport()->installEventFilter(this);
    // Where the rows dragged would go, drawn over the rows.
    dropTarget_ = std::make_unique<TLClippingsDropTarget>(
        *tableView_,
        TLClippingsDropTarget::Actions{
            .validateDrop = [this](const QObject* source, int row) { return listDrop_->validateDrop(source, row); },
            .acceptDrop = [this](int row) { return listDrop_->acceptDrop(row); },
        });
    return tableView_;
}

TLView* TLClippingsViewController::buildFooter() {
    footerView_ = new TLView(this);
    footerView_->setObjectName(QStringLiteral("footerView"));
    footerView_->setFixedHeight(kFooterHeight);
    auto* footer = new QHBoxLayout(footerView_);
    footer->setContentsMargins(8, 0, 8, 0);
    footerLabel_ = new TLFooterTextField(footerView_);
    footerLabel_->setObjectName(QStringLiteral("footerLabel"));
    footerLabel_->setAlignment(Qt::AlignCenter);
    QFont font = footerLabel_->font();
    // The footer text uses a fixed 12-pixel font, centered.
    font.setPixelSize(12);
    footerLabel_->setFont(font);
    footer->addWidget(footerLabel_);
    return footerView_;
}

void TLClippingsViewController::makeSearch() {
    // The search reads panel state through callbacks. listName gives nullopt for the main history
    // and the name, or "" if the list has none, so an unnamed list is still told apart from no
    // list.
    search_ = std::make_unique<TLClippingsSearch>(TLClippingsSearch::Panel{
        .header = *headerView_,
        .title = *titleView_,
        .searchButton = *searchButton_,
        .table = *tableView_,
        .footer = *footerLabel_,
        .darkMode = [this] { return isDarkMode_; },
        .listName = [this] { return list_ ? std::optional<std::string>(list_->name().value_or("")) : std::nullopt; },
        .refetchRows = [this] { refetchRows(); },
        .resultCount = [this] { return int64_t(clippingsController().count()); },
        .showEmptyState =
            [this](bool shown) {
                // True shows the empty-state view and false hides it.
                if (shown) showEmptyState();
                else hideEmptyState();
            },
        .updateFooterText = [this] { updateFooterText(); },
        .updateVisibleRowHeights = [this] { updateVisibleRowHeights(); },
        .showPreferences = [this] { showPreferencesWindow(); },
        .beep = [] { beep(); },
    });
}

void TLClippingsViewController::makeSheets() {
    // The sheets act on the panel only through these callbacks, read live on each call.
    sheets_ = std::make_unique<TLClippingsSheets>(TLClippingsSheets::Panel{
        .window = *this,
        .title = *titleView_,
        .context = [this] { return context(); },
        .saveContext = configuration_.saveContext,
        .pasteboardManager = [this] { return pasteboardManager(); },
        .list = [this] { return list_; },
        .shownRows = [this]() -> const std::vector<std::shared_ptr<Clipping>>& { return shownRows(); },
        .selectRow = [this](int row) { selectRows({row}); },
        .later = [this](double seconds, std::function<void()> block) { later(seconds, std::move(block)); },
        .fetchClippings = [this] { fetchClippings(); },
        .showMainHistory = [this] { showMainHistory(); },
        .beep = [] { beep(); },
    });
}

void TLClippingsViewController::makeListDrop() {
    listDrop_ = std::make_unique<TLClippingsListDrop>(TLClippingsListDrop::Panel{
        .table = *tableView_,
        .showsWholeList = [this] { return list_ && !isSearching() && !searchString(); },
        .selection = [this]() -> const std::vector<std::shared_ptr<Clipping>>& { return selectedClippings_; },
        .shownRows = [this]() -> const std::vector<std::shared_ptr<Clipping>>& { return shownRows(); },
        .moveRow = [this](int from, int to) { moveRow(from, to); },
        .setManualUpdate = [this](bool manual) { manualUpdate_ = manual; },
        .context = [this] { return context(); },
        .saveContext = configuration_.saveContext,
        .beep = [] { beep(); },
    });
}

void TLClippingsViewController::makePaster() {
    // notifyUser dereferences hotkeys_, which observeHotkeys makes outside buildViews, so a
    // notification must come after that call.
    paster_ = std::make_unique<TLClippingsPaster>(TLClippingsPaster::Panel{
        .keyboardModifiers = configuration_.keyboardModifiers,
        .frontApplication = [this] { return frontApplication(); },
        .pasteboardManager = [this] { return pasteboardManager(); },
        .later = [this](double seconds, std::function<void()> block) { later(seconds, std::move(block)); },
        .notifyUser = [this](const std::string& title, const std::string& text) { hotkeys_->notifyUser(title, text); },
        .beep = [] { beep(); },
    });
}

void TLClippingsViewController::makeAppMenu() {
    // clipboardCleared runs the same three-step refresh that clearClipboard runs: reread IDs,
    // reapply marks, reload.
    appMenu_ = std::make_unique<TLClippingsAppMenu>(TLClippingsAppMenu::Panel{
        .button = *settingsButton_,
        .pasteboardManager = [this] { return pasteboardManager(); },
        .list = [this] { return list_; },
        .clipboardCleared =
            [this] {
                // Marks are reapplied only after the IDs are reread, and the table reloads last.
                readPasteboardClippingIDs();
                applyPasteboardMarks();
                reloadTable();
            },
        .newTextClipping = [this] { preview_->newTextClipping(); },
        .sync = [this] { syncWithiCloud(); },
        .showPreferences = [this] { showPreferencesWindow(); },
        .beep = [] { beep(); },
    });
}

void TLClippingsViewController::makeSelectionMenus() {
    // The selection menus read selectedClippings_ at each call, never a copy kept at construction.
    selectionMenus_ = std::make_unique<TLClippingsSelectionMenus>(TLClippingsSelectionMenus::Panel{
        .selection = [this]() -> const std::vector<std::shared_ptr<Clipping>>& { return selectedClippings_; },
        .context = [this] { return context(); },
        .saveContext = configuration_.saveContext,
        .pasteboardManager = [this] { return pasteboardManager(); },
        .closeWindow = [this] { closeWindow(); },
        .ensurePasteHelper = [this] { return ensurePasteHelper(); },
        .paste = [this](bool closesWindow) { pasteAfterCopy(closesWindow); },
    });
}

void TLClippingsViewController::makePreview() {
    // The preview takes the configuration's context and pasteboard manager directly, not the
    // panel's accessors.
    preview_ = std::make_unique<TLClippingsPreview>(TLClippingsPreview::Panel{
        .view = *this,
        .table = *tableView_,
        .clippingAtRow = [this](int row) { return clippingAtRow(row); },
        .later = [this](double seconds, std::function<void()> block) { later(seconds, std::move(block)); },
        .context = configuration_.context,
        .pasteboardManager = configuration_.pasteboardManager,
    });
}

void TLClippingsViewController::makeKeys() {
    // The Panel holds references to five collaborators made earlier, plus callbacks into the panel
    // for everything else.
    keys_ = std::make_unique<TLClippingsKeys>(TLClippingsKeys::Panel{
        .table = *tableView_,
        .search = *search_,
        .preview = *preview_,
        .menus = *selectionMenus_,
        .appMenu = *appMenu_,
        .sync = *sync_,
        .keyboardModifiers = configuration_.keyboardModifiers,
        .selection = [this]() -> const std::vector<std::shared_ptr<Clipping>>& { return selectedClippings_; },
        .listShown = [this] { return bool(list_); },
        .selectRow = [this](int row) { selectRows({row}); },
        .later = [this](double seconds, std::function<void()> block) { later(seconds, std::move(block)); },
        .beep = [] { beep(); },
        .copy = [this] { copyClipping(); },
        .paste = [this] { pasteItems(); },
        .pasteRetainingKey = [this](bool retainKey) { pasteItemsRetainingKey(retainKey); },
        .pasteAfterCopy = [this](bool closesWindow) { pasteAfterCopy(closesWindow); },
        .ensurePasteHelper = [this] { return ensurePasteHelper(); },
        .pasteboardManager = [this] { return pasteboardManager(); },
        .openURL = [this] { openURL(); },
        .deleteSelection = [this] { deleteClipping(); },
        .closeWindow = [this] { closeWindow(); },
        .takeRow = [this](int row) { takeRow(row); },
        .showTitleMenu = [this] { showTitleMenu(); },
        .showTitleRightClickMenu = [this] { showTitleRightClickMenu(); },
        .createNewList = [this] { createNewList(); },
        .lists = [this] { return fetchLists(); },
        .selectList = [this](std::shared_ptr<List> list) { selectList(std::move(list)); },
        .moveSelection = [this](bool up) { return moveSelectedClippings(up); },
    });
}

// The rows' right-click menu: the panel's actions on the selection.

void TLClippingsViewController::makeRowMenu() {
    // The rows' menu gets every action and submenu as callbacks, so its rows always act on the
    // selection at click time.
    rowMenu_ = std::make_unique<TLClippingsContextMenu>(TLClippingsContextMenu::Panel{
        .selection = [this]() -> const std::vector<std::shared_ptr<Clipping>>& { return selectedClippings_; },
        .copy = [this] { copyClipping(); },
        .preview = [this] { previewClipping(); },
        .deleteSelection = [this] { deleteClipping(); },
        .openURL = [this] { openURL(); },
        .merge = [this] { preview_->merge(selectedClippings_); },
        .paste = [this] { pasteItems(); },
        .pasteTargetName = [this]() -> std::optional<std::string> {
            // The target is named the same way as in updateContextMenu: the bundle name, else the
            // identifier, else nullopt when there is no earlier foreign application.
            auto front = frontApplication();
            auto foreign = front ? front->lastForeignApplication() : std::nullopt;
            if (!foreign) return std::nullopt;
            return foreign->bundleName.empty() ? foreign->bundleIdentifier : foreign->bundleName;
        },
        .sharingMenu = [this] { return selectionMenus_->sharingMenu(); },
        .copyAsMenu = [this] { return selectionMenus_->copyAsMenu(); },
        .listsMenu = [this] { return selectionMenus_->listsMenu(); },
    });
}

// What the global hotkeys' notifications make the panel do.

void TLClippingsViewController::observeHotkeys() {
    // hotkeys_ is made here rather than in buildViews. copyAtIndex returns the panel's result to
    // the caller, while the other actions return nothing.
    hotkeys_ = std::make_unique<TLClippingsHotkeyActions>(TLClippingsHotkeyActions::Target{
        .nextList = [this] { nextList(); },
        .copyNext = [this] { copyNext(); },
        .pasteNext = [this] { pasteNext(); },
        .copyAtIndex = [this](int64_t position) { return copyAtIndex(position); },
        .pasteAtIndex = [this](int64_t position) { pasteAtIndex(position); },
        .pasteboardManager = [this] { return pasteboardManager(); },
    });
}
