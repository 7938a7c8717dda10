/*
 * Gathers what the scaler offers on this machine into one event and emits it. The support flag and
 * the factors come from the given model's scaler, or from the anime one when no model is given.
 * Status and revision join the event only when a configuration can be made at the largest factor.
 */
#include "scaler/check.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/constants.h"
#include "cli/emit.h"
#include "platform/video/video.h"
#include "scaler/configuration.h"

void check(std::optional<platform::video::Model> model) {
    platform::video::Scaler& scaler = platform::video::scaler(model.value_or(platform::video::Model::anime));
    const bool supported = scaler.isSupported();
    const std::vector<std::int64_t> factors = supported ? scaler.supportedScaleFactors() : std::vector<std::int64_t>{};

    Event event{{"event", std::string("check")},
                {"supported", supported},
                {"scale_factors", factors},
                {"maximum_long_edge", maximumLongEdge},
                {"maximum_short_edge", maximumShortEdge}};
    // Without a model these two fields stay out even if factors were found; the emptiness test
    // also keeps front() off an empty vector.
    if (!factors.empty() && model) {
        std::int64_t largest = factors.front();
        for (std::int64_t factor : factors)
            if (factor > largest) largest = factor;
        // The largest source the worker accepts, held in landscape, at the largest factor; no other
        // factor is tried.
        if (auto made = scaler::configuration(maximumLongEdge, maximumShortEdge, largest, *model)) {
            event["model"] = modelState(made->modelStatus());
            event["revision"] = made->revision();
        }
    }
    emit(event);
}
