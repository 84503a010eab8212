#pragma once
// The application's delegate: runs start-up once the event loop is going, owns
// the tray item, the 0.25 s tick and the main window controller, and carries
// the actions the tray menu, the hotkeys and the other windows reach. Main
// queue only; one instance per process, reached through shared().
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/NSTimerBlocks.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PlistValue.h"

class TLClipboardSync;
class TLCloudKitSyncManager;
struct TLHotkeyRow;
class TLPasteboard;
class TLPasteboardManager;
class TLSyncEngineController;
class TLTavloWindowController;
namespace store {
class Context;
}
namespace desktop {
class Menu;
class StatusItem;
class UserNotificationCenter;
}

class AppDelegate {
public:
    // The steps of start-up, in the order applicationDidFinishLaunching runs
    // them.
    enum class LaunchStep {
        ObserveStoreAndEmptyTemporaryDirectory,
        StartKits,
        AddFileLoggers,
        LogOperatingSystemVersion,
        CreateScriptsDirectory,
        RegisterForRemoteNotifications,
        WriteFirstRunSettings,
        FillInSettings,
        RegisterDefaultHotkeys,
        ObserveKeyValueStore,
        ObserveMenuBarIconSetting,
        CreateStatusItem,
        StartTick,
        TakePasteboardManager,
        MakeWindow,
        ShowWindow,
        RegisterHotkeys,
        ObserveActionsAndAppearance,
        ScheduleSyncStart,
        ObserveSyncSwitch,
        LogLaunchFinished,
    };

    // What start-up uses of the desktop and the core. Left empty, each is the
    // real one; tests hand in fakes.
    struct Environment {
        std::function<std::shared_ptr<desktop::StatusItem>(double length)> makeStatusItem;
        std::function<std::shared_ptr<TLPasteboardManager>()> pasteboardManager;
        // The clipboard the menu and its actions read and clear.
        std::function<std::shared_ptr<TLPasteboard>()> generalPasteboard;
        // Where the actions' notifications go; asked for on first use.
        std::function<std::shared_ptr<desktop::UserNotificationCenter>()> userNotificationCenter;
        std::function<std::shared_ptr<TLTavloWindowController>()> makeWindowController;
        std::function<void()> addFileLoggers;
        // Removes one entry of the temporary folder (a file, a link or a whole
        // folder) and reports why it could not.
        std::function<std::error_code(const std::filesystem::path&)> removeTemporaryItem;
        // Makes each new sync engine.
        std::function<std::shared_ptr<TLCloudKitSyncManager>()> makeSyncManager;
        // The main context the sync engine is bound to.
        std::function<std::shared_ptr<store::Context>()> managedObjectContext;
        // Told each start-up step as it begins.
        std::function<void(LaunchStep step)> trace;
    };

    static constexpr double kTickInterval = 0.25;
    static constexpr double kHiddenLaunchCloseDelay = 0.1;
    static constexpr double kSyncStartDelay = 1.0;
    static constexpr double kToggleFadeSeconds = 0.15;
    static constexpr double kStartupStatusItemLength = 26;
    static constexpr double kStatusItemLength = 36;

    explicit AppDelegate(Environment environment = {});
    virtual ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The delegate of the running application, null before one is made.
    static AppDelegate* shared();

    // Start-up, in its fixed order of steps.
    void applicationDidFinishLaunching();
    // A second launch, or another program, asked to see the application.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    // Nothing: what must outlive a quit is written by the store's and the
    // settings' own termination hooks.
    void applicationWillTerminate() {}
    void applicationDidRegisterForRemoteNotificationsWithDeviceToken(const foundation::Data& deviceToken);
    void applicationDidFailToRegisterForRemoteNotificationsWithError(const foundation::Error& error);
    // A push of the cloud: the zone changed. With sync on the engine fetches
    // the changes; with clipboard sync on another device's newest clipboard
    // group is then put on the clipboard. The payload is not read.
    void applicationDidReceiveRemoteNotification(const foundation::PlistValue::Dictionary& payload);

    // Tray item, menu and hotkey actions.
    void toggleApp();
    // Whether the desktop's active window is another program's (false when
    // it cannot tell).
    bool anotherProgramIsActive() const;
    // The hotkeys reach these through performHotkeyAction.
    void toggleAutoSave();
    void saveCurrentClipboard();
    void clearClipboard();
    void togglePlainText();
    void openHelpPage();
    void openPreferences();
    void openAboutWindow();
    void quitApp();
    void toggleMenuBarVisibility();
    void darkModeChanged();
    // Fills the tray menu "Lists"; it is built anew each time it opens.
    void buildStatusMenu(desktop::Menu& menu);

    // Start-up steps whose work belongs to the kits and the cloud.
    virtual void startKits();
    // Registers with the cloud's push channel (the device token is logged);
    // pushes then reach applicationDidReceiveRemoteNotification.
    virtual void registerForRemoteNotifications();
    // The hotkey table's defaults, registered for this launch only; a shortcut
    // the user stored wins over them.
    virtual void registerDefaultHotkeys();
    // Binds every row of the table anew from the stored values; a hotkey whose
    // shortcut did not change keeps its grab throughout.
    virtual void registerHotkeys();
    // What a row of the hotkey table is bound to: a press calls
    // performHotkeyAction with the row on the delegate of that moment.
    static std::function<void()> hotkeyAction(const TLHotkeyRow& row);
    // Every press of every row comes through here, the one place that turns
    // a kind of action into what it does. Tests override it to record.
    virtual void performHotkeyAction(const TLHotkeyRow& row);

    // The key-value store's changes reach the settings suite while sync is on.
    void observeKeyValueStore();
    // Runs on the main queue: a change announced on another thread is moved there.
    void updateKVStoreItems(const foundation::Notification& notification);

    // The sync engine's life (TLSyncEngineController): started 1 s after a
    // launch with sync on, made anew when sync is switched on, dropped once
    // it is off; null while sync is off.
    const std::shared_ptr<TLCloudKitSyncManager>& syncManager() const;

    std::shared_ptr<desktop::StatusItem> statusItem() const { return statusItem_; }
    TLTavloWindowController* tavloWindowController() const { return tavloWindowController_.get(); }
    const std::shared_ptr<NSTimerBlocks::Timer>& timer() const { return timer_; }

private:
    // The work of the launch steps that take more than a call or two.
    // Sets the key the crash kit reads as it starts (so before startKits).
    void enableCrashOnExceptions();
    // Returns whether the hide-at-launch key was stored before this launch
    // wrote anything: the launch that first writes it shows the window.
    bool writeFirstRunSettings();
    // After a first run's settings: a history already on disk keeps every
    // clipping (TLLaunchSettings::keepHistoryHeld).
    void keepHistoryHeld();
    void fillInSettings(bool hideKeyWasPresent);
    void startTick();
    void makeWindow();
    // Shown, or with hide-at-launch on (and stored before this launch) opened
    // invisibly and closed a moment later.
    void showWindow(bool hideKeyWasPresent);
    void observeActionsAndAppearance();
    void scheduleSyncStart();
    void observeSyncSwitch();

    void emptyTemporaryDirectory();
    void createStatusItem(double length);
    // The browser window's content.
    void makeClippingsPanel();
    void observe(const char* name, std::function<void()> action);
    // The user hears once when the history was set aside or stops reaching
    // the disk, and the status menu says so while it does not.
    void observeStoreTrouble();
    bool captureIsPaused() const;
    void notify(const std::string& title, const std::string& text);
    // The one notification centre of the shell and the panel (made on first use).
    std::shared_ptr<desktop::UserNotificationCenter> userNotificationCenter();
    std::shared_ptr<TLPasteboard> generalPasteboard();

    Environment environment_;
    std::shared_ptr<desktop::StatusItem> statusItem_;
    std::shared_ptr<desktop::Menu> statusMenu_;  // the status item's
    std::shared_ptr<TLSyncEngineController> syncEngineController_;
    std::shared_ptr<TLClipboardSync> clipboardSync_;
    std::shared_ptr<TLTavloWindowController> tavloWindowController_;
    std::shared_ptr<TLPasteboardManager> pasteboardManager_;
    std::shared_ptr<TLPasteboard> generalPasteboard_;
    std::shared_ptr<desktop::UserNotificationCenter> notificationCenter_;
    std::shared_ptr<NSTimerBlocks::Timer> timer_;
    std::vector<foundation::ObserverRegistration> observers_;
    bool launched_ = false;
    // What the status menu tells while writes of the history fail.
    std::optional<std::string> storeTrouble_;
    // Held weakly by this delegate's delayed work, which so ends with it.
    std::shared_ptr<AppDelegate*> self_ = std::make_shared<AppDelegate*>(this);
};
