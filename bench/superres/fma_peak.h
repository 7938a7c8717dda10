#pragma once
// What the network's speed is measured against: an FMA loop's GFLOP/s on some number of threads,
// and the CPU's ceiling (cores x clock x FLOP a cycle) beside it, so that a figure above the
// ceiling shows at once that the loop is wrong.
#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cpu/isa.h"

namespace fma_peak {

// Independent chains hide the FMA latency on two pipes (4 cycles x 2 pipes needs 8). Every chain
// reaches the result, or the compiler drops the unused ones and the loop seems faster than the CPU.
template <int chains>
__attribute__((target("avx2,fma"))) double loopAvx2(long iterations) {
    __m256 acc[chains];
    for (int i = 0; i < chains; ++i) acc[i] = _mm256_set1_ps(float(i));
    const __m256 a = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
    for (long n = 0; n < iterations; ++n)
        for (int i = 0; i < chains; ++i) acc[i] = _mm256_fmadd_ps(acc[i], a, b);
    __m256 sum = acc[0];
    for (int i = 1; i < chains; ++i) sum = _mm256_add_ps(sum, acc[i]);
    float out[8];
    _mm256_storeu_ps(out, sum);
    benchmark::DoNotOptimize(out);
    return double(iterations) * chains * 8 * 2;  // floating-point operations
}

template <int chains>
__attribute__((target("avx512f"))) double loopAvx512(long iterations) {
    __m512 acc[chains];
    for (int i = 0; i < chains; ++i) acc[i] = _mm512_set1_ps(float(i));
    const __m512 a = _mm512_set1_ps(0.999999f), b = _mm512_set1_ps(1e-7f);
    for (long n = 0; n < iterations; ++n)
        for (int i = 0; i < chains; ++i) acc[i] = _mm512_fmadd_ps(acc[i], a, b);
    __m512 sum = acc[0];
    for (int i = 1; i < chains; ++i) sum = _mm512_add_ps(sum, acc[i]);
    float out[16];
    _mm512_storeu_ps(out, sum);
    benchmark::DoNotOptimize(out);
    return double(iterations) * chains * 16 * 2;
}

inline bool wide() { return platform::cpu::isa() == platform::cpu::Isa::avx512; }

// GFLOP/s of the loop on this many threads at once, best of `trials` runs of `iterations` each;
// measured right after each benchmark so that both see the same machine (others' work on a shared
// machine moves both).
inline double measure(int threads, int trials = 5, long iterations = 20'000'000) {
    double best = 0;
    for (int trial = 0; trial < trials; ++trial) {
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<double> flops(static_cast<std::size_t>(threads));
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                ++ready;
                while (!go) std::this_thread::yield();
                flops[std::size_t(t)] = wide() ? loopAvx512<12>(iterations) : loopAvx2<12>(iterations);
            });
        while (ready < threads) std::this_thread::yield();
        const auto start = std::chrono::steady_clock::now();
        go = true;
        for (auto& w : workers) w.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double total = 0;
        for (double f : flops) total += f;
        best = std::max(best, total / seconds / 1e9);
    }
    return best;
}

// The clock one core runs at, in GHz: a chain of dependent 64-bit multiplications takes three
// cycles each on every x86 core of the last decade (additions can be folded at rename on newer
// cores), so its rate is the clock, turbo included, which a virtual machine's /proc/cpuinfo does
// not show.
// The higher of that and the kernel's figure (cpufreq's maximum, else /proc/cpuinfo's).
inline double clockGhz() {
    double measured = 0;
    for (int trial = 0; trial < 5; ++trial) {
        const long rounds = 2'000'000;
        long x = 1;
        const auto start = std::chrono::steady_clock::now();
        for (long n = 0; n < rounds; ++n) __asm__ volatile(".rept 100\n\timul %0, %0\n\t.endr" : "+r"(x));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(x);
        measured = std::max(measured, double(rounds) * 100 * 3 / seconds / 1e9);
    }
    double mhz = 0;
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line))
        if (line.rfind("cpu MHz", 0) == 0) mhz = std::max(mhz, std::stod(line.substr(line.find(':') + 1)));
    std::ifstream maximum("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    double khz = 0;
    if (maximum >> khz) mhz = std::max(mhz, khz / 1000);
    return std::max(measured, mhz / 1000);
}

// threads x clock x FLOP a cycle, taking two FMA pipes of the widest vector (a CPU that splits
// 512-bit work over 256-bit pipes, or has one 512-bit pipe, does half of this).
inline double ceiling(int threads) {
    const double flopPerCycle = (wide() ? 16 : 8) * 2 * 2;
    return threads * clockGhz() * flopPerCycle;
}

}  // namespace fma_peak
