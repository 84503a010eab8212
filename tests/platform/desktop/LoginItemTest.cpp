// Login items as XDG autostart entries, in a private home, for bundles at
// paths that need every kind of quoting.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/desktop/LoginItem.h"
#include "platform/foundation/Bundle.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RequireTools.h"
#include "tests/support/TempHome.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::LoginItem;

// Only this identifier names the launcher bundle that is set up below, and the autostart file is
// named after it.
constexpr const char* kLauncher = "com.tavlo.TavloLauncher";

// Writes a minimal Info.plist holding the identifier, the name Tavlo and the executable, and
// creates the MacOS folder for the program.
void writeInfo(const fs::path& bundle, const std::string& identifier, const std::string& executable) {
    fs::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>CFBundleIdentifier</key><string>" << identifier << "</string>"
        << "<key>CFBundleName</key><string>Tavlo</string>"
        << "<key>CFBundleExecutable</key><string>" << executable << "</string></dict></plist>\n";
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class LoginItemTest : public ::testing::Test {
protected:
    // Clears the main bundle path so that no later test sees this one's application.
    ~LoginItemTest() override { foundation::Bundle::setMainBundlePath({}); }

    // An application bundle at folder carrying the launcher; answers the
    // launcher's program.
    fs::path makeApplication(const fs::path& folder) {
        fs::path app = folder / "Tavlo.app";
        writeInfo(app, "com.tavlo.Tavlo", "Tavlo");
        fs::path launcher = app / "Contents/Library/LoginItems/TavloLauncher.app";
        writeInfo(launcher, kLauncher, "TavloLauncher");
        fs::path program = launcher / "Contents/MacOS/TavloLauncher";
        std::ofstream(program) << "#!/bin/sh\n";
        // The program must be executable, like a real launcher.
        chmod(program.c_str(), 0755);
        // Each call replaces the main bundle, so calling this again in a loop moves the
        // application to a new folder.
        foundation::Bundle::setMainBundlePath(app);
        return program;
    }

    // The entry sits at autostart/com.tavlo.TavloLauncher.desktop under the temporary config home.
    fs::path entry() const { return home_.configHome() / "autostart" / (std::string(kLauncher) + ".desktop"); }

    testsupport::TempHome home_;
};

TEST_F(LoginItemTest, EnablingWritesAnEntryThatRunsTheLauncherWhereverTheApplicationLies) {
    // The folders hold quotes, shell characters, %, $, backticks, backslashes and non-ASCII text.
    // The entry must still name the exact program path.
    const char* folders[] = {
        "plain",
        "with spaces/and \"double\" 'single' quotes",
        "100% of $HOME and ${X} `cmd` \\back\\slash",
        "Programme/Übersicht – 日本語 ; & | < > * ? # ( ) ~",
    };
    // The validator is used only when it is installed. The skip at the end comes after every other
    // check has already run.
    const bool validator = testsupport::onPath("desktop-file-validate");
    for (const char* folder : folders) {
        SCOPED_TRACE(folder);
        fs::path program = makeApplication(home_.root() / folder);
        ASSERT_TRUE(LoginItem::setEnabled(kLauncher, true).ok());
        std::string text = readFile(entry());
        // entryProgram reads the program back out of the written text, and it must equal the real
        // path.
        EXPECT_EQ(LoginItem::entryProgram(text), program.string()) << text;
        EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
        EXPECT_NE(text.find("Name=Tavlo\n"), std::string::npos);
        EXPECT_NE(text.find("X-GNOME-Autostart-enabled=true\n"), std::string::npos);
        if (validator) {
            auto checked = testsupport::runCommand({"desktop-file-validate", entry().string()}, 10s);
            EXPECT_EQ(checked.status, 0) << checked.output << text;
            EXPECT_EQ(checked.output, "") << text;
        }
        ASSERT_TRUE(LoginItem::setEnabled(kLauncher, false).ok());
        EXPECT_FALSE(fs::exists(entry()));
        // Disabling a second time, with no entry left, still succeeds.
        EXPECT_TRUE(LoginItem::setEnabled(kLauncher, false).ok()) << "an absent entry counts as removed";
    }
    TAVLO_SKIP_WITHOUT_TOOLS("desktop-file-validate");
}

TEST_F(LoginItemTest, AnUnknownIdentifierFailsAndWritesNothing) {
    makeApplication(home_.root());
    // None of these is the launcher's identifier: another id, the empty string, a path-like
    // string, and the main application's own id. Both enabling and disabling must fail.
    for (const char* identifier : {"com.tavlo.Other", "", "../com.tavlo.TavloLauncher", "com.tavlo.Tavlo"}) {
        SCOPED_TRACE(identifier);
        EXPECT_FALSE(LoginItem::setEnabled(identifier, true).ok());
        EXPECT_FALSE(LoginItem::setEnabled(identifier, false).ok());
    }
    // No failed call may have created the autostart folder.
    EXPECT_FALSE(fs::exists(home_.configHome() / "autostart"));
}

TEST_F(LoginItemTest, AnAutostartFolderThatIsAFileFailsAndIsLeftAlone) {
    makeApplication(home_.root());
    fs::create_directories(home_.configHome());
    // A plain file stands where the autostart folder belongs. Enabling must fail and leave its
    // content as it was.
    std::ofstream(home_.configHome() / "autostart") << "not a folder";
    EXPECT_FALSE(LoginItem::setEnabled(kLauncher, true).ok());
    EXPECT_EQ(readFile(home_.configHome() / "autostart"), "not a folder");
    EXPECT_TRUE(LoginItem::setEnabled(kLauncher, false).ok()) << "no entry can be there";
}

TEST_F(LoginItemTest, AnEntryOfAMovedApplicationIsWrittenAgainForThisOne) {
    fs::path program = makeApplication(home_.root() / "new place");
    struct Row {
        const char* name;
        const char* text;  // nullptr: no entry
        bool rewritten;
    };
    // Only an entry that runs another program is rewritten. A missing entry stays missing, and an
    // entry hidden by the user keeps its text exactly.
    const Row rows[] = {
        {"another launcher", "[Desktop Entry]\nType=Application\nName=Tavlo\nExec=\"/old place/TavloLauncher\"\n",
         true},
        {"no entry", nullptr, false},
        {"hidden by the user", "[Desktop Entry]\nType=Application\nName=Tavlo\nExec=/old/TavloLauncher\nHidden=true\n",
         false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Removes the previous row's entry; a missing file is not an error here.
        fs::remove(entry());
        if (r.text) {
            fs::create_directories(entry().parent_path());
            std::ofstream(entry()) << r.text;
        }
        auto updated = LoginItem::updateIfMoved(kLauncher);
        ASSERT_TRUE(updated.ok());
        EXPECT_EQ(updated.value(), r.rewritten);
        if (r.rewritten) EXPECT_EQ(LoginItem::entryProgram(readFile(entry())), program.string());
        else if (r.text) EXPECT_EQ(readFile(entry()), r.text);
        else EXPECT_FALSE(fs::exists(entry()));
    }
    // An entry that already runs this launcher is not touched.
    ASSERT_TRUE(LoginItem::setEnabled(kLauncher, true).ok());
    // The entry that setEnabled just wrote already runs this program, so there is nothing to
    // update and the result is false.
    auto updated = LoginItem::updateIfMoved(kLauncher);
    ASSERT_TRUE(updated.ok());
    EXPECT_FALSE(updated.value());
}

}  // namespace
