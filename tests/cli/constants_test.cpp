#include "cli/constants.h"

#include <gtest/gtest.h>

#include "platform/superres/models/configuration.h"

// The worker refuses sources over its limit before it asks the engine, and `check` reports the limit as
// what the scaler takes: the engine must take exactly that frame, in landscape, no less and no more.
TEST(Limits, TheLargestSourceIsTheLargestFrameTheEngineTakes) {
    EXPECT_EQ(maximumLongEdge, platform::superres::maximumFrameWidth);
    EXPECT_EQ(maximumShortEdge, platform::superres::maximumFrameHeight);
}
