#pragma once
// The Hotkeys tab of the preferences window: one recorder for each named row
// of the hotkey table (kit/TLHotkeyTable.h), labelled and in table order,
// bound to its key in the standard user defaults, and a button that restores
// their defaults. The numbered hotkeys have no editor and keep their values.
// Every change posts "TLRegisterHotkeys", on which the application binds all
// hotkeys anew. Main thread.

#include <QWidget>

#include <string_view>
#include <vector>

class HKShortcutView;
class QPushButton;
struct TLHotkeyRow;

class TLHotkeyPreferencesViewController : public QWidget {
public:
    explicit TLHotkeyPreferencesViewController(QWidget* parent = nullptr);
    ~TLHotkeyPreferencesViewController() override;

    // Sets each recorder to its default shortcut, in table order.
    void restoreDefaults();

    // The recorder bound to a key of the table; null for a numbered hotkey's.
    HKShortcutView* shortcutView(std::string_view key) const;
    QPushButton* restoreButton() const { return restoreButton_; }

private:
    struct Recorder {
        const TLHotkeyRow* row;
        HKShortcutView* view;
    };
    // One per named row, in table order.
    std::vector<Recorder> recorders_;
    QPushButton* restoreButton_;
};
