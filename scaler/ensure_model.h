#pragma once
// Making sure the model is on the machine before frames are processed: the download and the wait for it.
#include "platform/video/video.h"

// Returns once the model is ready, downloading it first when it is not, with "model-download" events
// while it waits; throws a Failure (status 4) when the download fails or does not finish within
// modelDownloadDeadline seconds of wall-clock time.
void ensureModel(platform::video::Configuration& configuration);
