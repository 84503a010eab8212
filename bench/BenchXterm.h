#pragma once
// The terminal a benchmark pastes into, as people have it: a stock xterm,
// started with no options or resources of its own, so that it pastes with its
// own keys (Shift+Insert pastes the PRIMARY selection; Ctrl+V reaches the
// program it runs). Like a user, the benchmark moves its window where it
// wants it and types into its shell a command that keeps what arrives, with
// no line editing, in a file. Needs a window manager, xdotool and xterm.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "BenchProcess.h"

namespace bench {

struct Xterm {
    pid_t pid = -1;
    std::string window;  // as xdotool names it; empty when none showed
    std::filesystem::path out;
};

// The first viewable xterm window, or nothing.
inline std::string visibleXtermWindow() {
    std::string window;
    if (FILE* pipe = ::popen("xdotool search --onlyvisible --class XTerm 2>/dev/null", "r")) {
        char line[64];
        if (std::fgets(line, sizeof line, pipe)) window = line;
        ::pclose(pipe);
    }
    return window.substr(0, window.find('\n'));
}

// Starts the xterm with env, moves its window to (x, y) when both are given,
// makes it the active window and types the command that keeps its input in
// out; answers once the shell has run it (out exists), or after 20 s.
inline Xterm startStockXterm(const std::filesystem::path& out, const std::map<std::string, std::string>& env,
                             int x = -1, int y = -1) {
    using namespace std::chrono_literals;
    auto waitUntil = [](auto done) {
        for (auto limit = std::chrono::steady_clock::now() + 20s; !done();) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    };
    Xterm xterm;
    xterm.out = out;
    std::filesystem::remove(out);
    xterm.pid = spawn({"xterm"}, env);
    if (xterm.pid < 0 || !waitUntil([&] { return !(xterm.window = visibleXtermWindow()).empty(); })) return xterm;
    if (x >= 0 && y >= 0) runToEnd({"xdotool", "windowmove", xterm.window, std::to_string(x), std::to_string(y)}, env);
    runToEnd({"xdotool", "windowactivate", "--sync", xterm.window}, env);
    runToEnd({"xdotool", "type", "--delay", "20", "stty -icanon; exec cat > '" + out.string() + "'"}, env);
    runToEnd({"xdotool", "key", "Return"}, env);
    waitUntil([&] { return std::filesystem::exists(out); });
    return xterm;
}

}  // namespace bench
