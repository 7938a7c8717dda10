#pragma once
// The super-resolution scaler as the worker sees it: class-level support, configurations and their
// model, frame processors, frames and parameters. One implementation is installed per process and
// model: the engine in platform/superres, or a scripted double in tests.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/error.h"
#include "platform/pixels/pixels.h"

namespace platform::video {

// A presentation time of value / timescale seconds.
struct Time {
    std::int64_t value = 0;
    std::int32_t timescale = 1;
};

// A frame keeps its pixel buffer alive as long as it lives.
class Frame {
public:
    Frame(std::shared_ptr<pixels::Buffer> buffer, Time time) : buffer_(std::move(buffer)), time_(time) {}
    const std::shared_ptr<pixels::Buffer>& buffer() const { return buffer_; }
    Time presentationTime() const { return time_; }

private:
    std::shared_ptr<pixels::Buffer> buffer_;
    Time time_;
};

// One request: the picture, the previous picture's source and result, and where the result goes.
struct Parameters {
    std::shared_ptr<Frame> source;
    std::shared_ptr<Frame> previousFrame;        // none for the first picture
    std::shared_ptr<Frame> previousOutputFrame;  // none for the first picture
    std::shared_ptr<Frame> opticalFlow;          // always none
    std::int64_t submissionMode = 1;             // 1 for the first picture, 2 for every later one
    std::shared_ptr<Frame> destination;
};

// Runs once, on a thread of the platform's, with an error or none.
using ModelHandler = std::function<void(std::optional<Error>)>;
using ProcessHandler = std::function<void(std::shared_ptr<Parameters>, std::optional<Error>)>;

namespace modelStatus {
constexpr std::int64_t downloadRequired = 0;
constexpr std::int64_t downloading = 1;
constexpr std::int64_t ready = 2;
}  // namespace modelStatus

class Configuration {
public:
    virtual ~Configuration() = default;
    virtual std::int64_t modelStatus() = 0;
    virtual float modelPercentageAvailable() = 0;  // a fraction, 0 to 1
    virtual void downloadModel(ModelHandler handler) = 0;
    virtual std::int64_t revision() = 0;
    virtual pixels::Attributes sourcePixelBufferAttributes() = 0;
    virtual pixels::Attributes destinationPixelBufferAttributes() = 0;
};

class Processor {
public:
    virtual ~Processor() = default;
    // None when the session started; otherwise the reason.
    virtual std::optional<Error> startSession(std::shared_ptr<Configuration> configuration) = 0;
    virtual void process(std::shared_ptr<Parameters> parameters, ProcessHandler handler) = 0;
    virtual void endSession() = 0;
};

class Scaler {
public:
    virtual ~Scaler() = default;
    virtual bool isSupported() = 0;
    virtual std::vector<std::int64_t> supportedScaleFactors() = 0;  // in the scaler's own order
    virtual std::int64_t defaultRevision() = 0;
    // None when this size and factor cannot be processed here.
    virtual std::shared_ptr<Configuration> makeConfiguration(std::int64_t width, std::int64_t height,
                                                             std::int64_t factor, std::int64_t inputType,
                                                             bool usePrecomputedFlow,
                                                             std::int64_t qualityPrioritization,
                                                             std::int64_t revision) = 0;
    virtual std::shared_ptr<Processor> makeProcessor() = 0;
    // None when the frame or the request cannot be prepared; by default both always can.
    virtual std::shared_ptr<Frame> makeFrame(std::shared_ptr<pixels::Buffer> buffer, Time time);
    virtual std::shared_ptr<Parameters> makeParameters(std::shared_ptr<Frame> source,
                                                       std::shared_ptr<Frame> previousFrame,
                                                       std::shared_ptr<Frame> previousOutputFrame,
                                                       std::shared_ptr<Frame> opticalFlow, std::int64_t submissionMode,
                                                       std::shared_ptr<Frame> destination);
};

// The networks a scaler can run, each a scaler of its own: one trained on animation, the default,
// and a general one for camera footage.
enum class Model { anime, general };

void install(std::shared_ptr<Scaler> scaler);               // for every model
void install(Model model, std::shared_ptr<Scaler> scaler);  // for one
Scaler& scaler(Model model = Model::anime);                 // the installed implementation

}  // namespace platform::video
