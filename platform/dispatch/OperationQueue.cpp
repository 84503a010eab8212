/*
 * Keeps added operations in two lists under one mutex: waiting_ in the order added and running_
 * for those started. startWaiting() moves operations from the front of waiting_ into running_
 * while the limit allows and starts each as a block on the default global queue. The finish
 * callback it registers leads to operationFinished(), which drops the operation from running_,
 * wakes waiters once both lists are empty, and calls startWaiting() again to fill the freed slot.
 */
#include "OperationQueue.h"

#include <algorithm>

namespace dispatch {

namespace {
// Set only around operation->start() on the worker thread, then restored to the value it held
// before, so a start nested on the same thread gives back the outer queue.
thread_local OperationQueue* tCurrentOperationQueue = nullptr;
}

std::shared_ptr<OperationQueue> OperationQueue::create(std::string name, int maxConcurrentOperationCount) {
    // make_shared cannot reach the private constructor, so the queue is built with new; it must be
    // owned by a shared_ptr because startWaiting() calls shared_from_this().
    return std::shared_ptr<OperationQueue>(new OperationQueue(std::move(name), maxConcurrentOperationCount));
}

OperationQueue::OperationQueue(std::string name, int maxConcurrentOperationCount)
    : name_(std::move(name)), maxConcurrent_(maxConcurrentOperationCount) {}

OperationQueue* OperationQueue::current() { return tCurrentOperationQueue; }

std::string OperationQueue::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

void OperationQueue::setName(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

int OperationQueue::maxConcurrentOperationCount() const {
    std::lock_guard lock(mutex_);
    return maxConcurrent_;
}

void OperationQueue::setMaxConcurrentOperationCount(int count) {
    {
        std::lock_guard lock(mutex_);
        maxConcurrent_ = count;
    }
    // Raising the limit starts waiting operations at once; lowering it stops nothing already
    // running and only holds back new starts.
    startWaiting();
}

void OperationQueue::addOperation(std::shared_ptr<Operation> operation) {
    if (!operation || operation->isExecuting() || operation->isFinished()) return;
    {
        std::lock_guard lock(mutex_);
        auto same = [&](const std::shared_ptr<Operation>& o) { return o == operation; };
        // The same pointer is turned away whether it waits or runs, so one operation never takes
        // two places.
        if (std::any_of(waiting_.begin(), waiting_.end(), same) || std::any_of(running_.begin(), running_.end(), same))
            return;
        waiting_.push_back(std::move(operation));
    }
    startWaiting();
}

std::shared_ptr<Operation> OperationQueue::addOperation(Block block) {
    auto operation = BlockOperation::create(std::move(block));
    addOperation(operation);
    return operation;
}

void OperationQueue::cancelAllOperations() {
    std::vector<std::shared_ptr<Operation>> all;
    {
        std::lock_guard lock(mutex_);
        all.assign(waiting_.begin(), waiting_.end());
        all.insert(all.end(), running_.begin(), running_.end());
    }
    // Cancelled on a copy of both lists, outside the lock, so no call into an operation is made
    // while mutex_ is held.
    for (auto& operation : all) operation->cancel();
}

size_t OperationQueue::operationCount() const {
    std::lock_guard lock(mutex_);
    return waiting_.size() + running_.size();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
    std::unique_lock lock(mutex_);
    // Returns at once when both lists are already empty; otherwise wakes on the notify in
    // operationFinished().
    emptied_.wait(lock, [this] { return waiting_.empty() && running_.empty(); });
}

void OperationQueue::startWaiting() {
    std::vector<std::shared_ptr<Operation>> starting;
    {
        std::lock_guard lock(mutex_);
        // A negative limit means no limit and a limit of 0 starts nothing; with limit 2, one
        // running and three waiting, one moves and the loop stops at two running.
        while (!waiting_.empty() && (maxConcurrent_ < 0 || running_.size() < size_t(maxConcurrent_))) {
            running_.push_back(waiting_.front());
            starting.push_back(std::move(waiting_.front()));
            waiting_.pop_front();
        }
    }
    for (auto& operation : starting) {
        // Both hold the queue, so it lives while it has work.
        operation->whenFinished([self = shared_from_this(), op = operation.get()] { self->operationFinished(op); });
        Queue::global()->async([self = shared_from_this(), operation] {
            OperationQueue* saved = tCurrentOperationQueue;
            tCurrentOperationQueue = self.get();
            operation->start();
            tCurrentOperationQueue = saved;
        });
    }
}

void OperationQueue::operationFinished(const Operation* operation) {
    {
        std::lock_guard lock(mutex_);
        // Matched by the raw pointer the finish callback holds; a pointer no longer in running_
        // leaves the list as it is.
        auto it = std::find_if(running_.begin(), running_.end(), [&](const auto& o) { return o.get() == operation; });
        if (it != running_.end()) running_.erase(it);
        if (waiting_.empty() && running_.empty()) emptied_.notify_all();
    }
    // Called after the lock is released, since startWaiting() takes mutex_ itself.
    startWaiting();
}

}  // namespace dispatch
