/*
 * Turns the clippings table's key presses and clicks into panel actions. The constructor makes
 * itself the table's key-down delegate and installs a KeyWatcher filter for the modifier keys and
 * key releases, which the delegate does not see. Key downs go first to the move commands, then
 * back to the table for navigation keys, and last to keyDown(), which asks TLClippingActionTable
 * for a command given the panel state. Clicks and Return go through performClippingAction(), where
 * the action comes from the user's settings. A lone held modifier is kept in flags_ and pushed to
 * the existing cells so their icons show it; it is cleared on key up or on the next key down.
 */
#include "TLClippingsKeys.h"

#include <QCursor>
#include <QKeyEvent>
#include <QLineEdit>
#include <QObject>

#include <algorithm>

#include "TLClippingsAppMenu.h"
#include "TLClippingsPreview.h"
#include "TLClippingsSearch.h"
#include "TLClippingsSelectionMenus.h"
#include "TLClippingsSyncButton.h"
#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/TLPasteboardManager.h"
#include "kit/TLUserDefaultsKeys.h"
#include "kit/TLSettings.h"
#include "platform/desktop/Menu.h"
#include "platform/foundation/UserDefaults.h"
#include "views/TLClippingCellView.h"
#include "views/TLClippingsTableView.h"

namespace {

using Table = TLClippingActionTable;


// Super and Hyper count as modifiers here, along with Control, Alt, AltGr, Meta and Shift.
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
    // Any other key adds and removes nothing.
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
    // For example, a Control press reported as nothing held becomes Control, and its release
    // reported as Control held becomes nothing.
    return key.type() == QEvent::KeyPress ? key.modifiers() | own : key.modifiers() & ~own;
}

// The table's key presses and releases that are not key downs: the modifier
// keys going down and up, and every key going up.
class KeyWatcher : public QObject {
public:
    KeyWatcher(TLClippingsKeys& keys, TLClippingsSearch& search, QObject* table) : keys_(keys), search_(search) {
        table->installEventFilter(this);
    }

protected:
    // The filter returns false for keys it only watches, so the table still receives them.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
        auto& key = static_cast<QKeyEvent&>(*event);
        // A key that ended a search is swallowed whole.
        if (search_.ignoresSearchEndingKey(key)) return true;
        if (isModifierKey(key.key())) keys_.flagsChanged(heldAfter(key));
        else if (event->type() == QEvent::KeyRelease && !key.isAutoRepeat()) keys_.keyUp();
        return false;
    }

private:
    TLClippingsKeys& keys_;
    TLClippingsSearch& search_;
};

// The keys the table moves its selection with.
bool isTableKey(char16_t c) {
    using K = desktop::KeyEvent;
    // The range from Up to Right takes every constant between them as an arrow key.
    return (c >= K::kUpArrowFunctionKey && c <= K::kRightArrowFunctionKey) || c == K::kHomeFunctionKey ||
           c == K::kEndFunctionKey || c == K::kPageUpFunctionKey || c == K::kPageDownFunctionKey;
}

// Those of them that choose a row (Left and Right stay in it).
bool choosesRow(char16_t c) {
    using K = desktop::KeyEvent;
    return isTableKey(c) && c != K::kLeftArrowFunctionKey && c != K::kRightArrowFunctionKey;
}

}  // namespace

TLClippingsKeys::TLClippingsKeys(Panel panel)
    : panel_(std::move(panel)), watcher_(std::make_unique<KeyWatcher>(*this, panel_.search, &panel_.table)) {
    // Key downs come here through the delegate; the watcher handles everything else.
    panel_.table.setKeyEventDelegate(this);
}

TLClippingsKeys::~TLClippingsKeys() {
    // The delegate is cleared only while it is still this object, so a newer delegate is left in
    // place.
    if (panel_.table.keyEventDelegate() == this) panel_.table.setKeyEventDelegate(nullptr);
}

// This reads the model without a null check, so the table must have one.
int TLClippingsKeys::rowCount() const { return panel_.table.model()->rowCount(); }

// --- Clicks and Return

void TLClippingsKeys::rowDoubleClicked(int row) { performClippingAction(Table::Input::DoubleClick, row, 0); }

void TLClippingsKeys::optionClickedRow(int row) { performClippingAction(Table::Input::OptionClick, row, 0); }

void TLClippingsKeys::performClippingAction(Table::Input input, int row, uint64_t modifierFlags) {
    const bool isReturn = input == Table::Input::Return;
    // A click acts on the clicked row, which is selected first, and out-of-range rows are ignored;
    // Return passes -1 and acts on the current selection.
    if (!isReturn) {
        if (row < 0 || row >= rowCount()) return;
        panel_.selectRow(row);
    }
    auto suite = TLSettings();
    const bool closes = suite->boolForKey(TLUserDefaultsCopyPasteClosesWindow);
    // The settings key depends on the input and the modifiers, and the action also depends on
    // whether a copy or paste closes the window.
    const int64_t code = suite->integerForKey(Table::settingsKey(input, modifierFlags));
    const Table::Action action = Table::action(input, code, closes, modifierFlags);
    // Without the paste helper the whole action stops, including any close or delete.
    if (action.needsPasteScript && !panel_.ensurePasteHelper()) return;
    bool passOn = false;
    // A null menu makes a Return pass on to the table. Otherwise the selected row is scrolled into
    // view and the menu is kept in poppedUpMenu_. It opens at the row for Return and at the mouse
    // pointer for clicks.
    auto popUp = [&](std::shared_ptr<desktop::Menu> menu) {
        if (!menu) {
            passOn = isReturn;
            return;
        }
        if (int first = panel_.table.selectedRow(); first >= 0)
            panel_.table.scrollTo(panel_.table.model()->index(first, 0));
        poppedUpMenu_ = menu;
        menu->popUp(isReturn ? rowMenuPoint() : QCursor::pos());
    };
    switch (action.operation) {
    case Table::Operation::None: break;
    case Table::Operation::PassOn: passOn = true; break;
    case Table::Operation::Preview:
        panel_.later(Table::kPreviewDelay, [this, row] { panel_.preview.previewRow(row); });
        break;
    case Table::Operation::Copy: panel_.copy(); break;
    // The key is retained only when pasting does not close the window.
    case Table::Operation::Paste: panel_.pasteRetainingKey(!closes); break;
    case Table::Operation::CopyPlainText:
    case Table::Operation::PastePlainText:
        // The "{text}" template copies the selection as plain text to the general pasteboard; the
        // paste variant then pastes that copy.
        if (auto manager = panel_.pasteboardManager())
            manager->copyClippings(panel_.selection(), std::string("{text}"), manager->generalPasteboard(), false);
        if (action.operation == Table::Operation::CopyPlainText) break;
        panel_.pasteAfterCopy(closes);
        break;
    case Table::Operation::CopyAsMenu: popUp(panel_.menus.copyAsMenu(closes)); break;
    case Table::Operation::PasteAsMenu: popUp(panel_.menus.pasteAsMenu(closes)); break;
    case Table::Operation::OpenURL: panel_.openURL(); break;
    }
    if (action.deletesSelectionLater)
        panel_.later(Table::kDeleteAfterReturnDelay, [this] { panel_.deleteSelection(); });
    if (action.closesWindow) panel_.closeWindow();
    // keyDown() reads this flag after a Return to decide whether the table gets the key.
    if (passOn && isReturn) returnPassedOn_ = true;
}

QPoint TLClippingsKeys::rowMenuPoint() const {
    const int row = panel_.table.selectedRow();
    if (row < 0) return panel_.table.viewport()->mapToGlobal(QPoint(0, 0));
    QRect rect = panel_.table.visualRect(panel_.table.model()->index(row, 0));
    // For example, a row rect at x 0, width 300, y 60 gives viewport point (250, 90), which is
    // then mapped to screen coordinates.
    return panel_.table.viewport()->mapToGlobal(QPoint(rect.x() + rect.width() - 50, rect.y() + 30));
}

// --- Keys

bool TLClippingsKeys::tableViewHandleKeyDownEvent(TLTableView&, const desktop::KeyEvent& key) {
    if (key.character() == 0) return false;  // a modifier alone: KeyWatcher's
    const Table::KeyCommand move = Table::moveCommandForKey(key);
    // A move command works only while a list is shown, no search is running and moveSelection
    // succeeds; otherwise it beeps and leaves the key unhandled.
    if (move.key != Table::Key::PassOn) {
        if (panel_.listShown() && !panel_.search.isSearching() && panel_.moveSelection(move.key == Table::Key::MoveUp))
            return true;
        panel_.beep();
        return false;
    }
    // Navigation keys go back to the table; Up, Down, Home, End and the page keys also end the
    // delete hold.
    if (isTableKey(key.character())) {
        if (choosesRow(key.character())) panel_.search.endDeleteHold();
        return false;
    }
    return keyDown(key);
}

bool TLClippingsKeys::keyDown(const desktop::KeyEvent& key) {
    // Any key down drops the modifier marks, but the cells are redrawn only after
    // kClearMarksDelay.
    if (flags_ != 0) {
        flags_ = 0;
        panel_.later(kClearMarksDelay, [this] { refreshRowFlags(); });
    }
    // Right after a search a delete key was meant for the field: it deletes
    // nothing, selection or not, and says so.
    if (panel_.search.holdsDeleteKeys() && (key.character() == desktop::KeyEvent::kBackspaceCharacter ||
                                            key.character() == desktop::KeyEvent::kDeleteFunctionKey)) {
        panel_.beep();
        return true;
    }
    Table::PanelState state;
    state.searching = panel_.search.isSearching();
    state.selectedCount = int(panel_.selection().size());
    state.listShown = panel_.listShown();
    const Table::KeyCommand command = Table::commandForKey(key, state);
    using Key = Table::Key;
    switch (command.key) {
    // None swallows the key without doing anything.
    case Key::None: return true;
    case Key::PassOn: return false;
    case Key::Beep: panel_.beep(); return true;
    case Key::SelectAll:
        panel_.search.endDeleteHold();
        panel_.table.selectAll();
        return true;
    case Key::Copy: panel_.copy(); return true;
    case Key::Find:
        // While searching this focuses the field; otherwise it opens the search.
        if (panel_.search.isSearching() && panel_.search.field())
            panel_.search.field()->setFocus(Qt::ShortcutFocusReason);
        else panel_.search.toggle(true);
        return true;
    case Key::NextRow:
    case Key::PreviousRow:
        panel_.search.endDeleteHold();
        selectAdjacentRow(command.key == Key::NextRow);
        return true;
    case Key::NewTextClipping: panel_.preview.newTextClipping(); return true;
    case Key::ListsMenu: panel_.showTitleMenu(); return true;
    case Key::ListMenu: panel_.showTitleRightClickMenu(); return true;
    case Key::Merge: panel_.preview.merge(panel_.selection()); return true;
    case Key::OpenURL: panel_.openURL(); return true;
    case Key::Sync: panel_.sync.clicked(); return true;
    case Key::Paste: panel_.paste(); return true;
    case Key::ToggleAttach: panel_.appMenu.toggleAttachToMenuBar(); return true;
    case Key::CopyAsMenu: {
        auto menu = panel_.menus.copyAsMenu(false);
        // With no Copy As menu the key goes on to the table, whereas Add to List beeps instead.
        if (!menu) return false;
        panel_.table.scrollTo(panel_.table.model()->index(panel_.table.selectedRow(), 0));
        poppedUpMenu_ = menu;
        menu->popUp(rowMenuPoint());
        return true;
    }
    case Key::AddToListMenu: {
        auto menu = panel_.menus.listsMenu();
        if (!menu) {
            panel_.beep();
            return true;
        }
        poppedUpMenu_ = menu;
        menu->popUp(rowMenuPoint());
        return true;
    }
    case Key::NewList: panel_.createNewList(); return true;
    case Key::Share: shareSelection(); return true;
    case Key::Delete: panel_.deleteSelection(); return true;
    case Key::Escape:
        // Escape cancels a running search first and closes the window only when no search is
        // running.
        if (panel_.search.isSearching()) panel_.search.cancel(false);
        else panel_.closeWindow();
        return true;
    case Key::Space: {
        // Space closes an open preview, and otherwise previews the selected row.
        if (panel_.preview.isShown()) {
            panel_.preview.dismiss();
            return true;
        }
        const int row = panel_.table.selectedRow();
        if (row < 0 || row >= rowCount()) return false;
        panel_.selectRow(row);
        panel_.preview.previewRow(row);
        return true;
    }
    case Key::Return:
        returnPassedOn_ = false;
        performClippingAction(Table::Input::Return, -1, key.modifierFlags());
        // The result is inverted so a passed-on Return stays unhandled; the exchange also resets
        // the flag for the next Return.
        return !std::exchange(returnPassedOn_, false);
    case Key::CopyRow:
        panel_.search.endDeleteHold();
        copyRow(command.number);
        return true;
    case Key::ChooseList: chooseListNumber(command.number); return true;
    case Key::StartSearch:
    // The typed characters, trimmed, become the search text.
    case Key::TypeToSearch: panel_.search.typeText(key.characters().trimmed()); return true;
    case Key::MoveUp:
    // tableViewHandleKeyDownEvent() already handles these before calling keyDown().
    case Key::MoveDown: return false;  // the table asks for these first
    }
    return false;
}

void TLClippingsKeys::copyRow(int row) {
    if (row < 0 || row >= rowCount()) return;
    // Paste after the take only when numbered shortcuts are set to paste and the paste helper is
    // available.
    panel_.takeRow(row);
    auto suite = TLSettings();
    if (!suite->boolForKey(TLUserDefaultsPasteNumberedShortcuts)) return;
    if (!panel_.ensurePasteHelper()) return;
    panel_.pasteAfterCopy(suite->boolForKey(TLUserDefaultsCopyPasteClosesWindow));
}

void TLClippingsKeys::chooseListNumber(int number) {
    // Number 0 selects no list; numbers 1 and up count the lists from the first.
    if (number == 0) {
        panel_.selectList(nullptr);
        return;
    }
    auto lists = panel_.lists();
    // For example, with two lists, 2 selects lists[1] and 3 beeps.
    if (number > int(lists.size())) {
        panel_.beep();
        return;
    }
    panel_.selectList(lists[size_t(number - 1)]);
}

void TLClippingsKeys::selectAdjacentRow(bool next) {
    std::vector<int> rows;
    for (const auto& index : panel_.table.selectionModel()->selectedRows()) rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    int row = 0;
    if (!rows.empty()) {
        // Previous moves from the first selected row and next from the last, so rows {2, 5} go to
        // 1 or 6. With nothing selected both directions go to row 0.
        if (!next && rows.front() == 0) {
            panel_.beep();
            return;
        }
        row = next ? rows.back() + 1 : rows.front() - 1;
    }
    // This beeps past the last row; an empty table also lands here, since 0 >= 0.
    if (row >= rowCount()) {
        panel_.beep();
        return;
    }
    panel_.selectRow(row);
    // The current index moves without changing the selection, so the table's own keys continue
    // from this row.
    panel_.table.selectionModel()->setCurrentIndex(panel_.table.model()->index(row, 0), QItemSelectionModel::NoUpdate);
    panel_.table.scrollTo(panel_.table.model()->index(row, 0));
}

// --- Held modifiers

void TLClippingsKeys::flagsChanged(Qt::KeyboardModifiers modifiers) {
    // When the panel supplies a modifiers query, its answer replaces the value passed in.
    if (panel_.keyboardModifiers) modifiers = panel_.keyboardModifiers();
    const Qt::KeyboardModifiers held =
        modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier | Qt::ShiftModifier);
    // Only a single modifier sets a mark: Control, Alt and Meta map to the command, alternate and
    // control masks. Any combination, or Shift, gives 0.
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

void TLClippingsKeys::keyUp() {
    // Nothing is marked, so no redraw is needed.
    if (flags_ == 0) return;
    flags_ = 0;
    refreshRowFlags();
}

void TLClippingsKeys::refreshRowFlags() {
    // Only the cells that exist: none is made for this.
    for (int row = 0; row < rowCount(); ++row)
        if (TLClippingCellView* cell = panel_.table.viewAtRow(row, false)) {
            // Each existing cell gets the current flags and its row, then redraws its icon.
            cell->setFlags(flags_);
            cell->setRow(row);
            cell->updateClippingIcon();
        }
}

// --- Sharing

void TLClippingsKeys::shareSelection() {
    auto menu = panel_.menus.sharingMenu();
    // Without sharing services the key only beeps.
    if (!menu) {
        panel_.beep();
        return;
    }
    const int row = panel_.table.selectedRow();
    if (row >= 0) panel_.table.scrollTo(panel_.table.model()->index(row, 0));
    // The menu is kept in sharingMenu_ while it is open.
    sharingMenu_ = menu;
    QPoint at = panel_.table.viewport()->mapToGlobal(QPoint(0, 0));
    if (row >= 0) {
        QRect rect = panel_.table.visualRect(panel_.table.model()->index(row, 0));
        // The menu opens 50 pixels in from the row's right edge at the row's top; with no
        // selection it opens at the viewport's top-left corner.
        at = panel_.table.viewport()->mapToGlobal(QPoint(rect.x() + rect.width() - 50, rect.y()));
    }
    menu->popUp(at);
}
