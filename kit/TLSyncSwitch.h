#pragma once
// Switching sync on and off as the Sync pane does it, kept apart from the
// pane's controls so the headless test device runs the same steps: the
// flags, the key-value store's merge, and the two ways of switching off
// (keep the data on this device and remove the zone, or keep it in the
// cloud and remove it here). Main queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace cloud {
class Container;
struct Configuration;
class UbiquitousKeyValueStore;
}  // namespace cloud
namespace store {
class Context;
}

class TLSyncSwitch {
public:
    // What the user is told when the account's zone went away.
    static constexpr const char* kZoneGoneTitle = "Tavlo - Sync Switched Off";
    static constexpr const char* kZoneGoneText =
        "The clippings were removed from the sync account, most likely because another computer stopped syncing "
        "with \"Keep on This Computer\". Sync is now off on this computer too, and every clipping and list is "
        "still here. To share them again, switch sync on in Preferences, Sync.";

    // What the user is told of an account chosen with tavlo-cloud use that
    // does not answer, or that leaves sync nothing to reach.
    static constexpr const char* kAccountWaitTitle = "Tavlo - Waiting for the Sync Account";
    static constexpr const char* kAccountOffTitle = "Tavlo - Sync Switched Off";
    // "The sync account <name> cannot be reached (<reason>). ..."
    static std::string accountWaitText(const std::string& account, const std::string& reason);
    // Why sync went off for an account of that status (cloud::Container's).
    static std::string accountOffText(int64_t status);

    // Sync, clipboard sync and its notifications on or off, synchronised.
    static void storeSyncFlags(bool on);
    // The three flags on, and no trim until the account's history limit is
    // read; posts TLUserDefaultsSyncEnabled.
    static void storeSwitchedOn();
    // The three flags off after the zone could not be made, with the change
    // token, the ubiquity identifier and the pending deletions removed.
    static void storeSwitchedOff();

    // Takes the recent searches and the copy templates (the store's, then
    // each local one whose format the store lacks) from the store; the merged
    // templates go back to the store. The history limit is settled with the
    // account (TLAccountHistoryLimit): the larger of the two stays.
    static void mergeFromKeyValueStore(cloud::UbiquitousKeyValueStore& store);

    // The account the stored sync state belongs to. accountMoved answers
    // whether another account is configured now (tavlo-cloud use) than the
    // one noted; with none noted it notes the configured one and answers NO.
    // noteAccount notes the configured one.
    static bool accountMoved();
    static void noteAccount();
    // Forgets what ties this device to an account's zone: the change token,
    // the pending deletions and every list's, clipping's and asset's record,
    // each marked for upload, so the next switch-on sends them all. Nothing
    // local is deleted. Main queue.
    static void forgetAccount(const std::shared_ptr<store::Context>& mainContext);
    // The zone went away while sync was on (another computer chose "Keep on
    // This Computer", or the account was emptied): the history stays, sync
    // is switched off so nothing is sent against that choice, every record
    // is forgotten, TLSyncManagerZoneGoneNotification tells the user why
    // and TLSyncManagerDidDisableSyncNotification lets the engine go. Main queue.
    static void zoneWentAway(const std::shared_ptr<store::Context>& mainContext);
    // Another account was chosen while sync is on: like switching sync on with
    // it. The old account's state is forgotten, the flags go on and, once the
    // account answers (finishAccountSwitchOn), the key-value store is merged
    // and TLSyncManagerEnableSyncNotification makes an engine that makes the
    // zone when missing and reconciles, which sends the whole history. Main
    // queue.
    static void followAccountMove(const std::shared_ptr<cloud::Container>& container,
                                  const std::shared_ptr<store::Context>& mainContext,
                                  std::shared_ptr<cloud::UbiquitousKeyValueStore> store);
    // Whether a switch-on with a newly chosen account still waits for that
    // account to answer (kept over a restart).
    static bool accountPending();
    // Asks the chosen account for its status and, once it answers available,
    // carries out the switch-on. One that cannot be reached is asked again
    // after the uploads' retry delay, as in any outage, and said once: the
    // TLSyncManagerAccountNoticeNotification and, for the Sync pane,
    // TLUserDefaultsSyncAccountNotice name the account and the reason. An
    // account there is none of, or one that refuses this device, switches
    // sync off, and the person is told the same two ways. Main queue.
    static void finishAccountSwitchOn(const std::shared_ptr<cloud::Container>& container,
                                      std::shared_ptr<cloud::UbiquitousKeyValueStore> store);

    // "Keep on This Computer": deletes the record zone; once that succeeded, on the
    // main queue, switches everything off, calls switchedOff, posts
    // TLSyncManagerDidDisableSyncNotification and forgets every object's
    // record, so switching on again uploads them all. A failed deletion
    // changes nothing. completion (main queue) tells whether it was deleted.
    static void keepOnThisMac(const std::shared_ptr<cloud::Container>& container,
                              const std::shared_ptr<store::Context>& mainContext, std::function<void()> switchedOff,
                              std::function<void(bool deleted)> completion = nullptr);
    // "Keep in Account": switches everything off, calls switchedOff, posts
    // TLSyncManagerDidDisableSyncNotification, deletes every list, clipping,
    // asset and asset file here, and this device's subscriptions (the other
    // devices keep theirs). The zone and its records stay.
    static void keepOnICloud(const std::shared_ptr<cloud::Container>& container,
                             const std::shared_ptr<store::Context>& mainContext, std::function<void()> switchedOff);
};
