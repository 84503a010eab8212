// The General pane over a store in a temporary home: start at login through
// the autostart entry, the warning before a lower history limit deletes
// clippings, the controls' keys, the paste-script gate and the installation
// of the script through the folder chooser.
#include "tests/kit/CaptureFixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QTest>
#include <QWidget>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "ViewController/TLGeneralPreferencesViewController.h"
#include "kit/TLAccountHistoryLimit.h"
#include "kit/TLPasteScript.h"
#include "platform/cloud/MemoryKeyValueStore.h"
#include "platform/desktop/Alert.h"
#include "tests/support/AlertKeys.h"
#include "platform/desktop/OpenPanel.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "views/TLPreferencesWindowController.h"

namespace {

namespace fs = std::filesystem;
using GeneralPane = TLGeneralPreferencesViewController;
using desktop::Alert;
using desktop::OpenPanel;
using Store = cloud::UbiquitousKeyValueStore;

// Reads the whole file in binary mode, so the installed script can be compared with the bundled
// one byte for byte, with no newline translation.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Builds the smallest bundle the bundle code reads here: Contents/Info.plist with the given
// identifier and executable name, plus an empty Contents/MacOS folder where a test can place the
// executable.
void writeInfo(const fs::path& bundle, const std::string& identifier, const std::string& executable) {
    fs::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>CFBundleIdentifier</key><string>" << identifier << "</string>"
        << "<key>CFBundleName</key><string>Tavlo</string>"
        << "<key>CFBundleExecutable</key><string>" << executable << "</string></dict></plist>\n";
}

// Runs the main queue until the work it queues has run too: blocks queued
// while Qt delivers the queue's events wait for the next delivery.
using capturetest::settle;

// The alert showing as a sheet on window: its message and informative text.
std::string sheetText(const QWidget* window) {
    // No sheet gives "(none)"; otherwise message and informative text joined by " | ". An alert
    // with empty informative text therefore reads "message | ", which several expectations below
    // rely on.
    Alert* alert = Alert::attachedSheet(window);
    return alert ? alert->messageText() + " | " + alert->informativeText() : "(none)";
}

// Each test gets the capture fixture's temporary home and store, an in-memory key-value store as
// the default shared store, and a virtual clock, so the pane's delayed work runs only when a test
// advances time.
class TLGeneralPreferencesViewControllerTest : public capturetest::CaptureFixture {
protected:
    void SetUp() override {
        // Virtual time is switched on before the base set-up, so anything scheduled from then on,
        // such as the half-second delay before the limit warning, waits for
        // dispatch::Clock::advance.
        dispatch::Clock::useVirtualTime(1000);
        CaptureFixture::SetUp();
        // The pane writes a shared history limit into the default store; installing store_ here
        // lets a test read back what was shared.
        Store::setDefaultStore(store_);
    }
    void TearDown() override {
        // Teardown runs in reverse order. The chooser driver goes first because its lambda
        // captures the fixture. pane_ is cleared before window_ is destroyed, since the window
        // owns the pane. settle() runs blocks queued during destruction while the context still
        // exists. The clock returns to real time last.
        OpenPanel::setDriver(nullptr);
        pane_ = nullptr;
        window_.reset();
        settle();
        Store::setDefaultStore(nullptr);
        foundation::Bundle::setMainBundlePath({});
        CaptureFixture::TearDown();
        dispatch::Clock::useRealTime();
    }

    // The context is always overwritten with the fixture's. The pane is a child of window_, which
    // owns it, so pane_ is a plain pointer. A second call replaces the window and destroys the
    // earlier pane with it.
    GeneralPane& makePane(GeneralPane::Environment environment = {}) {
        environment.context = context_;
        window_ = std::make_unique<QWidget>();
        pane_ = new GeneralPane(std::move(environment), window_.get());
        window_->show();
        return *pane_;
    }
    // Chooses item index of a pop-up as a person would.
    static void choose(QComboBox* button, int index) {
        // setCurrentIndex alone does not emit activated, and activated is the signal the pane
        // reacts to as a user's choice. The pane may then set the index back, for example when a
        // warning is cancelled.
        button->setCurrentIndex(index);
        emit button->activated(index);
    }
    // Clippings, the newest first, a second apart; the last `listed` of them in a list.
    void addClippings(int count, int listed) {
        // Dates are 1.7e9 - i, so index 0 is the newest and each clipping is one second older than
        // the one before. Indices count-listed and up are the oldest and go into list "L-1".
        auto list = makeList("L-1", "Work");
        for (int i = 0; i < count; ++i) {
            auto clipping = std::static_pointer_cast<Clipping>(context_->insertNewObject(Clipping::kEntityName));
            clipping->setClippingID(Clipping::makeClippingID());
            clipping->setText("clipping " + std::to_string(i));
            clipping->setTavloDate(foundation::Date(1.7e9 - i));
            clipping->setAddDate(foundation::Date(1.7e9 - i));
            clipping->setModifiedDate(foundation::Date(1.7e9 - i));
            if (i >= count - listed) clipping->setList(list);
        }
        ASSERT_TRUE(context_->save().ok());
    }
    // Looks up the pop-up item whose data is the limit as a qlonglong. It returns -1 when no item
    // offers that limit.
    int64_t limitIndex(int64_t limit) const {
        return pane_->historyItemsButton()->findData(QVariant::fromValue<qlonglong>(limit));
    }
    // The pane treats the helper as installed when this file exists; makeScript writes a stub
    // there without running any installer.
    fs::path script() const { return foundation::Paths::applicationScripts() / "Paste.scpt"; }
    void makeScript() {
        fs::create_directories(script().parent_path());
        std::ofstream(script()) << "#!/bin/sh\n";
    }

    // Shared by every test through SetUp; kept by the fixture so the shared values the pane writes
    // can be read back.
    std::shared_ptr<cloud::MemoryKeyValueStore> store_ = std::make_shared<cloud::MemoryKeyValueStore>();
    std::unique_ptr<QWidget> window_;
    GeneralPane* pane_ = nullptr;
};

TEST_F(TLGeneralPreferencesViewControllerTest, StartAtLoginWritesTheEntryOnlyWhenTheLoginItemChanges) {
    // A fake application bundle with a launcher bundle inside it, under the launcher identifier
    // the pane passes to the login-item call.
    fs::path app = home_.root() / "Tavlo.app";
    writeInfo(app, "com.tavlo.Tavlo", "Tavlo");
    fs::path launcher = app / "Contents/Library/LoginItems/TavloLauncher.app";
    writeInfo(launcher, TLLauncherBundleIdentifier, "TavloLauncher");
    std::ofstream(launcher / "Contents/MacOS/TavloLauncher") << "#!/bin/sh\n";
    ::chmod((launcher / "Contents/MacOS/TavloLauncher").c_str(), 0755);
    foundation::Bundle::setMainBundlePath(app);
    // The autostart entry is named after the launcher identifier, inside the temporary home's
    // config folder.
    fs::path entry = home_.configHome() / "autostart" / "com.tavlo.TavloLauncher.desktop";
    GeneralPane& pane = makePane();
    EXPECT_FALSE(pane.startAtLoginButton()->isChecked());

    // Enabling writes the entry, stores true and logs once; the second click removes the entry,
    // stores false and logs the other event once.
    pane.startAtLoginButton()->click();
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_TRUE(TLSettings()->boolForKey(TLUserDefaultsStartAtLogin));
    EXPECT_EQ(logged("Start At Login Enabled"), 1u);
    pane.startAtLoginButton()->click();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(TLSettings()->boolForKey(TLUserDefaultsStartAtLogin));
    EXPECT_EQ(logged("Don't Start At Login"), 1u);

    // A file where the folder belongs: the entry cannot be written, even as root.
    fs::remove_all(home_.configHome() / "autostart");
    std::ofstream(home_.configHome() / "autostart") << "not a folder";
    TLSettings()->removeObjectForKey(TLUserDefaultsStartAtLogin);
    pane.startAtLoginButton()->click();
    EXPECT_FALSE(pane.startAtLoginButton()->isChecked());
    EXPECT_TRUE(TLSettings()->objectForKey(TLUserDefaultsStartAtLogin).isNull()) << "nothing is stored";
    // The count is still 1, so a failed enable is not logged.
    EXPECT_EQ(logged("Start At Login Enabled"), 1u);
}

TEST_F(TLGeneralPreferencesViewControllerTest, AFailedDisableLeavesTheCheckboxOnAndTheSettingAsItWas) {
    std::vector<bool> calls;
    GeneralPane::Environment environment;
    // This hook replaces the real login-item call: enabling succeeds and disabling returns an I/O
    // error.
    environment.setLoginItemEnabled = [&](const std::string& identifier, bool on) -> foundation::Result<void> {
        EXPECT_EQ(identifier, TLLauncherBundleIdentifier);
        calls.push_back(on);
        if (!on) return foundation::Error("NSPOSIXErrorDomain", 5, "Input/output error");
        return {};
    };
    TLSettings()->setBool(true, TLUserDefaultsStartAtLogin);
    GeneralPane& pane = makePane(std::move(environment));
    ASSERT_TRUE(pane.startAtLoginButton()->isChecked());
    pane.startAtLoginButton()->click();
    // Exactly one call, with false: after the failure the pane neither retries nor calls again
    // with true.
    EXPECT_EQ(calls, std::vector<bool>{false});
    EXPECT_TRUE(pane.startAtLoginButton()->isChecked()) << "the program still starts at login";
    EXPECT_TRUE(TLSettings()->boolForKey(TLUserDefaultsStartAtLogin));
    EXPECT_EQ(logged("Don't Start At Login"), 0u);
}

TEST_F(TLGeneralPreferencesViewControllerTest, LoweringTheLimitWarnsHalfASecondLaterWithTheClippingsOutsideLists) {
    start();
    TLSettings()->setInteger(100, TLUserDefaultsClipboardSize);
    addClippings(80, 20);
    size_t posted = 0;
    // Counts notifications posted under the limit key, which shows whether the limit was actually
    // applied.
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        TLUserDefaultsClipboardSize, nullptr, [&](const foundation::Notification&) { ++posted; });
    GeneralPane& pane = makePane();
    ASSERT_EQ(pane.historyItemsButton()->currentIndex(), limitIndex(100));

    choose(pane.historyItemsButton(), int(limitIndex(50)));
    // The over-limit count is logged at once when the choice is made, before any sheet appears.
    EXPECT_EQ(logged("Tavlo history is 30 over the limit"), 1u);
    // At 0.4 s there is no sheet; at 0.5 s the sheet is shown. settle() runs the work the elapsed
    // timer queued.
    dispatch::Clock::advance(0.4);
    settle();
    EXPECT_EQ(sheetText(window_.get()), "(none)");
    dispatch::Clock::advance(0.1);
    settle();
    EXPECT_EQ(sheetText(window_.get()), "Warning | 10 clippings will be deleted");
    EXPECT_EQ(Alert::attachedSheet(window_.get())->buttonTitles(), (std::vector<std::string>{"Delete", "Cancel"}));

    // A reflex Return cancels, as the Cancel button does.
    ASSERT_TRUE(testsupport::pressKeyInAlert(*Alert::attachedSheet(window_.get()), Qt::Key_Return));
    // Cancelling puts the pop-up back on 100, leaves the setting unchanged and posts nothing.
    EXPECT_EQ(pane.historyItemsButton()->currentIndex(), limitIndex(100));
    EXPECT_EQ(TLSettings()->integerForKey(TLUserDefaultsClipboardSize), 100);
    EXPECT_EQ(posted, 0u);

    choose(pane.historyItemsButton(), int(limitIndex(50)));
    dispatch::Clock::advance(0.5);
    settle();
    // Alt+D answers Delete: the limit is stored, one notification is posted, and the deletion
    // finishes asynchronously, leaving 80 - 10 = 70 clippings.
    ASSERT_TRUE(testsupport::pressKeyInAlert(*Alert::attachedSheet(window_.get()), Qt::Key_D, Qt::AltModifier));
    EXPECT_EQ(TLSettings()->integerForKey(TLUserDefaultsClipboardSize), 50);
    EXPECT_EQ(posted, 1u);
    EXPECT_TRUE(runUntil([&] { return savedClippings().size() == 70; })) << savedClippings().size();
    foundation::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(TLGeneralPreferencesViewControllerTest, OneClippingHasNoPluralAndNonePastTheLimitOrARaiseAppliesAtOnce) {
    TLSettings()->setInteger(100, TLUserDefaultsClipboardSize);
    TLSettings()->setBool(true, TLUserDefaultsSyncEnabled);
    // 60 clippings with indices 51–59 listed. At a limit of 50, indices 50–59 are past it and only
    // 50 is outside a list, so the count is 1 and the text uses the singular "clipping".
    addClippings(60, 9);
    GeneralPane& pane = makePane();
    choose(pane.historyItemsButton(), int(limitIndex(50)));
    dispatch::Clock::advance(0.5);
    settle();
    // With sync on the limit is the account's: the warning says so.
    EXPECT_EQ(sheetText(window_.get()),
              "Warning | 1 clipping will be deleted here.\n\nThe limit is shared: every device that syncs with this "
              "account keeps its newest 50 clippings and those in lists, and deletes the others.");
    ASSERT_TRUE(Alert::answerShown(1));

    EXPECT_EQ(TLSettings()->integerForKey(TLUserDefaultsClipboardSize), 100);

    // With that one in a list too, nothing would go: applied without asking.
    auto lists = context_->fetch(store::FetchRequest(List::kEntityName));
    ASSERT_TRUE(lists && lists.value().size() == 1);
    // Newest first with offset 50: the first clipping past the limit, index 50, which is the only
    // unlisted one there. Listing it leaves 0 to delete.
    store::FetchRequest oldest(Clipping::kEntityName);
    oldest.sortDescriptors = {{"tavloDate", false}};
    oldest.fetchOffset = 50;
    oldest.fetchLimit = 1;
    auto found = context_->fetch(oldest);
    ASSERT_TRUE(found && found.value().size() == 1);
    std::static_pointer_cast<Clipping>(found.value().front())
        ->setList(std::static_pointer_cast<List>(lists.value().front()));
    ASSERT_TRUE(context_->save().ok());
    // Shared, it still asks: the other devices may hold more.
    choose(pane.historyItemsButton(), int(limitIndex(50)));
    dispatch::Clock::advance(0.5);
    settle();
    // Compares only the first 45 characters, the count line and the blank line after it; the rest
    // is the shared-limit text already checked above.
    EXPECT_EQ(sheetText(window_.get()).substr(0, 45), "Warning | 0 clippings will be deleted here.\n\n");
    ASSERT_TRUE(Alert::answerShown(1));
    EXPECT_EQ(TLSettings()->integerForKey(TLUserDefaultsClipboardSize), 100);
    TLSettings()->setBool(false, TLUserDefaultsSyncEnabled);
    // With sync off and nothing to delete, the choice is stored at once, and no sheet appears even
    // after the delay.
    choose(pane.historyItemsButton(), int(limitIndex(50)));
    EXPECT_EQ(TLSettings()->integerForKey(TLUserDefaultsClipboardSize), 50);
    dispatch::Clock::advance(0.5);
    settle();
    EXPECT_EQ(sheetText(window_.get()), "(none)");

    // A raise: stored at once, and shared while sync is on, marked as the
    // person's choice.
    TLSettings()->setBool(true, TLUserDefaultsSyncEnabled);
    // A raise never warns. With sync on it is stored locally and in the shared store, and also
    // under the key that marks it as chosen.
    choose(pane.historyItemsButton(), int(limitIndex(500)));
    settle();
    EXPECT_EQ(sheetText(window_.get()), "(none)");
    EXPECT_EQ(TLSettings()->integerForKey(TLUserDefaultsClipboardSize), 500);
    EXPECT_EQ(store_->objectForKey(TLUserDefaultsClipboardSize).integerValue(), 500);
    EXPECT_EQ(store_->objectForKey(TLAccountHistoryLimit::kChosenStoreKey).integerValue(), 500);
}

// The count the warning gives, where the dates leave the newest clippings in
// no plain order: one date shared across the limit, clippings without a date
// (the oldest), and clippings not saved yet.
TEST_F(TLGeneralPreferencesViewControllerTest, TheCountPastTheLimitHoldsForSharedMissingAndUnsavedDates) {
    // Worked case "the limit's date shared": the dates are 9, 5, 5, 5, 5 and a listed 4, with a
    // limit of 2. That gives 6 - 2 = 4 over. Whichever 5 stays inside the limit, the other three
    // 5s are unlisted, so 3 count. Rows without a date count as the oldest, and the unsaved case
    // shows that objects not yet saved are counted.
    struct Row {
        std::optional<double> date;
        bool listed;
    };
    const struct {
        const char* name;
        std::vector<Row> rows;
        int64_t limit;
        bool saved;
        int64_t over, outsideLists;
    } cases[] = {
        {"one date each", {{9, false}, {8, true}, {7, false}, {6, true}, {5, false}}, 2, true, 3, 2},
        {"none past the limit", {{9, false}, {8, false}}, 2, true, 0, 0},
        {"the limit's date shared",
         {{9, false}, {5, false}, {5, false}, {5, false}, {5, false}, {4, true}},
         2,
         true,
         4,
         3},
        {"shared by listed ones", {{9, false}, {5, true}, {5, true}, {5, true}, {1, false}}, 2, true, 3, 1},
        {"no dates past the limit",
         {{9, false}, {8, false}, {std::nullopt, false}, {std::nullopt, true}},
         2,
         true,
         2,
         1},
        {"not saved yet", {{9, false}, {8, true}, {7, false}, {6, false}}, 1, false, 3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts by deleting the previous case's clippings. Lists are not deleted, so
        // each case makes its own list named after it.
        auto earlier = context_->fetch(store::FetchRequest(Clipping::kEntityName));
        ASSERT_TRUE(earlier);
        for (const auto& clipping : earlier.value()) context_->deleteObject(clipping);
        ASSERT_TRUE(context_->save().ok());
        auto list = makeList(std::string("L-") + c.name, "Work");
        for (const Row& row : c.rows) {
            auto clipping = std::static_pointer_cast<Clipping>(context_->insertNewObject(Clipping::kEntityName));
            clipping->setClippingID(Clipping::makeClippingID());
            clipping->setText("clipping");
            if (row.date) clipping->setTavloDate(foundation::Date(1.7e9 + *row.date));
            if (row.listed) clipping->setList(list);
        }
        if (c.saved) {
            ASSERT_TRUE(context_->save().ok());
        }
        // The log count is compared before and after, because an earlier case may already have
        // logged the same number; each call must log exactly once.
        const size_t before = logged("Tavlo history is " + std::to_string(c.over) + " over the limit");
        EXPECT_EQ(GeneralPane::clippingsPastLimit(*context_, c.limit), c.outsideLists);
        EXPECT_EQ(logged("Tavlo history is " + std::to_string(c.over) + " over the limit"), before + 1);
        // Saves this case's rows, including the unsaved case's, before the next case fetches and
        // deletes them.
        ASSERT_TRUE(context_->save().ok());
    }
}

// A limit the pop-up does not offer (raised at start to keep a history found
// without settings) is shown as it is, in order among the others.
TEST_F(TLGeneralPreferencesViewControllerTest, ALimitNoItemOffersIsShownInItsPlace) {
    // 302 is not among the offered limits; the pane inserts an item for it, labelled "302
    // clippings".
    TLSettings()->setInteger(302, TLUserDefaultsClipboardSize);
    GeneralPane& pane = makePane();
    QComboBox* button = pane.historyItemsButton();
    EXPECT_EQ(button->currentData().toLongLong(), 302);
    EXPECT_EQ(button->currentText(), QStringLiteral("302 clippings"));
    for (int i = 1; i < button->count(); ++i)
        EXPECT_LT(button->itemData(i - 1).toLongLong(), button->itemData(i).toLongLong()) << i;
}

TEST_F(TLGeneralPreferencesViewControllerTest, TheControlsShowTheirKeysAndWriteThem) {
    auto s = TLSettings();
    // Every value is stored before the pane is made, because the pane reads its controls' state
    // from the settings when it is created.
    s->setInteger(200, TLUserDefaultsClipboardSize);
    s->setBool(true, TLUserDefaultsSortByAddDate);
    s->setBool(true, TLUserDefaultsReverseSort);
    s->setBool(true, TLUserDefaultsHideListItems);
    s->setInteger(2, TLUserDefaultsDragAction);
    s->setInteger(1, TLUserDefaultsDoubleClickAction);
    s->setInteger(6, TLUserDefaultsOptionReturnActionKey);
    s->setInteger(8, TLUserDefaultsCommandReturnActionKey);
    s->setBool(true, TLUserDefaultsCopyPasteClosesWindow);
    GeneralPane& pane = makePane();
    EXPECT_EQ(pane.historyItemsButton()->currentData().toLongLong(), 200);
    EXPECT_EQ(pane.historySortButton()->currentIndex(), 2);
    EXPECT_TRUE(pane.showListClippingsButton()->isChecked());
    // Allow-dupes is unset and shows unchecked; the return key is unset and shows item 0.
    EXPECT_FALSE(pane.allowDupeButton()->isChecked());
    EXPECT_EQ(pane.dragAndDropButton()->currentIndex(), 2);
    EXPECT_EQ(pane.doubleClickButton()->currentIndex(), 1);
    EXPECT_EQ(pane.optReturnButton()->currentIndex(), 6);
    EXPECT_EQ(pane.cmdReturnButton()->currentIndex(), 8);
    EXPECT_EQ(pane.returnKeyButton()->currentIndex(), 0);
    EXPECT_TRUE(pane.closeWindowButton()->isChecked());

    struct Sort {
        int index;
        bool byAdd, reverse;
    };
    for (Sort row : {Sort{0, false, false}, Sort{1, true, false}, Sort{2, true, true}}) {
        choose(pane.historySortButton(), row.index);
        EXPECT_EQ(s->boolForKey(TLUserDefaultsSortByAddDate), row.byAdd) << row.index;
        EXPECT_EQ(s->boolForKey(TLUserDefaultsReverseSort), row.reverse) << row.index;
    }
    pane.allowDupeButton()->click();
    pane.showListClippingsButton()->click();
    pane.closeWindowButton()->click();
    choose(pane.dragAndDropButton(), 1);
    choose(pane.optionClickButton(), 4);
    EXPECT_TRUE(s->boolForKey(TLUserDefaultsAllowDupes));
    EXPECT_FALSE(s->boolForKey(TLUserDefaultsHideListItems));
    EXPECT_FALSE(s->boolForKey(TLUserDefaultsCopyPasteClosesWindow));
    EXPECT_EQ(s->integerForKey(TLUserDefaultsDragAction), 1);
    EXPECT_EQ(s->integerForKey(TLUserDefaultsOptionClickActionKey), 4);

    // Shown again, the pane reads what another writer stored.
    s->setInteger(5, TLUserDefaultsControlReturnActionKey);
    // Hiding and showing again makes the pane read a value another writer stored in the meantime.
    pane.hide();
    pane.show();
    EXPECT_EQ(pane.ctrlReturnButton()->currentIndex(), 5);
}

TEST_F(TLGeneralPreferencesViewControllerTest, APasteActionInstallsTheHelperFirstAndTurnsBackOnlyWhenThatFails) {
    auto s = TLSettings();
    s->setInteger(2, TLUserDefaultsReturnActionKey);
    // The installer fails while refuse is set, else copies a script in place.
    bool refuse = true;
    int installs = 0;
    GeneralPane::Environment environment;
    environment.installPasteScript = [&](const fs::path& folder) -> foundation::Result<void> {
        ++installs;
        EXPECT_EQ(folder, foundation::Paths::applicationScripts());
        if (refuse) return foundation::Error("NSCocoaErrorDomain", 513, "The helper could not be copied.");
        makeScript();
        return {};
    };
    GeneralPane& pane = makePane(std::move(environment));
    struct Case {
        QComboBox* button;
        const char* key;
    };
    // Each of these three pop-ups goes through the same gate: codes 3, 5 and 7 ask for the helper,
    // and with it refused the pop-up and setting return to their earlier value and an error sheet
    // shows only the installer's message. The other codes are stored without an install. That
    // makes 3 × 3 = 9 installs.
    for (Case c : {Case{pane.returnKeyButton(), TLUserDefaultsReturnActionKey},
                   Case{pane.doubleClickButton(), TLUserDefaultsDoubleClickAction},
                   Case{pane.ctrlReturnButton(), TLUserDefaultsControlReturnActionKey}}) {
        int64_t before = s->integerForKey(c.key);
        for (int code : {3, 5, 7}) {
            choose(c.button, code);
            EXPECT_EQ(c.button->currentIndex(), before) << c.key << " " << code;
            EXPECT_EQ(s->integerForKey(c.key), before);
            EXPECT_EQ(sheetText(window_.get()), "The helper could not be copied. | ");
        }
        for (int code : {0, 1, 2, 4, 6, 8}) {
            choose(c.button, code);
            EXPECT_EQ(s->integerForKey(c.key), code) << c.key;
        }
        // Puts the pop-up back on its starting value, so the next case's checks start from a known
        // state.
        choose(c.button, int(before));
    }
    EXPECT_EQ(installs, 9) << "only the paste actions need the helper";
    // The numbered-shortcuts checkbox also needs the helper: a tenth refused install, the box left
    // unchecked and the key left unset.
    pane.pasteNumberedShortcuts()->click();
    EXPECT_FALSE(pane.pasteNumberedShortcuts()->isChecked());
    EXPECT_TRUE(s->objectForKey(TLUserDefaultsPasteNumberedShortcuts).isNull());
    EXPECT_EQ(installs, 10);

    // Installed by the first choice that needs it, without a question; the choice stays.
    ASSERT_TRUE(Alert::answerShown(0));
    settle();
    refuse = false;
    // With the installer working, the stub script is written, the choice is stored as 3 and no
    // sheet is shown.
    choose(pane.returnKeyButton(), 3);
    EXPECT_EQ(s->integerForKey(TLUserDefaultsReturnActionKey), 3);
    EXPECT_EQ(sheetText(window_.get()), "(none)");
    EXPECT_TRUE(fs::exists(script()));
    pane.pasteNumberedShortcuts()->click();
    EXPECT_TRUE(s->boolForKey(TLUserDefaultsPasteNumberedShortcuts));
    pane.pasteNumberedShortcuts()->click();
    EXPECT_FALSE(s->boolForKey(TLUserDefaultsPasteNumberedShortcuts));
    // Only one more install in total: once the script file exists, turning numbered shortcuts on
    // and off installs nothing.
    EXPECT_EQ(installs, 11) << "once there, the helper is never copied again";
    EXPECT_EQ(OpenPanel::panelsBegun(), 0) << "no folder was asked for";
}

// Ctrl+W closes the preferences window while one of the pane's pop-ups has
// the keyboard (a pop-up takes the keys with a text for its search); other
// keys stay the pop-up's.
TEST_F(TLGeneralPreferencesViewControllerTest, CtrlWClosesThePreferencesWhileAPopUpHasTheKeyboard) {
    using Tab = TLPreferencesWindowController::Tab;
    TLPreferencesWindowController::registerPane(Tab::General, [this] {
        GeneralPane::Environment environment;
        environment.context = context_;
        return std::make_unique<GeneralPane>(std::move(environment));
    });
    {
        TLPreferencesWindowController preferences;
        preferences.showWindow();
        auto* pane = static_cast<GeneralPane*>(preferences.generalPreferencesViewController());
        QComboBox* popUp = pane->returnKeyButton();
        popUp->setFocus();
        // Ctrl+Shift+W stays with the pop-up and the window remains open; plain Ctrl+W closes it.
        QTest::keyClick(popUp, Qt::Key_W, Qt::ShiftModifier | Qt::ControlModifier);
        EXPECT_TRUE(preferences.window()->isVisible());
        QTest::keyClick(popUp, Qt::Key_W, Qt::ControlModifier);
        EXPECT_FALSE(preferences.window()->isVisible());
    }
    TLPreferencesWindowController::registerPane(Tab::General, nullptr);
}

class InstallScriptTest : public TLGeneralPreferencesViewControllerTest {
protected:
    // The pane with an installer that answers from results in turn and records its folders.
    GeneralPane& makeInstallingPane() {
        GeneralPane::Environment environment;
        // Records each folder, then returns the queued results in order; with none left, it
        // succeeds.
        environment.installPasteScript = [this](const fs::path& folder) -> foundation::Result<void> {
            folders_.push_back(folder);
            if (results_.empty()) return {};
            auto result = results_.front();
            results_.erase(results_.begin());
            return result;
        };
        return makePane(std::move(environment));
    }
    // The chooser answers with each of answers in turn, then cancels.
    void answerChooser(std::vector<std::optional<fs::path>> answers) {
        answers_ = std::move(answers);
        // Each panel's message is recorded and its settings checked: folders only, opening at the
        // scripts folder, with an "Install Script" button. An empty queue cancels. A nullopt
        // answer also cancels, and since it is not removed from the queue, every later panel
        // cancels as well.
        OpenPanel::setDriver([this](const OpenPanel& panel) -> std::optional<OpenPanel::Paths> {
            seen_.push_back(panel.message());
            EXPECT_TRUE(panel.canChooseDirectories() && !panel.canChooseFiles());
            EXPECT_EQ(panel.directoryURL(), foundation::Paths::applicationScripts());
            EXPECT_EQ(panel.prompt(), "Install Script");
            if (answers_.empty() || !answers_.front()) return std::nullopt;
            fs::path chosen = *answers_.front();
            answers_.erase(answers_.begin());
            return OpenPanel::Paths{chosen};
        });
    }
    std::vector<fs::path> folders_;
    std::vector<foundation::Result<void>> results_;
    std::vector<std::optional<fs::path>> answers_;
    std::vector<std::string> seen_;
};

TEST_F(InstallScriptTest, TheRightFolderInstallsTellsHowAndAddsPasteInAppForCopyAndPaste) {
    GeneralPane& pane = makeInstallingPane();
    const fs::path scripts = foundation::Paths::applicationScripts();
    // Through a link to it and with a trailing dot: the same folder.
    fs::create_directories(scripts);
    // A link to the scripts folder, followed by a trailing ".", names the same folder and is
    // accepted; the installer is called once with it.
    fs::create_directory_symlink(scripts, home_.root() / "link");
    answerChooser({home_.root() / "link" / "."});
    pane.installScript();
    settle();
    EXPECT_EQ(seen_, std::vector<std::string>{"Please select the folder " + scripts.string()});
    ASSERT_EQ(folders_.size(), 1u);
    EXPECT_EQ(sheetText(window_.get()),
              "Direct Paste Helper Installed | You can now paste selected items directly into the active application. "
              "Select \"Paste in ...\" from the right click menu, or use the Ctrl+V shortcut, or set it as a double "
              "click action.");
    ASSERT_TRUE(Alert::answerShown(0));
    QComboBox* doubleClick = pane.doubleClickButton();
    // After the install, the double-click pop-up grows from 9 to 10 items, with "Paste in App"
    // last.
    ASSERT_EQ(doubleClick->count(), 10);
    EXPECT_EQ(doubleClick->itemText(9), "Paste in App");

    makeScript();
    // Item 9 stores code 3. When the pane is shown again, the pop-up shows that code at index 3.
    choose(doubleClick, 9);
    EXPECT_EQ(TLSettings()->integerForKey(TLUserDefaultsDoubleClickAction), 3) << "the code it stands for";
    pane.hide();
    pane.show();
    EXPECT_EQ(doubleClick->currentIndex(), 3);

    // A second installation finds the file: nothing is shown, nothing added.
    results_ = {foundation::Error("NSCocoaErrorDomain", 516, "exists")};
    pane.installScript();
    settle();
    EXPECT_EQ(sheetText(window_.get()), "(none)");
    EXPECT_EQ(doubleClick->count(), 10);
    EXPECT_EQ(OpenPanel::panelsBegun(), 2);
}

TEST_F(InstallScriptTest, AnotherFolderOrAFailedCopyShowsWhyAndOpensTheChooserAgain) {
    GeneralPane& pane = makeInstallingPane();
    const fs::path scripts = foundation::Paths::applicationScripts();
    // The first answer is the wrong folder and the second the right one, and the first install
    // then fails. Each dismissed sheet reopens the chooser. The third panel finds the queue empty
    // and cancels, so the pop-up keeps 9 items.
    answerChooser({home_.root(), scripts});
    results_ = {foundation::Error("NSCocoaErrorDomain", 512, "The file couldn't be saved.")};
    pane.installScript();
    settle();
    // A wrong folder is rejected before the installer runs, so nothing is written outside the
    // scripts folder.
    EXPECT_TRUE(folders_.empty()) << "nothing is written elsewhere";
    EXPECT_EQ(sheetText(window_.get()), "Incorrect script folder | Please select the folder " + scripts.string());
    ASSERT_TRUE(Alert::answerShown(0));
    settle();
    EXPECT_EQ(OpenPanel::panelsBegun(), 2);
    EXPECT_EQ(folders_.size(), 1u);
    EXPECT_EQ(sheetText(window_.get()), "The file couldn't be saved. | ");
    ASSERT_TRUE(Alert::answerShown(0));
    settle();
    EXPECT_EQ(OpenPanel::panelsBegun(), 3) << "the chooser again, which the driver cancels";
    EXPECT_EQ(sheetText(window_.get()), "(none)");
    EXPECT_EQ(folders_.size(), 1u);
    EXPECT_EQ(pane.doubleClickButton()->count(), 9);
}

// The pane's own installer: the bundle's script copied into the scripts folder.
TEST_F(InstallScriptTest, TheBundlesScriptIsInstalledOnceAndNothingReplacesWhatIsThere) {
    // With no installer hook, the pane's own installer copies the script found in this bundle.
    foundation::Bundle::setMainBundlePath(TAVLO_BUNDLE_DIR);
    auto bundled = TLPasteScript::bundledScript();
    ASSERT_TRUE(bundled);
    const fs::path scripts = foundation::Paths::applicationScripts();
    fs::create_directories(scripts);
    GeneralPane& pane = makePane();
    answerChooser({scripts});
    pane.installScript();
    settle();
    EXPECT_EQ(sheetText(window_.get()),
              "Direct Paste Helper Installed | You can now paste selected items directly into the active application. "
              "Select \"Paste in ...\" from the right click menu, or use the Ctrl+V shortcut, or set it as a double "
              "click action.");
    ASSERT_TRUE(Alert::answerShown(0));
    struct stat st {};
    // lstat does not follow links, so this checks that a regular file is at the name, with mode
    // 0700.
    ASSERT_EQ(::lstat(script().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(contents(script()), contents(*bundled));
    EXPECT_EQ(TLPasteScript::installedScript(), script());
    EXPECT_EQ(pane.doubleClickButton()->count(), 10);

    fs::create_directories(home_.root() / "elsewhere");
    // A file outside the scripts folder, for the link case to point at.
    std::ofstream(home_.root() / "elsewhere" / "victim") << "keep";
    // What takes the name stays as it was: the script installed, a link, a folder.
    const struct {
        const char* name;
        std::function<void()> make;
    } rows[] = {
        {"the installed script", nullptr},
        {"a link", [&] { fs::create_symlink(home_.root() / "elsewhere" / "victim", script()); }},
        {"a folder", [&] { fs::create_directory(script()); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.make) {
            fs::remove(script());
            row.make();
        }
        answerChooser({scripts});
        pane.installScript();
        settle();
        EXPECT_EQ(sheetText(window_.get()), "(none)");
        // Exactly one entry is in the scripts folder, so nothing was written beside the name
        // either.
        EXPECT_EQ(std::distance(fs::directory_iterator(scripts), fs::directory_iterator()), 1);
        if (!row.make) {
            EXPECT_EQ(contents(script()), contents(*bundled));
        }
    }
    // After the last row the folder is still a folder, and the file behind the link still reads
    // "keep", so nothing was written through the link.
    EXPECT_TRUE(fs::is_directory(script()));
    EXPECT_EQ(contents(home_.root() / "elsewhere" / "victim"), "keep");
    EXPECT_EQ(pane.doubleClickButton()->count(), 10);
}

}  // namespace
