#pragma once
// The clippings panel's clicks and keys: what a double-click, an Alt-click
// and Return do with the action codes of the settings, the numbered rows and
// lists, typing to search, moving clippings within a list, sharing, and the
// rows' shortcut marks shown while exactly one of Ctrl, Alt or Super is held.
// TLClippingActionTable decides; this class carries the decision out through
// the panel's parts and actions. It is the table's key event delegate.
//
// Main queue only.
#include <Qt>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "TLClippingActionTable.h"
#include "views/TLTableView.h"

class Clipping;
class List;
class QObject;
class QPoint;
class TLClippingsAppMenu;
class TLClippingsPreview;
class TLClippingsSearch;
class TLClippingsSelectionMenus;
class TLClippingsSyncButton;
class TLClippingsTableView;
class TLPasteboardManager;
namespace desktop {
class KeyEvent;
class Menu;
}  // namespace desktop

class TLClippingsKeys : public TLTableViewKeyEventDelegate {
public:
    // A key press clears the rows' shortcut marks this long after.
    static constexpr double kClearMarksDelay = 0.3;

    // The panel's parts the keys work in and what they ask of the panel.
    struct Panel {
        TLClippingsTableView& table;
        TLClippingsSearch& search;
        TLClippingsPreview& preview;
        TLClippingsSelectionMenus& menus;
        TLClippingsAppMenu& appMenu;
        TLClippingsSyncButton& sync;
        // The keys held now; none: the X server's (for a modifier key's own
        // event, the keys its event says are held after it).
        std::function<Qt::KeyboardModifiers()> keyboardModifiers;
        // The selection in the order its rows were selected.
        std::function<const std::vector<std::shared_ptr<Clipping>>&()> selection;
        // Whether a list is on show (else the main history).
        std::function<bool()> listShown;
        std::function<void(int row)> selectRow;
        // Runs the block after that many seconds, unless the panel went meanwhile.
        std::function<void(double seconds, std::function<void()> block)> later;
        std::function<void()> beep;
        // The selection onto the clipboard; into the window before ours
        // (through the sheet that offers a paste script when there is none);
        // copied and pasted, keeping our window in view or not.
        std::function<void()> copy;
        std::function<void()> paste;
        std::function<void(bool retainKey)> pasteRetainingKey;
        // Pastes what the clipboard holds now, our window closed first or kept in view.
        std::function<void(bool closesWindow)> pasteAfterCopy;
        // True when a paste can run.
        std::function<bool()> ensurePasteHelper;
        // Copies the selection's plain text; null: nothing is copied.
        std::function<std::shared_ptr<TLPasteboardManager>()> pasteboardManager;
        std::function<void()> openURL;
        std::function<void()> deleteSelection;
        std::function<void()> closeWindow;
        // Selects the row alone, copies it and shows it.
        std::function<void(int row)> takeRow;
        // The title's menu of lists and its right-click menu; the list sheet for a new list.
        std::function<void()> showTitleMenu;
        std::function<void()> showTitleRightClickMenu;
        std::function<void()> createNewList;
        // The lists by name, and showing one (the main history for null).
        std::function<std::vector<std::shared_ptr<List>>()> lists;
        std::function<void(std::shared_ptr<List> list)> selectList;
        // Moves the selection of the list on show one place up or down;
        // false when nothing could move.
        std::function<bool(bool up)> moveSelection;
    };

    explicit TLClippingsKeys(Panel panel);
    ~TLClippingsKeys() override;
    TLClippingsKeys(const TLClippingsKeys&) = delete;
    TLClippingsKeys& operator=(const TLClippingsKeys&) = delete;

    // A double-click and an Alt-click on a row, and Return, carry out the
    // action code their setting holds; Return's setting follows the
    // modifiers held.
    void rowDoubleClicked(int row);
    void optionClickedRow(int row);
    bool tableViewHandleKeyDownEvent(TLTableView& table, const desktop::KeyEvent& key) override;
    // A key pressed in the table and not taken by it; false when the panel
    // passes it on to the window.
    bool keyDown(const desktop::KeyEvent& key);
    void keyUp();
    // A modifier key pressed or released, with the modifiers held after it:
    // the rows show their shortcuts while exactly one of Ctrl, Alt or Super
    // is held.
    void flagsChanged(Qt::KeyboardModifiers modifiers);
    // The rows' shortcut marks (a desktop::KeyEvent modifier mask; 0: none).
    uint64_t flags() const { return flags_; }
    // Sets the marks the rows show from their next drawing on.
    void setFlags(uint64_t flags) { flags_ = flags; }

    // The sharing services for the selection, at the first selected row.
    void shareSelection();
    const std::shared_ptr<desktop::Menu>& sharingMenu() const { return sharingMenu_; }
    // The menu a key or click popped up last (Copy As, Paste As, Add to List).
    const std::shared_ptr<desktop::Menu>& poppedUpMenu() const { return poppedUpMenu_; }

private:
    void performClippingAction(TLClippingActionTable::Input input, int row, uint64_t modifierFlags);
    QPoint rowMenuPoint() const;
    void copyRow(int row);
    void chooseListNumber(int number);
    void selectAdjacentRow(bool next);
    void refreshRowFlags();
    int rowCount() const;

    Panel panel_;
    uint64_t flags_ = 0;
    bool returnPassedOn_ = false;
    std::shared_ptr<desktop::Menu> sharingMenu_;
    std::shared_ptr<desktop::Menu> poppedUpMenu_;
    // Watches the table's modifier keys and key releases.
    std::unique_ptr<QObject> watcher_;
};
