// Capture contexts of whole processes: the probe sets one up in a report
// folder, and the test reads what it left there.
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "platform/foundation/PlistValue.h"
#include "sdk/blackbox/BBXFile.h"
#include "tests/sdk/blackbox/BlackboxTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempHome.h"

namespace {

using namespace std::chrono_literals;
using blackboxtest::buildIDOf;
using blackboxtest::fileContents;
using foundation::PlistValue;

// Each section is a dictionary with a single entry whose key names the section, so this lists the
// names in file order.
std::vector<std::string> sectionKeys(const std::vector<PlistValue>& sections) {
    std::vector<std::string> keys;
    for (const auto& section : sections) keys.push_back(section.asDictionary()->begin()->first);
    return keys;
}

// Returns the inner dictionary of the section at index; at() throws if index is past the end.
const PlistValue::Dictionary& body(const std::vector<PlistValue>& sections, size_t index) {
    return *sections.at(index).asDictionary()->begin()->second.asDictionary();
}

class BBXContextProbeTest : public ::testing::Test {
protected:
    std::string reportDir() const { return home_.root().string(); }
    std::optional<std::vector<PlistValue>> metadata() const {
        // Reads the record the probe left in the report folder; the slow set-up test expects
        // nothing readable while the block is held back.
        return BBXFileReadSections((reportDir() + "/metadata.bbxrecord").c_str(), false);
    }
    testsupport::TempHome home_;
};

TEST_F(BBXContextProbeTest, WritesFourMetadataSections) {
    // The probe runs in "core" mode and sets up its capture context writing into the test's report
    // folder.
    auto probe = testsupport::ChildProcess::start({BBX_CRASH_PROBE, "core", "--report-dir", reportDir()});
    ASSERT_TRUE(probe);
    // A set-up within its wait is done when the call returns.
    EXPECT_TRUE(probe->waitForLine("initialized-on-return=1", 30s));
    EXPECT_TRUE(probe->waitForLine("initialized", 30s));
    EXPECT_EQ(probe->wait(30s), 0);

    auto sections = metadata();
    ASSERT_TRUE(sections);
    // The four sections come in a fixed order, which the index-based reads below depend on.
    ASSERT_EQ(sectionKeys(*sections), (std::vector<std::string>{"identity", "host", "application", "executable"}));
    const auto& identity = body(*sections, 0);
    EXPECT_EQ(*identity.at("generator").asString(), "Blackbox Mac SDK/3.6.0");
    EXPECT_EQ(*identity.at("api_key").asString(), "probe-key");
    // The session id has 32 characters; no beta token was given, so that field is Null.
    EXPECT_EQ(identity.at("session_id").asString()->size(), 32u);
    EXPECT_EQ(identity.at("beta_token").type(), PlistValue::Type::Null);
    EXPECT_GT(*identity.at("started_at").asInteger(), 1700000000);

    const auto& host = body(*sections, 1);
    EXPECT_EQ(*host.at("platform").asString(), "mac");
    EXPECT_EQ(*host.at("machine").asString(), "x86_64");
    EXPECT_FALSE(host.at("cpu").asString()->empty());
    EXPECT_FALSE(host.at("locale").asString()->empty());

    const auto& application = body(*sections, 2);
    EXPECT_EQ(application.at("extension_id").type(), PlistValue::Type::Null);

    const auto& executable = body(*sections, 3);
    std::string buildID = buildIDOf(BBX_CRASH_PROBE);
    ASSERT_GE(buildID.size(), 32u);
    // The uuid is the executable's build ID cut to its first 32 characters, so the build ID must
    // have at least that many.
    EXPECT_EQ(*executable.at("uuid").asString(), buildID.substr(0, 32));
    EXPECT_EQ(*executable.at("architecture").asString(), "x86_64");
    EXPECT_GT(*executable.at("base").asInteger(), 4096);
    EXPECT_GT(*executable.at("size").asInteger(), 4096);
    EXPECT_EQ(*executable.at("encrypted").asBoolean(), false);
    EXPECT_EQ(*executable.at("minimum_sdk_version").asString(), "0.0.0");

    // The probe's reader prints the same four sections.
    auto read = testsupport::runCommand({BBX_CRASH_PROBE, "read", reportDir() + "/metadata.bbxrecord"}, 30s);
    EXPECT_EQ(read.status, 0);
    // The reader prints one line per section, four in all, starting with the identity object.
    EXPECT_EQ(std::count(read.output.begin(), read.output.end(), '\n'), 4);
    EXPECT_EQ(read.output.find("{\"identity\":"), 0u);
}

TEST_F(BBXContextProbeTest, UnderADebuggerInstallsNoHandlersButWritesMetadata) {
    // The pipe holds the child back until the parent has seized it, so the probe starts already
    // traced.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::string dir = reportDir();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char go;
        close(ready[1]);
        // Exit status 3 means the go byte never came and 4 that exec failed; either fails the
        // exit-status check below.
        if (read(ready[0], &go, 1) != 1) _exit(3);
        execl(BBX_CRASH_PROBE, BBX_CRASH_PROBE, "core", "--report-dir", dir.c_str(), static_cast<char*>(nullptr));
        _exit(4);
    }
    close(ready[0]);
    bool traced = ptrace(PTRACE_SEIZE, child, nullptr, nullptr) == 0;
    // errno is saved at once, before later calls can change it.
    int seizeError = errno;
    (void)!write(ready[1], "g", 1);
    close(ready[1]);
    int status = 0;
    // A traced child stops at each signal it gets; pass each on.
    for (;;) {
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The loop ends when the child exits or is killed; each stop passes its signal on, except
        // SIGTRAP, which is dropped.
        if (!WIFSTOPPED(status)) break;
        int signal = WSTOPSIG(status);
        ptrace(PTRACE_CONT, child, nullptr,
               reinterpret_cast<void*>(static_cast<intptr_t>(signal == SIGTRAP ? 0 : signal)));
    }
    // The skip comes after the wait loop, so the child is reaped even when it could not be traced.
    if (!traced) GTEST_SKIP() << "PTRACE_SEIZE refused: " << std::strerror(seizeError);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Under a tracer the probe logs that it installs no handlers but still writes all four
    // sections.
    EXPECT_NE(fileContents(dir + "/sdk.log").find("BBXContextInitialize: Debugger present - not installing handlers\n"),
              std::string::npos);
    auto sections = metadata();
    ASSERT_TRUE(sections);
    EXPECT_EQ(sections->size(), 4u);
}

TEST_F(BBXContextProbeTest, ASlowSetUpIsLoggedAndFinishesLater) {
    auto probe = testsupport::ChildProcess::start(
        {BBX_CRASH_PROBE, "core", "--report-dir", reportDir(), "--slow-block", "7", "6"});
    ASSERT_TRUE(probe);
    // "returned" is printed while the set-up is still held back: the delay is already logged but
    // the metadata is not yet written.
    EXPECT_TRUE(probe->waitForLine("returned", 30s));
    EXPECT_NE(fileContents(reportDir() + "/sdk.log").find("BBXContextInitialize: Error: Delayed initialization\n"),
              std::string::npos);
    EXPECT_FALSE(metadata());  // the metadata block is still held back
    // Once "initialized" appears, the held-back block has been written and all four sections can
    // be read.
    EXPECT_TRUE(probe->waitForLine("initialized", 30s));
    EXPECT_EQ(probe->wait(30s), 0);
    auto sections = metadata();
    ASSERT_TRUE(sections);
    EXPECT_EQ(sections->size(), 4u);
}

}  // namespace
