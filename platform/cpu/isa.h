#pragma once
// The widest vector instructions the kernels may use: what the CPU has, lowered by the environment
// variable TARNVEL_MAX_ISA (AVX512, AVX2 or BASELINE), so that one machine can run and test the narrower
// paths as well. Every kernel family asks here: Highway's targets, the engine's own kernels and
// oneDNN's limit all follow the same answer.
namespace platform::cpu {

enum class Isa { baseline, avx2, avx512 };  // avx2 includes FMA and F16C; avx512 means F, BW, DQ and VL

// Read once per process.
Isa isa();

// Whether TARNVEL_MAX_ISA names the instruction set (AVX512 among them): kernels that choose a
// narrower width by timing then use isa() as it is, so tests can run each path for certain.
bool isaNamed();

// Makes Highway's dispatch honour isa(); cheap after the first call. Call before a kernel dispatches.
void limitHighway();

}  // namespace platform::cpu
