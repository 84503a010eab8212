// The README's "Sync between computers" on PostgreSQL, where a computer
// gets a step wrong: tavlo-cloud use refuses the account with the reason,
// and chooses nothing. (The steps done right are what every real-program
// row on PostgreSQL runs on.)

#include <gtest/gtest.h>

#include "tests/e2e/CloudAccount.h"
#include "tests/e2e/DeviceProcess.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestCertificates.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

TEST(SyncBetweenComputers, PostgresqlRefusesAComputerWithAWrongStepAndSaysWhy) {
    testsupport::TempHome home;
    std::string whyNot;
    auto account = CloudAccount::make(Backend::Postgresql, home.root() / "cloud", whyNot, Access::AsTheReadmeSays);
    ASSERT_TRUE(account) << whyNot;
    struct Case {
        const char* step;
        std::string authority;
        fs::perms passwordFile;
        const char* reason;
    };
    const auto& certificates = testsupport::TestCertificates::shared();
    const auto owner = fs::perms::owner_read | fs::perms::owner_write;
    const Case cases[] = {
        {"root.crt of another authority", certificates.rootB().certificatePEM, owner, "certificate verify failed"},
        {"~/.pgpass left readable by others", certificates.rootA().certificatePEM, owner | fs::perms::others_read,
         "no password supplied"},
    };
    int computers = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        DeviceProcess computer("C", home.root() / ("C" + std::to_string(++computers)));
        ASSERT_TRUE(account->prepareComputer(computer.home(), c.authority));
        fs::permissions(computer.home() / ".pgpass", c.passwordFile);
        auto run = [&](std::vector<std::string> arguments) {
            arguments.insert(arguments.begin(), TAVLO_CLOUD_TOOL);
            return testsupport::runCommand(arguments, std::chrono::seconds(30), computer.environment());
        };
        auto used = run({"use", "postgresql", account->connection(), "--account", CloudAccount::kAccountName});
        EXPECT_EQ(used.status, 1) << used.output;
        EXPECT_NE(used.output.find(c.reason), std::string::npos) << used.output;
        EXPECT_NE(run({"status"}).output.find("no account"), std::string::npos);
    }
}

}  // namespace
}  // namespace e2e
