#include "platform/superres/onednn.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <oneapi/dnnl/dnnl.hpp>

#include "platform/cpu/buffer.h"
#include "platform/cpu/isa.h"

namespace platform::superres {

namespace {

using dnnl::memory;
using tag = memory::format_tag;
using dt = memory::data_type;

struct Step {
    dnnl::primitive primitive;
    std::unordered_map<int, memory> args;
};

// Sets OpenMP's thread count for parallel regions started from the calling thread. oneDNN's
// OpenMP runtime comes with libdnnl; it is looked up rather than linked, so that the engine needs
// no OpenMP flags of its own.
void setOpenMpThreads(int threads) {
    using Setter = void (*)(int);
    static const Setter set = reinterpret_cast<Setter>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
    if (set && threads > 0) set(threads);
}

// The floats that hold a layout of that many bytes.
std::size_t floatsOf(std::size_t bytes) { return (bytes + sizeof(float) - 1) / sizeof(float); }

bool isWinograd(const char* implementation) { return std::strstr(implementation, "wino") != nullptr; }

class OneDnnNetwork final : public Backend {
public:
    std::optional<Error> run(const float* input, float* last, int threads, const std::atomic<bool>* cancel) override {
        setOpenMpThreads(threads);
        try {
            // Every step that reads the input holds this same memory object, and every step that
            // writes the result this one, so one handle change reaches all.
            input_.set_data_handle(const_cast<float*>(input));
            output_.set_data_handle(last);
            dnnl::stream stream(engine_);
            for (Step& step : steps_) {
                if (cancel && cancel->load(std::memory_order_relaxed))
                    return Error{errorDomain, errorCode::sessionEnded,
                                 "The processing session ended before the frame was done."};
                step.primitive.execute(stream, step.args);
            }
            stream.wait();
        } catch (const dnnl::error& e) {
            return Error{errorDomain, errorCode::inference,
                         std::string("The network failed (oneDNN: ") + e.what() + ")."};
        }
        return std::nullopt;
    }
    bool runsOn(int threads) const override { return threads == threads_; }
    bool winograd() const override { return winograd_; }
    std::vector<std::string> implementations() const override { return implementations_; }

    void plan(const Network& network, int width, int height, bool winograd, int threads);

private:
    // Weights and slopes: float32 in plain order, reordered once into the layout the primitive chose.
    // A few kilobytes each: on one thread, since waking every OpenMP thread for each of them costs
    // more than the copy, and far more on a busy machine.
    memory reordered(const float* values, std::size_t count, const memory::desc& plain, const memory::desc& chosen) {
        memory from(plain, engine_);
        std::memcpy(from.get_data_handle(), values, count * sizeof(float));
        memory to(chosen, engine_);
        dnnl::stream stream(engine_);
        setOpenMpThreads(1);
        dnnl::reorder(from, to).execute(stream, from, to);
        stream.wait();
        setOpenMpThreads(threads_);
        kept_.push_back(to);
        return to;
    }

    dnnl::engine engine_{dnnl::engine::kind::cpu, 0};
    int threads_ = 1;
    bool winograd_ = false;
    cpu::Floats ping_, pong_, inputCopy_;  // activations, in floats of the layouts chosen
    cpu::Buffer<std::uint8_t> scratch_;
    std::vector<memory> kept_;  // weights, biases and slopes, alive for the steps
    std::vector<Step> steps_;
    std::vector<std::string> implementations_;
    memory input_, output_;
};

void OneDnnNetwork::plan(const Network& network, int width, int height, bool winograd, int threads) {
    threads_ = threads;
    setOpenMpThreads(threads);  // oneDNN plans for the OpenMP threads of the thread that makes the primitives
    dnnl::primitive_attr attributes;
    attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    const memory::dim n = 1, h = height, w = width;
    const int lastOutputs = network.convolutions.back().outputs;

    struct Planned {
        dnnl::convolution_forward::primitive_desc convolution;
        std::optional<dnnl::prelu_forward::primitive_desc> prelu;
    };
    std::vector<Planned> planned;
    std::size_t activationBytes = 0, scratchBytes = 0;
    for (const Convolution& layer : network.convolutions) {
        const memory::desc src({n, layer.inputs, h, w}, dt::f32, tag::any);
        const memory::desc weights({layer.outputs, layer.inputs, 3, 3}, dt::f32, tag::any);
        const memory::desc bias({layer.outputs}, dt::f32, tag::x);
        const memory::desc dst({n, layer.outputs, h, w}, dt::f32, tag::any);
        auto describe = [&](dnnl::algorithm algorithm) {
            dnnl::convolution_forward::desc d(dnnl::prop_kind::forward_inference, algorithm, src, weights, bias, dst,
                                              {1, 1}, {1, 1}, {1, 1});
            return dnnl::convolution_forward::primitive_desc(d, attributes, engine_);
        };
        std::optional<dnnl::convolution_forward::primitive_desc> pd;
        // Winograd for the wide square layers (64 to 64), where it was measured to pay; the first
        // (3 channels, which oneDNN 2.6 refuses) and the last stay direct. Without AVX-512 oneDNN
        // 2.6 has no Winograd and throws here.
        if (winograd && layer.inputs == layer.outputs && layer.inputs >= 16) {
            try {
                auto candidate = describe(dnnl::algorithm::convolution_winograd);
                if (isWinograd(candidate.impl_info_str())) pd = candidate;
            } catch (const dnnl::error&) {}
        }
        if (!pd) pd = describe(dnnl::algorithm::convolution_direct);
        if (isWinograd(pd->impl_info_str())) winograd_ = true;
        Planned p{*pd, std::nullopt};
        if (!layer.slopes.empty()) {
            const memory::desc slopes({1, layer.outputs, 1, 1}, dt::f32, tag::any);
            dnnl::prelu_forward::desc d(dnnl::prop_kind::forward_inference, pd->dst_desc(), slopes);
            p.prelu = dnnl::prelu_forward::primitive_desc(d, attributes, engine_);
            scratchBytes = std::max(scratchBytes, p.prelu->scratchpad_desc().get_size());
        }
        activationBytes = std::max({activationBytes, pd->src_desc().get_size(), pd->dst_desc().get_size()});
        scratchBytes = std::max(scratchBytes, pd->scratchpad_desc().get_size());
        planned.push_back(std::move(p));
    }
    // Reorders between layers whose chosen layouts differ work from ping to pong in place of a
    // convolution's input, so both hold the largest layout.
    ping_.allocate(floatsOf(activationBytes));
    pong_.allocate(floatsOf(activationBytes));
    if (scratchBytes) scratch_.allocate(scratchBytes);
    const memory scratch =
        scratchBytes ? memory(memory::desc({std::int64_t(scratchBytes)}, dt::u8, tag::x), engine_, scratch_.data())
                     : memory();

    input_ = memory({{n, 3, h, w}, dt::f32, tag::nchw}, engine_, DNNL_MEMORY_NONE);
    output_ = memory({{n, lastOutputs, h, w}, dt::f32, tag::nchw}, engine_, DNNL_MEMORY_NONE);
    memory current = input_;  // the data the next step reads
    bool inPing = false;      // where current lives, for activations
    auto other = [&]() { return inPing ? pong_.data() : ping_.data(); };
    auto addReorder = [&](const memory& target) {
        dnnl::reorder::primitive_desc pd(current, target);
        implementations_.push_back(std::string("reorder ") + pd.impl_info_str());
        steps_.push_back({dnnl::reorder(pd), {{DNNL_ARG_FROM, current}, {DNNL_ARG_TO, target}}});
        current = target;
    };
    for (std::size_t k = 0; k < planned.size(); ++k) {
        const Convolution& layer = network.convolutions[k];
        auto& p = planned[k];
        if (p.convolution.src_desc() != current.get_desc()) {
            if (k == 0) {
                inputCopy_.allocate(floatsOf(p.convolution.src_desc().get_size()));
                addReorder(memory(p.convolution.src_desc(), engine_, inputCopy_.data()));
            } else {
                addReorder(memory(p.convolution.src_desc(), engine_, other()));
                inPing = !inPing;
            }
        }
        const memory weights =
            reordered(layer.weights.data(), layer.weights.size(),
                      {{layer.outputs, layer.inputs, 3, 3}, dt::f32, tag::oihw}, p.convolution.weights_desc());
        memory bias(p.convolution.bias_desc(), engine_);
        std::memcpy(bias.get_data_handle(), layer.bias.data(), layer.bias.size() * sizeof(float));
        kept_.push_back(bias);
        memory dst(p.convolution.dst_desc(), engine_, other());
        std::unordered_map<int, memory> args{
            {DNNL_ARG_SRC, current}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_BIAS, bias}, {DNNL_ARG_DST, dst}};
        if (scratchBytes) args[DNNL_ARG_SCRATCHPAD] = scratch;
        implementations_.push_back(std::string("convolution ") + p.convolution.impl_info_str());
        steps_.push_back({dnnl::convolution_forward(p.convolution), args});
        current = dst;
        inPing = !inPing;
        if (p.prelu) {
            const memory slopes = reordered(layer.slopes.data(), layer.slopes.size(),
                                            {{1, layer.outputs, 1, 1}, dt::f32, tag::abcd}, p.prelu->weights_desc());
            std::unordered_map<int, memory> pargs{
                {DNNL_ARG_SRC, current}, {DNNL_ARG_WEIGHTS, slopes}, {DNNL_ARG_DST, current}};
            if (scratchBytes) pargs[DNNL_ARG_SCRATCHPAD] = scratch;
            implementations_.push_back(std::string("prelu ") + p.prelu->impl_info_str());
            steps_.push_back({dnnl::prelu_forward(*p.prelu), pargs});
        }
    }
    if (current.get_desc() != output_.get_desc()) {
        addReorder(output_);
    } else {
        // The last convolution writes planar already: point it at the result.
        steps_.back().args[DNNL_ARG_DST] = output_;
    }
}

}  // namespace

void limitOneDnn() {
    static const bool applied = [] {
        try {
            if (cpu::isa() == cpu::Isa::avx2) dnnl::set_max_cpu_isa(dnnl::cpu_isa::avx2);
            if (cpu::isa() == cpu::Isa::baseline) dnnl::set_max_cpu_isa(dnnl::cpu_isa::sse41);
        } catch (const dnnl::error&) {
            // Already in use, or limited further by DNNL_MAX_CPU_ISA: its own limit stands.
        }
        return true;
    }();
    (void)applied;
}

std::optional<Error> makeOneDnnNetwork(const Network& network, int width, int height, bool winograd, int threads,
                                       std::unique_ptr<Backend>& out) {
    out.reset();
    limitOneDnn();
    try {
        auto backend = std::make_unique<OneDnnNetwork>();
        backend->plan(network, width, height, winograd, std::max(1, threads));
        out = std::move(backend);
    } catch (const dnnl::error& e) {
        return Error{errorDomain, errorCode::inference,
                     std::string("The network could not be prepared (oneDNN: ") + e.what() + ")."};
    } catch (const std::bad_alloc&) {
        return Error{errorDomain, errorCode::inference, "Not enough memory for the network."};
    }
    return std::nullopt;
}

}  // namespace platform::superres
