#pragma once
// Waiting in a test: for a condition, with a generous time-out, while this
// process's own events run (Qt's, when the program has an application, and
// the main queue's blocks), so that what the test waits for can happen. A
// test that waits waits for a condition this way, never for a fixed time.

#include <chrono>
#include <functional>

namespace testsupport {

// Delivers Qt's waiting events (with an application) and runs the main
// queue's blocks, those they queue included, `rounds` times over: a block
// queued while Qt delivers a round's events waits for the next round.
void pumpEvents(int rounds = 1);

// Runs the main queue's blocks only, `rounds` times over, leaving Qt's other
// events (timers, the window system's) where they are; answers how many ran.
int runMainQueue(int rounds = 1);

// Asks condition, pumping events between looks, until it holds or `limit`
// passes; answers its last answer, given after a last pump. Between looks it
// rests `interval`, or as long as the look took if that was longer, so a
// condition that starts another program (xdotool, sqlite3) takes no more
// than half the machine it waits on.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
               std::chrono::milliseconds interval = std::chrono::milliseconds(5));

// Until a round runs no block of the main queue, or `limit` passes: each
// round delivers Qt's waiting events, then calls finishWork (which waits for
// the worker threads the code under test hands work to), then runs the main
// queue's blocks, where the workers hand their results back. A round that
// runs none means what the workers did has been taken in and started
// nothing more.
bool waitUntilQuiet(const std::function<void()>& finishWork,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));

// Pumps events for `time` on the wall clock: for a wait with no condition to
// watch, where a test shows that something does not happen within it.
void pumpFor(std::chrono::milliseconds time);

}  // namespace testsupport
