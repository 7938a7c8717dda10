/*
 * Checks which scale factors a folder of model files can offer, where that folder is looked for,
 * and which sizes, factors and revisions yield a configuration. The shipped models are the
 * reference: their files are verified against the catalogue's entries, and the other tests copy
 * them or build configurations from them. Where a source must be incomplete, a test fills a
 * temporary folder with just the files it wants. Configurations are only made and queried here;
 * none of these tests starts a download.
 */
#include "platform/superres/models/catalogue.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/superres/models/configuration.h"
#include "platform/superres/models/store.h"
#include "store_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::superres;

TEST(Catalogue, ShippedFilesAreTheCataloguedOnes) {
    // The vectors are compared element by element, so the factors must come back in ascending
    // order as well as complete.
    EXPECT_EQ(offeredFactors(fixture::shippedModels), (std::vector<std::int64_t>{2, 3, 4}));
    for (const ModelFiles& model : models()) {
        SCOPED_TRACE(model.param.name + " " + std::to_string(model.factor));
        EXPECT_TRUE(verified(fixture::shippedModels / model.param.name, model.param));
        EXPECT_TRUE(verified(fixture::shippedModels / model.bin.name, model.bin));
    }
}

TEST(Catalogue, OffersTheFactorsWithBothFilesInTheSource) {
    struct Case {
        std::vector<std::string> files;
        std::vector<std::int64_t> factors;
    };
    // A factor counts only when its whole pair is there. The second case holds both x4 files but
    // just the .param of x2, so the answer is {4}. The files are named in mixed orders, and the
    // last case copies nothing and expects no factors.
    const Case cases[] = {
        {{"realesr-animevideov3-x3.param", "realesr-animevideov3-x3.bin"}, {3}},
        {{"realesr-animevideov3-x4.bin", "realesr-animevideov3-x4.param", "realesr-animevideov3-x2.param"}, {4}},
        {{"realesr-animevideov3-x2.bin", "realesr-animevideov3-x2.param", "realesr-animevideov3-x4.param",
          "realesr-animevideov3-x4.bin"},
         {2, 4}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.files));
        fixture::TemporaryFolder source;
        for (const std::string& name : c.files) fs::copy_file(fixture::shippedModels / name, source.path / name);
        EXPECT_EQ(offeredFactors(source.path), c.factors);
    }
    // The general network's one pair of files gives it every factor, and the animation network none.
    fixture::TemporaryFolder general;
    fixture::placeModel(general.path, *modelFor(4, platform::video::Model::general));
    EXPECT_EQ(offeredFactors(general.path, platform::video::Model::general), (std::vector<std::int64_t>{2, 3, 4}));
    // With no network named, the question is about the animation one, whose files are not in this
    // folder.
    EXPECT_TRUE(offeredFactors(general.path).empty());
    // A folder that does not exist gives an empty list; a filesystem exception here would fail the
    // test.
    EXPECT_TRUE(offeredFactors(fixture::shippedModels / "missing", platform::video::Model::general).empty());
    EXPECT_TRUE(offeredFactors("/nonexistent/tarnvel-models").empty());
    EXPECT_TRUE(offeredFactors("").empty());
}

TEST(Catalogue, SourceIsFoundBesideTheExecutable) {
    fixture::TemporaryFolder root;
    const fs::path executable = root.path / "bin" / "tarnvel-video-upscaler";
    const fs::path buildTree = root.path / "bin" / "share" / "tarnvel-video-upscaler" / "models";
    const fs::path installed = root.path / "share" / "tarnvel-video-upscaler" / "models";
    fs::create_directories(installed);
    // The executable is never created: its path alone leads from bin to the share folder next to
    // it. This check has to come before the build tree's folder is made, since that one takes
    // precedence.
    EXPECT_EQ(modelSourceBeside(executable), installed);
    fs::create_directories(buildTree);
    // With both folders present, the one under bin wins, so a program run from its build tree uses
    // the models built with it even if an installed set lies one level up.
    EXPECT_EQ(modelSourceBeside(executable), buildTree);

    // This test program sits in <build>/tests, one level below the build tree's share folder.
    EXPECT_TRUE(fs::equivalent(modelSource(), fixture::shippedModels));
}

TEST(ModelConfiguration, NoneForWhatTheNetworkCannotTake) {
    struct Case {
        std::int64_t width, height, factor, revision;
        bool made;
    };
    // Width and height have separate limits: one pixel over 1920 or over 1080 is refused, and
    // 1080x1920 fails on its height although it has as many pixels as the largest accepted frame.
    // Factors 1 and 5 lie just outside the range of 2 to 4.
    const Case cases[] = {
        {1920, 1080, 4, networkRevision, true},  {1, 1, 2, networkRevision, true},
        {1921, 1080, 2, networkRevision, false}, {1920, 1081, 2, networkRevision, false},
        {1080, 1920, 2, networkRevision, false},  // portrait frames are turned before they come here
        {0, 1080, 2, networkRevision, false},    {1920, 0, 2, networkRevision, false},
        {-4, 2, 2, networkRevision, false},      {64, 64, 1, networkRevision, false},
        {64, 64, 5, networkRevision, false},     {64, 64, 2, networkRevision + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.factor << " r" << c.revision);
        EXPECT_EQ(makeModelConfiguration(fixture::shippedModels, c.width, c.height, c.factor, c.revision) != nullptr,
                  c.made);
    }
    // A factor we have a network for, but whose files are not in the source.
    fixture::TemporaryFolder source;
    fixture::placeModel(source.path, *modelFor(2));
    // Succeeding at factor 2 shows that the folder itself is usable, so the refusal of factor 4
    // can only come from its absent files.
    EXPECT_TRUE(makeModelConfiguration(source.path, 64, 64, 2, networkRevision));
    EXPECT_FALSE(makeModelConfiguration(source.path, 64, 64, 4, networkRevision));
}

TEST(ModelConfiguration, AttributesAndSeam) {
    auto made = makeModelConfiguration(fixture::shippedModels, 480, 270, 3, networkRevision);
    ASSERT_TRUE(made);
    const platform::pixels::Attributes source{{platform::pixels::pixelFormatKey, platform::pixels::rgbaHalf},
                                              {platform::pixels::widthKey, 480},
                                              {platform::pixels::heightKey, 270}};
    // The destination is the source times the factor in both directions, 480 * 3 = 1440 and 270 *
    // 3 = 810, in an unchanged pixel format.
    const platform::pixels::Attributes destination{{platform::pixels::pixelFormatKey, platform::pixels::rgbaHalf},
                                                   {platform::pixels::widthKey, 1440},
                                                   {platform::pixels::heightKey, 810}};
    EXPECT_EQ(made->sourcePixelBufferAttributes(), source);
    EXPECT_EQ(made->destinationPixelBufferAttributes(), destination);
    EXPECT_EQ(made->revision(), networkRevision);
    EXPECT_EQ(std::vector({made->frameWidth(), made->frameHeight(), made->scaleFactor()}),
              std::vector<std::int64_t>({480, 270, 3}));
    EXPECT_EQ(made->reduction(), 1);  // the animation x3 files reduce by themselves

    // The general network's x4 files at factor 3: the engine reduces by 0.75, and the frames are 3x.
    auto general =
        makeModelConfiguration(fixture::shippedModels, 480, 270, 3, networkRevision, platform::video::Model::general);
    ASSERT_TRUE(general);
    EXPECT_EQ(general->destinationPixelBufferAttributes(), destination);
    // The x4 network turns a width of 480 into 1920, and 1920 * 0.75 = 1440, the same destination
    // width as the animation files give.
    EXPECT_EQ(general->reduction(), 0.75);
    EXPECT_EQ(general->revision(), networkRevision);
}

}  // namespace
