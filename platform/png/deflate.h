#pragma once
// A deflate encoder (RFC 1951) that matches only runs of one byte (distance 1), as zlib's run-length strategy
// does, with dynamic Huffman codes: several times zlib's speed at that strategy, for the same matches.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::png {

// Appends data to out as raw deflate blocks that match nothing before data. The last call of a stream passes
// last, and its blocks end the stream; the others end on a byte boundary with an empty stored block (as zlib's
// sync flush), so that the output of consecutive calls joins into one stream.
void deflateRuns(const std::uint8_t* data, std::size_t length, bool last, std::vector<std::uint8_t>& out);

}  // namespace platform::png
