/*
 * Routes log notes to one replaceable sink kept in a process-wide slot, or to the system log when
 * none is set.
 */
#include "platform/desktop/LogSink.h"

#include <memory>
#include <mutex>

#include "platform/foundation/SystemLog.h"

namespace desktop {

namespace {

struct Slot {
    std::mutex mutex;
    std::shared_ptr<const LogSink> sink;
};

Slot& slot() {
    static Slot* s = new Slot;  // notes may come from workers while the process exits
    return *s;
}

}  // namespace

void setLogSink(LogSink sink) {
    auto shared = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(slot().mutex);
    slot().sink = std::move(shared);
}

void logNote(const LogNote& note) {
    std::shared_ptr<const LogSink> sink;
    {
        std::lock_guard lock(slot().mutex);
        // Copied under the lock, the sink stays alive through the call below even if setLogSink
        // replaces it meanwhile.
        sink = slot().sink;
    }
    if (sink) (*sink)(note);
    else foundation::systemLog(note.text);
}

}  // namespace desktop
