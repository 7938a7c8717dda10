// The .param/.bin loader: the real files, and damaged or foreign ones made in memory from them.
#include <gtest/gtest.h>

#include <cstring>

#include "engine_fixtures.h"

using namespace engine_test;

namespace {

// Changes only the first match, which decides the layer a case damages: "6=36864" occurs first in
// Conv_2. It throws when the text is absent, so a case cannot go on with an unchanged model.
std::string replaceOnce(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("fixture text not found: " + from);
    return text.replace(at, from.size(), to);
}

// Loads from memory. The two names stand in for file paths, and the error cases look for them in
// the messages.
std::optional<platform::Error> load(const std::string& param, const std::vector<std::uint8_t>& bin, Network& network) {
    return loadNetwork(param, "model.param", bin, "model.bin", network);
}

}  // namespace

TEST(Network, LoadsTheRealModels) {
    struct Case {
        const char* name;
        Network network;
        int factor;
        double reduction;
        std::size_t depth;
    };
    // All four networks enlarge by 4 inside, and the reduction brings that to the factor asked
    // for: 4 * 0.75 = 3 and 4 * 0.5 = 2.
    const Case cases[] = {
        {"animation x4", realNetwork(4), 4, 1, 18},
        {"animation x3", realNetwork(3), 3, 0.75, 18},
        {"animation x2", realNetwork(2), 2, 0.5, 18},
        {"general x4", generalNetwork(), 4, 1, 34},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Network& network = c.network;
        ASSERT_EQ(network.convolutions.size(), c.depth);
        EXPECT_EQ(network.shuffle, 4);
        EXPECT_EQ(network.reduction, c.reduction);
        EXPECT_EQ(network.convolutions.front().inputs, 3);
        // The last convolution makes 3 colours times 4 * 4 shuffled positions, 48 channels, and no
        // activation follows it, hence no slopes.
        EXPECT_EQ(network.convolutions.back().outputs, 48);
        EXPECT_TRUE(network.convolutions.back().slopes.empty());
        for (std::size_t k = 0; k + 1 < c.depth; ++k) {
            ASSERT_EQ(network.convolutions[k].outputs, 64) << k;
            ASSERT_EQ(network.convolutions[k].slopes.size(), 64u) << k;
        }
        // Weights of the first, middle and last 3x3 convolutions, each used once per input pixel.
        // At depth 18 that is 1728 + 16 * 36864 + 27648 = 619200.
        EXPECT_EQ(network.multiplyAddsPerPixel(), 3 * 64 * 9 + double(c.depth - 2) * 64 * 64 * 9 + 64 * 48 * 9);
        EXPECT_EQ(outputSize(network, 270), 270 * c.factor);
        // The weights decode from float16: none are out of the small range trained weights keep.
        for (const auto& layer : network.convolutions)
            for (float w : layer.weights) ASSERT_TRUE(std::abs(w) < 100) << w;
    }
}

// A tiny network written here: an odd number of float16 weights (3->5 is 135) needs the
// 2 bytes of padding that keep the next field 4-byte aligned.
TEST(Network, ReadsATinyNetworkWithPaddedHalves) {
    // The counts in the header must match the text: 9 layers and 10 blobs, data, a, b, x, y, z, s,
    // e, sum and out. Parameter 6 is inputs * outputs * 9, so 3 * 5 * 9 = 135 and 5 * 12 * 9 =
    // 540. The 12 outputs are 3 colours times 2 * 2 for the shuffle by 2.
    const std::string param =
        "7767517\n9 10\n"
        "Input in 0 1 data\n"
        "Split split 1 2 data a b\n"
        "Convolution c0 1 1 a x 0=5 1=3 4=1 5=1 6=135\n"
        "PReLU p0 1 1 x y 0=5\n"
        "Convolution c1 1 1 y z 0=12 1=3 11=3 4=1 5=1 6=540\n"
        "PixelShuffle shuffle 1 1 z s 0=2\n"
        "Interp up 1 1 b e 0=1 1=2.0 2=2.0\n"
        "BinaryOp add 2 1 s e sum 0=0\n"
        "Interp down 1 1 sum out 0=3 1=7.5e-01 2=7.5e-01\n";
    std::vector<std::uint8_t> bin;
    auto put = [&](const void* p, std::size_t n) {
        bin.insert(bin.end(), static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
    };
    // A weight field is a 4-byte tag, the halves, then padding to a multiple of 4. For 135 values
    // that is 4 + 270 + 2 = 276 bytes, while 540 values need no padding.
    auto halves = [&](int count, std::uint16_t value) {
        const std::uint32_t tag = 0x01306B47;
        put(&tag, 4);
        for (int i = 0; i < count; ++i) put(&value, 2);
        if (count % 2) put("\0\0", 2);
    };
    // Bias and slopes are plain 32-bit floats with no tag before them.
    auto floats = [&](int count, float value) {
        for (int i = 0; i < count; ++i) put(&value, 4);
    };
    // The order within a layer is weights, bias, then the slopes of the PReLU that follows it.
    // Different values for bias and slopes show up a loader that swaps them. In 0x3e00 the
    // exponent field is 15 and the fraction a half, which gives 1.5.
    halves(135, 0x3e00);  // 1.5
    floats(5, 0.25f);
    floats(5, 0.125f);
    halves(540, 0xb800);  // -0.5
    floats(12, -1.0f);
    Network network;
    auto error = load(param, bin, network);
    ASSERT_FALSE(error) << error->description;
    ASSERT_EQ(network.convolutions.size(), 2u);
    EXPECT_EQ(network.convolutions[0].weights, std::vector<float>(135, 1.5f));
    EXPECT_EQ(network.convolutions[0].slopes, std::vector<float>(5, 0.125f));
    EXPECT_EQ(network.convolutions[1].weights, std::vector<float>(540, -0.5f));
    EXPECT_EQ(network.convolutions[1].bias, std::vector<float>(12, -1.0f));
    EXPECT_EQ(network.shuffle, 2);
    EXPECT_EQ(network.reduction, 0.75);

    // Takes off the last bias value, four bytes, to make up for the four inserted below. The total
    // size stays right, so the size alone cannot reveal the damage.
    bin.pop_back();
    bin.pop_back();
    bin.pop_back();
    bin.pop_back();
    // Byte 274 is just past the 135 halves. The second convolution's tag belongs at byte 316,
    // where the last slope of the first layer now lies.
    bin.insert(bin.begin() + 4 + 270, 4, 0);  // no padding after the odd count: everything shifts
    error = load(param, bin, network);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, errorCode::malformedWeights);
}

// Each fault names the file and the field or layer at fault.
TEST(Network, RefusesDamagedAndForeignModels) {
    const std::string param = readText(modelPath(2, ".param"));
    const std::vector<std::uint8_t> bin = readBytes(modelPath(2, ".bin"));
    struct Case {
        const char* fault;
        std::string param;
        std::vector<std::uint8_t> bin;
        std::int64_t code;
        std::vector<std::string> mentions;
    };
    // The file ends with the bias of Conv_34, which has no slopes after it, so a lost last byte
    // must be blamed on that layer.
    auto truncated = bin;
    truncated.pop_back();
    // The expected size adds up from the layers: 18 tags of 4 bytes, 619200 halves, 1136 bias
    // values and 1088 slopes make 72 + 1238400 + 4544 + 4352 = 1247368.
    auto longer = bin;
    longer.push_back(0);
    // The first four bytes are the tag of Conv_0, so its weights no longer announce themselves as
    // float16.
    auto badTag = bin;
    std::memset(badTag.data(), 0, 4);
    // The code tells two kinds of fault in the text apart. malformedParam is for a description
    // that contradicts itself or cannot be parsed, such as 36863 weights where 64 * 64 * 9 = 36864
    // are needed. unsupported is for one that reads well but asks for something the engine does
    // not run, such as a stride of 2 or another layer type.
    const Case cases[] = {
        {"bin one byte short", param, truncated, errorCode::malformedWeights, {"model.bin", "Conv_34", "ends"}},
        {"bin one byte long", param, longer, errorCode::malformedWeights, {"model.bin", "1247369", "1247368"}},
        {"weights not float16", param, badTag, errorCode::malformedWeights, {"model.bin", "Conv_0", "0x00000000"}},
        {"empty bin", param, {}, errorCode::malformedWeights, {"model.bin", "Conv_0"}},
        {"weight count",
         replaceOnce(param, "6=36864", "6=36863"),
         bin,
         errorCode::malformedParam,
         {"model.param", "Conv_2", "parameter 6", "36863"}},
        {"layer count",
         replaceOnce(param, "41 42", "40 42"),
         bin,
         errorCode::malformedParam,
         {"model.param", "layer count 40"}},
        {"blob count",
         replaceOnce(param, "41 42", "41 41"),
         bin,
         errorCode::malformedParam,
         {"model.param", "blob count 41"}},
        {"magic", replaceOnce(param, "7767517", "7767518"), bin, errorCode::malformedParam, {"model.param", "magic"}},
        {"kernel 5",
         replaceOnce(param, "0=64 1=3 4=1 5=1 6=36864", "0=64 1=5 4=1 5=1 6=36864"),
         bin,
         errorCode::unsupported,
         {"model.param", "Conv_2", "parameter 1", "5"}},
        {"stride 2",
         replaceOnce(param, "0=64 1=3 4=1", "0=64 1=3 3=2 4=1"),
         bin,
         errorCode::unsupported,
         {"model.param", "Conv_0", "parameter 3"}},
        {"shared slope",
         replaceOnce(param, "PRelu_1                  1 1 54 56 0=64", "PRelu_1 1 1 54 56 0=1"),
         bin,
         errorCode::unsupported,
         {"model.param", "PRelu_1", "num_slope"}},
        {"bilinear",
         replaceOnce(param, "0=3 1=5.000000e-01", "0=2 1=5.000000e-01"),
         bin,
         errorCode::unsupported,
         {"model.param", "Resize_40", "parameter 0"}},
        {"multiply",
         replaceOnce(param, "2 1 106 111 112", "2 1 106 111 112 0=2"),
         bin,
         errorCode::unsupported,
         {"model.param", "Add_38", "parameter 0"}},
        {"unknown layer",
         replaceOnce(param, "PixelShuffle             DepthToSpace_35", "ReLU DepthToSpace_35"),
         bin,
         errorCode::unsupported,
         {"model.param", "ReLU"}},
        {"unknown parameter",
         replaceOnce(param, "105 106 0=4", "105 106 0=4 7=1"),
         bin,
         errorCode::unsupported,
         {"model.param", "DepthToSpace_35", "parameter 7"}},
        {"shuffle factor",
         replaceOnce(param, "105 106 0=4", "105 106 0=65537"),
         bin,
         errorCode::unsupported,
         {"model.param", "DepthToSpace_35", "upscale_factor"}},
        {"blob never made",
         replaceOnce(param, "1 1 56 57", "1 1 55 57"),
         bin,
         errorCode::malformedParam,
         {"model.param", "Conv_2", "55"}},
        {"not a number",
         replaceOnce(param, "6=1728", "6=17x8"),
         bin,
         errorCode::malformedParam,
         {"model.param", "17x8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // A new network for each case, so nothing from an earlier load can carry over.
        Network network;
        const auto error = load(c.param, c.bin, network);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, errorDomain);
        EXPECT_EQ(error->code, c.code);
        for (const auto& word : c.mentions)
            EXPECT_NE(error->description.find(word), std::string::npos) << error->description;
        EXPECT_EQ(error->description.back(), '.');
    }
}

TEST(Network, AMissingFileIsNamed) {
    Network network;
    // The description is a real file, so the weights are the only thing that cannot be read.
    const auto error = loadNetwork(modelPath(4, ".param"), "/nonexistent/realesr-animevideov3-x9.bin", network);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, errorDomain);
    EXPECT_EQ(error->code, errorCode::unreadableFile);
    EXPECT_NE(error->description.find("realesr-animevideov3-x9.bin"), std::string::npos) << error->description;
}
