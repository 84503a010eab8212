// The Rules pane over a store with lists and desktop entries of the test's
// own: the default row, adding applications from their entries through the
// chooser, the options pop-up and what it writes, and removing rows.
#include "tests/kit/CaptureFixture.h"

#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QTableWidget>
#include <QToolButton>

#include <cstdlib>
#include <fstream>

#include "ViewController/TLRulesPreferencesViewController.h"
#include "platform/desktop/Menu.h"
#include "platform/desktop/MenuItem.h"
#include "platform/desktop/OpenPanel.h"
#include "views/TLApplicationCellView.h"

namespace {

namespace fs = std::filesystem;
using RulesPane = TLRulesPreferencesViewController;
using desktop::OpenPanel;
using foundation::PlistValue;

// Runs the main queue until the work it queues has run too: blocks queued
// while Qt delivers the queue's events wait for the next delivery.
using capturetest::settle;

// CaptureFixture supplies context_, home_, makeList and TLSettings; this fixture adds a pane,
// desktop entries under the test's home, and a chooser driver.
class TLRulesPreferencesViewControllerTest : public capturetest::CaptureFixture {
protected:
    void SetUp() override {
        CaptureFixture::SetUp();
        // An unset variable and an empty one are both saved as empty, so TearDown unsets the
        // variable in either case.
        if (const char* dirs = std::getenv("XDG_DATA_DIRS")) savedDirs_ = dirs;
        // Only this test's entries: the user's folder, and a system folder of its own.
        system_ = home_.root() / "system";
        // A folder named that is not there: left out of the chooser's sidebar.
        ::setenv("XDG_DATA_DIRS", (system_.string() + ":" + (home_.root() / "missing").string()).c_str(), 1);
        // The user's applications folder under the test's data home; only the system folder's
        // applications subfolder is created, and "missing" never exists.
        apps_ = home_.dataHome() / "applications";
        fs::create_directories(apps_);
        fs::create_directories(system_ / "applications");
    }
    // The driver is cleared first because its block captures this. The pane is destroyed and the
    // queue settled before the environment is restored, so any queued work from the pane still
    // runs in the test's setup.
    void TearDown() override {
        OpenPanel::setDriver(nullptr);
        pane_.reset();
        settle();
        if (savedDirs_.empty()) ::unsetenv("XDG_DATA_DIRS");
        else ::setenv("XDG_DATA_DIRS", savedDirs_.c_str(), 1);
        CaptureFixture::TearDown();
    }

    // Shown at a fixed size so the table lays out its cells before the tests read them; a second
    // call replaces and destroys the earlier pane.
    RulesPane& makePane() {
        pane_ = std::make_unique<RulesPane>(context_);
        pane_->resize(480, 400);
        pane_->show();
        return *pane_;
    }
    // Subfolders are created, for example kde/ for "kde/org.example.Notes.desktop". The temporary
    // stream flushes and closes when the statement ends.
    fs::path entry(const std::string& file, const std::string& text) {
        fs::path path = apps_ / file;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
        return path;
    }
    // A minimal application entry whose Name and Exec are both the given name.
    static std::string app(const std::string& name) {
        return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + name + "\n";
    }
    // Adds through the + button, the chooser answering with paths.
    void add(const OpenPanel::Paths& paths) {
        // Answers the chooser in place of a user: it records where the panel opens, its sidebar
        // and its message, checks that it allows several files but no folders, and returns the
        // given paths.
        OpenPanel::setDriver([this, paths](const OpenPanel& panel) -> std::optional<OpenPanel::Paths> {
            panelStart_ = panel.directoryURL();
            panelSidebar_ = panel.sidebarURLs();
            panelMessage_ = panel.message();
            EXPECT_TRUE(panel.allowsMultipleSelection() && panel.canChooseFiles() && !panel.canChooseDirectories());
            EXPECT_EQ(panel.allowedFilePatterns(), std::vector<std::string>{"*.desktop"});
            return paths;
        });
        // "Other..." is the menu row that opens the chooser.
        chooseFromAddMenu("Other...");
    }
    // Clicks + and chooses the row titled so in the menu it opens.
    void chooseFromAddMenu(const std::string& title) {
        pane_->addButton()->click();
        // Settling lets the queued work that fills the menu run before the menu is read.
        settle();
        desktop::Menu* menu = pane_->applicationsMenu();
        ASSERT_TRUE(menu);
        for (const auto& item : menu->items())
            if (item->title() == title) item->performAction();
        // Hidden so that the next click on + opens the menu afresh.
        menu->qMenu()->hide();
        settle();
    }
    // The add menu's rows: "title" for one that can be chosen, "(title)" for one that cannot.
    std::vector<std::string> addMenuRows() {
        pane_->addButton()->click();
        settle();
        // For example {"Atlas", "(Mail)", "zed Editor", "-", "Other..."}: a disabled row is in
        // parentheses and a separator is "-".
        std::vector<std::string> rows;
        for (const auto& item : pane_->applicationsMenu()->items())
            rows.push_back(item->isSeparatorItem() ? "-"
                           : item->isEnabled()     ? item->title()
                                                   : "(" + item->title() + ")");
        pane_->applicationsMenu()->qMenu()->hide();
        settle();
        return rows;
    }
    // The stored rules as "id=name option listID" lines.
    static std::vector<std::string> rules() {
        std::vector<std::string> out;
        for (const auto& rule : TLSettings()->arrayForKey(TLApplicationRules).value_or(PlistValue::Array{})) {
            auto text = [&](const char* key) {
                const PlistValue* v = rule.get(key);
                if (!v) return std::string("-");
                return v->asString() ? *v->asString() : std::to_string(v->integerValue());
            };
            out.push_back(text(TLAppRuleBundleIdentifier) + "=" + text(TLAppRuleBundleName) + " " +
                          text(TLAppRuleOption) + " " + text(TLAppRuleListID));
        }
        return out;
    }
    // Called before makePane, so the pane loads these rules when it is created.
    void storeRules(const std::vector<PlistValue::Dictionary>& list) {
        PlistValue::Array array;
        for (const auto& d : list) array.push_back(PlistValue(d));
        TLSettings()->setObject(PlistValue(array), TLApplicationRules);
    }
    // Row 0 is the default rule, so the stored rule at index i is on row i+1.
    std::string text(int row) const { return pane_->cellAtRow(row)->textField()->text().toStdString(); }
    QComboBox* options(int row) const { return pane_->cellAtRow(row)->optionsButton(); }
    // In Qt, setCurrentIndex does not emit activated, which fires only on a user's pick, so the
    // signal is emitted here to take the path a user's pick takes.
    static void choose(QComboBox* button, int index) {
        button->setCurrentIndex(index);
        emit button->activated(index);
    }
    // Replaces the selection with whole rows.
    void select(std::initializer_list<int> rows) {
        auto* table = pane_->tableView();
        table->clearSelection();
        for (int row : rows)
            table->selectionModel()->select(table->model()->index(row, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    std::string savedDirs_;
    fs::path apps_, system_;
    std::unique_ptr<RulesPane> pane_;
    // Filled by the driver each time the chooser opens; they hold the values from the last
    // opening.
    fs::path panelStart_;
    OpenPanel::Paths panelSidebar_;
    std::string panelMessage_;
};

TEST_F(TLRulesPreferencesViewControllerTest, WithoutRulesTheOnlyRowIsTheDefaultRuleWhichStays) {
    RulesPane& pane = makePane();
    ASSERT_EQ(pane.tableView()->rowCount(), 1);
    EXPECT_EQ(text(0), "Default Rule");
    // The default row is drawn 48 pixels high.
    EXPECT_EQ(pane.tableView()->rowHeight(0), 48);
    QStringList items;
    for (int i = 0; i < options(0)->count(); ++i) items << options(0)->itemText(i);
    EXPECT_EQ(items, (QStringList{"Do Not Save", "", "Save to Tavlo", ""}));
    // With no option stored, the default rule shows the save item.
    EXPECT_EQ(options(0)->currentIndex(), RulesPane::kSaveItem);
    select({0});
    EXPECT_FALSE(pane.removeButton()->isEnabled());
    // The same call removes the selected rows in the last test; here only the default row is
    // selected, so nothing goes.
    pane.controlClicked(1);
    EXPECT_EQ(pane.tableView()->rowCount(), 1);
    EXPECT_TRUE(TLSettings()->objectForKey(TLApplicationRules).isNull()) << "nothing written";
}

TEST_F(TLRulesPreferencesViewControllerTest, AddingEntriesMakesOneRuleEachForTheNewOnesSortedByName) {
    storeRules(
        {{{TLAppRuleBundleIdentifier, "org.example.Mail"}, {TLAppRuleBundleName, "Mail"}, {TLAppRuleOption, 1}}});
    fs::path editor = entry("org.example.Editor.desktop", app("Zed Editor"));
    fs::path mail = entry("org.example.Mail.desktop", app("Mail"));
    // The subfolder becomes part of the id: kde/org.example.Notes.desktop gives
    // "kde-org.example.Notes".
    fs::path nested = entry("kde/org.example.Notes.desktop", app("Bloc"));
    RulesPane& pane = makePane();
    add({editor, mail, nested});
    // The chooser opens in the user's folder; the sidebar lists the folders that exist and leaves
    // out the missing one.
    EXPECT_EQ(panelStart_, apps_) << "the first folder that exists";
    EXPECT_EQ(panelSidebar_, (OpenPanel::Paths{apps_, system_ / "applications"}));
    EXPECT_EQ(panelMessage_, "Choose the applications to make rules for");
    // The rules end up ordered by name: Bloc, Mail, Zed Editor. The existing Mail rule is kept
    // once, with its option 1, and is not added again.
    EXPECT_EQ(rules(), (std::vector<std::string>{"kde-org.example.Notes=Bloc - -", "org.example.Mail=Mail 1 -",
                                                 "org.example.Editor=Zed Editor - -"}));
    ASSERT_EQ(pane.tableView()->rowCount(), 4);
    EXPECT_EQ(text(1), "Bloc");
    // A new rule has no option and shows the save item; Mail's option 1 shows the do-not-save
    // item.
    EXPECT_EQ(options(1)->currentIndex(), RulesPane::kSaveItem) << "a new rule saves";
    EXPECT_EQ(options(2)->currentIndex(), RulesPane::kDoNotSaveItem);

    // A cancelled chooser changes nothing.
    OpenPanel::setDriver([](const OpenPanel&) { return std::optional<OpenPanel::Paths>(); });
    chooseFromAddMenu("Other...");
    EXPECT_EQ(rules().size(), 3u);
}

// + offers the installed applications by name with their icons, those with
// a rule already shown but not to be chosen, and "Other..." for an entry file
// anywhere; choosing one makes its rule.
TEST_F(TLRulesPreferencesViewControllerTest, PlusOffersTheInstalledApplicationsByNameAndOther) {
    const fs::path picture = home_.root() / "red.png";
    QImage red(32, 32, QImage::Format_RGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(QString::fromStdString(picture.string())));
    // An Icon key that is an absolute path to a red picture, so the icon can be checked by colour.
    entry("org.example.Editor.desktop", app("zed Editor") + "Icon=" + picture.string() + "\n");
    entry("org.example.Mail.desktop", app("Mail"));
    // Hidden with NoDisplay, so this entry is left off the menu, while Atlas from the system
    // folder is listed.
    entry("org.example.Helper.desktop", app("Helper") + "NoDisplay=true\n");
    std::ofstream(system_ / "applications" / "org.example.Atlas.desktop") << app("Atlas");
    storeRules(
        {{{TLAppRuleBundleIdentifier, "org.example.Mail"}, {TLAppRuleBundleName, "Mail"}, {TLAppRuleOption, 1}}});
    RulesPane& pane = makePane();
    // The names sort without regard to case, which puts "zed Editor" after "Mail". Mail already
    // has a rule, so its row is disabled.
    EXPECT_EQ(addMenuRows(), (std::vector<std::string>{"Atlas", "(Mail)", "zed Editor", "-", "Other..."}));
    for (const auto& item : pane.applicationsMenu()->items()) {
        if (item->title() == "zed Editor") {
            EXPECT_EQ(item->image().pixmap(16, 16).toImage().pixelColor(8, 8), QColor(Qt::red));
        }
    }

    chooseFromAddMenu("zed Editor");
    // The chosen application's rule is appended after the existing Mail rule, with no option set.
    EXPECT_EQ(rules(), (std::vector<std::string>{"org.example.Mail=Mail 1 -", "org.example.Editor=zed Editor - -"}));
    ASSERT_EQ(pane.tableView()->rowCount(), 3);
    EXPECT_EQ(text(2), "zed Editor");
    EXPECT_EQ(addMenuRows(), (std::vector<std::string>{"Atlas", "(Mail)", "(zed Editor)", "-", "Other..."}));
}

TEST_F(TLRulesPreferencesViewControllerTest, EntriesThatAreNoApplicationsAreSkippedAndOneWithoutANameIsNamedByItsID) {
    // The broken entry, the Link entry, the entry with a 1 MiB Icon value and the missing path all
    // give no rule. The unnamed one takes its id as its name, and a file outside the application
    // folders takes its file stem, "tool", as its id.
    fs::path malformed = entry("broken.desktop", "\x01\x02 this is not an entry\n[Desktop Entry\nName=Broken\n");
    fs::path unnamed = entry("org.example.Unnamed.desktop", "[Desktop Entry]\nType=Application\nExec=unnamed\n");
    fs::path link = entry("link.desktop", "[Desktop Entry]\nType=Link\nName=A Link\nURL=https://example.org\n");
    fs::path huge =
        entry("huge.desktop", "[Desktop Entry]\nType=Application\nName=Huge\nIcon=" + std::string(1 << 20, 'x') + "\n");
    fs::path elsewhere = home_.root() / "Downloads" / "tool.desktop";
    fs::create_directories(elsewhere.parent_path());
    std::ofstream(elsewhere) << app("Tool");
    makePane();
    add({malformed, unnamed, link, huge, elsewhere, home_.root() / "missing.desktop"});
    EXPECT_EQ(rules(), (std::vector<std::string>{"org.example.Unnamed=org.example.Unnamed - -", "tool=Tool - -"}));
}

TEST_F(TLRulesPreferencesViewControllerTest, ARuleShowsItsApplicationsIconOrAGenericOne) {
    const fs::path picture = home_.root() / "red.png";
    QImage red(64, 64, QImage::Format_RGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(QString::fromStdString(picture.string())));
    entry("org.example.Red.desktop", app("Red") + "Icon=" + picture.string() + "\n");
    entry("org.example.Broken.desktop", app("Broken") + "Icon=" + (home_.root() / "gone.png").string() + "\n");
    storeRules({{{TLAppRuleBundleIdentifier, "org.example.Red"}, {TLAppRuleBundleName, "Red"}},
                {{TLAppRuleBundleIdentifier, "org.example.Broken"}, {TLAppRuleBundleName, "Broken"}},
                {{TLAppRuleBundleIdentifier, "org.example.Uninstalled"}, {TLAppRuleBundleName, "Uninstalled"}}});
    RulesPane& pane = makePane();
    auto icon = [&](int row) { return pane.cellAtRow(row)->imageView()->pixmap().toImage(); };
    // Row 1 is Red, whose icon file exists, so the centre pixel is red.
    const QImage own = icon(1);
    ASSERT_FALSE(own.isNull());
    EXPECT_EQ(own.pixelColor(own.width() / 2, own.height() / 2), QColor(Qt::red));
    const QImage generic = icon(3);
    EXPECT_FALSE(generic.isNull()) << "an application no longer installed: the generic icon";
    EXPECT_NE(generic, own);
    // Row 2 (Broken) and row 3 (Uninstalled) show the same generic icon.
    EXPECT_EQ(icon(2), generic) << "an entry whose icon file is gone: the generic icon too";
}

TEST_F(TLRulesPreferencesViewControllerTest, TheOptionsWriteTheRuleAndAMissingListShowsSaveToTavlo) {
    makeList("L-b", "Beta");
    makeList("L-a", "Alpha");
    storeRules({{{TLAppRuleBundleIdentifier, "a"}, {TLAppRuleBundleName, "A"}},
                {{TLAppRuleBundleIdentifier, "b"},
                 {TLAppRuleBundleName, "B"},
                 {TLAppRuleOption, 2},
                 {TLAppRuleListID, "L-gone"}}});
    RulesPane& pane = makePane();
    // Four fixed items, then one "Add to" item per list sorted by name, so Alpha sits at index 4
    // and Beta at 5.
    ASSERT_EQ(options(1)->count(), 6);
    EXPECT_EQ(options(1)->itemText(4), "Add to Alpha");
    EXPECT_EQ(options(1)->itemText(5), "Add to Beta");
    // Rule b names a list that does not exist, so it shows the save item, but the stored rule is
    // left as it was.
    EXPECT_EQ(options(2)->currentIndex(), RulesPane::kSaveItem);
    EXPECT_EQ(rules()[1], "b=B 2 L-gone") << "shown, not changed";

    // Index 5 is "Add to Beta": option 2 with list L-b.
    choose(options(1), 5);
    EXPECT_EQ(rules()[0], "a=A 2 L-b");
    choose(options(1), RulesPane::kDoNotSaveItem);
    // Do Not Save writes option 1 and removes the list id.
    EXPECT_EQ(rules()[0], "a=A 1 -");
    choose(options(2), RulesPane::kSaveItem);
    // Save writes option 0 and drops b's stale list id.
    EXPECT_EQ(rules(), (std::vector<std::string>{"a=A 1 -", "b=B 0 -"}));

    // The default rule's own keys.
    auto s = TLSettings();
    // The default rule writes TLDefaultRuleOption and TLDefaultListID rather than the rules array.
    // Index 4 is Alpha, so the list id becomes L-a.
    choose(options(0), 4);
    EXPECT_EQ(s->integerForKey(TLDefaultRuleOption), 2);
    EXPECT_EQ(s->stringForKey(TLDefaultListID), "L-a");
    choose(options(0), RulesPane::kDoNotSaveItem);
    EXPECT_EQ(s->integerForKey(TLDefaultRuleOption), 1);
    EXPECT_TRUE(s->objectForKey(TLDefaultListID).isNull());
    choose(options(0), RulesPane::kSaveItem);
    EXPECT_EQ(s->integerForKey(TLDefaultRuleOption), 0);

    // Shown again, with a list gone meanwhile.
    s->setInteger(2, TLDefaultRuleOption);
    s->setObject(PlistValue("L-b"), TLDefaultListID);
    pane.hide();
    pane.show();
    // Hiding and showing the pane reloads from settings: option 2 with list L-b selects index 5,
    // "Add to Beta".
    EXPECT_EQ(options(0)->currentIndex(), 5);
}

TEST_F(TLRulesPreferencesViewControllerTest, RemovingTheSelectedRowsLeavesTheDefaultRuleAndTheOthersInOrder) {
    storeRules({{{TLAppRuleBundleIdentifier, "a"}, {TLAppRuleBundleName, "A"}},
                {{TLAppRuleBundleIdentifier, "b"}, {TLAppRuleBundleName, "B"}},
                {{TLAppRuleBundleIdentifier, "c"}, {TLAppRuleBundleName, "C"}},
                {{TLAppRuleBundleIdentifier, "d"}, {TLAppRuleBundleName, "D"}}});
    RulesPane& pane = makePane();
    // The selection covers the default row and rule b; only b is removed, and the default row
    // stays.
    select({0, 2});
    EXPECT_TRUE(pane.removeButton()->isEnabled());
    pane.removeButton()->click();
    EXPECT_EQ(rules(), (std::vector<std::string>{"a=A - -", "c=C - -", "d=D - -"}));
    EXPECT_EQ(pane.tableView()->rowCount(), 4);
    // The button is disabled after the removal.
    EXPECT_FALSE(pane.removeButton()->isEnabled());

    select({2, 3});
    // Rows 2 and 3 now hold c and d, so both are removed.
    pane.controlClicked(1);
    EXPECT_EQ(rules(), (std::vector<std::string>{"a=A - -"}));
    EXPECT_EQ(text(1), "A");
    // The row left names its rule by place: its pop-up still writes that rule.
    choose(options(1), RulesPane::kDoNotSaveItem);
    EXPECT_EQ(rules(), (std::vector<std::string>{"a=A 1 -"}));
}

}  // namespace
