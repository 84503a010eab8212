/*
 * Holds the process-wide choice of trust anchors behind one mutex: either the OpenSSL default
 * paths or an explicit list. copyDefaultStore builds an X509 store for the current choice on first
 * use and caches it. Changing the anchors drops the cache, so the next call rebuilds it.
 * newDefaultStoreWith builds a new, uncached store with extra anchors on top.
 */
#include "platform/net/TrustStore.h"

#include <mutex>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace net {

namespace {

struct State {
    std::mutex mutex;
    std::optional<std::vector<Certificate>> override;
    X509_STORE* shared = nullptr;  // built on first use for the current anchors
};

State& state() {
    static State* s = new State;  // outlives every network thread at exit
    return *s;
}

X509_STORE* buildStore(const std::optional<std::vector<Certificate>>& override, const std::vector<Certificate>& extra) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    // An override, even an empty one, replaces the system default paths entirely.
    if (override) {
        // A failure to add a certificate, such as a duplicate, is ignored.
        for (const Certificate& c : *override) X509_STORE_add_cert(store, c.x509());
    } else {
        X509_STORE_set_default_paths(store);
    }
    for (const Certificate& c : extra) X509_STORE_add_cert(store, c.x509());
    return store;
}

}  // namespace

void TrustStore::setDefaultAnchors(std::vector<Certificate> anchors) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.override = std::move(anchors);
    // Drops only the cache's reference; stores already handed out keep their own.
    X509_STORE_free(s.shared);
    s.shared = nullptr;
}

void TrustStore::useSystemAnchors() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.override.reset();
    X509_STORE_free(s.shared);
    s.shared = nullptr;
}

std::optional<std::vector<Certificate>> TrustStore::defaultAnchorsOverride() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.override;
}

x509_store_st* TrustStore::copyDefaultStore() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.shared) s.shared = buildStore(s.override, {});
    // Each caller gets its own reference and must release it with X509_STORE_free. If building
    // fails, the caller gets null and the next call tries again.
    if (s.shared) X509_STORE_up_ref(s.shared);
    return s.shared;
}

x509_store_st* TrustStore::newDefaultStoreWith(const std::vector<Certificate>& extraAnchors) {
    // The override is copied under the lock and the store is built outside it; the caller owns the
    // new store.
    return buildStore(defaultAnchorsOverride(), extraAnchors);
}

}  // namespace net
