#include "platform/superres/processor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/superres/errors.h"
#include "platform/superres/models/engine_configuration.h"
#include "platform/superres/network.h"
#include "platform/superres/upscaler.h"

namespace platform::superres {

namespace {

Error sessionError(std::int64_t code, const std::string& description) { return Error{errorDomain, code, description}; }

// What a session may take as a whole, the network and the frames around it: a 1920x1080 run at x2
// goes in full-width bands and stays well under 1 GB with the worker's own memory beside it, and
// 960x540 runs whole at x2 and x4.
constexpr double sessionMemory = double(std::size_t(700) << 20);

}  // namespace

std::size_t networkBudget(std::int64_t width, std::int64_t height, std::int64_t factor) {
    // Held for as long as the network runs, per source pixel: two source and two destination frames of
    // half-float RGBA, since the worker keeps the pair before alive with each pair and its pools hand a
    // pair's buffers on only once the next pair is made; and the worker's 8-bit pictures, at most a source
    // and two results (a result and its resampled copy) at once, whose blocks it keeps for the next picture.
    const double area = double(width) * double(height), enlargement = double(factor) * double(factor);
    const double frames = area * (2 * 8.0 + 4.0 + enlargement * (2 * 8.0 + 2 * 4.0));
    return std::size_t(std::max(0.0, sessionMemory - frames));
}

namespace {

// What the processor and its thread share. The thread holds its own reference, so a thread that
// is still finishing a request after the session ended never sees freed state.
struct Session {
    std::mutex mutex;
    std::condition_variable wake, done;
    struct Request {
        std::shared_ptr<video::Parameters> parameters;  // holds the frames, the previous ones too
        video::ProcessHandler handler;
    };
    std::deque<Request> queue;
    bool stopping = false, finished = false;
    std::atomic<bool> cancel{false};

    int width = 0, height = 0;
    std::unique_ptr<Upscaler> upscaler;

    std::optional<Error> run(const video::Parameters& p) {
        if (!p.source || !p.destination || !p.source->buffer() || !p.destination->buffer())
            return sessionError(errorCode::badFrame, "The request has no source or no destination frame.");
        pixels::Buffer& source = *p.source->buffer();
        pixels::Buffer& destination = *p.destination->buffer();
        if (source.pixelFormat() != pixels::rgbaHalf || destination.pixelFormat() != pixels::rgbaHalf)
            return sessionError(errorCode::badFrame, "The frames are not half-float RGBA.");
        if (source.width() < std::size_t(width) || source.height() < std::size_t(height) ||
            destination.width() < std::size_t(upscaler->outputWidth()) ||
            destination.height() < std::size_t(upscaler->outputHeight()))
            return sessionError(errorCode::badFrame, "The frames are smaller than the session's " +
                                                         std::to_string(width) + "x" + std::to_string(height) +
                                                         " source and " + std::to_string(upscaler->outputWidth()) +
                                                         "x" + std::to_string(upscaler->outputHeight()) + " result.");
        if (source.lock(pixels::lockReadOnly) != 0)
            return sessionError(errorCode::badFrame, "The source frame cannot be locked.");
        if (destination.lock(0) != 0) {
            source.unlock(pixels::lockReadOnly);
            return sessionError(errorCode::badFrame, "The destination frame cannot be locked.");
        }
        std::optional<Error> error;
        try {
            error = upscaler->process(static_cast<const std::uint8_t*>(source.baseAddress()), source.bytesPerRow(),
                                      static_cast<std::uint8_t*>(destination.baseAddress()), destination.bytesPerRow(),
                                      &cancel);
        } catch (const std::bad_alloc&) {
            error = sessionError(errorCode::inference, "Not enough memory to process the frame.");
        }
        destination.unlock(0);
        source.unlock(pixels::lockReadOnly);
        return error;
    }

    void loop() {
        for (;;) {
            Request request;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || !queue.empty(); });
                if (stopping) break;
                request = std::move(queue.front());
                queue.pop_front();
            }
            answer(request, run(*request.parameters));
        }
        std::deque<Request> left;
        {
            std::lock_guard lock(mutex);
            left.swap(queue);
        }
        for (auto& request : left)
            answer(request,
                   sessionError(errorCode::sessionEnded, "The processing session ended before the frame was done."));
    }

    static void answer(Request& request, std::optional<Error> error) {
        try {
            request.handler(request.parameters, std::move(error));
        } catch (...) {
            // A handler's exception has nowhere to go on this thread; the handler has run.
        }
    }
};

class EngineProcessor final : public video::Processor {
public:
    ~EngineProcessor() override { endSession(); }

    std::optional<Error> startSession(std::shared_ptr<video::Configuration> configuration) override {
        if (session_) return sessionError(errorCode::badConfiguration, "The processing session has already started.");
        auto* engine = dynamic_cast<EngineConfiguration*>(configuration.get());
        if (!engine) return sessionError(errorCode::badConfiguration, "The configuration is not one of this engine's.");
        std::filesystem::path param, bin;
        if (auto error = engine->modelFiles(param, bin)) return error;
        Network network;
        if (auto error = loadNetwork(param, bin, network)) return error;
        const std::int64_t width = engine->frameWidth(), height = engine->frameHeight(), factor = engine->scaleFactor();
        // One x4 network serves several factors: the engine adds the bicubic reduction that the
        // animation files' x2 and x3 descriptions end in.
        if (network.reduction == 1) network.reduction = engine->reduction();
        if (width < 1 || height < 1 || width > 65536 || height > 65536)
            return sessionError(errorCode::badConfiguration, "The configuration's frame size is not usable.");
        if (outputSize(network, width) != width * factor || outputSize(network, height) != height * factor)
            return sessionError(errorCode::unsupported, "The model " + param.filename().string() +
                                                            " does not enlarge by the configuration's factor " +
                                                            std::to_string(factor) + ".");
        auto session = std::make_shared<Session>();
        session->width = int(width);
        session->height = int(height);
        // The primitives are made on the session's thread: oneDNN sizes its work for the OpenMP
        // threads of the thread that creates and runs them.
        auto ready = std::make_shared<std::promise<std::optional<Error>>>();
        auto built = ready->get_future();
        UpscalerOptions options;
        options.memoryBudget = networkBudget(width, height, factor);
        std::thread thread([session, network = std::move(network), ready, options]() mutable {
            std::optional<Error> error;
            try {
                error = Upscaler::make(network, session->width, session->height, options, session->upscaler);
            } catch (const std::bad_alloc&) {
                error = sessionError(errorCode::inference, "Not enough memory for the network.");
            }
            network = Network();
            const bool ok = !error;
            ready->set_value(std::move(error));
            ready.reset();
            if (ok) session->loop();
            std::lock_guard lock(session->mutex);
            session->finished = true;
            session->done.notify_all();
        });
        if (auto error = built.get()) {
            thread.join();
            return error;
        }
        session_ = std::move(session);
        thread_ = std::move(thread);
        return std::nullopt;
    }

    void process(std::shared_ptr<video::Parameters> parameters, video::ProcessHandler handler) override {
        Session::Request request{std::move(parameters), std::move(handler)};
        if (session_) {
            std::lock_guard lock(session_->mutex);
            if (!session_->stopping) {
                session_->queue.push_back(std::move(request));
                session_->wake.notify_one();
                return;
            }
        }
        Session::answer(request, sessionError(errorCode::sessionEnded, "No processing session is running."));
    }

    void endSession() override {
        if (!session_) return;
        if (std::this_thread::get_id() == thread_.get_id()) {  // from a handler: the thread cannot wait for itself
            {
                std::lock_guard lock(session_->mutex);
                session_->stopping = true;
                session_->cancel = true;
            }
            thread_.detach();
            session_.reset();
            return;
        }
        bool finished;
        {
            std::unique_lock lock(session_->mutex);
            session_->stopping = true;
            session_->cancel = true;
            session_->wake.notify_all();
            // A running frame stops at its next chunk of tiles; that takes well under a second. Should it
            // not, the thread is let go rather than waited for: it holds all it uses.
            finished = session_->done.wait_for(lock, std::chrono::seconds(10), [&] { return session_->finished; });
        }
        if (finished) {
            thread_.join();
        } else {
            thread_.detach();
        }
        session_.reset();
    }

private:
    std::shared_ptr<Session> session_;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<video::Processor> makeProcessor() { return std::make_shared<EngineProcessor>(); }

}  // namespace platform::superres
