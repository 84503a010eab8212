// A setting changed in the running program reaches its file a moment later,
// so a program killed with SIGKILL keeps it: a hotkey recorded in the Hotkeys
// pane and a checkbox of the General pane, changed as a person changes them
// (the window's Ctrl+, the keyboard and the pointer), the program killed a
// second and a half later, started again and found holding both. The program
// runs with a native X window for every widget, so the test finds the
// toolbar's buttons and the recorders in the X server's tree.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kit/TLUserDefaultsKeys.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RequireDisplay.h"
#include "tests/support/RequireTools.h"
#include "tests/support/TavloWindows.h"
#include "tests/support/TempHome.h"
#include "tests/support/Wait.h"
#include "tests/support/WindowManager.h"

namespace settingsprogram {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::Place;
using testsupport::runCommand;
using testsupport::waitUntil;

// The Hotkeys pane's recorders have this size, and stand from the top down in
// the order of the hotkey table: "Clear clipboard" is the seventh.
constexpr int kRecorderWidth = 200;
constexpr int kRecorderHeight = 22;
constexpr size_t kClearClipboardRecorder = 6;
// The preferences window's toolbar buttons, left to right: "Hotkeys" is the fifth.
constexpr size_t kHotkeysButton = 4;

// The viewable window named exactly name and larger than a tray icon, or "".
std::string windowNamed(const std::string& name) {
    std::istringstream ids(runCommand({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"}, 5s).output);
    for (std::string id; std::getline(ids, id);) {
        std::string info = runCommand({"xwininfo", "-id", id}, 5s).output;
        std::smatch m;
        if (std::regex_search(info, m, std::regex(R"(Width:\s+(\d+))")) && std::stoi(m[1]) > 100) return id;
    }
    return {};
}

// The viewable windows inside window, with their places on the screen (in the
// order the server stacks them).
std::vector<Place> viewableChildren(const std::string& window) {
    std::string tree = runCommand({"xwininfo", "-tree", "-id", window}, 5s).output;
    static const std::regex line(R"((0x[0-9a-f]+) .*?\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))");
    std::vector<Place> out;
    std::istringstream lines(tree);
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        if (!std::regex_search(text, m, line) || m[1] == window) continue;
        std::string info = runCommand({"xwininfo", "-id", m[1]}, 5s).output;
        if (info.find("IsViewable") == std::string::npos) continue;
        out.push_back({std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[2]), std::stoi(m[3])});
    }
    return out;
}

class SettingsProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        TAVLO_SKIP_WITHOUT_DISPLAY(std::getenv("DISPLAY"), "needs an X server");
        TAVLO_SKIP_WITHOUT_TOOLS("openbox", "xdotool", "xclip", "xwininfo");
        openbox_ = testsupport::startOpenbox();
        ASSERT_TRUE(openbox_) << "openbox did not announce itself";
    }
    void TearDown() override {
        if (tavlo_) {
            tavlo_->signal(SIGTERM);
            tavlo_->wait(15s);
        }
    }

    static void key(const std::string& keys) { runCommand({"sh", "-c", "xdotool key --delay 60 $0", keys}, 10s); }
    static void click(const Place& place) {
        runCommand({"xdotool", "mousemove", "--sync", std::to_string(place.x + place.width / 3),
                    std::to_string(place.y + place.height / 2)},
                   5s);
        runCommand({"xdotool", "click", "1"}, 5s);
    }
    static std::string clipboard() {
        std::string text = runCommand({"sh", "-c", "xclip -o -selection clipboard 2>/dev/null; echo"}, 3s).output;
        if (!text.empty()) text.pop_back();
        return text;
    }
    std::string generalLog() {
        return runCommand({"sh", "-c", "cat \"$0\"/Logs/Tavlo/General/*.log 2>/dev/null", home_.dataHome().string()},
                          5s)
            .output;
    }
    size_t launches() {
        const std::string log = generalLog();
        size_t n = 0;
        for (size_t at = log.find(kLaunched); at != std::string::npos; at = log.find(kLaunched, at + 1)) ++n;
        return n;
    }
    // Starts the program and waits until its start-up is over (the hotkeys are
    // bound by then).
    void startTavlo() {
        const size_t before = launches();
        tavlo_ = ChildProcess::start({TAVLO_PROGRAM}, {{"QT_USE_NATIVE_WINDOWS", "1"}});
        ASSERT_TRUE(tavlo_);
        ASSERT_TRUE(waitUntil([&] { return launches() > before; }, 30s)) << "the program never finished launching";
    }
    static constexpr const char* kLaunched = "Application did finish launching";

    testsupport::TempHome home_;
    std::unique_ptr<ChildProcess> openbox_;
    std::unique_ptr<ChildProcess> tavlo_;
};

TEST_F(SettingsProgramTest, AHotkeyAndAPaneSettingChangedSurviveAKillASecondLater) {
    startTavlo();
    // The first launch shows the window; Ctrl+, opens the preferences on the
    // General pane, whose first control has the keyboard.
    ASSERT_TRUE(waitUntil([] { return !windowNamed("Tavlo").empty(); }, 30s)) << "no window";
    runCommand({"xdotool", "windowactivate", "--sync", windowNamed("Tavlo")}, 5s);
    key("ctrl+comma");
    ASSERT_TRUE(waitUntil([] { return !windowNamed("Preferences").empty(); }, 10s)) << "no preferences window";
    const std::string preferences = windowNamed("Preferences");
    runCommand({"xdotool", "windowactivate", "--sync", preferences}, 5s);
    // "Start Tavlo at login", "Hide clippings that are in lists", then "Keep duplicates".
    key("Tab Tab space");

    // The toolbar's buttons: the viewable windows at the top of the window of
    // one height, left to right.
    std::vector<Place> children = viewableChildren(preferences);
    ASSERT_FALSE(children.empty());
    const int top =
        std::min_element(children.begin(), children.end(), [](const Place& a, const Place& b) { return a.y < b.y; })->y;
    std::vector<Place> buttons;
    for (const Place& place : children)
        if (place.y > top && place.y < top + 12 && place.width < 200 && place.height > 30) buttons.push_back(place);
    std::sort(buttons.begin(), buttons.end(), [](const Place& a, const Place& b) { return a.x < b.x; });
    ASSERT_GT(buttons.size(), kHotkeysButton) << runCommand({"xwininfo", "-tree", "-id", preferences}, 5s).output;
    click(buttons[kHotkeysButton]);
    std::vector<Place> recorders;
    ASSERT_TRUE(waitUntil(
        [&] {
            recorders.clear();
            for (const Place& place : viewableChildren(preferences))
                if (place.width == kRecorderWidth && place.height == kRecorderHeight) recorders.push_back(place);
            return recorders.size() > kClearClipboardRecorder;
        },
        10s))
        << runCommand({"xwininfo", "-tree", "-id", preferences}, 5s).output;
    // A click starts recording; the combination is the new hotkey.
    std::sort(recorders.begin(), recorders.end(), [](const Place& a, const Place& b) { return a.y < b.y; });
    click(recorders[kClearClipboardRecorder]);
    key("super+shift+z");

    // Killed a moment later, with nothing written at a quit; nothing else
    // happens before, as a capture's save of the store or a use of the new
    // hotkey would write the settings files by the way.
    testsupport::pumpFor(1500ms);
    tavlo_->signal(SIGKILL);
    ASSERT_TRUE(tavlo_->wait(15s));
    tavlo_.reset();

    startTavlo();
    runCommand({"sh", "-c", "printf again | xclip -selection clipboard >/dev/null 2>&1"}, 10s);
    ASSERT_TRUE(waitUntil([] { return clipboard() == "again"; }, 10s));
    key("super+shift+z");
    EXPECT_TRUE(waitUntil([] { return clipboard().empty(); }, 10s)) << "the recorded hotkey clears after the restart";
    EXPECT_TRUE(foundation::UserDefaults::suite("group.com.tavlo.Tavlo")->boolForKey(TLUserDefaultsAllowDupes))
        << "the General pane's checkbox is kept";
}

}  // namespace settingsprogram
