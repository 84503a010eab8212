/*
 * Keeps the on-disk tree of analytics event logs: it names, makes, lists, moves and removes
 * session and fragment folders and their log files, and sweeps out what does not fit. Every path
 * getter builds its chain through createDirectoryWithURL, so asking for a folder also makes it and
 * replaces any non-folder, a link included, standing in its place. Items are inspected with
 * symlink_status, so a link is judged as itself. Failures become errors that carry the errno or
 * std::error_code value and the path. The sweep walks the state, session and fragment levels, with
 * a member-function rule deciding Keep or Delete for each child.
 */
#include "sdk/tally/BBXEventLogSessionRepository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;
using Repository = BBXEventLogSessionRepository;
using Path = Repository::Path;
template <class T>
using Result = foundation::Result<T>;

namespace {

// Error domain used for every file error this file builds.
constexpr const char* kFileErrorDomain = "NSCocoaErrorDomain";

// The code's value and message become the error, and the path is stored under "NSFilePath" in
// userInfo.
foundation::Error fileError(const std::error_code& code, const Path& path) {
    foundation::Error error(kFileErrorDomain, code.value(), code.message());
    error.userInfo["NSFilePath"] = path.string();
    return error;
}

// Wraps a raw errno value, such as ENOTDIR or EINVAL, in the generic category.
foundation::Error fileError(int code, const Path& path) {
    return fileError(std::error_code(code, std::generic_category()), path);
}

// Removes an item and all it holds; a link is removed itself, never followed.
Result<void> removeItem(const Path& path) {
    std::error_code error;
    // remove_all reports no error when nothing stands at the path, so removing a missing item
    // succeeds.
    fs::remove_all(path, error);
    if (error) return fileError(error, path);
    return {};
}

// The kind of item at path, never following a link; not_found when nothing.
fs::file_type typeAt(const Path& path) {
    // Errors are ignored on purpose: symlink_status then reports not_found for a missing item and
    // none for other failures, and callers test both.
    std::error_code ignored;
    return fs::symlink_status(path, ignored).type();
}

bool itemExists(const Path& path) {
    // Any kind of item counts, whether file, folder, link or other.
    return typeAt(path) != fs::file_type::not_found && typeAt(path) != fs::file_type::none;
}

std::string extensionOf(const Path& path) {
    std::string ext = path.extension().string();
    // The leading dot is stripped, and only the last extension counts: "a.log" gives "log",
    // "1.log.zip" gives "zip", and a name without a dot gives "".
    return ext.empty() ? ext : ext.substr(1);
}

}  // namespace

std::optional<std::string> Repository::activeEventLogFileNameForPriority(uint64_t priority) {
    // Only priorities 0, 1 and 2 have a file name.
    if (priority > 2) return std::nullopt;
    return std::to_string(priority) + ".log";
}

uint64_t Repository::priorityForEventLogFileWithName(const std::string& name) {
    for (uint64_t priority = 0; priority <= 2; ++priority) {
        std::string plain = *activeEventLogFileNameForPriority(priority);
        // Matches the plain name, or a name whose stem is the plain name. "1.log.zip" has stem
        // "1.log" and gives 1, while "1.txt" has stem "1" and matches nothing.
        if (name == plain || Path(name).stem().string() == plain) return priority;
    }
    return kNoPriority;
}

std::string Repository::sessionDirectoryNameWithIdentifier(const std::string& identifier, uint64_t timestamp) {
    // Timestamp first, then the identifier: timestamp 1000 and "abc" give "1000_abc".
    return std::to_string(timestamp) + "_" + identifier;
}

std::string Repository::sessionFragmentDirectoryNameWithIdentifier(const std::string& identifier, uint64_t timestamp) {
    // Same format as session folder names.
    return std::to_string(timestamp) + "_" + identifier;
}

Path Repository::prepDirectoryForDirectoryURL(const Path& directory) {
    Path prep = directory;
    // ".prep" is appended to the whole name instead of replacing an extension: "2000_f" becomes
    // "2000_f.prep".
    prep += std::string(".") + kPrepExtension;
    return prep;
}

bool Repository::isPrepDirectoryURL(const Path& directory) { return extensionOf(directory) == kPrepExtension; }

Result<void> Repository::deleteItemAtPath(const Path& path, ItemType ifNotOfType) {
    // Nothing at the path needs no action.
    fs::file_type type = typeAt(path);
    if (type == fs::file_type::not_found || type == fs::file_type::none) return {};
    // A link is neither regular nor directory, so it is removed whichever kind is asked for.
    bool sameKind = ifNotOfType == ItemType::File ? type == fs::file_type::regular : type == fs::file_type::directory;
    if (sameKind) return {};
    return removeItem(path);
}

Result<void> Repository::createFileWithURL(const Path& file) {
    if (auto removed = deleteItemAtPath(file, ItemType::File); !removed.ok()) return removed;
    // A regular file already there is kept with its contents.
    if (itemExists(file)) return {};
    // O_EXCL fails if something appeared after the check, and O_NOFOLLOW refuses a link. The file
    // is made empty with mode 0600 and closed at once.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fileError(errno, file);
    ::close(fd);
    return {};
}

Result<void> Repository::createDirectoryWithURL(const Path& directory) {
    if (auto removed = deleteItemAtPath(directory, ItemType::Directory); !removed.ok()) return removed;
    if (itemExists(directory)) return {};
    // Each level in turn, so that a file or link standing where a parent folder
    // belongs is replaced too rather than followed.
    Path built;
    for (const auto& part : directory) {
        built /= part;
        // The root and folders that already exist are passed over. Anything else at this level is
        // replaced by a new folder.
        if (built == built.root_path() || typeAt(built) == fs::file_type::directory) continue;
        if (auto removed = deleteItemAtPath(built, ItemType::Directory); !removed.ok()) return removed;
        // EEXIST is tolerated; the check after the loop still rejects a non-folder left at the
        // final path.
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return fileError(errno, built);
    }
    // Catches a final path that is not a real folder after all the levels were made.
    if (typeAt(directory) != fs::file_type::directory) return fileError(ENOTDIR, directory);
    return {};
}

Result<Path> Repository::statesDirectoryURL() {
    // The version folder is made or repaired on each call, so every getter below it also makes the
    // folders it returns.
    Path version = rootDirectoryURL_ / versionDirectoryName();
    if (auto made = createDirectoryWithURL(version); !made.ok()) return made.error();
    return version;
}

Result<Path> Repository::stateDirectoryURLForStateName(const std::string& state) {
    auto version = statesDirectoryURL();
    if (!version.ok()) return version.error();
    Path directory = version.value() / state;
    if (auto made = createDirectoryWithURL(directory); !made.ok()) return made.error();
    return directory;
}

Result<std::vector<Path>> Repository::directoriesIn(const Path& directory) {
    auto contents = contentsOfDirectoryURL(directory);
    if (!contents.ok()) return contents.error();
    std::vector<Path> folders;
    // Only real folders are returned, in the sorted order of the listing; files and links are
    // skipped.
    for (auto& item : contents.value())
        if (isDirectoryURL(item)) folders.push_back(std::move(item));
    return folders;
}

Result<std::vector<Path>> Repository::sessionDirectoryURLsForStateName(const std::string& state) {
    auto directory = stateDirectoryURLForStateName(state);
    if (!directory.ok()) return directory.error();
    return directoriesIn(directory.value());
}

Result<Path> Repository::sessionDirectoryURLForStateName(const std::string& state, const std::string& sessionIdentifier,
                                                         uint64_t sessionTimestamp) {
    auto directory = stateDirectoryURLForStateName(state);
    if (!directory.ok()) return directory.error();
    // Asking for a session folder creates it, along with its state and version folders.
    Path session = directory.value() / sessionDirectoryNameWithIdentifier(sessionIdentifier, sessionTimestamp);
    if (auto made = createDirectoryWithURL(session); !made.ok()) return made.error();
    return session;
}

Result<std::vector<Path>> Repository::sessionFragmentDirectoryURLsForSessionDirectory(const Path& session) {
    return directoriesIn(session);
}

Result<Path> Repository::sessionFragmentDirectoryURLForStateName(const std::string& state,
                                                                 const std::string& sessionIdentifier,
                                                                 uint64_t sessionTimestamp,
                                                                 const std::string& fragmentIdentifier,
                                                                 uint64_t fragmentTimestamp) {
    auto session = sessionDirectoryURLForStateName(state, sessionIdentifier, sessionTimestamp);
    if (!session.ok()) return session.error();
    // The fragment folder is made inside the session folder made above.
    Path fragment = session.value() / sessionFragmentDirectoryNameWithIdentifier(fragmentIdentifier, fragmentTimestamp);
    if (auto made = createDirectoryWithURL(fragment); !made.ok()) return made.error();
    return fragment;
}

Result<Path> Repository::eventLogFileURLForStateName(const std::string& state, const std::string& sessionIdentifier,
                                                     uint64_t sessionTimestamp, const std::string& fragmentIdentifier,
                                                     uint64_t fragmentTimestamp, uint64_t priority) {
    auto name = activeEventLogFileNameForPriority(priority);
    // An unknown priority is rejected before any folder is made, with EINVAL and the root path.
    if (!name) return fileError(EINVAL, rootDirectoryURL_);
    auto fragment = sessionFragmentDirectoryURLForStateName(state, sessionIdentifier, sessionTimestamp,
                                                            fragmentIdentifier, fragmentTimestamp);
    if (!fragment.ok()) return fragment.error();
    // Only the path is returned; the log file itself is not created.
    return fragment.value() / *name;
}

Result<std::vector<Path>> Repository::logFileURLsForSessionFragmentDirectory(const Path& fragment) {
    auto contents = contentsOfDirectoryURL(fragment);
    if (!contents.ok()) return contents.error();
    std::vector<Path> files;
    for (auto& item : contents.value())
        if (typeAt(item) == fs::file_type::regular && itemURLHasPathExtensionMatching(item, {"log", "zip"}))
            files.push_back(std::move(item));
    return files;
}

Result<std::vector<Path>> Repository::logFileURLsForAllStates() {
    std::vector<Path> files;
    // ACTIVE is listed before PACKAGED. The first error at any level ends the call, and the files
    // gathered so far are dropped.
    for (const char* state : {kActiveState, kPackagedState}) {
        auto sessions = sessionDirectoryURLsForStateName(state);
        if (!sessions.ok()) return sessions.error();
        for (const auto& session : sessions.value()) {
            auto fragments = sessionFragmentDirectoryURLsForSessionDirectory(session);
            if (!fragments.ok()) return fragments.error();
            for (const auto& fragment : fragments.value()) {
                auto logs = logFileURLsForSessionFragmentDirectory(fragment);
                if (!logs.ok()) return logs.error();
                files.insert(files.end(), logs.value().begin(), logs.value().end());
            }
        }
    }
    return files;
}

Result<Path> Repository::prepSessionFragmentDirectoryURLForStateName(const std::string& state, const Path& fragment) {
    std::vector<Path> components(fragment.begin(), fragment.end());
    // At least the session and fragment names plus one more component are needed.
    if (components.size() < 3) return fileError(EINVAL, fragment);
    auto directory = stateDirectoryURLForStateName(state);
    if (!directory.ok()) return directory.error();
    // The last two components, the session and fragment names, are rebuilt under the other state.
    // Example: .../v1/ACTIVE/1000_s/2000_f with PACKAGED gives .../v1/PACKAGED/1000_s/2000_f.prep,
    // and the session folder is made along the way.
    Path prep = prepDirectoryForDirectoryURL(directory.value() / components[components.size() - 2] / components.back());
    if (auto made = createDirectoryWithURL(prep); !made.ok()) return made.error();
    return prep;
}

Result<Path> Repository::removePrepStatusFromSessionFragmentDirectoryURL(const Path& prep) {
    // Only a path whose last extension is "prep" is accepted.
    if (!isPrepDirectoryURL(prep)) return fileError(EINVAL, prep);
    Path target = prep;
    // Dropping the last extension gives the plain name: "2000_f.prep" becomes "2000_f".
    target.replace_extension();
    // Whatever already stands at the plain name is removed first, so the rename replaces it rather
    // than failing on a non-empty folder.
    if (itemExists(target)) {
        if (auto removed = removeItem(target); !removed.ok()) return removed.error();
    }
    std::error_code error;
    fs::rename(prep, target, error);
    if (error) return fileError(error, prep);
    return target;
}

Result<void> Repository::purgePrepSessionFragmentDirectoriesForStateName(const std::string& state) {
    auto sessions = sessionDirectoryURLsForStateName(state);
    if (!sessions.ok()) return sessions.error();
    for (const auto& session : sessions.value()) {
        auto fragments = sessionFragmentDirectoryURLsForSessionDirectory(session);
        if (!fragments.ok()) return fragments.error();
        for (const auto& fragment : fragments.value()) {
            // Only prep fragments are removed; plain fragments and their logs stay.
            if (!isPrepDirectoryURL(fragment)) continue;
            if (auto removed = removeItem(fragment); !removed.ok()) return removed;
        }
    }
    return {};
}

Result<void> Repository::removeSessionFragmentDirectory(const Path& fragment) {
    if (auto removed = removeItem(fragment); !removed.ok()) return removed;
    // The session folder, then the state folder, while each is left empty.
    Path parent = fragment.parent_path();
    // Two levels: first the session folder, then the state folder. The walk stops at the first
    // folder that still holds a visible item.
    for (int level = 0; level < 2; ++level, parent = parent.parent_path()) {
        auto contents = contentsOfDirectoryURL(parent);
        if (!contents.ok()) return contents.error();
        // The fragment just removed leaves the session folder listed; a non-empty listing means
        // other visible items keep it.
        if (!contents.value().empty()) return {};
        // Hidden items alone do not keep it.
        if (auto removed = removeItem(parent); !removed.ok()) return removed;
    }
    return {};
}

Result<void> Repository::removeLogFile(const Path& file) {
    std::error_code error;
    // A file that is already gone is no error, and the fragment check still runs.
    fs::remove(file, error);
    if (error) return fileError(error, file);
    Path fragment = sessionFragmentDirectoryURLForLogFileURL(file);
    auto contents = contentsOfDirectoryURL(fragment);
    if (!contents.ok()) return contents.error();
    // Removing the fragment's last visible file removes the fragment too, together with any parent
    // folders left empty.
    if (contents.value().empty()) return removeSessionFragmentDirectory(fragment);
    return {};
}

Result<void> Repository::deleteItemAtURL(const Path& item) {
    // Deletable: the folder holding it lets us change it.
    if (::access(item.parent_path().c_str(), W_OK | X_OK) != 0) return {};
    return removeItem(item);
}

bool Repository::isDirectoryURL(const Path& item) { return typeAt(item) == fs::file_type::directory; }

bool Repository::itemURLHasNameMatching(const Path& item, const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), item.filename().string()) != names.end();
}

bool Repository::itemURLHasPathExtensionMatching(const Path& item, const std::vector<std::string>& extensions) {
    return std::find(extensions.begin(), extensions.end(), extensionOf(item)) != extensions.end();
}

Result<std::vector<Path>> Repository::contentsOfDirectoryURL(const Path& directory) {
    // A link to a folder is not listed but fails with ENOTDIR.
    if (typeAt(directory) != fs::file_type::directory) return fileError(ENOTDIR, directory);
    std::error_code error;
    std::vector<Path> items;
    // increment(error) ends the loop on the first error, which is then returned in place of a
    // partial listing.
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        // Names starting with "." are skipped.
        if (!name.empty() && name[0] != '.') items.push_back(it->path());
    }
    if (error) return fileError(error, directory);
    // Sorted by path comparison, so the order does not depend on the file system.
    std::sort(items.begin(), items.end());
    return items;
}

Result<void> Repository::cleanUpEventLogRepositoryIgnorningSessionFragmentDirectoryURL(const Path& currentFragment) {
    auto version = statesDirectoryURL();
    if (!version.ok()) return version.error();
    // The current fragment is normalized once here, to match the normalized fragment paths in
    // sessionRule. The verdict is dropped, so the version folder itself is never removed by the
    // sweep.
    auto cleaned = cleanDirectory(version.value(), &Repository::stateRule, currentFragment.lexically_normal());
    if (!cleaned.ok()) return cleaned.error();
    return {};
}

Result<Repository::Verdict> Repository::cleanDirectory(const Path& directory, Rule rule, const Path& current) {
    // A non-folder has no children to keep, so it is deleted.
    if (!isDirectoryURL(directory)) return Verdict::Delete;
    auto children = contentsOfDirectoryURL(directory);
    if (!children.ok()) return children.error();
    Verdict verdict = Verdict::Delete;
    for (const auto& child : children.value()) {
        // The rule judges each child through the member pointer. A rule may recurse and clean the
        // child's own contents before giving its verdict.
        auto childVerdict = (this->*rule)(child, current);
        if (!childVerdict.ok()) return childVerdict.error();
        if (childVerdict.value() == Verdict::Keep) {
            verdict = Verdict::Keep;
            continue;
        }
        // A child judged Delete is removed at once. The folder reports Keep if any child was kept.
        if (auto deleted = deleteItemAtURL(child); !deleted.ok()) return deleted.error();
    }
    return verdict;
}

Result<Repository::Verdict> Repository::stateRule(const Path& child, const Path& current) {
    // At the state level only real folders named ACTIVE or PACKAGED survive. A state folder left
    // without sessions is judged Delete and removed by the caller.
    if (!itemURLHasNameMatching(child, {kActiveState, kPackagedState}) || !isDirectoryURL(child))
        return Verdict::Delete;
    return cleanDirectory(child, &Repository::sessionRule, current);
}

Result<Repository::Verdict> Repository::sessionRule(const Path& child, const Path& current) {
    // A stray non-folder among the sessions is deleted.
    if (!isDirectoryURL(child)) return Verdict::Delete;
    auto children = contentsOfDirectoryURL(child);
    if (!children.ok()) return children.error();
    Verdict verdict = Verdict::Delete;
    for (const auto& fragment : children.value()) {
        // The current fragment is kept as it is and not looked into, so its contents are never
        // swept.
        if (fragment.lexically_normal() == current) {
            verdict = Verdict::Keep;
            continue;
        }
        // Inside each other fragment, every item that is not a .log or .zip file is removed. A
        // fragment with no log left is judged Delete.
        auto fragmentVerdict = cleanDirectory(fragment, &Repository::fragmentRule, current);
        if (!fragmentVerdict.ok()) return fragmentVerdict.error();
        if (fragmentVerdict.value() == Verdict::Keep) {
            verdict = Verdict::Keep;
            continue;
        }
        // A session with no kept fragment ends with Delete, and the state level removes that
        // session folder.
        if (auto deleted = deleteItemAtURL(fragment); !deleted.ok()) return deleted.error();
    }
    return verdict;
}

Result<Repository::Verdict> Repository::fragmentRule(const Path& child, const Path&) {
    // Only regular .log and .zip files keep a fragment. Prep fragments are judged the same way.
    if (typeAt(child) == fs::file_type::regular && itemURLHasPathExtensionMatching(child, {"log", "zip"}))
        return Verdict::Keep;
    return Verdict::Delete;
}
