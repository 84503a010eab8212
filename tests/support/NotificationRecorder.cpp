/*
 * Claims the notifications service name on a connection of its own and serves a virtual D-Bus
 * object at its path, answering four methods and recording two of them. start opens a uniquely
 * named connection, registers the Service object and the name, and wraps them. The destructor
 * releases the name and the object, destroys the Service, then drops the connection. Notify and
 * CloseNotification calls are appended to calls_ in the order they arrive, and answers_ decides
 * whether any reply, errors included, is sent.
 */
#include "NotificationRecorder.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QStringList>

#include <atomic>

namespace testsupport {

namespace {
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
}  // namespace

class NotificationRecorder::Service final : public QDBusVirtualObject {
public:
    explicit Service(QDBusConnection connection) : connection_(std::move(connection)) {}

    // Returns empty introspection data, so the methods are reachable only by callers that already
    // know them.
    QString introspect(const QString&) const override { return {}; }

    // Returning true claims every message at this path, unknown ones included; those get an
    // UnknownMethod error while answers are on.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        const QString member = message.member();
        const QList<QVariant> args = message.arguments();
        QDBusMessage reply;
        // Notify takes 8 arguments; index 3 is the summary, 4 the body and 6 the hints.
        if (member == QLatin1String("Notify") && args.size() == 8) {
            Call call;
            call.method = "Notify";
            call.title = args[3].toString().toStdString();
            call.body = args[4].toString().toStdString();
            // Hints received from the bus arrive as a QDBusArgument and are demarshalled; a
            // variant that already holds a map is taken directly.
            if (args[6].canConvert<QDBusArgument>())
                call.hints = qdbus_cast<QVariantMap>(args[6].value<QDBusArgument>());
            else call.hints = args[6].toMap();
            // Ids count up from 1 for each recorder and are never reused; the same id goes back to
            // the caller.
            call.id = ++lastId_;
            calls_.push_back(call);
            reply = message.createReply(QVariant::fromValue(call.id));
        } else if (member == QLatin1String("CloseNotification") && args.size() == 1) {
            Call call;
            call.method = "CloseNotification";
            call.id = args[0].toUInt();
            calls_.push_back(call);
            reply = message.createReply();
        } else if (member == QLatin1String("GetCapabilities")) {
            reply = message.createReply(QStringList{QStringLiteral("body")});
        } else if (member == QLatin1String("GetServerInformation")) {
            reply = message.createReply(QList<QVariant>{QStringLiteral("recorder"), QStringLiteral("tavlo-tests"),
                                                        QStringLiteral("1"), QStringLiteral("1.2")});
        } else {
            reply = message.createErrorReply(QDBusError::UnknownMethod, member);
        }
        // With answers off the call is still recorded, but the caller waits for a reply that never
        // comes.
        if (answers_) connection_.send(reply);
        return true;
    }

    QDBusConnection connection_;
    std::vector<Call> calls_;
    uint32_t lastId_ = 0;
    bool answers_ = true;
};

std::unique_ptr<NotificationRecorder> NotificationRecorder::start(const std::string& busAddress) {
    // A process-wide counter gives each connection its own name, because connectToBus returns the
    // existing connection when a name is already in use.
    static std::atomic<int> serial{0};
    QString name = QStringLiteral("tavlo-notification-recorder-%1").arg(serial++);
    QDBusConnection connection = busAddress.empty()
                                     ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, name)
                                     : QDBusConnection::connectToBus(QString::fromStdString(busAddress), name);
    if (!connection.isConnected()) return nullptr;
    auto service = std::make_unique<Service>(connection);
    // On failure the named connection is dropped, so a later start with the same name does not
    // pick it up.
    if (!connection.registerVirtualObject(kPath, service.get()) || !connection.registerService(kService)) {
        QDBusConnection::disconnectFromBus(name);
        return nullptr;
    }
    return std::unique_ptr<NotificationRecorder>(new NotificationRecorder(std::move(service)));
}

NotificationRecorder::NotificationRecorder(std::unique_ptr<Service> service) : service_(std::move(service)) {}

NotificationRecorder::~NotificationRecorder() {
    // Copied before the reset because the Service holds the connection; its name is needed to
    // disconnect after the object is gone.
    QDBusConnection connection = service_->connection_;
    connection.unregisterService(kService);
    connection.unregisterObject(kPath);
    QString name = connection.name();
    service_.reset();
    QDBusConnection::disconnectFromBus(name);
}

void NotificationRecorder::setAnswers(bool answers) { service_->answers_ = answers; }

const std::vector<NotificationRecorder::Call>& NotificationRecorder::calls() const { return service_->calls_; }

std::vector<std::string> NotificationRecorder::lines() const {
    std::vector<std::string> out;
    for (const Call& call : service_->calls_) {
        if (call.method == "Notify") out.push_back("Notify " + call.title + " | " + call.body);
        else out.push_back("Close " + std::to_string(call.id));
    }
    return out;
}

}  // namespace testsupport
