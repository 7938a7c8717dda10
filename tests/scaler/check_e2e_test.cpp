// The capability report and model readiness with the real engine: the worker binary for check, and
// ensureModel on the engine's configurations, each with a model store in a temporary data folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "cli/failure.h"
#include "platform/superres/models/catalogue.h"
#include "platform/superres/models/configuration.h"
#include "platform/superres/models/install.h"
#include "platform/superres/models/store.h"
#include "scaler/ensure_model.h"
#include "support/captured_output.h"
#include "support/failure_of.h"
#include "support/run.h"
#include "support/temporary_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::superres;

// A temporary folder that stands in for the user's data folder. store() joins the path of the
// model store below it and creates nothing, so a fresh DataFolder stays empty until a test
// installs a model or makes the folders itself.
struct DataFolder : TemporaryFolder {
    fs::path store() const { return path / "tarnvel-video-upscaler" / "models"; }
};

// The expected line in full, compared byte for byte, so the order of the keys counts too. The
// newline is appended as an ordinary literal because a raw string would keep \n as two characters.
std::string checkLine(const std::string& model) {
    return R"({"event":"check","maximum_long_edge":1920,"maximum_short_edge":1080,"model":")" + model +
           R"(","revision":)" + std::to_string(networkRevision) + R"(,"scale_factors":[2,3,4],"supported":true})" +
           "\n";
}

// Runs the worker as a process of its own with the given variables and holds it to all three
// results: the exact line, a silent error stream and status 0. A store that isn't ready is an
// answer and not a failure, so the status is 0 for every model word.
void expectCheck(const std::map<std::string, std::string>& environment, const std::string& model) {
    const RunResult result = runWorker({"check"}, environment);
    EXPECT_EQ(result.out, checkLine(model));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

TEST(CheckWorker, ReportsTheStoreAtTheLargestFactor) {
    DataFolder data;
    const std::map<std::string, std::string> environment{{"XDG_DATA_HOME", data.path.string()}};
    expectCheck(environment, "download-required");
    EXPECT_TRUE(fs::is_empty(data.path));  // it only asks

    // A smaller network installed is not the one asked about.
    ASSERT_FALSE(installModel(TARNVEL_MODEL_DIR, data.store(), *modelFor(2), [](float) {}));
    expectCheck(environment, "download-required");
    // installModel returns an error or nothing, so ASSERT_FALSE means that it succeeded. Factor 4
    // is the largest in the line's scale_factors, and installing it beside factor 2 turns the
    // answer to ready.
    ASSERT_FALSE(installModel(TARNVEL_MODEL_DIR, data.store(), *modelFor(4), [](float) {}));
    expectCheck(environment, "ready");

    // A relative XDG_DATA_HOME is ignored for the home folder's .local/share.
    DataFolder home;
    // The path is spelled out because store() would leave out .local/share, which the worker adds
    // below HOME but not below XDG_DATA_HOME.
    ASSERT_FALSE(installModel(TARNVEL_MODEL_DIR, home.path / ".local" / "share" / "tarnvel-video-upscaler" / "models",
                              *modelFor(4), [](float) {}));
    // Had the relative path been used, the worker would have found no store there and said
    // download-required; ready shows that it looked below HOME.
    expectCheck({{"XDG_DATA_HOME", "relative/data"}, {"HOME", home.path.string()}}, "ready");
}

// Each model has its own files in the store; check reports the one TARNVEL_MODEL names.
TEST(CheckWorker, AStoreHoldingOneModelAndNotTheOther) {
    DataFolder data;
    const std::string folder = data.path.string();
    ASSERT_FALSE(installModel(TARNVEL_MODEL_DIR, data.store(), *modelFor(4), [](float) {}));
    expectCheck({{"XDG_DATA_HOME", folder}}, "ready");
    expectCheck({{"XDG_DATA_HOME", folder}, {"TARNVEL_MODEL", "general"}}, "download-required");

    // One of the model's two files goes and its param file stays, so the next answers also show
    // that half a model does not count as ready.
    fs::remove(data.store() / modelFor(4)->bin.name);
    ASSERT_FALSE(
        installModel(TARNVEL_MODEL_DIR, data.store(), *modelFor(4, platform::video::Model::general), [](float) {}));
    expectCheck({{"XDG_DATA_HOME", folder}}, "download-required");
    expectCheck({{"XDG_DATA_HOME", folder}, {"TARNVEL_MODEL", "general"}}, "ready");
    expectCheck({{"XDG_DATA_HOME", folder}, {"TARNVEL_MODEL", ""}}, "download-required");

    // A variable that names no model: the line without a model, and still status 0.
    const RunResult result = runWorker({"check"}, {{"XDG_DATA_HOME", folder}, {"TARNVEL_MODEL", "General"}});
    // The name is matched by case, so "General" names no model. The revision leaves the line
    // together with the model, while the limits and factors stay.
    EXPECT_EQ(result.out,
              R"({"event":"check","maximum_long_edge":1920,"maximum_short_edge":1080,"scale_factors":[2,3,4],)"
              R"("supported":true})"
              "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

TEST(CheckWorker, DownloadingWhileAnotherProcessInstalls) {
    DataFolder data;
    // O_CREAT makes the lock file but no folders, so the store has to exist before the open.
    fs::create_directories(data.store());
    // This test program holds the lock, as another worker's install would.
    const int lock = ::open(lockFile(data.store()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    // flock belongs to this open of the file, so the worker's own attempt conflicts with it even
    // though the test started the worker. O_CLOEXEC keeps the worker from inheriting the
    // descriptor and the lock with it.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    expectCheck({{"XDG_DATA_HOME", data.path.string()}}, "downloading");
    ::close(lock);
    // Closing the descriptor released the lock, but nothing here removed the lock file. The answer
    // changes all the same: downloading depends on the lock being held, not on the file being
    // there.
    expectCheck({{"XDG_DATA_HOME", data.path.string()}}, "download-required");
}

TEST(CheckWorker, UnusableDataFolderStillGivesTheLine) {
    DataFolder data;
    std::ofstream(data.path / "file") << "not a folder";
    // The data folder is a regular file here, so no path below it can be opened. That has to read
    // as a missing model and not as an error.
    expectCheck({{"XDG_DATA_HOME", (data.path / "file").string()}}, "download-required");
    // A store whose model files are folders.
    fs::create_directories(data.store() / modelFor(4)->param.name);
    // Both names now exist in the store, but as folders, so a bare test for existence would
    // wrongly say ready.
    fs::create_directories(data.store() / modelFor(4)->bin.name);
    expectCheck({{"XDG_DATA_HOME", data.path.string()}}, "download-required");
}

// ensureModel on the engine's configuration: sets XDG_DATA_HOME for one test.
struct EngineModel {
    // Declared first, so the folder exists when the constructor body reads its path, and it
    // outlives the destructor body, which restores the variable before the folder goes.
    DataFolder data;
    std::string saved;
    // Tells a variable that was unset from one that was set but empty; saved is empty in both
    // cases, yet they are restored differently.
    bool hadValue;
    EngineModel() {
        const char* old = std::getenv("XDG_DATA_HOME");
        hadValue = old != nullptr;
        // Copied at once, because the setenv below may invalidate the pointer that getenv
        // returned.
        if (old) saved = old;
        ::setenv("XDG_DATA_HOME", data.path.c_str(), 1);
    }
    ~EngineModel() {
        if (hadValue)
            ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }
};

// Reads the output as one JSON event a line and returns the fractions in order; no output gives an
// empty list. A line that isn't JSON, or lacks a key, throws and so fails the test.
std::vector<double> fractionsOf(const std::string& out) {
    std::vector<double> fractions;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const auto event = nlohmann::json::parse(line);
        EXPECT_EQ(event.at("event"), "model-download");
        fractions.push_back(event.at("fraction").get<double>());
    }
    return fractions;
}

// The variable is set before the configuration is made, so that the download goes to the temporary
// store and not to the user's own.
TEST(EnsureModelWithTheEngine, DownloadsIntoAFreshStoreOnce) {
    EngineModel environment;
    auto configuration = makeModelConfiguration(TARNVEL_MODEL_DIR, 1920, 1080, 4, networkRevision);
    ASSERT_TRUE(configuration);
    CapturedOutput first;
    ensureModel(*configuration);
    const std::vector<double> fractions = fractionsOf(first.text());
    // An assertion that stops the test, since back() on an empty list is undefined.
    ASSERT_FALSE(fractions.empty());
    EXPECT_EQ(fractions.back(), 1.0);
    // The same configuration object, made before the download, now reports ready, so its status
    // follows the store.
    EXPECT_EQ(configuration->modelStatus(), platform::video::modelStatus::ready);

    CapturedOutput second;
    ensureModel(*configuration);  // ready now: nothing to say
    EXPECT_EQ(second.text(), "");
}

TEST(EnsureModelWithTheEngine, FailedInstallNamesItsDomainAndCode) {
    EngineModel environment;
    DataFolder source;  // holds the description but not the weights by the time the download runs
    fs::copy_file(fs::path(TARNVEL_MODEL_DIR) / modelFor(2)->param.name, source.path / modelFor(2)->param.name);
    fs::copy_file(fs::path(TARNVEL_MODEL_DIR) / modelFor(2)->bin.name, source.path / modelFor(2)->bin.name);
    auto configuration = makeModelConfiguration(source.path, 64, 64, 2, networkRevision);
    ASSERT_TRUE(configuration);
    // Removed after the configuration is made and before ensureModel runs, so the failure comes
    // from the download and not from making the configuration.
    fs::remove(source.path / modelFor(2)->bin.name);
    // The capture lives inside the outer lambda, so standard output is back in place before the
    // expectations below report anything.
    const Failure failure = [&] {
        CapturedOutput output;
        return failureOf([&] { ensureModel(*configuration); });
    }();
    EXPECT_EQ(failure.code, 4);
    EXPECT_EQ(failure.message, "macOS could not download Apple's upscaling model (" + std::string(modelErrorDomain) +
                                   " " + std::to_string(modelError::sourceMissing) +
                                   "). It needs an internet connection the first time.");
}

}  // namespace
