/*
 * Checks the hash against known digests and shows that the way a message is cut into updates does
 * not change the result.
 */
#include "platform/superres/models/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::superres::Sha256;

// The last piece may be shorter than the rest: 56 bytes in pieces of 65 make a single update of
// 56. An empty message makes no update at all, so its digest comes from a fresh object.
std::string digestInPieces(const std::string& message, std::size_t piece) {
    Sha256 sum;
    for (std::size_t at = 0; at < message.size(); at += piece)
        sum.update(message.data() + at, std::min(piece, message.size() - at));
    return sum.hexDigest();
}

TEST(Sha256, KnownDigestsWhateverThePieces) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits the first block's padding.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // SHA-256 works on 64-byte blocks, so pieces of 63, 64 and 65 end just before, on and just
    // after a block's edge.
    for (const Case& c : cases)
        for (std::size_t piece :
             {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{4096}}) {
            if (piece == 1 && c.message.size() > 1000) continue;  // a million calls: slow in sanitizer builds
            SCOPED_TRACE(std::to_string(c.message.size()) + " bytes in pieces of " + std::to_string(piece));
            EXPECT_EQ(digestInPieces(c.message, piece), c.digest);
        }
}

}  // namespace
