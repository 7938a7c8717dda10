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

}  // namespace platform::cpu
