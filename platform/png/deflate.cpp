#include "platform/png/deflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::png {
namespace {

constexpr int literalCodes = 286, lengthCodes = 19;
constexpr int maximumBits = 15, maximumLengthBits = 7;
constexpr std::size_t longestRun = 258, shortestRun = 3;
// Tokens per block, as zlib's default memory level: blocks short enough for their codes to follow the data.
constexpr std::size_t blockTokens = 16384;
constexpr std::size_t largestStored = 65535;

// For each run length 3 to 258, its length code (257 to 285) and that code's extra bits.
struct RunCodes {
    std::array<std::uint16_t, longestRun + 1> symbol{}, extraBits{}, extraValue{};
    std::array<std::uint8_t, 29> symbolExtra{};
    constexpr RunCodes() {
        constexpr int base[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        constexpr int extra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        for (int code = 0; code < 29; ++code) {
            symbolExtra[code] = static_cast<std::uint8_t>(extra[code]);
            const int end = code == 28 ? 259 : base[code] + (1 << extra[code]);
            for (int length = base[code]; length < end && length <= 258; ++length) {
                symbol[length] = static_cast<std::uint16_t>(257 + code);
                extraBits[length] = static_cast<std::uint16_t>(extra[code]);
                extraValue[length] = static_cast<std::uint16_t>(length - base[code]);
            }
        }
    }
};
constexpr RunCodes runCodes;

// Code lengths, at most `limit` bits, for the symbols of frequencies frequency[0, count). Every code is
// complete: a lone symbol gets a partner, as some decoders refuse a code of one symbol.
void buildLengths(const std::uint32_t* frequency, int count, int limit, std::uint8_t* lengths) {
    std::array<std::uint32_t, literalCodes> weight{};
    std::array<std::uint16_t, literalCodes> symbols{};
    int used = 0;
    for (int s = 0; s < count; ++s) {
        lengths[s] = 0;
        if (frequency[s]) symbols[used++] = static_cast<std::uint16_t>(s);
    }
    if (used <= 1) {
        const int lone = used ? symbols[0] : 0;
        lengths[lone] = 1;
        lengths[lone == 0 ? 1 : 0] = 1;
        return;
    }
    std::sort(symbols.begin(), symbols.begin() + used, [&](std::uint16_t a, std::uint16_t b) {
        return frequency[a] < frequency[b] || (frequency[a] == frequency[b] && a < b);
    });
    for (int i = 0; i < used; ++i) weight[i] = frequency[symbols[i]];

    // Moffat and Katajainen's in-place minimum-redundancy lengths over the ascending weights.
    std::uint32_t* a = weight.data();
    const int n = used;
    a[0] += a[1];
    int root = 0, leaf = 2;
    for (int next = 1; next < n - 1; ++next) {
        if (leaf >= n || a[root] < a[leaf]) {
            a[next] = a[root];
            a[root++] = static_cast<std::uint32_t>(next);
        } else {
            a[next] = a[leaf++];
        }
        if (leaf >= n || (root < next && a[root] < a[leaf])) {
            a[next] += a[root];
            a[root++] = static_cast<std::uint32_t>(next);
        } else {
            a[next] += a[leaf++];
        }
    }
    a[n - 2] = 0;
    for (int next = n - 3; next >= 0; --next) a[next] = a[a[next]] + 1;
    int available = 1, taken = 0, depth = 0, next = n - 1;
    root = n - 2;
    while (available > 0) {
        while (root >= 0 && a[root] == static_cast<std::uint32_t>(depth)) ++taken, --root;
        while (available > taken) a[next--] = static_cast<std::uint32_t>(depth), --available;
        available = 2 * taken;
        ++depth;
        taken = 0;
    }

    // Lengths beyond the limit are cut to it, and the code made whole again by lengthening the longest codes
    // under it (the Kraft sum, counted in units of 2^-limit, back to exactly 1).
    std::array<int, 33> perLength{};
    for (int i = 0; i < n; ++i) ++perLength[std::min<std::uint32_t>(a[i], static_cast<std::uint32_t>(limit))];
    std::uint32_t total = 0;
    for (int bits = 1; bits <= limit; ++bits) total += static_cast<std::uint32_t>(perLength[bits]) << (limit - bits);
    while (total != (1u << limit)) {
        --perLength[limit];
        for (int bits = limit - 1; bits > 0; --bits)
            if (perLength[bits]) {
                --perLength[bits];
                perLength[bits + 1] += 2;
                break;
            }
        --total;
    }
    // The most frequent symbols take the shortest codes.
    for (int bits = 1, i = n; bits <= limit; ++bits)
        for (int k = perLength[bits]; k > 0; --k) lengths[symbols[--i]] = static_cast<std::uint8_t>(bits);
}

// Canonical codes for lengths, bit-reversed as deflate sends them (first bit lowest).
void buildCodes(const std::uint8_t* lengths, int count, std::uint16_t* codes) {
    std::array<int, maximumBits + 2> perLength{}, next{};
    for (int s = 0; s < count; ++s) ++perLength[lengths[s]];
    perLength[0] = 0;
    for (int bits = 1, code = 0; bits <= maximumBits; ++bits) {
        code = (code + perLength[bits - 1]) << 1;
        next[bits] = code;
    }
    for (int s = 0; s < count; ++s) {
        const int bits = lengths[s];
        if (!bits) continue;
        unsigned code = static_cast<unsigned>(next[bits]++), reversed = 0;
        for (int i = 0; i < bits; ++i, code >>= 1) reversed = (reversed << 1) | (code & 1);
        codes[s] = static_cast<std::uint16_t>(reversed);
    }
}

// Writes bits first bit lowest into a buffer sized beforehand with 8 bytes to spare: each put stores the pending
// bits whole and moves on by the bytes completed, with no branch.
static_assert(std::endian::native == std::endian::little);
struct Bits {
    std::uint8_t* out;
    std::uint64_t pending = 0;
    int count = 0;  // below 8 between puts

    void put(std::uint64_t value, int bits) {  // at most 56 bits
        pending |= value << count;
        count += bits;
        std::memcpy(out, &pending, 8);
        const int done = count >> 3;
        out += done;
        pending >>= 8 * done;
        count &= 7;
    }
    void align() {
        while (count > 0) {
            *out++ = static_cast<std::uint8_t>(pending);
            pending >>= 8;
            count = std::max(count - 8, 0);
        }
        pending = 0;
    }
    void bytes(const std::uint8_t* data, std::size_t length) {  // after align()
        if (length) std::memcpy(out, data, length);
        out += length;
    }
};

// Stored blocks holding data, the last of them final when `final`.
void putStored(Bits& bits, const std::uint8_t* data, std::size_t length, bool final) {
    do {
        const std::size_t piece = std::min(length, largestStored);
        length -= piece;
        bits.put(final && length == 0 ? 1 : 0, 3);
        bits.align();
        const std::uint8_t header[4] = {static_cast<std::uint8_t>(piece), static_cast<std::uint8_t>(piece >> 8),
                                        static_cast<std::uint8_t>(~piece), static_cast<std::uint8_t>(~piece >> 8)};
        bits.bytes(header, 4);
        bits.bytes(data, piece);
        data += piece;
    } while (length > 0);
}

// How many bytes from p, at most `limit`, equal value.
std::size_t runOf(const std::uint8_t* p, std::uint8_t value, std::size_t limit) {
    const std::uint64_t pattern = 0x0101010101010101ull * value;
    std::size_t run = 0;
    for (; run + 8 <= limit; run += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + run, 8);
        if (const std::uint64_t differs = word ^ pattern)
            return run + static_cast<std::size_t>(__builtin_ctzll(differs) / 8);  // x86 and ARM: little-endian
    }
    while (run < limit && p[run] == value) ++run;
    return run;
}

#if !defined(__SSE2__)
// Bit k set where p[k] equals p[k - 1], for k from 0 to 7.
std::uint32_t sameAsBefore(const std::uint8_t* p) {
    std::uint64_t here, before;
    std::memcpy(&here, p, 8);
    std::memcpy(&before, p - 1, 8);
    const std::uint64_t differs = here ^ before;
    constexpr std::uint64_t low = 0x7f7f7f7f7f7f7f7full;
    const std::uint64_t zero = ~(((differs & low) + low) | differs) & ~low;          // the high bit of each zero byte
    return static_cast<std::uint32_t>(((zero >> 7) * 0x0102040810204080ull) >> 56);  // gathered into one byte
}
#endif

// Bit k set where p[k] equals p[k - 1], for k from 0 to 23; reads p[-1] to p[23] only.
std::uint32_t sameAsBefore24(const std::uint8_t* p) {
#if defined(__SSE2__)  // every x86-64 has it
    const __m128i low = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1)));
    const __m128i high = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 7)));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(low)) | static_cast<std::uint32_t>(_mm_movemask_epi8(high))
                                                                    << 8;
#else
    return sameAsBefore(p) | sameAsBefore(p + 8) << 8 | sameAsBefore(p + 16) << 16;
#endif
}

// The lengths of both codes as the code-length alphabet sends them: lengths, repeats of the last length (16),
// and runs of zeros (17, 18). Each entry is symbol | extra bits << 8.
int lengthSymbols(const std::uint8_t* lengths, int count, std::uint16_t* out) {
    int produced = 0;
    for (int i = 0; i < count;) {
        const std::uint8_t value = lengths[i];
        int run = 1;
        while (i + run < count && lengths[i + run] == value) ++run;
        i += run;
        if (value == 0) {
            while (run >= 11) {
                const int piece = std::min(run, 138);
                out[produced++] = static_cast<std::uint16_t>(18 | (piece - 11) << 8);
                run -= piece;
            }
            if (run >= 3) {
                out[produced++] = static_cast<std::uint16_t>(17 | (run - 3) << 8);
                run = 0;
            }
        } else {
            out[produced++] = value;
            --run;
            while (run >= 3) {
                const int piece = std::min(run, 6);
                out[produced++] = static_cast<std::uint16_t>(16 | (piece - 3) << 8);
                run -= piece;
            }
        }
        while (run-- > 0) out[produced++] = value;
    }
    return produced;
}

constexpr int extraOfLengthSymbol[3] = {2, 3, 7};  // for 16, 17, 18
constexpr std::uint8_t lengthOrder[lengthCodes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// One block of tokens (a literal byte, or 256 + a run length) covering data[0, span), with dynamic codes or
// stored, whichever is shorter.
void putBlock(Bits& bits, const std::uint16_t* tokens, std::size_t count, const std::uint32_t* frequency,
              const std::uint8_t* data, std::size_t span, bool final) {
    std::array<std::uint8_t, literalCodes + 2> lengths{};  // literal/length code, then the distance code's two
    buildLengths(frequency, literalCodes, maximumBits, lengths.data());
    int literals = literalCodes;
    while (literals > 257 && lengths[literals - 1] == 0) --literals;
    // Runs are all at distance 1: distance code 0, completed by code 1, one bit each.
    lengths[literals] = 1;
    lengths[literals + 1] = 1;
    std::array<std::uint16_t, literalCodes + 2> symbols{};
    const int symbolCount = lengthSymbols(lengths.data(), literals + 2, symbols.data());
    std::array<std::uint32_t, lengthCodes> lengthFrequency{};
    for (int i = 0; i < symbolCount; ++i) ++lengthFrequency[symbols[i] & 0xff];
    std::array<std::uint8_t, lengthCodes> lengthLengths{};
    buildLengths(lengthFrequency.data(), lengthCodes, maximumLengthBits, lengthLengths.data());
    int sent = lengthCodes;
    while (sent > 4 && lengthLengths[lengthOrder[sent - 1]] == 0) --sent;

    // The block's size in bits, against storing it.
    std::uint64_t cost = 3 + 14 + 3 * static_cast<std::uint64_t>(sent);
    for (int i = 0; i < symbolCount; ++i) {
        const int symbol = symbols[i] & 0xff;
        cost += lengthLengths[symbol] + (symbol >= 16 ? extraOfLengthSymbol[symbol - 16] : 0);
    }
    std::uint64_t runs = 0;
    for (int s = 257; s < literalCodes; ++s) runs += frequency[s];
    for (int s = 0; s < literalCodes; ++s) cost += std::uint64_t{frequency[s]} * lengths[s];
    cost += runs;  // the distance code
    for (int s = 257; s < literalCodes; ++s) cost += std::uint64_t{frequency[s]} * runCodes.symbolExtra[s - 257];
    const std::uint64_t storedCost = 3 + 7 + (span + 5 * (span / largestStored + 1)) * 8;
    if (storedCost <= cost) return putStored(bits, data, span, final);

    std::array<std::uint16_t, literalCodes> codes{};
    buildCodes(lengths.data(), literals, codes.data());
    std::array<std::uint16_t, lengthCodes> lengthCodesOf{};
    buildCodes(lengthLengths.data(), lengthCodes, lengthCodesOf.data());

    bits.put((final ? 1 : 0) | 2 << 1, 3);
    bits.put(static_cast<std::uint64_t>(literals - 257) | 1 << 5 | static_cast<std::uint64_t>(sent - 4) << 10, 14);
    for (int i = 0; i < sent; ++i) bits.put(lengthLengths[lengthOrder[i]], 3);
    for (int i = 0; i < symbolCount; ++i) {
        const int symbol = symbols[i] & 0xff;
        bits.put(lengthCodesOf[symbol], lengthLengths[symbol]);
        if (symbol >= 16) bits.put(symbols[i] >> 8, extraOfLengthSymbol[symbol - 16]);
    }

    // Each token's bits: a literal's code, or a run's length code, its extra bits and the distance code's one zero
    // bit, all at once.
    std::array<std::uint32_t, 256 + longestRun + 1> value{};
    std::array<std::uint8_t, 256 + longestRun + 1> width{};
    for (int literal = 0; literal < 256; ++literal) value[literal] = codes[literal], width[literal] = lengths[literal];
    for (std::size_t length = shortestRun; length <= longestRun; ++length) {
        const int symbol = runCodes.symbol[length];
        value[256 + length] = codes[symbol] | static_cast<std::uint32_t>(runCodes.extraValue[length])
                                                  << lengths[symbol];
        width[256 + length] = static_cast<std::uint8_t>(lengths[symbol] + runCodes.extraBits[length] + 1);
    }
    // Tokens are at most 21 bits (15 for the code, 5 extra, 1 for the distance): two always fit the pending bits
    // before one store, and three when this block's codes are short enough.
    int widest = 0;
    for (int s = 0; s < 256; ++s) widest = std::max<int>(widest, lengths[s]);
    for (int s = 257; s < literals; ++s)
        if (frequency[s]) widest = std::max(widest, lengths[s] + runCodes.symbolExtra[s - 257] + 1);
    std::size_t i = 0;
    if (3 * widest <= 56) {
        for (; i + 3 <= count; i += 3) {
            const std::uint16_t first = tokens[i], second = tokens[i + 1], third = tokens[i + 2];
            const int two = width[first] + width[second];
            bits.put(value[first] | std::uint64_t{value[second]} << width[first] | std::uint64_t{value[third]} << two,
                     two + width[third]);
        }
    }
    for (; i + 2 <= count; i += 2) {
        const std::uint16_t first = tokens[i], second = tokens[i + 1];
        bits.put(value[first] | std::uint64_t{value[second]} << width[first], width[first] + width[second]);
    }
    for (; i < count; ++i) bits.put(value[tokens[i]], width[tokens[i]]);
    bits.put(codes[256], lengths[256]);
}

}  // namespace

void deflateRuns(const std::uint8_t* data, std::size_t length, bool last, std::vector<std::uint8_t>& out) {
    // No block is longer than storing its data, which costs 5 bytes per stored block and per token block.
    const std::size_t start = out.size();
    out.resize(start + length + 5 * (length / largestStored + length / blockTokens + 4) + 16);
    Bits bits{out.data() + start};
    std::vector<std::uint16_t> tokens(blockTokens);
    std::size_t at = 0;
    while (at < length) {
        const std::size_t blockStart = at;
        std::size_t count = 0;
        if (at == 0 && length > 0) tokens[count++] = data[at++];
        // Sixteen positions at a time: a run starts where a byte and the two after it equal the one before; the
        // bytes before the first such start are literals.
        while (at + 24 <= length && count + 16 <= blockTokens) {
            const std::uint32_t equal = sameAsBefore24(data + at);
            const std::uint32_t starts = equal & equal >> 1 & equal >> 2 & 0xffff;
            const int literals = starts ? std::countr_zero(starts) : 16;
            // Copied out first: tokens, as far as the compiler knows, might be the bytes it reads.
            std::uint8_t group[16];
            std::memcpy(group, data + at, 16);
            for (int k = 0; k < 16; ++k) tokens[count + static_cast<std::size_t>(k)] = group[k];
            count += static_cast<std::size_t>(literals);
            at += static_cast<std::size_t>(literals);
            if (starts) {
                const std::size_t run = runOf(data + at, data[at - 1], std::min(longestRun, length - at));
                tokens[count++] = static_cast<std::uint16_t>(256 + run);
                at += run;
            }
        }
        while (at < length && count < blockTokens) {
            if (data[at] == data[at - 1]) {
                const std::size_t run = runOf(data + at, data[at - 1], std::min(longestRun, length - at));
                if (run >= shortestRun) {
                    tokens[count++] = static_cast<std::uint16_t>(256 + run);
                    at += run;
                    continue;
                }
            }
            tokens[count++] = data[at++];
        }
        // Counted once the block's tokens are known, in a loop with no branch to mispredict; in four tables taken in
        // turn, so that repeated tokens do not wait on each other's increments.
        std::array<std::array<std::uint32_t, 256 + longestRun + 1>, 4> counts{};
        std::size_t i = 0;
        for (; i + 4 <= count; i += 4)
            for (std::size_t k = 0; k < 4; ++k) ++counts[k][tokens[i + k]];
        for (; i < count; ++i) ++counts[0][tokens[i]];
        std::array<std::uint32_t, literalCodes> frequency{};
        auto counted = [&](std::size_t t) { return counts[0][t] + counts[1][t] + counts[2][t] + counts[3][t]; };
        for (std::size_t t = 0; t < 256; ++t) frequency[t] = counted(t);
        for (std::size_t run = shortestRun; run <= longestRun; ++run)
            frequency[runCodes.symbol[run]] += counted(256 + run);
        frequency[256] = 1;  // the end of the block
        putBlock(bits, tokens.data(), count, frequency.data(), data + blockStart, at - blockStart,
                 last && at == length);
    }
    if (!last || length == 0) putStored(bits, nullptr, 0, last);  // the sync flush's empty block, or the end
    bits.align();
    out.resize(static_cast<std::size_t>(bits.out - out.data()));
}

}  // namespace platform::png
