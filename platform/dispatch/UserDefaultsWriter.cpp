#include "UserDefaultsWriter.h"

#include "Queue.h"
#include "platform/foundation/UserDefaults.h"

namespace dispatch {

namespace {

// One queue for every suite's writes: a write holds its worker while the file
// goes to the disk, and the writes of one suite take turns anyway.
std::shared_ptr<Queue> writeQueue() {
    static const auto queue = Queue::createSerial("com.tavlo.settings-autosave");
    return queue;
}

}  // namespace

void UserDefaultsWriter::install() {
    foundation::UserDefaults::setWriteScheduler(
        [](std::function<void()> write) { after(kDelay, writeQueue(), std::move(write)); });
}

void UserDefaultsWriter::uninstall() { foundation::UserDefaults::setWriteScheduler(nullptr); }

}  // namespace dispatch
