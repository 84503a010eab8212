// Start-up in-process, with a fake tray and the virtual clock: the order of its
// steps, the settings a first and a later launch write, the hidden launch and
// the temporary folder.
#include <gtest/gtest.h>

#include <QFormLayout>
#include <QLabel>
#include <QMenu>
#include <QTest>

#include <algorithm>
#include <fstream>
#include <set>

#include "ViewController/TLAppearancePreferencesViewController.h"
#include "ViewController/TLHotkeyPreferencesViewController.h"
#include "app/AppDelegate.h"
#include "hotkeys/HKShortcut.h"
#include "hotkeys/HKShortcutBinder.h"
#include "hotkeys/HKShortcutMonitor.h"
#include "kit/Clipping.h"
#include "kit/TLDatabaseManager.h"
#include "kit/TLHotkeyTable.h"
#include "hotkeys/HKShortcutView.h"
#include "kit/TLMacPasteboard.h"
#include "kit/TLUserDefaultsKeys.h"
#include "logging/LKLog.h"
#include "platform/desktop/LoginItem.h"
#include "platform/desktop/Menu.h"
#include "platform/desktop/SoundPlayer.h"
#include "platform/desktop/MemoryPasteboard.h"
#include "platform/desktop/SystemPasteboard.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/TypeIdentifier.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/logging/RecordingLogger.h"
#include "tests/support/FakeStatusItem.h"
#include "tests/support/FakeUserNotificationCenter.h"
#include "tests/support/RecordingSoundPlayer.h"
#include "tests/support/RecordingSystemLog.h"
#include "tests/support/TempHome.h"
#include "views/TLAboutWindowController.h"
#include "views/TLPreferencesWindowController.h"
#include "views/TLTavloWindowController.h"

// A failed order check names the steps by their place in the order.
void PrintTo(AppDelegate::LaunchStep step, std::ostream* out) { *out << "LaunchStep #" << static_cast<int>(step); }

namespace {

using foundation::PlistValue;
using testsupport::FakeStatusItem;
using LaunchStep = AppDelegate::LaunchStep;

// A delegate whose hotkey presses can be diverted into a list, so the dispatch can be checked
// without running each action.
class RecordingDelegate : public AppDelegate {
public:
    using AppDelegate::AppDelegate;
    // Hotkey presses are recorded here (the kind of action and the row's key)
    // instead of run, once set.
    std::vector<std::string>* actions = nullptr;
    void performHotkeyAction(const TLHotkeyRow& row) override {
        // With no list set, the press runs the delegate's real action.
        if (!actions) return AppDelegate::performHotkeyAction(row);
        // A press is recorded as the action kind's name, a space and the row's key.
        actions->push_back(std::string(hotkeyActionName(row.action)) + " " + row.key);
    }
};

class AppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Virtual time makes the tick, the hidden-launch close and the fade advance only when a
        // test advances the clock. The recording logger receives what LKLog writes.
        dispatch::Clock::useVirtualTime();
        logger_ = std::make_shared<RecordingLogger>();
        LKLog::addLogger(logger_);
    }
    void TearDown() override {
        LKLog::removeLogger(logger_);
        // The hotkey binder is shared by the whole process, so it is reset after each test.
        HKShortcutBinder::resetSharedBinderForTesting();
        dispatch::Clock::useRealTime();
    }

    std::unique_ptr<RecordingDelegate> launch() {
        AppDelegate::Environment environment;
        // Every status item made is kept, so items_.back() is the newest and earlier ones can
        // still be checked as removed.
        environment.makeStatusItem = [this](double length) {
            auto item = std::make_shared<FakeStatusItem>(length);
            items_.push_back(item);
            return item;
        };
        environment.pasteboardManager = [this] {
            // This records the step traced last when the manager is asked for, so at least one
            // step must have been traced before the ask.
            managerAskedDuring_.push_back(steps_.back());
            return nullptr;
        };
        environment.generalPasteboard = [this] { return general_; };
        environment.userNotificationCenter = [this] { return notifications_; };
        environment.addFileLoggers = [this] { ++fileLoggersAdded_; };
        // The delegate uses its own removal unless a test set one.
        if (removeItem_) environment.removeTemporaryItem = removeItem_;
        environment.trace = [this](LaunchStep step) { steps_.push_back(step); };
        // Only a test with its own database gets a context. Otherwise the environment's default is
        // used.
        if (database_) environment.managedObjectContext = [this] { return database_->managedObjectContext(); };
        auto delegate = std::make_unique<RecordingDelegate>(std::move(environment));
        delegate->applicationDidFinishLaunching();
        // The log is flushed so that lines written during launch can be searched at once.
        LKLog::flushLog();
        // Callers that call reset() on the result at once use a launch only to write settings, so
        // the next launch in the test is a later one.
        return delegate;
    }

    // The settings as written to the file, not as this process holds them.
    PlistValue::Dictionary settingsFile() {
        // An unreadable, missing or non-dictionary file reads as an empty dictionary.
        auto data = foundation::Data::contentsOfFile(foundation::UserDefaults::applicationGroup()->filePath());
        if (!data.ok()) return {};
        auto value = foundation::PropertyList::read(data.value().span());
        return value.ok() && value.value().asDictionary() ? *value.value().asDictionary() : PlistValue::Dictionary{};
    }

    static std::shared_ptr<foundation::UserDefaults> suite() { return foundation::UserDefaults::applicationGroup(); }

    bool logged(const std::string& text) {
        // A line matches when it contains the text anywhere.
        for (const auto& line : logger_->lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    // Another program copies text to the in-memory clipboard.
    void copyText(const std::string& text) {
        desktop::PasteboardItem item;
        item.setString(foundation::kUTTypeUTF8PlainText, text);
        // An external write stands for another program copying.
        memory_->externalWrite({item});
    }
    // The rows of the tray menu as a right press shows them: "-" for a
    // separator, a key equivalent after a tab, a tick for an item that is on.
    std::vector<std::string> menuRows(std::shared_ptr<desktop::Menu>* shown = nullptr) {
        // Each call opens the newest icon's menu. The result is empty when no menu opens, and a
        // row looks like "Quit\tCtrl+Q" or "Plain Text Mode\tSuper+Shift+T [on]".
        auto menu = items_.back()->openMenu();
        if (shown) *shown = menu;
        std::vector<std::string> rows;
        if (!menu) return rows;
        for (const auto& item : menu->items()) {
            if (item->isSeparatorItem()) {
                rows.push_back("-");
                continue;
            }
            std::string row = item->title();
            if (!item->keyEquivalentLabel().empty()) row += "\t" + item->keyEquivalentLabel();
            if (item->state() == desktop::MenuItem::State::On) row += " [on]";
            rows.push_back(row);
        }
        return rows;
    }
    static std::shared_ptr<desktop::MenuItem> row(desktop::Menu& menu, const std::string& title) {
        // This returns the first item with exactly this title, or null. Callers dereference it
        // directly, so a missing row ends the test with a crash rather than a failure.
        for (const auto& item : menu.items())
            if (item->title() == title) return item;
        return nullptr;
    }

    testsupport::TempHome home_;
    // Records what the app writes to the system log while the fixture lives.
    testsupport::RecordingSystemLog::Scope systemLog_;
    std::shared_ptr<desktop::MemoryPasteboard> memory_ = std::make_shared<desktop::MemoryPasteboard>();
    // memory_ is declared before general_, so the lambda reads an initialised memory_ and the
    // general pasteboard wraps it.
    std::shared_ptr<TLMacPasteboard> general_ = [this] {
        auto pasteboard = std::make_shared<TLMacPasteboard>();
        pasteboard->setPasteboard(memory_);
        return pasteboard;
    }();
    std::shared_ptr<testsupport::FakeUserNotificationCenter> notifications_ =
        std::make_shared<testsupport::FakeUserNotificationCenter>();
    std::shared_ptr<RecordingLogger> logger_;
    std::vector<LaunchStep> steps_;
    // The step running each time the pasteboard manager was asked for.
    std::vector<LaunchStep> managerAskedDuring_;
    std::vector<std::shared_ptr<FakeStatusItem>> items_;
    int fileLoggersAdded_ = 0;
    std::function<std::error_code(const std::filesystem::path&)> removeItem_;
    // A store of the test's own, when it needs one.
    std::shared_ptr<TLDatabaseManager> database_;
};

TEST_F(AppDelegateTest, AFirstLaunchRunsEveryStepInOrderWritesTheFirstRunTableAndShowsTheWindow) {
    auto delegate = launch();

    // Every step of a first launch, in order. PrintTo above names a mismatched step by its place
    // in this order.
    const std::vector<LaunchStep> expected = {
        LaunchStep::ObserveStoreAndEmptyTemporaryDirectory,
        LaunchStep::StartKits,
        LaunchStep::AddFileLoggers,
        LaunchStep::LogOperatingSystemVersion,
        LaunchStep::CreateScriptsDirectory,
        LaunchStep::RegisterForRemoteNotifications,
        LaunchStep::WriteFirstRunSettings,
        LaunchStep::FillInSettings,
        LaunchStep::RegisterDefaultHotkeys,
        LaunchStep::ObserveKeyValueStore,
        LaunchStep::ObserveMenuBarIconSetting,
        LaunchStep::CreateStatusItem,
        LaunchStep::StartTick,
        LaunchStep::TakePasteboardManager,
        LaunchStep::MakeWindow,
        LaunchStep::ShowWindow,
        LaunchStep::RegisterHotkeys,
        LaunchStep::ObserveActionsAndAppearance,
        LaunchStep::ScheduleSyncStart,
        LaunchStep::ObserveSyncSwitch,
        LaunchStep::LogLaunchFinished,
    };
    EXPECT_EQ(steps_, expected);
    EXPECT_EQ(managerAskedDuring_, std::vector<LaunchStep>{LaunchStep::TakePasteboardManager})
        << "the pasteboard manager is asked for once, in its own step";
    EXPECT_EQ(fileLoggersAdded_, 1);

    auto file = settingsFile();
    const std::pair<const char*, PlistValue> firstRun[] = {
        {TLUserDefaultsClipboardSize, PlistValue(int64_t{100})},
        {TLUserDefaultsInitialized, PlistValue(true)},
        {TLUserDefaultsPlaySounds, PlistValue(true)},
        {TLUserDefaultsSyncEnabled, PlistValue(false)},
        {TLUserDefaultsCaptureClipboard, PlistValue(true)},
        {TLUserDefaultsFloatWindow, PlistValue(false)},
        {TLUserDefaultsShowsMenuBarIcon, PlistValue(true)},
        {TLDefaultRuleOption, PlistValue(false)},
        {TLUserDefaultsWindowIsDetached, PlistValue(true)},
        {TLUserDefaultsHideWindowOnLaunchKey, PlistValue(true)},
        {TLUserDefaultsWindowFrame, PlistValue("{{20, 20}, {360, 600}}")},
        {TLUserDefaultsWindowAppearance, PlistValue(int64_t{1})},
        {TLUserDefaultsDragAction, PlistValue(int64_t{0})},
        {TLUserDefaultsDoubleClickAction, PlistValue(int64_t{1})},
        {TLUserDefaultsRowHeightKey, PlistValue(int64_t{8})},
        {TLUserDefaultsOptionReturnActionKey, PlistValue(int64_t{6})},
        {TLUserDefaultsCommandReturnActionKey, PlistValue(int64_t{8})},
    };
    for (const auto& [key, value] : firstRun) {
        SCOPED_TRACE(key);
        // Each key must be present and hold exactly the listed value.
        ASSERT_TRUE(file.count(key));
        EXPECT_TRUE(file[key] == value);
    }
    // The default rule option is written as the boolean false and read as the integer 0.
    EXPECT_EQ(suite()->integerForKey(TLDefaultRuleOption), 0);

    auto templates = file[TLUserDefaultsCopyTemplates].asArray();
    ASSERT_NE(templates, nullptr);
    const std::pair<const char*, const char*> expectedTemplates[] = {
        {"Plain Text", "{text}"},
        {"Source Title", "{title}"},
        {"Source URL", "{url}"},
        {"Link in HTML", "<a href=\"{url}\">{title}</a>"},
        {"Link in Markdown", "[{title}]({url})"},
        {"Quote", "\"{text}\"\n\n- {title} ({url})"},
    };
    ASSERT_EQ(templates->size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        // The six templates are checked in order. A template without a name or format key throws
        // from at() and ends the test.
        const auto* entry = (*templates)[i].asDictionary();
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(*entry->at(TLUserDefaultsTemplateName).asString(), expectedTemplates[i].first);
        EXPECT_EQ(*entry->at(TLUserDefaultsTemplateFormat).asString(), expectedTemplates[i].second);
    }

    // This is set in the standard defaults, not in the suite.
    EXPECT_TRUE(foundation::UserDefaults::standard()->boolForKey("NSApplicationCrashOnExceptions"));
    EXPECT_TRUE(std::filesystem::is_directory(foundation::Paths::applicationScripts()));

    auto* controller = delegate->tavloWindowController();
    ASSERT_NE(controller, nullptr);
    EXPECT_TRUE(controller->window()->isVisible());
    EXPECT_DOUBLE_EQ(controller->windowAlpha(), 1.0);

    ASSERT_EQ(items_.size(), 1u);
    // The icon launched here is 26 wide, and the icon brought back by the setting in the tray test
    // is 36.
    EXPECT_DOUBLE_EQ(items_[0]->length(), 26);
    EXPECT_NE(items_[0]->image.find("status_item"), std::string::npos);
    EXPECT_FALSE(items_[0]->appearsDisabled());
    EXPECT_EQ(controller->statusItem(), items_[0]);

    ASSERT_TRUE(delegate->timer());
    EXPECT_DOUBLE_EQ(delegate->timer()->timeInterval(), 0.25);
    EXPECT_TRUE(delegate->timer()->repeats());

    // The device token arrives on the main queue.
    dispatch::MainQueue::runUntilIdle();
    LKLog::flushLog();
    EXPECT_TRUE(logged("Operating System Version: "));
    EXPECT_TRUE(logged("Application did register for remote notification "));
    EXPECT_TRUE(logged("Application did finish launching"));
}

TEST_F(AppDelegateTest, TheTickPostsEveryQuarterSecond) {
    auto delegate = launch();
    int ticks = 0;
    auto& center = foundation::NotificationCenter::defaultCenter();
    foundation::ObserverRegistration tick(
        center,
        center.addObserver(TLTimerTickNotification, nullptr, [&](const foundation::Notification&) { ++ticks; }));
    // One virtual second at a 0.25 s interval gives four ticks.
    dispatch::Clock::advance(1.0);
    EXPECT_EQ(ticks, 4);
}

TEST_F(AppDelegateTest, ALaterLaunchWithTheHideKeyShowsAtAlphaZeroAndClosesATenthOfASecondLater) {
    // The first launch writes the first-run table, which switches the hide key on for the next
    // launch.
    launch().reset();  // the first launch stores the hide key
    auto delegate = launch();
    auto* controller = delegate->tavloWindowController();
    EXPECT_TRUE(controller->isWindowShown());
    // The window counts as shown but is transparent and never mapped.
    EXPECT_DOUBLE_EQ(controller->windowAlpha(), 0.0);
    EXPECT_FALSE(controller->window()->isVisible()) << "never mapped";
    // It closes between 0.09 s and 0.11 s after launch.
    dispatch::Clock::advance(0.09);
    EXPECT_TRUE(controller->isWindowShown());
    dispatch::Clock::advance(0.02);
    EXPECT_FALSE(controller->isWindowShown());
}

// The show hotkey is in force as soon as the launch is over: a window it
// showed within that tenth of a second stays.
TEST_F(AppDelegateTest, AWindowShownDuringTheHiddenLaunchStays) {
    launch().reset();
    auto delegate = launch();
    dispatch::Clock::advance(0.05);
    // A reopen at 0.05 s, within the hidden window's tenth of a second. After another 0.1 s it
    // must still be visible.
    delegate->applicationShouldHandleReopen(false);
    dispatch::Clock::advance(0.1);
    EXPECT_TRUE(delegate->tavloWindowController()->isWindowShown());
    EXPECT_TRUE(delegate->tavloWindowController()->window()->isVisible());
}

TEST_F(AppDelegateTest, ALaterLaunchWithTheHideKeyOffShowsTheWindow) {
    launch().reset();
    suite()->setBool(false, TLUserDefaultsHideWindowOnLaunchKey);
    suite()->synchronize();
    auto delegate = launch();
    EXPECT_TRUE(delegate->tavloWindowController()->window()->isVisible());
    EXPECT_DOUBLE_EQ(delegate->tavloWindowController()->windowAlpha(), 1.0);
}

TEST_F(AppDelegateTest, AnOlderInstallationWithoutTheHideKeyShowsTheWindowOnceThenHides) {
    launch().reset();
    // Removing the hide key from an initialised suite stands for an installation older than the
    // key.
    suite()->removeObjectForKey(TLUserDefaultsHideWindowOnLaunchKey);
    suite()->synchronize();
    auto delegate = launch();
    EXPECT_DOUBLE_EQ(delegate->tavloWindowController()->windowAlpha(), 1.0);
    // The window is shown this once, and the key is written on, so the next launch hides it.
    EXPECT_TRUE(suite()->boolForKey(TLUserDefaultsHideWindowOnLaunchKey));
}

TEST_F(AppDelegateTest, TheOlderDefaultRuleIsConvertedOnceAndThenLeftToTheUser) {
    const std::pair<bool, int64_t> rows[] = {{true, 0}, {false, 1}};
    // An older whitelist value of true becomes option 0 and false becomes option 1. The old key
    // then leaves the file.
    for (const auto& [older, option] : rows) {
        SCOPED_TRACE(older);
        // Both rows run in one home, so each row sets the older key again and sets the option to
        // 2. That way the conversion is what changes it.
        suite()->setBool(older, TLApplicationRulesWhitelistAppsByDefault);
        suite()->setInteger(2, TLDefaultRuleOption);
        suite()->synchronize();
        launch().reset();
        EXPECT_EQ(suite()->integerForKey(TLDefaultRuleOption), option);
        EXPECT_EQ(settingsFile().count(TLApplicationRulesWhitelistAppsByDefault), 0u);

        // What the user chooses afterwards survives the next launch.
        suite()->setInteger(2, TLDefaultRuleOption);
        suite()->synchronize();
        launch().reset();
        EXPECT_EQ(suite()->integerForKey(TLDefaultRuleOption), 2);
    }
}

TEST_F(AppDelegateTest, StoredTemplatesAreNeverReplacedEvenWhenEmpty) {
    // Marked initialised, so no first-run table runs. The empty template list must survive as
    // stored.
    suite()->setBool(true, TLUserDefaultsInitialized);
    suite()->setObject(PlistValue(PlistValue::Array{}), TLUserDefaultsCopyTemplates);
    suite()->synchronize();
    launch().reset();
    auto templates = suite()->arrayForKey(TLUserDefaultsCopyTemplates);
    ASSERT_TRUE(templates);
    EXPECT_TRUE(templates->empty());
}

TEST_F(AppDelegateTest, TheTemporaryFolderIsEmptiedWithoutFollowingLinks) {
    auto tmp = foundation::Paths::temporaryDirectory();
    // Fill the folder with a nested folder, a loose file, links to a file outside and to /etc, and
    // a folder whose removal will fail.
    std::filesystem::create_directories(tmp / "C-1/nested");
    std::ofstream(tmp / "C-1/nested/0.public.png") << "png";
    std::ofstream(tmp / "loose.txt") << "x";
    auto outside = home_.root() / "outside.txt";
    std::ofstream(outside) << "keep me";
    std::filesystem::create_symlink(outside, tmp / "to-file");
    std::filesystem::create_symlink("/etc", tmp / "to-etc");
    std::filesystem::create_directories(tmp / "stuck");

    removeItem_ = [](const std::filesystem::path& path) -> std::error_code {
        if (path.filename() == "stuck") return std::make_error_code(std::errc::device_or_resource_busy);
        std::error_code error;
        std::filesystem::remove_all(path, error);
        return error;
    };
    launch();

    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) left.push_back(entry.path().filename());
    // Only the entry whose removal failed is left.
    EXPECT_EQ(left, std::vector<std::string>{"stuck"});
    EXPECT_TRUE(std::filesystem::exists(outside));
    // Neither link's target is touched.
    EXPECT_TRUE(std::filesystem::exists("/etc/passwd"));
    // The failed removal is reported with its full path.
    bool reported = false;
    for (const auto& message : systemLog_->messages())
        reported = reported || message.find((tmp / "stuck").string()) != std::string::npos;
    EXPECT_TRUE(reported);
}

TEST_F(AppDelegateTest, DamagedSettingsFilesAreMovedAsideBeforeTheFirstRunTable) {
    struct Row {
        const char* name;
        std::string bytes;
        size_t sparseSize;
    };
    // Four damaged kinds: truncated XML, non-XML bytes, a root that is not a dictionary, and a
    // file one byte over the size limit.
    const Row rows[] = {
        {"truncated", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>TLApplicationRules</key><arr", 0},
        {"binary", std::string("bplist00\x01\x02\xff\xfe garbage", 20), 0},
        {"array root", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>", 0},
        {"too large", "", foundation::UserDefaults::kMaxFileBytes + 1},
    };
    auto file = suite()->filePath();
    int round = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++round;
        std::filesystem::remove(file);
        std::filesystem::create_directories(file.parent_path());
        {
            std::ofstream out(file, std::ios::binary);
            out << row.bytes;
        }
        // Extending the empty file gives it a size past the limit without writing content.
        if (row.sparseSize) std::filesystem::resize_file(file, row.sparseSize);
        auto errorsBefore = systemLog_->count("could not be read; it was moved to");
        launch().reset();

        auto aside = file;
        aside += round == 1 ? std::string(".damaged") : ".damaged " + std::to_string(round);
        ASSERT_TRUE(std::filesystem::exists(aside));
        // The file moved aside keeps its full size, so the original bytes are kept.
        EXPECT_EQ(std::filesystem::file_size(aside), row.sparseSize ? row.sparseSize : row.bytes.size());
        EXPECT_EQ(systemLog_->count("could not be read; it was moved to"), errorsBefore + 1);
        // After the move a fresh first-run table is written.
        EXPECT_EQ(settingsFile().count(TLUserDefaultsInitialized), 1u);
        // Start the next row on an uninitialised suite again.
        std::filesystem::remove(file);
        // The process still holds the suite, so the key is removed there as well as from disk.
        suite()->removeObjectForKey(TLUserDefaultsInitialized);
    }
}

// Settings removed (the usual way to reset them), or unreadable and moved
// aside, beside a history that stays on disk: the first run's limit of 100
// must not delete what the history holds. A true first run still starts at 100.
TEST_F(AppDelegateTest, AFirstRunOverAHistoryOnDiskStartsWithALimitThatKeepsItAll) {
    database_ = std::make_shared<TLDatabaseManager>(TLDatabaseManager::Configuration{
        std::filesystem::path(TAVLO_SOURCE_DIR) / "resources/Tavlo.momd", home_.root() / "container"});
    // A first run over an empty history starts at 100 and logs no message about the history.
    launch().reset();
    EXPECT_EQ(suite()->integerForKey(TLUserDefaultsClipboardSize), 100);
    EXPECT_FALSE(logged("No settings were found"));

    auto context = database_->managedObjectContext();
    // 302 clippings is more than the default 100, so a first-run limit of 100 would cut the
    // history.
    for (int i = 0; i < 302; ++i) {
        auto clipping = std::static_pointer_cast<Clipping>(context->insertNewObject(Clipping::kEntityName));
        clipping->setClippingID(Clipping::makeClippingID());
        clipping->setText("clipping " + std::to_string(i));
        // Each clipping gets a distinct date.
        clipping->setTavloDate(foundation::Date(1e6 + i));
    }
    ASSERT_TRUE(context->save().ok());
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "unreadable settings" : "settings removed");
        const auto file = suite()->filePath();
        // Removing the whole settings folder stands for a reset.
        std::filesystem::remove_all(file.parent_path());
        if (damaged) {
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file) << "not a settings file";
        }
        suite()->removeObjectForKey(TLUserDefaultsInitialized);
        launch().reset();
        // The limit starts at the number of clippings held, 302, in memory and on disk alike.
        EXPECT_EQ(suite()->integerForKey(TLUserDefaultsClipboardSize), 302);
        EXPECT_TRUE(settingsFile()[TLUserDefaultsClipboardSize] == PlistValue(int64_t{302}));
        EXPECT_TRUE(logged("No settings were found, but the history holds 302 clippings: the history limit starts "
                           "at 302"));
    }
}

TEST_F(AppDelegateTest, ANewerVersionsSettingsKeepTheirUnknownKeysAndGetNoFirstRunTable) {
    // Marked initialised, as a newer version would leave it, so no first-run table runs.
    suite()->setBool(true, TLUserDefaultsInitialized);
    suite()->setInteger(500, TLUserDefaultsClipboardSize);
    suite()->setObject(PlistValue("kept"), "TLUserDefaultsFromANewerVersion");
    suite()->synchronize();
    launch().reset();
    auto file = settingsFile();
    // A first-run key is absent, so the table did not run.
    EXPECT_EQ(file.count(TLUserDefaultsPlaySounds), 0u);
    EXPECT_TRUE(file["TLUserDefaultsClipboardSize"] == PlistValue(int64_t{500}));
    // The key this version does not know is written back unchanged.
    EXPECT_TRUE(file["TLUserDefaultsFromANewerVersion"] == PlistValue("kept"));
}

TEST_F(AppDelegateTest, TheTrayIconFollowsItsSetting) {
    auto delegate = launch();
    suite()->setBool(false, TLUserDefaultsShowsMenuBarIcon);
    // The icon reacts to a posting under the setting's name.
    foundation::NotificationCenter::defaultCenter().post(TLUserDefaultsShowsMenuBarIcon);
    EXPECT_TRUE(items_[0]->removed);
    EXPECT_EQ(delegate->statusItem(), nullptr);
    // The delegate has already let the icon go. Dropping the test's reference ends it, so the
    // controller's weak pointer becomes null.
    items_[0].reset();  // the window controller held it only weakly
    EXPECT_EQ(delegate->tavloWindowController()->statusItem(), nullptr);

    suite()->setBool(true, TLUserDefaultsShowsMenuBarIcon);
    foundation::NotificationCenter::defaultCenter().post(TLUserDefaultsShowsMenuBarIcon);
    ASSERT_EQ(items_.size(), 2u);
    EXPECT_DOUBLE_EQ(items_[1]->length(), 36);
    EXPECT_EQ(delegate->tavloWindowController()->statusItem(), items_[1]);

    // Told again while on, the old icon goes before the new one comes.
    foundation::NotificationCenter::defaultCenter().post(TLUserDefaultsShowsMenuBarIcon);
    ASSERT_EQ(items_.size(), 3u);
    EXPECT_TRUE(items_[1]->removed) << "never two icons in the tray";
    EXPECT_FALSE(items_[2]->removed);
}

TEST_F(AppDelegateTest, PausedCaptureDimsTheIcon) {
    // The first launch writes the settings. The delegate is dropped before capture is switched
    // off.
    launch().reset();
    suite()->setBool(false, TLUserDefaultsCaptureClipboard);
    // items_ is cleared so that index 0 is the icon of the second launch.
    items_.clear();
    auto delegate = launch();
    ASSERT_EQ(items_.size(), 1u);
    EXPECT_TRUE(items_[0]->appearsDisabled());
}

TEST_F(AppDelegateTest, TheTrayMenuOpensPreferencesAndAbout) {
    auto delegate = launch();
    std::shared_ptr<desktop::Menu> menu;
    menuRows(&menu);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->title(), "Lists");
    auto help = row(*menu, "Help");
    ASSERT_TRUE(help && help->hasSubmenu());
    auto about = row(*help->submenu(), "About Tavlo");
    ASSERT_NE(about, nullptr);

    auto* controller = delegate->tavloWindowController();
    // The preferences window controller is made only when Preferences is chosen.
    EXPECT_FALSE(controller->hasPreferencesWindowController());
    row(*menu, "Preferences")->performAction();
    ASSERT_TRUE(controller->hasPreferencesWindowController());
    EXPECT_TRUE(controller->preferencesWindowController().window()->isVisible());
    controller->preferencesWindowController().selectAppearanceTab();
    EXPECT_NE(dynamic_cast<TLAppearancePreferencesViewController*>(
                  controller->preferencesWindowController().apperancePreferencesViewController()),
              nullptr);
    about->performAction();
    EXPECT_TRUE(controller->aboutWindowController().window()->isVisible());
}

TEST_F(AppDelegateTest, TheTrayMenuShowsOnlyTheRowsThatHaveSomethingToActOn) {
    auto delegate = launch();
    // Every menu ends with these rows.
    const std::vector<std::string> tail = {"-", "Preferences", "Help", "-", "Quit\tCtrl+Q"};
    auto with = [&](std::vector<std::string> head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // The launch registered the default hotkeys, which the rows show.
    const std::string autoSave = "Save Clipboard Automatically\tSuper+Ctrl+Alt+C [on]";
    const std::string plainText = "Plain Text Mode\tSuper+Shift+T";

    // Empty.
    EXPECT_EQ(menuRows(), with({autoSave, plainText}));
    // Unsaved content.
    copyText("hello");
    EXPECT_EQ(menuRows(),
              with({"Save Current Clipboard\tSuper+Shift+S", "Clear Clipboard\tSuper+Shift+X", autoSave, plainText}));
    // Saved content: its change count is the one stored.
    suite()->setInteger(general_->changeCount(), TLUserDefaultsPasteboardChangeCount);
    // Content already saved drops the Save row, and Clear stays while there is content.
    EXPECT_EQ(menuRows(), with({"Clear Clipboard\tSuper+Shift+X", autoSave, plainText}));
    // Saved and empty.
    memory_->externalWrite({});
    suite()->setInteger(general_->changeCount(), TLUserDefaultsPasteboardChangeCount);
    EXPECT_EQ(menuRows(), with({autoSave, plainText}));

    // Paused capture and plain text mode show in the ticks.
    suite()->setBool(true, TLUserDefaultsPlainTextMode);
    // Switching auto save off removes its tick, and plain text mode gains one.
    delegate->toggleAutoSave();
    EXPECT_EQ(menuRows(), with({"Save Clipboard Automatically\tSuper+Ctrl+Alt+C", plainText + " [on]"}));
}

// The history stops reaching the disk: the user hears it once, the tray menu
// says so until writes work again; a store set aside is told once.
TEST_F(AppDelegateTest, TroubleWithTheHistoryIsToldOnceAndShownInTheTrayMenuWhileItLasts) {
    auto delegate = launch();
    auto& center = foundation::NotificationCenter::defaultCenter();
    const std::string trouble = "History Not Saved: New Copies Last Only While Tavlo Runs";
    const size_t before = notifications_->events.size();
    center.post(foundation::Notification{TLDatabaseManager::kStoreWritesFailingNotification,
                                         nullptr,
                                         std::string("Tavlo cannot write the history to disk: full."),
                                         {}});
    // Two events are added: the fake centre's "remove all" and the delivery.
    ASSERT_EQ(notifications_->events.size(), before + 2);
    EXPECT_EQ(notifications_->events.back(),
              "deliver Tavlo - History Not Saved | Tavlo cannot write the history to disk: full.");
    std::shared_ptr<desktop::Menu> shown;
    auto rows = menuRows(&shown);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], trouble);
    // The trouble row is the first row of the menu and cannot be chosen.
    EXPECT_FALSE(row(*shown, trouble)->isEnabled());

    center.post(foundation::Notification{TLDatabaseManager::kStoreWritesRecoveredNotification,
                                         nullptr,
                                         std::string("Tavlo writes the history again."),
                                         {}});
    // Recovery delivers no notification of its own, and the trouble row goes.
    EXPECT_EQ(notifications_->events.size(), before + 2);
    rows = menuRows();
    EXPECT_TRUE(std::find(rows.begin(), rows.end(), trouble) == rows.end());

    center.post(foundation::Notification{
        TLDatabaseManager::kStoreUnusableNotification, nullptr, std::string("set aside as datastore.backup"), {}});
    EXPECT_EQ(notifications_->events.back(), "deliver Tavlo - History Set Aside | set aside as datastore.backup");
}

// The clipboard's owner answers after the tray menu opened: the open menu is
// built again with the rows the answer calls for.
TEST_F(AppDelegateTest, AnOpenTrayMenuTakesTheClipboardsLaterAnswer) {
    auto delegate = launch();
    std::shared_ptr<desktop::Menu> menu;
    menuRows(&menu);
    ASSERT_TRUE(menu);
    // The menu is really popped up, so the rebuild is checked on the visible Qt menu.
    menu->popUp(QPoint(10, 10));
    ASSERT_TRUE(menu->qMenu()->isVisible());
    auto shows = [&](const char* title) {
        // Titles are matched by prefix, since an action's text may also carry its shortcut.
        for (QAction* action : menu->qMenu()->actions())
            if (action->text().startsWith(QString::fromUtf8(title))) return true;
        return false;
    };
    EXPECT_FALSE(shows("Clear Clipboard"));
    copyText("hello");
    // The rows follow the clipboard once the owner's answer is announced, without the menu being
    // reopened.
    foundation::NotificationCenter::defaultCenter().post(desktop::SystemPasteboard::kOffersAnsweredNotification);
    EXPECT_TRUE(shows("Clear Clipboard"));
    EXPECT_TRUE(shows("Save Current Clipboard"));
    menu->qMenu()->hide();
}

TEST_F(AppDelegateTest, TheTrayMenuShowsTheStoredOrDefaultHotkeys) {
    auto defaults = foundation::UserDefaults::standard();
    auto archived = [](uint64_t keyCode, uint64_t flags) {
        return PlistValue(*foundation::KeyedArchiver::archivedData(HKShortcut(keyCode, flags)));
    };
    // Defaults registered at launch: S and T with Super+Shift, C with Super+Alt+Ctrl.
    defaults->registerDefaults({{TLHotkeySaveClipboard, archived(1, 0x60000)},
                                {TLHotkeyToggleClipboardRecorder, archived(8, 0x1C0000)},
                                {TLHotkeyTogglePlainText, archived(17, 0x60000)}});
    // The user's own: plain text on Ctrl+Alt+P.
    defaults->setObject(archived(35, 0x180000), TLHotkeyTogglePlainText);
    auto delegate = launch();
    copyText("hello");
    auto rows = menuRows();
    ASSERT_GE(rows.size(), 4u);
    EXPECT_EQ(rows[0], "Save Current Clipboard\tSuper+Shift+S");
    EXPECT_EQ(rows[2], "Save Clipboard Automatically\tSuper+Ctrl+Alt+C [on]");
    EXPECT_EQ(rows[3], "Plain Text Mode\tCtrl+Alt+P");
    // Both the user's value and the registered defaults are cleared, so later tests see neither.
    defaults->removeObjectForKey(TLHotkeyTogglePlainText);
    defaults->registerDefaults({});
}

TEST_F(AppDelegateTest, PausingGreysTheIconStoresTheSettingAndReplacesTheNotification) {
    auto sounds = std::make_shared<testsupport::RecordingSoundPlayer>();
    desktop::SoundPlayer::setCurrent(sounds);
    auto delegate = launch();
    suite()->setBool(true, TLUserDefaultsPlaySounds);
    auto icon = items_[0];
    EXPECT_FALSE(icon->appearsDisabled());
    // Pausing dims the icon, turns capture off, writes the setting to the file and replaces any
    // notification.
    delegate->toggleAutoSave();
    EXPECT_TRUE(icon->appearsDisabled());
    EXPECT_FALSE(suite()->boolForKey(TLUserDefaultsCaptureClipboard));
    EXPECT_TRUE(settingsFile()[TLUserDefaultsCaptureClipboard] == PlistValue(false)) << "written at once";
    EXPECT_EQ(notifications_->events,
              (std::vector<std::string>{"remove all",
                                        "deliver Tavlo - Paused | Your clipboard will not be saved automatically"}));

    // The hotkey's notification reaches the same action.
    foundation::NotificationCenter::defaultCenter().post(TLHotkeyToggleClipboardRecorder);
    EXPECT_FALSE(icon->appearsDisabled());
    EXPECT_TRUE(suite()->boolForKey(TLUserDefaultsCaptureClipboard));
    EXPECT_EQ(notifications_->events.back(), "deliver Tavlo - Resumed | Your clipboard will be saved automatically.");
    // Two toggles give four events, each a "remove all" and a delivery.
    EXPECT_EQ(notifications_->events.size(), 4u);
    // The sounds played for the pause and then the resume.
    EXPECT_EQ(sounds->plays(), (std::vector<std::string>{"Success", "Paste"}));
    desktop::SoundPlayer::setCurrent(nullptr);
}

TEST_F(AppDelegateTest, ClearingEmptiesTheClipboardAndRecordsItsNewCount) {
    auto delegate = launch();
    int updates = 0;
    bool objectWasNil = false;
    auto& center = foundation::NotificationCenter::defaultCenter();
    foundation::ObserverRegistration observer(
        center, center.addObserver(TLClipboardDidUpdateNotification, nullptr, [&](const foundation::Notification& n) {
            ++updates;
            objectWasNil = n.object == nullptr && !n.value.has_value();
        }));

    // Nothing on the clipboard: nothing at all happens.
    int64_t before = general_->changeCount();
    // With an empty clipboard, clear changes no count, posts no update and delivers nothing.
    delegate->clearClipboard();
    EXPECT_EQ(general_->changeCount(), before);
    EXPECT_EQ(updates, 0);
    EXPECT_TRUE(notifications_->events.empty());

    copyText("secret");
    suite()->setObject(PlistValue(PlistValue::Array{PlistValue(std::string("id-1"))}),
                       TLUserDefaultsPasteboardClippingIDs);
    std::shared_ptr<desktop::Menu> menu;
    menuRows(&menu);
    // The clear is run through the tray menu's row.
    row(*menu, "Clear Clipboard")->performAction();
    EXPECT_EQ(general_->numberOfPasteboardItems(), 0u);
    EXPECT_EQ(updates, 1);
    // The update is posted with neither an object nor a value.
    EXPECT_TRUE(objectWasNil);
    auto file = settingsFile();
    // The file holds the change count left after clearing, and an emptied list of clipping IDs.
    EXPECT_TRUE(file[TLUserDefaultsPasteboardChangeCount] == PlistValue(general_->changeCount()));
    EXPECT_TRUE(file[TLUserDefaultsPasteboardClippingIDs] == PlistValue(PlistValue::Array{}));
    EXPECT_EQ(notifications_->events, (std::vector<std::string>{"remove all", "deliver Tavlo | Clipboard cleared"}));
}

TEST_F(AppDelegateTest, PlainTextModeFlipsAndSavingASavedClipboardOnlyBeeps) {
    auto sounds = std::make_shared<testsupport::RecordingSoundPlayer>();
    desktop::SoundPlayer::setCurrent(sounds);
    auto delegate = launch();
    suite()->setBool(true, TLUserDefaultsPlaySounds);
    suite()->setBool(false, TLUserDefaultsPlainTextMode);
    delegate->togglePlainText();
    // Each toggle writes the mode through to the file.
    EXPECT_TRUE(settingsFile()[TLUserDefaultsPlainTextMode] == PlistValue(true));
    delegate->togglePlainText();
    EXPECT_FALSE(suite()->boolForKey(TLUserDefaultsPlainTextMode));

    copyText("kept");
    suite()->setInteger(general_->changeCount(), TLUserDefaultsPasteboardChangeCount);
    // Saving content that is already saved only beeps. Nothing is delivered, and the clipboard is
    // left as it is.
    delegate->saveCurrentClipboard();
    EXPECT_TRUE(notifications_->events.empty());
    EXPECT_EQ(general_->numberOfPasteboardItems(), 1u);
    EXPECT_EQ(sounds->plays(), std::vector<std::string>{"Beep"});
    desktop::SoundPlayer::setCurrent(nullptr);
}

TEST_F(AppDelegateTest, ALeftPressHidesAnOpenWindowAndShowsAClosedOne) {
    auto delegate = launch();
    auto* controller = delegate->tavloWindowController();
    // An attached window counts as open only while it is visible.
    suite()->setBool(false, TLUserDefaultsWindowIsDetached);  // attached: open means visible
    items_[0]->press();
    // Advancing a full second lets the hide's fade finish before visibility is checked.
    dispatch::Clock::advance(1.0);  // past the fade
    EXPECT_FALSE(controller->window()->isVisible());
    items_[0]->press();
    EXPECT_TRUE(controller->window()->isVisible());
    EXPECT_DOUBLE_EQ(controller->window()->windowOpacity(), 1.0);
}

TEST_F(AppDelegateTest, ReopenShowsTheWindow) {
    auto delegate = launch();
    // The reopen is checked on a closed window.
    delegate->tavloWindowController()->close();
    EXPECT_TRUE(delegate->applicationShouldHandleReopen(false));
    EXPECT_TRUE(delegate->tavloWindowController()->window()->isVisible());
}

}  // namespace

namespace {

// A login item registered by a copy of Tavlo that has since moved is pointed at
// this copy's launcher at launch, while start at login is on.
TEST_F(AppDelegateTest, ALaunchPointsTheLoginItemOfAMovedApplicationAtThisOne) {
    namespace fs = std::filesystem;
    // A copy of the app is built in the temporary home, with its launcher and real Info.plist
    // files, and the main bundle points at it.
    fs::path app = home_.root() / "Applications/Tavlo.app";
    fs::path launcher = app / "Contents/Library/LoginItems/TavloLauncher.app";
    fs::create_directories(launcher / "Contents/MacOS");
    fs::copy_file(fs::path(TAVLO_SOURCE_DIR) / "resources/Info.plist", app / "Contents/Info.plist");
    fs::copy_file(fs::path(TAVLO_SOURCE_DIR) / "app/TavloLauncher-Info.plist", launcher / "Contents/Info.plist");
    fs::path program = launcher / "Contents/MacOS/TavloLauncher";
    std::ofstream(program) << "#!/bin/sh\n";
    fs::permissions(program, fs::perms::owner_all);
    foundation::Bundle::setMainBundlePath(app);
    // The destructor restores the main bundle path even when an assertion ends the test early.
    struct Cleanup {
        ~Cleanup() { foundation::Bundle::setMainBundlePath({}); }
    } cleanup;

    fs::path entry = home_.configHome() / "autostart/com.tavlo.TavloLauncher.desktop";
    // An autostart entry left by a copy of the app that now lives elsewhere.
    const std::string old = "[Desktop Entry]\nType=Application\nName=Tavlo\nExec=\"/old/TavloLauncher\"\n";
    auto readEntry = [&] {
        std::ifstream in(entry);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    fs::create_directories(entry.parent_path());
    std::ofstream(entry) << old;
    launch().reset();
    EXPECT_EQ(readEntry(), old) << "start at login is off: the entry is not ours to change";

    suite()->setBool(true, TLUserDefaultsStartAtLogin);
    suite()->synchronize();
    launch().reset();
    // With start at login on, the entry's program becomes this copy's launcher.
    EXPECT_EQ(desktop::LoginItem::entryProgram(readEntry()), program.string());
}

TEST_F(AppDelegateTest, EveryLaunchRegistersTheTablesDefaultsAndBindsAllHotkeysWithoutAnXServer) {
    auto defaults = foundation::UserDefaults::standard();
    // A user's own shortcut for saving, stored before launch.
    const HKShortcut stored(1, HKShortcut::kControlKeyMask | HKShortcut::kAlternateKeyMask);
    defaults->setObject(PlistValue(*foundation::KeyedArchiver::archivedData(stored)), TLHotkeySaveClipboard);
    auto delegate = launch();
    EXPECT_EQ(steps_.back(), LaunchStep::LogLaunchFinished) << "start-up completes";
    // Without a display no shortcut monitor exists, yet every row is still registered with the
    // binder.
    EXPECT_EQ(HKShortcutMonitor::sharedMonitor(), nullptr) << "offscreen: nothing can fire";

    HKShortcutBinder& binder = HKShortcutBinder::sharedBinder();
    for (const TLHotkeyRow& row : TLHotkeyTable) {
        ASSERT_TRUE(binder.isRegisteredAction(row.key)) << row.key;
        if (std::string_view(row.key) != TLHotkeySaveClipboard) {
            // Every row other than the save row holds the table's default.
            EXPECT_EQ(binder.valueForKey(row.key), HKShortcut(row.keyCode, row.modifierFlags)) << row.key;
        }
    }
    EXPECT_EQ(binder.valueForKey(TLHotkeySaveClipboard), stored) << "the user's own wins";
    // The flag goes to the standard defaults, never the suite it is read from.
    EXPECT_TRUE(defaults->boolForKey(TLUserDefaultsHotkeysRegistered));
    EXPECT_FALSE(suite()->boolForKey(TLUserDefaultsHotkeysRegistered));
    // Defaults are never stored.
    EXPECT_TRUE(defaults->objectForKey(TLHotkeyNextList).asData());
    defaults->synchronize();
    auto file = foundation::Data::contentsOfFile(defaults->filePath());
    ASSERT_TRUE(file.ok());
    auto onDisk = foundation::PropertyList::read(file.value().span());
    ASSERT_TRUE(onDisk.ok());
    EXPECT_EQ(onDisk.value().get(TLHotkeyNextList), nullptr);
}

// The README's hotkey table is what a launch registers, row by row in table
// order, each shortcut written as the tray menu and the Hotkeys pane show it,
// and each named hotkey under the name the Hotkeys pane gives it.
TEST_F(AppDelegateTest, TheReadmesHotkeyTableIsWhatALaunchRegisters) {
    auto delegate = launch();
    std::ifstream in(std::string(TAVLO_SOURCE_DIR) + "/README.md");
    std::vector<std::pair<std::string, std::string>> readme;
    bool inSection = false;
    for (std::string line; std::getline(in, line);) {
        // Each level-two heading switches the section on or off, so only rows under "## Hotkeys"
        // are read.
        if (line.rfind("## ", 0) == 0) inSection = line == "## Hotkeys";
        // Only table rows that start with "| " are read. The size check keeps the cell slicing
        // within the line.
        if (!inSection || line.rfind("| ", 0) != 0 || line.size() < 4) continue;
        const size_t bar = line.find(" | ", 2);
        ASSERT_NE(bar, std::string::npos) << line;
        // From "| Keys | What it does |" the bar is found at 6. The first cell is "Keys", and the
        // second is the 12 characters from 9, which drops the closing " |".
        readme.emplace_back(line.substr(2, bar - 2), line.substr(bar + 3, line.size() - bar - 5));
    }
    ASSERT_FALSE(readme.empty());
    // The first row read is the header, which is then dropped.
    EXPECT_EQ(readme.front(), (std::pair<std::string, std::string>{"Keys", "What it does"}));
    readme.erase(readme.begin());
    ASSERT_EQ(readme.size(), TLHotkeyTable.size());

    TLHotkeyPreferencesViewController pane;
    auto* form = pane.findChild<QFormLayout*>();
    ASSERT_TRUE(form);
    // The pane's form has one row per named hotkey.
    ASSERT_EQ(form->rowCount(), tlhotkeys::kNamedRows);
    HKShortcutBinder& binder = HKShortcutBinder::sharedBinder();
    int paneRow = 0;
    for (size_t i = 0; i < TLHotkeyTable.size(); ++i) {
        const TLHotkeyRow& row = TLHotkeyTable[i];
        SCOPED_TRACE(row.key);
        auto shortcut = binder.valueForKey(row.key);
        ASSERT_TRUE(shortcut);
        EXPECT_EQ(readme[i].first, shortcut->description());
        EXPECT_EQ(readme[i].second, row.label);
        // Numbered rows are not in the pane, so paneRow advances only on named rows.
        if (row.numbered()) continue;
        auto* label = qobject_cast<QLabel*>(form->itemAt(paneRow, QFormLayout::LabelRole)->widget());
        ASSERT_TRUE(label);
        EXPECT_EQ(readme[i].second + ":", label->text().toStdString());
        // The field beside each label is that row's own recorder.
        EXPECT_EQ(form->itemAt(paneRow++, QFormLayout::FieldRole)->widget(), pane.shortcutView(row.key));
    }
}

// Every row of the hotkey table has what it needs without any other list:
// a named row its recorder in the Hotkeys pane, every row its default (also
// for people who ran Tavlo before the row existed, when the first-run list is
// not registered) and its binding, which brings a press of the row to the
// delegate's one seam for hotkey actions.
TEST_F(AppDelegateTest, ThePaneTheDefaultsAndTheDispatchCoverEveryRowOfTheHotkeyTable) {
    std::vector<std::string> events;
    // The defaults registered last for the whole process: the launch that
    // registers fewer comes first.
    for (bool ranBefore : {true, false}) {
        SCOPED_TRACE(ranBefore ? "ran Tavlo before" : "a first run");
        // The binder is reset for each round, so the round's launch registers every row afresh.
        HKShortcutBinder::resetSharedBinderForTesting();
        // The flag is set in the suite to pick the kind of launch.
        suite()->setBool(ranBefore, TLUserDefaultsHotkeysRegistered);
        auto delegate = launch();
        // Diversion starts only after launch, so the launch itself runs the real actions.
        delegate->actions = &events;
        TLHotkeyPreferencesViewController pane;
        HKShortcutBinder& binder = HKShortcutBinder::sharedBinder();
        for (const TLHotkeyRow& row : TLHotkeyTable) {
            SCOPED_TRACE(row.key);
            EXPECT_EQ(pane.shortcutView(row.key) != nullptr, !row.numbered());
            // After an earlier run, rows in the first-run list may keep values from that run, so
            // only the rest are compared.
            if (!ranBefore || !row.inFirstRunList) {
                EXPECT_EQ(binder.valueForKey(row.key), HKShortcut(row.keyCode, row.modifierFlags));
            }
            ASSERT_TRUE(binder.isRegisteredAction(row.key));
            events.clear();
            // The binding's callable must reach the delegate's override, which records the press.
            AppDelegate::hotkeyAction(row)();
            EXPECT_EQ(events, std::vector<std::string>{std::string(hotkeyActionName(row.action)) + " " + row.key});
        }
    }
}

// What the seam does with a press, for a row of each kind the table has: the
// delegate's own actions, a notification of the row's key, and for the
// numbered rows a log line and the position's notification. A kind of action
// the table uses and this test never presses fails it.
TEST_F(AppDelegateTest, AHotkeyPressDoesWhatItsKindOfActionSays) {
    auto sounds = std::make_shared<testsupport::RecordingSoundPlayer>();
    desktop::SoundPlayer::setCurrent(sounds);
    auto delegate = launch();
    suite()->setBool(true, TLUserDefaultsPlaySounds);
    std::vector<std::string> events;
    auto& center = foundation::NotificationCenter::defaultCenter();
    foundation::ObserverRegistration observer(
        center, center.addObserver({}, nullptr, [&](const foundation::Notification& n) {
            if (n.name == TLCopyClippingAtIndexNotification || n.name == TLPasteClippingAtIndexNotification) {
                const int64_t* digit = n.valueAs<int64_t>();
                events.push_back(n.name + " " + (digit ? std::to_string(*digit) : "?"));
            } else if (n.name.rfind("TLHotkey", 0) == 0) {
                events.push_back(n.name);
            }
        }));
    std::set<TLHotkeyAction> pressed;
    // Each press starts from an empty event list and system log. It records the action kind of
    // every row matching the key.
    auto press = [&](std::string_view key) {
        events.clear();
        systemLog_->clear();
        for (const TLHotkeyRow& row : TLHotkeyTable) {
            if (row.key != key) continue;
            pressed.insert(row.action);
            delegate->performHotkeyAction(row);
        }
        // Inserting each entry at the front puts log lines before notifications, with the log
        // lines in reverse order.
        for (const auto& entry : systemLog_->entries()) events.insert(events.begin(), "log " + entry.message);
        return events;
    };

    EXPECT_EQ(press(TLHotkeyNextList), std::vector<std::string>{TLHotkeyNextList});
    EXPECT_EQ(press("TLHotkeyCopyClipping0"),
              (std::vector<std::string>{"log Copy 10", std::string(TLCopyClippingAtIndexNotification) + " 0"}));
    EXPECT_EQ(press("TLHotkeyPasteClipping3"),
              (std::vector<std::string>{"log Paste 3", std::string(TLPasteClippingAtIndexNotification) + " 3"}));

    const bool capturing = suite()->boolForKey(TLUserDefaultsCaptureClipboard);
    press(TLHotkeyToggleClipboardRecorder);
    EXPECT_NE(suite()->boolForKey(TLUserDefaultsCaptureClipboard), capturing);
    const bool plainText = suite()->boolForKey(TLUserDefaultsPlainTextMode);
    press(TLHotkeyTogglePlainText);
    EXPECT_NE(suite()->boolForKey(TLUserDefaultsPlainTextMode), plainText);

    copyText("kept");
    // The clipboard is marked as already saved, so the save press should only beep.
    suite()->setInteger(general_->changeCount(), TLUserDefaultsPasteboardChangeCount);
    const size_t played = sounds->plays().size();
    press(TLHotkeySaveClipboard);
    ASSERT_EQ(sounds->plays().size(), played + 1);
    EXPECT_EQ(sounds->plays().back(), "Beep") << "already saved";
    press(TLHotkeyClearClipboardKey);
    EXPECT_EQ(general_->numberOfPasteboardItems(), 0u);
    desktop::SoundPlayer::setCurrent(nullptr);

    // Every action kind used by the table must have been pressed above.
    for (const TLHotkeyRow& row : TLHotkeyTable)
        EXPECT_TRUE(pressed.count(row.action))
            << hotkeyActionName(row.action) << ": no row of this kind is pressed here";
}

}  // namespace
