#pragma once
// The notifications a device posts on its session bus, taken by the tests'
// notification service; calls are handled while this thread runs Qt's
// events, which notified() does (for every device's watch at once).

#include <QCoreApplication>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/NotificationRecorder.h"
#include "tests/support/Wait.h"

namespace e2e {

class NotificationWatch {
public:
    // Nothing when the service's name cannot be taken on the bus at
    // busAddress (empty: the session bus of this process).
    static std::unique_ptr<NotificationWatch> start(const std::string& busAddress = {}) {
        std::unique_ptr<NotificationWatch> watch(new NotificationWatch);
        watch->recorder_ = testsupport::NotificationRecorder::start(busAddress);
        if (!watch->recorder_) return nullptr;
        return watch;
    }

    // The Notify calls so far, "Notify <title> | <body>", once there are at
    // least atLeast (15 s at most) and a moment more has caught any extra. A
    // new notification closes the one before: those calls are left out.
    std::vector<std::string> notified(size_t atLeast) {
        testsupport::waitUntil([&] { return notifies().size() >= atLeast; }, std::chrono::seconds(15));
        testsupport::pumpFor(std::chrono::seconds(1));
        return notifies();
    }

private:
    NotificationWatch() : application_(application()) {}
    // One application for every watch, made by the first and gone with the
    // last (none when the program has one of its own).
    static std::shared_ptr<QCoreApplication> application() {
        static std::weak_ptr<QCoreApplication> shared;
        if (auto running = shared.lock()) return running;
        if (QCoreApplication::instance()) return nullptr;
        static int argc = 1;
        static char name[] = "sync_e2e_tests";
        static char* argv[] = {name, nullptr};
        auto made = std::make_shared<QCoreApplication>(argc, argv);
        shared = made;
        return made;
    }
    std::vector<std::string> notifies() const {
        std::vector<std::string> lines;
        for (const auto& line : recorder_->lines())
            if (line.rfind("Notify ", 0) == 0) lines.push_back(line);
        return lines;
    }

    std::shared_ptr<QCoreApplication> application_;
    std::unique_ptr<testsupport::NotificationRecorder> recorder_;
};

}  // namespace e2e
