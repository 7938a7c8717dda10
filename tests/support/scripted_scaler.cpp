#include "scripted_scaler.h"

#include <algorithm>
#include <cstring>

namespace scripted {

namespace {
// Reads {a, b} as a, b, b, and so on: the index stops at the last element while the count keeps
// rising, so reads stays a true number of calls. An empty list gives a zero value.
template <class T>
T next(const std::vector<T>& values, std::size_t& reads) {
    T value = values.empty() ? T{} : values[std::min(reads, values.size() - 1)];
    ++reads;
    return value;
}

platform::pixels::Attributes rgbaHalf(std::int64_t width, std::int64_t height) {
    return {{platform::pixels::pixelFormatKey, platform::pixels::rgbaHalf},
            {platform::pixels::widthKey, width},
            {platform::pixels::heightKey, height}};
}
}  // namespace

std::int64_t Configuration::modelStatus() {
    journal->push_back("modelStatus");
    return next(statuses, statusReads);
}

float Configuration::modelPercentageAvailable() {
    journal->push_back("modelPercentageAvailable");
    // Fetched before the hook runs, so whatever the hook changes can't alter this read. The count
    // passed to the hook already includes it: the first read passes 1.
    const float value = next(progress, progressReads);
    if (onProgressRead) onProgressRead(progressReads);
    return value;
}

void Configuration::downloadModel(platform::video::ModelHandler handler) {
    journal->push_back("downloadModel");
    ++downloads;
    if (onDownload) {
        // The hook may run the handler at once, in which case it has finished before downloadModel
        // returns.
        onDownload(std::move(handler));
    } else {
        keptHandlers.push_back(std::move(handler));
    }
}

std::int64_t Configuration::revision() {
    journal->push_back("revision");
    return revisionValue;
}

platform::pixels::Attributes Configuration::sourcePixelBufferAttributes() {
    journal->push_back("sourcePixelBufferAttributes");
    return source;
}

platform::pixels::Attributes Configuration::destinationPixelBufferAttributes() {
    journal->push_back("destinationPixelBufferAttributes");
    return destination;
}

std::optional<platform::Error> Processor::startSession(std::shared_ptr<platform::video::Configuration> configuration) {
    journal->push_back("startSession");
    ++starts;
    // Recorded even when startError refuses the session, as is the count of starts.
    started = std::move(configuration);
    return startError;
}

void Processor::process(std::shared_ptr<platform::video::Parameters> parameters,
                        platform::video::ProcessHandler handler) {
    journal->push_back("process");
    // Copied, not moved, because the pointer is still needed below; the list also keeps the
    // parameters alive after the request.
    requests.push_back(parameters);
    if (onProcess) {
        onProcess(std::move(parameters), std::move(handler));
        return;
    }
    // The pixels must be written before the handler runs, since it reports the request as
    // finished.
    enlargeNearest(*parameters);
    handler(parameters, std::nullopt);
}

void Processor::endSession() {
    journal->push_back("endSession");
    ++ends;
}

void enlargeNearest(const platform::video::Parameters& parameters) {
    platform::pixels::Buffer& in = *parameters.source->buffer();
    platform::pixels::Buffer& out = *parameters.destination->buffer();
    in.lock(platform::pixels::lockReadOnly);
    out.lock(0);
    const auto* source = static_cast<const unsigned char*>(in.baseAddress());
    auto* destination = static_cast<unsigned char*>(out.baseAddress());
    // Whole-number ratio of the widths: 2 to 4 gives 2, so output columns 0 and 1 read input
    // column 0, and 2 and 3 read column 1. The minimum of 1 avoids a division by zero below when
    // the output is the narrower one.
    const std::size_t fx = std::max<std::size_t>(1, out.width() / in.width());
    const std::size_t fy = std::max<std::size_t>(1, out.height() / in.height());
    const std::uint16_t one = 0x3C00;  // 1.0 as a half float
    for (std::size_t y = 0; y < out.height(); ++y) {
        // The clamp matters when the sizes aren't exact multiples: 2 rows to 5 gives a ratio of 2,
        // and output row 4 would read row 2, past the end. Rows are stepped by bytesPerRow because
        // they may be padded.
        const auto* row = source + std::min(y / fy, in.height() - 1) * in.bytesPerRow();
        auto* target = destination + y * out.bytesPerRow();
        for (std::size_t x = 0; x < out.width(); ++x) {
            // A pixel is four half floats, 8 bytes; the first 6 are the colours, and alpha is
            // written separately.
            std::memcpy(target + x * 8, row + std::min(x / fx, in.width() - 1) * 8, 6);
            std::memcpy(target + x * 8 + 6, &one, 2);
        }
    }
    out.unlock(0);
    in.unlock(platform::pixels::lockReadOnly);
}

Scaler::Scaler() {
    // All three share one journal, so a test can check the order of calls across them.
    configuration->journal = journal;
    processor->journal = journal;
}

bool Scaler::isSupported() {
    journal->push_back("isSupported");
    return supported;
}

std::vector<std::int64_t> Scaler::supportedScaleFactors() {
    journal->push_back("supportedScaleFactors");
    return factors;
}

std::int64_t Scaler::defaultRevision() {
    journal->push_back("defaultRevision");
    return defaultRevisionValue;
}

std::shared_ptr<platform::video::Configuration> Scaler::makeConfiguration(std::int64_t width, std::int64_t height,
                                                                          std::int64_t factor, std::int64_t inputType,
                                                                          bool usePrecomputedFlow,
                                                                          std::int64_t qualityPrioritization,
                                                                          std::int64_t revision) {
    // Written before the decision, so refused requests show up in the journal as well.
    journal->push_back("makeConfiguration " + std::to_string(width) + "x" + std::to_string(height) + "x" +
                       std::to_string(factor));
    // A hook replaces all the default checks, the offered factors included. Without one, the
    // limits are fixed by side: 1080x1920 is refused for its height.
    const bool ok = accepts ? accepts(width, height, factor)
                            : width >= 1 && height >= 1 && width <= 1920 && height <= 1080 &&
                                  std::find(factors.begin(), factors.end(), factor) != factors.end();
    if (!ok) return nullptr;
    // Set again here in case a test has put another configuration object in place since
    // construction.
    configuration->journal = journal;
    configuration->width = width;
    configuration->height = height;
    configuration->factor = factor;
    configuration->inputType = inputType;
    configuration->usePrecomputedFlow = usePrecomputedFlow;
    configuration->qualityPrioritization = qualityPrioritization;
    configuration->revisionAsked = revision;
    // Filled only when empty, so attributes that a test set beforehand are kept. By default
    // 640x360 at factor 3 gives a destination of 1920x1080.
    if (configuration->source.empty()) configuration->source = rgbaHalf(width, height);
    if (configuration->destination.empty()) configuration->destination = rgbaHalf(width * factor, height * factor);
    return configuration;
}

std::shared_ptr<platform::video::Processor> Scaler::makeProcessor() {
    journal->push_back("makeProcessor");
    processor->journal = journal;
    return processor;
}

std::shared_ptr<platform::video::Frame> Scaler::makeFrame(std::shared_ptr<platform::pixels::Buffer> buffer,
                                                          platform::video::Time time) {
    // Told by position alone: an even number of frames made so far means a source, an odd one a
    // destination. Callers are thus expected to make them in pairs, source first.
    const bool destination = frames.size() % 2 == 1;
    journal->push_back(std::string("makeFrame ") + (destination ? "destination " : "source ") +
                       std::to_string(time.value));
    // A refused frame isn't added to frames, so the next call is still taken for the same kind.
    if (refuseFrame && refuseFrame(time.value, destination)) return nullptr;
    auto frame = platform::video::Scaler::makeFrame(std::move(buffer), time);
    frames.push_back(frame);
    return frame;
}

std::shared_ptr<platform::video::Parameters> Scaler::makeParameters(
    std::shared_ptr<platform::video::Frame> source, std::shared_ptr<platform::video::Frame> previousFrame,
    std::shared_ptr<platform::video::Frame> previousOutputFrame, std::shared_ptr<platform::video::Frame> opticalFlow,
    std::int64_t submissionMode, std::shared_ptr<platform::video::Frame> destination) {
    journal->push_back("makeParameters " + std::to_string(submissionMode));
    // Returns before the base class is called, so a refusal makes no parameters but still leaves
    // its journal entry.
    if (refuseParameters && refuseParameters(submissionMode)) return nullptr;
    return platform::video::Scaler::makeParameters(std::move(source), std::move(previousFrame),
                                                   std::move(previousOutputFrame), std::move(opticalFlow),
                                                   submissionMode, std::move(destination));
}

}  // namespace scripted
