#include "platform/desktop/PasteKeystroke.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace desktop {

namespace {

using Keys = PasteKeystroke::Keys;

// The terminals by the names their windows give, in lower case.
constexpr std::array<std::pair<std::string_view, Keys>, 29> kTerminals = {{
    // Shift+Insert pastes the PRIMARY selection; Ctrl+Shift+V is no paste there.
    {"xterm", Keys::ShiftInsert},
    {"uxterm", Keys::ShiftInsert},
    {"urxvt", Keys::ShiftInsert},
    {"rxvt", Keys::ShiftInsert},
    // The VTE terminals.
    {"gnome-terminal", Keys::ControlShiftV},
    {"gnome-terminal-server", Keys::ControlShiftV},
    {"org.gnome.terminal", Keys::ControlShiftV},
    {"kgx", Keys::ControlShiftV},
    {"org.gnome.console", Keys::ControlShiftV},
    {"ptyxis", Keys::ControlShiftV},
    {"org.gnome.ptyxis", Keys::ControlShiftV},
    {"xfce4-terminal", Keys::ControlShiftV},
    {"mate-terminal", Keys::ControlShiftV},
    {"tilix", Keys::ControlShiftV},
    {"terminator", Keys::ControlShiftV},
    {"lxterminal", Keys::ControlShiftV},
    {"guake", Keys::ControlShiftV},
    {"sakura", Keys::ControlShiftV},
    {"roxterm", Keys::ControlShiftV},
    {"io.elementary.terminal", Keys::ControlShiftV},
    // Konsole, and the drop-down terminal built on it.
    {"konsole", Keys::ControlShiftV},
    {"yakuake", Keys::ControlShiftV},
    // The Qt terminals: QTerminal and cool-retro-term (Shift+Insert pastes
    // the PRIMARY selection in the first, nothing in the second).
    {"qterminal", Keys::ControlShiftV},
    {"cool-retro-term", Keys::ControlShiftV},
    // Terminology, of the EFL: its class (its instance is "main").
    {"terminology", Keys::ControlShiftV},
    {"alacritty", Keys::ControlShiftV},
    {"kitty", Keys::ControlShiftV},
    // st names its class after its terminal type.
    {"st", Keys::ControlShiftV},
    {"st-256color", Keys::ControlShiftV},
}};

constexpr std::array<std::pair<std::string_view, Keys>, 3> kNames = {{
    {"ctrl+v", Keys::ControlV},
    {"ctrl+shift+v", Keys::ControlShiftV},
    {"shift+insert", Keys::ShiftInsert},
}};

// Keysyms (X11's keysymdef.h).
constexpr uint32_t kShiftL = 0xffe1, kShiftR = 0xffe2, kControlL = 0xffe3, kControlR = 0xffe4, kInsert = 0xff63,
                   kLowerV = 0x0076, kUpperV = 0x0056;

std::optional<Keys> terminalKeys(std::string_view name) {
    if (name.empty()) return std::nullopt;
    for (const auto& [terminal, keys] : kTerminals)
        if (std::equal(name.begin(), name.end(), terminal.begin(), terminal.end(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return keys;
    return std::nullopt;
}

}  // namespace

PasteKeystroke::Keys PasteKeystroke::forWindow(std::string_view windowClass, std::string_view instance,
                                               std::string_view applicationID) {
    for (std::string_view name : {windowClass, instance, applicationID})
        if (auto keys = terminalKeys(name)) return *keys;
    return Keys::ControlV;
}

std::string_view PasteKeystroke::name(Keys keys) {
    for (const auto& [name, named] : kNames)
        if (named == keys) return name;
    return kNames.front().first;
}

std::optional<PasteKeystroke::Keys> PasteKeystroke::fromName(std::string_view name) {
    for (const auto& [known, keys] : kNames)
        if (known == name) return keys;
    return std::nullopt;
}

std::vector<PasteKeystroke::Key> PasteKeystroke::keysToPress(Keys keys) {
    switch (keys) {
    case Keys::ControlV: return {{kControlL, kControlR}, {kLowerV, kUpperV}};
    case Keys::ControlShiftV: return {{kControlL, kControlR}, {kShiftL, kShiftR}, {kLowerV, kUpperV}};
    // Insert alone: a terminal binds Shift+Insert, not the keypad's Insert.
    case Keys::ShiftInsert: return {{kShiftL, kShiftR}, {kInsert, kInsert}};
    }
    return {};
}

}  // namespace desktop
