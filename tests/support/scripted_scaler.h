#pragma once
// A scaler whose every answer a test sets: support, factors, configurations refused, model status and
// progress sequences, downloads and requests whose handlers run early, late, never, or with errors.
// Every call is written to a journal, so that tests can check order.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/video/video.h"

namespace scripted {

using Journal = std::shared_ptr<std::vector<std::string>>;

struct Configuration final : platform::video::Configuration {
    Journal journal;
    // Successive reads; the last value repeats once the list is used up.
    std::vector<std::int64_t> statuses{platform::video::modelStatus::ready};
    std::vector<float> progress{0.0f};
    std::size_t statusReads = 0, progressReads = 0;
    // What a download request does with its handler; by default the handler is kept and never run.
    std::function<void(platform::video::ModelHandler)> onDownload;
    std::vector<platform::video::ModelHandler> keptHandlers;
    // Runs after each progress read (the count so far, this one included), e.g. to run a kept handler.
    std::function<void(std::size_t reads)> onProgressRead;
    int downloads = 0;
    std::int64_t revisionValue = 3;
    platform::pixels::Attributes source, destination;
    // The arguments it was made with.
    std::int64_t width = 0, height = 0, factor = 0, inputType = 0, qualityPrioritization = 0, revisionAsked = 0;
    bool usePrecomputedFlow = true;

    std::int64_t modelStatus() override;
    float modelPercentageAvailable() override;
    void downloadModel(platform::video::ModelHandler handler) override;
    std::int64_t revision() override;
    platform::pixels::Attributes sourcePixelBufferAttributes() override;
    platform::pixels::Attributes destinationPixelBufferAttributes() override;
};

struct Processor final : platform::video::Processor {
    Journal journal;
    std::optional<platform::Error> startError;  // a refused session
    // What a request does; by default enlargeNearest then the handler with no error, before process returns.
    std::function<void(std::shared_ptr<platform::video::Parameters>, platform::video::ProcessHandler)> onProcess;
    std::vector<std::shared_ptr<platform::video::Parameters>> requests;
    std::vector<platform::video::ProcessHandler> keptHandlers;
    std::shared_ptr<platform::video::Configuration> started;
    int starts = 0, ends = 0;

    std::optional<platform::Error> startSession(std::shared_ptr<platform::video::Configuration> configuration) override;
    void process(std::shared_ptr<platform::video::Parameters> parameters,
                 platform::video::ProcessHandler handler) override;
    void endSession() override;
};

// Writes the source buffer into the destination buffer enlarged by whole-pixel repetition
// (half-float RGBA both), alpha 1.
void enlargeNearest(const platform::video::Parameters& parameters);

struct Scaler final : platform::video::Scaler {
    Journal journal = std::make_shared<std::vector<std::string>>();
    bool supported = true;
    std::vector<std::int64_t> factors{2, 4};
    std::int64_t defaultRevisionValue = 3;
    // Decides whether a configuration is made; by default any size up to 1920x1080 at an offered factor.
    std::function<bool(std::int64_t width, std::int64_t height, std::int64_t factor)> accepts;
    std::shared_ptr<Configuration> configuration = std::make_shared<Configuration>();  // handed out
    std::shared_ptr<Processor> processor = std::make_shared<Processor>();
    // Return true to make makeFrame / makeParameters come back empty for that call.
    std::function<bool(std::int64_t index, bool destination)> refuseFrame;
    std::function<bool(std::int64_t submissionMode)> refuseParameters;
    std::vector<std::shared_ptr<platform::video::Frame>> frames;  // every frame made, in order

    Scaler();
    bool isSupported() override;
    std::vector<std::int64_t> supportedScaleFactors() override;
    std::int64_t defaultRevision() override;
    std::shared_ptr<platform::video::Configuration> makeConfiguration(std::int64_t width, std::int64_t height,
                                                                      std::int64_t factor, std::int64_t inputType,
                                                                      bool usePrecomputedFlow,
                                                                      std::int64_t qualityPrioritization,
                                                                      std::int64_t revision) override;
    std::shared_ptr<platform::video::Processor> makeProcessor() override;
    std::shared_ptr<platform::video::Frame> makeFrame(std::shared_ptr<platform::pixels::Buffer> buffer,
                                                      platform::video::Time time) override;
    std::shared_ptr<platform::video::Parameters> makeParameters(
        std::shared_ptr<platform::video::Frame> source, std::shared_ptr<platform::video::Frame> previousFrame,
        std::shared_ptr<platform::video::Frame> previousOutputFrame,
        std::shared_ptr<platform::video::Frame> opticalFlow, std::int64_t submissionMode,
        std::shared_ptr<platform::video::Frame> destination) override;
};

// Installs a fresh scripted scaler for every model, or for one, for the life of the object; none is
// installed for it after.
struct ScopedScaler {
    std::shared_ptr<Scaler> scaler = std::make_shared<Scaler>();
    std::optional<platform::video::Model> model;
    ScopedScaler() { platform::video::install(scaler); }
    explicit ScopedScaler(platform::video::Model only) : model(only) { platform::video::install(only, scaler); }
    ~ScopedScaler() {
        if (model)
            platform::video::install(*model, nullptr);
        else
            platform::video::install(nullptr);
    }
    ScopedScaler(const ScopedScaler&) = delete;
    ScopedScaler& operator=(const ScopedScaler&) = delete;
    Scaler* operator->() const { return scaler.get(); }
};

}  // namespace scripted
