// What the crash handler will record of a whole process: the probe records
// itself (threads parked in known places, a queue, a plugin) and the test
// reads the record.
#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crash/Threads.h"
#include "platform/foundation/PlistValue.h"
#include "sdk/beacon/BCNHex.h"
#include "sdk/blackbox/BBXFile.h"
#include "tests/sdk/blackbox/BlackboxTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempHome.h"

namespace {

using namespace std::chrono_literals;
using blackboxtest::buildIDOf;
using blackboxtest::fileContents;
using foundation::PlistValue;

struct ProbeRun {
    std::optional<int> status;
    std::map<std::string, std::string> facts;
};

using blackboxtest::keyOf;
using blackboxtest::valueOf;

// The kernel tallies a process's resident pages per CPU and adds them up in
// batches of a few dozen pages, and reclaim takes mapped file pages from it at
// any time: a recorded figure may lie a batch or two outside the two readings.
constexpr int64_t kResidentSlack = 1024 * 1024;
// Other programs write and remove files meanwhile, and the thread may wait
// for a processor between the readings.
constexpr int64_t kStorageSlack = 1024LL * 1024 * 1024;

// A figure read between two readings of its own: within them, give or take
// slack for a figure that may move either way meanwhile.
void expectBetween(int64_t value, int64_t before, int64_t after, int64_t slack, const char* what) {
    EXPECT_GE(value, std::min(before, after) - slack) << what << ": before " << before << ", after " << after;
    EXPECT_LE(value, std::max(before, after) + slack) << what << ": before " << before << ", after " << after;
}

class BBXProcessProbeTest : public ::testing::Test {
protected:
    std::string dir() const { return home_.root().string(); }

    ProbeRun run(std::vector<std::string> extra) {
        std::vector<std::string> argv{BBX_CRASH_PROBE, "core", "--report-dir", dir()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto probe = testsupport::ChildProcess::start(argv);
        ProbeRun result;
        if (!probe) return result;
        while (auto line = probe->readLine(30s)) {
            auto equals = line->find('=');
            if (equals != std::string::npos) result.facts[line->substr(0, equals)] = line->substr(equals + 1);
        }
        result.status = probe->wait(30s);
        return result;
    }

    std::vector<PlistValue> sections(const char* name) {
        auto read = BBXFileReadSections((dir() + "/" + name).c_str(), false);
        return read ? *read : std::vector<PlistValue>{};
    }

    testsupport::TempHome home_;
};

TEST_F(BBXProcessProbeTest, RecordsEveryThreadWithItsNamesAndTheProcessFigures) {
    ProbeRun probe = run({"--scenario", "snapshot"});
    ASSERT_EQ(probe.status, 0);
    // A thread on its way out as the record is taken (a queue's worker ending
    // when idle, as a few of the kits' do after their start) blocks every
    // signal and cannot be stopped: it keeps its place, without registers.
    // Every thread that lives on is stopped and recorded whole.
    EXPECT_EQ(probe.facts["unstopped-living"], "0");
    EXPECT_EQ(probe.facts["suspended"], probe.facts["unstopped"] == "0" ? "1" : "0");
    EXPECT_EQ(probe.facts["heap-trap-works"], "1");
    EXPECT_EQ(probe.facts["heap-calls"], "0");
    auto record = sections("snapshot.bbxrecord");
    std::vector<std::string> keys;
    for (const auto& section : record) keys.push_back(keyOf(section));
    ASSERT_EQ(keys, (std::vector<std::string>{"threads", "runtime", "dispatch_queue_names", "thread_names",
                                              "process_stats", "storage"}));

    const auto& threads = *valueOf(record[0]).asArray();
    const auto& queues = *valueOf(record[2]).asArray();
    const auto& names = *valueOf(record[3]).asArray();
    ASSERT_EQ(threads.size(), static_cast<size_t>(std::stoi(probe.facts["threads"])));
    EXPECT_EQ(queues.size(), threads.size());
    EXPECT_EQ(names.size(), threads.size());
    // Each parked worker's stack passes through ProbeLevel3, 2 and 1 in turn.
    std::vector<uint64_t> levels;
    std::istringstream levelText(probe.facts["park-levels"]);
    for (std::string level; std::getline(levelText, level, ',');) levels.push_back(std::stoull(level));
    ASSERT_EQ(levels.size(), 3u);
    // A return address lies a few instructions into its function: a
    // sanitizer's check of ProbeLevel3's call through its leaf pointer puts
    // that one 134 bytes in under Clang.
    auto returnsInto = [](uint64_t frame, uint64_t function) { return frame > function && frame - function < 256; };
    int crashed = 0;
    int parked = 0;
    int unstopped = 0;
    for (const auto& thread : threads) {
        const auto& fields = *thread.asDictionary();
        const auto& registers = *fields.at("registers").asDictionary();
        const auto& stack = *fields.at("stacktrace").asArray();
        if (registers.empty()) {
            ++unstopped;
            EXPECT_TRUE(stack.empty());
            continue;
        }
        EXPECT_EQ(registers.size(), 21u);
        EXPECT_GT(*registers.at("rsp").asInteger(), 4096);
        EXPECT_FALSE(stack.empty());
        std::vector<uint64_t> frames;
        for (const auto& frame : stack) frames.push_back(static_cast<uint64_t>(*frame.asInteger()));
        EXPECT_EQ(std::adjacent_find(frames.begin(), frames.end()), frames.end()) << "a frame written twice";
        for (size_t i = 0; i + 2 < frames.size(); ++i) {
            if (returnsInto(frames[i], levels[0]) && returnsInto(frames[i + 1], levels[1]) &&
                returnsInto(frames[i + 2], levels[2]))
                ++parked;
        }
        if (fields.count("crashed")) {
            ++crashed;
            // The recording thread's walk starts in a live frame and reaches
            // the function that asked for the record.
            uint64_t recorder = std::stoull(probe.facts["snapshot-function"]);
            EXPECT_NE(std::find_if(frames.begin(), frames.end(),
                                   [&](uint64_t frame) { return frame > recorder && frame - recorder < 4096; }),
                      frames.end());
        }
    }
    EXPECT_EQ(crashed, 1);
    EXPECT_EQ(parked, 3);  // the three workers; the queue's block parks without them
    EXPECT_EQ(std::to_string(unstopped), probe.facts["unstopped"]);

    std::vector<std::string> nameTexts, queueTexts;
    for (const auto& name : names) nameTexts.push_back(*name.asString());
    for (const auto& queue : queues) queueTexts.push_back(*queue.asString());
    for (const char* worker : {"worker-1", "worker-2", "worker-3"})
        EXPECT_NE(std::find(nameTexts.begin(), nameTexts.end(), worker), nameTexts.end()) << worker;
    EXPECT_NE(std::find(queueTexts.begin(), queueTexts.end(), "probe.queue"), queueTexts.end());
    EXPECT_NE(std::find(queueTexts.begin(), queueTexts.end(), ""), queueTexts.end());

    const auto& runtime = *valueOf(record[1]).asDictionary();
    EXPECT_EQ(*runtime.at("objc_selector").asString(), "");
    EXPECT_TRUE(runtime.at("crash_info_entries").asArray()->empty());

    // The probe's own readings just before and just after the kit's bound its
    // figures: nothing else of the process runs between them, but the kernel
    // still moves the resident count. The address space moves only by the
    // process's own maps, none of them made there.
    const auto& stats = *valueOf(record[4]).asDictionary();
    const int64_t page = sysconf(_SC_PAGESIZE);
    auto statm = [&](const char* fact) {
        std::istringstream text(probe.facts[fact]);
        int64_t pages = 0, resident = 0;
        text >> pages >> resident;
        return std::pair{pages * page, resident * page};
    };
    const auto [virtualBefore, residentBefore] = statm("statm-before");
    const auto [virtualAfter, residentAfter] = statm("statm-after");
    ASSERT_GT(residentBefore, 0);
    expectBetween(*stats.at("virtual").asInteger(), virtualBefore, virtualAfter, 0, "virtual");
    expectBetween(*stats.at("resident").asInteger(), residentBefore, residentAfter, kResidentSlack, "resident");
    EXPECT_EQ(*stats.at("freeMem").asInteger(), *stats.at("free_mem").asInteger());
    for (const char* key : {"active", "inactive", "wired", "user_time", "sys_time"})
        EXPECT_TRUE(stats.count(key)) << key;

    struct statfs cache {};
    ASSERT_EQ(statfs(home_.cacheHome().c_str(), &cache), 0);
    const auto& storage = *valueOf(record[5]).asDictionary();
    EXPECT_EQ(*storage.at("total").asInteger(), static_cast<int64_t>(cache.f_bsize * cache.f_blocks));
    ASSERT_TRUE(probe.facts.count("storage-free-before"));
    expectBetween(*storage.at("free").asInteger(), std::stoll(probe.facts["storage-free-before"]),
                  std::stoll(probe.facts["storage-free-after"]), kStorageSlack, "free");
}

TEST_F(BBXProcessProbeTest, AThreadThatCannotBeStoppedLeavesEverySectionWhole) {
    ProbeRun probe = run({"--scenario", "snapshot", "--threads", "2", "--blocked-thread"});
    ASSERT_EQ(probe.status, 0);
    EXPECT_EQ(probe.facts["suspended"], "0");
    EXPECT_LT(std::stod(probe.facts["suspend-ms"]), crash::kSuspendTimeoutMilliseconds + 500.0);
    auto record = sections("snapshot.bbxrecord");
    ASSERT_EQ(record.size(), 6u);
    const auto& threads = *valueOf(record[0]).asArray();
    int empty = 0;
    for (const auto& thread : threads) {
        const auto& fields = *thread.asDictionary();
        if (fields.at("registers").asDictionary()->empty()) {
            ++empty;
            EXPECT_TRUE(fields.at("stacktrace").asArray()->empty());
        }
    }
    EXPECT_EQ(empty, 1);
    EXPECT_EQ(valueOf(record[3]).asArray()->size(), threads.size());
    EXPECT_NE(fileContents(dir() + "/sdk.log").find("BBXProcessGetThreadState: failed to get thread state\n"),
              std::string::npos);
}

TEST_F(BBXProcessProbeTest, TracksImagesLoadedAndUnloaded) {
    ProbeRun probe = run({"--scenario", "snapshot", "--threads", "1", "--dlopen", "--dlclose"});
    ASSERT_EQ(probe.status, 0);
    EXPECT_EQ(probe.facts["plugin-answer"], "43");
    EXPECT_EQ(probe.facts["found-plugin"], "1");
    EXPECT_EQ(probe.facts["found-after-unload"], "0");

    auto events = sections("binary_images.bbxrecord");
    int loads = 0;
    std::optional<PlistValue::Dictionary> pluginLoad, pluginUnload;
    for (const auto& event : events) {
        const auto& fields = *valueOf(event).asDictionary();
        bool isPlugin = *fields.at("path").asString() == probe.facts["plugin-path"];
        if (keyOf(event) == "load") {
            ++loads;
            if (isPlugin) pluginLoad = fields;
        } else if (isPlugin) {
            pluginUnload = fields;
        }
    }
    // Every image of the end, plus the plugin that came and went.
    EXPECT_EQ(loads, std::stoi(probe.facts["images"]) + 1);
    ASSERT_TRUE(pluginLoad);
    ASSERT_TRUE(pluginUnload);
    EXPECT_EQ(*pluginLoad->at("uuid").asString(), buildIDOf(BBX_PROBE_PLUGIN).substr(0, 32));
    auto function = static_cast<int64_t>(std::stoull(probe.facts["plugin-function"]));
    int64_t base = *pluginLoad->at("base").asInteger();
    EXPECT_LE(base, function);
    EXPECT_LT(function, base + *pluginLoad->at("size").asInteger());
    EXPECT_EQ(*pluginUnload->at("base").asInteger(), base);
}

TEST_F(BBXProcessProbeTest, ALoadTheCLibraryMakesItselfAppearsAfterTheRescan) {
    ProbeRun probe = run({"--scenario", "snapshot", "--threads", "1", "--getpwnam"});
    ASSERT_EQ(probe.status, 0);
    bool found = false;
    for (const auto& event : sections("binary_images.bbxrecord"))
        found = found || (keyOf(event) == "load" &&
                          valueOf(event).asDictionary()->at("path").asString()->find("libnss_") != std::string::npos);
    EXPECT_TRUE(found);
}

TEST_F(BBXProcessProbeTest, WithEverySlotTakenALoadIsWrittenButNotFound) {
    ProbeRun probe = run({"--scenario", "snapshot", "--threads", "1", "--dlopen", "--fill-slots"});
    ASSERT_EQ(probe.status, 0);
    EXPECT_EQ(probe.facts["found-plugin"], "0");
    EXPECT_NE(fileContents(dir() + "/sdk.log").find("insertNode: Error: Unable to track a loaded node 0x"),
              std::string::npos);
    bool written = false;
    for (const auto& event : sections("binary_images.bbxrecord"))
        written = written || *valueOf(event).asDictionary()->at("path").asString() == probe.facts["plugin-path"];
    EXPECT_TRUE(written);
}

TEST_F(BBXProcessProbeTest, AFailedAssertionsTextIsACrashInfoEntry) {
    ProbeRun probe = run({"--scenario", "runtime-on-assert"});
    EXPECT_EQ(probe.status, 128 + SIGABRT);
    auto record = sections("runtime.bbxrecord");
    ASSERT_EQ(record.size(), 1u);
    const auto& entries = *valueOf(record[0]).asDictionary()->at("crash_info_entries").asArray();
    ASSERT_EQ(entries.size(), 1u);
    std::string hex = *entries[0].asString();
    std::string text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    EXPECT_NE(text.find("Assertion `probe-assertion' failed."), std::string::npos) << text;
}

}  // namespace
