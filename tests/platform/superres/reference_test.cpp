// The real network against another implementation's outputs of the same network (reference/).
// That one keeps activations in float16 and wraps slightly negative results to 255, so the
// comparison allows a tolerance rather than expecting identity.
#include <gtest/gtest.h>

#include "engine_fixtures.h"
#include "platform/superres/upscaler.h"

using namespace engine_test;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

const std::filesystem::path reference = TARNVEL_REFERENCE_DIR;

}  // namespace

TEST(ReferenceOutputs, RealNetworkAgreesAtFactorsFourAndTwo) {
    // A whole 480x270 frame through 18 layers; the sanitizer build checks the same code on small
    // inputs (inference_test) and would take minutes here.
    if (sanitized) GTEST_SKIP() << "too slow under the sanitizers";
    const Image8 input = readPng(reference / "input" / "frame_000000.png");
    const Planes planes = toPlanes(input);
    const auto source = toHalfRgba(planes);
    for (int factor : {4, 2}) {
        SCOPED_TRACE(factor);
        const Network network = realNetwork(factor);
        std::unique_ptr<Upscaler> upscaler;
        auto error = Upscaler::make(network, input.width, input.height, {}, upscaler);
        ASSERT_FALSE(error) << error->description;
        std::vector<std::uint16_t> out(std::size_t(4) * upscaler->outputWidth() * upscaler->outputHeight());
        error = upscaler->process(reinterpret_cast<const std::uint8_t*>(source.data()), std::size_t(8) * input.width,
                                  reinterpret_cast<std::uint8_t*>(out.data()), std::size_t(8) * upscaler->outputWidth());
        ASSERT_FALSE(error) << error->description;
        const Image8 expected = readPng(reference / (factor == 4 ? "x4" : "x2") / "frame_000000.png");
        ASSERT_EQ(expected.width, upscaler->outputWidth());
        ASSERT_EQ(expected.height, upscaler->outputHeight());
        const Difference d = compare(toBytes(out), expected.rgb, 4);
        std::cout << "x" << factor << ": " << 100 * (1 - d.beyond) << "% of samples within 4, PSNR " << d.psnr
                  << " dB\n";
        EXPECT_LE(d.beyond, 0.001);
        EXPECT_GE(d.psnr, 39.0);
    }
}
