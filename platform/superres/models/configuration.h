#pragma once
// The engine's scaler configuration: one network (by model and scale factor) for landscape frames of
// one size, with its files in the store and the download that puts them there.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/superres/models/catalogue.h"
#include "platform/superres/models/engine_configuration.h"

namespace platform::superres {

// The largest frame a configuration takes: the network sees landscape frames only.
constexpr std::int64_t maximumFrameWidth = 1920;
constexpr std::int64_t maximumFrameHeight = 1080;

class ModelConfiguration final : public EngineConfiguration {
public:
    ModelConfiguration(std::int64_t width, std::int64_t height, const ModelFiles& model, std::filesystem::path source,
                       std::optional<std::filesystem::path> store, std::int64_t revision);

    std::int64_t modelStatus() override;
    // The share of the model's bytes a download of this configuration has copied; 1 or 0 by the
    // store's contents when none has started here.
    float modelPercentageAvailable() override;
    // Installs from the model source on a thread of its own, which owns everything it touches, so
    // that it may outlive this configuration and even run on while the process exits.
    void downloadModel(video::ModelHandler handler) override;
    std::int64_t revision() override { return revision_; }
    pixels::Attributes sourcePixelBufferAttributes() override;
    pixels::Attributes destinationPixelBufferAttributes() override;

    std::int64_t frameWidth() const override { return width_; }
    std::int64_t frameHeight() const override { return height_; }
    std::int64_t scaleFactor() const override { return model_.factor; }
    double reduction() const override { return model_.reduction; }
    std::optional<Error> modelFiles(std::filesystem::path& param, std::filesystem::path& bin) const override;

private:
    std::int64_t width_, height_;
    ModelFiles model_;
    std::filesystem::path source_;
    std::optional<std::filesystem::path> store_;
    std::int64_t revision_;
    std::shared_ptr<std::atomic<float>> fraction_ = std::make_shared<std::atomic<float>>(0.0f);
    std::atomic<bool> downloadStarted_{false};
};

// A configuration of the model for frames of width x height at the factor, with the model source
// and the store of this process (XDG_DATA_HOME read now); none for an empty or too large frame, a
// factor whose files are not in the source, or a revision other than networkRevision.
std::shared_ptr<ModelConfiguration> makeModelConfiguration(const std::filesystem::path& source, std::int64_t width,
                                                           std::int64_t height, std::int64_t factor,
                                                           std::int64_t revision,
                                                           video::Model network = video::Model::anime);

}  // namespace platform::superres
