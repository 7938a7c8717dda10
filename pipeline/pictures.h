#pragma once
// The frame loop: every picture of the job through the scaler, written and announced in turn.
#include <memory>

#include "pipeline/job.h"
#include "pipeline/stages.h"
#include "platform/pixels/pixels.h"
#include "platform/video/video.h"

// Runs every picture through the scaler, writes it and sends its "frame" event; then syncs every picture and
// the output folder to the disk and sends "done". Temporary files that a killed run left for this job's
// pictures are removed first. The caller ends the session, on success and on failure. The observer, when given,
// is told where each picture is.
void processPictures(const Job& job, platform::video::Processor& processor,
                     const std::shared_ptr<platform::pixels::Pool>& sourcePool,
                     const std::shared_ptr<platform::pixels::Pool>& destinationPool, StageObserver* observer = nullptr);
