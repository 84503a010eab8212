// The clippings panel's clicks and keys: what a double-click, an Alt-click and
// Return do with the action codes of the settings, the numbered rows, typing
// to search, the held-modifier marks of the rows, moving clippings within a
// list and sharing. TLClippingActionTable decides; this file carries it out.
#include "TLClippingsViewController.h"

#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>

#include <algorithm>

#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/NSDateCloudKit.h"
#include "kit/TLPasteboardManager.h"
#include "kit/TLUserDefaultsKeys.h"
#include "kit/TLSettings.h"
#include "logging/TLLog.h"
#include "platform/desktop/Menu.h"
#include "platform/desktop/MenuItem.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/store/Context.h"
#include "views/NSSharingServicePickerMenu.h"
#include "views/TLClippingCellView.h"

namespace {

using Table = TLClippingActionTable;


bool isModifierKey(int key) {
    switch (key) {
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_Shift: return true;
    default: return false;
    }
}

// The modifiers held once a modifier key's event is through. X11 reports
// the state from before the event, and the desktop's own query lags behind
// the events (a press read as nothing held, its release as still held), so
// the key's own modifier is added on a press and taken away on a release.
Qt::KeyboardModifiers heldAfter(const QKeyEvent& key) {
    // Starts empty: AltGr, and any key the switch does not name, leave the reported modifiers
    // unchanged.
    Qt::KeyboardModifiers own;
    switch (key.key()) {
    case Qt::Key_Control: own = Qt::ControlModifier; break;
    case Qt::Key_Alt: own = Qt::AltModifier; break;
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R: own = Qt::MetaModifier; break;
    case Qt::Key_Shift: own = Qt::ShiftModifier; break;
    default: break;
    }
    // For example, pressing Control while the event reports nothing gives Control; releasing
    // Control while it reports Shift and Control gives Shift.
    return key.type() == QEvent::KeyPress ? key.modifiers() | own : key.modifiers() & ~own;
}

// The table's key presses and releases that are not key downs: the modifier
// keys going down and up, and every key going up.
class KeyWatcher : public QObject {
public:
    // Parented to the panel, so the watcher is destroyed with it; the filter sees the table's key
    // events before the table does.
    KeyWatcher(TLClippingsViewController& panel, QObject* table) : QObject(&panel), panel_(panel) {
        table->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // Every other event type goes on to the table untouched.
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
        auto& key = static_cast<QKeyEvent&>(*event);
        // A key the search wants swallowed is consumed here and reaches neither the marks nor the
        // table.
        if (panel_.search().ignoresSearchEndingKey(key)) return true;
        // Modifier keys update the row marks on both press and release; any other key counts only
        // on release, and auto-repeat releases are skipped so a held key ends the marks once.
        if (isModifierKey(key.key())) panel_.flagsChanged(heldAfter(key));
        else if (event->type() == QEvent::KeyRelease && !key.isAutoRepeat()) panel_.keyUp();
        // Always false past this point, so the table still handles the key itself.
        return false;
    }

private:
    TLClippingsViewController& panel_;
};

// The keys the table moves its selection with.
bool isTableKey(char16_t c) {
    using K = desktop::KeyEvent;
    // The arrows are tested as one range from Up to Right; Home, End, Page Up and Page Down are
    // checked one by one.
    return (c >= K::kUpArrowFunctionKey && c <= K::kRightArrowFunctionKey) || c == K::kHomeFunctionKey ||
           c == K::kEndFunctionKey || c == K::kPageUpFunctionKey || c == K::kPageDownFunctionKey;
}

// Those of them that choose a row (Left and Right stay in it).
bool choosesRow(char16_t c) {
    using K = desktop::KeyEvent;
    return isTableKey(c) && c != K::kLeftArrowFunctionKey && c != K::kRightArrowFunctionKey;
}

}  // namespace

// Key downs arrive through the table's delegate (tableViewHandleKeyDownEvent), the other key
// events through the KeyWatcher, which its QObject parent owns.
void TLClippingsViewController::setUpKeysAndMenus() {
    tableView_->setKeyEventDelegate(this);
    new KeyWatcher(*this, tableView_);
    QObject::connect(tableView_, &QAbstractItemView::doubleClicked, this,
                     [this](const QModelIndex& index) { tableViewRowDoubleClicked(index.row()); });
    makeRowMenu();
    tableView_->setMenu(contextMenu());
    setSettingsAction([this] { appMenu_->show(); });
}

// --- Clicks and Return

void TLClippingsViewController::tableViewRowDoubleClicked(int row) {
    // Clicks carry no modifier flags, so the action code read is the one set for the plain click.
    performClippingAction(Table::Input::DoubleClick, row, 0);
}

void TLClippingsViewController::tableViewOptionClickedRow(int row) {
    performClippingAction(Table::Input::OptionClick, row, 0);
}

// Return acts on the current selection (row is -1); a click first selects its row and does nothing
// for a row outside the shown rows. When the action needs the paste helper and it cannot be had,
// the method returns before anything runs, including the delayed delete and the close.
void TLClippingsViewController::performClippingAction(Table::Input input, int row, uint64_t modifierFlags) {
    const bool isReturn = input == Table::Input::Return;
    if (!isReturn) {
        if (row < 0 || row >= int(shownRows().size())) return;
        selectRows({row});
    }
    auto suite = TLSettings();
    const bool closes = suite->boolForKey(TLUserDefaultsCopyPasteClosesWindow);
    const int64_t code = suite->integerForKey(Table::settingsKey(input, modifierFlags));
    const Table::Action action = Table::action(input, code, closes, modifierFlags);
    if (action.needsPasteScript && !ensurePasteHelper()) return;
    bool passOn = false;
    // A null menu means there is nothing to offer; for Return that sends the key on to the table.
    // Otherwise the menu is held in poppedUpMenu_ and opens at the row for Return, at the mouse
    // for a click.
    auto popUp = [&](std::shared_ptr<desktop::Menu> menu) {
        if (!menu) {
            passOn = isReturn;
            return;
        }
        if (int first = tableView_->selectedRow(); first >= 0)
            tableView_->scrollTo(tableView_->model()->index(first, 0));
        poppedUpMenu_ = menu;
        menu->popUp(isReturn ? rowMenuPoint() : QCursor::pos());
    };
    switch (action.operation) {
    case Table::Operation::None: break;
    case Table::Operation::PassOn: passOn = true; break;
    // The preview is shown after Table::kPreviewDelay, for the row captured now.
    case Table::Operation::Preview: later(Table::kPreviewDelay, [this, row] { preview_->previewRow(row); }); break;
    case Table::Operation::Copy: copyClipping(); break;
    case Table::Operation::Paste: pasteItemsRetainingKey(!closes); break;
    case Table::Operation::CopyPlainText:
    case Table::Operation::PastePlainText:
        if (auto manager = pasteboardManager())
            manager->copyClippings(selectedClippings_, std::string("{text}"), manager->generalPasteboard(), false);
        if (action.operation == Table::Operation::CopyPlainText) break;
        pasteAfterCopy(closes);
        break;
    case Table::Operation::CopyAsMenu: popUp(selectionMenus_->copyAsMenu(closes)); break;
    case Table::Operation::PasteAsMenu: popUp(selectionMenus_->pasteAsMenu(closes)); break;
    case Table::Operation::OpenURL: openURL(); break;
    }
    // The delete is scheduled after the copy or paste has started, and the close follows it, so
    // both happen whatever the operation was.
    if (action.deletesSelectionLater) later(Table::kDeleteAfterReturnDelay, [this] { deleteClipping(); });
    if (action.closesWindow) closeWindow();
    // Read by keyDown's Return case to report the key as unhandled.
    if (passOn && isReturn) returnPassedOn_ = true;
}

// The selected row's rect is taken in viewport coordinates and mapped to the screen; with no
// selection the viewport's top-left corner is used.
QPoint TLClippingsViewController::rowMenuPoint() const {
    const int row = tableView_->selectedRow();
    if (row < 0) return tableView_->viewport()->mapToGlobal(QPoint(0, 0));
    QRect rect = tableView_->visualRect(tableView_->model()->index(row, 0));
    // For example, a row at x 0, width 300, y 60 gives viewport point (250, 90): 50 in from the
    // right edge and 30 below the row's top.
    return tableView_->viewport()->mapToGlobal(QPoint(rect.x() + rect.width() - 50, rect.y() + 30));
}

// --- Keys

bool TLClippingsViewController::tableViewHandleKeyDownEvent(TLTableView&, const desktop::KeyEvent& key) {
    // A character of 0 means a modifier key alone; KeyWatcher handles those.
    if (key.character() == 0) return false;  // a modifier alone: KeyWatcher's
    const Table::KeyCommand move = Table::moveCommandForKey(key);
    // A key that maps to a move is taken only when it moves clippings in a shown list outside
    // search; otherwise it beeps and goes on to the table, which moves the selection instead.
    if (move.key != Table::Key::PassOn) {
        if (list_ && !isSearching() &&
            (move.key == Table::Key::MoveUp ? moveSelectedClippingsIndexUp() : moveSelectedClippingsIndexDown()))
            return true;
        beep();
        return false;
    }
    // Selection keys are left to the table; those that pick another row first tell the search a
    // row was chosen.
    if (isTableKey(key.character())) {
        if (choosesRow(key.character())) search_->rowChosen();
        return false;
    }
    return keyDown(key);
}

bool TLClippingsViewController::keyDown(const desktop::KeyEvent& key) {
    // Any key down ends the held-modifier marks; the cells are redrawn after kResignReloadDelay
    // rather than at once.
    if (flags_ != 0) {
        flags_ = 0;
        later(kResignReloadDelay, [this] { refreshRowFlags(); });
    }
    // The panel's state lets the table give the same key different commands, for example while
    // searching or with nothing selected.
    Table::PanelState state;
    state.searching = isSearching();
    state.selectedCount = int(selectedClippings_.size());
    state.listShown = list_ != nullptr;
    const Table::KeyCommand command = Table::commandForKey(key, state);
    using Key = Table::Key;
    switch (command.key) {
    case Key::None: return true;
    case Key::PassOn: return false;
    case Key::Beep: beep(); return true;
    case Key::SelectAll:
        search_->rowChosen();
        tableView_->selectAll();
        return true;
    case Key::Copy: copyClipping(); return true;
    case Key::Find:
        // Find while a search is open only puts the focus back in its field.
        if (isSearching() && searchField()) searchField()->setFocus(Qt::ShortcutFocusReason);
        else toggleSearch();
        return true;
    case Key::NextRow:
    case Key::PreviousRow:
        search_->rowChosen();
        selectAdjacentRow(command.key == Key::NextRow);
        return true;
    case Key::NewTextClipping: preview_->newTextClipping(); return true;
    case Key::ListsMenu: showTitleMenu(); return true;
    case Key::ListMenu: showTitleRightClickMenu(); return true;
    case Key::Merge: preview_->merge(selectedClippings_); return true;
    case Key::OpenURL: openURL(); return true;
    case Key::Sync: sync_->clicked(); return true;
    case Key::Paste: pasteItems(); return true;
    case Key::ToggleAttach: appMenu_->toggleAttachToMenuBar(); return true;
    case Key::CopyAsMenu: {
        // Unlike the click and Return path, this menu is built with false for closing; with no
        // menu the key goes on to the table.
        auto menu = selectionMenus_->copyAsMenu(false);
        if (!menu) return false;
        tableView_->scrollTo(tableView_->model()->index(tableView_->selectedRow(), 0));
        poppedUpMenu_ = menu;
        menu->popUp(rowMenuPoint());
        return true;
    }
    case Key::AddToListMenu: {
        auto menu = selectionMenus_->listsMenu();
        // With no lists menu the key still counts as handled after the beep.
        if (!menu) {
            beep();
            return true;
        }
        poppedUpMenu_ = menu;
        menu->popUp(rowMenuPoint());
        return true;
    }
    case Key::NewList: createNewList(); return true;
    case Key::Share: shareSelectedClippings(); return true;
    case Key::Delete:
        // Right after a search, a press meant for the field deletes nothing.
        if (!search_->holdsDeleteKeys()) deleteClipping();
        return true;
    case Key::Escape:
        if (isSearching()) cancelSearchWithAnimation(false);
        else closeWindow();
        return true;
    case Key::Space: {
        // Space toggles: it closes a shown preview, else previews the selected row; with no valid
        // selection the key goes to the table.
        if (preview_->isShown()) {
            preview_->dismiss();
            return true;
        }
        const int row = tableView_->selectedRow();
        if (row < 0 || row >= int(shownRows().size())) return false;
        selectRows({row});
        preview_->previewRow(row);
        return true;
    }
    case Key::Return:
        returnPassedOn_ = false;
        performClippingAction(Table::Input::Return, -1, key.modifierFlags());
        // The flag was cleared before the action and is cleared again here; Return is handled
        // unless the action passed it on.
        return !std::exchange(returnPassedOn_, false);
    case Key::CopyRow:
        search_->rowChosen();
        copyRow(command.number);
        return true;
    case Key::ChooseList: chooseListNumber(command.number); return true;
    case Key::StartSearch:
    // The typed characters, trimmed of white space, go into the search field.
    case Key::TypeToSearch: search_->typeText(key.characters().trimmed()); return true;
    case Key::MoveUp:
    // Moves were already decided by moveCommandForKey before this switch.
    case Key::MoveDown: return false;  // the table asks for these first
    }
    return false;
}

// Rows outside the shown rows are ignored. After the copy, a paste follows only when the numbered
// shortcuts are set to paste and the paste helper is available, and the window closes as the
// copy-and-paste setting says.
void TLClippingsViewController::copyRow(int row) {
    if (row < 0 || row >= int(shownRows().size())) return;
    takeRow(row);
    auto suite = TLSettings();
    if (!suite->boolForKey(TLUserDefaultsPasteNumberedShortcuts)) return;
    if (!ensurePasteHelper()) return;
    pasteAfterCopy(suite->boolForKey(TLUserDefaultsCopyPasteClosesWindow));
}

// 0 chooses the main history; other numbers count the fetched lists from 1, so with three lists
// the number 2 selects lists[1] and 4 beeps.
void TLClippingsViewController::chooseListNumber(int number) {
    if (number == 0) {
        selectList(nullptr);
        return;
    }
    auto lists = fetchLists();
    if (number > int(lists.size())) {
        beep();
        return;
    }
    selectList(lists[size_t(number - 1)]);
}

// Next goes from the last selected row, previous from the first; with nothing selected either
// direction picks row 0. For a selection of rows 2 and 5, next selects 6 and previous selects 1.
void TLClippingsViewController::selectAdjacentRow(bool next) {
    std::vector<int> rows;
    for (const auto& index : tableView_->selectionModel()->selectedRows()) rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    int row = 0;
    if (!rows.empty()) {
        if (!next && rows.front() == 0) {
            beep();
            return;
        }
        row = next ? rows.back() + 1 : rows.front() - 1;
    }
    if (row >= int(shownRows().size())) {
        beep();
        return;
    }
    selectRows({row});
    // Moves the current index to the row without changing the selection, so later keys start from
    // it.
    tableView_->selectionModel()->setCurrentIndex(tableView_->model()->index(row, 0), QItemSelectionModel::NoUpdate);
    tableView_->scrollTo(tableView_->model()->index(row, 0));
}

// --- Held modifiers

void TLClippingsViewController::flagsChanged(Qt::KeyboardModifiers modifiers) {
    // When set, the configuration's query replaces the modifiers worked out from the event.
    if (configuration_.keyboardModifiers) modifiers = configuration_.keyboardModifiers();
    const Qt::KeyboardModifiers held =
        modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier | Qt::ShiftModifier);
    // Only one modifier held alone sets a mark: Qt's Control gives the Command mask, Alt the
    // Alternate mask and Meta the Control mask. Shift, or any two together such as Control and
    // Shift, gives 0.
    const uint64_t alone = held == Qt::ControlModifier ? desktop::KeyEvent::kCommandKeyMask
                           : held == Qt::AltModifier   ? desktop::KeyEvent::kAlternateKeyMask
                           : held == Qt::MetaModifier  ? desktop::KeyEvent::kControlKeyMask
                                                       : 0;
    if (alone != 0) {
        flags_ = alone;
        refreshRowFlags();
    } else if (flags_ != 0) {
        flags_ = 0;
        refreshRowFlags();
    }
}

// Any non-modifier key release ends the marks.
void TLClippingsViewController::keyUp() {
    if (flags_ == 0) return;
    flags_ = 0;
    refreshRowFlags();
}

// Each existing cell is given the current marks and its row, then redraws its icon.
void TLClippingsViewController::refreshRowFlags() {
    // Only the cells that exist: none is made for this.
    for (int row = 0; row < int(shownRows().size()); ++row)
        if (TLClippingCellView* cell = tableView_->viewAtRow(row, false)) {
            cell->setFlags(flags_);
            cell->setRow(row);
            cell->updateClippingIcon();
        }
}

// --- Moving within a list

bool TLClippingsViewController::moveSelectedClippingsIndexUp() { return moveSelectedClippings(true); }

bool TLClippingsViewController::moveSelectedClippingsIndexDown() { return moveSelectedClippings(false); }

// Moves the selection one step as a single block within the shown list's fetched order, renumbers
// the stored indexes, saves, then selects the moved clippings again.
bool TLClippingsViewController::moveSelectedClippings(bool up) {
    if (!list_ || isSearching()) return false;
    std::vector<std::shared_ptr<Clipping>> all;
    for (const auto& object : clippingsController().fetchedObjects())
        if (auto clipping = std::dynamic_pointer_cast<Clipping>(object)) all.push_back(clipping);
    std::vector<std::shared_ptr<Clipping>> moved = selectedClippings_;
    // Nothing to move when nothing is selected or when every clipping is.
    if (moved.empty() || moved.size() >= all.size()) return false;
    // Sorting by stored index keeps the block's inner order and sets the first and last clipping
    // used for the target.
    std::stable_sort(moved.begin(), moved.end(), [](const auto& a, const auto& b) { return a->index() < b->index(); });
    auto positionOf = [&](const std::shared_ptr<Clipping>& clipping) {
        // A clipping not in the fetched list yields all.size().
        return int(std::find(all.begin(), all.end(), clipping) - all.begin());
    };
    // Up puts the block one place before its first clipping (never below 0); down makes the block
    // end one place after its last clipping. With six clippings and positions 1 and 2 selected,
    // down gives last 3, target 2, and [0,3,1,2,4,5]; up gives target 0 and [1,2,0,3,4,5].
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
    // The target is clamped to the list as it stands once the block has been taken out.
    target = std::clamp(target, 0, int(all.size()));
    all.insert(all.begin() + target, moved.begin(), moved.end());
    // Only clippings whose index changes get the new index, a fresh server date and the sync flag.
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i]->index() != int64_t(i)) {
            all[i]->setIndex(int64_t(i));
            all[i]->setModifiedDate(NSDateCloudKit::currentServerDate());
            all[i]->setSync(true);
        }
    // Set only while this method's own save runs.
    manualUpdate_ = true;
    if (auto main = context(); main && main->hasChanges()) {
        // The configuration's save is used when set; a failed save beeps and is logged, and the
        // rows are still refetched and reselected.
        auto saved = configuration_.saveContext ? configuration_.saveContext(*main) : main->save();
        if (!saved) {
            beep();
            TLLogError(TLLogContextGeneral, "%@", saved.error().description());
        }
    }
    manualUpdate_ = false;
    refetchRows();
    std::vector<int> rows;
    // The moved clippings are found again by identity in the refetched rows; any not shown are
    // left out of the selection.
    for (const auto& clipping : moved) {
        auto at = std::find(shownRows().begin(), shownRows().end(), clipping);
        if (at != shownRows().end()) rows.push_back(int(at - shownRows().begin()));
    }
    // Scrolls to the block's new start when that row exists.
    if (target < int(shownRows().size())) tableView_->scrollTo(tableView_->model()->index(target, 0));
    selectRows(rows);
    return true;
}

// --- Sharing

void TLClippingsViewController::shareSelectedClippings() {
    // With no sharing menu it beeps. The menu is held in sharingMenu_ and opens 50 points in from
    // the right edge of the selected row at its top, or at the viewport's corner when nothing is
    // selected.
    auto menu = selectionMenus_->sharingMenu();
    if (!menu) {
        beep();
        return;
    }
    const int row = tableView_->selectedRow();
    if (row >= 0) tableView_->scrollTo(tableView_->model()->index(row, 0));
    sharingMenu_ = menu;
    QPoint at = tableView_->viewport()->mapToGlobal(QPoint(0, 0));
    if (row >= 0) {
        QRect rect = tableView_->visualRect(tableView_->model()->index(row, 0));
        at = tableView_->viewport()->mapToGlobal(QPoint(rect.x() + rect.width() - 50, rect.y()));
    }
    menu->popUp(at);
}
