#pragma once
// How many cores this process can put to work now.
namespace platform::cpu {

// The CPUs this process may run on (its affinity, capped by a cgroup v2 cpu.max quota), less those
// that other processes kept busy since the previous measurement, but never fewer than half of
// them: a short burst of someone else's work should not halve a long job. Each call at least
// 200 ms after the last measurement measures again from /proc/stat, without waiting. The first
// sample is taken when the process starts; until a span is measured, the threads runnable at that
// moment stand for the busy CPUs. Thread-safe.
int usableCores();

// The CPUs this process may run on, as above without the busy ones taken off. Read once.
int allowedCores();

// How many threads a parallel step that shares out its work among them should take now: one for each
// allowed CPU that other processes leave free, while they keep at most half of them busy, so that no thread
// shares a CPU with a busy process and holds the step up; one for each allowed CPU when they keep more busy,
// as under a CPU-fair scheduler the more threads then take the larger share. Measured as usableCores is.
int workingCores();
// The same for `allowed` CPUs of which others keep `busy` busy.
int workingCores(int allowed, int busy);

}  // namespace platform::cpu
