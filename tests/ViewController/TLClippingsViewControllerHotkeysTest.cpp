// The panel's hotkey actions as the global hotkeys reach them: notifications
// posted, the real pasteboard manager on a private X server (what another
// program reads with xclip), and a notification service recording on a
// private session bus.
#include "tests/kit/CaptureX11Fixture.h"

#include <QApplication>
#include <QDBusConnection>
#include <QProcess>
#include <QScrollBar>

#include <atomic>
#include <fstream>
#include <thread>

#include "ViewController/TLClippingsViewController.h"
#include "ViewController/TLClippingsHotkeyActions.h"
#include "ViewController/TLClippingsPaster.h"
#include "ViewController/TLClippingsSearch.h"
#include "kit/NSFileManagerExtras.h"
#include "kit/TLPasteScript.h"
#include "platform/desktop/Alert.h"
#include "platform/desktop/LogSink.h"
#include "platform/desktop/SessionNotificationCenter.h"
#include "platform/desktop/SoundPlayer.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "tests/platform/desktop/PasteboardTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NotificationRecorder.h"
#include "tests/support/RecordingSoundPlayer.h"
#include "tests/support/RequireTools.h"
#include "views/TLCellHeightCache.h"
#include "views/TLTitleView.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Panel = TLClippingsViewController;

class HotkeyActionsTest : public capturetest::CaptureX11Fixture {
protected:
    // Runs on the capture fixture's private X server. Each test starts the real pasteboard manager
    // on the X clipboard and builds the panel beside it. It reads back the clipboard with xclip,
    // notifications from the recorder on the private bus, sounds from the recording player and log
    // lines from the sink.
    void SetUp() override {
        CaptureX11Fixture::SetUp();
        if (setUpFailed()) return;
        TLCellHeightCache::sharedCache().setCachedHeights(foundation::PlistValue::Dictionary{});
        // Sounds are turned on and go to the recording player, so a sound played shows up as a
        // recorded name such as "Beep".
        TLSettings()->setBool(true, TLUserDefaultsPlaySounds);
        desktop::SoundPlayer::setCurrent(sounds_);
        // The sink holds its own copy of the shared pointer to the notes, and the mutex guards the
        // texts between the sink and logNotes().
        desktop::setLogSink([lines = logNotes_](const desktop::LogNote& note) {
            std::lock_guard lock(lines->mutex);
            lines->texts.push_back(note.text);
        });
        recorder_ = testsupport::NotificationRecorder::start();
        ASSERT_NE(recorder_, nullptr) << "no private session bus";
    }
    void TearDown() override {
        // The panel goes first, while the log sink and sound player it may use are still set.
        panel_.reset();
        desktop::setLogSink(nullptr);
        desktop::SoundPlayer::setCurrent(nullptr);
        // Two tests point the main bundle at a folder of their own; clearing it keeps that from
        // reaching later tests.
        foundation::Bundle::setMainBundlePath({});
        CaptureX11Fixture::TearDown();
    }

    // The manager on the X clipboard and the panel beside it, not shown (so
    // not the active window) unless asked.
    void start(std::function<foundation::Result<void>(store::Context&)> saveContext = {}) {
        // Returns when starting on the clipboard failed fatally, since manager_ is used just
        // below.
        startOnSystemClipboard("test.hotkeys.assets", std::move(saveContext));
        if (HasFatalFailure()) return;
        Panel::Configuration configuration;
        configuration.context = context_;
        // A weak pointer, so the panel's callback does not keep the manager alive; once the
        // manager is gone the callback returns no IDs.
        std::weak_ptr<TLPasteboardManager> manager = manager_;
        configuration.pasteboardClippingIDs = [manager]() -> std::optional<std::vector<std::string>> {
            auto strong = manager.lock();
            return strong ? strong->pasteboardClippingIDs() : std::nullopt;
        };
        configuration.pasteboardManager = manager_;
        configuration.frontApplication = manager_->frontApplication();
        panel_ = std::make_unique<Panel>(configuration);
        panel_->resize(360, 600);
        center_ = std::make_shared<desktop::SessionNotificationCenter>();
        // The callback returns the same center each time it is asked.
        panel_->setUserNotificationCenter([center = center_] { return center; });
        runEventsFor(50ms);
    }
    // Clippings "<prefix> 0" (the newest) to "<prefix> n-1".
    std::vector<std::shared_ptr<Clipping>> seed(int n, const std::shared_ptr<List>& list = nullptr,
                                                const std::string& prefix = "clip") {
        // Dates step back one second per clipping from 1000 seconds ago, and unlisted clippings go
        // back a further 5000. Listed "x 0" is therefore 1000 seconds old and unlisted "clip 0"
        // 6000 seconds old, so "<prefix> 0" is the newest in its group and listed clippings are
        // newer than unlisted ones.
        std::vector<std::shared_ptr<Clipping>> made;
        for (int i = 0; i < n; ++i) {
            auto clipping = std::static_pointer_cast<Clipping>(context_->insertNewObject(Clipping::kEntityName));
            clipping->setClippingID(Clipping::makeClippingID());
            clipping->setText(prefix + " " + std::to_string(i));
            auto date = foundation::Date::now().addingTimeInterval(-1000 - i - (list ? 0 : 5000));
            clipping->setTavloDate(date);
            clipping->setAddDate(date);
            if (list) {
                clipping->setList(list);
                // A listed clipping also gets its index in the list, matching its place in the
                // seed.
                clipping->setIndex(i);
            }
            made.push_back(clipping);
        }
        // All are saved together after they are made.
        EXPECT_TRUE(context_->save().ok());
        return made;
    }
    // A clipping newer than every other, saved.
    std::shared_ptr<Clipping> addNewest(std::function<void(Clipping&)> fill) {
        auto clipping = std::static_pointer_cast<Clipping>(context_->insertNewObject(Clipping::kEntityName));
        clipping->setClippingID(Clipping::makeClippingID());
        // newer_ grows by one on each call, so the first clipping is one second ahead of now and
        // the next two, each newer than the one before and than anything seeded.
        auto date = foundation::Date::now().addingTimeInterval(++newer_);
        clipping->setTavloDate(date);
        clipping->setAddDate(date);
        fill(*clipping);
        EXPECT_TRUE(context_->save().ok());
        return clipping;
    }

    // Posts as a hotkey does; on the main thread, what it queued there runs
    // before this returns.
    static void post(const char* name, std::optional<int64_t> position = std::nullopt) {
        foundation::Notification notification{name, nullptr, {}, {}};
        // The position rides as the notification's value; without one the value is left empty.
        if (position) notification.value = *position;
        foundation::NotificationCenter::defaultCenter().post(notification);
        dispatch::MainQueue::runUntilIdle();
    }
    // What another program reads off the clipboard (this process serves it
    // from its event loop meanwhile).
    std::string readClipboard() {
        QProcess xclip;
        // The loop keeps serving for up to 10 seconds, and the output is read in whatever state
        // xclip ended.
        xclip.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-o"});
        runEventsUntil([&] { return xclip.state() == QProcess::NotRunning; }, 10s);
        return xclip.readAllStandardOutput().toStdString();
    }
    bool clipboardBecomes(const std::string& text) {
        std::string got;
        // The assignment inside the check keeps the last text read, so a timeout reports what the
        // clipboard held, cut to 80 characters.
        bool reached = runEventsUntil([&] { return (got = readClipboard()) == text; }, 5s);
        if (!reached) ADD_FAILURE() << "the clipboard holds \"" << got.substr(0, 80) << "\", not \"" << text << "\"";
        return reached;
    }
    std::string textAt(int row) const {
        auto clipping = panel_->clippingAtRow(row);
        // Empty for a row with no clipping, or for a clipping with no text.
        return clipping ? clipping->text().value_or("") : "";
    }
    int rows() const { return panel_->tableView()->model()->rowCount(); }
    std::vector<testsupport::NotificationRecorder::Call> notifies() const {
        std::vector<testsupport::NotificationRecorder::Call> out;
        // Only Notify calls count; the recorder also sees others such as CloseNotification.
        for (const auto& call : recorder_->calls())
            if (call.method == "Notify") out.push_back(call);
        return out;
    }
    Lines logNotes() {
        std::lock_guard lock(logNotes_->mutex);
        return logNotes_->texts;
    }
    void installScript(const std::string& body) {
        const auto source = home_.root() / "helper.sh";
        // A shell script in the test's home, made executable for its owner and then installed as
        // the paste helper in the application scripts folder.
        std::ofstream(source) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(source, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(foundation::Paths::applicationScripts());
        ASSERT_TRUE(TLPasteScript::installPasteScript(foundation::Paths::applicationScripts(), source).ok());
    }

    struct Notes {
        std::mutex mutex;
        Lines texts;
    };
    std::shared_ptr<Notes> logNotes_ = std::make_shared<Notes>();
    std::shared_ptr<testsupport::RecordingSoundPlayer> sounds_ = std::make_shared<testsupport::RecordingSoundPlayer>();
    std::unique_ptr<testsupport::NotificationRecorder> recorder_;
    std::shared_ptr<desktop::SessionNotificationCenter> center_;
    std::unique_ptr<Panel> panel_;
    double newer_ = 0;
    // Counts the calls of the failing save hook in the failed-save test.
    int saves_ = 0;
};

TEST_F(HotkeyActionsTest, NumberedPositionsTakeTheirRowsSilentlyAndTheTenthBeepsWithNine) {
    // With nine rows, position 0 stands for a tenth row, so it beeps and selects nothing. Once a
    // tenth clipping shows after the refetch, 0 takes row 9 and 1 to 9 take rows 0 to 8, with no
    // further beep and no notification.
    seed(9);
    start();
    ASSERT_EQ(rows(), 9);
    const int beeps = Panel::beepCount();
    post(TLCopyClippingAtIndexNotification, 0);
    runEventsFor(100ms);
    EXPECT_EQ(Panel::beepCount(), beeps + 1);
    EXPECT_TRUE(panel_->selectedClippings().empty());

    addNewest([](Clipping& c) { c.setText("tenth"); });
    TLSettings()->setInteger(100, TLUserDefaultsClipboardSize);
    // Posting the setting's key name as a notification makes the panel fetch again, so the tenth
    // clipping shows.
    post(TLUserDefaultsClipboardSize);
    ASSERT_EQ(rows(), 10);
    const std::string tenth = textAt(9);
    post(TLCopyClippingAtIndexNotification, 0);
    EXPECT_TRUE(clipboardBecomes(tenth));
    // 1 to 9 take rows 0 to 8 (a copy moves its row to the top, so the row's
    // text is read before each post).
    for (int64_t position = 1; position <= 9; ++position) {
        SCOPED_TRACE(position);
        const std::string expected = textAt(int(position - 1));
        post(TLCopyClippingAtIndexNotification, position);
        EXPECT_TRUE(clipboardBecomes(expected));
        EXPECT_EQ(textAt(0), expected) << "moved to the top";
    }
    EXPECT_EQ(Panel::beepCount(), beeps + 1);
    EXPECT_TRUE(notifies().empty()) << "numbered positions are never told";
}

TEST_F(HotkeyActionsTest, CopyNextNeverGoesPastTheRowsShownOfTheCappedHistory) {
    // Five rows are shown out of more fetched. Copy-next walks rows 0 to 4 and then keeps taking
    // row 4, and nextClippingIndex is always the taken row plus one, so it reads 5 after a take of
    // row 4.
    TLSettings()->setInteger(5, TLUserDefaultsClipboardSize);
    // Listed clippings outlive the trim: the history fetches all 150 and shows 5.
    seed(150, makeList("L-kept", "Kept"));
    start();
    ASSERT_EQ(rows(), 5);
    ASSERT_GT(panel_->clippingsController().count(), 5u);
    // The numbered positions past the rows shown beep, though the fetch holds
    // clippings there; the fifth still takes the last row shown.
    const int beeps = Panel::beepCount();
    for (int64_t position : {6, 9, 0}) {
        SCOPED_TRACE(position);
        post(TLCopyClippingAtIndexNotification, position);
        runEventsFor(50ms);
        EXPECT_TRUE(panel_->selectedClippings().empty());
    }
    // Three beeps, one each for 6, 9 and 0.
    EXPECT_EQ(Panel::beepCount(), beeps + 3);
    const std::string fifth = textAt(4);
    post(TLCopyClippingAtIndexNotification, 5);
    EXPECT_TRUE(clipboardBecomes(fifth));
    EXPECT_EQ(Panel::beepCount(), beeps + 3);
    post(TLUserDefaultsClipboardSize);  // a new fetch: copy-next starts at the top
    // Each take is the row after the one before; past the last shown row the
    // last one again, never row 5 or beyond.
    const std::vector<int> taken = {0, 1, 2, 3, 4, 4, 4};
    for (size_t i = 0; i < taken.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string expected = textAt(taken[i]);
        post(TLHotkeyCopyNextClipping);
        // Each take moves its clipping to the top and selects it, yet the next index keeps
        // counting on through the rows.
        EXPECT_EQ(panel_->tableView()->selectedRow(), 0) << "the taken row moved to the top, selected";
        EXPECT_EQ(panel_->nextClippingIndex(), taken[i] + 1);
        EXPECT_TRUE(clipboardBecomes(expected));
        // Taking never grows the rows past the five shown.
        EXPECT_EQ(rows(), 5);
    }
    // A new fetch starts again at the top.
    post(TLUserDefaultsClipboardSize);
    const std::string top = textAt(0);
    post(TLHotkeyCopyNextClipping);
    EXPECT_TRUE(clipboardBecomes(top));
    // After the refetch the first take is row 0, leaving the index at 1.
    EXPECT_EQ(panel_->nextClippingIndex(), 1);
}

TEST_F(HotkeyActionsTest, CopyNextInAListBeepsAtItsEnd) {
    // Two listed clippings show among three unlisted ones. The third copy-next beeps, keeps row 1
    // selected and leaves "work 1" on the clipboard.
    auto list = makeList("L-work", "Work");
    seed(2, list, "work");
    seed(3);
    start();
    panel_->selectList(list);
    ASSERT_EQ(rows(), 2);
    const int beeps = Panel::beepCount();
    post(TLHotkeyCopyNextClipping);
    EXPECT_TRUE(clipboardBecomes("work 0"));
    post(TLHotkeyCopyNextClipping);
    EXPECT_TRUE(clipboardBecomes("work 1"));
    EXPECT_EQ(Panel::beepCount(), beeps);
    post(TLHotkeyCopyNextClipping);
    EXPECT_EQ(Panel::beepCount(), beeps + 1);
    EXPECT_EQ(panel_->tableView()->selectedRow(), 1) << "the selection stays";
    EXPECT_EQ(readClipboard(), "work 1");
}

TEST_F(HotkeyActionsTest, CopyNextPastTheEndOfASearchTakesItsLastRowInTheHistoryAndInAList) {
    // In the history and then in a list, a search for "... 1" shows three rows. With the index set
    // past the last row, copy-next takes row 2 again without a beep and the search keeps running.
    auto list = makeList("L-work", "Work");
    seed(12, list, "listed");
    seed(12);
    start();
    for (bool inList : {false, true}) {
        SCOPED_TRACE(inList ? "a list" : "the history");
        if (inList) panel_->selectList(list);
        panel_->search().toggle(false);
        panel_->searchField()->setText(QString::fromStdString(inList ? "listed 1" : "clip 1"));
        panel_->search().fetchResults();
        ASSERT_TRUE(panel_->isSearching());
        ASSERT_EQ(rows(), 3);             // "... 1", "... 10" and "... 11"
        panel_->setNextClippingIndex(3);  // the last row taken already
        const std::string last = textAt(2);
        const int beeps = Panel::beepCount();
        post(TLHotkeyCopyNextClipping);
        EXPECT_TRUE(clipboardBecomes(last));
        EXPECT_EQ(Panel::beepCount(), beeps);
        EXPECT_TRUE(panel_->isSearching());
        // Ends the search without animation, so the list case starts with no search.
        panel_->cancelSearchWithAnimation(false);
    }
}

// Key events that arrive together: every press counts and runs in its order,
// each in a turn of the event loop of its own, so a flood never holds it.
TEST_F(HotkeyActionsTest, PressesArrivingTogetherRunInOrderOnePerTurn) {
    // Five posts queue five presses without running any. One turn of posted events runs one press
    // and the rest follow turn by turn. After all five the index is 5, and the clipboard holds the
    // row 4 text read before the presses.
    seed(6);
    start();
    const std::string fifth = textAt(4);
    auto& center = foundation::NotificationCenter::defaultCenter();
    for (int i = 0; i < 5; ++i) center.post(TLHotkeyCopyNextClipping);
    EXPECT_EQ(panel_->hotkeyActions().waitingPresses(), 5u);
    // -1 is what the index reads while nothing has been taken.
    EXPECT_EQ(panel_->nextClippingIndex(), -1) << "none runs inside the post";
    QCoreApplication::sendPostedEvents();  // one turn
    EXPECT_EQ(panel_->hotkeyActions().waitingPresses(), 4u);
    ASSERT_TRUE(runEventsUntil([&] { return panel_->hotkeyActions().waitingPresses() == 0; }, 5s));
    runEventsFor(50ms);
    EXPECT_EQ(panel_->nextClippingIndex(), 5);
    EXPECT_TRUE(clipboardBecomes(fifth));
}

TEST_F(HotkeyActionsTest, NextListStepsByNameBackToTavloAndCaptureKeepsTheMenuChoice) {
    // Next-list cycles through the main history, titled Tavlo, then the lists by name, and back
    // again. Each step scrolls to the top, resets the index to -1, plays Beep and leaves the
    // menu's saved choice at L-work.
    auto work = makeList("L-work", "Work");
    makeList("L-archive", "Archive");
    makeList("L-home", "Home");
    seed(2, work, "work");
    seed(3);
    start();
    panel_->selectList(work);  // chosen from the title's menu: copies go there
    ASSERT_EQ(TLSettings()->stringForKey(TLUserDefaultsSelectedListID), "L-work");
    // Scrolled to the bottom first, so each step's return to 0 can be seen.
    panel_->tableView()->verticalScrollBar()->setValue(panel_->tableView()->verticalScrollBar()->maximum());

    const Lines titles = {"Tavlo", "Archive", "Home", "Work", "Tavlo"};
    for (const std::string& title : titles) {
        post(TLHotkeyNextList);
        EXPECT_EQ(panel_->titleView()->title().toStdString(), title);
        EXPECT_EQ(panel_->tableView()->verticalScrollBar()->value(), 0);
        EXPECT_EQ(panel_->nextClippingIndex(), -1);
        EXPECT_EQ(TLSettings()->stringForKey(TLUserDefaultsSelectedListID), "L-work");
    }
    EXPECT_EQ(sounds_->plays(), Lines(titles.size(), "Beep"));
    // Back on Tavlo all five clippings show: the two listed ones and the three unlisted.
    EXPECT_EQ(rows(), 5);

    // Told while the window is not the active one, each replacing the one before.
    ASSERT_TRUE(runEventsUntil([&] { return notifies().size() == titles.size(); }, 5s));
    runEventsFor(200ms);
    std::vector<std::string> bodies;
    for (const auto& call : notifies()) {
        EXPECT_EQ(call.title, "List Selected");
        bodies.push_back(call.body);
    }
    // The counts follow the seed: Work holds 2, Archive and Home none, and Tavlo 2 + 3 = 5.
    EXPECT_EQ(bodies, (Lines{"Tavlo (5 clippings)", "Archive (0 clippings)", "Home (0 clippings)", "Work (2 clippings)",
                             "Tavlo (5 clippings)"}));
    size_t closes = 0;
    for (const auto& call : recorder_->calls()) closes += call.method == "CloseNotification";
    // Four closes for five notifications, since the first had nothing to close.
    EXPECT_EQ(closes, titles.size() - 1);

    // Another program's copy still lands in the list chosen from the menu.
    ASSERT_EQ(pasteboardtest::shell("printf 'copied elsewhere' | xclip -selection clipboard -i"), 0);
    ASSERT_TRUE(runEventsUntil([&] { return textAt(0) == "copied elsewhere"; }, 5s));
    auto copied = panel_->clippingAtRow(0);
    // The copy lands in Work, though the title last showed Tavlo.
    ASSERT_TRUE(copied->list());
    EXPECT_EQ(copied->list()->listID(), "L-work");
}

TEST_F(HotkeyActionsTest, NextListWithNoListsBeepsAndStaysAndEndsARunningSearch) {
    // With no lists, next-list beeps through the panel's beep count rather than a played sound,
    // and tells nothing. With a list and a search running, it ends the search and shows Work,
    // which has no rows.
    seed(3);
    start();
    const int beeps = Panel::beepCount();
    post(TLHotkeyNextList);
    EXPECT_EQ(Panel::beepCount(), beeps + 1);
    EXPECT_EQ(panel_->titleView()->title(), QStringLiteral("Tavlo"));
    EXPECT_TRUE(sounds_->plays().empty());
    runEventsFor(100ms);
    EXPECT_TRUE(notifies().empty());

    makeList("L-work", "Work");
    panel_->search().toggle(false);
    panel_->searchField()->setText(QStringLiteral("clip 1"));
    panel_->search().fetchResults();
    ASSERT_TRUE(panel_->isSearching());
    ASSERT_EQ(rows(), 1);
    post(TLHotkeyNextList);
    EXPECT_FALSE(panel_->isSearching());
    EXPECT_EQ(panel_->titleView()->title(), QStringLiteral("Work"));
    EXPECT_EQ(rows(), 0);
}

TEST_F(HotkeyActionsTest, CopyNextTellsWhatItTookSafelyAndOnlyWhileTheWindowIsNotActive) {
    // Each case adds a newest clipping, refetches, takes it with copy-next and checks the
    // notification. Markup is escaped, a link with no text shows after a link sign, long text is
    // cut to 256 characters, and an image clipping's path goes as a hint only when its file
    // exists.
    start();
    // 10 << 20 is 10,485,760 bytes.
    const std::string big(10 << 20, 'x');
    std::string euros;  // 300 characters of three bytes each
    // The expected body keeps "a" and 255 euro signs: 256 characters in 766 bytes, with no
    // character split.
    for (int i = 0; i < 300; ++i) euros += "\xE2\x82\xAC";
    struct Case {
        const char* name;
        std::function<void(Clipping&)> fill;
        std::string body;
        bool image;
    };
    // An image clipping whose file is there, and one whose file went.
    auto withImage = [](bool file) {
        return [file](Clipping& c) {
            c.setImage("public.png");
            if (!file) return;
            auto folder = NSFileManagerExtras::URLForClippingAssetsWithID(c.clippingID())->filePath();
            std::filesystem::create_directories(folder);
            QImage picture(8, 8, QImage::Format_RGB32);
            picture.fill(Qt::red);
            // Saved as 0.public.png in the clipping's assets folder, the file
            // URLForImageAssetAtIndex(0) is compared against below.
            picture.save(QString::fromStdString((folder / "0.public.png").string()));
        };
    };
    const std::vector<Case> cases = {
        {"text", [](Clipping& c) { c.setText("plain words"); }, "plain words", false},
        {"a link without text", [](Clipping& c) { c.setUrl("https://example.com/a?b=1"); },
         "🔗 https://example.com/a?b=1", false},
        {"markup", [](Clipping& c) { c.setText("<b>x</b> & y"); }, "&lt;b&gt;x&lt;/b&gt; &amp; y", false},
        {"10 MB", [&](Clipping& c) { c.setText(big); }, std::string(256, 'x'), false},
        {"cut between characters", [&](Clipping& c) { c.setText("a" + euros + "b"); }, "a" + euros.substr(0, 255 * 3),
         false},
        {"an image", withImage(true), "Clipboard Updated", true},
        {"an image whose file went", withImage(false), "Clipboard Updated", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto clipping = addNewest(c.fill);
        post(TLUserDefaultsClipboardSize);  // a new fetch: the next take is the top row
        // The refetch puts the new clipping at row 0, so the take below is this case's clipping.
        ASSERT_EQ(panel_->clippingAtRow(0), clipping);
        const size_t before = notifies().size();
        post(TLHotkeyCopyNextClipping);
        ASSERT_TRUE(runEventsUntil([&] { return notifies().size() == before + 1; }, 5s));
        const auto call = notifies().back();
        EXPECT_EQ(call.title, "Tavlo");
        EXPECT_EQ(call.body, c.body);
        EXPECT_EQ(call.hints.contains(QStringLiteral("image-path")), c.image);
        if (c.image) {
            auto file = clipping->URLForImageAssetAtIndex(0)->filePath();
            EXPECT_EQ(call.hints.value(QStringLiteral("image-path")).toString().toStdString(), file.string());
        }
        // The take's copy lands before the next case (10 MB take a while): it
        // dates the clipping now, which landing seconds later would put it above
        // the next case's clipping.
        auto landed = std::make_shared<bool>(false);
        manager_->afterPendingCopies([landed] { *landed = true; });
        ASSERT_TRUE(runEventsUntil([&] { return *landed; }, 60s));
    }
    // None of the cases logged a note.
    EXPECT_TRUE(logNotes().empty());

    // With our window active nothing is told.
    panel_->show();
    // Once the window is key, neither copy-next nor next-list notifies.
    panel_->activateWindow();
    ASSERT_TRUE(runEventsUntil([&] { return panel_->windowIsKey(); }, 5s));
    const size_t told = notifies().size();
    post(TLHotkeyCopyNextClipping);
    post(TLHotkeyNextList);
    runEventsFor(300ms);
    EXPECT_EQ(notifies().size(), told);
}

TEST_F(HotkeyActionsTest, WithoutAServiceOrABusALogLineTellsAndTheCopyStillHappens) {
    // With the recorder gone, and then with a connection that never connected, the copy still
    // reaches the clipboard, and each take logs one line naming the notification not shown.
    seed(3);
    start();
    // No service owns the name on the bus.
    recorder_.reset();
    post(TLHotkeyCopyNextClipping);
    EXPECT_TRUE(clipboardBecomes("clip 0"));
    ASSERT_TRUE(runEventsUntil([&] { return logNotes().size() == 1; }, 5s));
    EXPECT_NE(logNotes().front().find("Notification \"Tavlo: clip 0\" not shown"), std::string::npos)
        << logNotes().front();

    // No bus at all: a connection that never connected.
    auto unconnected = std::make_shared<desktop::SessionNotificationCenter>(QDBusConnection(QStringLiteral("no bus")));
    panel_->setUserNotificationCenter([unconnected] { return unconnected; });
    post(TLHotkeyCopyNextClipping);
    // The second take is the next row, "clip 1".
    EXPECT_TRUE(clipboardBecomes("clip 1"));
    ASSERT_TRUE(runEventsUntil([&] { return logNotes().size() == 2; }, 5s));
    EXPECT_NE(logNotes().back().find("Notification \"Tavlo: clip 1\" not shown"), std::string::npos)
        << logNotes().back();
}

// The paste keys find no helper: the first installs the program's own without
// asking, says so in one notification, and pastes; the next just paste.
TEST_F(HotkeyActionsTest, TheFirstPasteKeyInstallsTheProgramsOwnHelperSaysSoOnceAndPastes) {
    seed(3);
    start();
    // A bundle folder holding an empty Info.plist and a Paste.scpt shell script that appends a
    // line to ran; pastes() counts those lines.
    const auto bundle = home_.root() / "bundle";
    const auto ran = home_.root() / "ran";
    std::filesystem::create_directories(bundle);
    std::ofstream(bundle / "Info.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                         << "<plist version=\"1.0\"><dict/></plist>\n";
    std::ofstream(bundle / "Paste.scpt") << "#!/bin/sh\necho pasted >> '" << ran.string() << "'\n";
    std::filesystem::permissions(bundle / "Paste.scpt", std::filesystem::perms(0755));
    foundation::Bundle::setMainBundlePath(bundle);
    // No helper is installed yet, so the first paste key has to install one.
    ASSERT_FALSE(TLClippingsPaster::pasteScriptIsInstalled());
    auto pastes = [&] {
        std::ifstream in(ran);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return std::count(text.begin(), text.end(), '\n');
    };
    auto helperNotices = [&] {
        const auto calls = notifies();
        return std::count_if(calls.begin(), calls.end(), [](const auto& call) {
            return call.title == TLClippingsPaster::kHelperInstalledTitle &&
                   call.body == TLClippingsPaster::kHelperInstalledText;
        });
    };
    post(TLHotkeyPasteNextClippingKey);
    EXPECT_TRUE(clipboardBecomes("clip 0"));
    ASSERT_TRUE(runEventsUntil([&] { return pastes() == 1; }, 5s)) << "the paste asked for goes on";
    EXPECT_TRUE(TLClippingsPaster::pasteScriptIsInstalled());
    ASSERT_TRUE(runEventsUntil([&] { return helperNotices() == 1; }, 5s));

    // Position 3 takes row 2, "clip 2", and pastes with the helper already in place.
    post(TLPasteClippingAtIndexNotification, 3);
    EXPECT_TRUE(clipboardBecomes("clip 2"));
    ASSERT_TRUE(runEventsUntil([&] { return pastes() == 2; }, 5s));
    runEventsFor(200ms);
    // The extra 200 ms leaves time for a second notice to arrive, so a count of 1 shows it was
    // said once.
    EXPECT_EQ(helperNotices(), 1) << "said once";
}

TEST_F(HotkeyActionsTest, PasteNextAfterABeepStillPastesWhatTheClipboardHolds) {
    // With one listed clipping, copy-next takes it. Paste-next at the list's end then beeps, runs
    // the installed helper all the same and leaves "work 0" on the clipboard.
    auto list = makeList("L-work", "Work");
    seed(1, list, "work");
    start();
    const auto ran = home_.root() / "ran";
    installScript("echo pasted >> '" + ran.string() + "'");
    panel_->selectList(list);
    post(TLHotkeyCopyNextClipping);
    EXPECT_TRUE(clipboardBecomes("work 0"));
    const int beeps = Panel::beepCount();
    post(TLHotkeyPasteNextClippingKey);  // the list's end: a beep, and the paste all the same
    EXPECT_EQ(Panel::beepCount(), beeps + 1);
    EXPECT_TRUE(runEventsUntil([&] { return std::filesystem::exists(ran); }, 5s));
    EXPECT_EQ(readClipboard(), "work 0");
}

TEST_F(HotkeyActionsTest, AHeldNumberedKeyLeavesNoWorkBehindAndTheLastPositionWins) {
    // A thread posts 250 numbered copies 20 ms apart, at positions 1 + (i * 7) % 9 cycling through
    // 1 to 9. Meanwhile the main loop samples how many numbered actions are waiting, which must
    // never be more than one. The last post, i = 249, gives 1743 % 9 = 6, position 7, so "work 6"
    // ends on the clipboard.
    auto list = makeList("L-work", "Work");
    seed(10, list, "work");
    start();
    panel_->selectList(list);  // a list keeps its order, so a position is always the same clipping
    std::atomic<bool> done = false;
    constexpr int kPosts = 250;  // 50 a second for 5 s
    std::thread key([&] {
        for (int i = 0; i < kPosts; ++i) {
            post(TLCopyClippingAtIndexNotification, 1 + (i * 7) % 9);
            std::this_thread::sleep_for(20ms);
        }
        done = true;
    });
    size_t most = 0;
    runEventsUntil(
        [&] {
            // Sampled on each turn of the loop until the thread is done, for up to 20 seconds.
            most = std::max(most, panel_->hotkeyActions().pendingNumberedActions());
            return done.load();
        },
        20s);
    key.join();
    EXPECT_LE(most, 1u);
    const int64_t last = 1 + ((kPosts - 1) * 7) % 9;
    EXPECT_TRUE(clipboardBecomes("work " + std::to_string(last - 1)));
    // Nothing is left waiting afterwards.
    EXPECT_EQ(panel_->hotkeyActions().pendingNumberedActions(), 0u);
}

TEST_F(HotkeyActionsTest, AFailedSaveOfTheCopyDateStillWritesTheClipboard) {
    // The save hook fails every time. Position 2 still puts "clip 1" on the clipboard, the save is
    // tried once and one error is logged under TLLogContextSync.
    seed(3);
    start([this](store::Context&) -> foundation::Result<void> {
        ++saves_;
        return foundation::Error{"NSCocoaErrorDomain", 134030, {}};
    });
    post(TLCopyClippingAtIndexNotification, 2);
    EXPECT_TRUE(clipboardBecomes("clip 1"));
    EXPECT_TRUE(runEventsUntil([&] { return !errorsIn(TLLogContextSync).empty(); }, 2s));
    EXPECT_EQ(saves_, 1);
    EXPECT_EQ(errorsIn(TLLogContextSync).size(), 1u);
}

// As the user meets it: a terminal was active, and the numbered paste key puts
// the clipping into it.
TEST_F(HotkeyActionsTest, PasteAtIndexPutsTheRowIntoTheTerminalActiveBefore) {
    using testsupport::runCommand;
    // Skipped without openbox and xterm. A window manager and a terminal given out as its output
    // file are started, and the test waits until the front application reports a foreign
    // application last active.
    TAVLO_SKIP_WITHOUT_TOOLS("openbox", "xterm");
    seed(4);
    start();
    auto openbox = startOpenbox();
    ASSERT_TRUE(openbox);
    const std::filesystem::path out = home_.root() / "out";
    auto xterm = startPasteTerminal(out.string());
    ASSERT_TRUE(xterm);
    ASSERT_TRUE(runEventsUntil([&] { return bool(manager_->frontApplication()->lastForeignApplication()); }, 5s));

    // The bundle's own paste script is installed into the application scripts folder.
    foundation::Bundle::setMainBundlePath(TAVLO_BUNDLE_DIR);
    std::filesystem::create_directories(foundation::Paths::applicationScripts());
    ASSERT_TRUE(TLPasteScript::installPasteScript(foundation::Paths::applicationScripts()).ok());

    const std::string text = textAt(1);
    // Position 2 pastes row 1, whose text was read just before.
    post(TLPasteClippingAtIndexNotification, 2);
    auto written = [&] {
        std::ifstream in(out);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_TRUE(runEventsUntil([&] { return written() == text; }, 10s)) << written();
    // After half a second more the file must still hold the text alone, so nothing was pasted
    // twice.
    runEventsFor(500ms);
    EXPECT_EQ(written(), text);
}

}  // namespace
