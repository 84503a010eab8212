/*
 * Reads the cloud settings suite into a Configuration and fills gaps with defaults. It also
 * derives the account's identity digest and this device's persistent identifier. read() takes the
 * suite as it is at the moment of the call and caches nothing.
 */
#include "Configuration.h"

#include <mutex>

#include "ByteCodec.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/UserDefaults.h"

namespace cloud {

Configuration Configuration::read() {
    auto suite = foundation::UserDefaults::suite(kSuiteName);
    Configuration configuration;
    // An absent or empty back-end keeps the default, the embedded one.
    if (auto backend = suite->stringForKey(kBackendKey); backend && !backend->empty()) configuration.backend = *backend;
    configuration.account = suite->stringForKey(kAccountKey).value_or("");
    auto folder = suite->stringForKey(kFolderKey);
    configuration.folder = folder && !folder->empty() ? std::filesystem::path(*folder) : defaultFolder();
    configuration.connection = suite->stringForKey(kConnectionKey).value_or("");
    configuration.assetLimit = suite->integerForKey(kAssetLimitKey);
    // A zero or negative interval keeps the default of 60 seconds.
    if (const double interval = suite->doubleForKey(kPushCheckIntervalKey); interval > 0)
        configuration.pushCheckInterval = interval;
    return configuration;
}

std::string Configuration::accountIdentity() const {
    if (account.empty()) return {};
    const std::string place = backend == kEmbeddedBackend ? folder.string() : connection;
    // Newlines separate the parts, so the same account in two folders gives two different 64-digit
    // hex identities.
    return ByteCodec::sha256Hex(backend + '\n' + place + '\n' + account);
}

std::filesystem::path Configuration::defaultFolder() {
    return foundation::Paths::dataHome() / foundation::Paths::kApplicationFolder / "Cloud";
}

std::string Configuration::deviceIdentifier() {
    static std::mutex mutex;
    // The static mutex keeps two threads of one process from each making and writing a different
    // identifier.
    std::lock_guard lock(mutex);
    const auto folder = foundation::Paths::dataHome() / foundation::Paths::kApplicationFolder;
    const auto path = folder / "CloudDevice";
    if (auto data = foundation::Data::contentsOfFile(path, 64)) {
        std::string text = data.value().toString();
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        if (auto uuid = foundation::UUID::parse(text)) return uuid->string();
    }
    const std::string identifier = foundation::UUID::random().string();
    if (foundation::Paths::createDirectory(folder))
        (void)foundation::Data::fromString(identifier + "\n").writeToFile(path, 0600);
    return identifier;
}

}  // namespace cloud
