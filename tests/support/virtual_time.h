#pragma once
// Virtual clocks: a wait that would time out moves the clock on at once, so that deadlines of
// minutes run in microseconds. Handlers that signal before the wait end it at once.
#include <memory>

#include "platform/timing/timing.h"

struct VirtualTime final : platform::timing::Time {
    double clock = 0;          // monotonic seconds
    double wallStart = 1.8e9;  // wall clock at virtual time 0
    double wall() override { return wallStart + clock; }
    bool wait(platform::timing::Semaphore& signal, double seconds) override {
        if (signal.tryWait()) return true;
        clock += seconds;
        return false;
    }
};

// Installs virtual time for the life of the object, then the system's clocks again.
struct ScopedVirtualTime {
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    ScopedVirtualTime() { platform::timing::install(time); }
    ~ScopedVirtualTime() { platform::timing::install(platform::timing::systemTime()); }
    VirtualTime* operator->() const { return time.get(); }
};
