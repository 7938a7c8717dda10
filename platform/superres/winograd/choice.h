#pragma once
// What the engine chooses, and how. The arithmetic of every layer (its tile size and register
// width) is fixed by rule from the CPU's instruction set before the first frame, so that a job
// gives the same bytes on every run on a machine, whatever the load. How the frames are shared
// among threads changes no output byte, so that is chosen by timing the frames themselves.
#include <cstddef>
#include <vector>

#include "platform/cpu/isa.h"
#include "platform/superres/winograd/weights.h"

namespace platform::superres::winograd {

// 512-bit registers wherever the instruction set allows them: the same products in half the
// instructions, and where a CPU splits a 512-bit operation in two, no more work than two 256-bit ones.
bool wideRegisters(cpu::Isa isa);

// F(6x6, 3x3) for the layers of 16 inputs or more, F(4x4, 3x3) for the rest; `held` (4 or 6)
// holds the wide layers to one of them, 0 leaves the rule. F(6x6) does a fifth fewer multiply-adds
// a pixel, but on 3 input channels (the first layer) writing 64 outputs a pixel dominates and it
// is no faster.
int tileFor(const Convolution& convolution, int held);

// Tiles a chunk (at most: a row's last chunk may have fewer): as many as keep a thread's V, 64
// positions of `channels` floats a tile, within half of a core's `cacheBytes` of L2, in whole
// groups of 6, from 12 to 30. A chunk fetches all of a layer's weights (1 MB for 64 channels at
// F(6x6), more than L2 keeps beside the rest), so the more tiles share them the less traffic each
// costs; V and M, which the products read over and over, must stay in L2.
int chunkTiles(std::size_t cacheBytes, int channels);

// Which of several schedules the frames keep. The first frame runs the first candidate untimed (it
// also pays for cold caches); the next run each candidate once, each timed unless it ran on fewer
// threads than the schedules were planned for; then those within a tenth of the fastest (and those
// not timed) once more, so that a short job spends few frames on schedules that lose. A candidate
// may name another whose time foretells its own (`predictors`, -1 for none): when that one took
// more than a quarter longer than the fastest so far, it is not run at all. The fastest frame's
// candidate is kept for every frame after them.
class ScheduleTrial {
public:
    ScheduleTrial(int candidates, int threads, std::vector<int> predictors = {});

    int next() const;  // the candidate that the next frame runs
    // That frame ran to the end on `threads` threads in `seconds`; a cancelled frame is not told.
    void finished(int threads, double seconds);
    bool settled() const { return settled_; }
    int chosen() const { return chosen_; }  // once settled

private:
    std::vector<double> best_;  // per candidate: its fastest timed frame
    std::vector<int> predictors_;
    std::vector<bool> skipped_;
    std::vector<int> runs_;   // the candidates of the frames after the first, planned so far
    std::size_t firstRound_;  // how many of runs_ are the first round's
    int threads_;
    int frames_ = 0;
    bool settled_ = false;
    int chosen_ = 0;
};

}  // namespace platform::superres::winograd
