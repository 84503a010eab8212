// Whole processes: the probe records keys and log lines into its report
// folder, and a second probe process, loaded at other addresses, symbolicates
// the stacks a first one recorded, every frame named as nm names it.
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/PlistValue.h"
#include "sdk/blackbox/BBXFile.h"
#include "sdk/blackbox/BBXUserLogging.h"
#include "tests/sdk/blackbox/BlackboxTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempHome.h"

namespace {

using namespace std::chrono_literals;
using foundation::PlistValue;

using blackboxtest::unhex;
const auto& bodies = blackboxtest::sectionBodies;

// A field of a companion file's frame, or nothing when it is missing or of
// another type: a report the test does not like fails it, never crashes it.
std::optional<std::string> textOf(const PlistValue& frame, const char* key) {
    const PlistValue* value = frame.get(key);
    return value && value->asString() ? std::optional<std::string>(*value->asString()) : std::nullopt;
}
std::optional<int64_t> integerOf(const PlistValue& frame, const char* key) {
    const PlistValue* value = frame.get(key);
    return value ? value->asInteger() : std::nullopt;
}

// The functions of an ELF file as `nm -C -S` names them.
struct NmSymbol {
    uint64_t start;
    uint64_t size;
    std::string name;
};

std::vector<NmSymbol> nmFunctions(const std::string& file) {
    auto result = testsupport::runCommand({"nm", "-C", "-S", "--defined-only", file}, 30s);
    std::vector<NmSymbol> symbols;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string start, size, type;
        if (!(fields >> start >> size >> type) || (type != "t" && type != "T" && type != "W" && type != "i")) continue;
        std::string name;
        std::getline(fields >> std::ws, name);
        symbols.push_back({std::stoull(start, nullptr, 16), std::stoull(size, nullptr, 16), name});
    }
    return symbols;
}

// The names nm gives the function holding offset, with that function's start.
std::pair<uint64_t, std::vector<std::string>> nmAt(const std::vector<NmSymbol>& symbols, uint64_t offset) {
    std::pair<uint64_t, std::vector<std::string>> found{0, {}};
    for (const auto& symbol : symbols) {
        if (offset < symbol.start || offset >= symbol.start + symbol.size) continue;
        found.first = symbol.start;
        found.second.push_back(symbol.name);
    }
    return found;
}

class BBXReportProbeTest : public ::testing::Test {
protected:
    std::string reportDir() const { return (home_.root() / "report").string(); }
    void runProbe(const std::vector<std::string>& arguments, const char* line) {
        std::vector<std::string> command{BBX_CRASH_PROBE};
        command.insert(command.end(), arguments.begin(), arguments.end());
        auto probe = testsupport::ChildProcess::start(command);
        ASSERT_TRUE(probe);
        EXPECT_TRUE(probe->waitForLine(line, 30s));
        EXPECT_EQ(probe->wait(30s), 0);
    }
    testsupport::TempHome home_;
};

TEST_F(BBXReportProbeTest, KeysAndLogLinesOfAWholeRun) {
    std::filesystem::create_directories(reportDir());
    runProbe({"core", "--report-dir", reportDir(), "--scenario", "user-logging"}, "initialized");

    // k00..k62 and k05 removed by the 64th write: 62 live keys, 16 kept.
    std::vector<std::string> keys = blackboxtest::keysInKVFile(reportDir() + "/user_compacted_kv.bbxrecord");
    std::vector<std::string> expected;
    for (int i = 47; i <= 62; ++i) expected.push_back("k" + std::to_string(i));
    EXPECT_EQ(keys, expected);
    EXPECT_FALSE(std::filesystem::exists(reportDir() + "/user_incremental_kv.bbxrecord"));

    // 300 bytes a file: the newest lines, in order, across the pair. Each line
    // carries its time since the start, so how many fit in a file varies with
    // the machine's pace; when the last line filled its file, the swap has
    // removed the other one, which stays empty until the next line.
    auto a = bodies(reportDir() + "/log_a.bbxrecord", "log");
    auto b = bodies(reportDir() + "/log_b.bbxrecord", "log");
    auto number = [](const PlistValue& line) {
        std::string text = unhex(textOf(line, "msg").value_or(""));
        int value = -1;
        if (text.size() <= 5 || std::from_chars(text.data() + 5, text.data() + text.size(), value).ec != std::errc())
            ADD_FAILURE() << "a log line that is no numbered line: " << text;
        return value;
    };
    const bool aIsNewer = !a.empty() && number(a.back()) == 39;
    auto& newer = aIsNewer ? a : b;
    auto& older = aIsNewer ? b : a;
    ASSERT_FALSE(newer.empty());
    EXPECT_EQ(number(newer.back()), 39);
    if (!older.empty()) {
        EXPECT_EQ(number(older.back()) + 1, number(newer.front()));
    }
    for (const auto* lines : {&older, &newer})
        for (size_t i = 1; i < lines->size(); ++i) EXPECT_EQ(number((*lines)[i - 1]) + 1, number((*lines)[i]));
    EXPECT_LT(older.size() + newer.size(), 40u);
    for (const char* name : {"/log_a.bbxrecord", "/log_b.bbxrecord"}) {
        std::error_code missing;
        const auto size = std::filesystem::file_size(reportDir() + name, missing);
        if (!missing) {
            EXPECT_LE(size, 300u + 64u) << name;
        }
    }
}

TEST_F(BBXReportProbeTest, AnotherProcessSymbolicatesLikeNm) {
    std::filesystem::create_directories(reportDir());
    runProbe({"core", "--report-dir", reportDir(), "--scenario", "frames"}, "initialized");
    std::string probePath = std::filesystem::canonical(BBX_CRASH_PROBE).string();
    uint64_t base = 0;
    for (const auto& load : bodies(reportDir() + "/binary_images.bbxrecord", "load"))
        if (textOf(load, "path") == probePath) base = static_cast<uint64_t>(integerOf(load, "base").value_or(0));
    ASSERT_NE(base, 0u);
    runProbe({"symbolicate", "--report-dir", reportDir()}, "symbolicated");
    auto symbols = nmFunctions(BBX_CRASH_PROBE);
    ASSERT_FALSE(symbols.empty());

    // Every frame in the probe's image of a record file and its companion:
    // the symbol nm gives for the address, the offset into it, the library.
    // Answers the symbols of the probe's frames, and the largest stack.
    auto check = [&](const std::string& name) {
        std::pair<std::vector<std::string>, size_t> seen;
        auto recorded = bodies(reportDir() + "/" + name, "threads");
        auto symbolicated = bodies(reportDir() + "/" + name + ".symbolicated", "threads");
        EXPECT_FALSE(recorded.empty());
        EXPECT_EQ(symbolicated.size(), 1u);
        if (recorded.empty() || symbolicated.size() != 1) return seen;
        const auto* threads = symbolicated[0].asArray();
        const auto* stacks = recorded[0].asArray();
        if (!threads || !stacks) {
            ADD_FAILURE() << name << ": no thread array";
            return seen;
        }
        EXPECT_EQ(threads->size(), stacks->size());
        for (size_t t = 0; t < threads->size() && t < stacks->size(); ++t) {
            SCOPED_TRACE(name + " thread " + std::to_string(t));
            const auto* frames = (*threads)[t].asArray();
            const PlistValue* stacktrace = (*stacks)[t].get("stacktrace");
            const auto* addresses = stacktrace ? stacktrace->asArray() : nullptr;
            if (!frames || !addresses) {
                ADD_FAILURE() << "no frames or no stack trace";
                continue;
            }
            EXPECT_EQ(frames->size(), addresses->size());
            seen.second = std::max(seen.second, addresses->size());
            for (size_t f = 0; f < frames->size() && f < addresses->size(); ++f) {
                SCOPED_TRACE("frame " + std::to_string(f));
                auto recordedAddress = (*addresses)[f].asInteger();
                if (!recordedAddress) {
                    ADD_FAILURE() << "an address that is no number";
                    continue;
                }
                auto address = static_cast<uint64_t>(*recordedAddress);
                // The first frame is where the thread stopped; the others are
                // return addresses, named by the call before them.
                uint64_t offset = address - base;
                auto [start, names] = nmAt(symbols, f == 0 ? offset : offset - 1);
                if (address < base || names.empty()) continue;  // another image
                const PlistValue& frame = (*frames)[f];
                std::optional<std::string> symbol = textOf(frame, "symbol");
                if (!symbol) {
                    ADD_FAILURE() << "no symbol";
                    continue;
                }
                EXPECT_NE(std::find(names.begin(), names.end(), *symbol), names.end()) << *symbol;
                EXPECT_EQ(integerOf(frame, "offset"), static_cast<int64_t>(offset - start));
                EXPECT_EQ(textOf(frame, "library"), "bbx_crash_probe");
                seen.first.push_back(*symbol);
            }
        }
        return seen;
    };
    auto contains = [](const std::vector<std::string>& names, const char* name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };

    // The stack taken with backtrace(): the static levels are named too,
    // though the loader exports none of them.
    auto [framesNames, framesDepth] = check("exception.bbxrecord");
    for (const char* level : {"(anonymous namespace)::FramesLevel3()", "(anonymous namespace)::FramesLevel2()",
                              "(anonymous namespace)::FramesLevel1()"})
        EXPECT_TRUE(contains(framesNames, level)) << level;
    // Thread 1 stopped on the first byte of FramesLevel2: that function, at offset 0.
    auto companion = bodies(reportDir() + "/exception.bbxrecord.symbolicated", "threads");
    ASSERT_EQ(companion.size(), 1u);
    const auto* companionThreads = companion[0].asArray();
    ASSERT_TRUE(companionThreads && companionThreads->size() == 2);
    const auto* thread1 = (*companionThreads)[1].asArray();
    ASSERT_TRUE(thread1 && thread1->size() == 1);
    EXPECT_EQ(textOf((*thread1)[0], "symbol"), "(anonymous namespace)::FramesLevel2()");
    EXPECT_EQ(integerOf((*thread1)[0], "offset"), 0);

    // The crash handler's record of parked workers: once its stacks go past
    // their first frame, the workers' static levels are named as well.
    auto [signalNames, signalDepth] = check("signal.bbxrecord");
    EXPECT_FALSE(signalNames.empty());  // at least the recording thread's own frame
    if (signalDepth > 2) {
        for (const char* level : {"(anonymous namespace)::ProbeLevel3()", "(anonymous namespace)::ProbeLevel2()",
                                  "(anonymous namespace)::ProbeLevel1()"})
            EXPECT_TRUE(contains(signalNames, level)) << level;
    }
}

}  // namespace
