// The private session bus: a program installed on the machine for a bus name
// is never started by it, so a test's own service keeps the name.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "tests/support/ChildProcess.h"
#include "tests/support/PrivateServers.h"
#include "tests/support/TempHome.h"

namespace {

using namespace std::chrono_literals;

TEST(PrivateSessionBusTest, NamesNoServiceInstalledForTheSession) {
    // Installed where a desktop's session bus looks first: the user's data
    // folder, which the private home points at.
    testsupport::TempHome home;
    const auto services = home.dataHome() / "dbus-1" / "services";
    std::filesystem::create_directories(services);
    std::ofstream(services / "com.tavlo.tests.Installed.service")
        << "[D-BUS Service]\nName=com.tavlo.tests.Installed\nExec=/bin/true\n";

    auto bus = testsupport::PrivateSessionBus::start();
    ASSERT_NE(bus, nullptr) << "dbus-daemon did not start";
    const auto names =
        testsupport::runCommand({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                 "/org/freedesktop/DBus", "org.freedesktop.DBus.ListActivatableNames"},
                                10s);
    ASSERT_EQ(names.status, 0) << names.output;
    EXPECT_NE(names.output.find("\"org.freedesktop.DBus\""), std::string::npos) << names.output;
    EXPECT_EQ(names.output.find("com.tavlo.tests.Installed"), std::string::npos) << names.output;
}

}  // namespace
