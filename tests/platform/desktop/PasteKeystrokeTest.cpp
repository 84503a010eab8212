// The keys a paste presses, by the window pasted into: each terminal's own
// stock paste keys, Ctrl+V everywhere else; and the names the paste helper
// takes them by.
#include <gtest/gtest.h>

#include "platform/desktop/PasteKeystroke.h"

namespace {

using desktop::PasteKeystroke;
using Keys = PasteKeystroke::Keys;

TEST(PasteKeystrokeTest, EachTerminalGetsItsOwnStockPasteKeysAndEveryOtherWindowCtrlV) {
    struct Row {
        const char* windowClass;
        const char* instance;
        const char* applicationID;
        Keys keys;
    };
    const Row rows[] = {
        // WM_CLASS as each terminal sets it with no options of its own.
        {"XTerm", "xterm", "", Keys::ShiftInsert},
        {"UXTerm", "xterm", "", Keys::ShiftInsert},
        {"URxvt", "urxvt", "", Keys::ShiftInsert},
        {"Rxvt", "rxvt", "", Keys::ShiftInsert},
        {"Gnome-terminal", "gnome-terminal-server", "org.gnome.Terminal", Keys::ControlShiftV},
        {"Xfce4-terminal", "xfce4-terminal", "", Keys::ControlShiftV},
        {"Mate-terminal", "mate-terminal", "", Keys::ControlShiftV},
        {"Tilix", "tilix", "com.gexperts.Tilix", Keys::ControlShiftV},
        {"Terminator", "terminator", "", Keys::ControlShiftV},
        {"Lxterminal", "lxterminal", "", Keys::ControlShiftV},
        {"Guake", "guake", "", Keys::ControlShiftV},
        {"Sakura", "sakura", "", Keys::ControlShiftV},
        {"Roxterm", "roxterm", "", Keys::ControlShiftV},
        {"Kgx", "kgx", "org.gnome.Console", Keys::ControlShiftV},
        {"org.gnome.Ptyxis", "ptyxis", "org.gnome.Ptyxis", Keys::ControlShiftV},
        {"io.elementary.terminal", "io.elementary.terminal", "", Keys::ControlShiftV},
        {"konsole", "konsole", "", Keys::ControlShiftV},
        {"yakuake", "yakuake", "", Keys::ControlShiftV},
        {"qterminal", "qterminal", "", Keys::ControlShiftV},
        {"cool-retro-term", "cool-retro-term", "", Keys::ControlShiftV},
        // Terminology's instance is "main", which names no terminal.
        {"terminology", "main", "", Keys::ControlShiftV},
        {"Main", "main", "", Keys::ControlV},
        {"Alacritty", "Alacritty", "", Keys::ControlShiftV},
        {"kitty", "kitty", "", Keys::ControlShiftV},
        {"st-256color", "st", "", Keys::ControlShiftV},
        // A class of the user's own: the instance still names the terminal.
        {"Work", "xterm", "", Keys::ShiftInsert},
        {"Scratch", "kitty", "", Keys::ControlShiftV},
        // Letter case does not count.
        {"QTerminal", "QTerminal", "", Keys::ControlShiftV},
        // Only the application id tells.
        {"", "", "org.gnome.Console", Keys::ControlShiftV},
        // The class decides before the instance.
        {"XTerm", "kitty", "", Keys::ShiftInsert},
        // Everything else, and a window that names nothing.
        {"Gedit", "gedit", "org.gnome.gedit", Keys::ControlV},
        {"firefox", "Navigator", "", Keys::ControlV},
        {"libreoffice-writer", "libreoffice", "", Keys::ControlV},
        {"Tavlo", "tavlo", "", Keys::ControlV},
        {"", "", "", Keys::ControlV},
        // A name that only contains a terminal's is no terminal.
        {"XTermLike", "xterm2", "org.example.xterm", Keys::ControlV},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.windowClass) + " / " + row.instance + " / " + row.applicationID);
        EXPECT_EQ(PasteKeystroke::forWindow(row.windowClass, row.instance, row.applicationID), row.keys);
    }
}

TEST(PasteKeystrokeTest, TheHelpersNamesThePressesAndThePrimarySelection) {
    struct Row {
        Keys keys;
        const char* name;
        std::vector<uint32_t> pressed;  // each key's first keysym, in order
        bool primary;
    };
    const Row rows[] = {
        {Keys::ControlV, "ctrl+v", {0xffe3, 0x76}, false},
        {Keys::ControlShiftV, "ctrl+shift+v", {0xffe3, 0xffe1, 0x76}, false},
        {Keys::ShiftInsert, "shift+insert", {0xffe1, 0xff63}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(PasteKeystroke::name(row.keys), row.name);
        EXPECT_EQ(PasteKeystroke::fromName(row.name), row.keys);
        std::vector<uint32_t> pressed;
        for (const auto& key : PasteKeystroke::keysToPress(row.keys)) pressed.push_back(key.keysym);
        EXPECT_EQ(pressed, row.pressed);
        EXPECT_EQ(PasteKeystroke::pastesPrimarySelection(row.keys), row.primary);
    }
    for (const char* unknown : {"", "Ctrl+V", "ctrl+v ", "alt+v"}) EXPECT_FALSE(PasteKeystroke::fromName(unknown));
}

}  // namespace
