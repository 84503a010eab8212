/*
 * Runs the tests' waits by turning two event sources by hand: Qt's queue, only when an application
 * exists, and the main dispatch queue, drained until idle. waitUntil looks at a condition with
 * these pumps between looks. waitUntilQuiet builds its condition from runMainQueue and the
 * caller's finishWork. pumpFor pumps on the clock alone, with no condition.
 */
#include "Wait.h"

#include <QCoreApplication>
#include <algorithm>
#include <thread>

#include "platform/dispatch/MainQueue.h"

namespace testsupport {

using Clock = std::chrono::steady_clock;

void pumpEvents(int rounds) {
    for (int round = 0; round < rounds; ++round) {
        if (QCoreApplication::instance()) QCoreApplication::processEvents();
        dispatch::MainQueue::runUntilIdle();
    }
}

int runMainQueue(int rounds) {
    int ran = 0;
    for (int round = 0; round < rounds; ++round) ran += dispatch::MainQueue::runUntilIdle();
    return ran;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
               std::chrono::milliseconds interval) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto asked = Clock::now();
        if (condition()) return true;
        const auto now = Clock::now();
        if (now >= deadline) break;
        pumpEvents();
        // Rests the longer of `interval` and the last look's own time, capped by what is left of
        // the limit: a 20 ms look with a 5 ms interval rests 20 ms, but with 8 ms left it rests 8.
        // If the pump overran the deadline, the cap is negative and sleep_for returns at once.
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::max<Clock::duration>(interval, now - asked), deadline - Clock::now()));
    }
    pumpEvents();
    return condition();
}

bool waitUntilQuiet(const std::function<void()>& finishWork, std::chrono::milliseconds limit) {
    // The blocks the pump between looks runs are not counted: a look first
    // runs what is left, so a block that posted a Qt event is seen by what
    // that event started.
    return waitUntil(
        [&] {
            int ran = runMainQueue();
            if (QCoreApplication::instance()) QCoreApplication::processEvents();
            finishWork();
            ran += runMainQueue();
            return ran == 0;
        },
        limit);
}

void pumpFor(std::chrono::milliseconds time) {
    const auto deadline = Clock::now() + time;
    while (Clock::now() < deadline) {
        pumpEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pumpEvents();
}

}  // namespace testsupport
