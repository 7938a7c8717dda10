#include "platform/superres/winograd/pass.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/cpu/pool.h"
#include "platform/cpu/spin.h"
#include "platform/superres/winograd/kernels.h"

namespace platform::superres::winograd {

Pass plan(std::vector<const Layer*> layers, int width, int rows, Schedule schedule) {
    Pass p;
    p.layers = std::move(layers);
    p.schedule = schedule;
    const std::size_t count = p.layers.size();
    const auto tileSize = [&](std::size_t k) { return p.layers[k]->tile; };
    const auto tileColumns = [&](std::size_t k) { return (width + tileSize(k) - 1) / tileSize(k); };
    const auto tileRows = [&](std::size_t k) { return (rows + tileSize(k) - 1) / tileSize(k); };
    std::vector<std::vector<std::vector<int>>> at(count);  // per layer and tile row: its chunks, left to right
    for (std::size_t k = 0; k < count; ++k) at[k].resize(std::size_t(tileRows(k)));
    const auto add = [&](std::size_t k, int ty, int tx0, int n, int strip) {
        p.needsBegin.push_back(int(p.needs.size()));
        if (k > 0) {
            const int size = tileSize(k), before = tileSize(k - 1);
            const int r0 = std::max(0, size * ty - 1) / before, r1 = std::min(size * ty + size, rows - 1) / before;
            const int c0 = std::max(0, size * tx0 - 1) / before, c1 = std::min(size * (tx0 + n), width - 1) / before;
            for (int r = r0; r <= r1; ++r)
                for (const int j : at[k - 1][std::size_t(r)])
                    if (const Item& o = p.order[std::size_t(j)]; o.tx0 <= c1 && o.tx0 + o.count > c0)
                        p.needs.push_back(j);
        }
        at[k][std::size_t(ty)].push_back(int(p.order.size()));
        p.order.push_back({int(k), ty, tx0, n, strip});
    };
    // The first tile column of layer k's part of the strip that starts at pixel x: each layer's
    // strip starts 6 pixels left of the previous layer's, so that it ends at least a pixel left
    // of it with tiles of up to 6.
    const auto edge = [&](std::size_t k, long x) {
        const long e = x - 6 * long(k);
        return e <= 0 ? 0 : e >= width ? tileColumns(k) : int(e / tileSize(k));
    };
    // Strips from the frame's left edge until the last layer's part of one would start past it.
    long strips = 0;
    while (edge(count - 1, strips * schedule.strip) < tileColumns(count - 1)) ++strips;
    // The bands over strips s0 (included) to s1.
    const auto bands = [&](long s0, long s1) {
        std::vector<int> end(count, 0);  // per layer: the pixel rows planned so far
        for (int reach = schedule.band; end.back() < rows; reach += schedule.band) {
            const std::vector<int> from = end;
            int above = reach;  // the rows planned of the layer before (of the input, for the first)
            for (std::size_t k = 0; k < count; ++k) {
                // Rows whose inputs, one row past them included, are planned; all once the layer
                // before is done.
                const int size = tileSize(k);
                end[k] = std::max(end[k], above >= rows ? tileRows(k) * size : (above - (k > 0)) / size * size);
                above = end[k];
            }
            for (long s = s0; s < s1; ++s)
                for (std::size_t k = 0; k < count; ++k) {
                    const int size = tileSize(k), last = edge(k, (s + 1) * schedule.strip);
                    for (int ty = from[k] / size; ty < end[k] / size; ++ty)
                        for (int tx = edge(k, s * schedule.strip); tx < last; tx += schedule.tiles)
                            add(k, ty, tx, std::min(schedule.tiles, last - tx), int(s));
                }
        }
    };
    if (schedule.sharing == Sharing::byStrips)
        for (long s = 0; s < strips; ++s) bands(s, s + 1);
    else
        bands(0, strips);
    p.needsBegin.push_back(int(p.needs.size()));
    p.state = std::make_unique<std::atomic<std::uint8_t>[]>(p.order.size());
    return p;
}

namespace {

enum : std::uint8_t { open = 0, taken = 1, finished = 2 };

// A thread that has waited this long for a chunk that another thread has taken runs the first
// other chunk that is ready meanwhile: the thread that took it may have lost its core to another
// process for milliseconds, and short of that, the earliest ready chunk is as good a next step as
// any. With a thread each, it waits as long for the owner of an open chunk before it takes that
// chunk itself. A chunk takes tens of microseconds.
constexpr std::chrono::microseconds patience{30};

class Runner {
public:
    Runner(Pass& p, const Buffers& b, Scratch& s, int slots, bool wide, const std::atomic<bool>* cancel)
        : p_(p),
          b_(b),
          s_(s),
          slots_(slots),
          wide_(wide),
          cancel_(cancel),
          owned_(p.schedule.sharing != Sharing::inOrder),
          arrived_(std::make_unique<std::atomic<bool>[]>(std::size_t(slots))) {}

    void work(int slot) {
        arrived_[std::size_t(slot)].store(true, std::memory_order_release);
        const std::size_t n = p_.order.size();
        if (owned_) {
            for (std::size_t i = 0; i < n; ++i)
                if (owner(i) == slot && !take(i, slot)) return;
        } else {
            for (std::size_t i = next_++; i < n; i = next_++)
                if (!take(i, slot)) return;
        }
        // What is still open: the chunks of threads that have not come, or not reached them yet.
        for (std::size_t i = 0; i < n; ++i)
            if (!take(i, slot)) return;
    }

    bool stopped() const { return cancel_ && cancel_->load(std::memory_order_relaxed); }

private:
    // With `byRows`, the thread whose share of its band holds the chunk's first pixel row; with
    // `byStrips`, the strip's.
    int owner(std::size_t i) const {
        const Item& item = p_.order[i];
        if (p_.schedule.sharing == Sharing::byStrips) return item.strip % slots_;
        const long y = long(p_.layers[std::size_t(item.layer)]->tile) * item.row;
        return int(y % p_.schedule.band * slots_ / p_.schedule.band);
    }

    bool claim(std::size_t i) {
        std::uint8_t expected = open;
        return p_.state[i].load(std::memory_order_relaxed) == open &&
               p_.state[i].compare_exchange_strong(expected, taken, std::memory_order_acq_rel);
    }

    bool ready(std::size_t i) const {
        for (int n = p_.needsBegin[i]; n < p_.needsBegin[i + 1]; ++n)
            if (p_.state[std::size_t(p_.needs[std::size_t(n)])].load(std::memory_order_acquire) != finished)
                return false;
        return true;
    }

    // Runs chunk i, unless another thread has taken it, once the chunks it needs are finished.
    // False once cancelled.
    bool take(std::size_t i, int slot) {
        if (!claim(i)) return !stopped();
        for (int n = p_.needsBegin[i]; n < p_.needsBegin[i + 1]; ++n)
            if (!await(std::size_t(p_.needs[std::size_t(n)]), slot)) return false;
        if (stopped()) return false;
        compute(i, slot);
        return true;
    }

    // Waits until chunk d is finished, taking it if it is still open and its thread has not come
    // (or has kept it waiting too long), and running other ready chunks while the thread that took
    // it is away.
    bool await(std::size_t d, int slot) {
        cpu::SpinWait spin(patience);
        bool patient = true;
        for (;;) {
            const std::uint8_t state = p_.state[d].load(std::memory_order_acquire);
            if (state == finished) return true;
            if (stopped()) return false;
            if (state == open && (!owned_ || !patient || owner(d) == slot ||
                                  !arrived_[std::size_t(owner(d))].load(std::memory_order_acquire))) {
                if (!take(d, slot)) return false;
                continue;
            }
            if (!spin.pause()) continue;
            patient = false;
            if (state == taken && !help(slot)) sched_yield();
        }
    }

    // Runs the first open chunk whose needs are all finished, if there is one.
    bool help(int slot) {
        for (std::size_t j = 0; j < p_.order.size(); ++j)
            if (p_.state[j].load(std::memory_order_relaxed) == open && ready(j) && claim(j)) {
                compute(j, slot);
                return true;
            }
        return false;
    }

    void compute(std::size_t i, int slot) {
        const Item& item = p_.order[i];
        const std::size_t k = std::size_t(item.layer);
        const Layer& l = *p_.layers[k];
        const bool final = k + 1 == p_.layers.size();
        Half* out = k % 2 == 0 ? b_.ping : b_.pong;
        const FrameData frame{b_.grid,
                              k == 0 ? b_.first : nullptr,
                              k == 0       ? nullptr
                              : k % 2 == 1 ? b_.ping
                                           : b_.pong,
                              k == 0 ? b_.firstStride : b_.stride,
                              final && b_.planar ? nullptr : out,
                              b_.stride,
                              final ? b_.planar : nullptr};
        chunk(wide_, l.tile, l.data(), frame, item.row, item.tx0, item.count, s_.slots[std::size_t(slot)].data(),
              s_.positionStride);
        p_.state[i].store(finished, std::memory_order_release);
    }

    Pass& p_;
    const Buffers& b_;
    Scratch& s_;
    const int slots_;
    const bool wide_;
    const std::atomic<bool>* const cancel_;
    const bool owned_;
    std::unique_ptr<std::atomic<bool>[]> arrived_;  // per slot: its thread has come
    std::atomic<std::size_t> next_{0};
};

}  // namespace

bool run(Pass& pass, const Buffers& buffers, Scratch& scratch, int threads, bool wide,
         const std::atomic<bool>* cancel) {
    for (std::size_t i = 0; i < pass.order.size(); ++i) pass.state[i].store(open, std::memory_order_relaxed);
    const int slots = std::max(1, std::min(threads, int(scratch.slots.size())));
    Runner runner(pass, buffers, scratch, slots, wide, cancel);
    cpu::runOnThreads(slots, [&](int slot) { runner.work(slot); });
    return !runner.stopped();
}

}  // namespace platform::superres::winograd
