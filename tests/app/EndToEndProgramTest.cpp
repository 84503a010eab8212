// The built program driven as a new user drives it, on the test's private X
// server under openbox, with a private session bus and a temporary home:
// texts copied with xclip, a stock xterm in front, the show hotkey, typing to
// search, Return pasting into the terminal, a numbered row copied, Escape;
// the numbered paste hotkey and the window's Ctrl+V pasting into the xterm,
// which leave in PRIMARY what was selected there before and no secret, and
// an image pasted into a rich-text editor;
// Backspace held past the end of a search; a row dragged onto another
// program's window while the window steps aside; the first paste with no
// paste helper, which installs it, says so and pastes.
// The same on the test run's store of 100,000 clippings, and the inputs the
// panel must survive: a held, repeating Ctrl+1 and a huge clipboard offer
// under the application menu.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "kit/TLUserDefaultsKeys.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NotificationRecorder.h"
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
using testsupport::Place;
using testsupport::activeWindow;
using testsupport::browserWindow;
using testsupport::firstLine;
using testsupport::runCommand;
using testsupport::terminalWindow;
using testsupport::waitUntil;

class EndToEndProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        TAVLO_SKIP_WITHOUT_DISPLAY(std::getenv("DISPLAY"), "needs an X server");
        TAVLO_SKIP_WITHOUT_TOOLS("openbox", "xterm", "xdotool", "xclip", "xset");
        openbox_ = testsupport::startOpenbox();
        ASSERT_TRUE(openbox_) << "openbox did not announce itself";
    }
    void TearDown() override {
        if (tavlo_) {
            tavlo_->signal(SIGTERM);
            EXPECT_EQ(tavlo_->wait(15s), 0) << "the program ends cleanly";
        }
        if (xterm_) {
            // Gone before the next case starts its own: its window and its
            // hold on the X server end with it.
            xterm_->signal(SIGTERM);
            xterm_->wait(10s);
        }
    }

    static void key(const std::string& keys) { runCommand({"sh", "-c", "xdotool key --delay 60 $0", keys}, 10s); }
    static void copy(const std::string& text) {
        runCommand({"sh", "-c", "printf '%s' \"$0\" | xclip -selection clipboard >/dev/null 2>&1", text}, 10s);
    }
    // The clipboard's text; a line ends it, as a last line without one would be lost.
    static std::string clipboard() {
        std::string text = runCommand({"sh", "-c", "xclip -o -selection clipboard; echo"}, 3s).output;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // The PRIMARY selection's text, as a middle click would paste it (nothing without an owner).
    static std::string primary() {
        std::string text = runCommand({"sh", "-c", "xclip -o -selection primary 2>/dev/null; echo"}, 3s).output;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // Each text copied with xclip, once Tavlo has saved the one before.
    void copyAndWaitForCapture(std::initializer_list<const char*> texts) {
        for (const char* text : texts) {
            copy(text);
            ASSERT_TRUE(waitUntil(
                [&] {
                    return query("SELECT count(*) FROM Clipping WHERE text = '" + std::string(text) + "'") == "1\n";
                },
                10s))
                << text << " captured";
        }
    }
    std::string query(const std::string& sql) {
        return runCommand({"sqlite3", (home_.dataHome() / "Tavlo/datastore").string(), sql}, 10s).output;
    }
    std::string written() {
        std::ifstream in(out_);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // First-run settings are the program's own; these come first and stay.
    // Without pasteHelper the scripts folder starts empty.
    void seedSettings(int64_t historyLimit = 0, bool pasteHelper = true) {
        auto suite = foundation::UserDefaults::suite("group.com.tavlo.Tavlo");
        suite->setInteger(3, TLUserDefaultsReturnActionKey);
        suite->setBool(false, TLUserDefaultsCopyPasteClosesWindow);
        if (historyLimit > 0) {
            // A first run would set the limit to 100 and trim the history to
            // it: these settings are those of a user who raised it.
            suite->setBool(true, TLUserDefaultsInitialized);
            suite->setInteger(historyLimit, TLUserDefaultsClipboardSize);
            suite->setBool(true, TLUserDefaultsCaptureClipboard);
            suite->setBool(true, TLUserDefaultsShowsMenuBarIcon);
            suite->setBool(true, TLUserDefaultsWindowIsDetached);
            suite->setBool(false, TLUserDefaultsHideWindowOnLaunchKey);
            suite->setObject(foundation::PlistValue(std::string("{{20, 20}, {360, 600}}")), TLUserDefaultsWindowFrame);
        }
        ASSERT_TRUE(suite->synchronize());
        if (!pasteHelper) return;
        // The paste script, as the General pane installs it from the bundle.
        const fs::path script = fs::path(TAVLO_PROGRAM).parent_path().parent_path() / "Resources/Paste.scpt";
        fs::create_directories(foundation::Paths::applicationScripts());
        fs::copy_file(script, foundation::Paths::applicationScripts() / "Paste.scpt");
        fs::permissions(foundation::Paths::applicationScripts() / "Paste.scpt", fs::perms(0700));
    }
    void startTavlo() {
        tavlo_ = ChildProcess::start({TAVLO_PROGRAM});
        ASSERT_TRUE(tavlo_);
        ASSERT_TRUE(waitUntil([] { return !browserWindow().empty(); }, 30s)) << "no window";
        // The hotkeys are bound once start-up is over.
        ASSERT_TRUE(
            waitUntil([&] { return generalLog().find("Application did finish launching") != std::string::npos; }, 30s));
    }
    std::string pasteboardLog() {
        return runCommand({"sh", "-c", "cat \"$0\"/Logs/Tavlo/Pasteboard/*.log 2>/dev/null", home_.dataHome().string()},
                          5s)
            .output;
    }
    std::string generalLog() {
        return runCommand({"sh", "-c", "cat \"$0\"/Logs/Tavlo/General/*.log 2>/dev/null", home_.dataHome().string()},
                          5s)
            .output;
    }
    // The terminal the user pastes into (testsupport::startCatTerminal).
    void startTerminal() {
        out_ = home_.root() / "out";
        xterm_ = testsupport::startCatTerminal(out_);
        ASSERT_TRUE(xterm_) << "an xterm whose shell keeps what arrives";
    }
    static bool browserHasFocus() {
        std::string browser = browserWindow();
        return !browser.empty() && activeWindow() == browser;
    }
    // The hotkey that shows the window, pressed over the terminal.
    void showWithHotkey(std::chrono::milliseconds limit = 10s) {
        key("super+shift+c");
        ASSERT_TRUE(waitUntil(browserHasFocus, limit)) << "the window shows with the keyboard";
    }
    // The keys paste into the terminal, which then holds all it was given, and
    // keeps the keyboard once the paste is over.
    void pasteExpecting(const std::string& keys, const std::string& all) {
        const size_t finished = count(generalLog(), kPasteFinished);
        key(keys);
        EXPECT_TRUE(waitUntil([&] { return written() == all; }, 15s)) << "[" << written() << "]";
        EXPECT_TRUE(waitUntil([&] { return count(generalLog(), kPasteFinished) > finished; }, 15s));
        EXPECT_FALSE(waitUntil(browserHasFocus, 2s)) << "the keyboard went back to Tavlo's window";
        EXPECT_EQ(activeWindow(), terminalWindow());
        EXPECT_EQ(written(), all) << "exactly that, once";
    }
    // Return pastes the selected row into the terminal; the window stays.
    void pasteSelectedRowExpecting(const std::string& text) {
        pasteExpecting("Return", text);
        EXPECT_FALSE(browserWindow().empty());
    }
    static size_t count(const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
    // The window taken back into use with the pointer's click, as a person would.
    void focusBrowser() {
        runCommand({"xdotool", "windowactivate", "--sync", browserWindow()}, 5s);
        ASSERT_TRUE(waitUntil(browserHasFocus, 10s));
    }
    static constexpr const char* kPasteFinished = "The paste script finished";
    static constexpr const char* kPrimaryRead = "PRIMARY lent for a paste was read: taken back";

    testsupport::TempHome home_;
    std::unique_ptr<ChildProcess> openbox_;
    std::unique_ptr<ChildProcess> tavlo_;
    std::unique_ptr<ChildProcess> xterm_;
    fs::path out_;
};

TEST_F(EndToEndProgramTest, CopiedTextsAreFoundPastedIntoTheTerminalAndCopiedByNumber) {
    seedSettings();
    startTavlo();
    copyAndWaitForCapture({"alpha one", "beta two", "gamma three"});
    startTerminal();
    showWithHotkey();

    runCommand({"xdotool", "type", "--delay", "80", "gam"}, 10s);
    key("Down");
    pasteSelectedRowExpecting("gamma three");

    EXPECT_EQ(query("SELECT count(*) FROM Clipping"), "3\n");
    EXPECT_EQ(query("SELECT text FROM Clipping ORDER BY tavloDate DESC LIMIT 1"), "gamma three\n");

    // Back in the window, the search ends and Ctrl+2 copies row 1.
    focusBrowser();
    key("Escape");
    key("ctrl+2");
    EXPECT_TRUE(waitUntil([] { return clipboard() == "beta two"; }, 5s)) << clipboard();
    key("Escape");
    EXPECT_TRUE(waitUntil([] { return browserWindow().empty(); }, 5s)) << "Escape closes the window";
    EXPECT_EQ(query("SELECT count(*) FROM Clipping"), "3\n") << "our own writes are no new clippings";
}

// The paste keys a stock xterm pastes with: the numbered paste hotkey pressed
// over it, and Ctrl+V in the window, each put their clipping into it.
TEST_F(EndToEndProgramTest, TheNumberedPasteHotkeyAndTheWindowsCtrlVPasteIntoAStockXterm) {
    seedSettings();
    startTavlo();
    copyAndWaitForCapture({"first text", "second text"});
    startTerminal();
    pasteExpecting("super+alt+shift+2", "first text");

    // The paste moved "first text" to the top; the search finds the other.
    showWithHotkey();
    runCommand({"xdotool", "type", "--delay", "80", "second"}, 10s);
    key("Down");
    pasteExpecting("ctrl+v", "first textsecond text");
    EXPECT_FALSE(browserWindow().empty()) << "the window stays";
}

// xterm pastes PRIMARY with Shift+Insert: the paste lends it the clipboard's
// text for that paste only, and PRIMARY has again the text the user had
// selected in another program, so a middle click later pastes that.
TEST_F(EndToEndProgramTest, APasteIntoAStockXtermLeavesPrimaryWithWhatWasSelectedBefore) {
    seedSettings();
    startTavlo();
    copyAndWaitForCapture({"pasted once"});
    startTerminal();
    runCommand({"sh", "-c", "printf 'selected elsewhere' | xclip -selection primary >/dev/null 2>&1"}, 10s);
    ASSERT_TRUE(waitUntil([] { return primary() == "selected elsewhere"; }, 5s));
    pasteExpecting("super+alt+shift+1", "pasted once");
    // Taken back because the terminal read it, not for the time.
    EXPECT_TRUE(waitUntil([&] { return count(pasteboardLog(), kPrimaryRead) == 1; }, 10s)) << pasteboardLog();
    EXPECT_TRUE(waitUntil([] { return primary() == "selected elsewhere"; }, 10s)) << primary();
    EXPECT_EQ(clipboard(), "pasted once");
    // A middle click in the terminal pastes the earlier selection.
    runCommand({"xdotool", "mousemove", "--window", terminalWindow(), "40", "40", "click", "2"}, 5s);
    EXPECT_TRUE(waitUntil([&] { return written() == "pasted onceselected elsewhere"; }, 10s)) << written();
}

// A password manager's secret on the clipboard, marked with its hint, and an
// empty history: "paste next" pastes it into the terminal where the user
// asked, but PRIMARY does not keep it once the manager has cleared the
// clipboard, and no clipping holds it.
TEST_F(EndToEndProgramTest, ASecretPastedWithPasteNextStaysNeitherInPrimaryNorInTheHistory) {
    seedSettings();
    startTavlo();
    startTerminal();
    auto manager = ChildProcess::start({TAVLO_CLIPBOARD_TEST_OWNER, "--target", "UTF8_STRING=hunter2 secret",
                                        "--target", "x-kde-passwordManagerHint=secret"});
    ASSERT_TRUE(manager);
    ASSERT_TRUE(manager->waitForLine("ready", 10s));
    pasteExpecting("super+alt+shift+bracketright", "hunter2 secret");
    EXPECT_TRUE(waitUntil([&] { return count(pasteboardLog(), kPrimaryRead) == 1; }, 10s)) << pasteboardLog();
    manager.reset();  // the manager clears the clipboard
    EXPECT_TRUE(waitUntil([] { return primary().find("hunter2") == std::string::npos; }, 10s)) << primary();
    EXPECT_EQ(query("SELECT count(*) FROM Clipping"), "0\n");
}

// An image pasted with the numbered paste hotkey into another program's
// rich-text editor arrives as the picture itself, not as a file's address;
// the file the paste offers beside it for other programs is still there after
// the program was started again (which empties its temporary folder).
TEST_F(EndToEndProgramTest, AnImagePastedIntoAnEditorArrivesAsItselfAndTheFileItOffersStays) {
    seedSettings();
    startTavlo();
    // A red PNG of 4 x 4 pixels, copied by another program.
    const auto png = foundation::Data::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAYAAACp8Z5+AAAACXBIWXMAAA9hAAAPYQGoP6dpAAAAFUlEQVQImWP8z8DwnwEJMDGgAcIC"
        "AIPRAgYB10WCAAAAAElFTkSuQmCC");
    ASSERT_TRUE(png);
    const fs::path file = home_.root() / "red.png";
    ASSERT_TRUE(png->writeToFile(file));
    runCommand({"sh", "-c", "xclip -selection clipboard -t image/png -i \"$0\" >/dev/null 2>&1", file.string()}, 10s);
    ASSERT_TRUE(
        waitUntil([&] { return query("SELECT count(*) FROM Clipping WHERE image = 'public.png'") == "1\n"; }, 10s));
    copyAndWaitForCapture({"after the image"});

    auto editor = ChildProcess::start({TAVLO_PASTE_EDITOR, "600", "500", "400", "300"});
    ASSERT_TRUE(editor);
    ASSERT_TRUE(editor->waitForLine("ready", 15s));
    std::string window;
    ASSERT_TRUE(waitUntil(
        [&] {
            window =
                firstLine(runCommand({"xdotool", "search", "--onlyvisible", "--name", "^paste editor$"}, 5s).output);
            return !window.empty();
        },
        10s));
    runCommand({"xdotool", "windowactivate", "--sync", window}, 5s);
    ASSERT_TRUE(waitUntil([&] { return activeWindow() == window; }, 5s));
    key("super+alt+shift+2");
    EXPECT_TRUE(editor->waitForLine("image 4x4", 15s)) << "the picture itself";
    EXPECT_TRUE(editor->waitForLine("text ", 5s)) << "and no text beside it";

    // The file other programs are offered, as a file manager would take it.
    std::string list = runCommand({"xclip", "-o", "-selection", "clipboard", "-t", "text/uri-list"}, 5s).output;
    auto link = foundation::URL::parse(firstLine(list.substr(0, list.find('\r'))));
    ASSERT_TRUE(link) << list;
    const fs::path offered = link->filePath();
    EXPECT_EQ(foundation::Data::contentsOfFile(offered).value(), *png) << offered;
    tavlo_->signal(SIGTERM);
    ASSERT_EQ(tavlo_->wait(15s), 0);
    // Started again; its window stays hidden this time.
    tavlo_ = ChildProcess::start({TAVLO_PROGRAM});
    ASSERT_TRUE(tavlo_);
    ASSERT_TRUE(waitUntil([&] { return count(generalLog(), "Application did finish launching") == 2; }, 30s));
    EXPECT_TRUE(fs::exists(offered)) << offered << " went with the launch";
}

// Backspace held in a search past its last character: the search ends, the
// list takes the keyboard and the key's repeats go on arriving, but they
// delete nothing.
TEST_F(EndToEndProgramTest, BackspaceHeldPastTheEndOfASearchDeletesNothing) {
    seedSettings();
    startTavlo();
    copyAndWaitForCapture({"alpha", "beta"});
    runCommand({"xdotool", "windowactivate", "--sync", browserWindow()}, 5s);
    ASSERT_TRUE(waitUntil(browserHasFocus, 5s));
    runCommand({"xdotool", "type", "--delay", "80", "beta"}, 10s);
    // Repeating at 50 Hz after 200 ms: the four characters go in a quarter
    // of a second, and a hundred repeats follow them.
    runCommand({"xset", "r", "rate", "200", "50"}, 5s);
    runCommand({"sh", "-c", "xdotool keydown BackSpace; sleep 2.5; xdotool keyup BackSpace"}, 20s);
    // Ctrl+1 after them copies the first row: the repeats before it are through.
    key("ctrl+1");
    EXPECT_TRUE(waitUntil([] { return clipboard() == "beta"; }, 5s)) << clipboard();
    EXPECT_EQ(query("SELECT count(*) FROM Clipping"), "2\n");
    ASSERT_TRUE(waitUntil(browserHasFocus, 5s)) << "the window is still there";
}

// A row dragged with the pointer onto another program's window, with the
// drag option that hides the window and shows it again: the window steps
// aside once the pointer leaves it, the other program receives the text, and
// the window returns after the drop.
TEST_F(EndToEndProgramTest, ARowDraggedOutHidesTheWindowDeliversItsTextAndTheWindowReturns) {
    seedSettings(100);
    auto suite = foundation::UserDefaults::suite("group.com.tavlo.Tavlo");
    suite->setInteger(2, TLUserDefaultsDragAction);
    ASSERT_TRUE(suite->synchronize());
    startTavlo();
    copy("dragged text");
    ASSERT_TRUE(
        waitUntil([&] { return query("SELECT count(*) FROM Clipping WHERE text = 'dragged text'") == "1\n"; }, 10s));
    auto target = ChildProcess::start({TAVLO_DROP_WINDOW, "600", "100", "300", "300"});
    ASSERT_TRUE(target);
    ASSERT_TRUE(target->waitForLine("ready", 15s));
    ASSERT_FALSE(browserWindow().empty());
    // The window stands at (20, 20): its first row lies under the header.
    // Pressed, moved past the drag distance, carried out of the window and
    // held over the other program before it is let go.
    auto hand = ChildProcess::start({"sh", "-c",
                                     "xdotool mousemove 120 95 mousedown 1 sleep 0.3 mousemove 140 115 sleep 0.3 "
                                     "mousemove 700 200 sleep 0.3 mousemove 750 250 sleep 1.5 mouseup 1"});
    ASSERT_TRUE(hand);
    EXPECT_TRUE(waitUntil([] { return browserWindow().empty(); }, 5s)) << "the window steps aside during the drag";
    EXPECT_TRUE(target->waitForLine("text dragged text", 15s));
    EXPECT_EQ(hand->wait(10s), 0);
    EXPECT_TRUE(waitUntil([] { return !browserWindow().empty(); }, 5s)) << "the window returns after the drop";
}

TEST_F(EndToEndProgramTest, TheLongHistoryShowsItsFirstRowsAndPastes) {
    const fs::path container = home_.dataHome() / "Tavlo";
    fs::create_directories(container);
    for (const auto& file : fs::directory_iterator(TAVLO_HISTORY_STORE))
        fs::copy_file(file.path(), container / file.path().filename());
    seedSettings(100000);
    startTavlo();
    // The user turns to the terminal a moment after the launch: a hotkey
    // within about a second of it can find the window still counting itself
    // key, and hide it instead.
    std::this_thread::sleep_for(3s);
    startTerminal();
    // A sanitized build reads the long history for a while: a generous limit.
    showWithHotkey(30s);
    key("Down Up");  // the first row selected, whichever row was current
    pasteSelectedRowExpecting("History clipping 99999 of the generated store");
    focusBrowser();
    key("ctrl+2");
    EXPECT_TRUE(waitUntil([] { return clipboard() == "History clipping 99998 of the generated store"; }, 5s))
        << clipboard();
    EXPECT_EQ(query("SELECT count(*) FROM Clipping"), "100000\n");
}

// No paste helper yet: the first paste installs the one the program carries
// without asking, says so in a notification, and pastes into the terminal,
// which keeps the keyboard.
TEST_F(EndToEndProgramTest, TheFirstPasteInstallsTheHelperSaysSoAndPastesIntoTheTerminal) {
    auto recorder = testsupport::NotificationRecorder::start();
    ASSERT_TRUE(recorder) << "no private session bus";
    seedSettings(0, false);
    const fs::path helper = foundation::Paths::applicationScripts() / "Paste.scpt";
    ASSERT_FALSE(fs::exists(helper));
    startTavlo();
    copy("first paste");
    ASSERT_TRUE(
        waitUntil([&] { return query("SELECT count(*) FROM Clipping WHERE text = 'first paste'") == "1\n"; }, 10s));
    startTerminal();
    // The window the launch showed, taken into use after the terminal.
    focusBrowser();
    key("Down Up");
    pasteSelectedRowExpecting("first paste");
    EXPECT_TRUE(fs::exists(helper));
    auto told = [&] {
        int n = 0;
        for (const auto& call : recorder->calls())
            if (call.method == "Notify" && call.title == "Paste Helper Installed") ++n;
        return n;
    };
    EXPECT_TRUE(waitUntil([&] { return told() == 1; }, 5s)) << ::testing::PrintToString(recorder->lines());
}

TEST_F(EndToEndProgramTest, AHeldRepeatingCtrl1AndAHugeOfferUnderTheApplicationMenu) {
    seedSettings();
    startTavlo();
    copyAndWaitForCapture({"first", "second"});
    runCommand({"xdotool", "windowactivate", "--sync", browserWindow()}, 5s);
    ASSERT_TRUE(waitUntil(browserHasFocus, 5s));

    // Ctrl+1 held for 5 s, repeating at 50 Hz.
    runCommand({"xset", "r", "rate", "200", "50"}, 5s);
    runCommand({"sh", "-c", "xdotool keydown ctrl+1; sleep 5; xdotool keyup 1 keyup ctrl"}, 20s);
    EXPECT_TRUE(waitUntil([] { return clipboard() == "second"; }, 5s)) << clipboard();
    EXPECT_EQ(query("SELECT count(*) FROM Clipping"), "2\n");
    ASSERT_TRUE(waitUntil(browserHasFocus, 5s)) << "the window is still there";

    // Another client offers 200 MB: the settings button's menu opens at once.
    auto owner = ChildProcess::start({TAVLO_CLIPBOARD_TEST_OWNER, "--huge", "UTF8_STRING=209715200"});
    ASSERT_TRUE(owner);
    ASSERT_TRUE(owner->waitForLine("ready", 10s));
    // xdotool's search ends with an X error when a window it walks goes away
    // meanwhile (the owner's, xclip's): looked for again.
    std::string browser;
    ASSERT_TRUE(waitUntil([&] { return !(browser = browserWindow()).empty(); }, 5s));
    std::string info = runCommand({"xwininfo", "-id", browser}, 5s).output;
    auto number = [&](const char* label) {
        std::smatch m;
        return std::regex_search(info, m, std::regex(std::string(label) + R"(:\s+(-?\d+))")) ? std::stoi(m[1]) : 0;
    };
    const int x = number("Absolute upper-left X") + number("Width") - 22;
    const int y = number("Absolute upper-left Y") + 22;
    auto menuShown = [] {
        for (const auto& [id, place] : testsupport::tavloWindows())
            if (place.width > 48 &&
                runCommand({"sh", "-c",
                            "xwininfo -id " + id + " | grep IsViewable -A20 | grep -q 'Override Redirect State: yes'"},
                           5s)
                        .status == 0)
                return true;
        return false;
    };
    runCommand({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}, 5s);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitUntil(menuShown, 5s)) << runCommand({"xwininfo", "-root", "-tree"}, 5s).output;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    key("Escape");
    owner.reset();
}

}  // namespace
