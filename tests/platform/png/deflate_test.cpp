#include "platform/png/deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// zlib's reading of a raw deflate stream; fails the test unless the stream ends exactly at its last byte.
Bytes inflateRaw(const Bytes& stream, std::size_t expected) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    Bytes out(expected + 1);
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << (z.msg ? z.msg : "");
    EXPECT_EQ(z.avail_in, 0u);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

struct Case {
    std::string name;
    Bytes data;
};

std::vector<Case> cases() {
    std::mt19937 random(7);
    std::vector<Case> all;
    all.push_back({"empty", {}});
    all.push_back({"one byte", {42}});
    all.push_back({"runs longer than a match", Bytes(100000, 9)});
    Bytes noise(200000);  // stored: more than one stored block's 65535 bytes
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    all.push_back({"noise", noise});
    Bytes mixed;  // runs of every length 1 to 300 between literals, as filtered rows give
    for (int length = 1; length <= 300; ++length) {
        mixed.insert(mixed.end(), static_cast<std::size_t>(length), static_cast<std::uint8_t>(length % 7));
        mixed.push_back(static_cast<std::uint8_t>(200 + length % 50));
    }
    all.push_back({"runs of every length", mixed});
    // Frequencies in a Fibonacci series make the optimal code deeper than deflate's 15 bits.
    Bytes skewed;
    std::uint32_t a = 1, b = 1;
    for (int symbol = 0; symbol < 24; ++symbol, std::swap(a, b), b += a)
        skewed.insert(skewed.end(), a, static_cast<std::uint8_t>(symbol * 10));
    std::shuffle(skewed.begin(), skewed.end(), random);
    all.push_back({"code deeper than 15 bits", skewed});
    Bytes residuals(300000);  // small values around zero, mostly literals, over many blocks
    std::geometric_distribution<int> size(0.3);
    for (auto& r : residuals) r = static_cast<std::uint8_t>(random() % 2 ? size(random) : -size(random));
    all.push_back({"residuals", residuals});
    return all;
}

TEST(DeflateRuns, StreamsOfOneOrManyPiecesInflateToTheData) {
    for (const Case& c : cases())
        for (std::size_t pieces : {1, 3}) {
            SCOPED_TRACE(c.name + ", pieces " + std::to_string(pieces));
            Bytes stream;
            const std::size_t step = (c.data.size() + pieces - 1) / pieces;
            for (std::size_t i = 0; i < pieces; ++i) {
                const std::size_t begin = std::min(c.data.size(), i * step);
                const std::size_t end = std::min(c.data.size(), begin + step);
                platform::png::deflateRuns(c.data.data() + begin, end - begin, i + 1 == pieces, stream);
            }
            EXPECT_TRUE(inflateRaw(stream, c.data.size()) == c.data);
        }
}

TEST(DeflateRuns, CompressesLikeZlibsRunLengthStrategy) {
    // Runs of the residuals shrink them, and noise grows by no more than its stored blocks' headers.
    for (const Case& c : cases()) {
        if (c.data.size() < 100000) continue;
        SCOPED_TRACE(c.name);
        Bytes ours;
        platform::png::deflateRuns(c.data.data(), c.data.size(), true, ours);
        z_stream z{};
        ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_RLE), Z_OK);
        Bytes theirs(deflateBound(&z, c.data.size()));
        z.next_in = const_cast<Bytef*>(c.data.data());
        z.avail_in = static_cast<uInt>(c.data.size());
        z.next_out = theirs.data();
        z.avail_out = static_cast<uInt>(theirs.size());
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        deflateEnd(&z);
        EXPECT_LE(static_cast<double>(ours.size()), 1.01 * static_cast<double>(z.total_out));
    }
}

}  // namespace
