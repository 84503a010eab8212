/*
 * Keeps one instance of the application per session. claim() takes the identifier as a session-bus
 * name, or, when there is no bus, an exclusive flock on a lock file. When another process already
 * holds it, claim() asks that owner to Reopen and reports the outcome in ClaimResult. The owning
 * instance then calls publish(), which registers an ApplicationObject at the identifier's object
 * path. That object answers Reopen on one interface and the scripting definition's commands on
 * another, turning each a{sv} dictionary into evaluated arguments for a ScriptCommand. withdraw()
 * undoes publish(), and the destructor also gives up the name or lock.
 */
#include "ApplicationBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <thread>

#include "ApplicationBusClient.h"
#include "platform/foundation/NumberText.h"
#include "platform/foundation/Paths.h"

namespace desktop {

namespace {

using Clock = std::chrono::steady_clock;
// The pause between lock attempts, and between Reopen calls to an owner that is not ready yet. The
// whole wait is bounded by ownerWait.
constexpr std::chrono::milliseconds kRetryInterval{100};

// The D-Bus signature of a variant's value, for messages.
QString signatureOf(const QVariant& value) {
    // A container value arrives as a QDBusArgument, whose signature is read from the data itself.
    // "?" marks a type with no D-Bus signature.
    if (value.metaType() == QMetaType::fromType<QDBusArgument>())
        return qvariant_cast<QDBusArgument>(value).currentSignature();
    const char* signature = QDBusMetaType::typeToSignature(value.metaType());
    return signature ? QString::fromLatin1(signature) : QStringLiteral("?");
}

// A value of the definition's type, or nothing for a value of another type.
std::optional<foundation::PlistValue> evaluate(const QVariant& value, ScriptCommandDefinition::Type type) {
    // Strings are accepted for both parameter types. Integer D-Bus types are accepted only for
    // Integer parameters, and anything else, such as a double or a boolean, is refused.
    const int id = value.metaType().id();
    if (id == QMetaType::QString) return foundation::PlistValue(value.toString().toStdString());
    if (type != ScriptCommandDefinition::Type::Integer) return std::nullopt;
    switch (id) {
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong: return foundation::PlistValue(value.toLongLong());
    case QMetaType::ULongLong: {
        qulonglong number = value.toULongLong();
        // Unsigned values above INT64_MAX are clamped: 18446744073709551615 becomes
        // 9223372036854775807.
        constexpr auto kMax = static_cast<qulonglong>(std::numeric_limits<int64_t>::max());
        return foundation::PlistValue(static_cast<int64_t>(std::min(number, kMax)));
    }
    default: return std::nullopt;
    }
}

// The application's object: Reopen on its interface, the script commands on
// the scripting interface, and the introspection data that lets a caller
// (gdbus, a launcher) see it is ready.
class ApplicationObject : public QDBusVirtualObject {
public:
    ApplicationObject(std::string identifier, std::function<void()> reopen, ScriptingDefinition scripting)
        : identifier_(std::move(identifier)),
          interface_(QString::fromStdString(ApplicationBus::interfaceFor(identifier_))),
          scriptingInterface_(QString::fromStdString(ApplicationBus::scriptingInterfaceFor(identifier_))),
          reopen_(std::move(reopen)), scripting_(std::move(scripting)) {}

    // Reopen's interface is always listed; the scripting interface appears only when commands
    // exist. Each command is a method taking one a{sv} argument named arguments.
    QString introspect(const QString&) const override {
        QString xml = QStringLiteral("  <interface name=\"%1\">\n    <method name=\"Reopen\"/>\n  </interface>\n")
                          .arg(interface_);
        if (scripting_.empty()) return xml;
        xml += QStringLiteral("  <interface name=\"%1\">\n").arg(scriptingInterface_);
        for (const auto& command : scripting_)
            xml += QStringLiteral("    <method name=\"%1\">\n      <arg name=\"arguments\" type=\"a{sv}\" "
                                  "direction=\"in\"/>\n    </method>\n")
                       .arg(QString::fromStdString(command.member));
        return xml + QStringLiteral("  </interface>\n");
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.type() != QDBusMessage::MethodCallMessage) return false;
        // A call without an interface name matches Reopen, or any scripting command, by member
        // name alone.
        const bool anyInterface = message.interface().isEmpty();
        if ((anyInterface || message.interface() == interface_) && message.member() == QLatin1String("Reopen")) {
            if (!message.arguments().isEmpty()) {
                // The error reply is sent and true returned, so the call counts as handled.
                connection.send(
                    message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("Reopen takes no arguments")));
                return true;
            }
            if (reopen_) reopen_();
            connection.send(message.createReply());
            return true;
        }
        if (!anyInterface && message.interface() != scriptingInterface_) return false;
        for (const auto& command : scripting_) {
            // The first command with a matching member takes the call. A nullopt from perform()
            // means the command will send its reply later.
            if (message.member() != QString::fromStdString(command.member)) continue;
            if (auto reply = perform(command, message, connection)) connection.send(*reply);
            return true;
        }
        return false;
    }

private:
    // The reply, or nothing when the command suspended itself and answers on resuming.
    std::optional<QDBusMessage> perform(const ScriptCommandDefinition& definition, const QDBusMessage& message,
                                        const QDBusConnection& connection) {
        const QString member = QString::fromStdString(definition.member);
        // The whole call must be one dictionary of strings to variants. Any other signature is
        // refused before a command is made.
        if (message.signature() != QLatin1String("a{sv}"))
            return message.createErrorReply(QDBusError::InvalidArgs,
                                            QStringLiteral("%1 takes one dictionary of arguments (a{sv}), not \"%2\"")
                                                .arg(member, message.signature()));
        ScriptCommand::Arguments arguments;
        const QDBusArgument input = qvariant_cast<QDBusArgument>(message.arguments().at(0));
        input.beginMap();
        while (!input.atEnd()) {
            QString key;
            QDBusVariant value;
            input.beginMapEntry();
            input >> key >> value;
            input.endMapEntry();
            // Keys must equal a parameter key exactly. The first unknown key or badly typed value
            // ends the call with InvalidArgs, and later entries are not read.
            auto parameter = std::find_if(definition.parameters.begin(), definition.parameters.end(),
                                          [&](const auto& p) { return QString::fromStdString(p.key) == key; });
            if (parameter == definition.parameters.end())
                return message.createErrorReply(QDBusError::InvalidArgs,
                                                QStringLiteral("%1 has no argument \"%2\"").arg(member, key));
            auto evaluated = evaluate(value.variant(), parameter->type);
            if (!evaluated)
                return message.createErrorReply(QDBusError::InvalidArgs,
                                                QStringLiteral("The argument \"%1\" of %2 (%3) must be %4, not \"%5\"")
                                                    .arg(key, member, QString::fromStdString(parameter->description),
                                                         parameter->type == ScriptCommandDefinition::Type::Text
                                                             ? QStringLiteral("a string (s)")
                                                             : QStringLiteral("an integer or a string"),
                                                         signatureOf(value.variant())));
            // A key repeated in the dictionary keeps its last value.
            arguments[key.toStdString()] = std::move(*evaluated);
        }
        input.endMap();

        int number = 0;
        std::string text;
        // The required-parameter check runs only when at least one argument came; an empty
        // dictionary goes straight to the command. Every missing parameter sets the same message,
        // built from the verb.
        if (!arguments.empty()) {
            for (const auto& parameter : definition.parameters)
                if (parameter.required && !arguments.count(parameter.key)) {
                    number = ScriptCommand::kParameterError;
                    text = ScriptCommand::missingParameterMessage(definition.verb);
                }
        }
        if (number == 0) {
            std::unique_ptr<ScriptCommand> command = definition.make();
            command->setEvaluatedArguments(std::move(arguments));
            // Answered later only when it suspends without an error and has
            // not resumed yet: one reply, never two.
            enum class Stage { Performing, Resumed, Waiting, Answered };
            // Shared between this call and the deferred-reply closure. The closure can run during
            // performDefaultImplementation() or long after perform() returns.
            auto stage = std::make_shared<Stage>(Stage::Performing);
            // The closure sends a success reply built now. If it is called during perform,
            // Performing becomes Resumed and perform answers itself. If it is called while
            // Waiting, it sends the reply and becomes Answered. Once Answered, further calls send
            // nothing.
            command->setDeferredReply([connection, reply = message.createReply(), stage] {
                if (*stage == Stage::Waiting) connection.send(reply);
                *stage = *stage == Stage::Performing ? Stage::Resumed : Stage::Answered;
            });
            command->performDefaultImplementation();
            number = command->scriptErrorNumber();
            text = command->scriptErrorString();
            // Returning nullopt makes handleMessage() send nothing now; the closure replies when
            // the command resumes.
            if (number == 0 && command->isSuspended() && *stage == Stage::Performing) {
                *stage = Stage::Waiting;
                return std::nullopt;
            }
            *stage = Stage::Answered;
        }
        // The error name is the scripting interface's name plus ParameterError for
        // kParameterError, or Error otherwise. The command's error text goes with it.
        if (number != 0)
            return message.createErrorReply(
                QString::fromStdString(ApplicationBus::scriptErrorNameFor(identifier_, number)),
                QString::fromStdString(text));
        return message.createReply();
    }

    std::string identifier_;
    QString interface_;
    QString scriptingInterface_;
    std::function<void()> reopen_;
    ScriptingDefinition scripting_;
};

// These errors mean the owner may answer soon, so claim() retries after them until its deadline.
bool isWaitingError(const QDBusError& error) {
    // The owner is starting (no object yet), quitting (object withdrawn) or
    // has just gone: worth another look.
    switch (error.type()) {
    case QDBusError::UnknownObject:
    case QDBusError::UnknownMethod:
    case QDBusError::UnknownInterface:
    case QDBusError::ServiceUnknown: return true;
    default: return false;
    }
}

// NoReply and Timeout mean the name has an owner that did not answer in time. claim() reports this
// as OwnerSilent without retrying.
bool isSilenceError(const QDBusError& error) {
    return error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout;
}

// For example, identifier "a.b" uses the lock file "a.b.lock" inside the lock folder.
std::string lockFileName(const std::string& identifier) { return identifier + ".lock"; }

}  // namespace

struct ApplicationBus::Private {
    std::string identifier;
    // True only after claim() registered the bus name. The lock-file path leaves it false, so
    // onBus_ tells whether the bus was used.
    bool ownsName = false;
    bool published = false;
    std::unique_ptr<ApplicationObject> object;
    ScriptingDefinition scripting;
    // The flock-ed lock file, held open for the object's life. It is -1 on the bus path or when
    // the file could not be opened.
    int lockFd = -1;
};

ApplicationBus::ApplicationBus(std::unique_ptr<Private> d) : d_(std::move(d)) { onBus_ = d_->ownsName; }

ApplicationBus::~ApplicationBus() {
    withdraw();
    // Only a name this instance registered is given back.
    if (d_->ownsName) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) bus.interface()->unregisterService(QString::fromStdString(d_->identifier));
    }
    if (d_->lockFd >= 0) ::close(d_->lockFd);  // closing releases the lock
}

std::string ApplicationBus::objectPathFor(const std::string& identifier) {
    return ApplicationBusClient::objectPathFor(identifier);
}

std::string ApplicationBus::interfaceFor(const std::string& identifier) {
    return ApplicationBusClient::interfaceFor(identifier);
}

std::string ApplicationBus::scriptingInterfaceFor(const std::string& identifier) { return identifier + ".Scripting"; }

std::string ApplicationBus::scriptErrorNameFor(const std::string& identifier, int number) {
    // For identifier "a.b" this gives "a.b.Scripting.ParameterError" or "a.b.Scripting.Error".
    return scriptingInterfaceFor(identifier) +
           (number == ScriptCommand::kParameterError ? ".ParameterError" : ".Error");
}

void ApplicationBus::setScriptingDefinition(ScriptingDefinition definition) { d_->scripting = std::move(definition); }

bool ApplicationBus::hasOwner(const std::string& identifier) { return ApplicationBusClient::hasOwner(identifier); }

namespace {

QDBusMessage callReopen(const std::string& identifier, std::chrono::milliseconds timeout) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromStdString(identifier), QString::fromStdString(ApplicationBus::objectPathFor(identifier)),
        QString::fromStdString(ApplicationBus::interfaceFor(identifier)), QStringLiteral("Reopen"));
    // The timeout is floored at 1 ms. QDBus::Block waits for the reply without running the event
    // loop.
    int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1));
    return QDBusConnection::sessionBus().call(call, QDBus::Block, ms);
}

}  // namespace

foundation::Result<void> ApplicationBus::reopenOwner(const std::string& identifier, std::chrono::milliseconds timeout) {
    return ApplicationBusClient::reopenOwner(identifier, timeout);
}

std::unique_ptr<ApplicationBus> ApplicationBus::claim(const std::string& identifier, const std::string& lockFolder,
                                                      ClaimResult& result, std::chrono::milliseconds ownerWait) {
    // The result is reset first, so only the fields set on the way out carry meaning.
    result = {};
    auto d = std::make_unique<Private>();
    d->identifier = identifier;
    // One deadline covers both the lock waiting and the bus retries.
    const auto deadline = Clock::now() + ownerWait;

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // Without a bus a lock file keeps one instance; nobody can be asked to
        // show its window, so a launch beside a running one ends with a message.
        (void)foundation::Paths::createDirectory(lockFolder, 0700);
        std::string path = (std::filesystem::path(lockFolder) / lockFileName(identifier)).string();
        // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. The file
        // is created with mode 0600 when it does not exist.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            result.message = "Cannot open the lock file " + path + ": " + std::strerror(errno);
            // Even when the lock file cannot be opened, an instance holding no lock is returned,
            // along with result.message.
            return std::unique_ptr<ApplicationBus>(new ApplicationBus(std::move(d)));
        }
        // With LOCK_NB, flock fails at once while another process holds the lock. The attempt is
        // repeated every 100 ms until the deadline.
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (Clock::now() >= deadline) {
                char buffer[32] = {};
                // At most 31 bytes are read, so the buffer keeps a closing zero. A failed read
                // leaves n at -1, which is taken as empty text.
                ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
                ::close(fd);
                result.claim = Claim::OwnerSilent;
                // Whatever the lock file holds, only a process number names an owner.
                std::string_view text(buffer, n > 0 ? static_cast<size_t>(n) : 0);
                while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
                const auto pid = foundation::NumberText::integer(text);
                // "4242\n" trims to "4242" and gives 4242. Text that is not a positive 32-bit
                // number gives 0.
                result.ownerPid = pid && *pid > 0 && *pid <= INT32_MAX ? static_cast<pid_t>(*pid) : 0;
                result.message = "Tavlo is already running (process " + std::to_string(result.ownerPid) +
                                 "); without a session bus it cannot be asked to show its window.";
                return nullptr;
            }
            std::this_thread::sleep_for(kRetryInterval);
        }
        // Once the lock is won, the file is truncated and rewritten with this process's number for
        // the next launch to read. Write errors are ignored.
        std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
        d->lockFd = fd;
        return std::unique_ptr<ApplicationBus>(new ApplicationBus(std::move(d)));
    }

    QString name = QString::fromStdString(identifier);
    QDBusConnectionInterface* daemon = bus.interface();
    for (;;) {
        // DontQueueService makes the request fail at once, instead of waiting in line, when
        // another connection owns the name. AllowReplacement lets a later ReplaceExistingService
        // take the name from this one.
        auto registered = daemon->registerService(name, QDBusConnectionInterface::DontQueueService,
                                                  QDBusConnectionInterface::AllowReplacement);
        if (registered.isValid() && registered.value() == QDBusConnectionInterface::ServiceRegistered) {
            d->ownsName = true;
            return std::unique_ptr<ApplicationBus>(new ApplicationBus(std::move(d)));
        }
        // Recomputed each round, so the Reopen call never waits past the overall deadline.
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) break;
        QDBusMessage reply = callReopen(identifier, remaining);
        // Any reply that is not an error means the owner handled Reopen, and this launch ends with
        // Claim::Reopened.
        if (reply.type() != QDBusMessage::ErrorMessage) {
            result.claim = Claim::Reopened;
            return nullptr;
        }
        QDBusError error(reply);
        // Silence or an unexpected error ends the loop at once with OwnerSilent. Only the waiting
        // errors lead to another round.
        if (isSilenceError(error) || !isWaitingError(error)) {
            auto pid = daemon->servicePid(name);
            result.claim = Claim::OwnerSilent;
            // The number of the process that owns the name now, or 0 when the daemon cannot tell.
            result.ownerPid = pid.isValid() ? static_cast<pid_t>(pid.value()) : 0;
            result.message = "Tavlo is already running (process " + std::to_string(result.ownerPid) +
                             ") but does not answer: " + error.message().toStdString();
            return nullptr;
        }
        std::this_thread::sleep_for(kRetryInterval);
    }

    // The owner neither became ready nor let the name go in time: it is stuck
    // starting or quitting, so this launch takes over.
    auto replaced = daemon->registerService(name, QDBusConnectionInterface::ReplaceExistingService,
                                            QDBusConnectionInterface::AllowReplacement);
    // Under D-Bus rules, replacement succeeds only if the current owner registered with
    // AllowReplacement.
    if (replaced.isValid() && replaced.value() == QDBusConnectionInterface::ServiceRegistered) {
        d->ownsName = true;
        result.message = "Took over from an instance that did not finish starting or quitting";
        return std::unique_ptr<ApplicationBus>(new ApplicationBus(std::move(d)));
    }
    auto pid = daemon->servicePid(name);
    result.claim = Claim::OwnerSilent;
    result.ownerPid = pid.isValid() ? static_cast<pid_t>(pid.value()) : 0;
    result.message =
        "Tavlo is already running (process " + std::to_string(result.ownerPid) + ") and would not hand over its name";
    return nullptr;
}

bool ApplicationBus::publish(std::function<void()> reopen) {
    // Publishing needs the name and happens once; a withdraw() in between allows it again.
    if (!d_->ownsName || d_->published) return false;
    // The scripting definition is copied into the object here. A later setScriptingDefinition()
    // therefore does not change a published object.
    d_->object = std::make_unique<ApplicationObject>(d_->identifier, std::move(reopen), d_->scripting);
    // When registration fails, published stays false and a later publish() builds a new object.
    d_->published = QDBusConnection::sessionBus().registerVirtualObject(
        QString::fromStdString(objectPathFor(d_->identifier)), d_->object.get());
    return d_->published;
}

void ApplicationBus::withdraw() {
    if (!d_->published) return;
    // After unregistering, the object stays in d_ until publish() replaces it or this instance is
    // destroyed.
    QDBusConnection::sessionBus().unregisterObject(QString::fromStdString(objectPathFor(d_->identifier)));
    d_->published = false;
}

}  // namespace desktop
