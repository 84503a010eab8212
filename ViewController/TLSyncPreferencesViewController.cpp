/*
 * Mirrors the sync settings in four check boxes and a status label, rereading them through
 * viewWillAppear() on each show, on a zone-gone notification and after a switch-off finishes.
 * Switching on checks the account status asynchronously, merges the key-value store, sets
 * TLUserDefaultsSyncEnabled, posts TLSyncManagerEnableSyncNotification and listens for a single
 * success or failure reply; switching off asks in a sheet whether to keep the data here or on the
 * account. Notification handlers and queued blocks capture a weak copy of alive_, which the
 * destructor sets false, and do their widget work on the main queue. The constructor gives
 * defaults for the container, store and context functions, but not for syncManager.
 */
#include "TLSyncPreferencesViewController.h"

#include <QCheckBox>
#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include "kit/TLCloudKitSyncManager.h"
#include "kit/TLDatabaseManager.h"
#include "kit/TLSettings.h"
#include "kit/TLSyncSwitch.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/cloud/Container.h"
#include "platform/cloud/UbiquitousKeyValueStore.h"
#include "platform/desktop/Alert.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/UserDefaults.h"

TLSyncPreferencesViewController::TLSyncPreferencesViewController(Environment environment, QWidget* parent)
    : QWidget(parent), environment_(std::move(environment)),
      syncButton_(new QCheckBox(QString::fromUtf8(kSyncButtonTitle), this)),
      clipboardSyncButton_(new QCheckBox(QStringLiteral("Sync the clipboard between devices"), this)),
      notificationButton_(new QCheckBox(QStringLiteral("Show a notification when the clipboard is synced"), this)),
      showTextInNotificationButton_(
          new QCheckBox(QStringLiteral("Show the clipboard's content in the notification"), this)),
      lastSyncDateLabel_(new QLabel(this)), syncNowButton_(new QPushButton(QStringLiteral("Sync Now"), this)) {
    setObjectName(QStringLiteral("Sync"));
    // Filled in here so later calls through these functions never meet an empty function;
    // syncManager has no default and is checked in syncNow().
    if (!environment_.container) environment_.container = [] { return cloud::Container::defaultContainer(); };
    if (!environment_.keyValueStore)
        environment_.keyValueStore = [] { return cloud::UbiquitousKeyValueStore::defaultStore(); };
    if (!environment_.managedObjectContext)
        environment_.managedObjectContext = [] { return TLDatabaseManager::sharedManager()->managedObjectContext(); };
    lastSyncDateLabel_->setObjectName(QStringLiteral("lastSyncDateLabel"));
    lastSyncDateLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A status can be a sentence or two (why sync waits for an account): it
    // wraps within the pane instead of widening the window past the screen.
    lastSyncDateLabel_->setWordWrap(true);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(syncButton_);
    auto* clipboard = new QVBoxLayout;
    clipboard->setContentsMargins(20, 0, 0, 0);
    clipboard->addWidget(clipboardSyncButton_);
    auto* notifications = new QVBoxLayout;
    notifications->setContentsMargins(20, 0, 0, 0);
    notifications->addWidget(notificationButton_);
    notifications->addWidget(showTextInNotificationButton_);
    clipboard->addLayout(notifications);
    layout->addLayout(clipboard);
    layout->addSpacing(12);
    auto* status = new QHBoxLayout;
    status->addWidget(lastSyncDateLabel_, 1);
    status->addWidget(syncNowButton_);
    layout->addLayout(status);
    layout->addStretch(1);

    connect(syncButton_, &QCheckBox::clicked, this, [this] { toggleSync(); });
    connect(clipboardSyncButton_, &QCheckBox::clicked, this, [this] { toggleClipboardSync(); });
    connect(notificationButton_, &QCheckBox::clicked, this, [this] { toggleNotification(); });
    connect(showTextInNotificationButton_, &QCheckBox::clicked, this, [this] { toggleShowTextInNotification(); });
    connect(syncNowButton_, &QPushButton::clicked, this, [this] { syncNow(); });

    // syncError() itself hops to the main queue.
    observe(
        TLSyncErrorNotification, [this](const foundation::Notification& n) { syncError(n); }, errorToken_);
    // Sync switched off because the account's zone went away: the box follows.
    std::weak_ptr<bool> alive = alive_;
    observe(
        TLSyncManagerZoneGoneNotification,
        [this, alive](const foundation::Notification&) {
            // The handler may run off the main thread, so the reread is queued to the main queue
            // and checks alive there.
            dispatch::Queue::main()->async([this, alive] {
                if (auto held = alive.lock(); held && *held) viewWillAppear();
            });
        },
        zoneGoneToken_);
    // Fills the controls before the first show.
    viewWillAppear();
}

TLSyncPreferencesViewController::~TLSyncPreferencesViewController() {
    *alive_ = false;
    auto& center = foundation::NotificationCenter::defaultCenter();
    // A zero token was never registered and is skipped.
    for (auto token : {errorToken_, statusToken_, didEnableToken_, enableErrorToken_, zoneGoneToken_})
        if (token) center.removeObserver(token);
}

void TLSyncPreferencesViewController::observe(const char* name,
                                              std::function<void(const foundation::Notification&)> handler,
                                              foundation::NotificationCenter::Token& token) {
    // A null sender observes the name from any sender.
    token = foundation::NotificationCenter::defaultCenter().addObserver(name, nullptr, std::move(handler));
}

void TLSyncPreferencesViewController::showEvent(QShowEvent* event) {
    viewWillAppear();
    QWidget::showEvent(event);
}

void TLSyncPreferencesViewController::viewWillAppear() {
    auto suite = TLSettings();
    const bool sync = suite->boolForKey(TLUserDefaultsSyncEnabled);
    const bool clipboard = suite->boolForKey(TLUserDefaultsClipboardSync);
    const bool notification = suite->boolForKey(TLUserDefaultsShowClipboardSyncPushNotifications);
    const bool content = suite->boolForKey(TLUserDefaultsShowClipboardContentInNotification);
    syncButton_->setChecked(sync);
    // With sync on, the notification box needs clipboard sync and the content box needs both: sync
    // on with clipboard off shows both boxes with their stored values, disabled.
    if (sync) {
        clipboardSyncButton_->setChecked(clipboard);
        notificationButton_->setChecked(notification);
        showTextInNotificationButton_->setChecked(content);
        clipboardSyncButton_->setEnabled(true);
        notificationButton_->setEnabled(clipboard);
        showTextInNotificationButton_->setEnabled(clipboard && notification);
        syncNowButton_->setEnabled(true);
        // No status text, so the label shows the last sync date.
        showStatus(std::nullopt);
    } else {
        // Sync off: the sub-boxes show unchecked and disabled, while their stored keys stay as
        // they are.
        for (QCheckBox* box : {clipboardSyncButton_, notificationButton_, showTextInNotificationButton_}) {
            box->setChecked(false);
            box->setEnabled(false);
        }
        syncNowButton_->setEnabled(false);
        lastSyncDateLabel_->setText(QString::fromUtf8(kNotEnabledText));
    }
    // Why sync waits for the account chosen, or why it went off.
    if (auto notice = suite->stringForKey(TLUserDefaultsSyncAccountNotice))
        lastSyncDateLabel_->setText(QString::fromStdString(*notice));
    // The status observer is registered only on the first call; later calls find the token set.
    if (!statusToken_) {
        observe(
            TLShowSyncStatusNotification,
            [this, alive = std::weak_ptr<bool>(alive_)](const foundation::Notification& n) {
                std::optional<std::string> text;
                // A payload that is not a string leaves text empty, and showStatus() then shows
                // the last sync date.
                if (const auto* value = n.valueAs<std::string>()) text = *value;
                dispatch::Queue::main()->async([this, alive, text] {
                    if (auto held = alive.lock(); held && *held) showStatus(text);
                });
            },
            statusToken_);
    }
}

std::string TLSyncPreferencesViewController::lastSyncedText(const std::optional<double>& secondsSince1970) {
    if (!secondsSince1970) return "Last Synced: Never";
    // Seconds become milliseconds; the fraction of a millisecond is truncated.
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(qint64(*secondsSince1970 * 1000));
    // Formatted in the system locale's short format.
    return "Last Synced: " + QLocale::system().toString(date, QLocale::ShortFormat).toStdString();
}

void TLSyncPreferencesViewController::showStatus(const std::optional<std::string>& status) {
    if (status) {
        lastSyncDateLabel_->setText(QString::fromStdString(*status));
        return;
    }
    std::optional<double> seconds;
    if (auto date = TLSettings()->dateForKey(TLUserDefaultsLastSyncDate)) seconds = date->timeIntervalSince1970();
    lastSyncDateLabel_->setText(QString::fromStdString(lastSyncedText(seconds)));
}

void TLSyncPreferencesViewController::toggleSync() {
    // The box already shows the new state when clicked is emitted.
    if (syncButton_->isChecked()) startiCloudSync();
    else stopiCloudSync();
}

desktop::Alert& TLSyncPreferencesViewController::newAlert() {
    // The previous sheet is withdrawn first, so at most one shows at a time.
    if (alert_) alert_->withdraw();
    alert_ = std::make_unique<desktop::Alert>();
    return *alert_;
}

void TLSyncPreferencesViewController::startiCloudSync() {
    // Stored as on and the controls reread before the account check; a failed check turns the
    // flags back off.
    TLSyncSwitch::storeSwitchedOn();
    viewWillAppear();
    auto container = environment_.container();
    // With no container, nothing past the stored switch-on happens.
    if (!container) return;
    std::weak_ptr<bool> alive = alive_;
    // The reply may come off the main thread, so its handling is queued to the main queue.
    container->accountStatus([this, alive](int64_t status, std::optional<cloud::Error> error) {
        dispatch::Queue::main()->async([this, alive, status, error] {
            auto held = alive.lock();
            if (!held || !*held) return;
            if (status != cloud::Container::kAvailable) {
                // Nothing stays half on: the flags go back off with the box.
                TLSyncSwitch::storeSyncFlags(false);
                viewWillAppear();
                desktop::Alert& alert = newAlert();
                alert.setMessageText(kAccountAlertMessage);
                // Informative text per status; any other unavailable status gets only the message.
                if (status == cloud::Container::kCouldNotDetermine)
                    alert.setInformativeText(
                        foundation::format(kCouldNotDetermineText, error ? error->description : std::string()));
                else if (status == cloud::Container::kRestricted) alert.setInformativeText(kRestrictedText);
                else if (status == cloud::Container::kNoAccount) alert.setInformativeText(kNoAccountText);
                alert.addButtonWithTitle("OK");
                // The completion ignores which button closed the sheet.
                alert.beginSheetModalForWindow(window(), [](int) {});
                return;
            }
            // Values from the key-value store are merged before the enabled flag is written.
            if (auto store = environment_.keyValueStore()) TLSyncSwitch::mergeFromKeyValueStore(*store);
            auto suite = TLSettings();
            suite->setBool(true, TLUserDefaultsSyncEnabled);
            suite->synchronize();
            // Drops any earlier enable observers, so a second switch-on does not leave two pairs
            // listening.
            stopObservingEnable();
            // Wraps a member function as a notification handler that hops to the main queue and
            // checks alive first.
            auto onMain = [this, alive](void (TLSyncPreferencesViewController::*handler)()) {
                return [this, alive, handler](const foundation::Notification&) {
                    dispatch::Queue::main()->async([this, alive, handler] {
                        if (auto held = alive.lock(); held && *held) (this->*handler)();
                    });
                };
            };
            observe(TLSyncManagerDidEnableSyncNotification, onMain(&TLSyncPreferencesViewController::syncEnabled),
                    didEnableToken_);
            observe(TLSyncManagerEnableSyncErrorNotification,
                    onMain(&TLSyncPreferencesViewController::enableSyncFailed), enableErrorToken_);
            // Posted only after both observers are registered, so the reply cannot arrive
            // unobserved.
            foundation::NotificationCenter::defaultCenter().post(TLSyncManagerEnableSyncNotification);
        });
    });
}

void TLSyncPreferencesViewController::stopiCloudSync() {
    desktop::Alert& alert = newAlert();
    alert.setMessageText(kSwitchOffMessage);
    alert.setInformativeText(kSwitchOffInformation);
    alert.addButtonWithTitle(kKeepOnThisMacTitle);
    alert.addButtonWithTitle(kCancelTitle);
    alert.addButtonWithTitle(kKeepOnICloudTitle);
    // Each way off deletes: the account's copy, or this computer's. Return
    // and Space cancel; only a click or Alt+C or Alt+A chooses.
    alert.setDestructiveButton(0, 'c');
    alert.setDestructiveButton(2, 'a');
    std::weak_ptr<bool> alive = alive_;
    // First button keeps the data on this computer, third keeps it on the account; Cancel or any
    // other response checks the box again, since the click had already unchecked it.
    alert.beginSheetModalForWindow(window(), [this, alive](int response) {
        auto held = alive.lock();
        if (!held || !*held) return;
        if (response == desktop::Alert::kFirstButtonReturn) keepOnThisMac();
        else if (response == desktop::Alert::kFirstButtonReturn + 2) keepOnICloud();
        else syncButton_->setChecked(true);
    });
}

void TLSyncPreferencesViewController::keepOnThisMac() {
    auto container = environment_.container();
    if (!container) return;
    std::weak_ptr<bool> alive = alive_;
    // The completion rereads the settings only while the pane is alive.
    TLSyncSwitch::keepOnThisMac(container, environment_.managedObjectContext(), [this, alive] {
        if (auto held = alive.lock(); held && *held) viewWillAppear();
    });
}

void TLSyncPreferencesViewController::keepOnICloud() {
    auto container = environment_.container();
    if (!container) return;
    // Same path as keepOnThisMac() through keepOnICloud, with the settings reread when it
    // finishes.
    TLSyncSwitch::keepOnICloud(container, environment_.managedObjectContext(), [this] { viewWillAppear(); });
}

void TLSyncPreferencesViewController::toggleClipboardSync() {
    auto suite = TLSettings();
    const bool on = clipboardSyncButton_->isChecked();
    suite->setBool(on, TLUserDefaultsClipboardSync);
    // Turning clipboard sync on also turns notifications on and enables the content box, whose
    // stored value is left as it is.
    if (on) {
        suite->setBool(true, TLUserDefaultsShowClipboardSyncPushNotifications);
        notificationButton_->setChecked(true);
        notificationButton_->setEnabled(true);
        showTextInNotificationButton_->setEnabled(true);
    } else {
        // Turning it off clears both dependent keys and their boxes.
        suite->setBool(false, TLUserDefaultsShowClipboardSyncPushNotifications);
        suite->setBool(false, TLUserDefaultsShowClipboardContentInNotification);
        for (QCheckBox* box : {notificationButton_, showTextInNotificationButton_}) {
            box->setChecked(false);
            box->setEnabled(false);
        }
    }
    suite->synchronize();
    // The key's name is posted as the notification name, for listeners of that setting.
    foundation::NotificationCenter::defaultCenter().post(TLUserDefaultsClipboardSync);
}

void TLSyncPreferencesViewController::toggleNotification() {
    auto suite = TLSettings();
    const bool on = notificationButton_->isChecked();
    suite->setBool(on, TLUserDefaultsShowClipboardSyncPushNotifications);
    showTextInNotificationButton_->setEnabled(on);
    // Toggling notifications either way resets the content setting to false.
    showTextInNotificationButton_->setChecked(false);
    suite->setBool(false, TLUserDefaultsShowClipboardContentInNotification);
    suite->synchronize();
    foundation::NotificationCenter::defaultCenter().post(TLUserDefaultsShowClipboardSyncPushNotifications);
}

void TLSyncPreferencesViewController::toggleShowTextInNotification() {
    auto suite = TLSettings();
    suite->setBool(showTextInNotificationButton_->isChecked(), TLUserDefaultsShowClipboardContentInNotification);
    suite->synchronize();
    foundation::NotificationCenter::defaultCenter().post(TLUserDefaultsShowClipboardContentInNotification);
}

void TLSyncPreferencesViewController::syncNow() {
    // Without a syncManager function, Sync Now does nothing.
    if (!environment_.syncManager) return;
    if (auto engine = environment_.syncManager()) engine->runCloudKitDiagnostics();
}

void TLSyncPreferencesViewController::syncError(const foundation::Notification& notification) {
    // A payload that is not a foundation::Error is ignored; a copy goes into the queued block.
    const auto* error = notification.valueAs<foundation::Error>();
    if (!error) return;
    std::weak_ptr<bool> alive = alive_;
    dispatch::Queue::main()->async([this, alive, error = *error] {
        auto held = alive.lock();
        if (!held || !*held) return;
        desktop::Alert& alert = newAlert();
        alert.setMessageText(error.localizedDescription());
        alert.addButtonWithTitle("OK");
        alert.beginSheetModalForWindow(window(), [](int) {});
    });
}

void TLSyncPreferencesViewController::stopObservingEnable() {
    auto& center = foundation::NotificationCenter::defaultCenter();
    // Each token is removed and then zeroed, so the destructor and later calls skip it.
    for (auto* token : {&didEnableToken_, &enableErrorToken_}) {
        if (*token) center.removeObserver(*token);
        *token = 0;
    }
}

void TLSyncPreferencesViewController::enableSyncFailed() {
    stopObservingEnable();
    // A failed enable stores sync as off and rereads, so the box unchecks.
    TLSyncSwitch::storeSwitchedOff();
    viewWillAppear();
}

// On success only the listening stops: each enable attempt takes one reply.
void TLSyncPreferencesViewController::syncEnabled() { stopObservingEnable(); }
