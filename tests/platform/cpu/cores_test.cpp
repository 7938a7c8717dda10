#include "platform/cpu/cores.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using platform::cpu::allowedCores;
using platform::cpu::usableCores;

namespace {

// Keeps the calling thread busy for about `seconds`.
void spin(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    volatile unsigned long long x = 0;
    while (std::chrono::steady_clock::now() < end) x = x + 1;
}

}  // namespace

// Other processes' busy CPUs are taken off, this process's own work is not, and never more than
// half go: with half the CPUs kept busy by children the answer is exactly the floor, whatever else
// runs on the machine.
TEST(Cores, LeavesOutCpusOthersKeepBusyButNeverMoreThanHalf) {
    const int allowed = allowedCores();
    ASSERT_GE(allowed, 1);
    EXPECT_LE(usableCores(), allowed);
    if (allowed < 2) GTEST_SKIP() << "one CPU: nothing to leave out";
    const int floor = (allowed + 1) / 2;

    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    usableCores();  // starts a measurement
    std::vector<pid_t> children;
    for (int i = 0; i < allowed / 2; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            spin(10);
            _exit(0);
        }
        children.push_back(child);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const int withOthers = usableCores();
    for (pid_t child : children) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    EXPECT_EQ(withOthers, floor);

    // The same load on threads of this process leaves the answer above the floor on an otherwise
    // idle machine; on a busy one it can only be checked against the bounds.
    std::vector<std::thread> own;
    for (int i = 0; i < allowed / 2; ++i) own.emplace_back([] { spin(0.6); });
    for (auto& thread : own) thread.join();
    const int withOwn = usableCores();
    EXPECT_GE(withOwn, floor);
    EXPECT_LE(withOwn, allowed);
}

// Threads go to the CPUs that others leave free while others keep at most half busy, and to every CPU once
// they keep more, when a thread for each wins the larger share.
TEST(Cores, WorkingCoresAvoidBusyCpusUntilMoreThanHalfAreBusy) {
    struct Case {
        int allowed, busy, working;
    };
    for (const Case c : {Case{15, 0, 15}, Case{15, 4, 11}, Case{15, 7, 8}, Case{15, 8, 15}, Case{15, 15, 15},
                         Case{16, 8, 8}, Case{2, 1, 1}, Case{2, 2, 2}, Case{1, 0, 1}, Case{1, 1, 1}})
        EXPECT_EQ(platform::cpu::workingCores(c.allowed, c.busy), c.working)
            << c.allowed << " CPUs, " << c.busy << " busy";
    EXPECT_LE(platform::cpu::workingCores(), allowedCores());
    EXPECT_GE(platform::cpu::workingCores(), 1);
}
