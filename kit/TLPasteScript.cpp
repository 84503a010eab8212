/*
 * Finds, installs and runs the user's paste script. installedScript accepts the script only when
 * it is a regular, user-owned, executable file that others cannot write. installPasteScript copies
 * the bundled script into the scripts folder under a temporary name and then hard-links it to the
 * script's name, so an existing file is never replaced. run starts the script as a parentless
 * QProcess with the keystroke's name as its only argument, kills it after kTimeoutSeconds, and
 * reports exactly once through the shared State, which also keeps gRunning balanced.
 */
#include "TLPasteScript.h"

#include <QProcess>
#include <QPointer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "logging/TLLog.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"

namespace fs = std::filesystem;

namespace {

// What a script wrote to its error output that the log keeps.
constexpr qint64 kKeptErrorOutput = 1024;
// Raised in run before the process starts and lowered once in State::finish, so it counts scripts
// whose completion is still due.
int gRunning = 0;  // main thread only

// Every file error carries the path under the NSFilePath key of its user info.
foundation::Error fileError(int64_t code, std::string description, const fs::path& path) {
    foundation::Error error(TLPasteScript::kErrorDomain, code, std::move(description));
    error.userInfo["NSFilePath"] = path.string();
    return error;
}

// Closes a descriptor when it goes.
struct Descriptor {
    // A negative descriptor closes nothing, so the result of a failed open can be held here too.
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

fs::path TLPasteScript::scriptPath() { return foundation::Paths::applicationScripts() / kScriptName; }

std::optional<fs::path> TLPasteScript::installedScript() {
    const fs::path path = scriptPath();
    struct stat st {};
    // lstat does not follow links: a symbolic link at the path fails the regular-file test below
    // and is refused.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;  // none installed
    // Group write stays allowed: a user-private group (umask 002) gives it to
    // every file the user makes.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || !(st.st_mode & S_IXUSR) || (st.st_mode & S_IWOTH)) {
        TLLogError(TLLogContextGeneral,
                   "The paste script %@ is not a regular executable file of this user that others cannot change; "
                   "it is not run",
                   path.string());
        return std::nullopt;
    }
    return path;
}

std::optional<fs::path> TLPasteScript::bundledScript() {
    auto bundle = foundation::Bundle::main();
    if (!bundle) return std::nullopt;
    return bundle->pathForResource(kScriptName, "");
}

foundation::Result<void> TLPasteScript::installPasteScript(const fs::path& folder, std::optional<fs::path> source) {
    std::error_code ec;
    // Both sides are made canonical, so a folder given through a link or with ".." still matches;
    // any failure to resolve either one is refused as well.
    const fs::path scripts = fs::canonical(foundation::Paths::applicationScripts(), ec);
    const fs::path asked = ec ? fs::path() : fs::canonical(folder, ec);
    if (ec || scripts.empty() || asked != scripts)
        return fileError(kWriteNoPermissionError, "The paste script goes into the scripts folder only.", folder);
    const fs::path target = scripts / kScriptName;
    struct stat st {};
    // An early answer only; link below refuses an existing name again, in case one appears after
    // this check.
    if (::lstat(target.c_str(), &st) == 0)
        return fileError(kFileExistsError, "A file named \"Paste.scpt\" is already in the scripts folder.", target);
    if (!source) source = bundledScript();
    if (!source) return fileError(kWriteUnknownError, "The application carries no paste script.", target);

    Descriptor in{::open(source->c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return fileError(kWriteUnknownError, std::strerror(errno), *source);
    // Written under a name of its own, then linked to the script's name: the
    // link never replaces what appeared meanwhile, and a failure leaves nothing.
    const fs::path temporary = scripts / (".Paste.scpt." + std::to_string(::getpid()) + ".part");
    Descriptor out{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700)};
    if (out.fd < 0) return fileError(kWriteUnknownError, std::strerror(errno), temporary);
    // Removes the partial copy and reports the failure against the target path, not the temporary
    // one.
    auto failed = [&](int code) {
        ::unlink(temporary.c_str());
        return fileError(kWriteUnknownError, std::strerror(code), target);
    };
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        // An interrupted read is retried; any other error ends the copy.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno);
        if (n == 0) break;
        // write may take fewer bytes than asked, so the loop goes on until the whole chunk is out.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.fd, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return failed(errno);
            done += w;
        }
    }
    // fchmod sets 0700 whatever the umask took from the open's mode, and fsync puts the content on
    // disk before the name points at it.
    if (::fchmod(out.fd, 0700) != 0 || ::fsync(out.fd) != 0) return failed(errno);
    // link fails with EEXIST when a file took the name meanwhile; that is reported the same way as
    // the early check.
    if (::link(temporary.c_str(), target.c_str()) != 0) {
        int code = errno;
        ::unlink(temporary.c_str());
        if (code == EEXIST)
            return fileError(kFileExistsError, "A file named \"Paste.scpt\" is already in the scripts folder.", target);
        return fileError(kWriteUnknownError, std::strerror(code), target);
    }
    ::unlink(temporary.c_str());
    TLLogInfo(TLLogContextGeneral, "Installed the paste script at %@", target.string());
    return {};
}

int TLPasteScript::runningCount() { return gRunning; }

void TLPasteScript::run(const fs::path& path, desktop::PasteKeystroke::Keys keys,
                        std::function<void(std::optional<foundation::Error>)> completion) {
    // The process belongs to no window: it ends and reports even when the
    // panel that started it has gone.
    auto* process = new QProcess();
    process->setProgram(QString::fromStdString(path.string()));
    const std::string_view keysName = desktop::PasteKeystroke::name(keys);
    process->setArguments({QString::fromUtf8(keysName.data(), qsizetype(keysName.size()))});
    // Input and output go to the null device; only error output is kept, for the failure message.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    // Shared by the finished, error and timer callbacks; completion stays set until the first
    // finish, and later calls then do nothing.
    struct State {
        std::function<void(std::optional<foundation::Error>)> completion;
        bool timedOut = false;
        void finish(QProcess* process, std::optional<foundation::Error> error) {
            if (!completion) return;
            auto done = std::move(completion);
            completion = nullptr;
            process->deleteLater();
            --gRunning;
            done(std::move(error));
        }
    };
    auto state = std::make_shared<State>();
    state->completion = std::move(completion);
    ++gRunning;
    const std::string name = path.string();
    // Only a normal exit with status 0 and no timeout counts as success; a killed script reports
    // the timeout, not the crash.
    QObject::connect(process, &QProcess::finished, process, [process, state](int status, QProcess::ExitStatus how) {
        if (how == QProcess::NormalExit && status == 0 && !state->timedOut) return state->finish(process, std::nullopt);
        // At most kKeptErrorOutput bytes of error output, trimmed, are added to the description.
        std::string detail = process->readAllStandardError().left(kKeptErrorOutput).trimmed().toStdString();
        std::string description = state->timedOut ? "The paste script was stopped after running 10 seconds."
                                  : how == QProcess::CrashExit
                                      ? "The paste script ended abnormally."
                                      : "The paste script exited with status " + std::to_string(status) + ".";
        if (!detail.empty()) description += " " + detail;
        // Code 3072 marks a timeout and 4 every other failure.
        state->finish(process, foundation::Error(TLPasteScript::kErrorDomain, state->timedOut ? 3072 : 4, description));
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, state, name](QProcess::ProcessError error) {
        // Every error other than FailedToStart is followed by finished, which reports it.
        if (error != QProcess::FailedToStart) return;  // the others end in finished
        state->finish(process, foundation::Error(TLPasteScript::kErrorDomain, 4,
                                                 "The paste script " + name +
                                                     " could not be started: " + process->errorString().toStdString()));
    });
    // The QPointer goes null once deleteLater frees the process, so a late timer does not touch
    // it.
    QPointer<QProcess> watched(process);
    dispatch::after(kTimeoutSeconds, dispatch::Queue::main(), [watched, state, name] {
        // Nothing is done when the script has already been reported or is no longer running.
        if (!watched || !state->completion || watched->state() == QProcess::NotRunning) return;
        TLLogError(TLLogContextGeneral, "The paste script %@ still ran after %@ seconds; stopped", name,
                   int64_t(kTimeoutSeconds));
        state->timedOut = true;
        // The kill ends in finished, which sees timedOut and reports the timeout.
        watched->kill();
    });
    // Opened for reading only: the script's input is the null device and just its error output is
    // read.
    process->start(QIODevice::ReadOnly);
}
