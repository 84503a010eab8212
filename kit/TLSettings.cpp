#include "TLSettings.h"

#include <filesystem>
#include <mutex>
#include <set>

#include "platform/dispatch/Queue.h"

namespace {

// Lives for the process: a write may still be under way while statics are
// destroyed at exit.
struct PendingWrites {
    std::mutex mutex;
    std::set<std::filesystem::path> queued;  // files with a write waiting
    // One writer for all of them: on the global queues each write that
    // began let the next be queued, and that one then held a worker waiting
    // for the file behind it.
    std::shared_ptr<dispatch::Queue> writer = dispatch::Queue::createSerial("com.tavlo.settings-write");
};

PendingWrites& pendingWrites() {
    static auto* writes = new PendingWrites;
    return *writes;
}

}  // namespace

void TLSynchronizeSettingsSoon(const std::shared_ptr<foundation::UserDefaults>& suite) {
    PendingWrites& writes = pendingWrites();
    {
        std::lock_guard lock(writes.mutex);
        if (!writes.queued.insert(suite->filePath()).second) return;
    }
    writes.writer->async([suite, &writes] {
        // Let go before writing: what is set from here on queues a write of its own.
        {
            std::lock_guard lock(writes.mutex);
            writes.queued.erase(suite->filePath());
        }
        suite->synchronize();
    });
}
