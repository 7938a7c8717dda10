// The real network against another implementation's outputs of the same network on a crop of a
// real frame (tests/data/dandelion, see its README). That implementation keeps activations in
// float16 and pads a frame's edge by repeating it where the network pads with zeros, so only the
// crop's interior, 20 input pixels in from each side, is compared, and with a tolerance.
#include <gtest/gtest.h>

#include "engine_fixtures.h"
#include "platform/superres/upscaler.h"

using namespace engine_test;

namespace {

const std::filesystem::path data = std::filesystem::path(TARNVEL_TEST_DATA_DIR) / "dandelion";
constexpr int margin = 20;  // input pixels left out at each side of the crop

}  // namespace

TEST(OtherImplementation, RealNetworkAgreesInsideACropAtFactorsFourAndTwo) {
    const Image8 input = readPng(data / "input.png");
    const auto source = toHalfRgba(toPlanes(input));
    for (int factor : {4, 2}) {
        SCOPED_TRACE(factor);
        const Network network = realNetwork(factor);
        std::unique_ptr<Upscaler> upscaler;
        auto error = Upscaler::make(network, input.width, input.height, {}, upscaler);
        ASSERT_FALSE(error) << error->description;
        std::vector<std::uint16_t> out(std::size_t(4) * upscaler->outputWidth() * upscaler->outputHeight());
        error =
            upscaler->process(reinterpret_cast<const std::uint8_t*>(source.data()), std::size_t(8) * input.width,
                              reinterpret_cast<std::uint8_t*>(out.data()), std::size_t(8) * upscaler->outputWidth());
        ASSERT_FALSE(error) << error->description;
        const Image8 expected = readPng(data / (factor == 4 ? "x4-interior.png" : "x2-interior.png"));
        ASSERT_EQ(expected.width, upscaler->outputWidth() - 2 * margin * factor);
        ASSERT_EQ(expected.height, upscaler->outputHeight() - 2 * margin * factor);
        const std::vector<std::uint8_t> all = toBytes(out);
        std::vector<std::uint8_t> interior;
        for (int y = 0; y < expected.height; ++y) {
            const auto row =
                all.begin() + (std::ptrdiff_t(y + margin * factor) * upscaler->outputWidth() + margin * factor) * 3;
            interior.insert(interior.end(), row, row + std::ptrdiff_t(expected.width) * 3);
        }
        const Difference d = compare(interior, expected.rgb, 4);
        // Kept in the test's XML report (--gtest_output=xml), for the figures beside the bounds.
        std::string name = "x";  // built in steps: GCC 12 warns falsely on "x" + std::string
        name += std::to_string(factor);
        RecordProperty(name + "_within_4_percent", std::to_string(100 * (1 - d.beyond)));
        RecordProperty(name + "_psnr_dB", std::to_string(d.psnr));
        EXPECT_LE(d.beyond, 0.001);
        EXPECT_GE(d.psnr, 59.0);  // 60.0 to 60.7 dB on every path so far
    }
}
