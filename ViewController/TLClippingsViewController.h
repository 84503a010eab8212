#pragma once
// The content of the browser window: a header with the title (the header's
// middle third) and the search, sync and settings buttons; the table of
// clippings; a footer with the clipping count; an empty-state picture when
// the table has nothing to show. Its children carry their outlet names as
// object names ("tableView", "headerView", "titleView", "footerLabel" ...).
//
// The panel keeps a live fetch of the main history (or of one list) over the
// store's main context, and its table model mirrors exactly the rows shown:
// in the main history without a search, the first min(count, limit) fetched
// clippings (every one when the limit is 0 or less). The model changes only
// through the panel's own insert, remove and move calls, made once per change
// batch so that the rows shown equal that prefix after every report.
//
// Row heights (TLClippingRowHeights) live in the table's vertical header and
// are measured off the main thread for the rows near the viewport only.
// Thumbnails of image clippings (TLClippingThumbnails) decode one at a time
// off the main thread into a cache of at most 64 MiB.
//
// Searching narrows the fetch to the clippings whose text, link, source or
// page title (and, in the main history, list name) hold the search text,
// ignoring case and diacritics; the header then shows the search field in
// place of the title (TLClippingsSearch). The title's menu chooses the main
// history or a list and makes new lists; its right-click menu renames or
// deletes the list on show (TLClippingsListMenus).
//
// The parts the panel is made of (TLClippingsSearch, TLClippingsKeys ...)
// are held by pointer and only declared here: a source that calls one
// includes that part's header itself.
//
// Main queue only, except where an operation says otherwise.
#include <QColor>
#include <QImage>
#include <QLineEdit>
#include <QRect>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kit/FRFetchedResultsController.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Result.h"
#include "platform/store/FetchRequest.h"
#include "views/TLClippingsTableView.h"
#include "views/TLTavloWindowController.h"

class Clipping;
class List;
class QAbstractButton;
class QKeyEvent;
class QLabel;
class QMimeData;
class QToolButton;
class TLClippingCellView;
class TLClippingRowHeights;
class TLClippingThumbnails;
class TLClippingsAppMenu;
class TLClippingsContextMenu;
class TLClippingsDropTarget;
class TLClippingsHotkeyActions;
class TLClippingsKeys;
class TLClippingsListDrop;
class TLClippingsListMenus;
class TLClippingsPaster;
class TLClippingsPreview;
class TLClippingsSearch;
class TLClippingsSelectionMenus;
class TLClippingsSheets;
class TLClippingsSyncButton;
class TLClippingsTableModel;
class TLImageView;
class TLListWindowController;
class TLPasteboardManager;
class TLTitleView;
class TLView;
namespace desktop {
class Alert;
class FrontApplication;
class Menu;
class MenuItem;
class UserNotificationCenter;
}  // namespace desktop
namespace dispatch {
class Queue;
}
namespace store {
class Context;
}

class TLClippingsViewController : public QWidget,
                                  public TLTavloWindowContent,
                                  public FRFetchedResultsControllerDelegate,
                                  public TLClippingTableViewMouseEventDelegate {
public:
    struct Configuration {
        // The store's main context; none: TLDatabaseManager's shared one.
        std::shared_ptr<store::Context> context;
        // The clippings on the clipboard now; none: the shared pasteboard manager's.
        std::function<std::optional<std::vector<std::string>>()> pasteboardClippingIDs;
        // Deletes clippings and trims the history, puts new clippings on the
        // clipboard and fetches their titles; none: the shared pasteboard manager.
        std::shared_ptr<TLPasteboardManager> pasteboardManager;
        // How the main context is saved (a repaired clipping, the list sheet);
        // none: its own save. A repair's errors are ignored: it stays among the
        // context's unsaved changes for its next save.
        std::function<foundation::Result<void>(store::Context&)> saveContext;
        // Tells the window a paste goes to; none: the pasteboard manager's.
        std::shared_ptr<desktop::FrontApplication> frontApplication;
        // The keys held now; none: the X server's (for a modifier key's own
        // event, the keys its event says are held after it).
        std::function<Qt::KeyboardModifiers()> keyboardModifiers;
    };

    static constexpr double kSelectNewRowDelay = 0.5;
    static constexpr double kReloadRowDelay = 0.5;
    static constexpr double kResignReloadDelay = 0.3;
    static constexpr double kPruneDelay = 10;
    // Rows fetched and shown before a long history's whole fetch.
    static constexpr int kFirstScreenRows = 200;
    static constexpr int kHeaderHeight = 44;
    static constexpr int kFooterHeight = 28;
    static constexpr int kDefaultHistoryLimit = 100;

    explicit TLClippingsViewController(Configuration configuration = {}, QWidget* parent = nullptr);
    ~TLClippingsViewController() override;

    // --- What the window asks.
    QWidget* view() override { return this; }
    bool canHideWindow() const override { return true; }
    bool isSearching() const override;
    QLineEdit* searchField() const override;

    // --- State.
    const std::shared_ptr<List>& list() const { return list_; }
    void setList(std::shared_ptr<List> list) { list_ = std::move(list); }
    const std::optional<std::string>& searchString() const;
    // Built and fetched on first read after a reset.
    FRFetchedResultsController& clippingsController();
    // Drops the controller; the next read fetches anew.
    void resetClippingsController();
    // The selection in the order its rows were selected.
    const std::vector<std::shared_ptr<Clipping>>& selectedClippings() const { return selectedClippings_; }
    int64_t nextClippingIndex() const { return nextClippingIndex_; }
    void setNextClippingIndex(int64_t index) { nextClippingIndex_ = index; }
    bool isDarkMode() const { return isDarkMode_; }

    // --- Outlets.
    TLClippingsTableView* tableView() const { return tableView_; }
    TLView* headerView() const { return headerView_; }
    TLView* footerView() const { return footerView_; }
    TLTitleView* titleView() const { return titleView_; }
    QLabel* footerLabel() const { return footerLabel_; }
    QAbstractButton* searchButton() const { return searchButton_; }
    QAbstractButton* syncButton() const { return syncButton_; }
    QAbstractButton* settingsButton() const { return settingsButton_; }
    TLImageView* emptyStateImageView() const { return emptyStateImageView_; }
    bool isShowingEmptyState() const;

    // --- The collaborators the panel's parts are made of, for tests that
    // look at one part in place.
    TLClippingsSearch& search() const { return *search_; }
    TLClippingsSyncButton& syncButtonControl() const { return *sync_; }
    TLClippingsSheets& sheets() const { return *sheets_; }
    TLClippingRowHeights& rowHeights() const { return *rowHeights_; }
    TLClippingThumbnails& thumbnails() const { return *thumbnails_; }
    TLClippingsDropTarget& dropTarget() const { return *dropTarget_; }
    TLClippingsListDrop& listDrop() const { return *listDrop_; }
    TLClippingsHotkeyActions& hotkeyActions() const { return *hotkeys_; }
    TLClippingsListMenus& listMenus() const { return *listMenus_; }
    TLClippingsPreview& preview() const { return *preview_; }
    TLClippingsAppMenu& appMenu() const { return *appMenu_; }
    TLClippingsSelectionMenus& selectionMenus() const { return *selectionMenus_; }
    TLClippingsKeys& keys() const { return *keys_; }

    // --- Actions others give the panel's controls: the settings button, and
    // the sync the sync button asks for (it calls its completion when the
    // sync is over).
    void setSettingsAction(std::function<void()> action);
    void setSyncAction(std::function<void(std::function<void()> completion)> action);

    // --- Set-up, observers, appearance and status.
    void viewWillAppear();
    void windowActivated();
    void windowDidResignKey();
    void updateAppearance();
    void rowHeightChanged();
    // Any thread: the marks are set on the main queue.
    void clipboardUpdated();
    // The sync button's Sync Now (TLClippingsSyncButton).
    void syncWithiCloud();
    void syncEnabled();
    void syncDisabled();
    void fetchClippings();
    void updateFooterText();
    void showEmptyState();
    void hideEmptyState();

    // --- Search (TLClippingsSearch).
    // The search button: shows the search field in the title's place and
    // starts an empty search; while searching, gives the field the keyboard again.
    void toggleSearch();
    // Ends the search: the title and the whole history or list come back.
    void cancelSearchWithAnimation(bool animated);
    void showPreferencesWindow();
    // How often the panel has beeped (a key or an action with nothing to act on).
    static int beepCount();

    // --- Lists (the menus: TLClippingsListMenus;
    // the list sheet and deleting a list: TLClippingsSheets).
    // The title's menu: the main history, the lists by name, "New List...".
    void showTitleMenu();
    void switchToList(desktop::MenuItem& sender);
    // Shows the list, or the main history for null; capture follows the choice.
    void selectList(std::shared_ptr<List> list);
    void createNewList();
    // The title's right-click menu, with a list on show: rename and delete.
    void showTitleRightClickMenu();
    void renameList();
    void deleteList();

    // --- Data source and row heights (TLClippingRowHeights).
    // The rows shown: the fetched count, capped by the history limit in the
    // main history without a search (no cap for a limit of 0 or less).
    int64_t numberOfRows();
    // The clipping shown at the row; null outside the rows.
    std::shared_ptr<Clipping> clippingAtRow(int row) const;
    // Sets the cell's fields for the row.
    void configureCell(TLClippingCellView& cell, int row);
    // Gives the rows within two screens of the viewport their heights.
    void updateVisibleRowHeights();

    // --- Preview and merge (TLClippingsPreview).
    // The detail popover of the first selected clipping's row.
    void previewClipping();

    // --- Copy and paste (the paste itself: TLClippingsPaster; the menus for the
    // selection: TLClippingsSelectionMenus).
    // Puts the paste keys into the window the user worked in before ours:
    // waits while Shift, Ctrl, Alt or Super is held (checking every 0.25 s),
    // then 0.05 s more, and runs the paste script once the clipboard holds
    // what was copied before. With retainKey the window stays in view while
    // the script runs (TLPanelTemporarilyResignKey) and is told when it has
    // finished (TLPanelRegainKeyWindow), whatever the script did; the keyboard
    // stays in the window pasted into.
    void pasteInActiveApp(bool retainKey);
    // True when a paste can run. The helper comes with the program: the first
    // paste that finds none installs it without asking and says so once in a
    // notification; an installation that fails is logged, beeps and says why
    // in a notification, and nothing is pasted.
    bool ensurePasteHelper();

    // The selection onto the clipboard, in the order it was selected. In the
    // whole history its rows move to the top at once (unless the history is
    // sorted by the date clippings were added) and stay selected.
    void copyClipping();
    // The selection into the window before ours; without a paste script, the
    // sheet that offers one.
    void pasteItems();
    // Copies and pastes, unless no window of another application was active
    // before ours (a beep; the clipboard is left alone).
    void pasteItemsRetainingKey(bool retainKey);
    // Opens each selected clipping's link (or source) that has a scheme and a
    // host; a beep when none opened.
    void openURL();
    // Deletes the selection and selects the row that took the first one's
    // place; more than one clipping is deleted only once the user agrees
    // (TLClippingsSheets).
    void deleteClipping();
    // Closes the window the panel is in (the window's controller says how).
    void setCloseWindowAction(std::function<void()> action) { closeWindowAction_ = std::move(action); }

    // --- Drag and drop (where a drop goes: TLClippingsDropTarget;
    // what it does: TLClippingsListDrop).
    static constexpr int kMostDraggedRows = 25;
    // The data of a drag of these rows: the clippings as a copy writes them
    // (the private type, their joined text, their images), with the selection
    // made those rows unless they hold it. Null (and a beep) past 25 rows.
    // Tells TLClippingTableViewBeginDraggingNotification.
    std::unique_ptr<QMimeData> writeRowsForDrag(const std::vector<int>& rows);

    // --- Clicks, keys and menus: what they do is TLClippingActionTable's
    // decision, carried out by TLClippingsKeys.
    // The rows' right-click menu (TLClippingsContextMenu) and the settings
    // button's menu (TLClippingsAppMenu), brought up to date before they open.
    const std::shared_ptr<desktop::Menu>& contextMenu();
    void menuWillOpen(desktop::Menu& menu);
    // How the window floats (the window's controller says); none: the setting alone flips.
    void setKeepWindowAfloatAction(std::function<void()> action);

    // --- Fetch request and change handling.
    std::shared_ptr<const store::Predicate> clippingsControllerPredicate() const;
    store::SortDescriptors clippingsControllerSortDescriptors() const;
    std::shared_ptr<store::FetchRequest> clippingsControllerFetchRequest() const;

    void controllerWillChangeContent(FRFetchedResultsController& controller) override;
    void controller(FRFetchedResultsController& controller, const std::shared_ptr<store::ManagedObject>& object,
                    uint64_t atIndex, FRFetchedResultsChangeType type, uint64_t newIndex) override;
    void controllerDidChangeContent(FRFetchedResultsController& controller) override;
    bool implementsControllerWillChangeContent() const override { return true; }
    bool implementsControllerDidChangeObject() const override { return true; }
    bool implementsControllerDidChangeContent() const override { return true; }

    // --- Selection and scrolling.
    void tableViewSelectionDidChange();
    void scrollViewDidScroll();
    void tableViewOptionClickedRow(TLClippingsTableView& table, int row) override;
    bool implementsTableViewOptionClickedRow() const override { return true; }

    // --- Hotkey actions (TLClippingsHotkeyActions): what the
    // global hotkeys' notifications make the panel do, on the main thread, even
    // while its window is hidden or another window is active. While our window
    // is not the active one a desktop notification tells what happened, the
    // one shown before going first. Nothing to act on is a beep.
    // A clipping's text is told up to this many characters.
    static constexpr size_t kNotificationCharacters = 256;
    // Shows the next list by name, and the main history after the last; the
    // list new copies go to stays the one chosen from the title's menu. A
    // running search ends first.
    void nextList();
    // Puts the next clipping on the clipboard: the top row after a new fetch,
    // else the row after the one taken last. Past the rows shown it keeps
    // taking the last one in the history or a search, and beeps in a list.
    void copyNext();
    // copyNext(), then pastes what the clipboard holds into the window before
    // ours (even after a beep).
    void pasteNext();
    // Puts the clipping at a numbered position on the clipboard: 1 to 9 are
    // rows 0 to 8, anything below 1 is row 9. False (a beep) past the rows shown.
    bool copyAtIndex(int64_t position);
    // copyAtIndex(), then the paste when a clipping was taken.
    void pasteAtIndex(int64_t position);
    // Whether our window is the one with the keyboard.
    bool windowIsKey() const;
    // The desktop's notifications (asked when the first is shown); none: the session's.
    void setUserNotificationCenter(std::function<std::shared_ptr<desktop::UserNotificationCenter>()> center);

private:
    void observeHotkeys();
    // Selects the row alone, copies it and shows it.
    void takeRow(int row);
    std::unique_ptr<TLClippingsHotkeyActions> hotkeys_;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // One change batch's reports (the table model's Batch).
    struct ChangeBatch;

    int64_t historyLimit() const;
    std::shared_ptr<store::Context> context() const;
    std::shared_ptr<TLPasteboardManager> pasteboardManager() const;
    std::shared_ptr<desktop::FrontApplication> frontApplication() const;
    // The clippings of the rows shown, in row order.
    const std::vector<std::shared_ptr<Clipping>>& shownRows() const;
    // Moves a shown row; the rows it passes get their heights again.
    void moveRow(int from, int to);
    void selectRows(const std::vector<int>& rows);
    void closeWindow();
    // Pastes what the clipboard holds now into the window before ours, our
    // window closed first or kept in view.
    void pasteAfterCopy(bool closesWindow);
    static void beep();
    // Builds the widgets and makes the collaborators, in this order.
    void buildViews();
    TLView* buildHeader();
    QToolButton* makeHeaderButton(const char* name);
    // The header's buttons and title reach the panel and its parts.
    void connectHeader();
    TLClippingsTableView* buildTable();
    TLView* buildFooter();
    void makeSearch();
    void makeSheets();
    void makeListDrop();
    void makePaster();
    void makeAppMenu();
    void makeSelectionMenus();
    void makePreview();
    void makeKeys();
    // Drops the controller, fetches anew and shows its rows.
    void refetchRows();
    // refetchRows() from the first row, with the footer, the empty state and
    // the heights of the rows in view brought up to date.
    void showFetchedRows();
    std::vector<std::shared_ptr<List>> fetchLists();
    // Back to the main history after the list on show went.
    void showMainHistory();
    // The list's name and icon in the title; the main history's title for null.
    void showTitle(const List* list);
    bool fetchFirstScreen();
    void finishFirstFetch();
    void observe(const char* name, std::function<void(const foundation::Notification&)> handler);
    void reloadTable();  // every cell set again, the selection kept
    void applyPasteboardMarks();
    void readPasteboardClippingIDs();
    // Makes the mirror the rows the controller shows now.
    void reconcileRows(const ChangeBatch* batch);
    void later(double seconds, std::function<void()> block);

    Configuration configuration_;
    std::shared_ptr<List> list_;
    std::unique_ptr<FRFetchedResultsController> clippingsController_;
    std::vector<std::shared_ptr<Clipping>> selectedClippings_;
    int64_t nextClippingIndex_ = -1;
    // Counts the fetches and takes that set the copy-next cursor: a new row's
    // delayed selection made before one of them is stale and is dropped.
    uint64_t cursorSettings_ = 0;
    bool isDarkMode_ = false;
    bool manualUpdate_ = false;
    bool hasAppeared_ = false;
    bool firstScreenOnly_ = false;  // the rows are a long history's first screen, its whole fetch to come
    std::unique_ptr<TLClippingRowHeights> rowHeights_;
    std::unique_ptr<TLClippingThumbnails> thumbnails_;
    std::unordered_set<std::string> pasteboardClippingIDs_;
    std::unique_ptr<ChangeBatch> batch_;

    TLClippingsTableModel* model_ = nullptr;
    TLClippingsTableView* tableView_ = nullptr;
    TLView* headerView_ = nullptr;
    std::unique_ptr<TLClippingsDropTarget> dropTarget_;
    std::unique_ptr<TLClippingsListDrop> listDrop_;
    std::unique_ptr<TLClippingsPaster> paster_;
    TLView* footerView_ = nullptr;
    TLTitleView* titleView_ = nullptr;
    QLabel* footerLabel_ = nullptr;
    QAbstractButton* searchButton_ = nullptr;
    QAbstractButton* syncButton_ = nullptr;
    QAbstractButton* settingsButton_ = nullptr;
    std::unique_ptr<TLClippingsSearch> search_;
    std::unique_ptr<TLClippingsListMenus> listMenus_;
    std::unique_ptr<TLClippingsSheets> sheets_;
    std::function<void()> closeWindowAction_;
    TLImageView* emptyStateImageView_ = nullptr;
    std::unique_ptr<TLClippingsSyncButton> sync_;

    std::function<void()> settingsAction_;
    std::unique_ptr<TLClippingsPreview> preview_;
    std::unique_ptr<TLClippingsSelectionMenus> selectionMenus_;
    std::vector<foundation::ObserverRegistration> observers_;
    // Clicks, keys and menus.
    // Moves the selected clippings of the list on show one place up or down,
    // as one block, and numbers the list anew; false when nothing could move.
    bool moveSelectedClippings(bool up);
    void makeRowMenu();
    std::unique_ptr<TLClippingsContextMenu> rowMenu_;
    std::unique_ptr<TLClippingsAppMenu> appMenu_;
    std::unique_ptr<TLClippingsKeys> keys_;

    // Work queued elsewhere holds this weakly; it ends with the panel.
    std::shared_ptr<TLClippingsViewController*> self_;
};
