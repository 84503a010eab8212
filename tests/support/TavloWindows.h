#pragma once
// Tavlo's top-level windows as the X server lists them, for the program tests
// that look for the tray icon and the windows Tavlo maps.

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Wait.h"

namespace testsupport {

// A window's place on the root window.
struct Place {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Place&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Place& place) {
    return out << "(" << place.x << ", " << place.y << ", " << place.width << ", " << place.height << ")";
}

// Every window named "Tavlo" of class Tavlo, with its id, in tree order.
inline std::vector<std::pair<std::string, Place>> tavloWindows() {
    std::string tree = runCommand({"xwininfo", "-root", "-tree"}, std::chrono::seconds(5)).output;
    static const std::regex line(
        R"((0x[0-9a-f]+) "Tavlo": \("Tavlo" "Tavlo"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))");
    std::vector<std::pair<std::string, Place>> out;
    for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it) {
        const auto& m = *it;
        out.push_back({m[1], {std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[2]), std::stoi(m[3])}});
    }
    return out;
}

// Whether the window is a menu on show: viewable and unmanaged
// (override-redirect), as Qt maps a popup.
inline bool isShownPopup(const std::string& id) {
    return runCommand(
               {"sh", "-c", "xwininfo -id " + id + " | grep IsViewable -A20 | grep -q 'Override Redirect State: yes'"},
               std::chrono::seconds(5))
               .status == 0;
}

// The tray icons among them: windows of icon size.
inline std::vector<Place> trayIcons() {
    std::vector<Place> icons;
    for (const auto& [id, place] : tavloWindows())
        if (place.width <= 48 && place.height <= 48 && place.width > 1) icons.push_back(place);
    return icons;
}

// The first line of a command's output: xdotool prints one window a line.
inline std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The window that has the keyboard.
inline std::string activeWindow() {
    return firstLine(runCommand({"xdotool", "getactivewindow"}, std::chrono::seconds(5)).output);
}

// The first viewable window of a stock xterm.
inline std::string terminalWindow() {
    return firstLine(
        runCommand({"xdotool", "search", "--onlyvisible", "--class", "XTerm"}, std::chrono::seconds(5)).output);
}

// The browser window: the viewable top-level window named "Tavlo" larger
// than a tray icon.
inline std::string browserWindow() {
    std::istringstream ids(
        runCommand({"xdotool", "search", "--onlyvisible", "--name", "^Tavlo$"}, std::chrono::seconds(5)).output);
    static const std::regex width(R"(Width:\s+(\d+))");
    for (std::string id; std::getline(ids, id);) {
        std::string info = runCommand({"xwininfo", "-id", id}, std::chrono::seconds(5)).output;
        std::smatch m;
        if (std::regex_search(info, m, width) && std::stoi(m[1]) > 100) return id;
    }
    return {};
}

// Makes the xterm's window the active one, as a click on it would.
inline bool activateTerminal() {
    runCommand({"xdotool", "windowactivate", "--sync", terminalWindow()}, std::chrono::seconds(5));
    return waitUntil([] { return activeWindow() == terminalWindow(); }, std::chrono::seconds(5));
}

// A stock xterm, started with no options or resources of its own, made the
// active window; the user types a command into its shell that keeps what
// arrives, without line editing, in out. Nothing when it never gets that far.
inline std::unique_ptr<ChildProcess> startCatTerminal(const std::filesystem::path& out) {
    auto xterm = ChildProcess::start({"xterm"});
    if (!xterm || !waitUntil([] { return !terminalWindow().empty(); }, std::chrono::seconds(20)) || !activateTerminal())
        return nullptr;
    runCommand({"xdotool", "type", "--delay", "20", "stty -icanon; exec cat > '" + out.string() + "'"},
               std::chrono::seconds(20));
    runCommand({"xdotool", "key", "Return"}, std::chrono::seconds(10));
    if (!waitUntil([&] { return std::filesystem::exists(out); }, std::chrono::seconds(10))) return nullptr;
    return xterm;
}

}  // namespace testsupport
