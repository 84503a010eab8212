#include "GlobalQueue.h"
#include "ThreadSignalStack.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>

namespace dispatch {

namespace {

constexpr int kMaxWorkers = 64;
constexpr auto kIdleLinger = std::chrono::seconds(2);
// How long queued blocks wait with none taken before the watch adds a worker.
constexpr auto kStall = std::chrono::milliseconds(10);

struct Task {
    GlobalQueue* queue = nullptr;
    Block block;
};

class Pool {
public:
    void submit(GlobalQueue* queue, Block block) {
        std::unique_lock lock(mutex_);
        tasks_[static_cast<size_t>(queue->priority())].push_back({queue, std::move(block)});
        ++queued_;
        // One wake per block: a worker stays counted idle until it has taken
        // its block, so waking only "when one is idle" would hand a whole
        // burst to that one worker.
        if (idle_ > 0) wake_.notify_one();
        // Workers that are idle or still starting will each take one block.
        if (!outnumbered()) return;
        // Up to a few workers start at once; past them the watch adds one
        // only when the queued blocks have waited a while with no block
        // taken, the workers there are blocked. Started at once for every
        // block that found none free, a burst of short blocks (a cloud
        // operation's callbacks, settings writes) started a worker each and
        // kept it for its idle time: up to the 64 under a burst of saves.
        if (workers_ < eagerWorkers()) return startWorker(lock);
        if (!watching_) {
            watching_ = true;
            std::thread([this] {
                installThreadSignalStack();
                watch();
            }).detach();
        }
        stalled_.notify_one();
    }

private:
    static int eagerWorkers() {
        static const int eager = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 2, 4);
        return eager;
    }

    // Queued blocks that no idle or starting worker will take.
    bool outnumbered() const { return queued_ > idle_ + starting_ && workers_ < kMaxWorkers; }

    void startWorker(std::unique_lock<std::mutex>& lock) {
        ++workers_;
        ++starting_;
        lock.unlock();
        std::thread([this] {
            installThreadSignalStack();
            work();
        }).detach();
    }

    // Adds a worker whenever blocks have waited kStall with none taken.
    void watch() {
        std::unique_lock lock(mutex_);
        for (;;) {
            stalled_.wait(lock, [this] { return outnumbered(); });
            // Submits wake it too: only a block taken, or none left waiting, ends the wait early.
            const uint64_t taken = taken_;
            const auto deadline = std::chrono::steady_clock::now() + kStall;
            stalled_.wait_until(lock, deadline, [&] { return taken_ != taken || !outnumbered(); });
            if (outnumbered() && taken_ == taken) {
                startWorker(lock);
                lock.lock();
            }
        }
    }

    bool takeNext(Task& out) {
        for (auto& fifo : tasks_) {
            if (!fifo.empty()) {
                out = std::move(fifo.front());
                fifo.pop_front();
                --queued_;
                ++taken_;
                stalled_.notify_one();
                return true;
            }
        }
        return false;
    }

    void work() {
        std::unique_lock lock(mutex_);
        --starting_;
        for (;;) {
            Task task;
            if (!takeNext(task)) {
                ++idle_;
                bool woke = wake_.wait_for(lock, kIdleLinger, [this] { return queued_ > 0; });
                --idle_;
                if (!woke) {
                    --workers_;
                    return;
                }
                continue;
            }
            lock.unlock();
            runOn(task);
            lock.lock();
        }
    }

    static void runOn(Task& task);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable stalled_;  // the watch's
    bool watching_ = false;
    uint64_t taken_ = 0;  // blocks taken so far
    std::array<std::deque<Task>, 4> tasks_;
    int workers_ = 0;
    int idle_ = 0;      // waiting for a block
    int starting_ = 0;  // started, not yet looking for a block
    int queued_ = 0;    // blocks in tasks_
};

Pool& pool() {
    static Pool* p = new Pool;  // lives for the process; workers never join
    return *p;
}

}  // namespace

void Pool::runOn(Task& task) {
    task.block();  // the block already runs through the queue's perform()
}

GlobalQueue::GlobalQueue(Priority priority, std::string label) : Queue(std::move(label)), priority_(priority) {}

void GlobalQueue::async(Block block) {
    if (!block) return;
    pool().submit(this, [this, b = std::move(block)] { perform(b); });
}

}  // namespace dispatch
