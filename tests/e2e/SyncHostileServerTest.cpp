// A real program against a server that misbehaves: a record in the zone that
// no layer can decode, and the server going away during a burst of saves. One
// Tavlo process with its own X server, session bus and folders, sync on in
// its settings file before launch, the account chosen with tavlo-cloud use;
// the zone is read with the tool, the program's store with sqlite3 beside it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/TLUserDefaultsKeys.h"
#include "tests/e2e/RealProgram.h"
#include "tests/e2e/SyncE2EFixture.h"

namespace e2e {
namespace {

using foundation::PlistValue;

class SyncHostileServer : public SyncE2EFixture {
protected:
    void SetUp() override {
        SyncE2EFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(writeSettings(a_->configHome(), "group.com.tavlo.Tavlo",
                                  {{TLUserDefaultsInitialized, PlistValue(true)},
                                   {TLUserDefaultsCaptureClipboard, PlistValue(true)},
                                   {TLUserDefaultsSyncEnabled, PlistValue(true)},
                                   {TLUserDefaultsHideWindowOnLaunchKey, PlistValue(true)},
                                   {TLUserDefaultsClipboardSize, PlistValue(int64_t{1000})}}));
        program_ = std::make_unique<RealProgram>(*a_);
    }
    void TearDown() override {
        program_.reset();
        SyncE2EFixture::TearDown();
    }
    bool holds(const std::string& text) const {
        return program_->query("SELECT count(*) FROM Clipping WHERE text = '" + text + "'") == "1\n";
    }
    // How many of the texts the zone's dump holds, by their JSON.
    size_t inZone(const std::vector<std::string>& texts) const {
        const auto dump = account_->tool({"dump", CloudAccount::kZone}, std::chrono::seconds(60));
        size_t found = 0;
        for (const auto& text : texts) found += dump.output.find("\"text\":\"" + text + "\"") != std::string::npos;
        return found;
    }

    std::unique_ptr<RealProgram> program_;
};

// Anyone able to write to the store (or a damaged disk) can leave a record no
// layer decodes: the program's fetch passes over it and takes the records
// saved after it, and the tool's dump shows the rest and names it.
TEST_P(SyncHostileServer, ADamagedRecordAmongGoodOnesStopsNeitherTheFetchNorTheDump) {
    ASSERT_TRUE(program_->start());
    const std::string zone = CloudAccount::kZone;
    auto name = [](int i) { return "C-00000000-0000-4000-8000-00000000010" + std::to_string(i); };
    ASSERT_TRUE(account_->toolSucceeds({"save", zone, "Clipping", name(0), "text=soon damaged", "items=#1"}));
    ASSERT_TRUE(eventually([&] { return holds("soon damaged"); }, std::chrono::seconds(60))) << program_->log("Sync");
    // 200 bytes no layer decodes, moved into the zone's latest change.
    const std::string noise = account_->backend() == Backend::Postgresql
                                  ? "decode(repeat(md5(random()::text), 13), 'hex')"
                                  : "randomblob(200)";
    ASSERT_TRUE(account_->sql("UPDATE records SET fields = " + noise +
                              ", change = (SELECT next_change FROM zones WHERE zones.name = records.zone) "
                              "WHERE name = '" +
                              name(0) + "'"));
    ASSERT_TRUE(account_->sql("UPDATE zones SET next_change = next_change + 1"));
    std::vector<std::string> after;
    for (int i = 1; i <= 7; ++i) {
        after.push_back("after the damage " + std::to_string(i));
        ASSERT_TRUE(account_->toolSucceeds({"save", zone, "Clipping", name(i), "text=" + after.back(), "items=#1"}));
    }
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& text : after)
                if (!holds(text)) return false;
            return true;
        },
        std::chrono::seconds(60)))
        << program_->log("Sync");
    EXPECT_TRUE(holds("soon damaged"));
    const auto dump = account_->tool({"dump", zone});
    EXPECT_EQ(dump.status, 0) << dump.output;
    EXPECT_EQ(inZone(after), after.size()) << dump.output;
    EXPECT_NE(dump.output.find("\"damaged\":true"), std::string::npos) << dump.output;
    EXPECT_NE(dump.output.find(name(0)), std::string::npos) << dump.output;
    EXPECT_NE(program_->pid(), 0);
}

// The server goes away during a burst of saves: the saves are answered as
// fast as ever with the upload passes held (a pass for every save rebuilt
// every pending record on the main queue), and once the server is back every
// save reaches the zone within a minute or so.
TEST_P(SyncHostileServer, AnOutageDuringABurstHoldsTheUploadsAndLosesNothing) {
    constexpr size_t kSaves = 300;
    ASSERT_TRUE(program_->start());
    ASSERT_EQ(program_->saveThroughScripting(1, [](size_t) { return std::string("before the outage"); }).unanswered, 0);
    ASSERT_TRUE(eventually([&] { return inZone({"before the outage"}) == 1; }, std::chrono::seconds(60)))
        << program_->log("Sync");
    if (account_->backend() == Backend::Postgresql) {
        ASSERT_TRUE(account_->stopServer());
    } else {
        for (const char* operation :
             {"modify", "fetch", "fetch-changes", "fetch-zone", "fetch-subscriptions", "modify-subscriptions"}) {
            CloudAccount::Fault fault;
            fault.operation = operation;
            fault.code = 4;
            ASSERT_TRUE(account_->addFault(fault));
        }
    }
    const auto text = [](size_t i) { return "saved during the outage " + std::to_string(i); };
    const auto saves = program_->saveThroughScripting(kSaves, text);
    EXPECT_EQ(saves.unanswered, 0);
    const std::string log = program_->log("Sync");
    // Passes that built their records, each naming the clippings it found. A
    // save while a pass is on its way also logs "Uploading unsynced changes"
    // but joins the next pass: how many do so until the failing one ends
    // depends on how long the lost connection takes to be noticed.
    size_t passes = 0;
    for (size_t at = 0; (at = log.find("Clipping objects to upload", at)) != std::string::npos; ++at) ++passes;
    // The launch pass, the first save's, the one that failed, and a retry or two.
    EXPECT_GE(passes, 1u) << log;
    EXPECT_LT(passes, 10u) << log;

    if (account_->backend() == Backend::Postgresql) ASSERT_TRUE(account_->startServer());
    else ASSERT_TRUE(account_->clearFaults());
    std::vector<std::string> texts;
    for (size_t i = 0; i < kSaves; ++i) texts.push_back(text(i));
    EXPECT_TRUE(eventually([&] { return inZone(texts) == kSaves; }, std::chrono::seconds(90)))
        << inZone(texts) << " of " << kSaves << " in the zone\n"
        << program_->log("Sync");
    EXPECT_NE(program_->pid(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, SyncHostileServer, ::testing::Values(Backend::Embedded, Backend::Postgresql),
                         backendName);

}  // namespace
}  // namespace e2e
