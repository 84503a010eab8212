/*
 * The application's delegate for a tray-based clipboard history program: it fills each empty hook
 * of its Environment with a default service, registers the preference panes, and runs a fixed
 * launch sequence in applicationDidFinishLaunching. That sequence observes the store, empties the
 * temporary folder, starts the kits, settles settings and hotkeys, creates the tray icon and
 * window, and schedules sync. After launch, work arrives through notifications on the default
 * center, the tray menu, hotkeys and pushes, and each ends in the toggle, save, clear or notify
 * methods. Callbacks that may outlive an instance reach it through shared(), which the constructor
 * sets and the destructor clears. The general pasteboard, the notification center and the
 * clipboard sync object are made on first use and cached.
 */
#include "AppDelegate.h"

#include <unistd.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QSysInfo>
#include <any>
#include <QWidget>

#include <cstdlib>
#include <map>
#include <string_view>
#include <system_error>

#include "TLLaunchSettings.h"
#include "ViewController/TLAppearancePreferencesViewController.h"
#include "ViewController/TLGeneralPreferencesViewController.h"
#include "ViewController/TLClippingsViewController.h"
#include "views/TLTitleView.h"
#include "hotkeys/HKShortcutBinder.h"
#include "ViewController/TLTemplatePreferenceViewController.h"
#include "hotkeys/HKShortcutView.h"
#include "ViewController/TLHotkeyPreferencesViewController.h"
#include "ViewController/TLRulesPreferencesViewController.h"
#include "ViewController/TLSyncPreferencesViewController.h"
#include "kit/TLClipboardSync.h"
#include "kit/TLCloudKitSyncManager.h"
#include "kit/TLSyncEngineController.h"
#include "kit/TLSyncSwitch.h"
#include "kit/TLDatabaseManager.h"
#include "kit/TLHotkeyTable.h"
#include "kit/TLInterfaceSound.h"
#include "kit/TLMacPasteboard.h"
#include "kit/TLMirroredSettings.h"
#include "kit/TLPasteboardManager.h"
#include "kit/TLSettings.h"
#include "kit/TLUserDefaultsKeys.h"
#include "logging/TLLog.h"
#include "logging/TLLogFiles.h"
#include "platform/cloud/Container.h"
#include "platform/cloud/PushChannel.h"
#include "platform/cloud/UbiquitousKeyValueStore.h"
#include "platform/desktop/ApplicationLifecycle.h"
#include "platform/desktop/InterfaceStyle.h"
#include "platform/desktop/KeyEvent.h"
#include "platform/desktop/LoginItem.h"
#include "platform/desktop/Menu.h"
#include "platform/desktop/StatusItem.h"
#include "platform/desktop/SystemPasteboard.h"
#include "platform/desktop/UserNotificationCenter.h"
#include "platform/desktop/Workspace.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/store/Context.h"
#include "sdk/beacon/BCNException.h"
#include "sdk/beacon/BCNKitRegistry.h"
#include "sdk/beacon/Beacon.h"
#include "sdk/blackbox/Blackbox.h"
#include "sdk/tally/Tally.h"
#include "views/TLPreferencesWindowController.h"
#include "views/TLTavloWindowController.h"

namespace {

// Set by each constructor, so the most recently built delegate wins; a destructor clears it only
// when it still points at that instance, so destroying an older delegate leaves a newer one
// reachable.
AppDelegate* sharedDelegate = nullptr;

// Written to the standard defaults by enableCrashOnExceptions, before startKits runs.
constexpr const char* kCrashOnExceptionsKey = "NSApplicationCrashOnExceptions";

// The operating system as a person would name it, with the kernel beside it.
std::string operatingSystemVersionString() {
    // The three arguments fill %1, %2 and %3 in order: a product name "Ubuntu 22.04 LTS", kernel
    // type "linux" and version "6.5.0" give "Ubuntu 22.04 LTS (linux 6.5.0)".
    return QStringLiteral("%1 (%2 %3)")
        .arg(QSysInfo::prettyProductName(), QSysInfo::kernelType(), QSysInfo::kernelVersion())
        .toStdString();
}

// The default removeTemporaryItem. The error_code overload of remove_all reports failure instead
// of throwing, and an empty code means success. Folders go with all their contents.
std::error_code removeItem(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);  // a link goes, never what it points at
    return error;
}

}  // namespace

// Each hook left empty by the caller gets a default, and this must finish before the sync engine
// controller is made, because that controller copies makeSyncManager and managedObjectContext. The
// pane factories capture the context function rather than a context, so the store is asked for its
// context only when a pane is built.
AppDelegate::AppDelegate(Environment environment) : environment_(std::move(environment)) {
    if (!environment_.makeStatusItem)
        environment_.makeStatusItem = [](double length) {
            return std::shared_ptr<desktop::StatusItem>(desktop::StatusItem::makeTrayItem(length));
        };
    if (!environment_.pasteboardManager)
        environment_.pasteboardManager = [] { return TLPasteboardManager::sharedManager(); };
    if (!environment_.makeWindowController)
        environment_.makeWindowController = [] { return std::make_shared<TLTavloWindowController>(); };
    if (!environment_.addFileLoggers) environment_.addFileLoggers = [] { TLLogFiles::addFileLoggers(); };
    if (!environment_.removeTemporaryItem) environment_.removeTemporaryItem = removeItem;
    if (!environment_.generalPasteboard)
        environment_.generalPasteboard = [] {
            return std::shared_ptr<TLPasteboard>(TLMacPasteboard::generalPasteboard());
        };
    if (!environment_.userNotificationCenter)
        environment_.userNotificationCenter = [] { return desktop::UserNotificationCenter::makeSessionCenter(); };
    if (!environment_.makeSyncManager)
        environment_.makeSyncManager = [] { return std::make_shared<TLCloudKitSyncManager>(); };
    if (!environment_.managedObjectContext)
        environment_.managedObjectContext = [] { return TLDatabaseManager::sharedManager()->managedObjectContext(); };
    syncEngineController_ = TLSyncEngineController::make(
        {environment_.makeSyncManager, environment_.managedObjectContext, nullptr, nullptr});
    TLPreferencesWindowController::registerPane(
        TLPreferencesWindowController::Tab::General,
        [context = environment_.managedObjectContext]() -> std::unique_ptr<QWidget> {
            TLGeneralPreferencesViewController::Environment environment;
            environment.context = context();
            return std::make_unique<TLGeneralPreferencesViewController>(std::move(environment));
        });
    TLPreferencesWindowController::registerPane(
        TLPreferencesWindowController::Tab::Sync,
        [context = environment_.managedObjectContext]() -> std::unique_ptr<QWidget> {
            TLSyncPreferencesViewController::Environment environment;
            environment.managedObjectContext = context;
            // Looked up through shared() on every call, so the pane sees whichever engine the
            // delegate holds at that moment, or an empty pointer once no delegate exists.
            environment.syncManager = [] {
                auto* delegate = AppDelegate::shared();
                return delegate ? delegate->syncManager() : std::shared_ptr<TLCloudKitSyncManager>();
            };
            return std::make_unique<TLSyncPreferencesViewController>(std::move(environment));
        });
    TLPreferencesWindowController::registerPane(
        TLPreferencesWindowController::Tab::Rules,
        [context = environment_.managedObjectContext]() -> std::unique_ptr<QWidget> {
            return std::make_unique<TLRulesPreferencesViewController>(context());
        });
    TLPreferencesWindowController::registerPane(
        TLPreferencesWindowController::Tab::Appearance,
        []() -> std::unique_ptr<QWidget> { return std::make_unique<TLAppearancePreferencesViewController>(); });
    TLPreferencesWindowController::registerPane(
        TLPreferencesWindowController::Tab::Hotkeys,
        []() -> std::unique_ptr<QWidget> { return std::make_unique<TLHotkeyPreferencesViewController>(); });
    TLPreferencesWindowController::registerPane(
        TLPreferencesWindowController::Tab::Templates,
        []() -> std::unique_ptr<QWidget> { return std::make_unique<TLTemplatePreferenceViewController>(); });
    // Published only once every hook and pane is in place.
    sharedDelegate = this;
}

// The tick timer repeats, so it is invalidated here; otherwise it would keep posting after the
// delegate is gone.
AppDelegate::~AppDelegate() {
    if (timer_) timer_->invalidate();
    syncEngineController_->drop();
    if (sharedDelegate == this) sharedDelegate = nullptr;
}

AppDelegate* AppDelegate::shared() { return sharedDelegate; }

void AppDelegate::applicationDidFinishLaunching() {
    // A second call returns at once, so observers, timers and hotkey bindings are never added
    // twice.
    if (launched_) return;
    launched_ = true;
    // Each step is passed to the optional trace before it runs. If launch stops, the last traced
    // step is the one that was in progress.
    auto step = [this](LaunchStep step) {
        if (environment_.trace) environment_.trace(step);
    };

    // The store-trouble observers come first, so a store failure during any later step already
    // reaches notify and the tray menu.
    step(LaunchStep::ObserveStoreAndEmptyTemporaryDirectory);
    observeStoreTrouble();
    emptyTemporaryDirectory();

    step(LaunchStep::StartKits);
    // Must run before startKits; the reason is in the method's own comment.
    enableCrashOnExceptions();
    startKits();

    step(LaunchStep::AddFileLoggers);
    environment_.addFileLoggers();

    step(LaunchStep::LogOperatingSystemVersion);
    TLLogDebug(TLLogContextGeneral, "Operating System Version: %@", operatingSystemVersionString());

    step(LaunchStep::CreateScriptsDirectory);
    (void)foundation::Paths::createDirectory(foundation::Paths::applicationScripts());

    step(LaunchStep::RegisterForRemoteNotifications);
    registerForRemoteNotifications();

    step(LaunchStep::WriteFirstRunSettings);
    // Computed before the first-run settings are written, so it is true only when the
    // hide-on-launch key existed before this launch.
    bool hideKeyWasPresent = writeFirstRunSettings();

    step(LaunchStep::FillInSettings);
    fillInSettings(hideKeyWasPresent);

    step(LaunchStep::RegisterDefaultHotkeys);
    registerDefaultHotkeys();

    step(LaunchStep::ObserveKeyValueStore);
    observeKeyValueStore();

    step(LaunchStep::ObserveMenuBarIconSetting);
    // Registered before the icon is created, so later changes to the setting add or remove the
    // icon.
    observe(TLUserDefaultsShowsMenuBarIcon, [this] { toggleMenuBarVisibility(); });

    step(LaunchStep::CreateStatusItem);
    // Created before makeWindow so the window controller receives it. When the setting is off, the
    // controller is given a null item.
    if (TLSettings()->boolForKey(TLUserDefaultsShowsMenuBarIcon)) createStatusItem(kStartupStatusItemLength);

    step(LaunchStep::StartTick);
    startTick();

    step(LaunchStep::TakePasteboardManager);
    // Must precede makeWindow: the clippings panel captures pasteboardManager_ as it is built, and
    // a null manager there would leave the panel without one.
    pasteboardManager_ = environment_.pasteboardManager();

    step(LaunchStep::MakeWindow);
    makeWindow();

    step(LaunchStep::ShowWindow);
    showWindow(hideKeyWasPresent);

    step(LaunchStep::RegisterHotkeys);
    // Binding comes after registerDefaultHotkeys has supplied defaults and after the window
    // exists, so a first press of the show hotkey finds a controller in toggleApp.
    registerHotkeys();

    step(LaunchStep::ObserveActionsAndAppearance);
    observeActionsAndAppearance();

    step(LaunchStep::ScheduleSyncStart);
    scheduleSyncStart();

    step(LaunchStep::ObserveSyncSwitch);
    observeSyncSwitch();

    step(LaunchStep::LogLaunchFinished);
    TLLogInfo(TLLogContextGeneral, "Application did finish launching");
}

void AppDelegate::enableCrashOnExceptions() {
    // The crash kit puts its hook on the application's exception reporting
    // only when this key is set as it starts, so it is set first: written
    // after the kits, the first launch would go without the hook.
    auto standard = foundation::UserDefaults::standard();
    standard->setBool(true, kCrashOnExceptionsKey);
    // Written out at once so the kits, started next, read the key rather than a value still
    // pending in memory.
    standard->synchronize();
}

// Returns whether the hide-on-launch key was already stored. Only when the initialized flag is
// false are the first-run settings written and the history limit adjusted by keepHistoryHeld.
bool AppDelegate::writeFirstRunSettings() {
    auto suite = TLSettings();
    bool initialized = suite->boolForKey(TLUserDefaultsInitialized);
    bool hideKeyWasPresent = !suite->objectForKey(TLUserDefaultsHideWindowOnLaunchKey).isNull();
    if (!initialized) {
        TLLaunchSettings::writeFirstRunSettings(*suite);
        keepHistoryHeld();
    }
    return hideKeyWasPresent;
}

// Counts the clippings already in the store. When TLLaunchSettings returns a limit for that count,
// it logs that the existing history is kept. Without a store context it does nothing.
void AppDelegate::keepHistoryHeld() {
    auto context = environment_.managedObjectContext();
    if (!context) return;
    const int64_t held = TLPasteboardManager::clippingsHeld(*context);
    if (auto limit = TLLaunchSettings::keepHistoryHeld(*TLSettings(), held))
        TLLogInfo(TLLogContextGeneral,
                  "No settings were found, but the history holds %@ clippings: the history limit starts at %@ "
                  "instead of the first run's and follows the history until one is chosen in General, so none "
                  "is deleted",
                  held, *limit);
}

// Completes missing settings, then moves the login item if start-at-login is on. A failed update
// is only logged, and launch goes on.
void AppDelegate::fillInSettings(bool hideKeyWasPresent) {
    auto suite = TLSettings();
    TLLaunchSettings::fillInSettings(*suite, hideKeyWasPresent);
    // The login item names its launcher by path: one registered by a copy of
    // the application that has since moved would start that copy, or nothing.
    if (suite->boolForKey(TLUserDefaultsStartAtLogin)) {
        // updateIfMoved returns a result whose error, when not ok, is written to the system log
        // below.
        auto updated = desktop::LoginItem::updateIfMoved(TLLauncherBundleIdentifier);
        if (!updated.ok()) foundation::systemLog("Start at login: " + updated.error().localizedDescription());
    }
}

// The final true makes the timer repeat, posting TLTimerTickNotification every kTickInterval
// seconds. timer_ is kept so the destructor can invalidate it.
void AppDelegate::startTick() {
    timer_ = NSTimerBlocks::scheduledTimerWithTimeInterval(
        kTickInterval, [] { foundation::NotificationCenter::defaultCenter().post(TLTimerTickNotification); }, true);
}

void AppDelegate::makeWindow() {
    tavloWindowController_ = environment_.makeWindowController();
    // statusItem_ may be null here when the tray icon is turned off.
    tavloWindowController_->setStatusItem(statusItem_);
    makeClippingsPanel();
}

// A hidden launch needs both an existing hide key and its value true. The window is first shown
// fully transparent, then closed after kHiddenLaunchCloseDelay unless it has become visible by
// then. On a first run the key was absent, so the window always shows.
void AppDelegate::showWindow(bool hideKeyWasPresent) {
    if (hideKeyWasPresent && TLSettings()->boolForKey(TLUserDefaultsHideWindowOnLaunchKey)) {
        tavloWindowController_->showApplicationWindowWithAlpha(0.0);
        // Held weakly, so a controller destroyed before the delay ends is simply skipped.
        std::weak_ptr<TLTavloWindowController> controller = tavloWindowController_;
        // Unless a hotkey or a second launch showed it meanwhile.
        dispatch::after(kHiddenLaunchCloseDelay, dispatch::Queue::main(), [controller] {
            auto strong = controller.lock();
            if (strong && !strong->window()->isVisible()) strong->close();
        });
    } else {
        tavloWindowController_->showApplicationWindow();
    }
}

void AppDelegate::observeActionsAndAppearance() {
    // Each observation is stored in observers_ together with its center, and each handler captures
    // this.
    observe(TLRegisterHotkeys, [this] { registerHotkeys(); });
    observe(TLHotkeyToggleClipboardRecorder, [this] { toggleAutoSave(); });
    observe(desktop::InterfaceStyle::kChangedNotification, [this] { darkModeChanged(); });
    // The status menu may show the clipboard's rows as they were before its
    // owner answered: an open one is built again.
    observe(desktop::SystemPasteboard::kOffersAnsweredNotification, [this] {
        if (statusMenu_ && statusMenu_->qMenu()->isVisible()) statusMenu_->update();
    });
    (void)desktop::InterfaceStyle::current();  // starts watching the desktop's preference
}

// Does nothing when sync is off in settings. Otherwise the controller is launched after
// kSyncStartDelay on the main queue.
void AppDelegate::scheduleSyncStart() {
    if (!TLSettings()->boolForKey(TLUserDefaultsSyncEnabled)) return;
    // The start is this delegate's: one made after it starts its own.
    std::weak_ptr<TLSyncEngineController> controller = syncEngineController_;
    dispatch::after(kSyncStartDelay, dispatch::Queue::main(), [controller] {
        if (auto strong = controller.lock()) strong->launch();
    });
}

// Turns the engine's notifications into user notifications. A zone-gone notice always uses the
// fixed title. An account notice takes its "title" info entry or "Tavlo". A missing or non-string
// text gives an empty body.
void AppDelegate::observeSyncSwitch() {
    syncEngineController_->observeSwitch();
    auto& center = foundation::NotificationCenter::defaultCenter();
    observers_.emplace_back(center, center.addObserver(TLSyncManagerZoneGoneNotification, nullptr,
                                                       [this](const foundation::Notification& n) {
                                                           const auto* text = n.valueAs<std::string>();
                                                           notify(TLSyncSwitch::kZoneGoneTitle, text ? *text : "");
                                                       }));
    observers_.emplace_back(center, center.addObserver(TLSyncManagerAccountNoticeNotification, nullptr,
                                                       [this](const foundation::Notification& n) {
                                                           const auto* text = n.valueAs<std::string>();
                                                           const auto* title = n.info<std::string>("title");
                                                           notify(title ? *title : "Tavlo", text ? *text : "");
                                                       }));
}

// Builds the window's content panel. pasteboardClippingIDs returns nullopt once the manager has
// gone or was never set, so the panel must handle an absent list.
void AppDelegate::makeClippingsPanel() {
    TLClippingsViewController::Configuration configuration;
    configuration.context = environment_.managedObjectContext();
    std::weak_ptr<TLPasteboardManager> manager = pasteboardManager_;
    // Held weakly, so the panel does not keep the pasteboard manager alive.
    configuration.pasteboardClippingIDs = [manager]() -> std::optional<std::vector<std::string>> {
        auto strong = manager.lock();
        return strong ? strong->pasteboardClippingIDs() : std::nullopt;
    };
    configuration.pasteboardManager = pasteboardManager_;
    // The window takes the panel as its content and owns it.
    auto* panel = new TLClippingsViewController(std::move(configuration));
    std::weak_ptr<TLTavloWindowController> controller = tavloWindowController_;
    // The window actions also hold the controller weakly, and do nothing once it is gone.
    panel->setKeepWindowAfloatAction([controller] {
        if (auto strong = controller.lock()) strong->toggleFloatingWindow();
    });
    panel->setCloseWindowAction([controller] {
        if (auto strong = controller.lock()) strong->closeWindow();
    });
    // The panel's notifications replace the shell's and the other way round.
    panel->setUserNotificationCenter([]() -> std::shared_ptr<desktop::UserNotificationCenter> {
        AppDelegate* delegate = AppDelegate::shared();
        return delegate ? delegate->userNotificationCenter() : nullptr;
    });
    // "Sync Now", the sync button and its key fetch the zone's changes with the
    // engine held at that moment; the spin stops when the fetch ends. Without
    // an engine (sync off) nothing happens and the spin stops at once.
    panel->setSyncAction([](std::function<void()> completion) {
        auto* delegate = AppDelegate::shared();
        std::shared_ptr<TLCloudKitSyncManager> engine = delegate ? delegate->syncManager() : nullptr;
        if (!engine) return completion();
        engine->fetchChangesFromCloudKitWithCompletion([completion](bool) { completion(); });
    });
    tavloWindowController_->setContentViewController(panel);
}

// Adapts a no-argument action to the center's handler signature. Every observation stays in
// observers_ with its center.
void AppDelegate::observe(const char* name, std::function<void()> action) {
    auto& center = foundation::NotificationCenter::defaultCenter();
    observers_.emplace_back(center,
                            center.addObserver(name, nullptr, [action](const foundation::Notification&) { action(); }));
}

// Store failures become user notifications. A failure to write also sets storeTrouble_, which
// buildStatusMenu shows as a disabled row until the recovered notification clears it. A value that
// is not a string gives empty text.
void AppDelegate::observeStoreTrouble() {
    auto& center = foundation::NotificationCenter::defaultCenter();
    auto textOf = [](const foundation::Notification& n) {
        const auto* text = std::any_cast<std::string>(&n.value);
        return text ? *text : std::string();
    };
    observers_.emplace_back(center, center.addObserver(TLDatabaseManager::kStoreUnusableNotification, nullptr,
                                                       [this, textOf](const foundation::Notification& n) {
                                                           notify("Tavlo - History Set Aside", textOf(n));
                                                       }));
    observers_.emplace_back(center, center.addObserver(TLDatabaseManager::kStoreWritesFailingNotification, nullptr,
                                                       [this, textOf](const foundation::Notification& n) {
                                                           // Stored before notify so the message and the menu
                                                           // row show the same text.
                                                           storeTrouble_ = textOf(n);
                                                           notify("Tavlo - History Not Saved", *storeTrouble_);
                                                       }));
    observers_.emplace_back(center,
                            center.addObserver(TLDatabaseManager::kStoreWritesRecoveredNotification, nullptr,
                                               [this](const foundation::Notification&) { storeTrouble_.reset(); }));
}

// Empties the application's temporary folder at launch. symlink_status does not follow a link, so
// a link or a missing folder returns at once. For example, a folder holding a file and a subfolder
// loses both, since each entry goes through removeTemporaryItem.
void AppDelegate::emptyTemporaryDirectory() {
    std::filesystem::path folder = foundation::Paths::temporaryDirectory();
    std::error_code error;
    // Only a real folder is emptied: a link in its place could lead anywhere.
    auto status = std::filesystem::symlink_status(folder, error);
    if (error || !std::filesystem::is_directory(status)) return;
    // A failure to open the folder is logged and the folder is left as it is.
    std::filesystem::directory_iterator entries(folder, error);
    if (error) {
        foundation::systemLog(foundation::format("%@", error.message() + ": " + folder.string()));
        return;
    }
    // increment(error) reports a failed step through error instead of throwing. A failed removal
    // is only logged and the loop goes on, while the check below stops it once stepping has
    // failed.
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        std::filesystem::path entry = entries->path();
        if (std::error_code failed = environment_.removeTemporaryItem(entry))
            foundation::systemLog(foundation::format("%@", failed.message() + ": " + entry.string()));
        if (error) break;
    }
}

// A reopen always shows the window, whatever the argument says, and reports the reopen as handled.
bool AppDelegate::applicationShouldHandleReopen(bool) {
    if (tavloWindowController_) tavloWindowController_->showApplicationWindow();
    return true;
}

void AppDelegate::applicationDidRegisterForRemoteNotificationsWithDeviceToken(const foundation::Data& deviceToken) {
    TLLogInfo(TLLogContextGeneral, "Application did register for remote notification %@", deviceToken.base64Encoded());
}

void AppDelegate::applicationDidFailToRegisterForRemoteNotificationsWithError(const foundation::Error& error) {
    TLLogError(TLLogContextGeneral, "Application failed to register for remote notifications (%@)",
               error.description());
}

// Replaces any existing icon. The image is set only if the bundle has status_item.png. A click
// toggles the window, and the menu is emptied and rebuilt each time it is about to show. The icon
// looks disabled while clipboard capture is off.
void AppDelegate::createStatusItem(double length) {
    if (statusItem_) statusItem_->remove();  // never two icons in the tray
    statusItem_ = environment_.makeStatusItem(length);
    if (auto image = foundation::Bundle::main()->pathForResource("status_item", "png"))
        statusItem_->setImage(image->string());
    statusItem_->setAction([this] { toggleApp(); });
    statusMenu_ = std::make_shared<desktop::Menu>("Lists");
    statusMenu_->setAboutToShow([this](desktop::Menu& shown) { buildStatusMenu(shown); });
    statusItem_->setMenu(statusMenu_);
    statusItem_->setAppearsDisabled(!TLSettings()->boolForKey(TLUserDefaultsCaptureClipboard));
    if (!desktop::StatusItem::isTrayAvailable())
        TLLogWarning(TLLogContextGeneral,
                     "No system tray is running: the Tavlo icon shows once one starts; until then launching Tavlo "
                     "again shows its window");
}

// Called when the show-icon setting changes. Turning it on makes a new item with kStatusItemLength
// and passes it to the window controller. Turning it off removes and drops the current item.
void AppDelegate::toggleMenuBarVisibility() {
    if (TLSettings()->boolForKey(TLUserDefaultsShowsMenuBarIcon)) {
        createStatusItem(kStatusItemLength);
        if (tavloWindowController_) tavloWindowController_->setStatusItem(statusItem_);
    } else if (statusItem_) {
        statusItem_->remove();
        statusItem_.reset();
    }
}

void AppDelegate::toggleApp() {
    if (!tavloWindowController_) return;
    // A detached window counts as open only while it holds the keyboard; an attached one counts as
    // open while visible.
    bool detached = TLSettings()->boolForKey(TLUserDefaultsWindowIsDetached);
    // The window's own idea of having the keyboard follows the desktop's a
    // moment late (a focus-out reaches it deferred and then queued), so a show
    // hotkey pressed just after the user turned to another window would hide
    // the window instead: the desktop's active window decides.
    bool open = detached ? tavloWindowController_->isKeyWindow() && !anotherProgramIsActive()
                         : tavloWindowController_->window()->isVisible();
    // An open window fades out over kToggleFadeSeconds; otherwise it is shown.
    if (open) tavloWindowController_->fadeOutAndClose(kToggleFadeSeconds);
    else tavloWindowController_->showApplicationWindow();
}

// Returns false when there is no manager, no front-application source or no active application. A
// process id of 0 is treated as unknown. Only a different, nonzero id counts as another program.
bool AppDelegate::anotherProgramIsActive() const {
    if (!pasteboardManager_ || !pasteboardManager_->frontApplication()) return false;
    auto active = pasteboardManager_->frontApplication()->activeApplication();
    return active && active->processIdentifier != 0 && active->processIdentifier != ::getpid();
}

namespace {

// The key equivalent of the shortcut stored under a hotkey key, or of its default.
void setHotkeyEquivalent(desktop::MenuItem& item, const char* hotkeyKey) {
    HKShortcutView::setKeyEquivalentOfMenuItem(item, hotkeyKey);
}

// Each item starts with no key equivalent; callers set one afterwards where the item should show a
// shortcut.
std::shared_ptr<desktop::MenuItem> addItem(desktop::Menu& menu, const std::string& title,
                                           std::function<void()> action) {
    auto item = std::make_shared<desktop::MenuItem>(title, [action](desktop::MenuItem&) { action(); });
    item->setKeyEquivalent({});
    menu.addItem(item);
    return item;
}

// An address the shipped Info.plist names under key; empty without one.
std::string infoAddress(const char* key) {
    const auto& value = foundation::Bundle::main()->objectForInfoDictionaryKey(key);
    const std::string* text = value.asString();
    return text ? *text : std::string();
}

// Keys read by infoAddress. The help submenu adds a link only when its address is non-empty, and
// the name keys supply the visible site and page names.
constexpr const char* kAppStoreAddressKey = "TLAppStoreURL";
constexpr const char* kWebsiteAddressKey = "TLWebsiteURL";
constexpr const char* kWebsiteNameKey = "TLWebsiteName";
constexpr const char* kSocialPageAddressKey = "TLSocialPageURL";
constexpr const char* kSocialPageNameKey = "TLSocialPageName";

}  // namespace

// Made on first call and cached. If the hook returns null, the next call asks again.
std::shared_ptr<TLPasteboard> AppDelegate::generalPasteboard() {
    if (!generalPasteboard_) generalPasteboard_ = environment_.generalPasteboard();
    return generalPasteboard_;
}

// Runs each time the tray menu is about to open, so its rows reflect the clipboard, settings and
// store at that moment. With an empty clipboard, the Save and Clear rows are left out; with
// content that is already saved, only Save is left out.
void AppDelegate::buildStatusMenu(desktop::Menu& menu) {
    using desktop::MenuItem;
    menu.removeAllItems();
    menu.setTitle("Lists");
    if (storeTrouble_) {
        // An empty action, because the row is only informational and disabled.
        auto trouble = addItem(menu, "History Not Saved: New Copies Last Only While Tavlo Runs", [] {});
        trouble->setEnabled(false);
        menu.addItem(desktop::MenuItem::separatorItem());
    }
    auto pasteboard = generalPasteboard();
    const bool hasContent = pasteboard && pasteboard->numberOfPasteboardItems() > 0;

    if (hasContent && !pasteboard->isSaved())
        setHotkeyEquivalent(*addItem(menu, "Save Current Clipboard", [this] { saveCurrentClipboard(); }),
                            TLHotkeySaveClipboard);
    if (hasContent) {
        auto clear = addItem(menu, "Clear Clipboard", [this] { clearClipboard(); });
        clear->setKeyEquivalent("x");
        // Shows Control+Shift+X beside Clear; this row has no hotkey key to read a shortcut from.
        clear->setKeyEquivalentModifierMask(MenuItem::kControlKeyMask | MenuItem::kShiftKeyMask);
    }
    auto autoSave = addItem(menu, "Save Clipboard Automatically", [this] { toggleAutoSave(); });
    setHotkeyEquivalent(*autoSave, TLHotkeyToggleClipboardRecorder);
    // The checkmark follows captureIsPaused, which covers the time before the pasteboard manager
    // exists.
    autoSave->setState(captureIsPaused() ? MenuItem::State::Off : MenuItem::State::On);
    auto plainText = addItem(menu, "Plain Text Mode", [this] { togglePlainText(); });
    setHotkeyEquivalent(*plainText, TLHotkeyTogglePlainText);
    plainText->setState(TLSettings()->boolForKey(TLUserDefaultsPlainTextMode) ? MenuItem::State::On
                                                                              : MenuItem::State::Off);
    menu.addItem(MenuItem::separatorItem());

    addItem(menu, "Preferences", [this] { openPreferences(); });
    auto help = std::make_shared<desktop::Menu>("Help");
    addItem(*help, "About Tavlo", [this] { openAboutWindow(); });
    if (foundation::Bundle::main()->pathForResource("README", "md"))
        addItem(*help, "Help/FAQ", [this] { openHelpPage(); });
    auto openAddress = [](std::string address) {
        return [address] { desktop::Workspace::current()->openURL(address); };
    };
    if (std::string store = infoAddress(kAppStoreAddressKey); !store.empty()) {
        help->addItem(MenuItem::separatorItem());
        addItem(*help, "Rate Tavlo on the App Store", openAddress(store));
    }
    std::string site = infoAddress(kWebsiteAddressKey);
    std::string social = infoAddress(kSocialPageAddressKey);
    // A single separator comes before the site and social links, added when either address exists.
    if (!site.empty() || !social.empty()) help->addItem(MenuItem::separatorItem());
    if (!site.empty()) addItem(*help, "Visit " + infoAddress(kWebsiteNameKey), openAddress(site));
    if (!social.empty()) addItem(*help, "Follow Tavlo on " + infoAddress(kSocialPageNameKey), openAddress(social));
    auto helpItem = std::make_shared<MenuItem>("Help");
    helpItem->setSubmenu(help);
    menu.addItem(helpItem);
    menu.addItem(MenuItem::separatorItem());

    auto quit = addItem(menu, "Quit", [this] { quitApp(); });
    quit->setKeyEquivalent("q");
    quit->setKeyEquivalentModifierMask(MenuItem::kCommandKeyMask);
}

// Uses the manager's live state once it exists. Before that, capture counts as paused when the
// capture setting is off.
bool AppDelegate::captureIsPaused() const {
    if (pasteboardManager_) return pasteboardManager_->isPaused();
    return !TLSettings()->boolForKey(TLUserDefaultsCaptureClipboard);
}

// Made on first call and cached. The panel and clipboard sync reach it through shared(), so all of
// them post through one center.
std::shared_ptr<desktop::UserNotificationCenter> AppDelegate::userNotificationCenter() {
    if (!notificationCenter_) notificationCenter_ = environment_.userNotificationCenter();
    return notificationCenter_;
}

// Does nothing without a center. Delivered notifications are removed first, so only the newest
// message stays visible.
void AppDelegate::notify(const std::string& title, const std::string& text) {
    auto center = userNotificationCenter();
    if (!center) return;
    // Each action's notification replaces the one before.
    center->removeAllDelivered();
    center->deliver(title, text);
}

// Flips capture. Example: with capture on, captureIsPaused is false, so resuming is false. The
// manager pauses, the icon looks disabled, the success sound plays, the setting becomes false and
// the "Paused" notice is shown.
void AppDelegate::toggleAutoSave() {
    auto suite = TLSettings();
    bool resuming = captureIsPaused();
    if (pasteboardManager_) {
        if (resuming) pasteboardManager_->resume();
        else pasteboardManager_->pause();
    }
    if (statusItem_) statusItem_->setAppearsDisabled(!resuming);
    if (resuming) TLInterfaceSound::saved();
    else TLInterfaceSound::success();
    suite->setBool(resuming, TLUserDefaultsCaptureClipboard);
    suite->synchronize();
    if (resuming) notify("Tavlo - Resumed", "Your clipboard will be saved automatically.");
    else notify("Tavlo - Paused", "Your clipboard will not be saved automatically");
}

// Beeps when the current clipboard is already saved. The completion finds the delegate through
// shared() and notifies only if a clipping came back.
void AppDelegate::saveCurrentClipboard() {
    auto pasteboard = generalPasteboard();
    if (!pasteboard) return;
    if (pasteboard->isSaved()) {
        TLInterfaceSound::beep();
        return;
    }
    if (!pasteboardManager_) return;
    pasteboardManager_->saveContentsOfPasteboard(pasteboard, nullptr, true, [](std::shared_ptr<Clipping> clipping) {
        if (!clipping) return;
        if (auto* delegate = AppDelegate::shared()) delegate->notify("Tavlo", "Clipboard saved");
    });
}

// Does nothing when the clipboard is already empty. Otherwise the clipboard is emptied, the new
// change count and an empty clipping-ID list are stored, and the manager is told that count.
void AppDelegate::clearClipboard() {
    auto pasteboard = generalPasteboard();
    if (!pasteboard || pasteboard->numberOfPasteboardItems() == 0) return;
    pasteboard->copyPasteboardItems({});
    foundation::NotificationCenter::defaultCenter().post(TLClipboardDidUpdateNotification);
    auto suite = TLSettings();
    int64_t count = pasteboard->changeCount();
    suite->setInteger(count, TLUserDefaultsPasteboardChangeCount);
    suite->setObject(foundation::PlistValue(foundation::PlistValue::Array{}), TLUserDefaultsPasteboardClippingIDs);
    suite->synchronize();
    // The capture must not take the empty clipboard for new content.
    if (pasteboardManager_) pasteboardManager_->setPasteboardChangeCount(count);
    notify("Tavlo", "Clipboard cleared");
}

// Flips the stored plain-text flag and writes it out at once.
void AppDelegate::togglePlainText() {
    auto suite = TLSettings();
    suite->setBool(!suite->boolForKey(TLUserDefaultsPlainTextMode), TLUserDefaultsPlainTextMode);
    suite->synchronize();
}

// The same README check decides whether buildStatusMenu offers this page.
void AppDelegate::openHelpPage() {
    if (auto readme = foundation::Bundle::main()->pathForResource("README", "md"))
        desktop::Workspace::current()->openFile(*readme);
}

// Only posts the request; whatever observes TLShowPreferencesWindow opens the window, and
// openAboutWindow works the same way with TLShowAboutWindow.
void AppDelegate::openPreferences() { foundation::NotificationCenter::defaultCenter().post(TLShowPreferencesWindow); }

void AppDelegate::openAboutWindow() { foundation::NotificationCenter::defaultCenter().post(TLShowAboutWindow); }

void AppDelegate::quitApp() { QCoreApplication::quit(); }

// Reposts the desktop style change under the window-appearance name, so code observing that name
// reacts to a style change just as it does to a changed setting.
void AppDelegate::darkModeChanged() {
    foundation::NotificationCenter::defaultCenter().post(TLUserDefaultsWindowAppearance);
}

void AppDelegate::startKits() {
    // The kits observe the application's lifecycle from their start on.
    desktop::ApplicationLifecycle::install();
    // The crash kit starts the analytics kit itself; Beacon adds Tally to
    // the list because the crash kit is in it.
    Blackbox::registerKitClass(BCNKitRegistry::shared());
    Tally::registerKitClass(BCNKitRegistry::shared());
    // The list passed to Beacon holds only the crash kit's instance; the analytics kit gets in
    // through the registry calls above.
    std::vector<BCNKitReference> kits{std::shared_ptr<BCNKitInstance>(Blackbox::sharedInstance())};
    // Only BCNException is caught here; any other exception from the kits' start passes on to the
    // caller.
    try {
        Beacon::with(kits);
    } catch (const BCNException& exception) {
        // A configuration fault of the kits (the shipped Info.plist has no API
        // key) leaves the application running without them.
        foundation::systemLog(foundation::format("Kits not started: %@: %@", exception.name(), exception.reason()));
    }
}

// Both callbacks find the delegate through shared() when they fire, so a push after the delegate
// is gone is dropped.
void AppDelegate::registerForRemoteNotifications() {
    // The token is the device identifier. Pushes are taken and dropped until
    // the engine's push handling answers them; the channel catches up with
    // missed changes itself.
    cloud::Container::defaultContainer()->pushChannel()->registerForRemoteNotifications(
        [](const std::string& token) {
            if (auto* delegate = AppDelegate::shared())
                delegate->applicationDidRegisterForRemoteNotificationsWithDeviceToken(
                    foundation::Data::fromString(token));
        },
        [](const foundation::PlistValue::Dictionary& payload) {
            if (auto* delegate = AppDelegate::shared()) delegate->applicationDidReceiveRemoteNotification(payload);
        });
}

// The payload is not read. The clipboard sync object is made on the first push; if that push comes
// before launch has taken the pasteboard manager, it uses the Environment's manager instead. Every
// push hands the engine held at that moment to it.
void AppDelegate::applicationDidReceiveRemoteNotification(const foundation::PlistValue::Dictionary&) {
    if (!clipboardSync_) {
        TLClipboardSync::Environment environment;
        environment.managedObjectContext = environment_.managedObjectContext();
        environment.pasteboardManager = pasteboardManager_ ? pasteboardManager_ : environment_.pasteboardManager();
        environment.userNotificationCenter = [] {
            auto* delegate = AppDelegate::shared();
            return delegate ? delegate->userNotificationCenter() : nullptr;
        };
        // Checked on each call, so it reflects whether the main window is active at that moment,
        // not when the sync object was made.
        environment.isMainWindowKey = [] {
            auto* delegate = AppDelegate::shared();
            auto* controller = delegate ? delegate->tavloWindowController() : nullptr;
            QWidget* window = controller ? controller->window() : nullptr;
            return window && window->isActiveWindow();
        };
        clipboardSync_ = std::make_shared<TLClipboardSync>(std::move(environment));
    }
    clipboardSync_->didReceiveRemoteNotification(syncManager());
}

namespace {

// A row's default shortcut, built from its key code and modifier flags.
HKShortcut defaultShortcut(const TLHotkeyRow& row) { return HKShortcut(row.keyCode, row.modifierFlags); }

}  // namespace

// The delegate is looked up when the key is pressed, so a binding never
// outlives the delegate it calls.
std::function<void()> AppDelegate::hotkeyAction(const TLHotkeyRow& row) {
    // The row is copied into the closure, so the table entry need not outlive the binding.
    return [row] {
        if (AppDelegate* delegate = AppDelegate::shared()) delegate->performHotkeyAction(row);
    };
}

// Errors, not warnings, in every build: a kind of action without its case
// here does not compile.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
void AppDelegate::performHotkeyAction(const TLHotkeyRow& row) {
    auto& center = foundation::NotificationCenter::defaultCenter();
    switch (row.action) {
    // The notification is named by the row's own defaults key.
    case TLHotkeyAction::PostItsKey: center.post(row.key); return;
    case TLHotkeyAction::ToggleAutoSave: toggleAutoSave(); return;
    case TLHotkeyAction::SaveCurrentClipboard: saveCurrentClipboard(); return;
    case TLHotkeyAction::ClearClipboard: clearClipboard(); return;
    case TLHotkeyAction::TogglePlainText: togglePlainText(); return;
    case TLHotkeyAction::CopyClippingAt:
    case TLHotkeyAction::PasteClippingAt: {
        // Example: a paste row with digit 0 logs "Paste 10" but posts 0 as the notification's
        // value; digit 3 logs "Paste 3" and posts 3.
        const bool paste = row.action == TLHotkeyAction::PasteClippingAt;
        // The 0 key is the tenth position to a reader of the log.
        foundation::systemLog(std::string(paste ? "Paste " : "Copy ") +
                              std::to_string(row.digit == 0 ? 10 : row.digit));
        center.post(
            foundation::Notification{paste ? TLPasteClippingAtIndexNotification : TLCopyClippingAtIndexNotification,
                                     nullptr,
                                     int64_t{row.digit},
                                     {}});
        return;
    }
    }
}
#pragma GCC diagnostic pop

// Gives defaults in three passes. The first-run list is registered only while the registered flag
// is unset. Rows added after the first run get their default only when their key is absent. Every
// numbered row gets its default while the numbered-defaults guard key is absent.
void AppDelegate::registerDefaultHotkeys() {
    HKShortcutBinder& binder = HKShortcutBinder::sharedBinder();
    auto standard = foundation::UserDefaults::standard();
    if (!TLSettings()->boolForKey(TLUserDefaultsHotkeysRegistered)) {
        std::map<std::string, HKShortcut> firstRun;
        for (const TLHotkeyRow& row : TLHotkeyTable)
            if (row.inFirstRunList) firstRun.emplace(row.key, defaultShortcut(row));
        binder.registerDefaultShortcuts(firstRun);
        // Written to the standard defaults, and synchronized at once.
        standard->setBool(true, TLUserDefaultsHotkeysRegistered);
        standard->synchronize();
    }
    for (const TLHotkeyRow& row : TLHotkeyTable) {
        if (row.afterFirstRunList && standard->objectForKey(row.key).isNull())
            binder.registerDefaultShortcuts({{row.key, defaultShortcut(row)}});
    }
    if (standard->objectForKey(tlhotkeys::kNumberedDefaultsGuard).isNull()) {
        for (const TLHotkeyRow& row : TLHotkeyTable)
            if (row.numbered()) binder.registerDefaultShortcuts({{row.key, defaultShortcut(row)}});
    }
}

void AppDelegate::registerHotkeys() {
    // Binding a bound key again reads its value anew and keeps a grab that
    // did not change: breaking every binding first left each combination free
    // until it was grabbed again, and a press meanwhile went to another window.
    HKShortcutBinder& binder = HKShortcutBinder::sharedBinder();
    // Every table row is bound, each through hotkeyAction, so a press reaches whichever delegate
    // shared() returns then.
    for (const TLHotkeyRow& row : TLHotkeyTable) binder.bindShortcutWithDefaultsKey(row.key, hotkeyAction(row));
}


// MARK: Key-value store and sync engine

void AppDelegate::observeKeyValueStore() {
    // The account's history limit is settled once the sync engine exists
    // (TLSyncEngineController::launch); until then the store's first
    // exchange leaves it be, and the pasteboard manager, made after this
    // step, trims nothing.
    TLSyncEngineController::holdLaunchTrim();
    // Only change notifications sent by this store object are delivered to the handler.
    auto store = cloud::UbiquitousKeyValueStore::defaultStore();
    auto& center = foundation::NotificationCenter::defaultCenter();
    observers_.emplace_back(
        center,
        center.addObserver(cloud::UbiquitousKeyValueStore::kDidChangeExternallyNotification, store.get(),
                           [this](const foundation::Notification& notification) { updateKVStoreItems(notification); }));
    // Synchronized after the observer is in place, so changes from the first exchange reach
    // updateKVStoreItems.
    store->synchronize();
}

// Store changes may arrive off the main thread. They are re-posted to the main queue, and the
// delegate is looked up again there, so a change arriving after the delegate is gone is dropped.
void AppDelegate::updateKVStoreItems(const foundation::Notification& notification) {
    // The settings' observers (the history trim, the window, the tray) work on
    // the main thread's objects.
    if (!dispatch::Queue::main()->isCurrent()) {
        dispatch::Queue::main()->async([notification] {
            if (auto* delegate = AppDelegate::shared()) delegate->updateKVStoreItems(notification);
        });
        return;
    }
    TLMirroredSettings::applyStoreChange(notification);
}

// Returns the controller's current engine by reference; it is empty while sync is off, and callers
// check for that.
const std::shared_ptr<TLCloudKitSyncManager>& AppDelegate::syncManager() const {
    return syncEngineController_->engine();
}
