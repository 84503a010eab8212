#pragma once
// One history limit for the account. A trim's deletions reach every device,
// so with a limit per device the smallest one would decide for all; the
// account's key-value store therefore holds the limit, and this device's
// goes there whenever the account has none (a limit set while sync was off
// included). Switching sync on never deletes a clipping: when the account's
// limit is the lower one, both keep this device's, and until the account
// has been read after switching on, the history is not trimmed at all (the
// first exchange with the account may come long after the switch, or carry
// another device's smaller limit that this device never chose). Main queue.

namespace cloud {
class UbiquitousKeyValueStore;
}

class TLAccountHistoryLimit {
public:
    // Settings suite key: true from switching sync on until the account's
    // limit has been read; kept over a restart.
    static constexpr const char* kAwaitingAccountKey = "TLUserDefaultsHistoryLimitAwaitsAccount";

    // Sync is being switched on: no trim until the account's limit is read.
    static void awaitAccount();
    // Whether the history must not be trimmed now: sync is on and the
    // account's limit has not been read since it was switched on.
    static bool holdsTrim();
    // The user chose a limit with sync on: it is the account's from now on,
    // and the wait ends.
    static void chosen();

    // Exchanges with the account (off the main queue for a store kept on a
    // back-end), then on the main queue, while sync is on: with no limit in
    // the account, this device's goes there; after switching on, a lower
    // account limit gives way to this device's; otherwise the account's is
    // taken. The wait ends and TLUserDefaultsClipboardSize is posted, so the
    // history is trimmed to the agreed limit. An account out of reach is
    // tried again 30 s later while the wait lasts. A call while an exchange
    // is under way is left to that one; without a limit here and no wait,
    // nothing is exchanged (the store's own exchanges bring the account's).
    static void settle(cloud::UbiquitousKeyValueStore& store);
};
