#include "platform/superres/winograd.h"

#include "platform/cpu/isa.h"
#include "platform/superres/winograd6_avx2.h"
#include "platform/superres/winograd6_avx512.h"
#include "platform/superres/winograd_avx512.h"

#include <immintrin.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "platform/cpu/cores.h"
#include "platform/cpu/isa.h"
#include "platform/cpu/pool.h"

// The tile transforms' arithmetic, compiled for AVX2 where it is instantiated.
#pragma GCC push_options
#pragma GCC target("avx2,fma,prfchw")
#include "platform/superres/winograd_tile.h"
#include "platform/superres/planes.h"
#include "platform/superres/tile_ops.h"
#pragma GCC pop_options

namespace platform::superres {

namespace {

// F(4x4, 3x3): 4x4 outputs from 6x6 inputs, 36 products per tile instead of 144 multiply-adds.
// The price is accuracy: the transforms' constants (up to 8 in A^T, 5 in B^T, 1/24 in G) scale
// rounding errors. Through the real network's 18 layers the last convolution's outputs differ from
// a sum in double by up to 1.1e-5 (direct convolution in float32: up to 4.6e-6), far below half
// an 8-bit step (1/510); the engine's test allows 2e-3.
constexpr int tile = 4, patch = tile + 2, positions = patch * patch;
constexpr int tilesPerChunk = 12;  // a chunk's transformed input, products and a position's weights stay in L2

// F(6x6, 3x3) (winograd6_avx512.h, winograd6_avx2.h): 64 products per 6x6 tile, a fifth fewer
// multiply-adds than F(4x4)'s for the same outputs, with larger constants (21/4 in B^T, 32 in A^T,
// 1/90 in G): through the real networks the last convolution's outputs differ from a sum in double
// by up to 2.7e-5, still far below half an 8-bit step. Against the other implementation's outputs
// the real network gives the same PSNR as with F(4x4) (60.72 dB at x4, 60.05 dB at x2).
constexpr int tile6 = 6, patch6 = tile6 + 2, positions6 = patch6 * patch6;
constexpr int tilesPerChunk6 = 12;  // chunk sizes from 6 to 24 tiles measured alike

int roundUp(int v, int m) { return (v + m - 1) / m * m; }

struct AlignedFloats {
    float* data = nullptr;
    std::size_t count = 0;
    void allocate(std::size_t n) {
        std::free(data);
        count = n;
        // A frame's activations span tens of MB, read in patches of 6 rows: 2 MB pages spare the
        // TLB (a layer 4-6% faster on one thread). madvise only asks; small buffers stay as they were.
        constexpr std::size_t hugePage = std::size_t(2) << 20;
        const std::size_t align = n * sizeof(float) >= hugePage ? hugePage : 64;
        const std::size_t bytes = std::max<std::size_t>(64, (n * sizeof(float) + align - 1) / align * align);
        data = static_cast<float*>(std::aligned_alloc(align, bytes));
        if (!data) throw std::bad_alloc();
        if (align == hugePage) (void)madvise(data, bytes, MADV_HUGEPAGE);
        std::memset(data, 0, n * sizeof(float));
    }
    void release() {
        std::free(data);
        data = nullptr;
        count = 0;
    }
    AlignedFloats() = default;
    AlignedFloats(AlignedFloats&& other) noexcept : data(other.data), count(other.count) {
        other.data = nullptr;
        other.count = 0;
    }
    AlignedFloats& operator=(AlignedFloats&&) = delete;
    ~AlignedFloats() { std::free(data); }
};

struct Layer {
    int inputs, outputs, inputStride, outputsPadded;  // outputsPadded: a multiple of 16
    int tile;                                         // 4 or 6: F(4x4, 3x3) or F(6x6, 3x3)
    AlignedFloats transformed;                        // U: 36 or 64 positions in panels (avx512::LayerData)
    AlignedFloats bias, slopes;                       // outputsPadded each; slopes empty without PReLU
    bool prelu;
};

// A layer as the kernels take it.
avx512::LayerData kernelData(const Layer& l) {
    return {l.outputs, l.inputStride, l.outputsPadded, l.transformed.data, l.bias.data,
            l.prelu ? l.slopes.data : nullptr};
}

// One position's products for 6 tiles and 16 outputs: m(6 x 16) = V(6 x k) U(k x 16). Twelve
// named accumulators: GCC keeps an array of them in memory as well, which halves the speed.
__attribute__((target("avx2,fma,prfchw"))) void product(const float* v, std::size_t vStride, const float* u, int k,
                                                  float* m, std::size_t mStride) {
    __m256 a00 = _mm256_setzero_ps(), a01 = a00, a10 = a00, a11 = a00, a20 = a00, a21 = a00;
    __m256 a30 = a00, a31 = a00, a40 = a00, a41 = a00, a50 = a00, a51 = a00;
    const float *v0 = v, *v1 = v + vStride, *v2 = v + 2 * vStride, *v3 = v + 3 * vStride, *v4 = v + 4 * vStride,
                *v5 = v + 5 * vStride;
    for (int i = 0; i < k; ++i, u += 16) {
        const __m256 u0 = _mm256_load_ps(u), u1 = _mm256_load_ps(u + 8);
        __m256 x = _mm256_broadcast_ss(v0 + i);
        a00 = _mm256_fmadd_ps(x, u0, a00);
        a01 = _mm256_fmadd_ps(x, u1, a01);
        x = _mm256_broadcast_ss(v1 + i);
        a10 = _mm256_fmadd_ps(x, u0, a10);
        a11 = _mm256_fmadd_ps(x, u1, a11);
        x = _mm256_broadcast_ss(v2 + i);
        a20 = _mm256_fmadd_ps(x, u0, a20);
        a21 = _mm256_fmadd_ps(x, u1, a21);
        x = _mm256_broadcast_ss(v3 + i);
        a30 = _mm256_fmadd_ps(x, u0, a30);
        a31 = _mm256_fmadd_ps(x, u1, a31);
        x = _mm256_broadcast_ss(v4 + i);
        a40 = _mm256_fmadd_ps(x, u0, a40);
        a41 = _mm256_fmadd_ps(x, u1, a41);
        x = _mm256_broadcast_ss(v5 + i);
        a50 = _mm256_fmadd_ps(x, u0, a50);
        a51 = _mm256_fmadd_ps(x, u1, a51);
    }
    _mm256_store_ps(m, a00);
    _mm256_store_ps(m + 8, a01);
    _mm256_store_ps(m + mStride, a10);
    _mm256_store_ps(m + mStride + 8, a11);
    _mm256_store_ps(m + 2 * mStride, a20);
    _mm256_store_ps(m + 2 * mStride + 8, a21);
    _mm256_store_ps(m + 3 * mStride, a30);
    _mm256_store_ps(m + 3 * mStride + 8, a31);
    _mm256_store_ps(m + 4 * mStride, a40);
    _mm256_store_ps(m + 4 * mStride + 8, a41);
    _mm256_store_ps(m + 5 * mStride, a50);
    _mm256_store_ps(m + 5 * mStride + 8, a51);
}

__attribute__((target("avx2,fma,prfchw"), always_inline)) inline void multiplyByBt(const __m256 d[6], __m256 t[6]) {
    winograd_tile::multiplyByBt<Avx2>(d, t);
}

// B^T d B for 8 channels of one tile; d at rows of `row` floats, pixels of `pixel` floats.
__attribute__((target("avx2,fma,prfchw"))) void transformInputTile(const float* d, std::size_t row, std::size_t pixel,
                                                         float* v, std::size_t positionStride) {
    __m256 t[patch][patch];  // t[r][c]: rows transformed
    for (int c = 0; c < patch; ++c) {
        __m256 column[patch], out[patch];
        for (int r = 0; r < patch; ++r) column[r] = _mm256_loadu_ps(d + r * row + c * pixel);
        multiplyByBt(column, out);
        for (int r = 0; r < patch; ++r) t[r][c] = out[r];
    }
    for (int r = 0; r < patch; ++r) {
        __m256 out[patch];
        multiplyByBt(t[r], out);
        for (int c = 0; c < patch; ++c) _mm256_store_ps(v + std::size_t(r * patch + c) * positionStride, out[c]);
    }
}

__attribute__((target("avx2,fma,prfchw"), always_inline)) inline void multiplyByAt(const __m256 m[6], __m256 y[4]) {
    winograd_tile::multiplyByAt<Avx2>(m, y);
}

// A^T m A for 8 outputs of one tile, then bias and PReLU: y[i][j] of the tile's 4x4.
__attribute__((target("avx2,fma,prfchw"))) void transformOutputTile(const float* m, std::size_t positionStride, const float* bias,
                                                          const float* slopes, __m256 y[tile][tile]) {
    __m256 s[tile][patch];  // s[i][c]: rows reduced
    for (int c = 0; c < patch; ++c) {
        __m256 column[patch], out[tile];
        for (int r = 0; r < patch; ++r) column[r] = _mm256_load_ps(m + std::size_t(r * patch + c) * positionStride);
        multiplyByAt(column, out);
        for (int i = 0; i < tile; ++i) s[i][c] = out[i];
    }
    const __m256 b = _mm256_load_ps(bias), zero = _mm256_setzero_ps();
    const __m256 a = slopes ? _mm256_load_ps(slopes) : zero;
    for (int i = 0; i < tile; ++i) {
        multiplyByAt(s[i], y[i]);
        for (int j = 0; j < tile; ++j) {
            y[i][j] = _mm256_add_ps(y[i][j], b);
            if (slopes) y[i][j] = _mm256_fmadd_ps(_mm256_min_ps(y[i][j], zero), a, _mm256_max_ps(y[i][j], zero));
        }
    }
}

// F(6x6) where the engine's own kernels run and the layer is wide enough. On 3 input channels (the
// first layer) writing 64 outputs a pixel dominates and F(6x6) measured no faster: a 480x270 layer
// on one thread took 5.2-8.3 ms either way, and the network was no faster with it.
bool sixBySix(const Convolution& c) { return cpu::isa() != cpu::Isa::baseline && c.inputs >= 16; }

// Floats per position of a thread's V and of its M: a chunk's tiles, rounded up to whole groups
// of 6, times the widest channels (inputs rounded to 8, outputs to 16) of any layer, and one cache
// line more: 36 positions at a multiple of 1 KB would share a few of L1's sets.
std::size_t scratchPosition(const Network& network) {
    int widest = 16;
    for (const Convolution& c : network.convolutions) widest = std::max({widest, roundUp(c.outputs, 16), roundUp(c.inputs, 8)});
    return std::size_t(roundUp(std::max(tilesPerChunk, tilesPerChunk6), 6)) * widest + 16;
}

// Positions of V and of M that a thread's scratch holds: 64 where any layer runs as F(6x6).
int scratchPositions(const Network& network) {
    const bool six = std::any_of(network.convolutions.begin(), network.convolutions.end(), sixBySix);
    return six ? positions6 : positions;
}

// U = G g G^T per input and output channel, in double, into 36 or 64 positions of panels
// (avx512::LayerData). F(4x4, 3x3)'s G (points 0, 1, -1, 2, -2, infinity) and F(6x6, 3x3)'s (0, 1, -1,
// 2, -2, 1/2, -1/2, infinity; winograd6_tile.h has its B^T and A^T). The 16 outputs of a panel row
// are worked side by side, so that the sums are made 4 at a time and each position's are stored as
// one row (a layer took 2.4 ms of one Zen 3 core worked one output at a time; launch to the start
// event on 2 cores went from 0.074 to 0.070 s). Compiled for AVX2 without FMA, so that every sum is
// rounded as written and U comes out bit for bit as before; the engine runs only where AVX2 is.
template <int rows>
__attribute__((target("avx2"))) void transformWeights(const Convolution& c, const double (&gMatrix)[rows][3], Layer& l) {
    l.transformed.allocate(std::size_t(rows * rows) * l.inputStride * l.outputsPadded);
    const avx512::LayerData layout = kernelData(l);
    constexpr int lanes = 16;
    for (int ob = 0; ob < c.outputs; ob += lanes) {
        const int count = std::min(lanes, c.outputs - ob);
        for (int i = 0; i < c.inputs; ++i) {
            double g[9][lanes] = {}, gg[rows][3][lanes];
            for (int o = 0; o < count; ++o)
                for (int e = 0; e < 9; ++e) g[e][o] = c.weights[(std::size_t(ob + o) * c.inputs + i) * 9 + e];
            for (int r = 0; r < rows; ++r)
                for (int col = 0; col < 3; ++col)
                    for (int o = 0; o < lanes; ++o)
                        gg[r][col][o] = gMatrix[r][0] * g[col][o] + gMatrix[r][1] * g[3 + col][o] + gMatrix[r][2] * g[6 + col][o];
            for (int r = 0; r < rows; ++r)
                for (int q = 0; q < rows; ++q) {
                    float* u = l.transformed.data + layout.offset(r * rows + q, i, ob);
                    for (int o = 0; o < count; ++o)
                        u[o] = float(gg[r][0][o] * gMatrix[q][0] + gg[r][1][o] * gMatrix[q][1] + gg[r][2][o] * gMatrix[q][2]);
                }
        }
    }
}

constexpr double g4x4[patch][3] = {{1.0 / 4, 0, 0},           {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                                   {-1.0 / 6, 1.0 / 6, -1.0 / 6}, {1.0 / 24, 1.0 / 12, 1.0 / 6},
                                   {1.0 / 24, -1.0 / 12, 1.0 / 6}, {0, 0, 1}};
constexpr double g6x6[patch6][3] = {{1, 0, 0},
                                    {-2.0 / 9, -2.0 / 9, -2.0 / 9},
                                    {-2.0 / 9, 2.0 / 9, -2.0 / 9},
                                    {1.0 / 90, 1.0 / 45, 2.0 / 45},
                                    {1.0 / 90, -1.0 / 45, 2.0 / 45},
                                    {32.0 / 45, 16.0 / 45, 8.0 / 45},
                                    {32.0 / 45, -16.0 / 45, 8.0 / 45},
                                    {0, 0, 1}};

Layer makeLayer(const Convolution& c, int size);  // below
// The layers for convolutions and their tile sizes, made on up to `threads` threads.
std::vector<Layer> makeLayers(const std::vector<std::pair<const Convolution*, int>>& made, int threads);

}  // namespace

struct WinogradNetwork::State {
    int width = 0, height = 0, stride = 8;  // stride: floats per pixel of the activations
    std::vector<Layer> layers;
    // Activations, pixel by pixel with `stride` channels each, on a grid of (height + 8) x
    // (width + 5) pixels: one row and column of zeros before the frame for the convolution's
    // padding, and after it the padding plus the rows and columns that the last tiles of a row or
    // column read when the frame's size is no multiple of the tile's (an F(4x4) tile reads 6 pixels
    // from 4 x its index, up to 3 more; an F(6x6) one 8 from 6 x its index, up to 5 more rows, and
    // columns as winograd6_avx512.h says). The border is zeroed once and never written: outputs
    // past the frame's edge are dropped.
    AlignedFloats input, ping, pong;
    std::vector<std::unique_ptr<AlignedFloats>> scratch;  // per slot of the pool: V then M
    std::size_t scratchPosition = 0;                      // floats per position in V and in M
    bool wide = false;                                    // the 512-bit kernels (winograd_avx512.h)
    int scratchPositions = positions;                     // positions in each of V and M

    std::size_t pixel(int y, int x) const { return std::size_t(y) * (width + 5) + x; }

    // The output transform of one tile, stored into the next layer's padded pixels, or into
    // planes for the last layer; outputs beyond the frame's edge are dropped.
    __attribute__((target("avx2,fma,prfchw"))) void finishTile(const Layer& l, const float* m, std::size_t positionStride,
                                                         int y0, int x0, float* out, float* planar) const {
        alignas(32) float lanes[8];
        const bool inside = y0 + tile <= height && x0 + tile <= width;
        for (int ob = 0; ob < roundUp(l.outputs, 8); ob += 8) {
            __m256 y[tile][tile];
            transformOutputTile(m + ob, positionStride, l.bias.data + ob, l.prelu ? l.slopes.data + ob : nullptr, y);
            if (inside && !planar) {
                for (int i = 0; i < tile; ++i)
                    for (int j = 0; j < tile; ++j) _mm256_storeu_ps(out + pixel(y0 + i + 1, x0 + j + 1) * stride + ob, y[i][j]);
                continue;
            }
            if (inside) {
                // 4 pixels x 8 channels turned into 8 channels x 4 pixels: r[c] holds channel ob + c
                // in its low half and ob + 4 + c in its high half, one 4-float store into each plane.
                const std::size_t plane = std::size_t(height) * width;
                for (int i = 0; i < tile; ++i) {
                    const __m256 t0 = _mm256_unpacklo_ps(y[i][0], y[i][1]), t1 = _mm256_unpackhi_ps(y[i][0], y[i][1]);
                    const __m256 t2 = _mm256_unpacklo_ps(y[i][2], y[i][3]), t3 = _mm256_unpackhi_ps(y[i][2], y[i][3]);
                    const __m256 r[4] = {_mm256_shuffle_ps(t0, t2, 0x44), _mm256_shuffle_ps(t0, t2, 0xee),
                                         _mm256_shuffle_ps(t1, t3, 0x44), _mm256_shuffle_ps(t1, t3, 0xee)};
                    float* row = planar + std::size_t(y0 + i) * width + x0;
                    for (int c = 0; c < 4; ++c) {
                        if (ob + c < l.outputs) _mm_storeu_ps(row + std::size_t(ob + c) * plane, _mm256_castps256_ps128(r[c]));
                        if (ob + 4 + c < l.outputs) _mm_storeu_ps(row + std::size_t(ob + 4 + c) * plane, _mm256_extractf128_ps(r[c], 1));
                    }
                }
                continue;
            }
            for (int i = 0; i < tile; ++i)
                for (int j = 0; j < tile; ++j) {
                    if (y0 + i >= height || x0 + j >= width) continue;
                    if (!planar) {
                        _mm256_storeu_ps(out + pixel(y0 + i + 1, x0 + j + 1) * stride + ob, y[i][j]);
                        continue;
                    }
                    _mm256_store_ps(lanes, y[i][j]);
                    for (int c = ob; c < std::min(ob + 8, l.outputs); ++c)
                        planar[(std::size_t(c) * height + y0 + i) * width + x0 + j] = lanes[c - ob];
                }
        }
    }

    // One chunk: count tiles (of the layer's size) of tile row ty from tile tx0, on 512-bit registers when `wide`.
    __attribute__((target("avx2,fma,prfchw"))) void chunk(bool wide, const Layer& l, const float* in, int inStride, float* out, float* planar, int ty, int tx0,
               int count, float* v, float* m) const {
        const int k = l.inputStride;
        const avx512::LayerData wideLayer = kernelData(l);
        const avx512::FrameData wideFrame{width, height, in, inStride, out, stride, planar};
        if (l.tile == tile6) {
            (wide ? avx512::chunk6 : avx2::chunk6)(wideLayer, wideFrame, ty, tx0, count, v, m, scratchPosition);
            return;
        }
        if (wide) {
            avx512::chunk(wideLayer, wideFrame, ty, tx0, count, v, m, scratchPosition);
            return;
        }
        // V: 36 positions x tiles (a multiple of 6) x k channels.
        const std::size_t rowFloats = std::size_t(width + 5) * inStride;
        const std::size_t tileStride = std::size_t(k), positionStride = scratchPosition;
        for (int t = 0; t < count; ++t)
            for (int c = 0; c < k; c += 8)
                transformInputTile(in + pixel(tile * ty, tile * (tx0 + t)) * inStride + c, rowFloats, std::size_t(inStride),
                                   v + std::size_t(t) * tileStride + c, positionStride);
        const int groups = (count + 5) / 6;
        const std::size_t mTile = std::size_t(l.outputsPadded);
        for (int p = 0; p < positions; ++p) {
            if (planar)
                fetchPlanes(planar, width, height, l.outputs, tile, tile * ty, tile * tx0,
                                           std::min(tile * count, width - tile * tx0), p, positions);
            for (int ob = 0; ob < l.outputsPadded; ob += 16)
                for (int g = 0; g < groups; ++g)
                    product(v + p * positionStride + std::size_t(g) * 6 * tileStride, tileStride, wideLayer.panel(p, ob), k,
                            m + p * positionStride + std::size_t(g) * 6 * mTile + ob, mTile);
        }
        for (int t = 0; t < count; ++t)
            finishTile(l, m + std::size_t(t) * mTile, positionStride, tile * ty, tile * (tx0 + t), out, planar);
    }

    int tileSize(const Layer& l) const { return l.tile == tile6 ? tile6 : tile; }
    int perChunk(const Layer& l) const { return l.tile == tile6 ? tilesPerChunk6 : tilesPerChunk; }
    int tileColumns(const Layer& l) const { return (width + tileSize(l) - 1) / tileSize(l); }
    int tileRows(const Layer& l, int rows) const { return (rows + tileSize(l) - 1) / tileSize(l); }

    // How a pass orders the chunks and shares them among threads. Bands of `band` pixel rows go
    // through every layer in turn, each layer's rows a little above the previous layer's (a 3x3
    // convolution reads one row past its own); within a band, strips of `strip` pixel columns do
    // the same, each layer's columns a little left of the previous layer's. So the rows and
    // columns that a layer writes are read by the next while still in the caches. Threads take
    // the chunks in that order as they come free, or, `byRows`, each keeps to its own share of
    // every band's rows, which its own caches then hold from layer to layer. Or, `byStrips`, the
    // nesting turns: each strip goes through all the frame's bands before the next strip starts,
    // and each strip is one thread's (strip i is thread i's, modulo the threads), so a thread
    // waits only on the strip to its left, which started earlier.
    struct Schedule {
        int band, strip;
        bool byRows, byStrips;
    };
    // A chunk: `count` tiles of tile row `row` from tile `tx0`, in strip `strip` of the pass.
    struct Item {
        int layer, row, tx0, count, strip;
    };
    // A pass of the threads through layers over the frame's first `rows` rows. A chunk runs once
    // the chunks of the layer before that it reads are finished (`needs`): those with pixels in
    // its tiles' rows and columns or one past an edge. They are also all the chunks that read
    // what it overwrites (two layers back, in the same buffer), as each reads one pixel past its
    // own outputs. Each comes earlier in `order`, so threads that take chunks in that order never
    // wait for one that no thread will reach.
    struct Pass {
        std::vector<const Layer*> layers;
        Schedule schedule{};
        std::vector<Item> order;
        std::vector<int> needs;                     // indices into `order`
        std::vector<int> needsBegin;                // per chunk, and one more: its first in `needs`
        std::unique_ptr<std::atomic<bool>[]> done;  // per chunk: finished
    };

    Pass plan(std::vector<const Layer*> layers, int rows, Schedule schedule) const {
        Pass p;
        p.layers = std::move(layers);
        p.schedule = schedule;
        const std::size_t count = p.layers.size();
        std::vector<std::vector<std::vector<int>>> at(count);  // per layer and tile row: its chunks, left to right
        for (std::size_t k = 0; k < count; ++k) at[k].resize(std::size_t(tileRows(*p.layers[k], rows)));
        const auto add = [&](std::size_t k, int ty, int tx0, int n, int strip) {
            p.needsBegin.push_back(int(p.needs.size()));
            if (k > 0) {
                const int size = tileSize(*p.layers[k]), before = tileSize(*p.layers[k - 1]);
                const int r0 = std::max(0, size * ty - 1) / before, r1 = std::min(size * ty + size, rows - 1) / before;
                const int c0 = std::max(0, size * tx0 - 1) / before, c1 = std::min(size * (tx0 + n), width - 1) / before;
                for (int r = r0; r <= r1; ++r)
                    for (const int j : at[k - 1][std::size_t(r)])
                        if (const Item& o = p.order[std::size_t(j)]; o.tx0 <= c1 && o.tx0 + o.count > c0) p.needs.push_back(j);
            }
            at[k][std::size_t(ty)].push_back(int(p.order.size()));
            p.order.push_back({int(k), ty, tx0, n, strip});
        };
        // The first tile column of layer k's part of the strip that starts at pixel x: each layer's
        // strip starts 6 pixels left of the previous layer's, so that it ends at least a pixel left
        // of it with tiles of up to 6.
        const auto edge = [&](std::size_t k, long x) {
            const int size = tileSize(*p.layers[k]);
            const long e = x - 6 * long(k);
            return e <= 0 ? 0 : e >= width ? tileColumns(*p.layers[k]) : int(e / size);
        };
        // Strips from the frame's left edge until the last layer's part of one would start past it.
        long strips = 0;
        while (edge(count - 1, strips * schedule.strip) < tileColumns(*p.layers.back())) ++strips;
        // The bands over strips s0 (included) to s1.
        const auto bands = [&](long s0, long s1) {
            std::vector<int> end(count, 0);  // per layer: the pixel rows planned so far
            for (int reach = schedule.band; end.back() < rows; reach += schedule.band) {
                const std::vector<int> from = end;
                int above = reach;  // the rows planned of the layer before (of the input, for the first)
                for (std::size_t k = 0; k < count; ++k) {
                    // Rows whose inputs, one row past them included, are planned; all once the layer
                    // before is done.
                    const int size = tileSize(*p.layers[k]);
                    end[k] = std::max(end[k], above >= rows ? tileRows(*p.layers[k], rows) * size : (above - (k > 0)) / size * size);
                    above = end[k];
                }
                for (long s = s0; s < s1; ++s)
                    for (std::size_t k = 0; k < count; ++k) {
                        const Layer& l = *p.layers[k];
                        const int size = tileSize(l), last = edge(k, (s + 1) * schedule.strip);
                        for (int ty = from[k] / size; ty < end[k] / size; ++ty)
                            for (int tx = edge(k, s * schedule.strip); tx < last; tx += perChunk(l))
                                add(k, ty, tx, std::min(perChunk(l), last - tx), int(s));
                    }
            }
        };
        if (schedule.byStrips)
            for (long s = 0; s < strips; ++s) bands(s, s + 1);
        else
            bands(0, strips);
        p.needsBegin.push_back(int(p.needs.size()));
        p.done = std::make_unique<std::atomic<bool>[]>(p.order.size());
        return p;
    }

    // Runs a planned pass: the first layer reads `first` (`firstStride` floats a pixel), the last
    // writes `planar` or, when that is null, the buffer its place gives; the layers between
    // alternate between ping and pong.
    void run(Pass& p, const float* first, int firstStride, float* planar, int threads, const std::atomic<bool>* cancel,
             bool wideKernels) {
        const std::size_t count = p.layers.size();
        for (std::size_t i = 0; i < p.order.size(); ++i) p.done[i].store(false, std::memory_order_relaxed);
        const auto stopped = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };
        std::atomic<std::size_t> next{0};
        const int slots = std::min(threads, int(scratch.size()));
        // With `byRows`, the thread whose share of its band holds the chunk's first pixel row; with
        // `byStrips`, the strip's.
        const auto owner = [&](const Item& item) {
            if (p.schedule.byStrips) return item.strip % slots;
            const long y = long(tileSize(*p.layers[std::size_t(item.layer)])) * item.row;
            return int(y % p.schedule.band * slots / p.schedule.band);
        };
        cpu::runOnThreads(slots, [&](int slot) {
            float* v = scratch[std::size_t(slot)]->data;
            float* m = v + scratchPositions * scratchPosition;
            const bool owned = p.schedule.byRows || p.schedule.byStrips;  // each chunk has its thread
            for (std::size_t i = owned ? 0 : next++; i < p.order.size(); i = owned ? i + 1 : next++) {
                const Item item = p.order[i];
                if (owned && owner(item) != slot) continue;
                for (int n = p.needsBegin[i]; n < p.needsBegin[i + 1]; ++n)
                    for (int spins = 0; !p.done[std::size_t(p.needs[std::size_t(n)])].load(std::memory_order_acquire);) {
                        if (stopped()) return;
                        _mm_pause();
                        if (++spins == 1 << 8) {  // the thread it waits for may have lost its core
                            spins = 0;
                            sched_yield();
                        }
                    }
                if (stopped()) return;
                const std::size_t k = std::size_t(item.layer);
                const float* in = k == 0 ? first : k % 2 == 1 ? ping.data : pong.data;
                float* out = k % 2 == 0 ? ping.data : pong.data;
                const bool final = k + 1 == count;
                chunk(wideKernels, *p.layers[k], in, k == 0 ? firstStride : stride, final && planar ? nullptr : out,
                      final ? planar : nullptr, item.row, item.tx0, item.count, v, m);
                p.done[i].store(true, std::memory_order_release);
            }
        });
    }

    // Pixel rows a band: enough for each thread to have several chunks of every layer in a band,
    // whose weights it fetches anew each band.
    static int bandRows(int threads) { return std::max(24, 8 * threads); }
    static constexpr int wholeWidth = std::numeric_limits<int>::max();  // a strip as wide as any row

    // The whole network over the whole frame, planned once the tiles are chosen, in one of a few
    // schedules. Which suits the caches best depends on the CPU and on the threads: on a CPU with
    // 512 KB of L2 a core, bands four times bandRows ran the frame 10% faster on 1 and 2 threads,
    // and the whole frame as one band 6% faster on 15; with 1 MB of L2, bands of bandRows up to
    // four times it did alike on one thread, and better than the whole frame. On the Zen 3, strips
    // of one F(6x6) chunk's width through the whole frame's rows, each thread keeping to its share,
    // ran the animation network's frame 7% faster on 2 threads than the best band (paired runs,
    // faster in 6 of 6) and 8% on one, and 30% slower on 15, whose threads then wait on each
    // other's rows. Strips that are each one thread's, each through bands of four times bandRows
    // before the next strip, ran it 3% faster again on 2 threads (frames of the two by turns in one
    // process, faster in 132 of 201) and 4-7% on one (in 49 of 59), and the general network alike
    // on 2; they are a candidate only where every thread has a strip. So the frames themselves are
    // timed: from the second (the first also pays for cold caches), each candidate runs two frames
    // in turn, and the rest of the frames take the fastest. Every candidate gives the same outputs.
    //
    // Where the tiles of the wide layers are not held, the frames choose between F(6x6) and
    // F(4x4) too, whether or not the start timed them (it does only where it times the widths):
    // the start times three layers over a band and a half, and on 2 threads of a Zen 3 it took
    // F(4x4) in some runs though F(6x6) ran the frame 25% faster. Once the schedule is chosen, the
    // wide layers are made with the other tile (`retile`), and four frames run in that schedule, the
    // other tile's and the chosen one's by turns; the faster layers stay. Timed by turns, both
    // tiles meet the same load. Against the chosen tile's earlier frames, a change of load in
    // between could decide: on 15 threads of a Zen 3, 2 networks of 12 kept F(4x4), and ran
    // 10-22% slower a frame than the others.
    struct Frames {
        std::vector<Pass> passes;  // the candidates, bands of bandRows first; once chosen, the one taken
        std::vector<double> best;  // per candidate: its fastest frame so far, in seconds
        int threads = 1;           // the threads they were planned for; frames on fewer are not timed
        int runs = 0;              // frames run to the end
        bool chosen = false;       // all candidates timed, and only the fastest kept
        std::vector<Convolution> retile;  // the network's, while the other tile is still to be tried
        std::vector<Layer> other;         // the wide layers with the other tile
        Pass otherPass;                   // the network with them, in the chosen schedule
        double otherBest = 1e9, chosenBest = 1e9;  // each tile's fastest of those frames
        int trials = 0;                             // of the four frames, those run
    };
    Frames frames;
    std::vector<const Layer*> current;  // the layers that frames run now

    void planFrames(std::vector<const Layer*> layers, int threads) {
        current = layers;
        frames.threads = threads;
        const int band = bandRows(threads);
        for (const int rows : {band, 4 * band, height}) {
            frames.passes.push_back(plan(layers, height, {std::min(rows, height), wholeWidth, false, false}));
            if (rows >= height) break;
        }
        frames.passes.push_back(plan(layers, height, {height, tilesPerChunk6 * tile6, true, false}));
        // Strips one thread each only where every thread has one.
        Pass strips = plan(layers, height, {std::min(4 * band, height), tilesPerChunk6 * tile6, false, true});
        if (!strips.order.empty() && strips.order.back().strip + 1 >= threads) frames.passes.push_back(std::move(strips));
        frames.best.assign(frames.passes.size(), 1e9);
    }

    // Whether the frame is the other tile's, once the schedule is chosen: the first and third of the
    // four, and none after them.
    bool tryingOtherTile() {
        if (frames.retile.empty()) return false;
        if (frames.trials == 4) {
            // The wide layers that lost give up their weights; only the chosen pass runs from now on.
            if (frames.otherBest < frames.chosenBest) {
                for (std::size_t k = 0; k < layers.size(); ++k)
                    if (frames.otherPass.layers[k] != &layers[k]) layers[k].transformed.release();
                current = frames.otherPass.layers;
                std::swap(frames.passes[0], frames.otherPass);
            } else {
                std::vector<Layer>().swap(frames.other);
            }
            std::vector<Convolution>().swap(frames.retile);
            frames.otherPass = Pass();
            return false;
        }
        if (frames.other.empty()) {
            std::vector<const Layer*> layers = current;
            std::vector<std::pair<const Convolution*, int>> other;
            for (std::size_t k = 0; k < layers.size(); ++k)
                if (sixBySix(frames.retile[k])) other.emplace_back(&frames.retile[k], layers[k]->tile == tile6 ? tile : tile6);
            frames.other = makeLayers(other, frames.threads);
            for (std::size_t k = 0, j = 0; k < layers.size(); ++k)
                if (sixBySix(frames.retile[k])) layers[k] = &frames.other[j++];
            frames.otherPass = plan(std::move(layers), height, frames.passes[0].schedule);
        }
        return frames.trials % 2 == 0;
    }

    void runFrame(const float* first, float* planar, int threads, const std::atomic<bool>* cancel) {
        using Clock = std::chrono::steady_clock;
        const int count = int(frames.passes.size());
        const bool other = frames.chosen && tryingOtherTile();
        const bool trial = frames.chosen && !frames.retile.empty();  // one of the four frames
        const int pick = frames.chosen || frames.runs == 0 ? 0 : (frames.runs - 1) % count;
        const Clock::time_point began = Clock::now();
        run(other ? frames.otherPass : frames.passes[std::size_t(pick)], first, 8, planar, threads, cancel, wide);
        if (cancel && cancel->load(std::memory_order_relaxed)) return;
        const double took = std::chrono::duration<double>(Clock::now() - began).count();
        if (trial) {
            double& best = other ? frames.otherBest : frames.chosenBest;
            if (threads >= frames.threads) best = std::min(best, took);
            ++frames.trials;
            return;
        }
        if (frames.chosen) return;
        if (frames.runs > 0 && threads >= frames.threads)
            frames.best[std::size_t(pick)] = std::min(frames.best[std::size_t(pick)], took);
        if (++frames.runs > 2 * count) {
            // The fastest alone stays, at the front.
            const std::size_t c = std::size_t(std::min_element(frames.best.begin(), frames.best.end()) - frames.best.begin());
            if (c > 0) std::swap(frames.passes[0], frames.passes[c]);
            frames.passes.resize(1);
            frames.best = {frames.best[c]};
            frames.chosen = true;
        }
    }

    // The kernels and tiles that run fastest here, timed where more than one may serve: 512-bit
    // or 256-bit registers on AVX-512 CPUs (CPUs that split 512-bit operations in two need not
    // gain from them), and F(6x6) or F(4x4) for the wide layers (F(6x6) does a fifth fewer
    // multiply-adds, but moves more data a tile, which many threads sharing the caches may feel).
    // Each candidate runs the first three wide layers (each with weights of its own, as the
    // frame fetches them), in bands as the frame will, on the frame's own buffers before their
    // first use and on `threads` threads, over one and a half bands' rows (at most the frame).
    // The best of three runs counts; a candidate that the first run leaves well behind is not run
    // again. `four` are those layers as F(4x4), for the candidates that need them.
    struct Choice {
        bool wide, six;
    };
    Choice choose(const std::vector<Choice>& candidates, const std::vector<const Layer*>& made,
                  const std::vector<const Layer*>& four, int threads) {
        using Clock = std::chrono::steady_clock;
        const int band = bandRows(threads), rows = std::min(height, band + band / 2);
        std::vector<Pass> passes;
        for (const Choice c : candidates) passes.push_back(plan(c.six ? made : four, rows, {band, wholeWidth, false, false}));
        std::vector<double> best(candidates.size(), 1e9);
        for (int round = 0; round < 3; ++round)
            for (std::size_t i = 0; i < candidates.size(); ++i) {
                // A candidate a quarter slower than the best is not timed again.
                if (round > 0 && best[i] > 1.25 * *std::min_element(best.begin(), best.end())) continue;
                const Clock::time_point began = Clock::now();
                // From pong into ping, then pong and ping by turns.
                run(passes[i], pong.data, stride, nullptr, threads, nullptr, candidates[i].wide);
                best[i] = std::min(best[i], std::chrono::duration<double>(Clock::now() - began).count());
            }
        return candidates[std::size_t(std::min_element(best.begin(), best.end()) - best.begin())];
    }
};

WinogradNetwork::WinogradNetwork() : state_(std::make_unique<State>()) {}
WinogradNetwork::~WinogradNetwork() = default;

bool WinogradNetwork::available() { return cpu::isa() != cpu::Isa::baseline; }

std::size_t WinogradNetwork::scratchBytes(const Network& network, int threads) {
    return std::size_t(std::max(1, threads)) * 2 * scratchPositions(network) * scratchPosition(network) * sizeof(float);
}

namespace {

// One convolution's weights and parameters for tiles of `size` (tile or tile6).
Layer makeLayer(const Convolution& c, int size) {
    Layer l;
    l.inputs = c.inputs;
    l.outputs = c.outputs;
    l.inputStride = roundUp(c.inputs, 8);
    l.outputsPadded = roundUp(c.outputs, 16);
    l.prelu = !c.slopes.empty();
    l.tile = size;
    if (size == tile6)
        transformWeights(c, g6x6, l);
    else
        transformWeights(c, g4x4, l);
    l.bias.allocate(std::size_t(l.outputsPadded));
    std::copy(c.bias.begin(), c.bias.end(), l.bias.data);
    if (l.prelu) {
        l.slopes.allocate(std::size_t(l.outputsPadded));
        std::copy(c.slopes.begin(), c.slopes.end(), l.slopes.data);
    }
    return l;
}

std::vector<Layer> makeLayers(const std::vector<std::pair<const Convolution*, int>>& made, int threads) {
    // A layer's weight transform takes 1-3 ms of one core, the animation network's 18 about 40 ms:
    // shared out, launch to the start event went from 0.121 to 0.076 s on 15 threads of a Zen 3.
    std::vector<std::optional<Layer>> layers(made.size());
    std::atomic<bool> refused{false};
    cpu::parallelFor(made.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end && !refused; ++k) try {
                layers[k].emplace(makeLayer(*made[k].first, made[k].second));
            } catch (const std::bad_alloc&) {
                refused = true;
            }
    }, std::max(1, threads));
    if (refused) throw std::bad_alloc();
    std::vector<Layer> out;
    out.reserve(layers.size());
    for (auto& l : layers) out.push_back(std::move(*l));
    return out;
}

}  // namespace

std::optional<Error> WinogradNetwork::make(const Network& network, int width, int height, int threads,
                                           std::unique_ptr<Backend>& out, int tiles) {
    out.reset();
    if (!available() || network.convolutions.empty() || width < 1 || height < 1)
        return Error{errorDomain, errorCode::inference, "The engine's Winograd convolution needs AVX2 and FMA."};
    std::unique_ptr<WinogradNetwork> w(new WinogradNetwork());
    State& s = *w->state_;
    s.width = width;
    s.height = height;
    try {
        int widest = 8;
        std::vector<std::pair<const Convolution*, int>> made;
        for (std::size_t k = 0; k < network.convolutions.size(); ++k) {
            const Convolution& c = network.convolutions[k];
            if (k + 1 < network.convolutions.size()) widest = std::max(widest, roundUp(c.outputs, 8));
            made.emplace_back(&c, sixBySix(c) && tiles != tile ? tile6 : tile);
        }
        s.layers = makeLayers(made, threads);
        s.stride = widest;
        const std::size_t pixels = std::size_t(height + 8) * (width + 5);
        s.input.allocate(pixels * 8);
        if (s.layers.size() > 1) s.ping.allocate(pixels * s.stride);
        if (s.layers.size() > 2) s.pong.allocate(pixels * s.stride);
        s.scratchPosition = scratchPosition(network);
        s.scratchPositions = scratchPositions(network);
        for (int t = 0; t < std::max(1, threads); ++t) {
            s.scratch.push_back(std::make_unique<AlignedFloats>());
            s.scratch.back()->allocate(std::size_t(2) * s.scratchPositions * s.scratchPosition);
        }
        // The candidates: both widths unless TARNVEL_MAX_ISA names one; both tiles for the wide
        // layers unless the caller holds them.
        s.wide = cpu::isa() == cpu::Isa::avx512;
        // Not the last layer: its outputs need not fit the activations' stride.
        const auto wideInner = [](const Layer& l) { return l.inputs >= 32 && l.outputs >= 32; };
        const auto middle = std::find_if(s.layers.begin(), s.layers.end() - 1, wideInner);
        bool retile = false;  // the frames to try the other tile for the wide layers
        if (middle != s.layers.end() - 1 && s.ping.data && s.pong.data) {
            const bool madeSix = middle->tile == tile6;
            // Where the widths are not timed, neither are the tiles at start: the frames try both
            // (runFrame), at no cost to the start.
            const bool timeWidth = s.wide && !cpu::isaNamed(), timeTiles = madeSix && tiles == 0 && timeWidth;
            retile = madeSix && tiles == 0;
            std::vector<State::Choice> candidates;
            for (const bool wide : {true, false})
                for (const bool six : {true, false})
                    if ((timeWidth || wide == s.wide) && (timeTiles || six == madeSix)) candidates.push_back({wide, six});
            if (candidates.size() > 1) {
                const std::size_t index = std::size_t(middle - s.layers.begin());
                std::size_t timed = 1;
                while (timed < 3 && index + timed + 1 < s.layers.size() && wideInner(s.layers[index + timed])) ++timed;
                std::vector<std::pair<const Convolution*, int>> asFours;  // F(6x6) layers timed as F(4x4)
                std::vector<const Layer*> made, four;
                for (std::size_t j = 0; j < timed; ++j) {
                    if (madeSix) asFours.emplace_back(&network.convolutions[index + j], tile);
                    made.push_back(&s.layers[index + j]);
                }
                std::vector<Layer> fours = makeLayers(asFours, threads);
                for (std::size_t j = 0; j < timed; ++j) four.push_back(madeSix ? &fours[j] : made[j]);
                const State::Choice chosen = s.choose(candidates, made, four, std::max(1, threads));
                s.wide = chosen.wide;
                if (!chosen.six && madeSix) {
                    std::vector<std::pair<const Convolution*, int>> again;
                    for (std::size_t k = 0; k < s.layers.size(); ++k)
                        if (s.layers[k].tile == tile6 && (k < index || k >= index + timed))
                            again.emplace_back(&network.convolutions[k], tile);
                    std::vector<Layer> remade = makeLayers(again, threads), layers;
                    for (std::size_t k = 0, next = 0; k < s.layers.size(); ++k) {
                        if (s.layers[k].tile != tile6)
                            layers.push_back(std::move(s.layers[k]));
                        else if (k >= index && k < index + timed)  // made as F(4x4) already
                            layers.push_back(std::move(fours[k - index]));
                        else
                            layers.push_back(std::move(remade[next++]));
                    }
                    s.layers.swap(layers);
                }
            }
        }
        std::vector<const Layer*> all;
        for (const Layer& l : s.layers) all.push_back(&l);
        s.planFrames(std::move(all), std::max(1, threads));
        if (retile) s.frames.retile = network.convolutions;
    } catch (const std::bad_alloc&) {
        return Error{errorDomain, errorCode::inference, "Not enough memory for the network."};
    }
    out = std::move(w);
    return std::nullopt;
}

std::vector<std::string> WinogradNetwork::implementations() const {
    std::vector<std::string> names;
    for (const Layer* layer : state_->current) {
        const Layer& l = *layer;
        names.push_back(std::string("convolution winograd ") + (l.tile == tile6 ? "6x6 " : "4x4 ") +
                        (state_->wide ? "avx512" : "avx2") +
                        " (engine), " + std::to_string(l.inputs) + " to " +
                        std::to_string(l.outputs) + (l.prelu ? " with prelu" : ""));
    }
    return names;
}

bool WinogradNetwork::runsOn(int threads) const { return threads <= int(state_->scratch.size()); }

std::optional<Error> WinogradNetwork::run(const float* input, float* last, int threads, const std::atomic<bool>* cancel) {
    State& s = *state_;
    const int w = s.width, h = s.height;
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) s.input.data[s.pixel(y + 1, x + 1) * 8 + c] = input[(std::size_t(c) * h + y) * w + x];
    if (cancel && cancel->load(std::memory_order_relaxed))
        return Error{errorDomain, errorCode::sessionEnded, "The processing session ended before the frame was done."};
    s.runFrame(s.input.data, last, threads, cancel);
    if (cancel && cancel->load(std::memory_order_relaxed))
        return Error{errorDomain, errorCode::sessionEnded, "The processing session ended before the frame was done."};
    return std::nullopt;
}

}  // namespace platform::superres
