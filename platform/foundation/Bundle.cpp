/*
 * Finds and describes the application bundle: a folder with an Info.plist either directly inside
 * it or under Contents, with resources beside that file or in Contents/Resources. main builds the
 * process-wide bundle once, under a mutex, from the path findMainBundlePath chooses, and
 * setMainBundlePath replaces or clears it. The Info.plist is read once when the bundle is created,
 * and every accessor reads from that stored dictionary.
 */
#include "Bundle.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "Data.h"
#include "PropertyList.h"

namespace foundation {

namespace {

// Info.plist files are small; anything larger is not one.
constexpr size_t kMaxInfoPlistBytes = 1 << 20;

// Both live as long as the process, never destroyed at its exit: a thread of
// the cloud layer or a queue still finishing work while the process exits
// reads the main bundle.
std::mutex& mainMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::shared_ptr<Bundle>& mainBundle() {
    static auto* bundle = new std::shared_ptr<Bundle>;
    return *bundle;
}

bool isFile(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

bool isBundleFolder(const std::filesystem::path& path) {
    return isFile(path / "Contents" / "Info.plist") || isFile(path / "Info.plist");
}

std::filesystem::path findMainBundlePath() {
    // The search order is a non-empty TAVLO_BUNDLE, then the bundle whose Contents/MacOS holds the
    // executable, then a Tavlo.app beside it, then the fallback at the end.
    if (const char* env = std::getenv("TAVLO_BUNDLE"); env && env[0]) return env;
    std::error_code ec;
    // On Linux this link names the running executable. If it cannot be read, exe stays empty.
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        std::filesystem::path macos = exe.parent_path();
        if (macos.filename() == "MacOS" && macos.parent_path().filename() == "Contents") {
            std::filesystem::path bundle = macos.parent_path().parent_path();
            if (isBundleFolder(bundle)) return bundle;
        }
        std::filesystem::path beside = exe.parent_path() / "Tavlo.app";
        if (isBundleFolder(beside)) return beside;
    }
#ifdef TAVLO_SOURCE_RESOURCES
    return TAVLO_SOURCE_RESOURCES;
#else
    return exe.parent_path();
#endif
}

}  // namespace

std::shared_ptr<Bundle> Bundle::withPath(const std::filesystem::path& path) {
    std::shared_ptr<Bundle> bundle(new Bundle());
    bundle->bundlePath_ = path;
    std::error_code ec;
    // A bundle counts as packaged exactly when a Contents folder exists, whether or not that
    // folder holds an Info.plist.
    bundle->packaged_ = std::filesystem::is_directory(path / "Contents", ec);
    std::filesystem::path infoPath;
    if (bundle->packaged_) {
        bundle->resourcePath_ = path / "Contents" / "Resources";
        infoPath = path / "Contents" / "Info.plist";
    } else {
        bundle->resourcePath_ = path;
        infoPath = path / "Info.plist";
    }
    auto data = Data::contentsOfFile(infoPath, kMaxInfoPlistBytes);
    if (data.ok()) {
        auto info = PropertyList::read(data.value().span());
        // A missing, oversized or unreadable Info.plist, or one whose top level is not a
        // dictionary, leaves info_ to the fallback that follows.
        if (info.ok() && info.value().asDictionary()) bundle->info_ = std::move(info).value();
    }
    // After this line info_ is always a dictionary, so the lookups below need not check its kind.
    if (!bundle->info_.asDictionary()) bundle->info_ = PlistValue(PlistValue::Dictionary{});
    return bundle;
}

std::shared_ptr<Bundle> Bundle::main() {
    std::lock_guard lock(mainMutex());
    // The bundle is built on first use, and later calls return that same bundle until
    // setMainBundlePath changes it.
    if (!mainBundle()) mainBundle() = withPath(findMainBundlePath());
    return mainBundle();
}

void Bundle::setMainBundlePath(const std::filesystem::path& path) {
    std::lock_guard lock(mainMutex());
    // An empty path clears the bundle so the next call to main() searches again.
    mainBundle() = path.empty() ? nullptr : withPath(path);
}

std::filesystem::path Bundle::executableFolder() const {
    // An unpackaged bundle has no executable folder and gives an empty path.
    return packaged_ ? bundlePath_ / "Contents" / "MacOS" : std::filesystem::path();
}

PlistValue Bundle::objectForInfoDictionaryKey(const std::string& key) const {
    const PlistValue* value = info_.get(key);
    return value ? *value : PlistValue();
}

std::string Bundle::bundleIdentifier() const {
    const PlistValue* value = info_.get("CFBundleIdentifier");
    return value && value->asString() ? *value->asString() : std::string();
}

std::string Bundle::applicationGroupIdentifier() const {
    const PlistValue* value = info_.get("TLApplicationGroupIdentifier");
    if (value && value->asString() && !value->asString()->empty()) return *value->asString();
    // Without a key of its own, the group is derived from the identifier; an empty identifier
    // gives "group.".
    return "group." + bundleIdentifier();
}

std::optional<std::filesystem::path> Bundle::pathForResource(const std::string& name, const std::string& type,
                                                             const std::string& subfolder) const {
    // A slash in name or type is refused, so each stays a single path component.
    if (name.empty() || name.find('/') != std::string::npos || type.find('/') != std::string::npos) return std::nullopt;
    std::filesystem::path folder = subfolder.empty() ? resourcePath_ : resourcePath_ / subfolder;
    std::filesystem::path candidate = folder / (type.empty() ? name : name + "." + type);
    std::error_code ec;
    // Any existing entry counts, a folder as well as a file, and a filesystem error counts as
    // absent.
    if (std::filesystem::exists(candidate, ec)) return candidate;
    return std::nullopt;
}

}  // namespace foundation
