/*
 * Settles a job's values from the command and the first picture's size, in a fixed order: the size
 * limit is checked before the factors are asked for, and the factor is chosen last. An empty
 * factor list is refused with a message built from the half-filled job, so both source sides must
 * be set by then. The name helper keeps no state.
 */
#include "pipeline/job.h"

#include <algorithm>
#include <cstdio>

#include "cli/constants.h"

Job planJob(const UpscaleCommand& command, std::int64_t sourceWidth, std::int64_t sourceHeight,
            const std::function<std::vector<std::int64_t>()>& offered) {
    Job job;
    job.input = command.input;
    job.output = command.output;
    job.frames = command.frames;
    job.width = command.width;
    job.height = command.height;
    job.model = command.model;
    job.sourceWidth = sourceWidth;
    job.sourceHeight = sourceHeight;

    // Comparing edges lets a 1080x1920 source pass like 1920x1080, while 1200x1200 fails on its
    // short edge.
    const std::int64_t longEdge = std::max(sourceWidth, sourceHeight);
    const std::int64_t shortEdge = std::min(sourceWidth, sourceHeight);
    if (longEdge > maximumLongEdge || shortEdge > maximumShortEdge)
        throw Failure{"Apple's video upscaler accepts sources up to " + std::to_string(maximumLongEdge) + "x" +
                          std::to_string(maximumShortEdge) + "; this source is " + std::to_string(sourceWidth) + "x" +
                          std::to_string(sourceHeight) + ".",
                      3};
    job.sideways = sourceWidth < sourceHeight;

    // Both sides are compared in the source's own orientation: the one that needs more enlargement decides.
    const double ratio = std::max(static_cast<double>(job.width) / static_cast<double>(sourceWidth),
                                  static_cast<double>(job.height) / static_cast<double>(sourceHeight));
    std::vector<std::int64_t> factors = offered();
    // The search takes the first match and back() must be the largest, so the order matters. For
    // 640x480 to 1920x1080 the ratio is max(3, 2.25) = 3: offered {4, 2}, it picks 4. A ratio of 5
    // falls back to 4, and one below 1 takes 2.
    std::sort(factors.begin(), factors.end());
    if (factors.empty()) throw cannotProcess(job);
    // The smallest factor that reaches the ratio; the largest when none does (resampling makes up the rest).
    auto reaching = std::find_if(factors.begin(), factors.end(),
                                 [&](std::int64_t factor) { return ratio <= static_cast<double>(factor); });
    job.factor = reaching != factors.end() ? *reaching : factors.back();
    return job;
}

Failure cannotProcess(const Job& job) {
    return Failure{"Apple's video upscaler cannot process a " + std::to_string(job.sourceWidth) + "x" +
                       std::to_string(job.sourceHeight) + " source on this Mac.",
                   3};
}

std::string pictureName(const std::string& word, std::int64_t index) {
    char digits[32];
    // Six digits are a minimum: 1000000 prints all seven.
    std::snprintf(digits, sizeof digits, "%06lld", static_cast<long long>(index));
    return word + "_" + digits + ".png";
}
