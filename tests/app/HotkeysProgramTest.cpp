// The built program's global hotkeys right after it starts, on the test's
// private X server under openbox: Tavlo quit and started again twenty times,
// and at each start, as soon as it answers on the session bus, the show
// hotkey shows the window and the numbered paste hotkey pastes into a stock
// xterm. Which of the two comes first alternates, so each is pressed the
// moment the bus answers ten times.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kit/TLUserDefaultsKeys.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RequireDisplay.h"
#include "tests/support/RequireTools.h"
#include "tests/support/TavloWindows.h"
#include "tests/support/TempHome.h"
#include "tests/support/Wait.h"
#include "tests/support/WindowManager.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::activateTerminal;
using testsupport::browserWindow;
using testsupport::runCommand;
using testsupport::waitUntil;

constexpr const char* kText = "pasted at start";

class HotkeysProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        TAVLO_SKIP_WITHOUT_DISPLAY(std::getenv("DISPLAY"), "needs an X server");
        TAVLO_SKIP_WITHOUT_TOOLS("openbox", "xterm", "xdotool", "xclip", "gdbus");
        openbox_ = testsupport::startOpenbox();
        ASSERT_TRUE(openbox_) << "openbox did not announce itself";
    }
    void TearDown() override {
        if (tavlo_) quitTavlo();
        if (xterm_) xterm_->signal(SIGTERM);
    }

    static void key(const std::string& keys) { runCommand({"xdotool", "key", keys}, 10s); }
    // What a person's check asks: the application's object on the bus.
    static bool answersOnTheBus() {
        return runCommand({"sh", "-c", "gdbus introspect -e -d com.tavlo.Tavlo -o /com/tavlo/Tavlo 2>/dev/null"}, 5s)
                   .status == 0;
    }
    std::string written() {
        std::ifstream in(out_);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    void startTavlo() {
        tavlo_ = ChildProcess::start({TAVLO_PROGRAM});
        ASSERT_TRUE(tavlo_);
        ASSERT_TRUE(waitUntil(answersOnTheBus, 30s)) << "Tavlo never answered on the bus";
    }
    // Quits as the session does, and waits until the process is gone.
    void quitTavlo() {
        tavlo_->signal(SIGTERM);
        EXPECT_EQ(tavlo_->wait(15s), 0) << "the program ends cleanly";
        tavlo_.reset();
    }
    // The settings of a user who uses the paste hotkey: the paste helper in
    // place, and the window left where the first launch puts it.
    void seedSettings() {
        auto suite = foundation::UserDefaults::suite("group.com.tavlo.Tavlo");
        suite->setBool(false, TLUserDefaultsCopyPasteClosesWindow);
        ASSERT_TRUE(suite->synchronize());
        const fs::path script = fs::path(TAVLO_PROGRAM).parent_path().parent_path() / "Resources/Paste.scpt";
        fs::create_directories(foundation::Paths::applicationScripts());
        fs::copy_file(script, foundation::Paths::applicationScripts() / "Paste.scpt");
        fs::permissions(foundation::Paths::applicationScripts() / "Paste.scpt", fs::perms(0700));
    }
    // The terminal the paste hotkey pastes into (testsupport::startCatTerminal).
    void startTerminal() {
        out_ = home_.root() / "out";
        xterm_ = testsupport::startCatTerminal(out_);
        ASSERT_TRUE(xterm_) << "an xterm whose shell keeps what arrives";
    }
    void showByHotkey(int start) {
        key("super+shift+c");
        ASSERT_TRUE(waitUntil([] { return !browserWindow().empty(); }, 10s)) << "start " << start << ": no window";
    }
    void pasteByHotkey(int start, const std::string& before) {
        key("super+alt+shift+1");
        ASSERT_TRUE(waitUntil([&] { return written() == before + kText; }, 15s))
            << "start " << start << ": [" << written() << "]";
    }

    testsupport::TempHome home_;
    std::unique_ptr<ChildProcess> openbox_;
    std::unique_ptr<ChildProcess> tavlo_;
    std::unique_ptr<ChildProcess> xterm_;
    fs::path out_;
};

TEST_F(HotkeysProgramTest, EveryHotkeyIsInForceOnceTavloAnswersOnTheBus) {
    seedSettings();
    // The first launch saves the text the paste hotkey pastes.
    startTavlo();
    runCommand({"sh", "-c", "printf '%s' \"$0\" | xclip -selection clipboard >/dev/null 2>&1", kText}, 10s);
    ASSERT_TRUE(waitUntil(
        [&] {
            return runCommand({"sqlite3", (home_.dataHome() / "Tavlo/datastore").string(),
                               "SELECT count(*) FROM Clipping WHERE text = '" + std::string(kText) + "'"},
                              10s)
                       .output == "1\n";
        },
        10s))
        << "captured";
    quitTavlo();
    startTerminal();

    std::string pasted;
    for (int start = 1; start <= 20; ++start) {
        ASSERT_TRUE(activateTerminal());
        startTavlo();
        if (start % 2) {
            pasteByHotkey(start, pasted);
            pasted += kText;
            showByHotkey(start);
        } else {
            showByHotkey(start);
            key("Escape");
            ASSERT_TRUE(waitUntil([] { return browserWindow().empty(); }, 10s)) << "Escape closes the window";
            ASSERT_TRUE(activateTerminal());
            pasteByHotkey(start, pasted);
            pasted += kText;
        }
        quitTavlo();
    }
}

}  // namespace
