#include "TLSettings.h"

#include <filesystem>
#include <mutex>
#include <set>

#include "platform/dispatch/Queue.h"

void TLSynchronizeSettingsSoon(const std::shared_ptr<foundation::UserDefaults>& suite) {
    static std::mutex mutex;
    static std::set<std::filesystem::path> queued;  // files with a write waiting
    {
        std::lock_guard lock(mutex);
        if (!queued.insert(suite->filePath()).second) return;
    }
    // One writer for all of them: on the global queues each write that
    // began let the next be queued, and that one then held a worker waiting
    // for the file behind it.
    static const auto writer = dispatch::Queue::createSerial("com.tavlo.settings-write");
    writer->async([suite] {
        // Let go before writing: what is set from here on queues a write of its own.
        {
            std::lock_guard lock(mutex);
            queued.erase(suite->filePath());
        }
        suite->synchronize();
    });
}
