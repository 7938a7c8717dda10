/*
 * Makes configurations through a model's own scaler with the input type, flow and prioritization
 * settings held fixed, and turns a status number into the word used in reports.
 */
#include "scaler/configuration.h"

std::shared_ptr<platform::video::Configuration> scaler::configuration(std::int64_t width, std::int64_t height,
                                                                      std::int64_t factor,
                                                                      platform::video::Model model) {
    platform::video::Scaler& scaler = platform::video::scaler(model);
    // Comes from the same scaler that makes the configuration, so the revision belongs to the
    // model asked for.
    const std::int64_t revision = scaler.defaultRevision();
    return scaler.makeConfiguration(width, height, factor, /*inputType=*/1, /*usePrecomputedFlow=*/false,
                                    /*qualityPrioritization=*/1, revision);
}

std::string modelState(std::int64_t status) {
    if (status == platform::video::modelStatus::ready) return "ready";
    if (status == platform::video::modelStatus::downloading) return "downloading";
    return "download-required";
}
