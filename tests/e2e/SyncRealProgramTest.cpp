// The real programs: two Tavlo processes, each with its own X server (its own
// clipboard), its own session bus (the bus name keeps one instance per
// session) and its own folders, sync switched on in each settings suite
// before launch and the account chosen with tavlo-cloud use, as the README's
// "Sync between computers" says. Copies go in with xclip on A's display, and
// A's panel is used as a person uses it, with keys and clicks on its display
// (a list made and a row put in it, three rows copied together); B is
// read from its store ("datastore", read-only), its clipboard (xclip -o on its
// display) and the notifications on its session bus. Once both have quit, each
// device's folders are opened by sync_device, which fetches and dumps, and
// the checker compares them with the zone.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "kit/TLUserDefaultsKeys.h"
#include "platform/cloud/Configuration.h"
#include "tests/e2e/RealProgram.h"
#include "tests/e2e/SyncE2EFixture.h"

namespace e2e {
namespace {

using foundation::PlistValue;
using testsupport::runCommand;

class SyncRealPrograms : public SyncE2EFixture {
protected:
    // On PostgreSQL each device reaches the account as the README tells a user.
    SyncRealPrograms() { access_ = Access::AsTheReadmeSays; }

    void SetUp() override {
        SyncE2EFixture::SetUp();
        if (HasFatalFailure()) return;
        if (runCommand(
                {"sh", "-c", "command -v Xvfb && command -v xclip && command -v sqlite3 && command -v dbus-daemon"},
                std::chrono::seconds(5))
                .status != 0)
            FAIL() << "the real programs need Xvfb, xclip, sqlite3 and dbus-daemon: run scripts/setup";
        // What a user who switched sync on has in the settings file.
        for (auto* device : {a_.get(), b_.get()})
            ASSERT_TRUE(writeSettings(device->configHome(), "group.com.tavlo.Tavlo",
                                      {{TLUserDefaultsInitialized, PlistValue(true)},
                                       {TLUserDefaultsCaptureClipboard, PlistValue(true)},
                                       {TLUserDefaultsSyncEnabled, PlistValue(true)},
                                       // The window stays hidden: with it in front a synced clipboard is not announced.
                                       {TLUserDefaultsHideWindowOnLaunchKey, PlistValue(true)},
                                       {TLUserDefaultsClipboardSize, PlistValue(int64_t{100})}}));
        realA_ = std::make_unique<RealProgram>(*a_);
        realB_ = std::make_unique<RealProgram>(*b_);
    }
    void TearDown() override {
        realA_.reset();
        realB_.reset();
        SyncE2EFixture::TearDown();
    }
    // Once the programs have quit: each store opened by sync_device, then compared.
    ::testing::AssertionResult convergedAfterQuit(const std::string& scenario) {
        realA_->quit();
        realB_->quit();
        if (auto a = launch(*a_); !a) return a;
        if (auto b = launch(*b_); !b) return b;
        return converged(scenario);
    }
    template <class Done>
    static bool within(std::chrono::seconds limit, Done done) {
        return eventually(done, limit);
    }
    // The texts of the zone's clippings, and of a device's store.
    std::set<std::string> zoneTexts() const {
        std::set<std::string> texts;
        for (const auto& entry : account_->dump().value_or(std::vector<PlistValue>{})) {
            const auto* d = entry.asDictionary();
            if (!d || !d->count("type") || !d->at("type").asString() || *d->at("type").asString() != "Clipping")
                continue;
            const auto* fields = d->count("fields") ? d->at("fields").asDictionary() : nullptr;
            if (fields && fields->count("text") && fields->at("text").asString())
                texts.insert(*fields->at("text").asString());
        }
        return texts;
    }
    static std::set<std::string> storeTexts(const RealProgram& program) {
        std::set<std::string> texts;
        std::istringstream rows(program.query("SELECT text FROM Clipping"));
        for (std::string line; std::getline(rows, line);) texts.insert(line);
        return texts;
    }
    static bool holds(const RealProgram& program, const std::string& text) {
        return program.query("SELECT count(*) FROM Clipping WHERE text = '" + text + "'") == "1\n";
    }

    std::unique_ptr<RealProgram> realA_, realB_;
};

TEST_P(SyncRealPrograms, ATextAnImageAndAClippingInAListMadeOnAReachB) {
    ASSERT_TRUE(realA_->start());
    ASSERT_TRUE(realB_->start());
    ASSERT_TRUE(realA_->copyText("copied on A"));
    ASSERT_TRUE(realA_->captured("copied on A"));
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
        return realB_->query("SELECT count(*) FROM Clipping WHERE text = 'copied on A'") == "1\n";
    })) << realB_->log("Sync");
    ASSERT_TRUE(realA_->copyImage(resource("AppIcon.png")));
    ASSERT_TRUE(realA_->saved("Clipping", "SELECT clippingID FROM Clipping WHERE text IS NULL"));
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
        return realB_->query("SELECT count(*) FROM Asset WHERE filename LIKE '%.public.png'") == "1\n";
    })) << realB_->log("Sync");

    // On A, in the panel: a new list named in its sheet, then the text's row
    // clicked and added to the list from the Add to List menu.
    ASSERT_TRUE(realA_->copyText("kept in a list"));
    ASSERT_TRUE(realA_->captured("kept in a list"));
    ASSERT_TRUE(realA_->showPanel());
    ASSERT_TRUE(realA_->key("ctrl+shift+n"));
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return !realA_->visibleWindow("New List").empty(); }));
    ASSERT_TRUE(realA_->type("Work"));
    ASSERT_TRUE(realA_->key("Return"));
    ASSERT_TRUE(realA_->saved("List", "SELECT listID FROM List WHERE name = 'Work'", {{"name", "Work"}}));
    // The newest row, at the top: a click gives it the selection and the panel the keyboard.
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return realA_->visibleWindow("New List").empty(); }));
    ASSERT_TRUE(realA_->clickInPanel(150, 70));
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return realA_->panelHasFocus(); }));
    ASSERT_TRUE(realA_->key("ctrl+shift+l Down Return"));
    const std::string inWork = "FROM Clipping JOIN List ON Clipping.list = List.pk "
                               "WHERE Clipping.text = 'kept in a list' AND List.name = 'Work'";
    EXPECT_TRUE(realA_->saved("Clipping", "SELECT clippingID " + inWork, {{"list", "Work"}}));
    ASSERT_TRUE(realA_->key("Escape"));
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return realB_->query("SELECT count(*) " + inWork) == "1\n"; }))
        << realB_->log("Sync");
    EXPECT_TRUE(convergedAfterQuit("a text, an image and a clipping in a list made on A, real programs"));
}

TEST_P(SyncRealPrograms, AKilledDuringAnUploadAndRestartedLosesNoCapture) {
    ASSERT_TRUE(realA_->start());
    ASSERT_TRUE(realB_->start());
    auto onB = [&](const std::string& text) {
        return within(std::chrono::seconds(60), [&] {
            return realB_->query("SELECT count(*) FROM Clipping WHERE text = '" + text + "'") == "1\n";
        });
    };
    ASSERT_TRUE(realA_->copyText("before the kill"));
    ASSERT_TRUE(realA_->captured("before the kill"));
    ASSERT_TRUE(onB("before the kill")) << realB_->log("Sync");
    {
        // The server answers slowly: A's upload stays open while it captures.
        auto hold = account_->holdWrites();
        ASSERT_TRUE(hold);
        // The first copy's upload is open when the second is captured, and
        // still open when A is killed.
        auto uploads = [&] {
            const std::string log = realA_->log("Sync");
            size_t count = 0;
            for (size_t at = 0; (at = log.find("record changes to CloudKit", at)) != std::string::npos; ++at) ++count;
            return count;
        };
        const size_t before = uploads();
        ASSERT_TRUE(realA_->copyText("during the upload 1"));
        ASSERT_TRUE(realA_->captured("during the upload 1"));
        ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return uploads() > before; })) << realA_->log("Sync");
        ASSERT_TRUE(realA_->copyText("during the upload 2"));
        ASSERT_TRUE(realA_->captured("during the upload 2"));
        realA_->kill();
    }
    ASSERT_TRUE(realA_->start());
    for (const char* text : {"during the upload 1", "during the upload 2"}) {
        EXPECT_TRUE(onB(text)) << text << "\n" << realA_->log("Sync");
        EXPECT_TRUE(realA_->captured(text));
    }
    EXPECT_TRUE(convergedAfterQuit("A killed during an upload and restarted, real programs"));
}

TEST_P(SyncRealPrograms, TheClipboardFollowsAOnBAsTheSettingsFileSays) {
    // A's Return copies the selected rows as plain text: the "{text}" template goes with them.
    ASSERT_TRUE(realA_->set({{TLUserDefaultsReturnActionKey, PlistValue(int64_t{4})}}));
    ASSERT_TRUE(realA_->start());
    ASSERT_TRUE(realB_->start());
    auto notifications = [&](size_t atLeast) { return realB_->notifications().notified(atLeast); };
    auto clipboardOfBBecomes = [&](const std::string& text) {
        return within(std::chrono::seconds(30), [&] { return realB_->clipboard() == text; });
    };
    auto onB = [&](const std::string& text) {
        return within(std::chrono::seconds(60), [&] {
            return realB_->query("SELECT count(*) FROM Clipping WHERE text = '" + text + "'") == "1\n";
        });
    };
    // Copied before clipboard sync is on: they reach B's history only.
    for (const char* text : {"g1", "g2", "g3"}) {
        ASSERT_TRUE(realA_->copyText(text));
        ASSERT_TRUE(realA_->captured(text));
    }
    ASSERT_TRUE(onB("g3")) << realB_->log("Sync");
    const std::map<std::string, PlistValue> on = {
        {TLUserDefaultsClipboardSync, PlistValue(true)},
        {TLUserDefaultsShowClipboardSyncPushNotifications, PlistValue(true)},
        {TLUserDefaultsShowClipboardContentInNotification, PlistValue(false)}};
    ASSERT_TRUE(realA_->set(on));
    ASSERT_TRUE(realB_->set(on));

    ASSERT_TRUE(realA_->copyText("first synced"));
    ASSERT_TRUE(realA_->captured("first synced"));
    EXPECT_TRUE(clipboardOfBBecomes("first synced")) << realB_->log("Sync");
    EXPECT_EQ(notifications(1), std::vector<std::string>{"Notify Tavlo | Clipboard Synced"});

    // With the content shown: a group of three copied together in A's panel
    // (g3 clicked, two more rows taken with Shift+Down, Return) lands on B's
    // clipboard in its order, announced once with the first one's template.
    ASSERT_TRUE(realB_->set({{TLUserDefaultsShowClipboardContentInNotification, PlistValue(true)}}));
    ASSERT_TRUE(realA_->showPanel());
    ASSERT_TRUE(realA_->clickInPanel(150, 125));  // the second row: "first synced" is above it
    ASSERT_TRUE(realA_->key("shift+Down shift+Down Return Escape"));
    EXPECT_TRUE(clipboardOfBBecomes("g3\ng2\ng1")) << realB_->log("Sync");
    EXPECT_EQ(realA_->clipboard(), "g3\ng2\ng1");
    EXPECT_EQ(notifications(2), (std::vector<std::string>{"Notify Tavlo | Clipboard Synced", "Notify Tavlo | g3"}));
    EXPECT_EQ(realB_->query("SELECT text || ' ' || pasteboardIndex || ' ' || ifnull(tavloTemplate, '-') FROM Clipping "
                            "WHERE tavloDate = (SELECT max(tavloDate) FROM Clipping) ORDER BY pasteboardIndex"),
              "g3 0 {text}\ng2 1 {text}\ng1 2 {text}\n");

    // Off on A: the copy reaches B's history, not its clipboard.
    ASSERT_TRUE(realA_->set({{TLUserDefaultsClipboardSync, PlistValue(false)}}));
    ASSERT_TRUE(realA_->copyText("kept off"));
    ASSERT_TRUE(realA_->captured("kept off"));
    EXPECT_TRUE(onB("kept off"));
    EXPECT_EQ(realB_->clipboard(), "g3\ng2\ng1");

    // Notifications off on B: the clipboard follows unannounced.
    ASSERT_TRUE(realB_->set({{TLUserDefaultsShowClipboardSyncPushNotifications, PlistValue(false)}}));
    ASSERT_TRUE(realA_->set({{TLUserDefaultsClipboardSync, PlistValue(true)}}));
    ASSERT_TRUE(realA_->copyText("unannounced"));
    ASSERT_TRUE(realA_->captured("unannounced"));
    EXPECT_TRUE(clipboardOfBBecomes("unannounced")) << realB_->log("Sync");
    EXPECT_EQ(notifications(2).size(), 2u);
    // A announces none of its own copies, though its notifications are on.
    EXPECT_EQ(realA_->notifications().notified(0), std::vector<std::string>{});
    EXPECT_TRUE(convergedAfterQuit("clipboard sync, real programs"));
}

TEST_P(SyncRealPrograms, AClockAnHourAheadIsMeasuredAgainstTheServer) {
    ASSERT_TRUE(realA_->start({{"TAVLO_CLOCK_OFFSET", "3600"}}));
    ASSERT_TRUE(realB_->start());
    // The launch pass measures the server's clock and keeps the difference.
    auto measured = [&](DeviceProcess& device) {
        PlistValue offset;
        EXPECT_TRUE(within(std::chrono::seconds(30),
                           [&] {
                               offset = readSetting(device.configHome(), "group.com.tavlo.Tavlo",
                                                    TLUserDefaultsServerTimeOffset);
                               return offset.asReal().has_value();
                           }))
            << device.name() << " stored no offset";
        return offset.asReal().value_or(1e9);
    };
    EXPECT_NEAR(measured(*a_), -3600, 60) << realA_->log("Sync");
    EXPECT_NEAR(measured(*b_), 0, 60) << realB_->log("Sync");
    ASSERT_TRUE(realA_->copyText("from an hour ahead"));
    ASSERT_TRUE(realA_->captured("from an hour ahead"));
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
        return realB_->query("SELECT count(*) FROM Clipping WHERE text = 'from an hour ahead'") == "1\n";
    })) << realB_->log("Sync");
    EXPECT_TRUE(convergedAfterQuit("A's clock an hour ahead, real programs"));
}

// A script saving as fast as it is answered, with sync on: every save is
// answered and reaches the store and the zone, and the program is still
// running at the end (this crashed on a null data value, and one thread per
// upload or fetched change piled up past a thousand).
TEST_P(SyncRealPrograms, AThousandScriptedSavesAllReachTheStoreAndTheZone) {
    constexpr size_t kSaves = 1000;
    ASSERT_TRUE(realA_->set({{TLUserDefaultsClipboardSize, PlistValue(int64_t{2 * kSaves})}}));
    ASSERT_TRUE(realA_->start());
    const auto text = [](size_t i) { return "scripted " + std::to_string(i); };
    size_t peakThreads = realA_->threads();
    const auto saves = realA_->saveThroughScripting(kSaves, text, [&](size_t i) {
        if (i % 50 == 0) peakThreads = std::max(peakThreads, realA_->threads());
    });
    EXPECT_EQ(saves.unanswered, 0);
    std::set<std::string> saved;
    for (size_t i = 0; i < kSaves; ++i) saved.insert(text(i));
    EXPECT_TRUE(within(std::chrono::seconds(180), [&] { return storeTexts(*realA_) == saved && zoneTexts() == saved; }))
        << storeTexts(*realA_).size() << " in the store, " << zoneTexts().size() << " in the zone, at most "
        << peakThreads << " threads\n"
        << realA_->log("Sync");
    EXPECT_NE(realA_->pid(), 0) << "Tavlo ended during the burst";
}

// What this device does whichever server it syncs with: run against one, as
// the real programs take a minute or more per case.
class OnEitherServer : public SyncRealPrograms {};

TEST_P(OnEitherServer, ClippingsPastTheHistoryLimitLeaveTheZoneAndEveryDevice) {
    // A person chose 10 for the account (as the General pane writes it: the
    // limit and its mark). A keeps 10, B its first-run 100 and takes the
    // account's at its launch: a smaller limit a person chose.
    ASSERT_TRUE(account_->toolSucceeds({"kv", "set", "TLUserDefaultsClipboardSizeChosen", "10"}));
    ASSERT_TRUE(account_->toolSucceeds({"kv", "set", TLUserDefaultsClipboardSize, "10"}));
    ASSERT_TRUE(realA_->set({{TLUserDefaultsClipboardSize, PlistValue(int64_t{10})}}));
    ASSERT_TRUE(realA_->start());
    ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
        return account_->tool({"kv", "get", TLUserDefaultsClipboardSize}).output == "10\n";
    })) << realA_->log("Sync");
    ASSERT_TRUE(realB_->start());
    EXPECT_TRUE(within(std::chrono::seconds(30), [&] {
        return readSetting(b_->configHome(), "group.com.tavlo.Tavlo", TLUserDefaultsClipboardSize) ==
               PlistValue(int64_t{10});
    })) << realB_->log("Sync");
    std::set<std::string> newest;
    for (int i = 1; i <= 15; ++i) {
        const std::string text = "limited " + std::to_string(i);
        ASSERT_TRUE(realA_->copyText(text));
        ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return holds(*realA_, text); })) << text;
        if (i > 5) newest.insert(text);
    }
    auto everywhereTheNewest = [&] {
        return within(std::chrono::seconds(60), [&] {
            return zoneTexts() == newest && storeTexts(*realA_) == newest && storeTexts(*realB_) == newest;
        });
    };
    EXPECT_TRUE(everywhereTheNewest()) << ::testing::PrintToString(zoneTexts()) << "\n"
                                       << ::testing::PrintToString(storeTexts(*realB_)) << "\n"
                                       << realA_->log("Sync");

    // Both reconcile with the whole zone: their tokens expired while they were not running.
    realA_->quit();
    realB_->quit();
    ASSERT_TRUE(account_->toolSucceeds({"expire-tokens"}));
    ASSERT_TRUE(realA_->start());
    ASSERT_TRUE(realB_->start());
    auto fetchedEverything = [](const RealProgram& program) {
        const std::string log = program.log("Sync");
        const auto expired = log.rfind("Server change token has expired");
        return expired != std::string::npos && log.find("All records fetched", expired) != std::string::npos;
    };
    ASSERT_TRUE(
        within(std::chrono::seconds(60), [&] { return fetchedEverything(*realA_) && fetchedEverything(*realB_); }))
        << realA_->log("Sync") << realB_->log("Sync");
    EXPECT_TRUE(everywhereTheNewest()) << ::testing::PrintToString(zoneTexts()) << "\n"
                                       << ::testing::PrintToString(storeTexts(*realA_)) << "\n"
                                       << ::testing::PrintToString(storeTexts(*realB_));
    EXPECT_TRUE(convergedAfterQuit("the history limit on A, real programs"));
}

TEST_P(OnEitherServer, SyncNowFetchesWhatNoPushAnnounced) {
    // A looks for changes it was not told of only once an hour: a change that
    // comes without a push reaches it only when the user asks.
    ASSERT_TRUE(writeSettings(a_->configHome(), cloud::Configuration::kSuiteName,
                              {{cloud::Configuration::kPushCheckIntervalKey, PlistValue(3600.0)}}));
    ASSERT_TRUE(realA_->start());
    ASSERT_TRUE(realB_->start());
    CloudAccount::Fault dropped;
    dropped.operation = "push";
    dropped.code = 1;
    dropped.device = b_->deviceID();
    ASSERT_TRUE(account_->addFault(dropped));
    // A's launch pass has ended: what B saves from here on A does not fetch by itself.
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
        return !readSetting(a_->configHome(), "group.com.tavlo.Tavlo", TLUserDefaultsLastSyncDate).isNull();
    })) << realA_->log("Sync");
    ASSERT_TRUE(realA_->showPanel());
    auto savedOnB = [&](const std::string& text) {
        return realB_->copyText(text) && within(std::chrono::seconds(60), [&] { return zoneTexts().count(text) == 1; });
    };
    auto reachesA = [&](const std::string& text) {
        return within(std::chrono::seconds(30), [&] { return holds(*realA_, text); });
    };
    // A sync button still turning ignores clicks and keys: the launch's last
    // turn, and each sync's, takes 1.5 s.
    auto turnEnds = [] { std::this_thread::sleep_for(std::chrono::seconds(2)); };

    ASSERT_TRUE(savedOnB("first from B"));
    EXPECT_FALSE(holds(*realA_, "first from B"));
    turnEnds();
    // The sync button, left of the settings button at the header's right end.
    ASSERT_TRUE(realA_->clickInPanelFromRight(52, 22));
    EXPECT_TRUE(reachesA("first from B")) << realA_->log("Sync");

    ASSERT_TRUE(savedOnB("second from B"));
    EXPECT_FALSE(holds(*realA_, "second from B"));
    turnEnds();
    ASSERT_TRUE(realA_->panelHasFocus());
    ASSERT_TRUE(realA_->key("ctrl+s"));
    EXPECT_TRUE(reachesA("second from B")) << realA_->log("Sync");
    auto listed = account_->tool({"fault", "list"});
    EXPECT_EQ(listed.output.find(" hits 0"), std::string::npos) << "no push was dropped: " << listed.output;

    // With sync off the button opens the preferences.
    ASSERT_TRUE(realA_->set({{TLUserDefaultsSyncEnabled, PlistValue(false)}}));
    turnEnds();  // the folder watch's turn too
    ASSERT_TRUE(realA_->clickInPanelFromRight(52, 22));
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return !realA_->visibleWindow("Preferences").empty(); }));
}


// The program's own wiring: a zone gone switches sync off with a notification
// and the history kept; sync on again, another account chosen while it runs
// is followed.
TEST_P(OnEitherServer, AZoneGoneSwitchesSyncOffWithANoticeAndAMoveWhileRunningIsFollowed) {
    ASSERT_TRUE(realA_->start());
    ASSERT_TRUE(realA_->copyText("held on A"));
    ASSERT_TRUE(realA_->captured("held on A"));
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return zoneTexts().count("held on A") == 1; }))
        << realA_->log("Sync");
    // The zone goes, as another computer's "Keep on This Computer" takes it.
    ASSERT_TRUE(account_->toolSucceeds({"zone", "delete", CloudAccount::kZone}));
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
        return readSetting(a_->configHome(), "group.com.tavlo.Tavlo", TLUserDefaultsSyncEnabled) == PlistValue(false);
    })) << realA_->log("Sync");
    EXPECT_TRUE(holds(*realA_, "held on A"));
    const auto notified = realA_->notifications().notified(1);
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_NE(notified[0].find("Sync Switched Off"), std::string::npos) << notified[0];
    EXPECT_FALSE(account_->dump().has_value());

    // Sync on again (at the next start, from the settings file), then another account.
    realA_->quit();
    ASSERT_TRUE(
        writeSettings(a_->configHome(), "group.com.tavlo.Tavlo", {{TLUserDefaultsSyncEnabled, PlistValue(true)}}));
    ASSERT_TRUE(realA_->start());
    auto moved = account_->another("moved");
    ASSERT_TRUE(moved);
    ASSERT_TRUE(moved->use(*a_));
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
        auto dump = moved->dump();
        return dump && dump->size() == 1;
    })) << realA_->log("Sync");
    EXPECT_TRUE(holds(*realA_, "held on A"));
}

INSTANTIATE_TEST_SUITE_P(Backends, SyncRealPrograms, ::testing::Values(Backend::Embedded, Backend::Postgresql),
                         backendName);
INSTANTIATE_TEST_SUITE_P(Backends, OnEitherServer, ::testing::Values(Backend::Embedded), backendName);

}  // namespace
}  // namespace e2e
