// The program itself crashed, with a keyed bundle and the kit's endpoints on
// the test's kit service: the crash is recorded, and the next launch
// symbolicates and packages the report and posts it to the service, whose
// crashed thread names the crashing function first and each of its callers
// after it. The crash is made by a library preloaded into both launches
// (tests/app/tavlo_crash_probe.cpp), on the main thread from the event loop,
// on a thread of the probe's or of the program's own, or sent by this test.
// The kit runs in its debug mode, where the service is trusted as the system
// trusts it (the test's root) in place of the kit's pinned roots; and, once,
// as a user's program runs it, with the debug mode off: the kit then trusts
// only its pinned roots, which no test server can show, so that launch's
// service answers over plain HTTP, where no certificate is asked for, and
// every step from the crash to the upload is the user's.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/foundation/JSON.h"
#include "platform/foundation/PropertyList.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeKitService.h"
#include "tests/support/FileContents.h"
#include "tests/support/RequireDisplay.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestCertificates.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using foundation::PlistValue;
using testsupport::ChildProcess;
using testsupport::FakeKitService;
using testsupport::fileContents;

// A way to crash: the probe's line (or a signal sent while it holds), the
// record the crash leaves, and the probe's frames the crashed thread must
// show in this order, one right after the other.
struct CrashWay {
    const char* name;
    const char* line;
    int signal;  // sent by the test once the probe holds; 0 for none
    int status;  // how the crashed launch ends
    const char* record;
    std::vector<std::string> frames;
    // The kit's set-up calls (sigaction for its signals) slowed, so that its
    // blocks overlap.
    bool slowSetUp = false;
    // The bundle asks for the kit's debug mode, as a developer's does; a
    // user's program does not.
    bool debugMode = true;
};

std::ostream& operator<<(std::ostream& out, const CrashWay& way) { return out << way.name; }

const std::vector<std::string> kCallers{"TavloProbeCrash", "TavloProbeReadInput"};
std::vector<std::string> under(const std::string& leaf) {
    std::vector<std::string> names{leaf};
    names.insert(names.end(), kCallers.begin(), kCallers.end());
    return names;
}

class CrashProgramTest : public ::testing::TestWithParam<CrashWay> {
protected:
    void SetUp() override {
        TAVLO_SKIP_WITHOUT_DISPLAY(std::getenv("DISPLAY"), "needs an X server");
        // The debug mode's trust is the system's, the test's root among it;
        // the pinned roots of the user's program take no test certificate.
        service_ = std::make_unique<FakeKitService>(
            GetParam().debugMode ? std::optional(testsupport::TestCertificates::Leaf::Good) : std::nullopt);
        ASSERT_TRUE(service_->start());
        bundle_ = keyedBundle();
        ASSERT_FALSE(bundle_.empty());
    }

    fs::path reports() const { return home_.cacheHome() / "com.blackbox.data/com.tavlo.Tavlo/v3"; }

    // The program's own resources beside an Info.plist that carries a key.
    fs::path keyedBundle() {
        fs::path shipped = fs::path(TAVLO_PROGRAM).parent_path().parent_path();
        fs::path bundle = home_.root() / "Keyed";
        fs::copy(shipped / "Resources", bundle, fs::copy_options::recursive);
        auto info = foundation::PropertyList::read(
            std::vector<uint8_t>((std::istreambuf_iterator<char>(std::ifstream(shipped / "Info.plist").rdbuf())), {}));
        if (!info.ok()) return {};
        PlistValue keyed = info.value();
        keyed["Beacon"]["APIKey"] = "test-key";
        if (GetParam().debugMode) keyed["Blackbox"]["DebugMode"] = true;
        std::ofstream(bundle / "Info.plist") << foundation::PropertyList::writeXML(keyed).value();
        return bundle;
    }

    // A launch of the program with the probe, once its bus object answers.
    std::unique_ptr<ChildProcess> launch(bool slowSetUp = false) {
        fs::path anchors = home_.root() / "root.pem";
        if (!fs::exists(anchors))
            std::ofstream(anchors) << testsupport::TestCertificates::shared().rootA().certificatePEM;
        auto program = ChildProcess::start(
            {TAVLO_PROGRAM},
            {{"TAVLO_SYSTEM_LOG_FILE", (home_.root() / "system.log").string()},
             {"SSL_CERT_FILE", anchors.string()},
             {"TAVLO_CRASH_PROBE_SLOW_SIGACTION", slowSetUp ? "30" : ""},
             {"TAVLO_BUNDLE", bundle_.string()},
             {"LD_PRELOAD", TAVLO_CRASH_PROBE},
             {"BlackboxReportsEndpoint", service_->baseURL()},
             {"SettingsEndpoint", service_->baseURL()},
             {"ConfigureEndpoint", service_->baseURL()},
             // A sanitizer runtime leaves the fault signals and the alternate
             // stacks to the kit, and the probe may come before it.
             {"ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:"
                              "use_sigaltstack=0:detect_leaks=0:verify_asan_link_order=0"}},
            ChildProcess::Input::Pipe);
        if (!program) return nullptr;
        for (auto deadline = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < deadline;) {
            if (testsupport::runCommand(
                    {"gdbus", "introspect", "-e", "-d", "com.tavlo.Tavlo", "-o", "/com/tavlo/Tavlo"}, 5s)
                    .status == 0)
                return program;
            if (!program->running()) break;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "the program did not get ready:\n" << fileContents(home_.root() / "system.log");
        return nullptr;
    }

    // The package the next launch made of the report, as the service read
    // the request that posted it.
    std::vector<FakeKitService::Field> package() {
        auto posted = service_->requests(FakeKitService::Route::Reports);
        if (posted.empty()) return {};
        return FakeKitService::multipartFields(posted.front());
    }

    testsupport::TempHome home_;
    std::unique_ptr<FakeKitService> service_;
    fs::path bundle_;
};

// The gunzipped part of the package whose file is named name.
std::optional<std::string> part(const std::vector<FakeKitService::Field>& fields, const std::string& name) {
    for (const auto& field : fields)
        if (field.fileName && (*field.fileName == name || *field.fileName == name + ".gz"))
            return FakeKitService::gunzip(field.value);
    return std::nullopt;
}

// The first section of a record line's text.
std::optional<PlistValue> firstSection(const std::optional<std::string>& text, const std::string& key) {
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        auto parsed = foundation::JSON::read(line);
        if (parsed.ok() && parsed.value().get(key)) return *parsed.value().get(key);
    }
    return std::nullopt;
}

TEST_P(CrashProgramTest, IsReportedAtTheNextLaunchWithTheCrashingFunctionAndItsCallers) {
    const CrashWay& way = GetParam();
    {
        auto program = launch(way.slowSetUp);
        ASSERT_TRUE(program);
        ASSERT_TRUE(program->writeInput(std::string(way.line) + "\n"));
        if (way.signal) {
            ASSERT_TRUE(program->waitForLine("waiting", 30s));
            program->signal(way.signal);
        }
        EXPECT_EQ(program->wait(60s), way.status);
    }
    std::vector<FakeKitService::Field> fields;
    {
        auto program = launch();
        ASSERT_TRUE(program);
        EXPECT_TRUE(service_->waitForReports(1, 60));
        fields = package();
        program->signal(SIGTERM);
        EXPECT_EQ(program->wait(30s), 0);
    }
    ASSERT_FALSE(fields.empty()) << fileContents(home_.root() / "system.log");
    // Both launches ran the kit in the mode asked for: only the debug mode
    // tells the host it runs on.
    const std::string log = fileContents(home_.root() / "system.log");
    EXPECT_NE(log.find("[Blackbox] Version"), std::string::npos) << log;
    EXPECT_EQ(log.find("[Blackbox] Running on") != std::string::npos, way.debugMode) << log;

    // The crashed thread of the record, and its frames in the companion file.
    auto threads = firstSection(part(fields, way.record), "threads");
    auto symbolicated = firstSection(part(fields, std::string(way.record) + ".symbolicated"), "threads");
    ASSERT_TRUE(threads && threads->asArray());
    ASSERT_TRUE(symbolicated && symbolicated->asArray());
    ASSERT_EQ(threads->asArray()->size(), symbolicated->asArray()->size());
    const PlistValue::Array* frames = nullptr;
    for (size_t i = 0; i < threads->asArray()->size(); ++i)
        if ((*threads->asArray())[i].get("crashed")) frames = (*symbolicated->asArray())[i].asArray();
    ASSERT_TRUE(frames && !frames->empty());

    std::vector<std::string> names, libraries;
    std::string shown;
    const std::string program = fs::path(TAVLO_PROGRAM).filename().string();
    const std::string probe = fs::path(TAVLO_CRASH_PROBE).filename().string();
    for (const auto& frame : *frames) {
        const PlistValue* symbol = frame.get("symbol");
        const PlistValue* library = frame.get("library");
        std::string name = symbol && symbol->asString() ? *symbol->asString() : "";
        std::string in = library && library->asString() ? *library->asString() : "";
        names.push_back(name);
        libraries.push_back(in);
        shown += "\n  " + (name.empty() ? "?" : name) + " (" + in + ")";
        // Every frame of the program and of the probe is named.
        if (in == program || in == probe) {
            EXPECT_FALSE(name.empty()) << "a frame of " << in << " with no name";
        }
    }
    SCOPED_TRACE("the crashed thread's frames:" + shown);
    // In the test's output as well: what a report of this build names.
    std::cout << "the crashed thread's frames (" << way.line << "):" << shown << std::endl;
    // The crashing function, then its callers, one right after the other:
    // first of all, or below the C library's and the kit's own frames (an
    // abort, a throw, a signal that came during a system call).
    auto holds = [](const std::string& name, const std::string& function) {
        return name.find(function + "(") != std::string::npos;
    };
    auto first = std::find_if(names.begin(), names.end(), [&](const auto& name) { return holds(name, way.frames[0]); });
    ASSERT_NE(first, names.end());
    if (way.signal == 0 && std::string(way.record) != "exception.bbxrecord") {
        EXPECT_EQ(first, names.begin());
    }
    // An uncaught exception's thread begins where the C++ runtime called the
    // kit's terminate handler: above the throw only the runtime's terminate
    // and throw (and a sanitizer's interceptor of the throw), none of the
    // kit's own frames.
    if (std::string(way.record) == "exception.bbxrecord") {
        for (size_t i = 0; i < static_cast<size_t>(first - names.begin()); ++i) {
            EXPECT_TRUE(libraries[i].rfind("libstdc++", 0) == 0 || libraries[i].rfind("libasan", 0) == 0)
                << i << ": " << names[i] << " (" << libraries[i] << ")";
        }
    }
    for (size_t i = 0; i < way.frames.size(); ++i) {
        ASSERT_LT(first + i, names.end());
        EXPECT_TRUE(holds(first[i], way.frames[i])) << i << ": " << first[i];
    }
    // Below the event loop lies the program's main, unless the recursion
    // filled the whole stack trace or ran on another thread.
    if (std::string(way.line).find("overflow") == std::string::npos) {
        EXPECT_NE(std::find(first, names.end(), "main"), names.end());
    }
}

const int kSegv = 128 + SIGSEGV, kAbrt = 128 + SIGABRT;
const std::vector<std::string> kRecursion(512, "TavloProbeRecurse");
INSTANTIATE_TEST_SUITE_P(
    Ways, CrashProgramTest,
    ::testing::Values(
        CrashWay{"KillSegv", "hold", SIGSEGV, kSegv, "signal.bbxrecord", under("TavloProbeHold")},
        CrashWay{"KillAbrt", "hold", SIGABRT, kAbrt, "signal.bbxrecord", under("TavloProbeHold")},
        CrashWay{"NullWrite", "segv-null", 0, kSegv, "mach_exception.bbxrecord", under("TavloProbeNullWrite")},
        CrashWay{"BadAlloc", "bad-alloc", 0, kAbrt, "exception.bbxrecord", under("TavloProbeThrowBadAlloc")},
        CrashWay{"MainThreadOverflow", "overflow", 0, kSegv, "mach_exception.bbxrecord", kRecursion},
        CrashWay{"StdThreadOverflow", "thread-overflow", 0, kSegv, "mach_exception.bbxrecord", kRecursion},
        CrashWay{"WatcherThreadOverflow", "watcher-overflow", 0, kSegv, "mach_exception.bbxrecord", kRecursion},
        // Every fault signal keeps the kit's handler when the set-up blocks
        // overlap: each one sent is recorded.
        CrashWay{"SlowedSetUpKillSegv", "hold", SIGSEGV, kSegv, "signal.bbxrecord", under("TavloProbeHold"), true},
        CrashWay{"SlowedSetUpKillBus", "hold", SIGBUS, 128 + SIGBUS, "signal.bbxrecord", under("TavloProbeHold"), true},
        CrashWay{"SlowedSetUpKillFpe", "hold", SIGFPE, 128 + SIGFPE, "signal.bbxrecord", under("TavloProbeHold"), true},
        CrashWay{"SlowedSetUpKillIll", "hold", SIGILL, 128 + SIGILL, "signal.bbxrecord", under("TavloProbeHold"), true},
        CrashWay{"SlowedSetUpKillTrap", "hold", SIGTRAP, 128 + SIGTRAP, "signal.bbxrecord", under("TavloProbeHold"),
                 true},
        // A user's program: no debug mode, its pinned roots.
        CrashWay{"NullWriteInAUsersProgram", "segv-null", 0, kSegv, "mach_exception.bbxrecord",
                 under("TavloProbeNullWrite"), false, false}),
    [](const ::testing::TestParamInfo<CrashWay>& info) { return std::string(info.param.name); });

}  // namespace
