#include "platform/superres/inference.h"

#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include <oneapi/dnnl/dnnl.hpp>

#include "platform/cpu/isa.h"
#include "platform/superres/parallel.h"
#include "platform/superres/winograd.h"

namespace platform::superres {

namespace {

using dnnl::memory;
using tag = memory::format_tag;
using dt = memory::data_type;

// A float buffer aligned for oneDNN, freed with it.
struct Block {
    float* data = nullptr;
    std::size_t bytes = 0;
    void allocate(std::size_t size) {
        release();
        bytes = (size + 63) / 64 * 64;
        data = static_cast<float*>(std::aligned_alloc(64, std::max<std::size_t>(bytes, 64)));
        if (!data) throw std::bad_alloc();
    }
    void release() {
        std::free(data);
        data = nullptr;
        bytes = 0;
    }
    ~Block() { release(); }
};

struct Step {
    enum Kind { reorder, convolution, prelu } kind;
    dnnl::primitive primitive;
    std::unordered_map<int, memory> args;
};

}  // namespace

struct Inference::State {
    dnnl::engine engine{dnnl::engine::kind::cpu, 0};
    int width = 0, height = 0, shuffle = 0, threads = 1;
    bool winograd = false;
    Block ping, pong, scratch, inputCopy, output;  // output: the last convolution, planar
    std::vector<memory> weights;                  // kept alive for the steps
    std::vector<Step> steps;
    std::vector<std::string> implementations;
    memory input, planarOutput;
    std::unique_ptr<WinogradNetwork> own;  // the engine's Winograd, where oneDNN has none
};

Inference::Inference() : state_(std::make_unique<State>()) {}
Inference::~Inference() = default;

int Inference::width() const { return state_->width; }
int Inference::height() const { return state_->height; }
bool Inference::winograd() const { return state_->winograd; }
int Inference::threads() const { return state_->threads; }
std::vector<std::string> Inference::implementations() const { return state_->implementations; }
std::size_t Inference::memoryBytes() const {
    const auto& s = *state_;
    return s.ping.bytes + s.pong.bytes + s.scratch.bytes + s.inputCopy.bytes + s.output.bytes +
           (s.own ? s.own->memoryBytes() : 0);
}

namespace {

// oneDNN follows the process's instruction-set limit; it must hear of it before its first primitive.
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

}  // namespace

// oneDNN 2.6 makes Winograd convolutions with AVX-512 only. Asked once.
bool oneDnnWinograd() {
    static const bool has = [] {
        limitOneDnn();
        try {
            dnnl::engine engine(dnnl::engine::kind::cpu, 0);
            const memory::desc data({1, 64, 16, 16}, dt::f32, tag::any);
            const memory::desc weights({64, 64, 3, 3}, dt::f32, tag::any);
            const memory::desc bias({64}, dt::f32, tag::x);
            dnnl::convolution_forward::desc d(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_winograd,
                                              data, weights, bias, data, {1, 1}, {1, 1}, {1, 1});
            dnnl::convolution_forward::primitive_desc pd(d, engine);
            return std::string(pd.impl_info_str()).find("wino") != std::string::npos;
        } catch (const dnnl::error&) {
            return false;
        }
    }();
    return has;
}

void setEngineThreads(int threads) {
    // oneDNN's OpenMP runtime comes with libdnnl; it is looked up rather than linked, so that the
    // engine needs no OpenMP flags of its own.
    using Setter = void (*)(int);
    static const Setter set = reinterpret_cast<Setter>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
    if (set && threads > 0) set(threads);
}

namespace {

// Busy time and total time of each CPU in /proc/stat, in clock ticks.
std::vector<std::pair<long long, long long>> cpuTimes(const cpu_set_t& set) {
    std::vector<std::pair<long long, long long>> times;
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        int cpu = -1;
        long long v[8] = {};
        if (std::sscanf(line.c_str(), "cpu%d %lld %lld %lld %lld %lld %lld %lld %lld", &cpu, &v[0], &v[1], &v[2], &v[3],
                        &v[4], &v[5], &v[6], &v[7]) < 5 ||
            cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &set))
            continue;
        const long long idle = v[3] + v[4];  // idle and iowait
        long long total = 0;
        for (long long x : v) total += x;
        times.emplace_back(total - idle, total);
    }
    return times;
}

}  // namespace

int engineThreads() {
    static const int threads = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
        if (cpus <= 0) cpus = int(std::max(1u, std::thread::hardware_concurrency()));
        // A container's CPU quota (cgroup v2 cpu.max: "quota period" or "max period").
        std::ifstream quotaFile("/sys/fs/cgroup/cpu.max");
        std::string quota;
        long period = 0;
        if (quotaFile >> quota >> period && quota != "max" && period > 0) {
            const long limit = (std::stol(quota) + period - 1) / period;
            if (limit > 0) cpus = std::min<long>(cpus, limit);
        }
        // CPUs that other processes keep busy would make every layer wait for the thread that
        // shares one (OpenMP splits work evenly): sample them for a tenth of a second and leave
        // them out, but never more than half, since a short burst of someone else's work should
        // not halve a long job.
        const auto before = cpuTimes(set);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto after = cpuTimes(set);
        double busy = 0;
        if (before.size() == after.size())
            for (std::size_t i = 0; i < after.size(); ++i) {
                const long long total = after[i].second - before[i].second;
                if (total > 0) busy += double(after[i].first - before[i].first) / double(total);
            }
        const int spare = cpus - int(busy + 0.5);
        return std::max({1, spare, (cpus + 1) / 2});
    }();
    return threads;
}

std::optional<Error> Inference::make(const Network& network, int width, int height, InferenceOptions options,
                                     std::unique_ptr<Inference>& out) {
    out.reset();
    if (width < 1 || height < 1 || network.convolutions.empty())
        return Error{errorDomain, errorCode::inference, "The network cannot run on an empty image."};
    limitOneDnn();
    std::unique_ptr<Inference> inference(new Inference());
    State& s = *inference->state_;
    s.width = width;
    s.height = height;
    s.shuffle = network.shuffle;
    s.threads = options.threads > 0 ? options.threads : engineThreads();
    // A small tile gives each thread too little work to pay for waking it.
    s.threads = std::max(1, std::min<int>(s.threads, int((std::int64_t(width) * height + 4095) / 4096)));
    setEngineThreads(s.threads);
    const memory::dim n = 1, h = height, w = width;
    const int lastOutputs = network.convolutions.back().outputs;
    // The engine's own Winograd wherever it has kernels (AVX2, or AVX-512 on 512-bit registers):
    // 36 products per 4x4 tile where direct convolution does 144 multiply-adds, for every layer.
    // On AVX-512 it also beat oneDNN's Winograd, 2.5-3x on 16 threads and 1.7x on 2.
    if (options.winograd && WinogradNetwork::available()) {
        if (auto error = WinogradNetwork::make(network, width, height, s.threads, s.own)) return error;
        try {
            s.output.allocate(std::size_t(lastOutputs) * width * height * sizeof(float));
        } catch (const std::bad_alloc&) {
            return Error{errorDomain, errorCode::inference, "Not enough memory for the network."};
        }
        s.winograd = true;
        for (const auto& c : network.convolutions)
            s.implementations.push_back(std::string("convolution winograd 4x4 ") +
                                        (cpu::isa() == cpu::Isa::avx512 ? "avx512" : "avx2") + " (engine), " + std::to_string(c.inputs) + " to " +
                                        std::to_string(c.outputs) + (c.slopes.empty() ? "" : " with prelu"));
        out = std::move(inference);
        return std::nullopt;
    }
    try {
        dnnl::primitive_attr attributes;
        attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);

        struct Planned {
            dnnl::convolution_forward::primitive_desc convolution;
            std::optional<dnnl::prelu_forward::primitive_desc> prelu;
        };
        std::vector<Planned> planned;
        std::size_t activationBytes = 0, scratchBytes = 0;
        for (std::size_t k = 0; k < network.convolutions.size(); ++k) {
            const Convolution& layer = network.convolutions[k];
            const memory::desc src({n, layer.inputs, h, w}, dt::f32, tag::any);
            const memory::desc weights({layer.outputs, layer.inputs, 3, 3}, dt::f32, tag::any);
            const memory::desc bias({layer.outputs}, dt::f32, tag::x);
            const memory::desc dst({n, layer.outputs, h, w}, dt::f32, tag::any);
            auto describe = [&](dnnl::algorithm algorithm) {
                dnnl::convolution_forward::desc d(dnnl::prop_kind::forward_inference, algorithm, src, weights, bias,
                                                  dst, {1, 1}, {1, 1}, {1, 1});
                return dnnl::convolution_forward::primitive_desc(d, attributes, s.engine);
            };
            std::optional<dnnl::convolution_forward::primitive_desc> pd;
            // Winograd for the wide square layers (64 to 64), where it was measured to pay; the
            // first (3 channels, which oneDNN 2.6 refuses) and the last stay direct. Without
            // AVX-512 oneDNN 2.6 has no Winograd and throws here.
            if (options.winograd && layer.inputs == layer.outputs && layer.inputs >= 16) {
                try {
                    auto candidate = describe(dnnl::algorithm::convolution_winograd);
                    if (std::string(candidate.impl_info_str()).find("wino") != std::string::npos) pd = candidate;
                } catch (const dnnl::error&) {
                }
            }
            if (!pd) pd = describe(dnnl::algorithm::convolution_direct);
            if (std::string(pd->impl_info_str()).find("wino") != std::string::npos) s.winograd = true;
            Planned p{*pd, std::nullopt};
            if (!layer.slopes.empty()) {
                const memory::desc slopes({1, layer.outputs, 1, 1}, dt::f32, tag::any);
                dnnl::prelu_forward::desc d(dnnl::prop_kind::forward_inference, pd->dst_desc(), slopes);
                p.prelu = dnnl::prelu_forward::primitive_desc(d, attributes, s.engine);
                scratchBytes = std::max(scratchBytes, p.prelu->scratchpad_desc().get_size());
            }
            activationBytes = std::max({activationBytes, pd->src_desc().get_size(), pd->dst_desc().get_size()});
            scratchBytes = std::max(scratchBytes, pd->scratchpad_desc().get_size());
            planned.push_back(std::move(p));
        }
        // Reorders between layers whose chosen layouts differ work from ping to pong in place of a
        // convolution's input, so both hold the largest layout.
        s.ping.allocate(activationBytes);
        s.pong.allocate(activationBytes);
        if (scratchBytes) s.scratch.allocate(scratchBytes);
        s.output.allocate(std::size_t(lastOutputs) * width * height * sizeof(float));
        const memory scratch = scratchBytes ? memory(memory::desc({std::int64_t(scratchBytes)}, dt::u8, tag::x),
                                                     s.engine, s.scratch.data)
                                            : memory();

        s.input = memory({{n, 3, h, w}, dt::f32, tag::nchw}, s.engine, DNNL_MEMORY_NONE);
        memory current = s.input;  // the data the next step reads
        bool inPing = false;       // where current lives, for activations
        auto other = [&]() { return inPing ? s.pong.data : s.ping.data; };
        auto addReorder = [&](const memory::desc& to, void* where) {
            memory target(to, s.engine, where);
            dnnl::reorder::primitive_desc pd(current, target);
            s.implementations.push_back(std::string("reorder ") + pd.impl_info_str());
            s.steps.push_back({Step::reorder, dnnl::reorder(pd), {{DNNL_ARG_FROM, current}, {DNNL_ARG_TO, target}}});
            current = target;
        };
        for (std::size_t k = 0; k < planned.size(); ++k) {
            const Convolution& layer = network.convolutions[k];
            auto& p = planned[k];
            if (p.convolution.src_desc() != current.get_desc()) {
                if (k == 0) {
                    s.inputCopy.allocate(p.convolution.src_desc().get_size());
                    addReorder(p.convolution.src_desc(), s.inputCopy.data);
                } else {
                    addReorder(p.convolution.src_desc(), other());
                    inPing = !inPing;
                }
            }
            // Weights: float32 OIHW reordered once into the layout the convolution chose.
            memory plainWeights({{layer.outputs, layer.inputs, 3, 3}, dt::f32, tag::oihw}, s.engine);
            std::memcpy(plainWeights.get_data_handle(), layer.weights.data(), layer.weights.size() * sizeof(float));
            memory weights(p.convolution.weights_desc(), s.engine);
            {
                dnnl::stream stream(s.engine);
                dnnl::reorder(plainWeights, weights).execute(stream, plainWeights, weights);
                stream.wait();
            }
            memory bias(p.convolution.bias_desc(), s.engine);
            std::memcpy(bias.get_data_handle(), layer.bias.data(), layer.bias.size() * sizeof(float));
            s.weights.push_back(weights);
            s.weights.push_back(bias);
            const bool last = k + 1 == planned.size();
            memory dst(p.convolution.dst_desc(), s.engine, other());
            std::unordered_map<int, memory> args{{DNNL_ARG_SRC, current}, {DNNL_ARG_WEIGHTS, weights},
                                                 {DNNL_ARG_BIAS, bias}, {DNNL_ARG_DST, dst}};
            if (scratchBytes) args[DNNL_ARG_SCRATCHPAD] = scratch;
            s.implementations.push_back(std::string("convolution ") + p.convolution.impl_info_str());
            s.steps.push_back({Step::convolution, dnnl::convolution_forward(p.convolution), args});
            current = dst;
            inPing = !inPing;
            if (p.prelu) {
                memory plainSlopes({{1, layer.outputs, 1, 1}, dt::f32, tag::abcd}, s.engine);
                std::memcpy(plainSlopes.get_data_handle(), layer.slopes.data(), layer.slopes.size() * sizeof(float));
                memory slopes(p.prelu->weights_desc(), s.engine);
                {
                    dnnl::stream stream(s.engine);
                    dnnl::reorder(plainSlopes, slopes).execute(stream, plainSlopes, slopes);
                    stream.wait();
                }
                s.weights.push_back(slopes);
                std::unordered_map<int, memory> pargs{{DNNL_ARG_SRC, current}, {DNNL_ARG_WEIGHTS, slopes},
                                                      {DNNL_ARG_DST, current}};
                if (scratchBytes) pargs[DNNL_ARG_SCRATCHPAD] = scratch;
                s.implementations.push_back(std::string("prelu ") + p.prelu->impl_info_str());
                s.steps.push_back({Step::prelu, dnnl::prelu_forward(*p.prelu), pargs});
            }
            if (last) {
                s.planarOutput = memory({{n, lastOutputs, h, w}, dt::f32, tag::nchw}, s.engine, s.output.data);
                if (current.get_desc() != s.planarOutput.get_desc()) {
                    dnnl::reorder::primitive_desc pd(current, s.planarOutput);
                    s.implementations.push_back(std::string("reorder ") + pd.impl_info_str());
                    s.steps.push_back({Step::reorder, dnnl::reorder(pd),
                                       {{DNNL_ARG_FROM, current}, {DNNL_ARG_TO, s.planarOutput}}});
                } else {
                    // The last convolution writes planar already: point its output at the result.
                    s.steps.back().args[DNNL_ARG_DST] = s.planarOutput;
                }
            }
        }
    } catch (const dnnl::error& e) {
        return Error{errorDomain, errorCode::inference,
                     std::string("The network could not be prepared (oneDNN: ") + e.what() + ")."};
    } catch (const std::bad_alloc&) {
        return Error{errorDomain, errorCode::inference, "Not enough memory for the network."};
    }
    out = std::move(inference);
    return std::nullopt;
}

std::optional<Error> Inference::run(const float* input, float* result, const std::atomic<bool>* cancel) {
    State& s = *state_;
    setEngineThreads(s.threads);
    if (s.own) {
        if (auto error = s.own->run(input, s.output.data, cancel)) return error;
    } else {
        try {
            // Every step that reads the input holds this same memory object, so one handle change reaches all.
            s.input.set_data_handle(const_cast<float*>(input));
            dnnl::stream stream(s.engine);
            for (Step& step : s.steps) {
                if (cancel && cancel->load(std::memory_order_relaxed))
                    return Error{errorDomain, errorCode::sessionEnded,
                                 "The processing session ended before the frame was done."};
                step.primitive.execute(stream, step.args);
            }
            stream.wait();
        } catch (const dnnl::error& e) {
            return Error{errorDomain, errorCode::inference, std::string("The network failed (oneDNN: ") + e.what() + ")."};
        }
    }
    // Pixel shuffle and the enlarged input: result(c, Y, X) = last(c r r + (Y%r) r + X%r, Y/r, X/r) + input(c, Y/r, X/r).
    const int r = s.shuffle, w = s.width, h = s.height, W = w * r;
    const float* last = s.output.data;
    parallelFor(3 * h, s.threads, [&](int begin, int end) {
        for (int cy = begin; cy < end; ++cy) {
            const int c = cy / h, y = cy % h;
            const float* in = input + (std::size_t(c) * h + y) * w;
            for (int sy = 0; sy < r; ++sy) {
                float* row = result + (std::size_t(c) * h * r + std::size_t(y) * r + sy) * W;
                for (int sx = 0; sx < r; ++sx) {
                    const float* plane = last + ((std::size_t(c) * r + sy) * r + sx) * std::size_t(h) * w + std::size_t(y) * w;
                    for (int x = 0; x < w; ++x) row[x * r + sx] = plane[x] + in[x];
                }
            }
        }
    });
    return std::nullopt;
}

}  // namespace platform::superres
