// The panel's lists: the title's menus, choosing a list and what capture then
// follows, the list sheet (new, rename, empty names, lists deleted
// elsewhere), deleting a list with its clippings and folders, and a store
// that refuses to save.
#include <QAction>
#include <QDialog>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QMenu>
#include <QTest>

#include <fstream>
#include <regex>

#include "kit/TLMacPasteboard.h"
#include "kit/TLPasteboardManager.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/desktop/Alert.h"
#include "platform/desktop/Animator.h"
#include "platform/desktop/Menu.h"
#include "platform/desktop/MemoryPasteboard.h"
#include "tests/ViewController/ClippingsPanelFixture.h"
#include "ViewController/TLClippingsListMenus.h"
#include "ViewController/TLClippingsSheets.h"
#include "tests/support/AlertKeys.h"
#include "tests/support/FakeFrontApplication.h"
#include "views/TLListWindowController.h"
#include "views/TLTitleView.h"

namespace {

using namespace panelTest;
using desktop::MenuItem;

// Drives a real clippings panel over an in-memory pasteboard and a test store, and checks both
// what the user sees and what gets stored when lists are chosen, named, renamed and deleted. SetUp
// builds one pasteboard manager and gives it and the panel the same save hook. Every save from
// either one therefore goes through save(), which counts it and, while failing_ is set, returns
// kDiskFull after running the pending changes. The helpers read the title menu's rows, pick an
// item by title, type into the list sheet, and fetch what the store holds with pending changes
// excluded. A test thus sees only what a save actually wrote. TearDown answers leftover alerts and
// drains the queues before it releases the panel, its configuration and the manager.
const foundation::Error kDiskFull("NSCocoaErrorDomain", 640, "The disk is full.");

class ClippingsPanelListsTest : public ClippingsPanelTest {
protected:
    void SetUp() override {
        ClippingsPanelTest::SetUp();
        // Fixes the clipboard size setting at 100 for every test, so no test depends on a
        // preference left from elsewhere.
        TLSettings()->setInteger(100, TLUserDefaultsClipboardSize);
        // Instant animations let sheets, alerts and menus reach their end state without waiting;
        // TearDown turns this back off as its last step.
        desktop::Animator::setInstant(true);
        // The pasteboard manager deletes and trims; its saves and the sheet's
        // fail while failing_ is set.
        auto general = std::make_shared<TLMacPasteboard>();
        // The general pasteboard is backed by memory, so captures here never touch the system
        // clipboard.
        general->setPasteboard(std::make_shared<desktop::MemoryPasteboard>());
        TLPasteboardManager::Configuration configuration;
        configuration.generalPasteboard = general;
        configuration.managedObjectContext = context_;
        configuration.frontApplication = std::make_shared<testsupport::FakeFrontApplication>();
        // Writes run on the main queue, so running that queue until idle also finishes them.
        configuration.writerQueue = dispatch::Queue::main();
        // The manager and the panel save through this same hook, so saves_ counts saves from
        // either one and failing_ refuses them all.
        configuration.saveContext = [this](store::Context& context) { return save(context); };
        manager_ = std::make_shared<TLPasteboardManager>(std::move(configuration));
        panelConfiguration_.pasteboardManager = manager_;
        panelConfiguration_.saveContext = [this](store::Context& context) { return save(context); };
    }
    void TearDown() override {
        while (desktop::Alert::answerShown(1)) dispatch::MainQueue::runUntilIdle();
        if (panel_) drain();
        // The trims run on the parent context's queue.
        database_->parentManagedObjectContext()->performBlockAndWait([] {});
        dispatch::MainQueue::runUntilIdle();
        // The panel goes first, then the configuration holding the manager, then the manager
        // itself.
        panel_.reset();
        panelConfiguration_ = {};
        manager_.reset();
        ClippingsPanelTest::TearDown();
        desktop::Animator::setInstant(false);
    }
    // A refused save has begun as a real one does: the delete rules have run.
    foundation::Result<void> save(store::Context& context) {
        // Refused saves are counted too, so a test can tell how many saves one action made.
        ++saves_;
        if (!failing_) return context.save();
        // Pending changes are processed without being written, so the code under test gets a
        // context that has already changed when the save fails.
        context.processPendingChanges();
        return kDiskFull;
    }

    // The rows of the title menu as shown: titles, "-" for separators.
    std::vector<std::string> menuRows() const {
        std::vector<std::string> out;
        for (const auto& item : panel_->listMenus().menu()->items())
            out.push_back(item->isSeparatorItem() ? "-" : item->title());
        return out;
    }
    std::shared_ptr<MenuItem> menuItem(const std::string& title) const {
        // Returns the first exact title match, or nullptr, which choose turns into a failed
        // assertion naming the title.
        for (const auto& item : panel_->listMenus().menu()->items())
            if (item->title() == title) return item;
        return nullptr;
    }
    void choose(const std::string& title) {
        panel_->showTitleMenu();
        auto item = menuItem(title);
        ASSERT_TRUE(item) << title;
        // The menu is hidden before its action runs, as a click would close it, so the action
        // never runs with the menu still open.
        panel_->listMenus().menu()->qMenu()->hide();
        item->performAction();
        drain();
    }
    TLListWindowController& sheet() const {
        EXPECT_TRUE(panel_->sheets().listWindowController());
        return *panel_->sheets().listWindowController();
    }
    // Types a name into the sheet and presses Return.
    void enterName(const QString& name) {
        // Selecting everything first makes typing replace the name a rename sheet starts with,
        // such as "Work" in the rename test.
        sheet().textField()->selectAll();
        QTest::keyClicks(sheet().textField(), name);
        QTest::keyClick(sheet().textField(), Qt::Key_Return);
        drain();
    }
    std::vector<std::string> storedListNames() {
        std::vector<std::string> names;
        store::FetchRequest request(List::kEntityName);
        request.sortDescriptors = {{"name", true}};
        // Names come only from what saves wrote, sorted by name, so an unsaved insert or rename
        // left by a refused save does not show.
        request.includesPendingChanges = false;
        auto found = context_->fetch(request);
        EXPECT_TRUE(found);
        if (found)
            for (const auto& object : found.value()) names.push_back(*std::static_pointer_cast<List>(object)->name());
        return names;
    }
    int64_t storedClippings() {
        store::FetchRequest request(Clipping::kEntityName);
        request.includesPendingChanges = false;
        auto count = context_->count(request);
        // A failed count gives -1, which never equals an expected count.
        return count ? count.value() : -1;
    }
    static fs::path folderWithFile(const Clipping& clipping) {
        fs::path folder = assetFolder(clipping);
        // One file makes the clipping's asset folder exist on disk, so its removal can be checked
        // later.
        std::ofstream(folder / "0.public.utf8-plain-text") << "x";
        return folder;
    }

    std::shared_ptr<TLPasteboardManager> manager_;
    // While true, save() refuses every save with kDiskFull.
    bool failing_ = false;
    int saves_ = 0;
};

TEST_F(ClippingsPanelListsTest, TheTitleMenuOffersTheHistoryTheListsByNameAndANewList) {
    Panel& panel = makePanel();
    panel.showTitleMenu();
    // With no lists, the menu holds the main history, a separator and New List..., and the history
    // is checked because no list is chosen.
    EXPECT_EQ(menuRows(), (std::vector<std::string>{"Tavlo", "-", "New List..."}));
    EXPECT_EQ(menuItem("Tavlo")->state(), MenuItem::State::On);
    EXPECT_EQ(menuItem("Tavlo")->keyEquivalentLabel(), "Super+Alt+0");
    EXPECT_EQ(menuItem("New List...")->keyEquivalentLabel(), "Ctrl+Shift+N");
    // The menu is at least as wide as the panel minus 20.
    EXPECT_GE(panel.listMenus().menu()->minimumWidth(), panel.width() - 20);
    panel.listMenus().menu()->qMenu()->hide();

    // The lists are made from List 10 down to List 01, so the expected rows show that the menu
    // sorts by name and not by creation.
    for (int i = 10; i >= 1; --i) makeList("List " + std::string(i < 10 ? "0" : "") + std::to_string(i));
    panel.showTitleMenu();
    auto rows = menuRows();
    // 14 rows are history, separator, ten lists, separator and New List..., which puts the lists
    // at rows 2 to 11.
    ASSERT_EQ(rows.size(), 14u);
    EXPECT_EQ(rows[2], "List 01");
    EXPECT_EQ(rows[11], "List 10");
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "-"), 2);
    // Only the first nine lists get keys, Super+Alt+1 to 9, since the history holds 0.
    EXPECT_EQ(menuItem("List 01")->keyEquivalentLabel(), "Super+Alt+1");
    EXPECT_EQ(menuItem("List 09")->keyEquivalentLabel(), "Super+Alt+9");
    EXPECT_EQ(menuItem("List 10")->keyEquivalentLabel(), "") << "the tenth has no key";
    panel.listMenus().menu()->qMenu()->hide();

    // The right-click menu is for a list on show only.
    auto before = panel.listMenus().menu();
    panel.showTitleRightClickMenu();
    // Pointer equality shows that the title menu is left untouched while the history is shown.
    EXPECT_EQ(panel.listMenus().menu(), before);
}

TEST_F(ClippingsPanelListsTest, ChoosingAListShowsItAndCaptureFollowsIt) {
    // One clipping goes in Work and one in the main history; the history view shows both, Work
    // only its own.
    auto work = makeList("Work");
    add("at work", 1, work);
    add("at home", 2);
    Panel& panel = makePanel();
    ASSERT_EQ(shown().size(), 2u);

    choose("Work");
    EXPECT_EQ(panel.titleView()->title(), QStringLiteral("Work"));
    EXPECT_FALSE(panel.titleView()->icon().isNull()) << "a list shows with its icon";
    EXPECT_EQ(panel.list(), work);
    EXPECT_EQ(shown().size(), 1u);
    // The chosen list's ID is kept in settings, and choosing the history removes the key again.
    EXPECT_EQ(TLSettings()->stringForKey(TLUserDefaultsSelectedListID), std::optional<std::string>("L-Work"));
    panel.showTitleMenu();
    EXPECT_EQ(menuItem("Work")->state(), MenuItem::State::On);
    EXPECT_EQ(menuItem("Tavlo")->state(), MenuItem::State::Off);
    panel.listMenus().menu()->qMenu()->hide();

    choose("Tavlo");
    EXPECT_EQ(panel.titleView()->title(), QStringLiteral("Tavlo"));
    EXPECT_TRUE(panel.titleView()->icon().isNull());
    EXPECT_FALSE(panel.list());
    EXPECT_EQ(shown().size(), 2u);
    EXPECT_FALSE(TLSettings()->stringForKey(TLUserDefaultsSelectedListID));

    // Choosing a list ends a search.
    panel.toggleSearch();
    choose("Work");
    EXPECT_FALSE(panel.isSearching());
    EXPECT_EQ(shown().size(), 1u);
}

TEST_F(ClippingsPanelListsTest, NamesShowAsWritten) {
    makeList("R&D");
    makeList("Tab\there");
    // 300 characters is far wider than the menu, so the item is cut with an ellipsis.
    const std::string longName(300, 'n');
    makeList(longName);
    Panel& panel = makePanel();
    panel.showTitleMenu();
    QList<QAction*> actions = panel.listMenus().menu()->qMenu()->actions();
    // There are 7 actions: history, separator, three lists, separator and New List...; the indices
    // put the long name last.
    ASSERT_EQ(actions.size(), 7);
    // A lone & in Qt action text marks a mnemonic letter, so it is doubled; the text after the tab
    // is the key label.
    EXPECT_TRUE(actions[2]->text().startsWith(QStringLiteral("R&&D\t")));  // drawn as "R&D"
    // The tab shows as the visible symbol U+2409, since a real tab would split the name at the key
    // column.
    EXPECT_TRUE(actions[3]->text().startsWith(QString::fromUtf8("Tab\u2409here\t")));
    EXPECT_TRUE(actions[4]->text().contains(QChar(0x2026))) << "elided";
    panel.listMenus().menu()->qMenu()->hide();
    choose("R&D");
    EXPECT_EQ(panel.titleView()->title(), QStringLiteral("R&D"));
    choose(longName);
    // A name that cannot fit is drawn at least 40 narrower than the title view.
    EXPECT_LE(panel.titleView()->drawnTitleWidth(), panel.titleView()->width() - 40);
}

// A list's name shows whole in the title when it fits before the buttons,
// as a name of thirteen characters does in a panel 360 wide.
TEST_F(ClippingsPanelListsTest, AListsNameUsesTheRoomUpToTheButtons) {
    const std::string name = "Weekly review";
    makeList(name);
    Panel& panel = makePanel(360, 600);
    choose(name);
    TLTitleView* title = panel.titleView();
    // The full text width in the title font; equality shows nothing was elided.
    const double width = QFontMetricsF(title->titleFont()).horizontalAdvance(QString::fromStdString(name));
    EXPECT_EQ(title->drawnTitleWidth(), width) << "not cut";
    // The chooser mark stays left of the search button.
    EXPECT_LT(title->x() + title->chooserMarkX() + 8,
              panel.searchButton()->parentWidget()->x() + panel.searchButton()->x());
}

TEST_F(ClippingsPanelListsTest, ANewListIsNamedInTheSheet) {
    Panel& panel = makePanel();
    choose("New List...");
    ASSERT_TRUE(panel.sheets().listWindowController());
    QDialog* window = sheet().window();
    EXPECT_TRUE(window->isVisible());
    // Window-modal blocks the panel's window only, not the whole application.
    EXPECT_EQ(window->windowModality(), Qt::WindowModal);

    // An empty name beeps once and the sheet stays.
    const int beeps = TLListWindowController::beepCount();
    QTest::keyClick(sheet().textField(), Qt::Key_Return);
    EXPECT_EQ(TLListWindowController::beepCount(), beeps + 1);
    EXPECT_TRUE(window->isVisible());

    enterName(QStringLiteral("Work"));
    EXPECT_FALSE(panel.sheets().listWindowController()) << "the sheet ended";
    EXPECT_EQ(storedListNames(), std::vector<std::string>{"Work"});
    auto lists = context_->fetch(store::FetchRequest(List::kEntityName));
    ASSERT_TRUE(lists && lists.value().size() == 1);
    auto list = std::static_pointer_cast<List>(lists.value()[0]);
    // The ID is "L-" followed by an uppercase UUID in hex groups of 8-4-4-4-12.
    EXPECT_TRUE(std::regex_match(*list->listID(), std::regex("^L-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$")))
        << *list->listID();
    // A new list is marked for sync and stamped with a modified date.
    EXPECT_EQ(list->sync(), std::optional<bool>(true));
    EXPECT_TRUE(list->modifiedDate());
    EXPECT_FALSE(panel.list()) << "the panel stays where it was";
}

TEST_F(ClippingsPanelListsTest, RenamingKeepsTheSyncMarkOfAnUnchangedName) {
    auto list = makeList("Work");
    // The list starts saved with sync off, so the test can see whether a rename turns it on.
    list->setSync(false);
    ASSERT_TRUE(context_->save().ok());
    Panel& panel = makePanel();
    panel.selectList(list);
    panel.renameList();
    EXPECT_EQ(sheet().textField()->text(), QStringLiteral("Work"));
    // Entering the same name keeps sync false; a different name sets it true, as the second half
    // shows.
    enterName(QStringLiteral("Work"));
    EXPECT_FALSE(panel.sheets().listWindowController());
    EXPECT_EQ(list->sync(), std::optional<bool>(false));

    panel.showTitleRightClickMenu();
    std::vector<std::string> titles;
    for (const auto& item : panel.listMenus().menu()->items()) titles.push_back(item->title());
    EXPECT_EQ(titles, (std::vector<std::string>{"Rename List", "Delete List"}));
    panel.listMenus().menu()->qMenu()->hide();
    // Index 0 is Rename List in the menu just checked.
    panel.listMenus().menu()->itemAtIndex(0)->performAction();
    enterName(QStringLiteral("Projects"));
    EXPECT_EQ(list->sync(), std::optional<bool>(true));
    EXPECT_EQ(panel.titleView()->title(), QStringLiteral("Projects"));
    EXPECT_EQ(storedListNames(), std::vector<std::string>{"Projects"});
}

TEST_F(ClippingsPanelListsTest, AListDeletedElsewhereClosesItsRenameSheet) {
    auto list = makeList("Work");
    Panel& panel = makePanel();
    panel.selectList(list);
    panel.renameList();
    ASSERT_TRUE(sheet().isSheetShowing());
    context_->deleteObject(list);  // as another device's deletion arrives
    ASSERT_TRUE(context_->save().ok());
    // The sheet closes and the panel falls back to the history only once the saved deletion has
    // gone through the queue.
    drain();
    EXPECT_FALSE(panel.sheets().listWindowController());
    EXPECT_EQ(panel.titleView()->title(), QStringLiteral("Tavlo"));
    EXPECT_FALSE(panel.list());
}

TEST_F(ClippingsPanelListsTest, DeletingAListTakesItsClippingsAndTheirFolders) {
    auto work = makeList("Work");
    auto first = add("first", 1, work);
    auto second = add("second", 2, work);
    auto outside = add("outside", 3);
    // The folders belong to two Work clippings and one history clipping; only the first two must
    // go.
    const fs::path folders[] = {folderWithFile(*first), folderWithFile(*second), folderWithFile(*outside)};
    Panel& panel = makePanel();
    panel.selectList(work);
    panel.deleteList();
    desktop::Alert* alert = desktop::Alert::attachedSheet(panel.window());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->messageText(), "Delete List");
    // The count is the list's clippings, 2 here, in the plural wording.
    EXPECT_EQ(alert->informativeText(), "2 clippings stored in Work will also be deleted.");
    EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Delete", "Cancel"}));

    // A reflex Return or Space cancels; Alt+D deletes.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
        // Return is tried on the alert already up; each key press closes the alert, so Space needs
        // a fresh one.
        if (key != Qt::Key_Return) panel.deleteList();
        ASSERT_TRUE(desktop::Alert::attachedSheet(panel.window()));
        ASSERT_TRUE(testsupport::pressKeyInAlert(*desktop::Alert::attachedSheet(panel.window()), key));
        drain();
        EXPECT_EQ(storedListNames(), std::vector<std::string>{"Work"});
        EXPECT_EQ(panel.list(), work);
    }

    const int savesBefore = saves_;
    panel.deleteList();
    ASSERT_TRUE(
        testsupport::pressKeyInAlert(*desktop::Alert::attachedSheet(panel.window()), Qt::Key_D, Qt::AltModifier));
    drain();
    // saves_ goes up by exactly one across deleting the list and its two clippings.
    EXPECT_EQ(saves_ - savesBefore, 1) << "the clippings and the list in one save";
    EXPECT_TRUE(storedListNames().empty());
    // Only the clipping outside the list is left.
    EXPECT_EQ(storedClippings(), 1);
    EXPECT_FALSE(fs::exists(folders[0]));
    EXPECT_FALSE(fs::exists(folders[1]));
    EXPECT_TRUE(fs::exists(folders[2]));
    EXPECT_EQ(panel.titleView()->title(), QStringLiteral("Tavlo"));
    EXPECT_FALSE(panel.list());
    EXPECT_FALSE(TLSettings()->stringForKey(TLUserDefaultsSelectedListID));

    // One clipping: the singular. An empty list goes without an alert.
    auto one = makeList("One");
    add("only", 4, one);
    panel.selectList(one);
    panel.deleteList();
    ASSERT_TRUE(desktop::Alert::attachedSheet(panel.window()));
    EXPECT_EQ(desktop::Alert::attachedSheet(panel.window())->informativeText(),
              "1 clipping stored in One will also be deleted.");
    // Button 1 is Cancel, so One survives and is still in the stored names below.
    ASSERT_TRUE(desktop::Alert::answerShown(1));
    drain();
    auto empty = makeList("Empty");
    panel.selectList(empty);
    // Empty has no clippings, so deleteList deletes it at once, with no alert, and the title
    // returns to the history.
    panel.deleteList();
    EXPECT_FALSE(desktop::Alert::attachedSheet(panel.window()));
    EXPECT_EQ(storedListNames(), std::vector<std::string>{"One"});
    EXPECT_EQ(panel.titleView()->title(), QStringLiteral("Tavlo"));
}

TEST_F(ClippingsPanelListsTest, ARefusedSaveKeepsTheSheetAndLeavesNothingBehind) {
    auto work = makeList("Work");
    Panel& panel = makePanel();
    // Every save from here on fails, the panel's own included.
    failing_ = true;

    // A new list: the error shows on the sheet, with a beep, and the sheet stays.
    panel.createNewList();
    int beeps = TLListWindowController::beepCount();
    enterName(QStringLiteral("Doomed"));
    EXPECT_EQ(TLListWindowController::beepCount(), beeps + 1);
    ASSERT_TRUE(panel.sheets().listWindowController());
    EXPECT_TRUE(sheet().isSheetShowing());
    ASSERT_TRUE(sheet().errorAlert());
    // The error alert hangs off the sheet's window, not the panel's.
    EXPECT_EQ(desktop::Alert::attachedSheet(sheet().window()), sheet().errorAlert());
    EXPECT_EQ(sheet().errorAlert()->messageText(), kDiskFull.localizedDescription());
    // Button 0 dismisses the error, and the sheet stays for another try or Cancel.
    ASSERT_TRUE(desktop::Alert::answerShown(0));
    drain();
    // Cancel, then the next capture's save: no list is stored.
    sheet().cancel();
    drain();
    EXPECT_FALSE(panel.sheets().listWindowController());
    failing_ = false;
    add("the next capture", 0);
    // The save that works after Cancel carries no refused insert, so only Work is stored.
    EXPECT_EQ(storedListNames(), std::vector<std::string>{"Work"});

    // A rename: the stored name stays after Cancel and the next save.
    failing_ = true;
    panel.selectList(work);
    panel.renameList();
    beeps = TLListWindowController::beepCount();
    enterName(QStringLiteral("Renamed"));
    EXPECT_EQ(TLListWindowController::beepCount(), beeps + 1);
    EXPECT_TRUE(sheet().isSheetShowing());
    ASSERT_TRUE(desktop::Alert::answerShown(0));
    sheet().cancel();
    drain();
    failing_ = false;
    add("another capture", 0);
    EXPECT_EQ(storedListNames(), std::vector<std::string>{"Work"});
    // The title keeps the stored name, not the refused one.
    EXPECT_EQ(panel.titleView()->title(), QStringLiteral("Work"));
}

TEST_F(ClippingsPanelListsTest, ARefusedDeletionKeepsEveryClippingAndFolder) {
    auto work = makeList("Work");
    std::vector<fs::path> folders;
    for (int i = 0; i < 3; ++i) folders.push_back(folderWithFile(*add("kept " + std::to_string(i), i, work)));
    Panel& panel = makePanel();
    panel.selectList(work);
    failing_ = true;
    panel.deleteList();
    // Button 0 is Delete, so the deletion is confirmed and then its save is refused.
    ASSERT_TRUE(desktop::Alert::answerShown(0));
    drain();
    for (const auto& folder : folders) EXPECT_TRUE(fs::exists(folder));
    EXPECT_FALSE(panel.list()) << "back to the main history all the same";
    EXPECT_EQ(shown().size(), 3u) << "the clippings still show";
    // The next save that succeeds stores no deletion either.
    failing_ = false;
    add("next", 0);
    // The three kept clippings plus the new one make 4, so the refused deletion was not written by
    // the later save either.
    EXPECT_EQ(storedClippings(), 4);
    EXPECT_EQ(storedListNames(), std::vector<std::string>{"Work"});
    // Every clipping still points to Work in the context as well as in the store.
    for (const auto& clipping : work->clippings()) EXPECT_EQ(clipping->list(), work);
}

TEST_F(ClippingsPanelListsTest, AThousandClippingsGoInOneSaveAndAThousandListsShow) {
    auto big = makeList("Big");
    for (int i = 0; i < 1000; ++i) add("member " + std::to_string(i), i, big, false);
    // 999 extra lists together with Big make 1000 lists.
    for (int i = 0; i < 999; ++i) {
        auto list = std::static_pointer_cast<List>(context_->insertNewObject(List::kEntityName));
        list->setListID("L-extra-" + std::to_string(i));
        list->setName("Extra " + std::to_string(i));
    }
    ASSERT_TRUE(context_->save().ok());
    Panel& panel = makePanel();
    panel.showTitleMenu();
    // 1000 lists plus history, New List... and two separators give 1004 items.
    EXPECT_EQ(panel.listMenus().menu()->numberOfItems(), 1000 + 4);
    // The menu still opens with this many items.
    EXPECT_TRUE(panel.listMenus().menu()->qMenu()->isVisible());
    panel.listMenus().menu()->qMenu()->hide();

    panel.selectList(big);
    const int savesBefore = saves_;
    panel.deleteList();
    EXPECT_EQ(desktop::Alert::attachedSheet(panel.window())->informativeText(),
              "1000 clippings stored in Big will also be deleted.");
    ASSERT_TRUE(desktop::Alert::answerShown(0));
    drain();
    // The 1000 clippings and the list go in a single save, and none remain stored.
    EXPECT_EQ(saves_ - savesBefore, 1);
    EXPECT_EQ(storedClippings(), 0);
}

}  // namespace
