// The account tool as a user runs it: nothing configured, choosing a store,
// playing another device, dumping, and failures with their exit status.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempHome.h"

namespace {

using testsupport::CommandResult;

// Each test gets a fresh home_, and every folder and file a test makes lies under home_.root(), so
// tests do not share what they create.
class CloudToolTest : public ::testing::Test {
protected:
    // Puts the tool's path, fixed at build time by the TAVLO_CLOUD_TOOL macro, in front of the
    // arguments and runs it with a 20-second limit; the result carries the exit status and the
    // combined output.
    CommandResult tool(std::vector<std::string> args) {
        args.insert(args.begin(), TAVLO_CLOUD_TOOL);
        return testsupport::runCommand(args, std::chrono::seconds(20));
    }
    testsupport::TempHome home_;
};

// With nothing configured, status still exits 0; the output names the missing account and shows
// the command line that chooses one.
TEST_F(CloudToolTest, ANewUserIsToldHowToChooseAnAccount) {
    const CommandResult result = tool({"status"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.output.find("no account (status 3)"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("tavlo-cloud use embedded DIR --account NAME"), std::string::npos);
}

// The help lists the commands a user needs first; the ones that make the
// store fail come after, under a heading that says they are for testing.
TEST_F(CloudToolTest, TheHelpKeepsTheFaultCommandsUnderATestingHeading) {
    const CommandResult help = tool({"--help"});
    EXPECT_EQ(help.status, 0);
    const size_t heading = help.output.find("For testing only");
    ASSERT_NE(heading, std::string::npos) << help.output;
    // A command missing from the help gives npos, which is larger than any heading position, so
    // this check also fails when a command is absent altogether.
    for (const char* command : {"use embedded", "status", "zone add", "save ZONE", "dump ZONE", "kv get"})
        EXPECT_LT(help.output.find(command), heading) << command;
    // Each fault command must be found at or after the heading and nowhere before it; rfind from
    // the heading only finds occurrences that start at or before the heading.
    for (const char* command : {"expire-tokens", "quota BYTES", "restrict on|off", "fault add", "fault clear"})
        EXPECT_TRUE(help.output.find(command, heading) != std::string::npos &&
                    help.output.rfind(command, heading) == std::string::npos)
            << command;
}

TEST_F(CloudToolTest, PlaysAnotherDeviceAndDumpsWhatItSaved) {
    const auto folder = home_.root() / "account";
    ASSERT_EQ(tool({"use", "embedded", folder.string(), "--account", "alice"}).status, 0);
    ASSERT_EQ(tool({"zone", "add", "Tavlo Zone"}).status, 0);
    const auto file = home_.root() / "asset.txt";
    std::ofstream(file) << "abc";
    // Field values take a prefix: # gives a number, @ a reference, @! a reference with the
    // delete-self action, and < an asset read from a file, as the dump below shows.
    ASSERT_EQ(tool({"save", "Tavlo Zone", "Clipping", "C-1", "text=hi", "index=#3", "list=@L-1"}).status, 0);
    ASSERT_EQ(tool({"save", "Tavlo Zone", "Asset", "C-1.0", "data=<" + file.string(), "clipping=@!C-1"}).status, 0);
    // The tag does not match the stored record, so the save is refused with exit status 1 and
    // error 14, reported against that record's name.
    const CommandResult stale = tool({"save", "Tavlo Zone", "Clipping", "C-1", "text=x", "--tag", "0000"});
    EXPECT_EQ(stale.status, 1);
    EXPECT_EQ(stale.output, "C-1: error 14\n");

    const CommandResult dump = tool({"dump", "Tavlo Zone"});
    EXPECT_EQ(dump.status, 0);
    // The data field appears as an asset with a digest and a size of 3, the three bytes written to
    // asset.txt above.
    EXPECT_NE(
        dump.output.find(R"("fields":{"clipping":{"action":"delete-self","reference":"C-1"},"data":{"asset":)"
                         R"({"sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","size":3}}})"),
        std::string::npos)
        << dump.output;
    // C-1 still holds the fields of its first save; the refused save's text "x" never reached the
    // store.
    EXPECT_NE(dump.output.find(R"("fields":{"index":3,"list":{"action":"none","reference":"L-1"},"text":"hi"})"),
              std::string::npos);

    const CommandResult status = tool({"status"});
    EXPECT_NE(status.output.find("status 1 (available)"), std::string::npos) << status.output;
    // Two records: the refused save added nothing.
    EXPECT_NE(status.output.find("zone Tavlo Zone: 2 records"), std::string::npos);

    // The code given to fault add, 7 here, is the one the next modify fails with; unlike the stale
    // save, the output line has no record name in front.
    ASSERT_EQ(tool({"fault", "add", "modify", "7", "--retry-after", "2.5"}).status, 0);
    const CommandResult limited = tool({"save", "Tavlo Zone", "Clipping", "C-2", "text=y"});
    EXPECT_EQ(limited.status, 1);
    EXPECT_EQ(limited.output, "error 7: injected fault on modify\n");
}

// The tool refuses a folder whose cloud.sqlite is not a store, names that file in its output and
// leaves its contents untouched.
TEST_F(CloudToolTest, AFileThatIsNotAStoreIsNamedAndKept) {
    const auto folder = home_.root() / "taken";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "cloud.sqlite") << "my notes";
    const CommandResult result = tool({"use", "embedded", folder.string(), "--account", "bob"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find((folder / "cloud.sqlite").string()), std::string::npos) << result.output;
    std::ifstream in(folder / "cloud.sqlite");
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "my notes");
}

}  // namespace
