#include "platform/superres/inference.h"

#include <algorithm>
#include <chrono>

#include <unistd.h>

#include "platform/cpu/cores.h"
#include "platform/superres/onednn.h"
#include "platform/superres/winograd/choice.h"
#include "platform/superres/winograd/layout.h"
#include "platform/superres/winograd_backend.h"

namespace platform::superres {

namespace {

// The engine's own Winograd wherever it has kernels (AVX2, or AVX-512 on 512-bit registers), for
// every layer: on AVX-512 it beat oneDNN's Winograd 2.5-3x on 16 threads and 1.7x on 2. oneDNN
// serves where the CPU has no AVX2 with FMA, or Winograd is not wanted.
bool ownWinograd(InferenceOptions options) { return options.winograd && WinogradNetwork::available(); }

int mostThreads(InferenceOptions options) { return options.threads > 0 ? options.threads : cpu::allowedCores(); }

// The threads whose scratch the tiles' budget sets aside: one for each of the machine's CPUs, not only those
// the process may run on, so that the tiles, and with them a job's bytes, are the same whatever CPUs it is
// held to.
int budgetedThreads(InferenceOptions options) {
    if (options.threads > 0) return options.threads;
    return std::max(cpu::allowedCores(), int(sysconf(_SC_NPROCESSORS_CONF)));
}

// The engine's weights, transformed once for the session: a layer's at each of the (tile + 2)^2 positions of
// its tile, its inputs rounded up to 8 by its outputs rounded up to 16 (winograd/weights.h), and its bias
// and slopes, in floats.
std::size_t transformedBytes(const Network& network, int tiles) {
    std::size_t floats = 0;
    for (const Convolution& c : network.convolutions) {
        const int tile = winograd::tileFor({c.inputs, c.outputs, nullptr, nullptr, nullptr}, tiles);
        const std::size_t outputs = std::size_t(winograd::roundUp(c.outputs, 16));
        floats +=
            std::size_t(tile + 2) * std::size_t(tile + 2) * std::size_t(winograd::roundUp(c.inputs, 8)) * outputs +
            2 * outputs;
    }
    return floats * sizeof(float);
}

// The network's own weights, biases and slopes.
std::size_t networkBytes(const Network& network) {
    std::size_t floats = 0;
    for (const Convolution& c : network.convolutions) floats += c.weights.size() + c.bias.size() + c.slopes.size();
    return floats * sizeof(float);
}

}  // namespace

std::size_t Inference::fixedBytes(const Network& network, InferenceOptions options) {
    if (ownWinograd(options))
        return WinogradNetwork::scratchBytes(network, budgetedThreads(options)) +
               transformedBytes(network, options.tiles);
    // oneDNN's primitives keep the weights in their own layout, and the inference a copy to plan them again.
    return 2 * networkBytes(network);
}

std::size_t Inference::activationBytes(InferenceOptions options) { return ownWinograd(options) ? 2 : 4; }

int Inference::threadsFor(int usable) const {
    // A small tile gives each thread too little work to pay for waking it.
    return std::max(1, std::min<int>(usable, int((std::int64_t(width_) * height_ + 4095) / 4096)));
}

std::optional<Error> Inference::make(const Network& network, int width, int height, InferenceOptions options,
                                     std::unique_ptr<Inference>& out) {
    out.reset();
    if (width < 1 || height < 1 || network.convolutions.empty())
        return Error{errorDomain, errorCode::inference, "The network cannot run on an empty image."};
    std::unique_ptr<Inference> inference(new Inference());
    Inference& i = *inference;
    i.options_ = options;
    i.width_ = width;
    i.height_ = height;
    i.own_ = ownWinograd(options);
    // The engine's frames take the working cores' threads (platform/cpu/cores.h), measured again each
    // frame, and its schedules are planned and timed for those working now. oneDNN's layers wait for
    // their slowest thread, so they take the cores usable now.
    i.threads_ = i.threadsFor(options.threads > 0 ? mostThreads(options)
                              : i.own_            ? cpu::workingCores()
                                                  : cpu::usableCores());
    if (i.own_) {
        // Scratch for a thread on every CPU allowed, for when others' work ends.
        winograd::Options engine{options.tiles, -1, {}};
        engine.planned = i.threads_;
        if (auto error =
                WinogradNetwork::make(network, width, height, i.threadsFor(mostThreads(options)), i.backend_, engine))
            return error;
    } else {
        if (auto error = makeOneDnnNetwork(network, width, height, options.winograd, i.threads_, i.backend_))
            return error;
        i.planned_ = std::chrono::steady_clock::now();
        try {
            if (options.threads <= 0) i.network_ = network;
        } catch (const std::bad_alloc&) {
            return Error{errorDomain, errorCode::inference, "Not enough memory for the network."};
        }
    }
    out = std::move(inference);
    return std::nullopt;
}

std::optional<Error> Inference::updateThreads() {
    if (options_.threads > 0) return std::nullopt;
    if (own_) {
        // A frame runs on any number of threads up to the scratch's, to the same bytes.
        threads_ = threadsFor(cpu::workingCores());
        return std::nullopt;
    }
    const int threads = threadsFor(cpu::usableCores());
    if (threads == threads_ && backend_) return std::nullopt;
    if (backend_ && backend_->runsOn(threads)) {
        threads_ = threads;
        return std::nullopt;
    }
    // oneDNN splits each layer evenly over its threads, so one that shares a busy CPU holds up the
    // layer: fewer CPUs are always worth a new plan, more only when they are a quarter more. A plan
    // takes about 0.1 s, so on a machine whose load comes and goes one is made every 2 s at most.
    const auto now = std::chrono::steady_clock::now();
    if (backend_ && (now - planned_ < std::chrono::seconds(2) ||
                     (threads > threads_ && threads < threads_ + std::max(1, threads_ / 4))))
        return std::nullopt;
    planned_ = now;
    threads_ = threads;
    backend_.reset();  // its activations go before the new plan's come
    return makeOneDnnNetwork(network_, width_, height_, options_.winograd, threads, backend_);
}

std::optional<Error> Inference::run(const float* input, float* last, const std::atomic<bool>* cancel) {
    if (!backend_) return Error{errorDomain, errorCode::inference, "The network could not be prepared again."};
    return backend_->run(input, last, threads_, cancel);
}

std::vector<std::string> Inference::implementations() const {
    return backend_ ? backend_->implementations() : std::vector<std::string>{};
}

}  // namespace platform::superres
