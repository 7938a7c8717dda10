#pragma once
// The arithmetic of Winograd F(6x6, 3x3)'s tile transforms, once for every vector width, on the
// points 0, 1, -1, 2, -2, 1/2, -1/2 and infinity: the ones that keep the constants smallest (at
// most 21/4 in B^T, 32 in A^T), so rounding errors grow the least. Include this inside a
// `#pragma GCC target` region as tile4.h is, with the same Ops (V, add, sub, fmadd,
// fnmadd, broadcast).
//   B^T = [1    0    -21/4  0     21/4   0    -1  0]
//         [0    1     1    -17/4 -17/4   1     1  0]
//         [0   -1     1     17/4 -17/4  -1     1  0]
//         [0    1/2   1/4  -5/2  -5/4    2     1  0]
//         [0   -1/2   1/4   5/2  -5/4   -2     1  0]
//         [0    2     4    -5/2  -5      1/2   1  0]
//         [0   -2     4     5/2  -5     -1/2   1  0]
//         [0   -1     0     21/4  0    -21/4   0  1]
//   A^T = [1 1  1  1   1  1     1     0]
//         [0 1 -1  2  -2  1/2  -1/2   0]
//         [0 1  1  4   4  1/4   1/4   0]
//         [0 1 -1  8  -8  1/8  -1/8   0]
//         [0 1  1 16  16  1/16  1/16  0]
//         [0 1 -1 32 -32  1/32 -1/32  1]
// The last input (d7) reaches only the last transformed value, and that only the last output, so
// an input past the last output a caller keeps may be anything finite or not: it is never mixed in.
#include <cstddef>

namespace platform::superres::winograd::tile6 {

// Two rows of B^T d, the pairs that share terms: 0 (rows 0 and 7), 1 (1 and 2), 2 (3 and 4) or 3
// (5 and 6). d(i) gives the i-th of the 8 values, so a kernel may load them as it goes.
template <int pair, class Ops, class At, class V>
inline void multiplyByBtPair(At d, V& first, V& second) {
    if constexpr (pair == 0) {
        const V c = Ops::broadcast(5.25f);
        first = Ops::fmadd(c, Ops::sub(d(4), d(2)), Ops::sub(d(0), d(6)));
        second = Ops::fmadd(c, Ops::sub(d(3), d(5)), Ops::sub(d(7), d(1)));
    } else if constexpr (pair == 1) {
        const V c = Ops::broadcast(4.25f);
        const V even = Ops::fnmadd(c, d(4), Ops::add(d(2), d(6))), odd = Ops::fnmadd(c, d(3), Ops::add(d(1), d(5)));
        first = Ops::add(even, odd);
        second = Ops::sub(even, odd);
    } else if constexpr (pair == 2) {
        const V quarter = Ops::broadcast(0.25f), c = Ops::broadcast(1.25f), half = Ops::broadcast(0.5f);
        const V d5 = d(5);
        const V even = Ops::fnmadd(c, d(4), Ops::fmadd(quarter, d(2), d(6)));
        const V odd = Ops::fmadd(half, d(1), Ops::fnmadd(Ops::broadcast(2.5f), d(3), Ops::add(d5, d5)));
        first = Ops::add(even, odd);
        second = Ops::sub(even, odd);
    } else {
        const V four = Ops::broadcast(4), five = Ops::broadcast(5), half = Ops::broadcast(0.5f);
        const V d1 = d(1);
        const V even = Ops::fnmadd(five, d(4), Ops::fmadd(four, d(2), d(6)));
        const V odd = Ops::fmadd(half, d(5), Ops::fnmadd(Ops::broadcast(2.5f), d(3), Ops::add(d1, d1)));
        first = Ops::add(even, odd);
        second = Ops::sub(even, odd);
    }
}

// Row indices of each pair above.
constexpr int btPairRows[4][2] = {{0, 7}, {1, 2}, {3, 4}, {5, 6}};

template <class Ops, class V>
inline void multiplyByBt(const V d[8], V t[8]) {
    const auto at = [d](int i) { return d[i]; };
    multiplyByBtPair<0, Ops>(at, t[0], t[7]);
    multiplyByBtPair<1, Ops>(at, t[1], t[2]);
    multiplyByBtPair<2, Ops>(at, t[3], t[4]);
    multiplyByBtPair<3, Ops>(at, t[5], t[6]);
}

// B^T d B for one tile, column by column: load(r, c) gives d's value at row r and column c, and
// store(p, t) takes the result's position p (8 r + c). The columns' B^T d wait in `ring`, 8 columns
// of 8, the tile's column c at (shift + c) % 8: the tile to the left, with its shift 6 less, left
// its last two columns where this one's first two go, so that only 6 are transformed unless `fresh`.
template <class Ops, class V, class Load, class Store>
inline void multiplyByBtRing(Load load, Store store, V* ring, int shift, bool fresh) {
    for (int c = fresh ? 0 : 2; c < 8; ++c) {
        V column[8];
        for (int r = 0; r < 8; ++r) column[r] = load(r, c);
        multiplyByBt<Ops>(column, ring + ((shift + c) % 8) * 8);
    }
    for (int r = 0; r < 8; ++r) {
        V in[8], out[8];
        for (int c = 0; c < 8; ++c) in[c] = ring[((shift + c) % 8) * 8 + r];
        multiplyByBt<Ops>(in, out);
        for (int c = 0; c < 8; ++c) store(r * 8 + c, out[c]);
    }
}

// The columns that a chunk's input transforms carry over from tile to tile (multiplyByBtRing):
// a ring for each of the first `ringed` blocks of channels; the blocks past them share one more,
// transformed afresh for every tile. transform() takes tile t's block of channels `block`.
template <class Ops, int ringed>
struct Rings {
    using V = decltype(Ops::broadcast(0));
    V rings[ringed + 1][64];

    template <class Load, class Store>
    void transform(Load load, Store store, int t, int block) {
        const bool fresh = t == 0 || block >= ringed;
        multiplyByBtRing<Ops>(load, store, rings[block < ringed ? block : ringed], 6 * t % 8, fresh);
    }
};

// The input transforms of a chunk's tiles on a kernel's Registers (chunk.h): B^T d B for a block of
// `lanes` channels (fewer at the end) of a tile's 8x8 pixels into V's 64 positions, the columns of
// the first 64 channels carried over from tile to tile.
template <class Registers>
struct Inputs {
    Rings<typename Registers::Ops, 64 / Registers::lanes> rings;

    template <class T>
    void transform(const T* d, std::size_t row, std::size_t pixel, int channels, float* v, std::size_t positionStride,
                   int t, int block) {
        const typename Registers::Mask mask = Registers::mask(channels);
        if (channels >= Registers::lanes)
            transform<true>(d, row, pixel, mask, v, positionStride, t, block);
        else
            transform<false>(d, row, pixel, mask, v, positionStride, t, block);
    }
    template <bool full, class T>
    void transform(const T* d, std::size_t row, std::size_t pixel, typename Registers::Mask mask, float* v,
                   std::size_t positionStride, int t, int block) {
        rings.transform([=](int r, int c) { return Registers::template load<full>(d + r * row + c * pixel, mask); },
                        [=](int p, auto value) {
                            Registers::template store<full>(v + std::size_t(p) * positionStride, mask, value);
                        },
                        t, block);
    }
};

// Three rows of A^T m that share terms: 0 (rows 0, 2, 4: sums) or 1 (rows 1, 3, 5: differences).
template <int group, class Ops, class At, class V>
inline void multiplyByAtGroup(At m, V y[3]) {
    if constexpr (group == 0) {
        const V a = Ops::add(m(1), m(2)), b = Ops::add(m(3), m(4)), c = Ops::add(m(5), m(6));
        y[0] = Ops::add(Ops::add(m(0), a), Ops::add(b, c));
        y[1] = Ops::fmadd(Ops::broadcast(4), b, Ops::fmadd(Ops::broadcast(0.25f), c, a));
        y[2] = Ops::fmadd(Ops::broadcast(16), b, Ops::fmadd(Ops::broadcast(0.0625f), c, a));
    } else {
        const V a = Ops::sub(m(1), m(2)), b = Ops::sub(m(3), m(4)), c = Ops::sub(m(5), m(6));
        y[0] = Ops::fmadd(Ops::broadcast(2), b, Ops::fmadd(Ops::broadcast(0.5f), c, a));
        y[1] = Ops::fmadd(Ops::broadcast(8), b, Ops::fmadd(Ops::broadcast(0.125f), c, a));
        y[2] = Ops::add(Ops::fmadd(Ops::broadcast(32), b, Ops::fmadd(Ops::broadcast(0.03125f), c, a)), m(7));
    }
}

// A^T applied to 8 products, giving 6.
template <class Ops, class V>
inline void multiplyByAt(const V m[8], V y[6]) {
    const auto at = [m](int i) { return m[i]; };
    V sums[3], differences[3];
    multiplyByAtGroup<0, Ops>(at, sums);
    multiplyByAtGroup<1, Ops>(at, differences);
    for (int i = 0; i < 3; ++i) {
        y[2 * i] = sums[i];
        y[2 * i + 1] = differences[i];
    }
}

}  // namespace platform::superres::winograd::tile6
