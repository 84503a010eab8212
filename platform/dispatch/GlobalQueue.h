#pragma once
// The global queues: one pool of workers serves all priorities, higher first.
// Blocks run concurrently: every queued block wakes a worker. While queued
// blocks outnumber idle workers the pool starts workers at once up to a few
// (half the processors, two to four); past them a watch thread adds one
// whenever blocks have waited 10 ms with none taken, so a blocking block (a
// fetch, an fsync) never holds up another for long, and a burst of short
// blocks is run by the workers there are. At most 64 workers; workers idle
// for two seconds end.

#include "Queue.h"

namespace dispatch {

class GlobalQueue final : public Queue {
public:
    GlobalQueue(Priority priority, std::string label);
    void async(Block block) override;
    Priority priority() const { return priority_; }

private:
    Priority priority_;
};

}  // namespace dispatch
