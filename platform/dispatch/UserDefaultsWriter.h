#pragma once
// Settings reach their files on their own: the suites' write scheduler, which
// writes a suite kDelay seconds after the first change its file has not seen,
// on a serial queue of its own, so every change made until then goes in that
// one write and a killed process loses at most the last moment's. The
// application installs it at start-up; tools and tests that do not keep
// writing through synchronize() alone. The delay runs on the clock of
// Clock.h, virtual in tests that switch to it.

namespace dispatch {

class UserDefaultsWriter {
public:
    static constexpr double kDelay = 0.5;

    // Installs the scheduler for every suite; again is harmless.
    static void install();
    // Leaves writing to synchronize() again; writes already due still run.
    static void uninstall();
};

}  // namespace dispatch
