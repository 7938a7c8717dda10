/*
 * Ties one upscaling network to one frame size and answers for its installation, its download
 * progress and its pixel buffers. The factory at the end turns away requests that cannot be served
 * and passes the rest, with the store folder found at that moment, to a constructor that checks
 * nothing. A download runs on a detached thread that shares just the progress counter with this
 * object. Status and file lookups ask the store on every call, so they also see installs made by
 * other processes.
 */
#include "platform/superres/models/configuration.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>

#include "platform/superres/models/install.h"
#include "platform/superres/models/store.h"

namespace platform::superres {

namespace {
pixels::Attributes rgbaHalf(std::int64_t width, std::int64_t height) {
    return {{pixels::pixelFormatKey, pixels::rgbaHalf}, {pixels::widthKey, width}, {pixels::heightKey, height}};
}
}  // namespace

ModelConfiguration::ModelConfiguration(std::int64_t width, std::int64_t height, const ModelFiles& model,
                                       std::filesystem::path source, std::optional<std::filesystem::path> store,
                                       std::int64_t revision)
    : width_(width),
      height_(height),
      model_(model),
      source_(std::move(source)),
      store_(std::move(store)),
      revision_(revision) {}

std::int64_t ModelConfiguration::modelStatus() { return storeStatus(store_, model_); }

float ModelConfiguration::modelPercentageAvailable() {
    // From the first download on, the counter answers instead of the store; if the install fails,
    // it stays at the last fraction reached.
    if (downloadStarted_) return fraction_->load();
    return store_ && installed(*store_, model_) ? 1.0f : 0.0f;
}

void ModelConfiguration::downloadModel(video::ModelHandler handler) {
    // The counter may still hold the result of an earlier download, so it starts again from zero.
    fraction_->store(0.0f);
    downloadStarted_ = true;
    // Shared, because the catch below still needs the handler after work has been moved away.
    auto owned = std::make_shared<video::ModelHandler>(std::move(handler));
    // Copies, not members: the thread must not reach back into this object.
    auto work = [source = source_, store = store_, model = model_, fraction = fraction_, owned] {
        std::optional<Error> error;
        // An exception leaving a thread's function would end the process, so it becomes an
        // ordinary error for the handler.
        try {
            error = installModel(source, store, model, [&](float done) { fraction->store(done); });
        } catch (const std::exception& failure) {
            error = Error{modelErrorDomain, modelError::internal,
                          std::string("The upscaling model could not be installed: ") + failure.what() + "."};
        }
        (*owned)(std::move(error));
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error& failure) {
        // No thread to run it on: the handler runs here, before the request returns.
        (*owned)(Error{posixErrorDomain, failure.code().value(), "Could not start the model download."});
    }
}

pixels::Attributes ModelConfiguration::sourcePixelBufferAttributes() { return rgbaHalf(width_, height_); }

pixels::Attributes ModelConfiguration::destinationPixelBufferAttributes() {
    // With factor 2, source frames of 960 x 540 need a destination of 1920 x 1080.
    return rgbaHalf(width_ * model_.factor, height_ * model_.factor);
}

std::optional<Error> ModelConfiguration::modelFiles(std::filesystem::path& param, std::filesystem::path& bin) const {
    // The paths are set only when both files match their sums; on an error param and bin stay as
    // they were.
    if (!store_ || !installed(*store_, model_))
        return Error{modelErrorDomain, modelError::notInstalled,
                     "The upscaling model for factor " + std::to_string(model_.factor) +
                         " is not installed, or its files are damaged."};
    param = *store_ / model_.param.name;
    bin = *store_ / model_.bin.name;
    return std::nullopt;
}

std::shared_ptr<ModelConfiguration> makeModelConfiguration(const std::filesystem::path& source, std::int64_t width,
                                                           std::int64_t height, std::int64_t factor,
                                                           std::int64_t revision, video::Model network) {
    if (revision != networkRevision) return nullptr;
    if (width < 1 || height < 1 || width > maximumFrameWidth || height > maximumFrameHeight) return nullptr;
    const ModelFiles* model = modelFor(factor, network);
    const std::vector<std::int64_t> offered = offeredFactors(source, network);
    if (!model || std::find(offered.begin(), offered.end(), factor) == offered.end()) return nullptr;
    return std::make_shared<ModelConfiguration>(width, height, *model, source, storeFolder(), revision);
}

}  // namespace platform::superres
