/*
 * Loads an ncnn network from its text .param and its binary .bin, and accepts just the shape the
 * engine runs: convolutions with PReLUs between them, a pixel shuffle, the enlarged input added to
 * it and, if present, a bicubic reduction. parseParam turns the text into layers; build then walks
 * them in order, follows the blobs from maker to user and takes the weights from the .bin in step,
 * since the sizes stand in the .param only. Whatever does not fit is thrown as a LoadError and
 * leaves loadNetwork as an Error.
 */
#include "platform/superres/network.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <sstream>

#include "platform/files/files.h"
#include "platform/imaging/half.h"

namespace platform::superres {

namespace {

constexpr int paramMagic = 7767517;
constexpr std::uint32_t float16Tag = 0x01306B47;
// Both sides of the square kernel. Other sizes are refused, and the weight count and the cost
// estimate are worked out from this one.
constexpr int kernel = 3;

// Thrown inside the loader only, turned into an Error at its edge.
struct LoadError {
    // One of the errorCode values, which loadNetwork passes on unchanged.
    std::int64_t code;
    std::string description;
};

// Does not return, so a function with a result may end in a call to it, as Fields::require does.
[[noreturn]] void fail(std::int64_t code, std::string_view file, const std::string& what) {
    throw LoadError{code, std::string(file) + ": " + what};
}

struct Value {
    // real is filled for whole numbers too, so a scale written as 2 reads like 2.0. integer stays
    // 0 for a float, which is why Fields::integer looks at isFloat first.
    bool isFloat = false;
    std::int64_t integer = 0;
    double real = 0;
};

struct Layer {
    // Counted from 1 with blank lines included, as an editor shows it; it serves the messages.
    int line = 0;
    std::string type, name;
    // Names of the blobs the layer reads, and of those it makes.
    std::vector<std::string> bottoms, tops;
    // Parameters by id; parseParam lets in ids 0 to 31, each at most once.
    std::map<int, Value> values;
};

// What a blob holds, as far as the recognised shape goes.
enum class Kind { image, raw, activated, shuffled, enlarged, sum, reduced };

// build keeps one for each blob name. A consumed blob cannot be taken again, and at the end only
// the network's result may be left unconsumed.
struct Blob {
    Kind kind;
    int channels = 0;
    int factor = 0;  // shuffled, enlarged
    bool consumed = false;
};

// Splits the text into lines and tokens without copying, so the text must outlive the reader and
// the views it gives out.
class ParamReader {
public:
    ParamReader(std::string_view text, std::string_view file) : file_(file) {
        std::size_t start = 0;
        // Text that ends in a newline gives one more, empty line: "a\nb\n" becomes "a", "b" and
        // "". Empty text gives a single empty line, so lines_ is not empty in either case.
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            lines_.push_back(text.substr(start, end - start));
            start = end + 1;
        }
    }

    // index must be below lineCount(), as it is not checked here. A carriage return counts as a
    // space, so Windows line ends leave no trace in the tokens.
    std::vector<std::string_view> tokens(std::size_t index) const {
        std::vector<std::string_view> out;
        std::string_view line = lines_[index];
        std::size_t i = 0;
        // isspace is undefined for negative values other than EOF, hence the casts to unsigned
        // char.
        while (i < line.size()) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            std::size_t j = i;
            while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
            // Spaces at the end of a line lead to an empty token, which is dropped.
            if (j > i) out.push_back(line.substr(i, j - i));
            i = j;
        }
        return out;
    }
    std::size_t lineCount() const { return lines_.size(); }

    std::int64_t integer(std::string_view token, int line, const std::string& field) const {
        std::int64_t v = 0;
        // from_chars reports overflow and an empty token as errors. It stops quietly at the first
        // strange character, so "12x" is caught by comparing the end.
        auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), v);
        if (error != std::errc() || end != token.data() + token.size())
            fail(errorCode::malformedParam, file_,
                 "line " + std::to_string(line) + ": " + field + " \"" + std::string(token) +
                     "\" is not a whole number.");
        return v;
    }

    Value value(std::string_view token, int line, const std::string& field) const {
        Value v;
        // The spelling decides the type: "2" is a whole number, while "2.0" and "2e0" are floats
        // although the value is the same.
        if (token.find_first_of(".eE") == std::string_view::npos) {
            v.integer = integer(token, line, field);
            v.real = double(v.integer);
            return v;
        }
        v.isFloat = true;
        // strtod needs a terminated string, which a view into the text is not.
        std::string copy(token);
        char* end = nullptr;
        v.real = std::strtod(copy.c_str(), &end);
        // An overflow such as 1e999 comes back as infinity and is refused along with trailing
        // characters.
        if (end != copy.c_str() + copy.size() || !std::isfinite(v.real))
            fail(errorCode::malformedParam, file_,
                 "line " + std::to_string(line) + ": " + field + " \"" + copy + "\" is not a number.");
        return v;
    }

private:
    std::string_view file_;
    std::vector<std::string_view> lines_;
};

// Checks the form of the text; whether the layers make sense together is left to build. blobCount
// is only tested for its range here, because it is build that counts the names.
std::vector<Layer> parseParam(std::string_view text, std::string_view file, std::int64_t& blobCount) {
    ParamReader reader(text, file);
    std::size_t index = 0;
    // Skips blank lines, so an empty result means the end of the text, and the loop over the
    // layers stops on it. index has then moved just past the returned line, which makes it that
    // line's number counted from 1.
    auto nextLine = [&]() -> std::vector<std::string_view> {
        while (index < reader.lineCount()) {
            auto tokens = reader.tokens(index++);
            if (!tokens.empty()) return tokens;
        }
        return {};
    };
    auto magic = nextLine();
    // The size test comes first, as an empty file has no magic[0] to look at.
    if (magic.size() != 1 || reader.integer(magic[0], int(index), "magic number") != paramMagic)
        fail(errorCode::malformedParam, file, "line 1: the magic number is not 7767517.");
    auto counts = nextLine();
    if (counts.size() != 2) fail(errorCode::malformedParam, file, "line 2: expected a layer count and a blob count.");
    const std::int64_t layerCount = reader.integer(counts[0], int(index), "layer count");
    blobCount = reader.integer(counts[1], int(index), "blob count");
    if (layerCount <= 0 || layerCount > 100000 || blobCount <= 0 || blobCount > 100000)
        fail(errorCode::malformedParam, file,
             "line 2: layer count " + std::to_string(layerCount) + " or blob count " + std::to_string(blobCount) +
                 " is out of range.");

    std::vector<Layer> layers;
    for (auto tokens = nextLine(); !tokens.empty(); tokens = nextLine()) {
        const int line = int(index);
        const std::string where = "line " + std::to_string(line);
        // Surplus layers are refused as soon as one turns up; missing ones show only after the
        // loop.
        if (std::int64_t(layers.size()) == layerCount)
            fail(errorCode::malformedParam, file,
                 where + ": more layers than the layer count " + std::to_string(layerCount) + ".");
        if (tokens.size() < 4) fail(errorCode::malformedParam, file, where + ": a layer needs type, name and counts.");
        Layer layer;
        layer.line = line;
        layer.type = tokens[0];
        layer.name = tokens[1];
        const std::int64_t bottoms = reader.integer(tokens[2], line, "bottom count");
        const std::int64_t tops = reader.integer(tokens[3], line, "top count");
        // Two inputs and one output need at least 4 + 2 + 1 = 7 tokens. Whatever follows the names
        // must be id=value.
        if (bottoms < 0 || tops < 0 || std::size_t(4 + bottoms + tops) > tokens.size())
            fail(errorCode::malformedParam, file,
                 where + " (" + layer.name + "): bottom count " + std::to_string(bottoms) + " and top count " +
                     std::to_string(tops) + " do not match the blob names given.");
        std::size_t t = 4;
        for (std::int64_t i = 0; i < bottoms; ++i) layer.bottoms.emplace_back(tokens[t++]);
        for (std::int64_t i = 0; i < tops; ++i) layer.tops.emplace_back(tokens[t++]);
        for (; t < tokens.size(); ++t) {
            const std::string_view token = tokens[t];
            const std::size_t equals = token.find('=');
            if (equals == std::string_view::npos)
                fail(errorCode::malformedParam, file,
                     where + " (" + layer.name + "): \"" + std::string(token) + "\" is not id=value.");
            const std::string field = layer.name + " parameter " + std::string(token.substr(0, equals));
            const std::int64_t id = reader.integer(token.substr(0, equals), line, field);
            // ids this low announce an array in ncnn's format, so they are reported as unsupported
            // and not as out of range.
            if (id <= -23300)
                fail(errorCode::unsupported, file, where + ": " + field + " is an array, which no layer here takes.");
            if (id < 0 || id >= 32) fail(errorCode::malformedParam, file, where + ": " + field + " is out of range.");
            // Without this test the assignment below would let the second value replace the first
            // without a word.
            if (layer.values.count(int(id)))
                fail(errorCode::malformedParam, file, where + ": " + field + " is given twice.");
            layer.values[int(id)] = reader.value(token.substr(equals + 1), line, field);
        }
        layers.push_back(std::move(layer));
    }
    if (std::int64_t(layers.size()) != layerCount)
        fail(errorCode::malformedParam, file,
             "layer count " + std::to_string(layerCount) + " but " + std::to_string(layers.size()) + " layers follow.");
    return layers;
}

// Reads a layer's parameters: each read marks its id, and every id left unread is refused.
class Fields {
public:
    // Keeps a reference to the layer and a view of the file name, so both must outlive it; build
    // makes a new one for each layer.
    Fields(const Layer& layer, std::string_view file) : layer_(layer), file_(file) {}

    // An absent id gives the fallback. A float is refused rather than cut, so 2.0 does not pass
    // for 2.
    std::int64_t integer(int id, std::int64_t fallback) {
        read_.push_back(id);
        auto it = layer_.values.find(id);
        if (it == layer_.values.end()) return fallback;
        if (it->second.isFloat) fail(errorCode::malformedParam, file_, where(id) + " must be a whole number.");
        return it->second.integer;
    }
    // Takes whole numbers as well, since real is filled for both spellings.
    double real(int id, double fallback) {
        read_.push_back(id);
        auto it = layer_.values.find(id);
        return it == layer_.values.end() ? fallback : it->second.real;
    }
    // The value must be one of the accepted ones.
    std::int64_t require(int id, std::int64_t fallback, std::initializer_list<std::int64_t> accepted,
                         const char* meaning) {
        // The fallback is tested like a given value: padding falls back to 0 but must be 1, so a
        // convolution that leaves it out is refused.
        const std::int64_t v = integer(id, fallback);
        for (std::int64_t a : accepted)
            if (v == a) return v;
        fail(errorCode::unsupported, file_,
             where(id) + " (" + meaning + ") is " + std::to_string(v) + ", which this engine does not run.");
    }
    // Call it after the layer's last read, or known ids would be refused too. A setting that could
    // change the result is thus not ignored silently.
    void finish() const {
        for (const auto& [id, value] : layer_.values) {
            bool known = false;
            for (int r : read_) known = known || r == id;
            if (!known)
                fail(errorCode::unsupported, file_,
                     where(id) + " is not a parameter this engine knows for " + layer_.type + ".");
        }
    }
    std::string where(int id) const {
        return "line " + std::to_string(layer_.line) + ": " + layer_.name + " parameter " + std::to_string(id);
    }

private:
    const Layer& layer_;
    std::string_view file_;
    std::vector<int> read_;
};

// Goes through the .bin once from front to back. offset_ moves only after a successful read, so a
// message can name the place where the data ran out.
class BinReader {
public:
    BinReader(std::span<const std::uint8_t> bytes, std::string_view file) : bytes_(bytes), file_(file) {}

    void read(void* out, std::size_t size, const std::string& field) {
        // offset_ does not pass the size, so this subtraction cannot wrap around, whereas offset_
        // + size could.
        if (size > bytes_.size() - offset_)
            fail(errorCode::malformedWeights, file_,
                 field + " needs " + std::to_string(size) + " bytes at offset " + std::to_string(offset_) +
                     " but the file ends after " + std::to_string(bytes_.size()) + ".");
        // The bytes are taken as they lie, so the file's byte order must be the machine's.
        std::memcpy(out, bytes_.data() + offset_, size);
        offset_ += size;
    }
    // Bias and slopes are plain 32-bit floats without the tag that stands before the weights.
    std::vector<float> floats(std::size_t count, const std::string& field) {
        std::vector<float> out(count);
        read(out.data(), count * sizeof(float), field);
        return out;
    }
    // Reads a 4-byte tag, the half floats and their padding: 27 weights take 4 + 54 + 2 = 60
    // bytes.
    std::vector<float> taggedHalves(std::size_t count, const std::string& field) {
        std::uint32_t tag = 0;
        read(&tag, sizeof tag, field + " tag");
        if (tag != float16Tag) {
            // Room for "0x", eight digits and the terminator: 2 + 8 + 1 = 11.
            char hex[11];
            std::snprintf(hex, sizeof hex, "0x%08X", tag);
            // offset_ is already past the tag, so the tag began 4 bytes earlier.
            fail(
                errorCode::malformedWeights, file_,
                field + " tag at offset " + std::to_string(offset_ - 4) + " is " + hex + ", not float16's 0x01306B47.");
        }
        std::vector<std::uint16_t> halves(count);
        read(halves.data(), count * 2, field);
        if (count % 2) {  // half floats are padded to a multiple of 4 bytes
            std::uint16_t padding;
            read(&padding, 2, field + " padding");
        }
        std::vector<float> out(count);
        imaging::halfToFloat(halves.data(), out.data(), count);
        return out;
    }
    void finish() const {
        // Bytes left over show that the two files do not belong together, even if every read so
        // far succeeded.
        if (offset_ != bytes_.size())
            fail(errorCode::malformedWeights, file_,
                 "the file has " + std::to_string(bytes_.size()) + " bytes but the .param accounts for " +
                     std::to_string(offset_) + ".");
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::string_view file_;
    std::size_t offset_ = 0;
};

// Layers are taken in file order, so a blob must be made on an earlier line than the one that uses
// it. The Convolution and PReLU branches finish their fields before they read weights and then
// continue; the others share the finish at the end of the loop.
Network build(const std::vector<Layer>& layers, std::int64_t blobCount, std::string_view paramFile,
              std::span<const std::uint8_t> bin, std::string_view binFile) {
    Network network;
    BinReader weights(bin, binFile);
    std::map<std::string, Blob> blobs;
    bool haveInput = false;

    for (const Layer& layer : layers) {
        const std::string where = "line " + std::to_string(layer.line) + " (" + layer.name + ")";
        // For text that is well formed but describes another shape than the supported one;
        // malformed text goes to fail directly.
        auto refuse = [&](const std::string& why) { fail(errorCode::unsupported, paramFile, where + ": " + why); };
        // A tops of 0 stands for any number from one up, as Split needs. It must run before a
        // branch indexes bottoms or tops.
        auto counts = [&](std::size_t bottoms, std::size_t tops) {
            if (layer.bottoms.size() != bottoms || (tops && layer.tops.size() != tops) || layer.tops.empty())
                refuse(layer.type + " with " + std::to_string(layer.bottoms.size()) + " inputs and " +
                       std::to_string(layer.tops.size()) + " outputs.");
        };
        // Returns a copy whose consumed flag is already set. Allowing a single use keeps the
        // network one chain, with Split as the only way to use the input twice.
        auto take = [&](const std::string& name) -> Blob {
            auto it = blobs.find(name);
            if (it == blobs.end())
                fail(errorCode::malformedParam, paramFile,
                     where + ": blob " + name + " is not made by an earlier layer.");
            if (it->second.consumed) refuse("blob " + name + " is used twice without a Split.");
            it->second.consumed = true;
            return it->second;
        };
        // emplace leaves an existing entry alone, so a name made twice is noticed even when the
        // first blob has been used up.
        auto make = [&](const std::string& name, Blob blob) {
            if (!blobs.emplace(name, blob).second)
                fail(errorCode::malformedParam, paramFile, where + ": blob " + name + " is made twice.");
        };
        Fields fields(layer, paramFile);

        if (layer.type == "Input") {
            counts(0, 1);
            if (haveInput) refuse("a second Input.");
            haveInput = true;
            // Read just to mark ids 0 and 1 as known; their values are not used.
            fields.integer(0, 0);
            fields.integer(1, 0);
            // 0, which is also the fallback, leaves the channel count open; the blob gets 3 either
            // way.
            fields.require(2, 0, {0, 3}, "channels");
            make(layer.tops[0], {Kind::image, 3});
        } else if (layer.type == "Split") {
            counts(1, 0);
            Blob in = take(layer.bottoms[0]);
            if (in.kind != Kind::image) refuse("only the input may be split.");
            // take set this flag on the copy; without the reset the blobs made from it would count
            // as used.
            in.consumed = false;
            for (const auto& top : layer.tops) make(top, in);
        } else if (layer.type == "Convolution") {
            counts(1, 1);
            Blob in = take(layer.bottoms[0]);
            // The first convolution reads the image, and each later one the output of a PReLU, so
            // convolutions cannot follow each other directly.
            const bool first = network.convolutions.empty();
            if (first ? in.kind != Kind::image : in.kind != Kind::activated)
                refuse(first ? "the first convolution must read the input."
                             : "a convolution must follow the PReLU of the one before.");
            Convolution conv;
            conv.inputs = in.channels;
            const std::int64_t outputs = fields.integer(0, 0);
            // Inputs are 3 or an earlier layer's outputs, so with this bound the weight count
            // stays at or below 4096 x 4096 x 9 = 150994944.
            if (outputs <= 0 || outputs > 4096)
                fail(errorCode::malformedParam, paramFile,
                     fields.where(0) + " (num_output) is " + std::to_string(outputs) + ".");
            conv.outputs = int(outputs);
            // The height falls back to the width, as dilation, stride and padding do below, so a
            // layer may give one value for both directions.
            const std::int64_t kw = fields.require(1, 0, {kernel}, "kernel width");
            fields.require(11, kw, {kernel}, "kernel height");
            const std::int64_t dilation = fields.require(2, 1, {1}, "dilation");
            fields.require(12, dilation, {1}, "dilation height");
            const std::int64_t stride = fields.require(3, 1, {1}, "stride");
            fields.require(13, stride, {1}, "stride height");
            // With a 3 x 3 kernel and stride 1, padding of 1 on each side keeps the size: 100 + 2
            // - 3 + 1 = 100. The addition at the end of the network depends on that.
            const std::int64_t pad = fields.require(4, 0, {1}, "padding");
            fields.require(15, pad, {1}, "right padding");
            const std::int64_t top = fields.require(14, pad, {1}, "top padding");
            fields.require(16, top, {1}, "bottom padding");
            // Required, because the bias is read from the .bin without asking further.
            fields.require(5, 0, {1}, "bias term");
            fields.require(8, 0, {0}, "int8 scale term");
            fields.require(9, 0, {0}, "fused activation");
            const std::int64_t size = fields.integer(6, 0);
            // 64 outputs from 3 inputs need 64 x 3 x 3 x 3 = 1728 weights. The .param states its
            // own number, and a mismatch would put all later reads out of step.
            const std::int64_t expected = std::int64_t(conv.outputs) * conv.inputs * kernel * kernel;
            if (size != expected)
                fail(errorCode::malformedParam, paramFile,
                     fields.where(6) + " (weight_data_size) is " + std::to_string(size) + ", not " +
                         std::to_string(conv.outputs) + " x " + std::to_string(conv.inputs) +
                         " x 3 x 3 = " + std::to_string(expected) + ".");
            // Comes before the weights are read, so that an unknown parameter is reported as such
            // and not as weights that do not fit.
            fields.finish();
            // Weights first, then bias; the slopes follow when the PReLU's own layer is reached.
            // Reading in another order would shift everything after it.
            conv.weights = weights.taggedHalves(std::size_t(expected), layer.name + " weights");
            conv.bias = weights.floats(std::size_t(conv.outputs), layer.name + " bias");
            network.convolutions.push_back(std::move(conv));
            make(layer.tops[0], {Kind::raw, int(outputs)});
            continue;
        } else if (layer.type == "PReLU") {
            counts(1, 1);
            Blob in = take(layer.bottoms[0]);
            if (in.kind != Kind::raw) refuse("a PReLU must follow a convolution.");
            const std::int64_t slopes = fields.integer(0, 0);
            // One slope for each channel: after 64 outputs, a PReLU with a single shared slope is
            // refused.
            if (slopes != in.channels)
                fail(errorCode::unsupported, paramFile,
                     fields.where(0) + " (num_slope) is " + std::to_string(slopes) + ", not the " +
                         std::to_string(in.channels) + " channels before it.");
            fields.finish();
            // back() is the convolution this PReLU reads, since a further convolution could not
            // have been added without a PReLU in between.
            network.convolutions.back().slopes = weights.floats(std::size_t(slopes), layer.name + " slopes");
            make(layer.tops[0], {Kind::activated, in.channels});
            continue;
        } else if (layer.type == "PixelShuffle") {
            counts(1, 1);
            Blob in = take(layer.bottoms[0]);
            if (in.kind != Kind::raw) refuse("the pixel shuffle must follow the last convolution directly.");
            const std::int64_t r = fields.integer(0, 1);
            fields.require(1, 0, {0}, "mode");
            // Each of the 3 result channels is put together from r x r channels, so factor 4 needs
            // 3 x 4 x 4 = 48. r is bounded before it is squared.
            if (r < 1 || r > 16 || in.channels != 3 * r * r)
                fail(errorCode::unsupported, paramFile,
                     fields.where(0) + " (upscale_factor) is " + std::to_string(r) + ": " +
                         std::to_string(in.channels) + " channels do not shuffle into 3.");
            make(layer.tops[0], {Kind::shuffled, 3, int(r)});
        } else if (layer.type == "Interp") {
            counts(1, 1);
            Blob in = take(layer.bottoms[0]);
            // Nearest (1) is for enlarging the input, bicubic (3) for the final reduction. The
            // fallback 0 is not accepted, so a layer must name its type.
            const std::int64_t type = fields.require(0, 0, {1, 3}, "resize type, nearest or bicubic");
            const double hs = fields.real(1, 1), ws = fields.real(2, 1);
            fields.require(3, 0, {0}, "output height");
            fields.require(4, 0, {0}, "output width");
            fields.require(5, 0, {0}, "dynamic target size");
            fields.require(6, 0, {0}, "align corner");
            if (hs != ws)
                refuse("height scale " + std::to_string(hs) + " and width scale " + std::to_string(ws) + " differ.");
            if (type == 1) {
                if (in.kind != Kind::image) refuse("only the input may be enlarged.");
                // 2.0 passes and 2.5 does not, because the pixel shuffle it has to match knows
                // whole factors only.
                if (ws < 1 || ws > 16 || ws != std::floor(ws))
                    refuse("nearest scale " + std::to_string(ws) + " is not a whole factor.");
                make(layer.tops[0], {Kind::enlarged, 3, int(ws)});
            } else {
                if (in.kind != Kind::sum) refuse("only the network's result may be reduced.");
                // A scale of 1 is refused too, which leaves a reduction of 1 to mean that there is
                // none, as outputSize takes it.
                if (!(ws > 0 && ws < 1)) refuse("bicubic scale " + std::to_string(ws) + " is not a reduction.");
                network.reduction = ws;
                make(layer.tops[0], {Kind::reduced, 3});
            }
        } else if (layer.type == "BinaryOp") {
            counts(2, 1);
            fields.require(0, 0, {0}, "operation, add");
            fields.require(1, 0, {0}, "with scalar");
            // Read just to mark the scalar as known; it has no effect while "with scalar" is 0.
            fields.real(2, 0);
            Blob a = take(layer.bottoms[0]), b = take(layer.bottoms[1]);
            // A sum may name its inputs in either order, so they are put into one order before the
            // check.
            if (a.kind == Kind::enlarged) std::swap(a, b);
            // Equal factors mean equal sizes here, as both inputs come from the same image and the
            // convolutions keep its size.
            if (a.kind != Kind::shuffled || b.kind != Kind::enlarged || a.factor != b.factor)
                refuse("the sum must add the shuffled result and the input enlarged by the same factor.");
            network.shuffle = a.factor;
            make(layer.tops[0], {Kind::sum, 3});
        } else {
            refuse("layer type " + layer.type + " is not one this engine runs.");
        }
        fields.finish();
    }

    // Blobs stay in the map after use, so its size is the number of different names made by the
    // layers.
    if (std::int64_t(blobs.size()) != blobCount)
        fail(errorCode::malformedParam, paramFile,
             "blob count " + std::to_string(blobCount) + " but the layers name " + std::to_string(blobs.size()) +
                 " blobs.");
    int outputs = 0;
    // An unconsumed sum is the result of a network without a reduction; after one, the reduced
    // blob takes its place. Any other leftover is a branch that leads nowhere.
    for (const auto& [name, blob] : blobs) {
        if (blob.consumed) continue;
        ++outputs;
        if (blob.kind != Kind::sum && blob.kind != Kind::reduced)
            fail(errorCode::unsupported, paramFile, "blob " + name + " is made but never used.");
    }
    if (outputs != 1) fail(errorCode::unsupported, paramFile, "the network must end in one result.");
    // back() needs a convolution to exist, which the checks above ensure: a result comes from a
    // sum, a sum needs a shuffle, and a shuffle reads a convolution.
    const Convolution& last = network.convolutions.back();
    if (!last.slopes.empty() || network.shuffle == 0)
        fail(errorCode::unsupported, paramFile, "the last convolution must feed the pixel shuffle.");
    // Only after the last layer has taken its share do the remaining bytes count as surplus.
    weights.finish();
    return network;
}

// The message names the file without its folder, whatever the reason for the failure was.
std::optional<Error> readFile(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes) {
    if (files::readFile(path, bytes) == 0) return std::nullopt;
    return Error{errorDomain, errorCode::unreadableFile,
                 "The model file " + path.filename().string() + " cannot be read."};
}

}  // namespace

double Network::multiplyAddsPerPixel() const {
    // Counts one multiply-add for each weight, 1728 for 3 inputs and 64 outputs. As the
    // convolutions keep the frame's size, this is the cost for one source pixel; bias, PReLU and
    // the resizing are left out.
    double total = 0;
    for (const auto& c : convolutions) total += double(c.inputs) * c.outputs * kernel * kernel;
    return total;
}

std::int64_t outputSize(const Network& network, std::int64_t size) {
    const std::int64_t enlarged = size * network.shuffle;
    if (network.reduction == 1) return enlarged;
    // The conversion cuts and does not round: size 5 with shuffle 2 and reduction 0.75 gives 10,
    // then 7.5, then 7.
    return std::int64_t(float(enlarged) * float(network.reduction));  // ncnn: (int)(w * width_scale) in float
}

// network is assigned only when build has returned, so after a refused model the caller still has
// the old one.
std::optional<Error> loadNetwork(std::string_view paramText, std::string_view paramName,
                                 std::span<const std::uint8_t> bin, std::string_view binName, Network& network) {
    try {
        std::int64_t blobCount = 0;
        const auto layers = parseParam(paramText, paramName, blobCount);
        network = build(layers, blobCount, paramName, bin, binName);
        return std::nullopt;
    } catch (const LoadError& e) {
        return Error{errorDomain, e.code, "The model is damaged or not supported: " + e.description};
    } catch (const std::bad_alloc&) {
        return Error{errorDomain, errorCode::malformedWeights, "Not enough memory to load the model."};
    }
}

std::optional<Error> loadNetwork(const std::filesystem::path& param, const std::filesystem::path& bin,
                                 Network& network) {
    std::vector<std::uint8_t> text, weights;
    if (auto error = readFile(param, text)) return error;
    if (auto error = readFile(bin, weights)) return error;
    // The text buffer has no terminator, so its size goes along. The temporary file names live
    // until the call returns, which is enough, as the network keeps no view of them.
    return loadNetwork(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                       param.filename().string(), weights, bin.filename().string(), network);
}

}  // namespace platform::superres
