// Tavlo as a person runs it: a copy reaches the store, a second launch shows
// the running instance's window and ends, two launches at once leave one, and
// the program ends cleanly on SIGTERM or when the X server goes away, and a
// hostile value in the cloud store leaves it running with sync refused; a
// store another program damaged is set aside and later copies are kept.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/PlistValue.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PrivateServers.h"
#include "tests/support/TempHome.h"
#include "tests/support/RequireDisplay.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::runCommand;
using testsupport::waitUntil;

class TavloProgramTest : public ::testing::Test {
protected:
    void SetUp() override { TAVLO_SKIP_WITHOUT_DISPLAY(std::getenv("DISPLAY"), "needs an X server"); }

    std::unique_ptr<ChildProcess> startTavlo() { return ChildProcess::start({TAVLO_PROGRAM}); }

    static bool ready() {
        return runCommand({"gdbus", "introspect", "-e", "-d", "com.tavlo.Tavlo", "-o", "/com/tavlo/Tavlo"}, 5s)
                   .status == 0;
    }

    std::string query(const std::string& sql) {
        return runCommand({"sqlite3", (home_.dataHome() / "Tavlo/datastore").string(), sql}, 10s).output;
    }

    static bool windowVisible() {
        return runCommand({"xdotool", "search", "--onlyvisible", "--name", "^Tavlo$"}, 5s).status == 0;
    }

    static void copy(const std::string& text) {
        ASSERT_EQ(runCommand({"sh", "-c", "printf '%s' \"$0\" | xclip -selection clipboard >/dev/null 2>&1", text}, 10s)
                      .status,
                  0);
    }

    // Every log line the program wrote so far.
    std::string logs() {
        return runCommand(
                   {"sh", "-c", "find \"$0\" -name '*.log' -exec cat {} + 2>/dev/null", home_.dataHome().string()}, 10s)
            .output;
    }

    testsupport::TempHome home_;
};

TEST_F(TavloProgramTest, ACopyReachesTheStoreAndALaterLaunchShowsTheRunningWindow) {
    auto first = startTavlo();
    ASSERT_TRUE(first);
    ASSERT_TRUE(waitUntil(ready, 30s));
    copy("hello from xclip");
    EXPECT_TRUE(waitUntil([&] { return query("SELECT text FROM Clipping") == "hello from xclip\n"; }, 10s));
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(15s), 0);

    // The second run is a hidden launch: its window is never mapped.
    auto running = startTavlo();
    ASSERT_TRUE(running);
    ASSERT_TRUE(waitUntil(ready, 30s));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(windowVisible());

    // How quickly the second run hands over is the start-up benchmark's figure;
    // here it only has to hand over and exit.
    auto again = startTavlo();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->wait(30s), 0);
    EXPECT_TRUE(waitUntil(windowVisible, 15s));
    EXPECT_TRUE(running->running());

    running->signal(SIGTERM);
    EXPECT_EQ(running->wait(15s), 0);
    EXPECT_EQ(query("SELECT count(*) FROM Clipping"), "1\n");
}

TEST_F(TavloProgramTest, TwoLaunchesAtOnceLeaveOne) {
    auto a = startTavlo();
    auto b = startTavlo();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(waitUntil([&] { return !a->running() || !b->running(); }, 30s));
    ChildProcess& ended = a->running() ? *b : *a;
    ChildProcess& kept = a->running() ? *a : *b;
    EXPECT_EQ(ended.wait(0ms), 0);
    EXPECT_TRUE(waitUntil(ready, 30s));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(kept.running());
    kept.signal(SIGTERM);
    EXPECT_EQ(kept.wait(15s), 0);
}

TEST_F(TavloProgramTest, LosingTheXServerEndsTavloWithAnIntactStore) {
    std::string display = std::getenv("DISPLAY");
    auto doomed = testsupport::PrivateXServer::start();
    ASSERT_TRUE(doomed);
    auto tavlo = startTavlo();
    ASSERT_TRUE(tavlo);
    ASSERT_TRUE(waitUntil(ready, 30s));
    copy("written before the end");
    EXPECT_TRUE(waitUntil([&] { return query("SELECT count(*) FROM Clipping") == "1\n"; }, 10s));
    ::setenv("DISPLAY", display.c_str(), 1);

    doomed->kill();
    EXPECT_TRUE(tavlo->wait(15s).has_value()) << "still running without its X server";
    EXPECT_EQ(query("PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(query("SELECT text FROM Clipping"), "written before the end\n");
}

// A format no number type holds, written by any device with access to the
// store: an unreadable format is a newer one, which sync reports and leaves
// alone, while the program and the tool go on.
TEST_F(TavloProgramTest, AnUnreadableCloudFormatLeavesTavloRunningWithSyncRefused) {
    const std::string folder = (home_.root() / "account").string();
    auto used = runCommand({TAVLO_CLOUD_TOOL, "use", "embedded", folder, "--account", "tester"}, 30s);
    ASSERT_EQ(used.status, 0) << used.output;
    auto written = runCommand(
        {"sqlite3", folder + "/cloud.sqlite", "UPDATE meta SET value = '99999999999999999999' WHERE key = 'format'"},
        10s);
    ASSERT_EQ(written.status, 0) << written.output;
    // What a user who switched sync on has in the settings file.
    auto settings = foundation::UserDefaults::suite("group.com.tavlo.Tavlo");
    for (const char* key : {"TLUserDefaultsInitialized", "TLUserDefaultsCaptureClipboard", "TLUserDefaultsSyncEnabled"})
        settings->setObject(foundation::PlistValue(true), key);
    ASSERT_TRUE(settings->synchronize());

    auto status = runCommand({"sh", "-c", "\"$0\" status 2>&1", TAVLO_CLOUD_TOOL}, 30s);
    EXPECT_EQ(status.status, 1) << status.output;
    EXPECT_NE(status.output.find("newer format"), std::string::npos) << status.output;

    auto tavlo = startTavlo();
    ASSERT_TRUE(tavlo);
    ASSERT_TRUE(waitUntil(ready, 30s));
    EXPECT_TRUE(waitUntil([&] { return logs().find("newer format") != std::string::npos; }, 30s)) << logs();
    copy("kept while sync is refused");
    EXPECT_TRUE(waitUntil([&] { return query("SELECT text FROM Clipping") == "kept while sync is refused\n"; }, 10s));
    ASSERT_TRUE(tavlo->running());
    tavlo->signal(SIGTERM);
    EXPECT_EQ(tavlo->wait(15s), 0);
}

// A store another program damaged (a table, a column or the lists gone) is
// set aside at launch like an unreadable one: what is copied afterwards is
// written to a new store and is still there after a restart.
TEST_F(TavloProgramTest, ADamagedStoreIsSetAsideAndLaterCopiesSurviveARestart) {
    const std::vector<std::string> damages{
        "DROP TABLE \"Clipping$search\"",
        "ALTER TABLE Clipping RENAME COLUMN url TO link",
        "DROP TABLE List",
    };
    for (size_t i = 0; i < damages.size(); ++i) {
        SCOPED_TRACE(damages[i]);
        const std::filesystem::path store = home_.dataHome() / "Tavlo/datastore";
        std::filesystem::remove_all(home_.dataHome() / "Tavlo");
        auto first = startTavlo();
        ASSERT_TRUE(first);
        ASSERT_TRUE(waitUntil(ready, 30s));
        copy("before the damage " + std::to_string(i));
        ASSERT_TRUE(waitUntil([&] { return query("SELECT count(*) FROM Clipping") == "1\n"; }, 10s));
        first->signal(SIGTERM);
        ASSERT_EQ(first->wait(15s), 0);
        auto damaged = runCommand({"sqlite3", store.string(), damages[i]}, 10s);
        ASSERT_EQ(damaged.status, 0) << damaged.output;

        auto second = startTavlo();
        ASSERT_TRUE(second);
        ASSERT_TRUE(waitUntil(ready, 30s));
        const std::string text = "after the damage " + std::to_string(i);
        copy(text);
        EXPECT_TRUE(waitUntil([&] { return query("SELECT text FROM Clipping") == text + "\n"; }, 10s));
        second->signal(SIGTERM);
        ASSERT_EQ(second->wait(15s), 0);
        EXPECT_TRUE(std::filesystem::exists(store.string() + ".backup")) << "the damaged store was not kept aside";

        auto third = startTavlo();
        ASSERT_TRUE(third);
        ASSERT_TRUE(waitUntil(ready, 30s));
        EXPECT_EQ(query("SELECT text FROM Clipping"), text + "\n");
        third->signal(SIGTERM);
        EXPECT_EQ(third->wait(15s), 0);
        EXPECT_EQ(query("SELECT text FROM Clipping"), text + "\n");
    }
}

}  // namespace
