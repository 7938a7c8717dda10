// The real worker with the real engine on tiny pictures, the model installed into a store of the
// test's own: the event stream line by line, the pictures written, and what users get wrong.
#include <sched.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <tuple>

#include "job_fixture.h"
#include "support/run.h"

namespace {

// One model store per test program: the first run installs the model into it.
const std::filesystem::path& store() {
    // A function-local static is built on the first call and lives until the program exits, so the
    // tests that keep this path share one folder and whichever of them runs first pays for the
    // install.
    static const Folder folder;
    return folder.path;
}

// One job's folders together with the store it reads its model from. Calling the object runs the
// worker on them, so a test writes its frames first, calls it, then checks the result and the
// pictures.
struct Folders : PictureFolders {
    // A test that needs a store without the model sets this to an empty path of its own before its
    // first run.
    std::filesystem::path models = store();
    // The frame count is passed on as asked and not compared with the pictures present, so a test
    // can ask for more than it wrote. An empty into stands for the run's own output folder.
    RunResult operator()(int frames, int width, int height, const std::filesystem::path& into = {},
                         const std::vector<std::string>& extra = {},
                         std::map<std::string, std::string> environment = {}) const {
        std::vector<std::string> arguments{"upscale",
                                           "--input",
                                           input.string(),
                                           "--output",
                                           (into.empty() ? output : into).string(),
                                           "--frames",
                                           std::to_string(frames),
                                           "--width",
                                           std::to_string(width),
                                           "--height",
                                           std::to_string(height)};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // Set after the caller's variables are in, so the store is always this object's models,
        // even if the map already names another. The map is a copy, so the caller's stays as it
        // was.
        environment["XDG_DATA_HOME"] = models.string();
        return runWorker(arguments, environment);
    }
};

// The lines after any model-download events, which come first; those are checked on the way.
std::vector<std::string> afterDownload(const std::string& out) {
    std::vector<std::string> lines = linesOf(out);
    // The character class takes a sign, a point and an exponent, so both 0.5 and 1e-05 pass as a
    // fraction. regex_match must cover the whole line, so an extra field fails.
    const std::regex download(R"(\{"event":"model-download","fraction":[-+.e0-9]+\})");
    std::size_t downloads = 0;
    // rfind with position 0 is a prefix test. The loop stops at the first other line, so a
    // download event that came after the start event would stay in the result and fail the
    // caller's comparison.
    while (downloads < lines.size() && lines[downloads].rfind("{\"event\":\"model-download\"", 0) == 0) {
        EXPECT_TRUE(std::regex_match(lines[downloads], download)) << lines[downloads];
        // The text up to and including the colon after "fraction" is 37 characters long, so the
        // number begins at index 37. stod stops at the closing brace: a line ending in 0.5} gives
        // 0.5.
        const double fraction = std::stod(lines[downloads].substr(37));
        EXPECT_TRUE(fraction >= 0 && fraction <= 1) << lines[downloads];
        ++downloads;
    }
    // With the model already in the store there are no download events and nothing to check. Once
    // there is one, the last must report exactly 1.
    if (downloads > 0) {
        EXPECT_EQ(std::stod(lines[downloads - 1].substr(37)), 1.0) << lines[downloads - 1];
    }
    return {lines.begin() + static_cast<std::ptrdiff_t>(downloads), lines.end()};
}

}  // namespace

// From 24x16 to 48x32 is a ratio of 2, which factor 2 meets exactly, so the reconstruction and the
// output have the same size in the start event.
TEST(Worker, InstallsTheModelThenUpscalesEveryPicture) {
    Folders run;
    run.models = run.folder.path / "store";  // empty: the model is not there yet
    run.frames(2, 24, 16);
    const RunResult first = run(2, 48, 32);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out.rfind("{\"event\":\"model-download\"", 0), 0u) << first.out;
    const std::vector<std::string> expected{
        "{\"event\":\"start\",\"frames\":2,\"output\":[48,32],\"reconstruction\":[48,32],\"scale_factor\":2,"
        "\"sideways\":false,\"source\":[24,16]}",
        pictures::frameLine(1, 2), pictures::frameLine(2, 2), "{\"event\":\"done\",\"frames\":2}"};
    EXPECT_EQ(afterDownload(first.out), expected);
    // Picture names count from 0 while the frame events count from 1, so picture 0 belongs to the
    // event that frameLine(1, 2) spells.
    for (int i = 0; i < 2; ++i) pictures::expectUpright(run.picture(i), 48, 32, 40, 1);

    // The model stays in the store: the next run goes straight to its start.
    const RunResult second = run(2, 48, 32);
    EXPECT_EQ(second.status, 0);
    // The whole output is compared here, without afterDownload, so a single download event in the
    // second run would fail the test.
    EXPECT_EQ(linesOf(second.out), expected);
}

// The general network from a fresh store, chosen by the option and then by the variable; its files
// are its own, so the animation network still has to be installed.
TEST(Worker, RunsTheGeneralNetworkByOptionOrVariable) {
    Folders run;
    run.models = run.folder.path / "store";
    run.frames(2, 24, 16);
    // The empty braces keep the run's own output folder. 24x16 to 72x48 is a ratio of 3, hence the
    // scale factor of 3 in the expected start line.
    const RunResult first = run(2, 72, 48, {}, {"--model", "general"});
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out.rfind("{\"event\":\"model-download\"", 0), 0u) << first.out;
    const std::vector<std::string> expected{
        "{\"event\":\"start\",\"frames\":2,\"output\":[72,48],\"reconstruction\":[72,48],\"scale_factor\":3,"
        "\"sideways\":false,\"source\":[24,16]}",
        pictures::frameLine(1, 2), pictures::frameLine(2, 2), "{\"event\":\"done\",\"frames\":2}"};
    EXPECT_EQ(afterDownload(first.out), expected);
    for (int i = 0; i < 2; ++i) pictures::expectUpright(run.picture(i), 72, 48, 40, 1);
    const std::filesystem::path store = run.models / "tarnvel-video-upscaler" / "models";
    // One file present and the other absent shows that installing the general network does not
    // bring the animation network along.
    EXPECT_TRUE(std::filesystem::exists(store / "realesrgan-x4fast.bin"));
    EXPECT_FALSE(std::filesystem::exists(store / "realesr-animevideov3-x3.bin"));

    // No --model this time, so only the variable can choose the network. The lines are compared
    // whole, which also shows that nothing is downloaded again.
    const RunResult second = run(2, 72, 48, {}, {}, {{"TARNVEL_MODEL", "general"}});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(linesOf(second.out), expected);

    // With neither option nor variable the animation network is used. It is still missing from
    // this store, so download events come first. The lines after them match the general network's,
    // since both use factor 3 for this size.
    const RunResult animation = run(2, 72, 48);
    EXPECT_EQ(animation.status, 0) << animation.err;
    EXPECT_EQ(animation.out.rfind("{\"event\":\"model-download\"", 0), 0u) << animation.out;
    EXPECT_EQ(afterDownload(animation.out), expected);
}

// A "frame" event hands the picture over: the caller may move it, remove it or put a file of its own under its
// name at once, while the worker goes on with the next ones, and the job still ends with "done".
TEST(Worker, APictureIsTheCallersOnceItsFrameEventIsOut) {
    Folders run;
    // Twenty pictures over four fates give five of each.
    constexpr int frames = 20;
    run.frames(frames, 32, 18);
    const std::filesystem::path taken = run.folder.path / "taken";
    std::filesystem::create_directory(taken);
    enum Fate { moved, removed, replaced, left };
    // The fates follow the enumerators' order: picture 0 is moved, 1 removed, 2 replaced, 3 left,
    // and 4 is moved again. The handler and the checks after the run both ask this, so they agree
    // on every picture.
    const auto fate = [](int index) { return static_cast<Fate>(index % 4); };
    const std::string replacement = "the caller's own file\n";
    int events = 0;
    std::string handling;  // the first failure to handle a picture, which the test reports afterwards
    // The picture's index comes from counting frame events, not from the line's own number, so
    // this relies on the events coming in picture order, the first one for picture 0.
    const auto onLine = [&](const std::string& line) {
        if (line.find("\"event\":\"frame\"") == std::string::npos) return;
        const int index = events++;
        const std::filesystem::path picture = run.picture(index);
        // The overloads that take an error_code report failure through it instead of throwing out
        // of the handler.
        std::error_code error;
        switch (fate(index)) {
            case moved:
                // Renaming a picture that is not there yet sets error, so this also catches an
                // event sent before its picture has its final name.
                std::filesystem::rename(picture, taken / picture.filename(), error);
                break;
            case removed:
                std::filesystem::remove(picture, error);
                break;
            case replaced: {  // as an editor saves: a new file renamed over the name
                const std::filesystem::path own = taken / ("own_" + picture.filename().string());
                // The unnamed stream is destroyed at the end of this statement, which flushes and
                // closes the file. The rename below therefore puts a complete file under the
                // picture's name.
                std::ofstream(own) << replacement;
                std::filesystem::rename(own, picture, error);
                break;
            }
            case left:
                break;
        }
        if (error && handling.empty()) handling = picture.filename().string() + ": " + error.message();
    };
    // The worker is started directly because the call operator of Folders takes no line handler.
    // The store has to be passed by hand for the same reason.
    const RunResult result = runWorker({"upscale", "--input", run.input.string(), "--output", run.output.string(),
                                        "--frames", std::to_string(frames), "--width", "64", "--height", "36"},
                                       {{"XDG_DATA_HOME", run.models.string()}}, onLine);
    EXPECT_EQ(result.err, "");
    // The checks below read pictures that only a finished job has written, so a failed job stops
    // the test here.
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(handling, "");
    const auto lines = afterDownload(result.out);
    // One start event, twenty frame events and the done event make 22 lines.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(frames + 2));
    EXPECT_EQ(lines.back(), "{\"event\":\"done\",\"frames\":20}");

    // The folder's whole listing is collected, so an unexpected extra file fails the comparison at
    // the end just as a missing picture does.
    std::set<std::string> names;  // the output folder holds no temporary of the worker's either
    for (const auto& entry : std::filesystem::directory_iterator(run.output)) names.insert(entry.path().filename());
    std::set<std::string> expected;
    for (int index = 0; index < frames; ++index) {
        SCOPED_TRACE(index);
        const std::filesystem::path picture = run.picture(index);
        switch (fate(index)) {
            case moved:
                // The moved file is read at its new place after the job has ended, so anything the
                // worker did to it later would show.
                pictures::expectUpright(taken / picture.filename(), 64, 36, 40, 1);
                break;
            // Nothing to read here. The name is left out of the expected set, so a picture written
            // a second time under it would be found by the comparison of names.
            case removed:
                break;
            case replaced: {
                std::ifstream file(picture);
                // The empty braces make the end-of-stream iterator, so the whole file is compared.
                // A worker that wrote to this name again would have destroyed the caller's text.
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), replacement);
                expected.insert(picture.filename());
                break;
            }
            case left:
                pictures::expectUpright(picture, 64, 36, 40, 1);
                expected.insert(picture.filename());
                break;
        }
    }
    // Ten names remain: five replaced pictures and five left alone.
    EXPECT_EQ(names, expected);
}

// The message names the place the bad value came from, the option or the variable. Standard output
// stays empty, so a caller reading events sees none.
TEST(Worker, AModelThatIsNeitherEndsWithStatus2AndNoEvent) {
    Folders run;
    run.frames(1, 24, 16);
    const RunResult option = run(1, 48, 32, {}, {"--model", "photo"});
    EXPECT_EQ(option.err, "--model must be anime or general.\n");
    const RunResult variable = run(1, 48, 32, {}, {}, {{"TARNVEL_MODEL", "photo"}});
    EXPECT_EQ(variable.err, "TARNVEL_MODEL must be anime or general.\n");
    for (const RunResult& result : {option, variable}) {
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
    }
}

// The sizes in the start event are in the source's own orientation, even though sideways is true
// for both cases. In the second, 12x16 to 60x80 is a ratio of 5; factor 4 gives 48x64, and
// resampling brings that to 60x80.
TEST(Worker, APortraitSourceComesOutUprightInItsOwnOrientation) {
    struct Case {
        std::uint32_t width, height;
        int outWidth, outHeight;
        std::string start;
    };
    const Case cases[] = {
        {16, 24, 32, 48,
         "{\"event\":\"start\",\"frames\":1,\"output\":[32,48],\"reconstruction\":[32,48],\"scale_factor\":2,"
         "\"sideways\":true,\"source\":[16,24]}"},
        {12, 16, 60, 80,  // beyond the largest factor: resampling makes up the rest
         "{\"event\":\"start\",\"frames\":1,\"output\":[60,80],\"reconstruction\":[48,64],\"scale_factor\":4,"
         "\"sideways\":true,\"source\":[12,16]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        Folders run;
        run.frames(1, c.width, c.height);
        const RunResult result = run(1, c.outWidth, c.outHeight);
        EXPECT_EQ(result.status, 0) << result.err;
        const auto lines = afterDownload(result.out);
        // Start, one frame and done. The assertion also guards the access to the first line below.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], c.start);
        pictures::expectUpright(run.picture(0), static_cast<std::uint32_t>(c.outWidth),
                                static_cast<std::uint32_t>(c.outHeight), 40, 1);
    }
}

TEST(Worker, ReadsFramesOfEveryColourType) {
    Folders run;
    const pictures::Kind kinds[] = {pictures::Kind::rgb8,    pictures::Kind::rgba8,      pictures::Kind::rgb16,
                                    pictures::Kind::grey8,   pictures::Kind::greyAlpha8, pictures::Kind::grey1,
                                    pictures::Kind::palette8};
    int index = 0;
    // Every frame has the same 16x12 size, because a frame that differs from the first is refused.
    // After the loop index is 7, the number of kinds, and serves as the frame count.
    for (auto kind : kinds) pictures::write(run.frame(index++), 16, 12, pictures::quarters(16, 12), kind);
    const RunResult result = run(index, 32, 24);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    const auto lines = afterDownload(result.out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(index + 2));
    // The 7 is written out, so it has to change along with the list of kinds.
    EXPECT_EQ(lines.back(), "{\"event\":\"done\",\"frames\":7}");
    // The pixel at (1, 1) lies inside the top left quarter, away from the edges where quarters
    // meet. It is red in the rgb8 picture, and picture 3 comes from the grey8 frame.
    EXPECT_TRUE(pictures::near(pictures::read(run.picture(0)).at(1, 1), pictures::red, 40));
    EXPECT_TRUE(
        pictures::near(pictures::read(run.picture(3)).at(1, 1), pictures::white, 40));  // grey from the red sample
}

TEST(Worker, BadInputEndsWithOneLineAndItsStatus) {
    // One failing job: prepare fills the folders, frames is the count asked for, and err is all of
    // standard error, so its single newline means exactly one line. written counts the pictures
    // finished before the failure.
    struct Case {
        std::string name;
        std::function<void(const Folders&)> prepare;
        int frames;
        std::string err;
        int status;
        int written;  // -1: fails before the start event
        // A function and not a path, because the folder it builds on is made anew for each case.
        // Left null, the pictures go to the run's own output folder.
        std::function<std::filesystem::path(const Folders&)> into = nullptr;
    };
    const auto text = [](const std::filesystem::path& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    };
    const Case cases[] = {
        {"more frames asked for than present", [](const Folders& r) { r.frames(2, 24, 16); }, 4,
         "Could not read frame_000002.png.\n", 3, 2},
        {"a frame of another size",
         [](const Folders& r) {
             // Three good frames are written and the last is then overwritten, 24x18 instead of
             // 24x16. Frames 0 and 1 are done by the time frame 2 is refused, hence two pictures.
             r.frames(3, 24, 16);
             pictures::write(r.frame(2), 24, 18, pictures::quarters(24, 18));
         },
         3, "Frame 2 has a different size from the first frame.\n", 3, 2},
        {"a frame with its sides swapped",
         [](const Folders& r) {
             r.frames(2, 24, 16);
             // 16x24 has as many pixels as 24x16, so this case needs width and height to be
             // compared each on its own.
             pictures::write(r.frame(1), 16, 24, pictures::quarters(16, 24));
         },
         2, "Frame 1 has a different size from the first frame.\n", 3, 1},
        {"no first frame", [](const Folders& r) { r.frames(0, 24, 16); }, 1, "Could not read frame_000000.png.\n", 3,
         -1},
        {"a text file for the first frame", [&](const Folders& r) { text(r.frame(0), "not a picture\n"); }, 1,
         "Could not read frame_000000.png.\n", 3, -1},
        {"an empty first frame", [&](const Folders& r) { text(r.frame(0), ""); }, 1,
         "Could not read frame_000000.png.\n", 3, -1},
        {"a folder for the first frame", [](const Folders& r) { std::filesystem::create_directory(r.frame(0)); }, 1,
         "Could not read frame_000000.png.\n", 3, -1},
        {"a header that claims 60000x60000",
         [](const Folders& r) { pictures::writeHeaderOnly(r.frame(0), 60000, 60000); }, 1,
         "Could not decode frame_000000.png.\n", 3, -1},
        {"a header that claims 16384x16384",
         [](const Folders& r) { pictures::writeHeaderOnly(r.frame(0), 16384, 16384); }, 1,
         "Could not decode frame_000000.png.\n", 3, -1},
        // Refused from the header: the worker never makes room for the gigabyte of pixels it claims.
        {"a valid picture of 16384x16384", [](const Folders& r) { pictures::writeBlack(r.frame(0), 16384, 16384); }, 1,
         "Apple's video upscaler accepts sources up to 1920x1080; this source is 16384x16384.\n", 3, -1},
        {"a later frame of 16384x16384",
         [](const Folders& r) {
             r.frames(1, 24, 16);
             // The first frame is fine, so the size check against it is what refuses this one,
             // with the message about a different size and not the one about the limit.
             pictures::writeBlack(r.frame(1), 16384, 16384);
         },
         2, "Frame 1 has a different size from the first frame.\n", 3, 1},
        {"a source over the limit",
         [](const Folders& r) {
             // One column over the limit, with the height exactly on it.
             pictures::write(r.frame(0), 1921, 1080, [](std::uint32_t, std::uint32_t) { return pictures::blue; });
         },
         1, "Apple's video upscaler accepts sources up to 1920x1080; this source is 1921x1080.\n", 3, -1},
        {"a missing output folder", [](const Folders& r) { r.frames(1, 24, 16); }, 1,
         "Could not create picture_000000.png.\n", 5, 0, [](const Folders& r) { return r.folder.path / "missing"; }},
        {"an output path that is a file",
         [&](const Folders& r) {
             r.frames(1, 24, 16);
             // An empty file stands where the output folder should be. The worker notices only
             // when it creates the first picture, after its start event, so written is 0 and not
             // -1.
             text(r.folder.path / "file", "");
         },
         1, "Could not create picture_000000.png.\n", 5, 0, [](const Folders& r) { return r.folder.path / "file"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folders run;
        c.prepare(run);
        const auto began = std::chrono::steady_clock::now();
        const RunResult result = run(c.frames, 48, 32, c.into ? c.into(run) : std::filesystem::path{});
        // The bound is on the whole worker run, including the model's installation when a case
        // gets that far with an empty store.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, c.status);
        // Not even a download event is allowed here, so a source that fails this way has to be
        // refused before the model is installed.
        if (c.written < 0) {
            EXPECT_EQ(result.out, "");
            continue;
        }
        const auto lines = afterDownload(result.out);
        // The start event and one line per finished picture, with no done event after a failure.
        // Two pictures written make three lines.
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(1 + c.written)) << result.out;
        EXPECT_EQ(lines[0].rfind("{\"event\":\"start\"", 0), 0u);
        for (int i = 0; i < c.written; ++i) {
            // Each event carries the total asked for, not the number present: with 2 of 4 frames
            // there, the second line is still frameLine(2, 4).
            EXPECT_EQ(lines[1 + i], pictures::frameLine(i + 1, c.frames));
            pictures::expectUpright(run.picture(i), 48, 32, 40, 1);
        }
    }
}

// The same job gives the same bytes on every run, whatever threads the machine gives it: a second
// run held to one CPU writes the pictures of a first run on all of them, for both networks.
TEST(Worker, GivesTheSameBytesOnEveryRun) {
    Folders run;
    // The seed is fixed and the standard defines this generator's sequence, so every run of the
    // test uses the same noise.
    std::mt19937 random(5);
    std::vector<pictures::Colour> noise(std::size_t(96) * 64);
    // Each conversion keeps the low 8 bits of a draw. Braces evaluate their elements from left to
    // right, so the order of the draws is fixed too.
    for (auto& c : noise) c = {std::uint8_t(random()), std::uint8_t(random()), std::uint8_t(random())};
    // Both frames hold the same noise, stored row by row: the pixel at x 3, y 2 is noise[2 * 96 +
    // 3], element 195.
    for (int i = 0; i < 2; ++i)
        pictures::write(run.frame(i), 96, 64, [&](std::uint32_t x, std::uint32_t y) { return noise[y * 96 + x]; });
    cpu_set_t all, one;
    // Process id 0 means the calling thread. The set read here supplies the single CPU below and
    // is put back after each run.
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    // Takes the lowest CPU this thread may use. CPU 0 cannot be assumed, since the set may leave
    // it out.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    // The sizes are 3 times the 96x64 source for the animation network and 2 times for the general
    // one.
    for (const auto& [model, width, height] : {std::tuple{"anime", 288, 192}, std::tuple{"general", 192, 128}}) {
        SCOPED_TRACE(model);
        std::vector<std::string> first;
        // The free run comes first because it fills first, which the held run is compared with.
        for (const bool held : {false, true}) {
            // The child inherits the affinity of the thread that starts it.
            ASSERT_EQ(sched_setaffinity(0, sizeof(cpu_set_t), held ? &one : &all), 0);
            const RunResult result = run(2, width, height, {}, {"--model", model});
            // Put back before the status is checked: a failed assertion leaves the test at once,
            // and every later test in this program would then run on one CPU.
            ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
            ASSERT_EQ(result.status, 0) << result.err;
            for (int i = 0; i < 2; ++i) {
                std::ifstream file(run.picture(i), std::ios::binary);
                const std::string bytes{std::istreambuf_iterator<char>(file), {}};
                // The bytes are compared inside EXPECT_TRUE so that a mismatch names the picture
                // without printing two binary files.
                if (!held)
                    first.push_back(bytes);
                else
                    EXPECT_TRUE(bytes == first[std::size_t(i)]) << "picture " << i;
            }
        }
    }
}
