#pragma once
// The keys that paste the clipboard into a window, told by the window's class
// (WM_CLASS) or GTK application id. Most programs paste with Ctrl+V, but a
// terminal passes Ctrl+V on to the program it runs as a control character, so
// a terminal gets its own stock paste keys:
//
// | windows | keys |
// |---|---|
// | xterm, uxterm, rxvt-unicode (and rxvt) | Shift+Insert, which pastes the PRIMARY selection: the paste offers the clipboard's content there too |
// | the VTE terminals (GNOME Terminal, Console, Ptyxis, Xfce Terminal, MATE Terminal, Tilix, Terminator, LXTerminal, Guake, Sakura, ROXTerm, Terminal of elementary), Konsole and Yakuake, QTerminal, cool-retro-term, Terminology, Alacritty, kitty, st | Ctrl+Shift+V |
// | every other window | Ctrl+V |
//
// The paste helper takes the keys' name as its one argument and presses the
// keys it stands for; it links this alone, so no Qt here. Any thread.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace desktop {

class PasteKeystroke {
public:
    enum class Keys { ControlV, ControlShiftV, ShiftInsert };

    // One key to press: the first key of the keyboard that gives either keysym.
    struct Key {
        uint32_t keysym;
        uint32_t alternative;  // the same key's other side or case
    };

    // The keys for a window; a name the table does not know pastes with Ctrl+V.
    // The class decides before the instance, and the instance before the
    // application id; letter case does not count.
    static Keys forWindow(std::string_view windowClass, std::string_view instance = {},
                          std::string_view applicationID = {});
    // Whether the keys paste the PRIMARY selection instead of the clipboard.
    static bool pastesPrimarySelection(Keys keys) { return keys == Keys::ShiftInsert; }

    // The helper's argument: "ctrl+v", "ctrl+shift+v" or "shift+insert".
    static std::string_view name(Keys keys);
    static std::optional<Keys> fromName(std::string_view name);
    // The keys in the order they are pressed (released the other way round):
    // the modifiers, then the key itself.
    static std::vector<Key> keysToPress(Keys keys);
};

}  // namespace desktop
