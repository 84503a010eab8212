// The panel's copy and paste: the paste into the window before ours through
// the paste script, on the virtual clock with a scripted front application
// and keyboard (real scripts, run as the program runs them).
#include <QCoreApplication>
#include <QMimeData>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "kit/TLMacPasteboard.h"
#include "kit/TLPasteScript.h"
#include "kit/TLPasteboardManager.h"
#include "kit/TLUserDefaultsKeys.h"
#include "logging/LKLog.h"
#include "logging/TLLog.h"
#include "platform/desktop/Alert.h"
#include "platform/desktop/Animator.h"
#include "platform/desktop/MemoryPasteboard.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/TypeIdentifier.h"
#include "platform/store/Statement.h"
#include "platform/desktop/Menu.h"
#include "tests/ViewController/ClippingsPanelFixture.h"
#include "ViewController/TLClippingsDropTarget.h"
#include "ViewController/TLClippingsListDrop.h"
#include "ViewController/TLClippingsPaster.h"
#include "ViewController/TLClippingsSearch.h"
#include "ViewController/TLClippingsSelectionMenus.h"
#include "ViewController/TLClippingsSheets.h"
#include "tests/logging/RecordingLogger.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeFrontApplication.h"
#include "tests/support/RecordingWorkspace.h"
#include "tests/support/Wait.h"

namespace {

using namespace panelTest;
using namespace std::chrono_literals;

// The fixture records the order of window events in events_ ("resign", "activate", "regain"), the
// virtual time of the fake front application's activation, and every error-level log message with
// its context; the panel reads its keyboard modifiers from modifiers_, so a test can hold or
// release keys between clock steps.
class ClippingsPanelPasteTest : public ClippingsPanelTest {
protected:
    void SetUp() override {
        ClippingsPanelTest::SetUp();
        TLSettings()->setInteger(100, TLUserDefaultsClipboardSize);
        desktop::Animator::setInstant(true);
        useMemoryClipboard(front_);
        // The last foreign window is what a paste activates; a test that sets it to nullopt has no
        // window to paste into.
        front_->setLastForeign(desktop::AppIdentity{"org.example.Editor", "Editor", 42});
        front_->setOnActivate([this] {
            events_.push_back("activate");
            activatedAt_ = dispatch::Clock::now();
        });
        panelConfiguration_.keyboardModifiers = [this] { return modifiers_; };
        auto& center = foundation::NotificationCenter::defaultCenter();
        tokens_.push_back(center.addObserver(TLPanelTemporarilyResignKey, nullptr,
                                             [this](const foundation::Notification&) { events_.push_back("resign"); }));
        tokens_.push_back(center.addObserver(TLPanelRegainKeyWindow, nullptr,
                                             [this](const foundation::Notification&) { events_.push_back("regain"); }));
        logger_ = std::make_shared<RecordingLogger>();
        // The lock is needed because errorsIn reads errors_ under the same mutex; only error-level
        // messages are kept.
        logger_->onMessage = [this](const LKLogMessage& message) {
            std::lock_guard lock(errorsMutex_);
            if (message.flag() == LKLogFlagError) errors_.emplace_back(message.context(), message.message());
        };
        LKLog::addLogger(logger_);
    }
    void TearDown() override {
        // A script still running when the test's folders go fails, and its
        // error would land in the next test's log.
        EXPECT_TRUE(waitFor([] { return TLPasteScript::runningCount() == 0; })) << "a paste script still runs";
        while (desktop::Alert::answerShown(1)) dispatch::MainQueue::runUntilIdle();
        // Observers and the logger are removed before the panel and configuration go, because
        // their callbacks and the keyboardModifiers lambda capture this; the animator is made
        // non-instant again only after the base teardown.
        for (auto token : tokens_) foundation::NotificationCenter::defaultCenter().removeObserver(token);
        LKLog::flushLog();
        RecordingLogger::removeAndWait(logger_);
        if (panel_) drain();
        panel_.reset();
        panelConfiguration_ = {};
        manager_.reset();
        ClippingsPanelTest::TearDown();
        desktop::Animator::setInstant(false);
    }

    // A script in the scripts folder, as the user's installer would leave it.
    void installScript(const std::string& body, fs::perms mode = fs::perms(0700)) {
        fs::create_directories(foundation::Paths::applicationScripts());
        // The shebang line lets the script run as a shell script; the default mode 0700 gives the
        // owner read, write and execute and no one else any access.
        std::ofstream(TLPasteScript::scriptPath()) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(TLPasteScript::scriptPath(), mode);
    }
    // Runs the main thread's events until the condition holds (real time: a
    // script is a real process).
    bool waitFor(const std::function<bool()>& condition, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        return testsupport::waitUntil(condition, timeout);
    }
    bool regained() const { return std::count(events_.begin(), events_.end(), "regain") > 0; }
    // The log is flushed first so that messages still queued reach the recording logger before
    // errors_ is read.
    std::vector<std::string> errorsIn(int64_t context) {
        LKLog::flushLog();
        std::lock_guard lock(errorsMutex_);
        std::vector<std::string> out;
        for (auto& [c, text] : errors_)
            if (c == context) out.push_back(text);
        return out;
    }

    std::shared_ptr<testsupport::FakeFrontApplication> front_ = std::make_shared<testsupport::FakeFrontApplication>();
    Qt::KeyboardModifiers modifiers_ = Qt::NoModifier;
    std::vector<std::string> events_;
    double activatedAt_ = -1;
    std::vector<foundation::NotificationCenter::Token> tokens_;
    std::shared_ptr<RecordingLogger> logger_;
    std::mutex errorsMutex_;
    std::vector<std::pair<int64_t, std::string>> errors_;
};

TEST_F(ClippingsPanelPasteTest, KeysHeldHoldThePasteUntilTheFirstCheckAfterTheirRelease) {
    installScript("exit 0");
    Panel& panel = makePanel();
    const double start = dispatch::Clock::now();
    modifiers_ = Qt::ControlModifier;
    panel.pasteInActiveApp(true);
    // Each block runs at its own time, the later ones it schedules too.
    auto runUntil = [&](double t) {
        while (auto next = dispatch::Clock::nextDeadline()) {
            if (*next > start + t) break;
            advance(std::max(0.0, *next - dispatch::Clock::now()));
        }
        advance(std::max(0.0, start + t - dispatch::Clock::now()));
    };
    runUntil(0.6);
    modifiers_ = Qt::NoModifier;  // released 0.6 s after the paste was asked for
    runUntil(1.2);
    // Checks at 0, 0.25, 0.5 (held) and 0.75 (released), then 0.05 s.
    EXPECT_NEAR(activatedAt_ - start, 0.8, 1e-6);
    // The script is a real process, so the return is waited for in real time; the expected order
    // shows the panel stepping back before the other application is activated.
    ASSERT_TRUE(waitFor([this] { return regained(); }));
    EXPECT_EQ(events_, (std::vector<std::string>{"resign", "activate", "regain"}));
    EXPECT_TRUE(errorsIn(TLLogContextGeneral).empty());
}

// Each row asks for a paste without stepping back; a modifier that delays the paste allows no
// activation at kPasteDelay, and in every row exactly one activation follows once the keys are
// released and 0.3 s pass.
TEST_F(ClippingsPanelPasteTest, OnlyShiftCtrlAltAndSuperHoldThePaste) {
    installScript("exit 0");
    Panel& panel = makePanel();
    const struct {
        const char* name;
        Qt::KeyboardModifiers held;
        bool delays;
    } rows[] = {
        {"nothing", Qt::NoModifier, false},
        {"the keypad (Num Lock)", Qt::KeypadModifier, false},
        {"the group switch", Qt::GroupSwitchModifier, false},
        {"Shift", Qt::ShiftModifier, true},
        {"Ctrl", Qt::ControlModifier, true},
        {"Alt", Qt::AltModifier, true},
        {"Super", Qt::MetaModifier, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        modifiers_ = row.held;
        int before = front_->activations();
        panel.pasteInActiveApp(false);
        advance(TLClippingsPaster::kPasteDelay);
        EXPECT_EQ(front_->activations() - before, row.delays ? 0 : 1);
        modifiers_ = Qt::NoModifier;
        advance(0.3);
        EXPECT_EQ(front_->activations() - before, 1);
    }
    // Because every paste here is asked for with false, not one resign notification is expected.
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "resign"), 0) << "the window was not to step back";
}

// The script's standard error text ends up inside the logged error together with its exit status,
// and exactly one error is expected; the window regains key even though the script failed.
TEST_F(ClippingsPanelPasteTest, AFailingScriptIsLoggedAndTheWindowStillReturns) {
    installScript("echo 'no keyboard' >&2; exit 1");
    Panel& panel = makePanel();
    panel.pasteInActiveApp(true);
    advance(TLClippingsPaster::kPasteDelay);
    ASSERT_TRUE(waitFor([this] { return regained(); }));
    EXPECT_EQ(events_, (std::vector<std::string>{"resign", "activate", "regain"}));
    auto errors = errorsIn(TLLogContextGeneral);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], std::string(TLClippingsPaster::kCompletionName) +
                             " AppleScript task error = Error Domain=NSCocoaErrorDomain Code=4 "
                             "\"The paste script exited with status 1. no keyboard\"");
}

// The timeout runs on the virtual clock: 0.1 s before kTimeoutSeconds there is still no regain,
// and the last 0.1 s stops the script, which logs a timeout error followed by the task error.
TEST_F(ClippingsPanelPasteTest, AScriptThatNeverEndsIsStoppedAfterTenSecondsAndTheWindowReturns) {
    installScript("exec sleep 60");
    Panel& panel = makePanel();
    panel.pasteInActiveApp(true);
    advance(TLClippingsPaster::kPasteDelay);
    EXPECT_EQ(events_, (std::vector<std::string>{"resign", "activate"}));
    advance(TLPasteScript::kTimeoutSeconds - 0.1);
    // A zero-second wait on a condition that never holds, used only to let the main thread's
    // events run; its result is ignored.
    waitFor([] { return false; }, std::chrono::seconds(0));
    EXPECT_FALSE(regained());
    advance(0.1);
    ASSERT_TRUE(waitFor([this] { return regained(); }));
    auto errors = errorsIn(TLLogContextGeneral);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("still ran after 10 seconds; stopped"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("AppleScript task error"), std::string::npos) << errors[1];
}

// With no script, one writable by others (0702) or one without execute permission (0600), the
// paste never steps back or activates; only the two bad scripts are logged, one error each.
TEST_F(ClippingsPanelPasteTest, AScriptOthersCouldChangeIsNeverRun) {
    const struct {
        const char* name;
        std::function<void()> make;
        bool logged;
    } rows[] = {
        {"none", [] {}, false},
        {"writable by others", [this] { installScript("exit 0", fs::perms(0702)); }, true},
        {"not executable", [this] { installScript("exit 0", fs::perms(0600)); }, true},
    };
    Panel& panel = makePanel();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.make();
        size_t errorsBefore = errorsIn(TLLogContextGeneral).size();
        panel.pasteInActiveApp(true);
        advance(1);
        EXPECT_TRUE(events_.empty());
        EXPECT_EQ(front_->activations(), 0);
        EXPECT_EQ(errorsIn(TLLogContextGeneral).size() - errorsBefore, row.logged ? 1u : 0u);
        // Removing the script after each row means the next row starts with only the script its
        // own make step installs.
        fs::remove(TLPasteScript::scriptPath());
    }
}


// --- Copy, paste, links, lists and deletion

class ClippingsPanelActionsTest : public ClippingsPanelPasteTest {
protected:
    // Clippings t0 (newest, row 0) to t{n-1}.
    std::vector<std::shared_ptr<Clipping>> history(int n) {
        std::vector<std::shared_ptr<Clipping>> out;
        for (int i = 0; i < n; ++i) out.push_back(add("t" + std::to_string(i), 10 * (i + 1)));
        return out;
    }
    // Selects the rows one after another, as clicks with Ctrl do.
    void select(const std::vector<int>& rows) {
        // setCurrentIndex with Select adds each row and makes it current, so the order of the
        // vector is the order the panel sees the rows selected in.
        auto* selection = panel_->tableView()->selectionModel();
        auto* model = panel_->tableView()->model();
        selection->clearSelection();
        for (int row : rows)
            selection->setCurrentIndex(model->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    std::vector<int> selectedRows() const {
        std::vector<int> rows;
        for (const auto& index : panel_->tableView()->selectionModel()->selectedRows()) rows.push_back(index.row());
        // Sorted because selectedRows returns rows in the order of the selection's ranges, not by
        // row number.
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    std::string clipboardText() { return general_->stringForDataType(foundation::kUTTypeUTF8PlainText).value_or(""); }
    static std::string id(const std::shared_ptr<Clipping>& c) { return c->clippingID().value_or(""); }
};

// Selecting rows 3 then 1 moves t3 and t1 to the top in that order, giving t3, t1, t0, t2; the
// selection moves with them to rows 0 and 1, and the clipboard joins the texts with a newline in
// the same order.
TEST_F(ClippingsPanelActionsTest, CopyingMovesTheRowsToTheTopInTheOrderTheyWereSelected) {
    auto c = history(6);
    Panel& panel = makePanel();
    select({3, 1});
    panel.copyClipping();
    // At once, before the store reports anything.
    auto now = shown();
    EXPECT_EQ(std::vector<std::string>(now.begin(), now.begin() + 4),
              (std::vector<std::string>{id(c[3]), id(c[1]), id(c[0]), id(c[2])}));
    EXPECT_EQ(selectedRows(), (std::vector<int>{0, 1}));
    drain();
    EXPECT_EQ(clipboardText(), "t3\nt1");
    EXPECT_EQ(TLSettings()->objectForKey(TLUserDefaultsPasteboardClippingIDs).asStringArray(),
              (std::vector<std::string>{id(c[3]), id(c[1])}));
    EXPECT_EQ(shown(), expected());
    EXPECT_EQ(shown()[0], id(c[3]));
    EXPECT_EQ(selectedRows(), (std::vector<int>{0, 1}));
}

// A row the store refuses to read (a value past what it reads: a damaged
// store) is not among the panel's rows: the numbered hotkeys take the rows
// shown, and nothing the panel copies writes over the row in the store.
TEST_F(ClippingsPanelActionsTest, ARowTheStoreRefusesToReadIsPassedOverAndLeftAsStored) {
    history(3);
    // The empty block waits for the parent context to finish writing, so the rows are in the file
    // before sqlite3 changes it.
    database_->parentManagedObjectContext()->performBlockAndWait([] {});  // in the file
    const std::string file = (home_.dataHome() / "Tavlo" / "datastore").string();
    // The damaged text is one byte longer than store::Statement::kMaxValueBytes, just past what
    // the store reads.
    const std::string size = std::to_string(store::Statement::kMaxValueBytes + 1);
    auto damage = testsupport::runCommand(
        {"sqlite3", file, "UPDATE Clipping SET text = CAST(zeroblob(" + size + ") AS TEXT) WHERE text = 't1'"}, 60s);
    ASSERT_EQ(damage.status, 0) << damage.output;
    const std::vector<std::string> row = {
        "sqlite3", file, "SELECT length(CAST(text AS BLOB)), tavloDate FROM Clipping WHERE length(text) < 2"};
    const std::string stored = testsupport::runCommand(row, 10s).output;
    ASSERT_EQ(stored.rfind(size + "|", 0), 0u) << stored;

    Panel& panel = makePanel();
    ASSERT_EQ(shown().size(), 2u);
    const int beeps = Panel::beepCount();
    // Position 2 first gives t2, the second shown row since t1 is passed over; copying moves t2 to
    // the top, so the same position then gives t0.
    for (const auto& [position, text] : {std::pair{int64_t{2}, "t2"}, std::pair{int64_t{2}, "t0"}}) {
        foundation::NotificationCenter::defaultCenter().post(
            foundation::Notification{TLCopyClippingAtIndexNotification, nullptr, position, {}});
        drain();
        EXPECT_EQ(clipboardText(), text);
    }
    select({0, 1});
    panel.copyClipping();
    drain();
    EXPECT_EQ(clipboardText(), "t0\nt2");
    EXPECT_EQ(Panel::beepCount(), beeps);
    // The panel is destroyed and the parent context drained before the row is read again, so any
    // write from the copies would already be in the file.
    panel_.reset();
    database_->parentManagedObjectContext()->performBlockAndWait([] {});
    EXPECT_EQ(testsupport::runCommand(row, 10s).output, stored);
}

// With the add-date sort, copying leaves the order unchanged both at once and after the store
// reports back.
TEST_F(ClippingsPanelActionsTest, WithTheHistorySortedByTheAddDateNothingMoves) {
    TLSettings()->setBool(true, TLUserDefaultsSortByAddDate);
    auto c = history(5);
    Panel& panel = makePanel();
    auto before = shown();
    select({3, 1});
    panel.copyClipping();
    EXPECT_EQ(shown(), before);
    drain();
    EXPECT_EQ(shown(), before);
    EXPECT_EQ(clipboardText(), "t3\nt1");
    TLSettings()->removeObjectForKey(TLUserDefaultsSortByAddDate);
}

TEST_F(ClippingsPanelActionsTest, ALargeClippingReachesTheClipboardWhole) {
    // 10 << 20 is 10,485,760 bytes; ending the text with y means a cut-off copy could not compare
    // equal.
    std::string large(10 << 20, 'x');
    large.back() = 'y';
    add(large, 5);
    Panel& panel = makePanel();
    select({0});
    panel.copyClipping();
    drain();
    EXPECT_EQ(clipboardText(), large);
}

TEST_F(ClippingsPanelActionsTest, ClippingsWhoseImageFilesAreGoneStillCopyTheirText) {
    // Neither clipping gets an asset folder when added; assetFolder creates an empty one for the
    // second only, so both a missing and an empty folder are covered.
    TLSettings()->setBool(true, TLUserDefaultsSortByAddDate);  // rows stay where they are
    auto noFolder = add("no folder", 10, nullptr, false);
    auto emptyFolder = add("empty folder", 20, nullptr, false);
    for (const auto& clipping : {noFolder, emptyFolder}) {
        clipping->setImage(foundation::kUTTypePNG);
        clipping->setItems(2);
    }
    ASSERT_TRUE(context_->save().ok());
    assetFolder(*emptyFolder);
    Panel& panel = makePanel();
    const struct {
        std::vector<int> rows;
        const char* text;
    } rows[] = {{{0}, "no folder"}, {{1}, "empty folder"}, {{1, 0}, "empty folder\nno folder"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        select(row.rows);
        panel.copyClipping();
        drain();
        EXPECT_EQ(clipboardText(), row.text);
    }
    TLSettings()->removeObjectForKey(TLUserDefaultsSortByAddDate);
}

// The helper comes with the program: the first paste that finds none installs
// the bundle's without asking, says so once and pastes. A name taken by
// something else is no helper: that paste beeps, says why and stops.
TEST_F(ClippingsPanelActionsTest, TheFirstPasteInstallsTheBundlesHelperSaysSoOnceAndPastes) {
    // The bundle's Paste.scpt appends a line to ran each time it runs, so the number of lines in
    // ran counts the pastes that used the installed helper.
    const fs::path bundle = home_.root() / "bundle";
    const fs::path ran = home_.root() / "ran";
    fs::create_directories(bundle);
    std::ofstream(bundle / "Info.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                         << "<plist version=\"1.0\"><dict/></plist>\n";
    std::ofstream(bundle / "Paste.scpt") << "#!/bin/sh\necho pasted >> '" << ran.string() << "'\n";
    fs::permissions(bundle / "Paste.scpt", fs::perms(0755));
    foundation::Bundle::setMainBundlePath(bundle);
    auto& center = notifications_;
    history(2);
    Panel& panel = makePanel();

    // A directory placed at the script path takes the helper's name: the paste beeps, writes
    // nothing to the clipboard (the change count is unchanged), logs an error with Code=516 and
    // delivers the failure notice as the second event.
    fs::create_directories(TLPasteScript::scriptPath());
    select({1});
    const int beeps = Panel::beepCount();
    const int64_t count = memory_->changeCount();
    panel.pasteItems();
    advance(1);
    drain();
    EXPECT_EQ(Panel::beepCount(), beeps + 1);
    EXPECT_EQ(memory_->changeCount(), count) << "nothing copied";
    EXPECT_EQ(front_->activations(), 0);
    auto logged = errorsIn(TLLogContextGeneral);
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged.back().find("Code=516"), std::string::npos) << logged.back();
    ASSERT_EQ(center->events.size(), 2u);
    EXPECT_EQ(center->events[1].rfind(std::string("deliver ") + TLClippingsPaster::kHelperFailedTitle + " | ", 0), 0u)
        << center->events[1];

    // With the name free again, two pastes follow; the notification events then show one "remove
    // all" and a single installed notice, the helper is installed with owner-only permissions, and
    // ran holds two lines, one per paste.
    fs::remove_all(TLPasteScript::scriptPath());
    center->events.clear();
    for (int paste = 1; paste <= 2; ++paste) {
        SCOPED_TRACE(paste);
        select({1});
        events_.clear();
        panel.pasteItems();
        advance(TLClippingsPaster::kPasteDelay);
        drain();
        ASSERT_TRUE(waitFor([this] { return regained(); }));
        EXPECT_EQ(events_, (std::vector<std::string>{"resign", "activate", "regain"}));
    }
    EXPECT_EQ(center->events, (std::vector<std::string>{
                                  "remove all", std::string("deliver ") + TLClippingsPaster::kHelperInstalledTitle +
                                                    " | " + TLClippingsPaster::kHelperInstalledText}))
        << "said once";
    ASSERT_EQ(TLPasteScript::installedScript(), TLPasteScript::scriptPath());
    EXPECT_EQ(fs::status(TLPasteScript::scriptPath()).permissions() & fs::perms::all, fs::perms::owner_all);
    std::ifstream written(ran);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>()),
              "pasted\npasted\n");
    foundation::Bundle::setMainBundlePath({});
}

// With no last foreign window the paste beeps and stops before copying, so the clipboard's change
// count and the activation count stay as they were.
TEST_F(ClippingsPanelActionsTest, WithNoWindowBeforeOursAPasteBeepsAndLeavesTheClipboard) {
    installScript("exit 0");
    history(2);
    front_->setLastForeign(std::nullopt);
    Panel& panel = makePanel();
    select({1});
    const int64_t count = memory_->changeCount();
    const int beeps = Panel::beepCount();
    panel.pasteItems();
    advance(1);
    drain();
    EXPECT_EQ(Panel::beepCount(), beeps + 1);
    EXPECT_EQ(memory_->changeCount(), count);
    EXPECT_EQ(front_->activations(), 0);
}

TEST_F(ClippingsPanelActionsTest, APasteCopiesThenRunsTheScriptWithTheClipboardWritten) {
    installScript("exit 0");
    auto c = history(3);
    Panel& panel = makePanel();
    std::string atActivation;
    // Reading the clipboard inside the activation callback proves that the copy is written before
    // the front application is activated and the script runs.
    front_->setOnActivate([&] {
        events_.push_back("activate");
        atActivation = clipboardText();
    });
    select({2});
    panel.pasteItems();
    advance(TLClippingsPaster::kPasteDelay);
    drain();
    ASSERT_TRUE(waitFor([this] { return regained(); }));
    EXPECT_EQ(atActivation, "t2");
    EXPECT_EQ(events_, (std::vector<std::string>{"resign", "activate", "regain"}));
    EXPECT_EQ(shown()[0], id(c[2]));
}

// Rows follow the order of the added values: row 0 is the plain text, 1 the link, 2 the quoted
// source and 3 the javascript: URL, which has a scheme but no host.
TEST_F(ClippingsPanelActionsTest, OnlyLinksWithASchemeAndAHostAreOpened) {
    testsupport::RecordingWorkspace::Scope workspace;
    auto plain = add("just text", 10);
    auto link = add("", 20);
    link->setUrl("https://example.org/a");
    auto source = add("quoted", 30);
    source->setUrlSource("https://example.com/page");
    auto script = add("", 40);
    script->setUrl("javascript:alert(1)");
    ASSERT_TRUE(context_->save().ok());
    Panel& panel = makePanel();
    int beeps = Panel::beepCount();
    select({0});  // the plain text
    panel.openURL();
    EXPECT_EQ(Panel::beepCount(), beeps + 1);
    select({1, 2, 3});
    // With some openable links in the selection, the javascript: URL is passed over without a
    // beep; selected alone it beeps.
    panel.openURL();
    EXPECT_EQ(workspace->urls, (std::vector<std::string>{"https://example.org/a", "https://example.com/page"}));
    EXPECT_EQ(Panel::beepCount(), beeps + 1);
    select({3});
    panel.openURL();
    EXPECT_EQ(Panel::beepCount(), beeps + 2);
}

// A template is offered when the clipping has everything its placeholders use: {title} needs a URL
// name, {text} a text, {url} a URL or URL source, and Fixed uses none; the damaged entry without a
// format appears in none of the rows.
TEST_F(ClippingsPanelActionsTest, TemplatesAreOfferedWhenTheClippingHasWhatTheyUse) {
    foundation::PlistValue::Array templates;
    for (auto [name, format] : std::vector<std::pair<std::string, std::string>>{{"Title", "{title}"},
                                                                                {"Text", "<{text}>"},
                                                                                {"Link", "{url}"},
                                                                                {"Both", "{text} at {url}"},
                                                                                {"Fixed", "x"}})
        templates.push_back(foundation::PlistValue(
            foundation::PlistValue::Dictionary{{TLUserDefaultsTemplateName, foundation::PlistValue(name)},
                                               {TLUserDefaultsTemplateFormat, foundation::PlistValue(format)}}));
    templates.push_back(foundation::PlistValue(foundation::PlistValue::Dictionary{}));  // damaged: no format
    TLSettings()->setObject(foundation::PlistValue(templates), TLUserDefaultsCopyTemplates);
    auto text = add("plain", 10);
    auto link = add("", 20);
    link->setUrl("https://example.org");
    auto titled = add("", 30);
    titled->setUrl("https://example.org/t");
    titled->setUrlName("Page");
    auto quoted = add("words", 40);
    quoted->setUrlSource("https://example.org/q");
    ASSERT_TRUE(context_->save().ok());
    Panel& panel = makePanel();
    auto titles = [](const std::shared_ptr<desktop::Menu>& menu) {
        std::vector<std::string> out;
        if (menu)
            for (const auto& item : menu->items()) out.push_back(item->title());
        return out;
    };
    const struct {
        int row;
        std::vector<std::string> offered;
    } rows[] = {
        {0, {"Text", "Fixed"}},
        {1, {"Link", "Fixed"}},
        {2, {"Title", "Link", "Fixed"}},
        {3, {"Text", "Link", "Both", "Fixed"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.row);
        select({row.row});
        EXPECT_EQ(titles(panel.selectionMenus().copyAsMenu()), row.offered);
        EXPECT_EQ(titles(panel.selectionMenus().pasteAsMenu(true)), row.offered);
    }
    // With more than one row selected neither menu is built.
    select({0, 1});
    EXPECT_FALSE(panel.selectionMenus().copyAsMenu());
    EXPECT_FALSE(panel.selectionMenus().pasteAsMenu());

    select({0});
    // The menu built with true tags its items 1 and the default menu tags them 0; choosing the
    // tagged item copies the formatted text and calls the close-window action once.
    auto closing = panel.selectionMenus().copyAsMenu(true);
    EXPECT_EQ(closing->itemAtIndex(0)->tag(), 1);
    EXPECT_EQ(panel.selectionMenus().copyAsMenu()->itemAtIndex(0)->tag(), 0);
    int closed = 0;
    panel.setCloseWindowAction([&] { ++closed; });
    closing->itemAtIndex(0)->performAction();
    drain();
    EXPECT_EQ(clipboardText(), "<plain>");
    EXPECT_EQ(closed, 1);
    TLSettings()->removeObjectForKey(TLUserDefaultsCopyTemplates);
}

// A list shows On when every selected clipping is in it, Mixed when only some are, and Off when
// none are; rows 0 to 3 are a1, a2, b1 and u.
TEST_F(ClippingsPanelActionsTest, TheListsMenuShowsWhereTheSelectionIs) {
    auto a = makeList("A");
    auto b = makeList("B");
    auto a1 = add("a1", 10, a), a2 = add("a2", 20, a), b1 = add("b1", 30, b), u = add("u", 40);
    Panel& panel = makePanel();
    using State = desktop::MenuItem::State;
    auto states = [&] {
        std::vector<State> out;
        auto menu = panel.selectionMenus().listsMenu();
        for (const auto& item : menu->items()) out.push_back(item->state());
        return out;
    };
    EXPECT_EQ(panel.selectionMenus().listsMenu()->minimumWidth(), 120);
    const struct {
        const char* name;
        std::vector<int> rows;
        std::vector<State> states;
    } rows[] = {
        {"nothing", {}, {State::Off, State::Off}},
        {"wholly in A", {0, 1}, {State::On, State::Off}},
        {"in A and B", {0, 2}, {State::Mixed, State::Mixed}},
        {"in A and none", {1, 3}, {State::Mixed, State::Off}},
        {"in none", {3}, {State::Off, State::Off}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        select(row.rows);
        EXPECT_EQ(states(), row.states);
    }
    // Choosing the list that is on takes the selection out of it.
    select({0, 1});
    panel.selectionMenus().listsMenu()->itemAtIndex(0)->performAction();
    EXPECT_FALSE(a1->list());
    EXPECT_FALSE(a2->list());
    EXPECT_EQ(a1->sync(), true);
    EXPECT_FALSE(context_->hasChanges());
    (void)b1;
    (void)u;
}

// The list's indexes 0 and 7 have a gap; adding u2 and then u1 (rows 1 and 0, in selection order)
// numbers the list again as first 0, second 1, u2 2, u1 3.
TEST_F(ClippingsPanelActionsTest, AddingToAListAppendsAfterItsClippingsNumberedAgain) {
    auto list = makeList("L");
    auto first = add("first", 50, list), second = add("second", 60, list);
    first->setIndex(0);
    second->setIndex(7);
    auto u1 = add("u1", 10), u2 = add("u2", 20);
    Panel& panel = makePanel();
    select({1, 0});  // u2, then u1
    auto menu = panel.selectionMenus().listsMenu();
    menu->itemAtIndex(0)->performAction();
    EXPECT_EQ(second->index(), 1);
    EXPECT_EQ(u2->index(), 2);
    EXPECT_EQ(u1->index(), 3);
    EXPECT_EQ(u1->list(), list);
    EXPECT_FALSE(context_->hasChanges());
}

TEST_F(ClippingsPanelActionsTest, AListChangeThatCannotBeSavedIsLogged) {
    auto list = makeList("L");
    add("u", 10);
    // Every save of the context fails with the disk-full error, whose description is logged word
    // for word.
    saveContext_ = [](store::Context&) -> foundation::Result<void> {
        return foundation::Error("NSCocoaErrorDomain", 640, "The disk is full.");
    };
    Panel& panel = makePanel();
    select({0});
    panel.selectionMenus().listsMenu()->itemAtIndex(0)->performAction();
    EXPECT_EQ(errorsIn(TLLogContextGeneral),
              std::vector<std::string>{"Error Domain=NSCocoaErrorDomain Code=640 \"The disk is full.\""});
    saveContext_ = nullptr;
}

// Deleting row 1 selects the clipping that moved into row 1 once kReselectAfterDeleteDelay has
// passed; deleting the last row leaves nothing to take its place, so nothing is selected.
TEST_F(ClippingsPanelActionsTest, DeletingSelectsTheRowThatTookThePlace) {
    auto c = history(4);
    Panel& panel = makePanel();
    select({1});
    panel.deleteClipping();
    advance(TLClippingsSheets::kReselectAfterDeleteDelay);
    drain();
    EXPECT_EQ(shown(), (std::vector<std::string>{id(c[0]), id(c[2]), id(c[3])}));
    EXPECT_EQ(selectedRows(), std::vector<int>{1});
    select({2});
    panel.deleteClipping();
    advance(TLClippingsSheets::kReselectAfterDeleteDelay);
    drain();
    EXPECT_EQ(shown().size(), 2u);
    EXPECT_TRUE(selectedRows().empty());
}


// The pasteboard manager is rebuilt with a save that always fails and writes on the main queue;
// the deletion beeps, shows the error's text in an alert and leaves every row and clipping in
// place.
TEST_F(ClippingsPanelActionsTest, AFailedDeletionShowsItsErrorAndLosesNothing) {
    auto c = history(3);
    manager_.reset();
    TLPasteboardManager::Configuration configuration;
    configuration.generalPasteboard = general_;
    configuration.managedObjectContext = context_;
    configuration.frontApplication = front_;
    configuration.writerQueue = dispatch::Queue::main();
    configuration.saveContext = [](store::Context&) -> foundation::Result<void> {
        return foundation::Error("NSCocoaErrorDomain", 640, "The disk is full.");
    };
    manager_ = std::make_shared<TLPasteboardManager>(std::move(configuration));
    panelConfiguration_.pasteboardManager = manager_;
    Panel& panel = makePanel();
    select({1});
    const int beeps = Panel::beepCount();
    panel.deleteClipping();
    advance(1);
    drain();
    EXPECT_EQ(Panel::beepCount(), beeps + 1);
    ASSERT_TRUE(panel.sheets().deleteErrorAlert());
    EXPECT_EQ(panel.sheets().deleteErrorAlert()->messageText(), "The disk is full.");
    EXPECT_EQ(shown(), (std::vector<std::string>{id(c[0]), id(c[1]), id(c[2])}));
    EXPECT_FALSE(c[1]->isDeleted());
}

// --- Drag and drop

TEST_F(ClippingsPanelActionsTest, ADragCarriesUpToTwentyFiveClippings) {
    // The tall panel lets all 30 rows be laid out at once; 25 rows are dragged with both the
    // metadata format and the texts joined by newlines, one begin-dragging notification is sent
    // and the clipboard is left alone.
    auto c = history(30);
    Panel& panel = makePanel(360, 4000);
    int begun = 0;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        TLClippingTableViewBeginDraggingNotification, nullptr, [&](const foundation::Notification&) { ++begun; });
    std::vector<int> rows;
    std::string joined;
    for (int row = 0; row < 25; ++row) {
        rows.push_back(row);
        joined += (row ? "\n" : "") + std::string("t") + std::to_string(row);
    }
    select(rows);
    const int64_t clipboardCount = memory_->changeCount();
    auto data = panel.writeRowsForDrag(rows);
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->hasFormat(QStringLiteral("application/x-tavlo-clipping-metadata")));
    EXPECT_EQ(data->text().toStdString(), joined);
    EXPECT_EQ(begun, 1);
    EXPECT_EQ(memory_->changeCount(), clipboardCount) << "a drag leaves the clipboard alone";

    // A 26th row goes over the limit: no data, one beep and no further begin-dragging
    // notification.
    rows.push_back(25);
    select(rows);
    const int beeps = Panel::beepCount();
    EXPECT_FALSE(panel.writeRowsForDrag(rows));
    EXPECT_EQ(Panel::beepCount(), beeps + 1);
    EXPECT_EQ(begun, 1);

    // A row outside the selection is dragged alone.
    select({1, 2});
    data = panel.writeRowsForDrag({7});
    ASSERT_TRUE(data);
    EXPECT_EQ(data->text().toStdString(), "t7");
    EXPECT_EQ(selectedRows(), std::vector<int>{7});
    foundation::NotificationCenter::defaultCenter().removeObserver(token);
}

// Each list clipping is saved with sync false, so after a reorder the sync flag shows which
// clippings had their index changed.
class ClippingsPanelDropTest : public ClippingsPanelActionsTest {
protected:
    // A list of n clippings c0 ... c{n-1} at indexes 0 ... n-1, none marked to sync.
    void makeOrderedList(int n) {
        list_ = makeList("L");
        for (int i = 0; i < n; ++i) {
            auto clipping = add("c" + std::to_string(i), 10 * (i + 1), list_, false);
            clipping->setIndex(i);
            clipping->setSync(false);
            c_.push_back(clipping);
        }
        ASSERT_TRUE(context_->save().ok());
    }
    std::vector<std::string> order() const {
        std::vector<std::string> out;
        for (int row = 0; row < panel_->tableView()->model()->rowCount(); ++row)
            out.push_back(panel_->clippingAtRow(row)->text().value_or(""));
        return out;
    }
    std::shared_ptr<List> list_;
    std::vector<std::shared_ptr<Clipping>> c_;
};

// Taking rows 1 and 4 (c1, c4) out leaves c0, c2, c3, c5; dropping above row 3 (c3) puts them
// before it in selection order, giving c0, c2, c1, c4, c3, c5; indexes are renumbered 0 to 5, and
// only c0 and c5, whose indexes stay the same, are left unmarked for sync.
TEST_F(ClippingsPanelDropTest, TheSelectionDroppedAboveARowGoesBeforeItInSelectionOrder) {
    makeOrderedList(6);
    Panel& panel = makePanel();
    panel.selectList(list_);
    drain();
    select({1, 4});
    ASSERT_TRUE(panel.listDrop().validateDrop(panel.tableView(), 3));
    ASSERT_TRUE(panel.listDrop().acceptDrop(3));
    const std::vector<std::string> expectedOrder{"c0", "c2", "c1", "c4", "c3", "c5"};
    EXPECT_EQ(order(), expectedOrder);
    for (int i = 0; i < 6; ++i) {
        auto& clipping = *c_[size_t(std::stoi(expectedOrder[size_t(i)].substr(1)))];
        SCOPED_TRACE(expectedOrder[size_t(i)]);
        EXPECT_EQ(clipping.index(), i);
        EXPECT_EQ(clipping.sync(), expectedOrder[size_t(i)] != "c0" && expectedOrder[size_t(i)] != "c5");
    }
    EXPECT_FALSE(context_->hasChanges());
    drain();
    EXPECT_EQ(order(), expectedOrder);

    // Past the last row: to the end.
    select({0});
    // A point just above the bottom of the viewport, below the last row, gives drop row 6, one
    // past the end.
    EXPECT_EQ(panel.dropTarget().dropRowAt(QPoint(10, panel.tableView()->viewport()->height() - 2)), 6);
    ASSERT_TRUE(panel.listDrop().acceptDrop(6));
    EXPECT_EQ(order(), (std::vector<std::string>{"c2", "c1", "c4", "c3", "c5", "c0"}));
    drain();
    EXPECT_EQ(order(), (std::vector<std::string>{"c2", "c1", "c4", "c3", "c5", "c0"}));
}

// A drop is refused in the main history, onto a row (-1), from another source or program, and
// while searching; near the top edge of row 1 the drop row is 1, near its bottom edge 2, and at
// its center -1.
TEST_F(ClippingsPanelDropTest, DropsAreTakenOnlyBetweenTheRowsOfAWholeListFromThisTable) {
    makeOrderedList(4);
    Panel& panel = makePanel();
    QObject stranger;
    EXPECT_FALSE(panel.listDrop().validateDrop(panel.tableView(), 1)) << "the main history";
    panel.selectList(list_);
    drain();
    EXPECT_TRUE(panel.listDrop().validateDrop(panel.tableView(), 1));
    EXPECT_TRUE(panel.listDrop().validateDrop(panel.tableView(), 4));
    EXPECT_FALSE(panel.listDrop().validateDrop(panel.tableView(), -1)) << "onto a row";
    EXPECT_FALSE(panel.listDrop().validateDrop(&stranger, 1)) << "another source";
    EXPECT_FALSE(panel.listDrop().validateDrop(nullptr, 1)) << "another program";
    QRect second = panel.tableView()->visualRect(panel.tableView()->model()->index(1, 0));
    EXPECT_EQ(panel.dropTarget().dropRowAt(QPoint(10, second.top() + 1)), 1);
    EXPECT_EQ(panel.dropTarget().dropRowAt(QPoint(10, second.bottom() - 1)), 2);
    EXPECT_EQ(panel.dropTarget().dropRowAt(second.center()), -1);
    panel.search().toggle(false);
    EXPECT_FALSE(panel.listDrop().validateDrop(panel.tableView(), 1)) << "while searching";
    select({0});
    // A drop refused while searching does not move the clipping, so c0 keeps index 0.
    EXPECT_FALSE(panel.listDrop().acceptDrop(2));
    EXPECT_EQ(c_[0]->index(), 0);
}

// The reorder is still shown when the save fails; the failure beeps once and logs the error's
// description.
TEST_F(ClippingsPanelDropTest, AReorderThatCannotBeSavedBeepsAndIsLogged) {
    makeOrderedList(3);
    saveContext_ = [](store::Context&) -> foundation::Result<void> {
        return foundation::Error("NSCocoaErrorDomain", 640, "The disk is full.");
    };
    Panel& panel = makePanel();
    panel.selectList(list_);
    drain();
    select({2});
    const int beeps = Panel::beepCount();
    ASSERT_TRUE(panel.listDrop().acceptDrop(0));
    EXPECT_EQ(Panel::beepCount(), beeps + 1);
    EXPECT_EQ(order(), (std::vector<std::string>{"c2", "c0", "c1"}));
    EXPECT_EQ(errorsIn(TLLogContextGeneral),
              std::vector<std::string>{"Error Domain=NSCocoaErrorDomain Code=640 \"The disk is full.\""});
    saveContext_ = nullptr;
}

}  // namespace
