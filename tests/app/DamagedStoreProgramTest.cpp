// The program on a store whose row holds a value far past anything capture or
// a script stores (only a damaged or hand-edited store has one): it launches,
// a script's copy is answered with the other clippings, and the rest of the
// history works, where it used to read the value whole and stall.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/store/Statement.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RequireDisplay.h"
#include "tests/support/TempHome.h"
#include "tests/support/Wait.h"

namespace damagedstore {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::runCommand;
using testsupport::waitUntil;

bool ready() {
    return runCommand({"gdbus", "introspect", "-e", "-d", "com.tavlo.Tavlo", "-o", "/com/tavlo/Tavlo"}, 5s).status == 0;
}

testsupport::CommandResult script(const std::vector<std::string>& words) {
    std::vector<std::string> command{TAVLO_SCRIPT};
    command.insert(command.end(), words.begin(), words.end());
    return runCommand(command, 30s);
}

std::string clipboard() {
    std::string text = runCommand({"sh", "-c", "xclip -selection clipboard -o 2>/dev/null; echo"}, 5s).output;
    if (!text.empty()) text.pop_back();
    return text;
}

TEST(DamagedStoreProgramTest, AValuePastTheLimitIsPassedOverAndTheRestOfTheHistoryWorks) {
    TAVLO_SKIP_WITHOUT_DISPLAY(std::getenv("DISPLAY"), "needs an X server");
    testsupport::TempHome home;
    const std::string store = (home.dataHome() / "Tavlo/datastore").string();
    {
        auto tavlo = ChildProcess::start({TAVLO_PROGRAM});
        ASSERT_TRUE(tavlo);
        ASSERT_TRUE(waitUntil(ready, 30s));
        for (const char* text : {"first", "second", "third"}) ASSERT_EQ(script({"save", text}).status, 0) << text;
        tavlo->signal(SIGTERM);
        ASSERT_EQ(tavlo->wait(15s), 0);
    }
    const auto damaged =
        runCommand({"sqlite3", store,
                    "UPDATE Clipping SET text = CAST(zeroblob(" + std::to_string(store::Statement::kMaxValueBytes + 1) +
                        ") AS TEXT) WHERE text = 'second'"},
                   60s);
    ASSERT_EQ(damaged.status, 0) << damaged.output;

    auto tavlo = ChildProcess::start({TAVLO_PROGRAM});
    ASSERT_TRUE(tavlo);
    ASSERT_TRUE(waitUntil(ready, 30s));
    const auto copied = script({"copy", "0"});
    EXPECT_EQ(copied.status, 0) << copied.output;
    EXPECT_TRUE(waitUntil([] { return clipboard() == "third"; }, 10s)) << clipboard();
    // The damaged clipping's own position is answered too, its value never read.
    const auto second = script({"copy", "1"});
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_LT(clipboard().size(), 100u);
    const auto saved = script({"save", "after the damage"});
    EXPECT_EQ(saved.status, 0) << saved.output;
    EXPECT_EQ(script({"copy", "0"}).status, 0);
    EXPECT_TRUE(waitUntil([] { return clipboard() == "after the damage"; }, 10s)) << clipboard();
    ASSERT_TRUE(tavlo->running());
    tavlo->signal(SIGTERM);
    EXPECT_EQ(tavlo->wait(15s), 0);
}

}  // namespace damagedstore
