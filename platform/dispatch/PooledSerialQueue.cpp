#include "PooledSerialQueue.h"

namespace dispatch {

namespace {
// A drain gives its worker back after this many blocks and queues itself
// again behind the pool's other work: a queue fed as fast as it drains would
// otherwise keep one worker for as long as it is fed.
constexpr int kBlocksPerTurn = 64;
}  // namespace

std::shared_ptr<Queue> Queue::createPooledSerial(std::string label) {
    return std::make_shared<PooledSerialQueue>(std::move(label));
}

PooledSerialQueue::PooledSerialQueue(std::string label, Priority priority)
    : Queue(std::move(label)), priority_(priority) {}

void PooledSerialQueue::async(Block block) {
    if (!block) return;
    std::lock_guard lock(mutex_);
    blocks_.push_back(std::move(block));
    // A block running inline in a sync hands the rest on when it ends.
    if (!scheduled_ && !executing_) scheduleLocked();
}

void PooledSerialQueue::scheduleLocked() {
    scheduled_ = true;
    // The drain keeps the queue alive while it has blocks, as a block
    // submitted to a queue keeps it.
    Queue::global(priority_)->async(
        [self = std::static_pointer_cast<PooledSerialQueue>(shared_from_this())] { self->drain(); });
}

bool PooledSerialQueue::runInlineIfIdle(const Block& block) {
    {
        std::lock_guard lock(mutex_);
        if (scheduled_ || executing_ || !blocks_.empty()) return false;
        executing_ = true;
    }
    perform(block);
    std::lock_guard lock(mutex_);
    executing_ = false;
    if (!blocks_.empty()) scheduleLocked();
    return true;
}

void PooledSerialQueue::drain() {
    std::unique_lock lock(mutex_);
    for (int ran = 0; !blocks_.empty(); ++ran) {
        if (ran == kBlocksPerTurn) {
            scheduleLocked();
            return;
        }
        Block block = std::move(blocks_.front());
        blocks_.pop_front();
        executing_ = true;
        lock.unlock();
        perform(block);
        block = nullptr;  // release captures outside the lock
        lock.lock();
        executing_ = false;
    }
    scheduled_ = false;
}

}  // namespace dispatch
