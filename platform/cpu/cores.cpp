#include "platform/cpu/cores.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace platform::cpu {

namespace {

cpu_set_t affinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        const int count = int(std::max(1u, std::thread::hardware_concurrency()));
        for (int i = 0; i < count && i < CPU_SETSIZE; ++i) CPU_SET(i, &set);
    }
    return set;
}

// What the CPUs of the set did so far: seconds busy summed over them (everyone's, this process's
// included), and this process's own CPU seconds, at one moment on the monotonic clock.
struct Sample {
    double busy = 0, own = 0, time = 0;
    bool valid = false;
};

Sample sample(const cpu_set_t& set) {
    Sample s;
    s.time = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    timespec cpu{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0) s.own = double(cpu.tv_sec) + double(cpu.tv_nsec) * 1e-9;
    const long ticks = sysconf(_SC_CLK_TCK);
    std::FILE* stat = std::fopen("/proc/stat", "re");
    if (!stat || ticks <= 0) {
        if (stat) std::fclose(stat);
        return s;
    }
    char line[512];
    long long busy = 0;
    while (std::fgets(line, sizeof line, stat)) {
        int cpu = -1;
        long long v[8] = {};
        if (std::sscanf(line, "cpu%d %lld %lld %lld %lld %lld %lld %lld %lld", &cpu, &v[0], &v[1], &v[2], &v[3], &v[4],
                        &v[5], &v[6], &v[7]) < 5 ||
            cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &set))
            continue;
        for (int i = 0; i < 8; ++i)
            if (i != 3 && i != 4) busy += v[i];  // all but idle and iowait
        s.valid = true;
    }
    std::fclose(stat);
    s.busy = double(busy) / double(ticks);
    return s;
}

struct Measure {
    std::mutex mutex;
    cpu_set_t set = affinity();
    int allowed = 1, busy = 0;  // busy: CPUs that others kept busy over the last span
    Sample last;
};

Measure& measure() {
    static Measure* shared = [] {
        auto* m = new Measure();
        int cpus = std::max(1, CPU_COUNT(&m->set));
        // A container's CPU quota (cgroup v2 cpu.max: "quota period" or "max period").
        std::ifstream quotaFile("/sys/fs/cgroup/cpu.max");
        std::string quota;
        long period = 0;
        if (quotaFile >> quota >> period && quota != "max" && period > 0) {
            const long limit = (std::stol(quota) + period - 1) / period;
            if (limit > 0) cpus = int(std::min<long>(cpus, limit));
        }
        m->allowed = cpus;
        return m;
    }();
    return *shared;
}

// Before any span is measured: the threads the kernel has runnable at this instant (the fourth
// field of /proc/loadavg, "running/total"), less this one. Instantaneous, but a busy loop or a
// compiler is runnable nearly always, which is what the job has to share CPUs with. They run
// anywhere on the machine: a process held to some of its CPUs counts their share.
int runnableOthers(int allowed) {
    std::FILE* file = std::fopen("/proc/loadavg", "re");
    if (!file) return 0;
    double one, five, fifteen;
    int running = 0, total = 0;
    const bool read = std::fscanf(file, "%lf %lf %lf %d/%d", &one, &five, &fifteen, &running, &total) == 5;
    std::fclose(file);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (!read || running <= 1) return 0;
    return online > allowed ? int(std::lround(double(running - 1) * allowed / double(online))) : running - 1;
}

// The CPUs that others keep busy, measured again once the last measurement is 200 ms old, so that the
// clock ticks of /proc/stat (10 ms) average out.
int busyCores() {
    Measure& m = measure();
    std::lock_guard lock(m.mutex);
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (m.last.valid && now - m.last.time < 0.2) return m.busy;
    const Sample next = sample(m.set);
    if (m.last.valid && next.valid && next.time > m.last.time) {
        // This process's own threads are busy too while it works: only the rest counts as others'.
        const double others = (next.busy - m.last.busy) - (next.own - m.last.own);
        m.busy = int(std::lround(std::max(0.0, others / (next.time - m.last.time))));
    } else if (!m.last.valid) {
        m.busy = runnableOthers(m.allowed);
    }
    m.busy = std::min(m.busy, m.allowed);
    m.last = next;
    return m.busy;
}

// The first sample is taken as the process starts, so that later answers need no wait.
[[maybe_unused]] const int started = busyCores();

}  // namespace

int allowedCores() { return measure().allowed; }

int usableCores() {
    // Whole CPUs that others keep busy would make every parallel step wait for the thread that shares one
    // with them.
    const int allowed = allowedCores();
    return std::max({1, allowed - busyCores(), (allowed + 1) / 2});
}

int workingCores(int allowed, int busy) { return std::max(1, 2 * busy <= allowed ? allowed - busy : allowed); }

int workingCores() { return workingCores(allowedCores(), busyCores()); }

}  // namespace platform::cpu
