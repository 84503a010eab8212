// The program on a store whose row holds a value far past anything capture or
// a script stores (only a damaged or hand-edited store has one): it launches,
// a script's copy of that row is refused with an error naming its position,
// leaving the clipboard and the row as they were, the other positions answer
// their own clippings, and the rest of the history works, where it used to
// read the value whole and stall.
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

// The client's exit status, and what it said on either output.
testsupport::CommandResult script(const std::vector<std::string>& words) {
    std::string line = "\"$0\"";
    for (size_t i = 0; i < words.size(); ++i) line += " \"$" + std::to_string(i + 1) + "\"";
    std::vector<std::string> command{"sh", "-c", line + " 2>&1", TAVLO_SCRIPT};
    command.insert(command.end(), words.begin(), words.end());
    return runCommand(command, 30s);
}

std::string clipboard() {
    std::string text = runCommand({"sh", "-c", "xclip -selection clipboard -o 2>/dev/null; echo"}, 5s).output;
    if (!text.empty()) text.pop_back();
    return text;
}

std::string query(const std::string& store, const std::string& sql) {
    return runCommand({"sqlite3", store, sql}, 60s).output;
}

TEST(DamagedStoreProgramTest, AValuePastTheLimitIsRefusedLeftAsStoredAndTheRestOfTheHistoryWorks) {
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
    const std::string size = std::to_string(store::Statement::kMaxValueBytes + 1);
    const auto damaged = runCommand(
        {"sqlite3", store, "UPDATE Clipping SET text = CAST(zeroblob(" + size + ") AS TEXT) WHERE text = 'second'"},
        60s);
    ASSERT_EQ(damaged.status, 0) << damaged.output;
    // The damaged row as stored: its text's size and its place in the history.
    const std::string row = "SELECT length(CAST(text AS BLOB)), tavloDate FROM Clipping WHERE length(CAST(text AS "
                            "BLOB)) > 100";
    const std::string stored = query(store, row);
    ASSERT_EQ(stored.rfind(size + "|", 0), 0u) << stored;

    auto tavlo = ChildProcess::start({TAVLO_PROGRAM});
    ASSERT_TRUE(tavlo);
    ASSERT_TRUE(waitUntil(ready, 30s));
    const auto copied = script({"copy", "0"});
    EXPECT_EQ(copied.status, 0) << copied.output;
    EXPECT_TRUE(waitUntil([] { return clipboard() == "third"; }, 10s)) << clipboard();
    // The damaged clipping's own position answers an error that names it, and
    // copies nothing.
    const auto second = script({"copy", "1"});
    EXPECT_EQ(second.status, 1) << second.output;
    EXPECT_NE(second.output.find("position 1"), std::string::npos) << second.output;
    EXPECT_NE(second.output.find("cannot be read"), std::string::npos) << second.output;
    testsupport::pumpFor(1s);  // what a copy would have written by now
    EXPECT_EQ(clipboard(), "third");
    // The positions after it stay where they were.
    const auto third = script({"copy", "2"});
    EXPECT_EQ(third.status, 0) << third.output;
    EXPECT_TRUE(waitUntil([] { return clipboard() == "first"; }, 10s)) << clipboard();
    const auto saved = script({"save", "after the damage"});
    EXPECT_EQ(saved.status, 0) << saved.output;
    EXPECT_EQ(script({"copy", "0"}).status, 0);
    EXPECT_TRUE(waitUntil([] { return clipboard() == "after the damage"; }, 10s)) << clipboard();
    ASSERT_TRUE(tavlo->running());
    tavlo->signal(SIGTERM);
    EXPECT_EQ(tavlo->wait(15s), 0);
    // Nothing of it was written back: the same text, the same place.
    EXPECT_EQ(query(store, row), stored);
}

}  // namespace damagedstore
