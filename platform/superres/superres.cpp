#include "platform/superres/superres.h"

#include "platform/superres/models/catalogue.h"
#include "platform/superres/models/configuration.h"
#include "platform/superres/processor.h"

namespace platform::superres {

namespace {

// oneDNN's x86-64 kernels need SSE4.1 at least; it picks wider ones (AVX2, AVX-512) by itself.
bool engineRuns() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.1");
#else
    return false;
#endif
}

class EngineScaler final : public video::Scaler {
public:
    EngineScaler(std::filesystem::path source, video::Model model) : source_(std::move(source)), model_(model) {}
    bool isSupported() override { return engineRuns(); }
    std::vector<std::int64_t> supportedScaleFactors() override { return offeredFactors(source_, model_); }
    std::int64_t defaultRevision() override { return networkRevision; }
    // Input type, precomputed flow and quality prioritization change nothing: the network has one
    // way of working, and it reads no optical flow.
    std::shared_ptr<video::Configuration> makeConfiguration(std::int64_t width, std::int64_t height,
                                                            std::int64_t factor, std::int64_t, bool, std::int64_t,
                                                            std::int64_t revision) override {
        return makeModelConfiguration(source_, width, height, factor, revision, model_);
    }
    std::shared_ptr<video::Processor> makeProcessor() override { return superres::makeProcessor(); }

private:
    std::filesystem::path source_;
    video::Model model_;
};

}  // namespace

std::shared_ptr<video::Scaler> makeScaler(video::Model model) {
    return std::make_shared<EngineScaler>(modelSource(), model);
}

void installScalers() {
    for (video::Model model : {video::Model::anime, video::Model::general}) video::install(model, makeScaler(model));
}

}  // namespace platform::superres
