#pragma once
// A whole job: the checks before any work, the chunks (decoded, enlarged by the worker, encoded), and
// the join into OUTPUT; or one share of the chunks; or the join alone.
#include <functional>

#include "upscale-video/options.h"
#include "upscale-video/progress.h"

namespace video {

// Returns when the job is done; throws Stop otherwise. `stopping` turns true once the program is asked
// to stop (Ctrl-C, SIGTERM): the worker and the encoder are then ended, the work folder is left ready
// to resume, and Stop(interrupted) is thrown.
void run(const Options& options, Progress& progress, const std::function<bool()>& stopping);

}  // namespace video
