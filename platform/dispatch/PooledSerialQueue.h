#pragma once
// A serial queue without a thread of its own: while it has blocks, one block
// on the global queues drains it, then gives the worker back. For queues made
// per piece of work (a cloud operation's callbacks, a request): a SerialQueue
// each would start a thread per piece and keep it for its idle time, and a
// burst of them held a thread apiece; drained on the pool, they share the
// workers the pool already has.

#include <deque>
#include <mutex>

#include "Queue.h"

namespace dispatch {

class PooledSerialQueue final : public Queue {
public:
    explicit PooledSerialQueue(std::string label, Priority priority = Priority::Default);

    void async(Block block) override;

protected:
    bool runInlineIfIdle(const Block& block) override;

private:
    // Hands the queue to a worker of the pool (the lock held, nothing running).
    void scheduleLocked();
    void drain();

    const Priority priority_;
    std::mutex mutex_;
    std::deque<Block> blocks_;
    bool scheduled_ = false;  // a drain is queued on the pool or running
    bool executing_ = false;  // a block runs, in a drain or inline in a sync
};

}  // namespace dispatch
