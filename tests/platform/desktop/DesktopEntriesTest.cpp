/*
 * Checks the desktop-entry code from three sides: parse reads a text's [Desktop Entry] group into
 * an entry under the id it is given; loadFrom reads .desktop files from an ordered list of
 * folders; match finds the entry for a window's claims. Most cases are rows of input and expected
 * fields, run in a loop under SCOPED_TRACE so a failure names its row. The last test runs a round
 * trip: quoteExec, then an Exec line parsed by parse, then splitExec must give back the same
 * argument list.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/desktop/DesktopEntries.h"
#include "tests/support/TempHome.h"

namespace {

namespace fs = std::filesystem;
using desktop::DesktopEntries;
using desktop::WindowClaims;

// Creates the parent folders first, so nested paths such as kde/konsole.desktop can be written
// into a fresh home.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

TEST(DesktopEntriesTest, ParsesTheMainGroupOfApplications) {
    struct Row {
        const char* name;
        const char* text;
        bool entry;
        const char* title;
        const char* wmClass;
        const char* executable;
    };
    // Expected fields come from the rows below. An empty expected string means the field stays
    // empty, and entry false means parse must return no value. The executable is only the last
    // path part of the program, with no arguments: "/opt/my app/run" gives "run" and
    // "/usr/bin/gedit %U" gives "gedit". Leading env and NAME=value words are skipped, so the env
    // row gives "firefox". Name[de] is passed over, while "Name = Editor" with spaces still gives
    // "Editor".
    const Row rows[] = {
        {"plain", "[Desktop Entry]\nType=Application\nName=Text Editor\nExec=/usr/bin/gedit %U\n", true, "Text Editor",
         "", "gedit"},
        {"localised names ignored", "[Desktop Entry]\nName[de]=Editor\nName = Editor\nType=Application\n", true,
         "Editor", "", ""},
        {"escapes and quotes",
         "[Desktop Entry]\nType=Application\nName=A\\sB\nStartupWMClass=Ab\nExec=\"/opt/my app/run\" --x\n", true,
         "A B", "Ab", "run"},
        {"env prefix", "[Desktop Entry]\nType=Application\nName=E\nExec=env GDK_BACKEND=x11 LANG=C firefox %u\n", true,
         "E", "", "firefox"},
        {"other groups ignored",
         "# c\n[Desktop Action new]\nName=New\n[Desktop Entry]\nType=Application\nName=Main\n[X]\nName=Later\n", true,
         "Main", "", ""},
        {"links are not applications", "[Desktop Entry]\nType=Link\nName=Site\n", false, "", "", ""},
        {"hidden", "[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\n", false, "", "", ""},
        {"keys outside the group", "Type=Application\nName=Loose\n", false, "", "", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The id is passed in rather than read from the text, so every accepted row expects the
        // same id.
        auto entry = DesktopEntries::parse(r.text, "org.example.App");
        ASSERT_EQ(entry.has_value(), r.entry);
        // The presence check above already passed, so a rejected row has no fields left to
        // compare.
        if (!entry) continue;
        EXPECT_EQ(entry->id, "org.example.App");
        EXPECT_EQ(entry->name, r.title);
        EXPECT_EQ(entry->startupWMClass, r.wmClass);
        EXPECT_EQ(entry->executable, r.executable);
    }
}

TEST(DesktopEntriesTest, EarlierFoldersHideLaterOnesAndSubfoldersJoinTheID) {
    testsupport::TempHome home;
    fs::path first = home.root() / "one/applications", second = home.root() / "two/applications";
    write(first / "org.example.Editor.desktop", "[Desktop Entry]\nType=Application\nName=Mine\n");
    write(second / "org.example.Editor.desktop", "[Desktop Entry]\nType=Application\nName=System\n");
    write(second / "kde/konsole.desktop", "[Desktop Entry]\nType=Application\nName=Konsole\n");
    // Holds a valid group but lacks the .desktop suffix. Together with the duplicate Editor id,
    // this is why the count below is 2 and not 4.
    write(second / "notes.txt", "[Desktop Entry]\nType=Application\nName=Not an entry\n");
    auto entries = DesktopEntries::loadFrom({first, second});
    EXPECT_EQ(entries.size(), 2u);
    // Only the first claim, the application id, is filled in. The entry from the earlier folder
    // wins, so the name is "Mine".
    auto* editor = entries.match(WindowClaims{"org.example.Editor", "", "", ""});
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->name, "Mine");
    // The subfolder name joins the file name with '-' to form the id "kde-konsole", which is
    // reached here through the third claim.
    auto* konsole = entries.match(WindowClaims{"", "", "kde-konsole", ""});
    ASSERT_TRUE(konsole);
    EXPECT_EQ(konsole->id, "kde-konsole");
}

TEST(DesktopEntriesTest, MatchesFromTheMostSpecificClaim) {
    testsupport::TempHome home;
    fs::path apps = home.root() / "applications";
    write(apps / "org.gnome.TextEditor.desktop",
          "[Desktop Entry]\nType=Application\nName=Text Editor\nExec=gnome-text-editor\n");
    write(apps / "org.mozilla.firefox.desktop",
          "[Desktop Entry]\nType=Application\nName=Firefox\nStartupWMClass=Navigator\nExec=firefox\n");
    write(apps / "xterm.desktop", "[Desktop Entry]\nType=Application\nName=XTerm\nExec=xterm\n");
    // The program's base name "tool-bin" differs from the id "tool", so only the fourth claim, the
    // program name, can find this entry.
    write(apps / "tool.desktop", "[Desktop Entry]\nType=Application\nName=Tool\nExec=/usr/bin/tool-bin\n");
    auto entries = DesktopEntries::loadFrom({apps});
    struct Row {
        const char* name;
        WindowClaims claims;
        const char* id;  // null: no match
    };
    // Each row gives claims in the order application id, instance, class, program. The "Navigator"
    // instance equals Firefox's StartupWMClass. "XTerm" finds the id "xterm" regardless of case.
    // "TextEditor" equals the last dotted part of org.gnome.TextEditor regardless of case. A null
    // id expects no match.
    const Row rows[] = {
        {"application id",
         {"org.gnome.TextEditor", "gnome-text-editor", "Gnome-text-editor", ""},
         "org.gnome.TextEditor"},
        {"startup class beats ids", {"", "Navigator", "firefox", ""}, "org.mozilla.firefox"},
        {"class as id, any case", {"", "xterm", "XTerm", ""}, "xterm"},
        {"class as last dotted part", {"", "texteditor", "TextEditor", ""}, "org.gnome.TextEditor"},
        {"program name", {"", "w", "W", "tool-bin"}, "tool"},
        {"unknown", {"com.example.Nothing", "nothing", "Nothing", "nothing"}, nullptr},
        {"nothing claimed", {"", "", "", ""}, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto* entry = entries.match(r.claims);
        if (!r.id) {
            EXPECT_EQ(entry, nullptr);
        } else {
            ASSERT_TRUE(entry);
            EXPECT_EQ(entry->id, r.id);
        }
    }
}

}  // namespace

namespace {

// The cases hold spaces, quotes, %, $, backticks, backslashes (one of them trailing), a leading
// space, a tab, a newline and non-ASCII text. All of them must come back unchanged after quoting
// and parsing.
TEST(DesktopEntriesTest, ExecQuotingRunsTheArgumentsAsGiven) {
    const std::vector<std::string> cases[] = {
        {"/usr/bin/plain"},
        {"/opt/my app/run", "--name=\"x\""},
        {"/p/100% $HOME `id` \\n\\", "%u"},
        {" leading space", "tab\there", "new\nline", "Übersicht"},
    };
    for (const auto& arguments : cases) {
        std::string value = desktop::DesktopEntries::quoteExec(arguments);
        SCOPED_TRACE(value);
        // The text is built as one Exec line with no Name key, and parse must still accept it.
        auto entry = desktop::DesktopEntries::parse("[Desktop Entry]\nType=Application\nExec=" + value + "\n", "q");
        ASSERT_TRUE(entry);
        // Compares the raw exec value after splitting, not the executable field that parse
        // derives.
        EXPECT_EQ(desktop::DesktopEntries::splitExec(entry->exec), arguments);
    }
}

}  // namespace
