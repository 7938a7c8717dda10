/*
 * Runs shuffleLine on random rows, the same ones for each target, and requires exactly the floats
 * that one plain addition per output sample gives.
 */
#include "platform/superres/shuffle.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/imaging/targets.h"

namespace {

// Every factor, the vector ones (2, 3, 4) and the one-sample ones around them, at widths that leave tails on
// every target, against the formula written out sample by sample.
TEST(ShuffleLine, InterleavesTheShuffledRowsAndAddsTheInput) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-1, 2);
    for (int r : {1, 2, 3, 4, 5}) {
        for (std::size_t n : {1, 7, 13, 481}) {
            SCOPED_TRACE(testing::Message() << "r " << r << ", n " << n);
            // Channel c owns the r consecutive rows from c * r, each n samples long like the
            // input's.
            std::vector<std::vector<float>> shuffled(std::size_t(3) * r, std::vector<float>(n)),
                input(3, std::vector<float>(n));
            for (auto* rows : {&shuffled, &input})
                for (auto& row : *rows)
                    for (float& v : row) v = value(random);
            std::vector<const float*> shuffledRows, inputRows;
            for (const auto& row : shuffled) shuffledRows.push_back(row.data());
            for (const auto& row : input) inputRows.push_back(row.data());
            onEveryTarget([&] {
                // Sums lie between -2 and 4, so a sample left at -9 fails the comparison; fresh
                // lines for each target keep an earlier target's results from hiding it.
                std::vector<std::vector<float>> lines(3, std::vector<float>(n * r, -9));
                float* const out[3] = {lines[0].data(), lines[1].data(), lines[2].data()};
                platform::superres::shuffleLine(shuffledRows.data(), inputRows.data(), r, n, out);
                // With r = 3, X = 7 of channel 1 takes row 1 * 3 + 1 = 4, sample 2, plus input
                // sample 2.
                for (int c = 0; c < 3; ++c)
                    for (std::size_t X = 0; X < n * r; ++X)
                        ASSERT_EQ(lines[c][X], shuffled[std::size_t(c) * r + X % r][X / r] + input[c][X / r])
                            << "channel " << c << ", X " << X;
            });
        }
    }
}

}  // namespace
