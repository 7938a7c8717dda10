#include "scaler/ensure_model.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "cli/constants.h"
#include "cli/emit.h"
#include "cli/failure.h"
#include "platform/timing/timing.h"

namespace {

constexpr double pollInterval = 0.5;    // seconds between looks at the download
constexpr double repeatInterval = 5.0;  // an unchanged progress is reported again after this long

void reportProgress(double fraction) { emit(Event{{"event", std::string("model-download")}, {"fraction", fraction}}); }

// What the download's handler leaves for the waiting thread. The handler holds its own share, so a
// handler that runs after the wait has given up writes into a cell nobody reads any more.
struct DownloadWait {
    std::optional<platform::Error> error;
    platform::timing::Semaphore done{0};
};

}  // namespace

void ensureModel(platform::video::Configuration& configuration) {
    if (configuration.modelStatus() == platform::video::modelStatus::ready) return;

    // A model that is already downloading is asked for all the same: the request is how we hear
    // that it has finished.
    auto wait = std::make_shared<DownloadWait>();
    configuration.downloadModel([wait](std::optional<platform::Error> error) {
        wait->error = std::move(error);
        wait->done.signal();  // orders the write above before the waiting thread's read
    });

    platform::timing::Time& time = platform::timing::time();
    const double start = time.wall();
    float lastProgress = -1.0f;
    double lastReport = platform::timing::distantPast;
    for (;;) {
        if (time.wait(wait->done, pollInterval)) {
            if (configuration.modelStatus() == platform::video::modelStatus::ready) {
                reportProgress(1.0);
                return;
            }
            std::string detail;
            if (wait->error) detail = " (" + wait->error->domain + " " + std::to_string(wait->error->code) + ")";
            throw Failure{"macOS could not download Apple's upscaling model" + detail +
                              ". It needs an internet connection the first time.",
                          4};
        }
        // Another scaler may report anything: a progress past either end counts as that end, and one that is
        // not a number as no news, the progress reported last (0 before any).
        float progress = configuration.modelPercentageAvailable();
        if (std::isnan(progress)) progress = lastProgress < 0.0f ? 0.0f : lastProgress;
        progress = std::clamp(progress, 0.0f, 1.0f);
        if (progress != lastProgress || time.wall() - lastReport >= repeatInterval) {
            reportProgress(static_cast<double>(progress));
            lastReport = time.wall();
            lastProgress = progress;
        }
        if (time.wall() - start > modelDownloadDeadline)
            throw Failure{"Apple's upscaling model did not finish downloading within " +
                              std::to_string(modelDownloadMinutes) + " minutes.",
                          4};
    }
}
