/*
 * Sizes the work by cache and layer width, and picks the fastest of several candidates by timing
 * them on successive frames. Each frame takes its candidate from next(), which changes nothing,
 * and then reports to finished(), which alone advances the trial. After one or two rounds the
 * choice is fixed and further reports are ignored.
 */
#include "platform/superres/winograd/choice.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace platform::superres::winograd {

bool wideRegisters(cpu::Isa isa) { return isa == cpu::Isa::avx512; }

int chunkTiles(std::size_t cacheBytes, int channels) {
    // Half the cache, in multiples of 6 from 12 to 30: with 1 MiB and 64 channels, 524288 / 16384
    // = 32 gives 30.
    const std::size_t perTile = std::size_t(64) * std::size_t(std::max(1, channels)) * sizeof(float);
    return int(std::clamp<std::size_t>(cacheBytes / 2 / perTile / 6 * 6, 12, 30));
}

int tileFor(const Convolution& convolution, int held) { return convolution.inputs >= 16 && held != 4 ? 6 : 4; }

ScheduleTrial::ScheduleTrial(int candidates, int threads, std::vector<int> predictors)
    : best_(std::size_t(std::max(1, candidates)), std::numeric_limits<double>::infinity()),
      predictors_(std::move(predictors)),
      skipped_(best_.size(), false),
      threads_(threads),
      settled_(candidates <= 1) {
    predictors_.resize(best_.size(), -1);
    for (int c = 0; c < candidates; ++c) runs_.push_back(c);
    firstRound_ = runs_.size();
}

int ScheduleTrial::next() const {
    if (settled_) return chosen_;
    return frames_ == 0 ? 0 : runs_[std::size_t(frames_ - 1)];
}

void ScheduleTrial::finished(int threads, double seconds) {
    if (settled_) return;
    constexpr double infinite = std::numeric_limits<double>::infinity();
    const std::size_t candidate = std::size_t(next());
    // Frame 0 is an untimed warm-up on candidate 0; runs on fewer threads than the trial's count
    // leave no time either.
    if (frames_ > 0 && threads >= threads_) best_[candidate] = std::min(best_[candidate], seconds);
    ++frames_;
    const double fastest = *std::min_element(best_.begin(), best_.end());
    // The rest of the first round, less those whose predictor was far slower than the fastest.
    for (std::size_t i = std::size_t(frames_ - 1); i < firstRound_;) {
        const int by = predictors_[std::size_t(runs_[i])];
        // With a fastest of 8 ms, a predictor above 10 ms drops its candidate; an untimed
        // predictor drops nothing.
        if (by >= 0 && best_[std::size_t(by)] != infinite && best_[std::size_t(by)] > 1.25 * fastest) {
            skipped_[std::size_t(runs_[i])] = true;
            runs_.erase(runs_.begin() + std::ptrdiff_t(i));
            // Keeps the end of the round in step with the shortened list.
            --firstRound_;
        } else {
            ++i;
        }
    }
    if (std::size_t(frames_) == firstRound_ + 1) {
        // The second round: the candidates close to the fastest, and those whose frame was not timed.
        std::vector<int> again;
        for (std::size_t c = 0; c < best_.size(); ++c)
            if (!skipped_[c] && (best_[c] <= 1.1 * fastest || best_[c] == infinite)) again.push_back(int(c));
        // A lone contender needs no second round, so the trial settles just below.
        if (again.size() > 1) runs_.insert(runs_.end(), again.begin(), again.end());
    }
    if (std::size_t(frames_) > runs_.size()) {
        // Ties, or no times at all, go to the lowest index.
        chosen_ = int(std::min_element(best_.begin(), best_.end()) - best_.begin());
        settled_ = true;
    }
}

}  // namespace platform::superres::winograd
