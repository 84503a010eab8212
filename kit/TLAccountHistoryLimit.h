#pragma once
// One history limit for the account. A trim's deletions reach every device,
// so with a limit per device the smallest one would decide for all; the
// account's key-value store therefore holds the limit.
//
// The account's limit goes down only when a person lowers it: the General
// pane writes the limit together with kChosenStoreKey holding the same
// number. Every other limit a device gives the account (its own when the
// account has none, or when the account's is smaller and no person chose
// it) is a merge: the larger stays, and the mark goes. So a device takes a
// smaller account limit only when the mark equals it; a plain number (a
// peer that writes no mark, or a device's merge) never trims anything, and
// the order in which devices start changes nothing.
//
// Switching sync on (and pointing the device at another account, which
// switches on again) never deletes a clipping: the larger of the two limits
// stays, whoever chose the smaller, and until the account has been read the
// history is not trimmed at all. A launch with sync on holds the trim the
// same way until the account's limit is settled, after the store has met the
// account: the settings file may hold a limit no person chose here (a
// restored backup, a copied file), and a trim to it would reach every
// device. Until then another device's change of the limit is left to that
// settling. Main queue.

#include <cstdint>

namespace cloud {
class UbiquitousKeyValueStore;
}

class TLAccountHistoryLimit {
public:
    // Settings suite key: true from switching sync on until the account's
    // limit has been read; kept over a restart.
    static constexpr const char* kAwaitingAccountKey = "TLUserDefaultsHistoryLimitAwaitsAccount";
    // Key-value store key: the limit a person chose, while the account's limit
    // is that choice.
    static constexpr const char* kChosenStoreKey = "TLUserDefaultsClipboardSizeChosen";

    // Sync is being switched on: no trim until the account's limit is read.
    static void awaitAccount();
    // Whether the history must not be trimmed now: sync is on and the
    // account's limit has not been read since it was switched on or since
    // this launch.
    static bool holdsTrim();
    // A launch with sync on, before anything trims: no trim, and another
    // device's change of the limit waits, until settle() (called by the
    // launch once the sync engine exists) has read the account.
    static void launching();
    // Whether the limit coming in from the store is left to settle(): after
    // switching on or at launch, until the account has been read.
    static bool settling();
    // The user chose a limit with sync on: it is the account's from now on
    // (TLMirroredSettings::write gives the store the limit and its mark), and
    // the waits end.
    static void chosen();

    // Exchanges with the account (off the main queue for a store kept on a
    // back-end), then on the main queue, while sync is on, merges the two
    // limits (above): the account gets this device's when it has none or
    // when the larger is this device's and no person chose the account's
    // (always when switching on); otherwise a different account limit is
    // taken. The waits end and TLUserDefaultsClipboardSize is posted, so the
    // history is trimmed to the agreed limit. An account out of reach is tried
    // again 30 s later while the wait lasts, and nothing is trimmed meanwhile.
    // A call while an exchange is under way is left to that one.
    static void settle(cloud::UbiquitousKeyValueStore& store);

    // The limit the history is trimmed to: with sync on never below the
    // account's, so a smaller limit that reached the settings file by any
    // other way than a person's choice (the file replaced while Tavlo runs)
    // deletes nothing the account keeps; the settling brings the file back
    // to the agreed limit.
    static int64_t inForce(int64_t own);

    // Another device changed the account's limit (or its mark), the store
    // already holding the new value: the same merge as settle() without an
    // exchange; answers whether this device took the account's limit.
    static bool accountChanged(cloud::UbiquitousKeyValueStore& store);
};
