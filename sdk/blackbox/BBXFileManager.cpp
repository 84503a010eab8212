/*
 * Lays out one bundle's report tree under the caches folder and moves report folders between its
 * stage directories. Every path is built on demand from rootPath_, which the constructor sets
 * once; the object holds no other state. Listing goes through contentsOfDirectory, and the
 * enumerate, remove-contents and move-items helpers all build on it, so they share its hidden-name
 * filter and name order. Creation, removal and moves use std::error_code overloads and raw POSIX
 * calls, and they report a failure as one system-log line and a false or empty result.
 */
#include "sdk/blackbox/BBXFileManager.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/foundation/Error.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/SystemLog.h"
#include "sdk/beacon/BCNApplication.h"
#include "sdk/blackbox/BBXInternalReport.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned kDirectoryMode = 0700;

// Wraps an errno value as a POSIX-domain foundation::Error with strerror's text. The path is added
// under NSFilePath only when one is given, so log lines name the file.
foundation::Error posixError(int code, const std::string& path) {
    foundation::Error error("NSPOSIXErrorDomain", code, std::strerror(code));
    if (!path.empty()) error.userInfo["NSFilePath"] = path;
    return error;
}

std::string join(const std::string& folder, const char* name) { return (fs::path(folder) / name).string(); }

}  // namespace

// With a bundle that has no identifier the namespace is empty, and appending it leaves the root as
// the com.blackbox.data folder itself.
BBXFileManager::BBXFileManager(const std::shared_ptr<foundation::Bundle>& bundle)
    : rootPath_((foundation::Paths::caches() / "com.blackbox.data" / pathNamespace(bundle)).string()) {}

std::string BBXFileManager::pathNamespace(const std::shared_ptr<foundation::Bundle>& bundle) {
    return BCNApplicationGetEscapedBundleIdentifier(bundle).value_or("");
}

// Each stage path is rebuilt from rootPath_ on every call, for example root/v3/active. Nothing is
// cached or checked for existence.
std::string BBXFileManager::structurePath() const { return join(rootPath_, "v3"); }
std::string BBXFileManager::activePath() const { return join(structurePath(), "active"); }
std::string BBXFileManager::pendingPath() const { return join(structurePath(), "pending"); }
std::string BBXFileManager::processingPath() const { return join(structurePath(), "processing"); }
std::string BBXFileManager::preparedPath() const { return join(structurePath(), "prepared"); }
std::vector<std::string> BBXFileManager::activePathContents() const { return contentsOfDirectory(activePath()); }
std::vector<std::string> BBXFileManager::processingPathContents() const {
    return contentsOfDirectory(processingPath());
}
std::vector<std::string> BBXFileManager::preparedPathContents() const { return contentsOfDirectory(preparedPath()); }

bool BBXFileManager::createDirectoryAtPath(const std::string& path) const {
    auto created = foundation::Paths::createDirectory(path.empty() ? fs::path() : fs::path(path), kDirectoryMode);
    if (!path.empty() && created) {
        ::chmod(path.c_str(), kDirectoryMode);  // made wider by an earlier version
        return true;
    }
    foundation::Error error = path.empty() ? posixError(EINVAL, path) : created.error();
    foundation::systemLog(foundation::format("[FileManager] Unable to create directory %@", path) + " " +
                          error.description());
    return false;
}

bool BBXFileManager::removeItemAtPath(const std::string& path) const {
    std::error_code code;
    // Empty input and a missing entry both count as failures. symlink_status does not follow
    // links, so a dangling link counts as existing and the link itself is removed.
    if (path.empty()) code = std::make_error_code(std::errc::invalid_argument);
    else if (!fs::exists(fs::symlink_status(path, code))) {
        // An error from symlink_status itself is kept; when it set none, the absence is reported
        // as ENOENT.
        if (!code) code = std::make_error_code(std::errc::no_such_file_or_directory);
    } else fs::remove_all(path, code);
    if (!code) return true;
    foundation::systemLog(
        foundation::format("[FileManager] Failed to remove file '%@' : %@", path, posixError(code.value(), path)));
    return false;
}

bool BBXFileManager::moveItemAtPath(const std::string& path, const std::string& directory) const {
    if (path.empty() || directory.empty()) {
        foundation::systemLog("[FileManager] Failed to move file, inputs invalid");
        return false;
    }
    // The target keeps the source's last component. For example, moving root/v3/pending/X into
    // root/v3/processing gives root/v3/processing/X.
    std::string target = (fs::path(directory) / fs::path(path).filename()).string();
    // Never over an existing entry, whatever its kind.
    int result = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    // EINVAL from renameat2 is taken to mean the no-replace flag was refused. The code then checks
    // the target with lstat. An existing entry sets errno to EEXIST so the log names that case;
    // only when nothing is there does plain rename run.
    if (result != 0 && errno == EINVAL) {
        struct stat existing {};
        if (::lstat(target.c_str(), &existing) == 0) errno = EEXIST;
        else result = ::rename(path.c_str(), target.c_str());
    }
    if (result == 0) return true;
    // errno here comes from whichever call failed last: renameat2, or rename.
    foundation::systemLog(foundation::format("[FileManager] Failed to move file: %@", posixError(errno, path)));
    return false;
}

void BBXFileManager::enumerateFilesInDirectory(const std::string& directory, const FileBlock& block) const {
    if (!block) return;
    for (const auto& path : contentsOfDirectory(directory)) {
        std::string extension = fs::path(path).extension().string();
        // extension() keeps the leading dot, so it is dropped: "a.bbxrecord" gives "bbxrecord",
        // and a name without a dot gives an empty extension.
        block(path, extension.empty() ? extension : extension.substr(1));
    }
}

std::vector<std::string> BBXFileManager::contentsOfDirectory(const std::string& directory) const {
    std::vector<std::string> names;
    std::error_code code;
    fs::directory_iterator entries(directory, code);
    // A folder that cannot be opened, a missing one included, gives an empty list. So does an
    // error partway through iteration; a partial listing is never returned.
    if (code) return {};
    for (auto it = entries; it != fs::directory_iterator(); it.increment(code)) {
        if (code) return {};
        std::string name = it->path().filename().string();
        // Names starting with "." are dropped here, so the enumerate, remove and move helpers
        // never touch them.
        if (!name.empty() && name[0] != '.') names.push_back(std::move(name));
    }
    // Bare names are sorted before joining, in std::string order, so "b10" comes before "b9".
    std::sort(names.begin(), names.end());
    std::vector<std::string> paths;
    for (const auto& name : names) paths.push_back(join(directory, name.c_str()));
    return paths;
}

bool BBXFileManager::removeContentsOfDirectoryAtPath(const std::string& directory) const {
    bool all = true;
    // removeItemAtPath is called before the &&, so one failure does not skip the remaining
    // entries.
    for (const auto& path : contentsOfDirectory(directory)) all = removeItemAtPath(path) && all;
    return all;
}

bool BBXFileManager::moveItemsFromDirectory(const std::string& source, const std::string& destination) const {
    for (const auto& path : contentsOfDirectory(source))
        if (!moveItemAtPath(path, destination)) return false;
    return true;
}

std::optional<uint64_t> BBXFileManager::fileSizeAtPath(const std::string& path) const {
    struct stat status {};
    // stat follows symbolic links, so a link reports its target's size.
    if (::stat(path.c_str(), &status) == 0) return static_cast<uint64_t>(status.st_size);
    foundation::systemLog(foundation::format("[Client] Unable to read file size: %@", posixError(errno, path)));
    return std::nullopt;
}

bool BBXFileManager::prepareForNewLaunch() const {
    return createDirectoryAtPath(activePath()) && createDirectoryAtPath(processingPath()) &&
           createDirectoryAtPath(preparedPath());
}

std::optional<std::string> BBXFileManager::setupNewPathForExecutionIdentifier(const std::string& identifier) const {
    // Joining an empty identifier would yield the active folder itself, so an empty identifier is
    // refused.
    if (identifier.empty()) return std::nullopt;
    std::string path = join(activePath(), identifier.c_str());
    if (!createDirectoryAtPath(path)) return std::nullopt;
    return path;
}

void BBXFileManager::removeLegacyDirectories() const {
    std::error_code code;
    // Only the marker is tested. When it exists, the whole root is removed, including v3 and
    // anything else kept there.
    if (!fs::exists(fs::symlink_status(join(rootPath_, "sendable"), code))) return;
    fs::remove_all(rootPath_, code);
    if (code)
        foundation::systemLog(
            foundation::format("[Blackbox:FileManager] Unable to remove legacy directory structure %@",
                               posixError(code.value(), rootPath_)));
    foundation::systemLog(foundation::format("[Blackbox:FileManager] Removed legacy structure at %@", rootPath_));
}

void BBXFileManager::enumerateReportsInProcessingDirectoryUsingBlock(const ReportBlock& block) const {
    if (!block) return;
    for (const auto& path : contentsOfDirectory(processingPath())) block(BBXInternalReport::reportWithPath(path), path);
}

void BBXFileManager::enumerateFilesInActiveDirectoryUsingBlock(const FileBlock& block) const {
    enumerateFilesInDirectory(activePath(), block);
}

void BBXFileManager::enumerateFilesInPreparedDirectoryUsingBlock(const FileBlock& block) const {
    enumerateFilesInDirectory(preparedPath(), block);
}

bool BBXFileManager::moveProcessingContentsToPrepared() const {
    return moveItemsFromDirectory(processingPath(), preparedPath());
}

bool BBXFileManager::movePendingToProcessing() const { return moveItemsFromDirectory(pendingPath(), processingPath()); }

bool BBXFileManager::removeContentsOfProcessingPath() const {
    return removeContentsOfDirectoryAtPath(processingPath());
}

bool BBXFileManager::removeContentsOfPendingPath() const { return removeContentsOfDirectoryAtPath(pendingPath()); }

bool BBXFileManager::removeContentsOfAllPaths() const {
    // Each stage is emptied into its own variable before the results are combined, so a failure in
    // one stage does not skip the others.
    bool processing = removeContentsOfProcessingPath();
    bool pending = removeContentsOfPendingPath();
    bool prepared = removeContentsOfDirectoryAtPath(preparedPath());
    bool active = removeContentsOfDirectoryAtPath(activePath());
    return processing && pending && prepared && active;
}
