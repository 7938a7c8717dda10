/*
 * Turns the argument list into one checked Options value and works out the defaults that depend on
 * the codec, the picture sizes or the output's name. parseOptions first sorts the arguments into
 * flags, values by name and file names, then checks what it collected in a fixed order. The first
 * thing wrong ends it through refuse(), so a returned Options has passed the checks, except after
 * --help or --version, which return early. The codec's default quality is filled in during
 * parsing, while work and chunk stay empty or 0 when not given.
 */
#include "upscale-video/options.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <map>

#include "upscale-video/status.h"

namespace video {

namespace {

// Being noreturn, it lets the checks below stand as plain if statements, with no return or else
// after them.
[[noreturn]] void refuse(const std::string& sentence) { throw Stop{sentence, usageError}; }

// Digits only (GNU programs take no sign or space in a count), from `least` to `most`.
std::int64_t number(const std::string& name, const std::string& text, std::int64_t least, std::int64_t most,
                    const std::string& sentence) {
    // Stays 0 when from_chars fails, so the error code has to be tested as well as the range.
    std::int64_t value = 0;
    // from_chars would accept a leading minus by itself, so "-0" would pass as 0 without this
    // test.
    const bool digits =
        !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // Text too long for 64 bits passes the digits test but comes back with an error code, so it
    // gets the same sentence as a value out of range.
    if (!digits || error != std::errc{} || end != text.data() + text.size() || value < least || value > most)
        refuse(name + " " + sentence);
    return value;
}

int positive(const std::string& name, const std::string& text) {
    // The upper bound INT_MAX is what keeps the cast from losing bits.
    return static_cast<int>(number(name, text, 1, INT_MAX, "must be a positive whole number."));
}

bool isModel(const std::string& text) { return text == "anime" || text == "general"; }

// A name in this list takes the next argument as its value when it has no "="; a name in neither
// list is refused. A new option needs an entry here or in flags as well as its handling in
// parseOptions.
const std::vector<std::string> withValue = {"--width", "--height", "--scale", "--model", "--codec",
                                            "--crf",   "--work",   "--chunk", "--share"};
const std::vector<std::string> flags = {"--overwrite", "--json", "--help", "--version", "--join"};

bool among(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// A codec not named here gets 18, which is how h264 gets its value. The 0 of ffv1 cannot be
// changed from the command line, since --crf is refused for it.
int defaultQuality(const std::string& codec) {
    if (codec == "h265") return 20;
    if (codec == "av1") return 24;
    if (codec == "ffv1") return 0;
    return 18;
}

std::int64_t defaultChunk(int sourceWidth, int sourceHeight, int width, int height) {
    // The casts widen before multiplying, as large sizes would overflow an int. From 1920x1080 to
    // 3840x2160 it is 3 * (2073600 + 8294400) = 31104000 bytes a frame.
    const std::int64_t frameBytes = 3 * (std::int64_t(sourceWidth) * sourceHeight + std::int64_t(width) * height);
    const std::int64_t budget = std::int64_t(1) << 30;  // two chunks of frames and pictures
    // With those 31104000 bytes, 1073741824 / 62208000 gives 17 frames. The inner max prevents a
    // division by zero, and the outer one still gives a chunk of one frame when a single frame
    // exceeds the budget.
    return std::max<std::int64_t>(1, budget / (2 * std::max<std::int64_t>(frameBytes, 1)));
}

std::filesystem::path defaultWork(const std::filesystem::path& output) {
    std::filesystem::path work = output;
    // Appends to the name itself: "film.mkv" becomes "film.mkv.work". The operator /= would
    // instead name something inside the output file.
    work += ".work";
    return work;
}

Options parseOptions(const std::vector<std::string>& arguments, const std::optional<std::string>& modelVariable) {
    Options options;
    std::map<std::string, std::string> values;  // the last occurrence of each, as GNU programs take it
    std::vector<std::string> files;
    bool optionsEnd = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone "-" is kept as a file name here so that it gets its own message further down. The
        // empty test must come before argument[0] is looked at.
        if (optionsEnd || argument == "-" || argument.empty() || argument[0] != '-') {
            files.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnd = true;
            continue;
        }
        const std::size_t equals = argument.find('=');
        // Without "=", find gives npos and substr returns the whole argument. The first "="
        // splits, so --work=a=b names the folder "a=b".
        const std::string name = argument.substr(0, equals);
        if (among(flags, name)) {
            if (equals != std::string::npos) refuse(name + " takes no value.");
            if (name == "--help") options.help = true;
            if (name == "--version") options.version = true;
            if (name == "--overwrite") options.overwrite = true;
            if (name == "--json") options.json = true;
            if (name == "--join") options.join = true;
            continue;
        }
        if (!among(withValue, name)) refuse("Unknown option " + name + "; see --help.");
        if (equals != std::string::npos) {
            // "--width=" stores an empty text, which counts as given; the checks after the loop
            // refuse it for each option.
            values[name] = argument.substr(equals + 1);
        } else {
            if (i + 1 == arguments.size()) refuse(name + " needs a value.");
            // The next argument is taken whatever it looks like, even "--json" or "--", and the
            // increment keeps the loop from reading it again as an option.
            values[name] = arguments[++i];
        }
    }
    // Comes before the file names are counted, so --help works alone. An unknown option or a
    // missing value on the same line has already been refused by the loop.
    if (options.help || options.version) return options;

    if (files.size() != 2)
        refuse("Give the INPUT and OUTPUT files (" + std::to_string(files.size()) + " given); see --help.");
    if (files[0] == "-" || files[1] == "-") refuse("INPUT and OUTPUT must be files, not standard input or output.");
    options.input = files[0];
    options.output = files[1];

    // These say whether an option was given, not its size, so comparing width with height below
    // asks whether just one of the two is present.
    const bool width = values.count("--width"), height = values.count("--height"), scale = values.count("--scale");
    if (scale && (width || height)) refuse("Give either --scale or --width and --height, not both.");
    if (width != height) refuse("--width and --height go together.");
    if (scale) {
        const std::string& text = values["--scale"];
        if (text != "2" && text != "3" && text != "4") refuse("--scale must be 2, 3 or 4.");
        // The text is one of three single digits by now, so subtracting '0' gives its value: '3'
        // gives 3.
        options.scale = text[0] - '0';
    } else if (width) {
        options.width = positive("--width", values["--width"]);
        options.height = positive("--height", values["--height"]);
    } else {
        refuse("Give the output size: --width W --height H, or --scale 2, 3 or 4.");
    }

    // With --model given, the variable is not looked at, so a bad value in it does no harm. An
    // empty variable counts as unset and leaves "anime".
    if (values.count("--model")) {
        options.model = values["--model"];
        if (!isModel(options.model)) refuse("--model must be anime or general.");
    } else if (modelVariable && !modelVariable->empty()) {
        // The worker reads the same variable when --model is absent; the job's plan holds the choice.
        options.model = *modelVariable;
        if (!isModel(options.model)) refuse("TARNVEL_MODEL must be anime or general.");
    }

    if (values.count("--codec")) {
        options.codec = values["--codec"];
        if (options.codec != "h264" && options.codec != "h265" && options.codec != "av1" && options.codec != "ffv1")
            refuse("--codec must be h264, h265, av1 or ffv1.");
    }
    // Has to follow the choice of codec and come before --crf, which overwrites it.
    options.quality = defaultQuality(options.codec);
    if (values.count("--crf")) {
        if (options.codec == "ffv1") refuse("--crf does not apply to ffv1, which is lossless.");
        const int most = options.codec == "av1" ? 63 : 51;
        options.quality = static_cast<int>(
            number("--crf", values["--crf"], 0, most,
                   "must be a whole number from 0 to " + std::to_string(most) + " for " + options.codec + "."));
    }

    if (values.count("--work")) {
        if (values["--work"].empty()) refuse("--work needs a folder.");
        options.work = values["--work"];
    }
    // Zero cannot be typed here, which leaves 0 free to mean that no chunk length was given.
    if (values.count("--chunk")) options.chunk = positive("--chunk", values["--chunk"]);

    if (values.count("--share")) {
        if (options.join) refuse("--share and --join do not go together.");
        const std::string& text = values["--share"];
        const std::size_t slash = text.find('/');
        const std::string sentence = "must be I/N with I from 0 to N - 1, such as 0/4.";
        if (slash == std::string::npos) refuse("--share " + sentence);
        // The count is read first because it bounds the index: "3/4" gives count 4 and allows 0 to
        // 3, so "4/4" is refused. A second slash, as in "1/2/3", leaves "2/3" for the count and
        // fails the digits test.
        options.shareCount = static_cast<int>(number("--share", text.substr(slash + 1), 1, 1000000, sentence));
        options.shareIndex =
            static_cast<int>(number("--share", text.substr(0, slash), 0, options.shareCount - 1, sentence));
    }
    return options;
}

// The default qualities, the 1 GiB and the "OUTPUT.work" name are written out by hand, so a change
// to defaultQuality, defaultChunk or defaultWork needs one here too.
std::string usage() {
    return R"(Usage: tarnvel-upscale-video [OPTION]... INPUT OUTPUT
Enlarges the video of INPUT with tarnvel-video-upscaler and writes it, with every other stream of
INPUT copied as it is, to OUTPUT (.mkv, .mp4, .mov, .webm, ...).

Output size (one of the two is needed):
      --width W --height H   the output's size in pixels (at most 4 times the source's)
      --scale 2|3|4          the source's size times this factor
Picture and encoding:
      --model anime|general  the network: animation (default) or camera footage
      --codec h264|h265|av1|ffv1  the video codec (default h264, yuv420p)
      --crf N                quality, lower is better: default 18 (h264), 20 (h265), 24 (av1)
Work:
      --work DIR             the work folder (default OUTPUT.work beside OUTPUT); a rerun of the
                             same command resumes from it
      --chunk N              frames a chunk (default: two chunks' pictures within 1 GiB)
      --overwrite            replace OUTPUT if it exists
      --share I/N            only chunks k with k % N == I, into a shared --work; no OUTPUT
      --join                 write OUTPUT from a shared --work once every chunk is there
Output:
      --json                 JSON event lines on standard output instead of the progress bar
      --help                 this text
      --version              the version

Exit status: 0 success, 1 internal error, 2 command line, 3 input, 4 output, 5 disk full or
unwritable (resumable), 6 worker missing or failed, 7 decoding or encoding, 8 --join before every
chunk is done, 130 interrupted (resumable).
)";
}

}  // namespace video
