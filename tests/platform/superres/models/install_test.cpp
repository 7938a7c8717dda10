/*
 * Follows a model from a source folder into the store: copying under a lock, verifying, syncing,
 * and reporting progress and errors. The InstallModel tests call the installer directly through a
 * helper bound to the factor 3 files. The DownloadModel tests go through a configuration, whose
 * download works on a thread of its own and ends in a handler; they point XDG_DATA_HOME at a
 * temporary folder first, because the store's place follows from it. Comparing the store's exact
 * set of file names is what exposes leftover temporaries and partial files.
 */
#include "platform/superres/models/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/superres/models/configuration.h"
#include "platform/superres/models/store.h"
#include "platform/timing/timing.h"
#include "store_fixture.h"
#include "support/recording_sync.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::superres;
using platform::video::modelStatus::downloading;
using platform::video::modelStatus::downloadRequired;
using platform::video::modelStatus::ready;

const ModelFiles& x3 = *modelFor(3);
// Built from x3, so it must stay below it: objects in one source file are initialised in the order
// they are written. The lock file belongs to the set because an install leaves it in the store.
const std::set<std::string> installedNames{x3.param.name, x3.bin.name, ".install.lock"};

std::optional<platform::Error> install(const fs::path& source, const fs::path& store,
                                       std::vector<float>* fractions = nullptr) {
    // The progress callback writes to the caller's vector without a lock, so installs running at
    // the same time each need a vector of their own.
    return installModel(source, store, x3, [&](float done) {
        if (fractions) fractions->push_back(done);
    });
}

TEST(InstallModel, CopiesTheFilesAndReportsTheBytesDone) {
    fixture::TemporaryFolder data;
    const fs::path store = data.path / "new" / "models";
    std::vector<float> fractions;
    ASSERT_FALSE(install(fixture::shippedModels, store, &fractions));
    EXPECT_EQ(storeStatus(store, x3), ready);
    EXPECT_EQ(fixture::names(store), installedNames);
    for (const auto* file : {&x3.param, &x3.bin})
        EXPECT_EQ(fixture::contents(store / file->name), fixture::contents(fixture::shippedModels / file->name));
    EXPECT_EQ(fs::status(data.path / "new").permissions(), fs::perms::owner_all);  // folders it makes: 0700

    // Asserted rather than expected, because front() and back() below are undefined on an empty
    // vector. More than two reports also show that progress arrives during the copy, not just once
    // per file.
    ASSERT_GT(fractions.size(), 2u);
    EXPECT_GT(fractions.front(), 0.0f);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(fractions.back(), 1.0f);

    // Done already: nothing is copied again.
    fractions.clear();
    // The modification time is the witness that the second install left the file alone: a fresh
    // copy would carry a new one. The single report of 1.0 says the same from the progress side.
    const auto before = fs::last_write_time(store / x3.bin.name);
    ASSERT_FALSE(install(fixture::shippedModels, store, &fractions));
    EXPECT_EQ(fractions, std::vector<float>{1.0f});
    EXPECT_EQ(fs::last_write_time(store / x3.bin.name), before);
}

TEST(InstallModel, ReplacesDamagedFilesLinksAndLeftovers) {
    fixture::TemporaryFolder data, outside;
    const fs::path store = data.path / "models";
    fixture::placeModel(store, x3);
    fixture::flipByte(store / x3.param.name, 10);
    // A link where a file goes is replaced, never written through.
    fixture::write(outside.path / "victim", "keep me");
    // The good file has to go first, since create_symlink fails on a name that is taken.
    fs::remove(store / x3.bin.name);
    fs::create_symlink(outside.path / "victim", store / x3.bin.name);
    // Half a file from an install that died, under the name its temporary had.
    const pid_t died = ::fork();
    // The child exits at once and is reaped below, which yields a process id that was real but no
    // longer belongs to a running process. _exit skips the exit handlers and stream buffers
    // inherited from the test program, which would otherwise run or be flushed a second time.
    if (died == 0) ::_exit(0);
    ::waitpid(died, nullptr, 0);
    // The name carries the dead process's id, and the check of the store's names below requires
    // that the install clears this file away.
    fixture::write(store / ("." + x3.bin.name + "." + std::to_string(died) + ".0.12345.tmp"), "half a file");

    ASSERT_FALSE(install(fixture::shippedModels, store));
    EXPECT_EQ(storeStatus(store, x3), ready);
    EXPECT_EQ(fixture::names(store), installedNames);
    EXPECT_FALSE(fs::is_symlink(store / x3.bin.name));
    EXPECT_EQ(fixture::contents(outside.path / "victim"), "keep me");
}

TEST(InstallModel, BadSourceOrStoreIsAnErrorAndLeavesNoPartialFile) {
    struct Case {
        const char* name;
        // Applied to a complete copy of the source, so each case differs from a working install by
        // this one change.
        std::function<void(const fs::path& source)> damage;
        std::string domain;
        std::int64_t code;
    };
    // Absent files count as missing, while files that are there but wrong count as damaged. The
    // flipped byte is the last one, at offset size - 1, so the length still matches and only the
    // contents give it away. Truncation to 100 bytes changes the length itself.
    const Case cases[] = {
        {"weights missing", [](const fs::path& s) { fs::remove(s / x3.bin.name); }, modelErrorDomain,
         modelError::sourceMissing},
        {"source folder missing", [](const fs::path& s) { fs::remove_all(s); }, modelErrorDomain,
         modelError::sourceMissing},
        {"weights flipped", [](const fs::path& s) { fixture::flipByte(s / x3.bin.name, x3.bin.size - 1); },
         modelErrorDomain, modelError::sourceDamaged},
        {"description truncated", [](const fs::path& s) { fs::resize_file(s / x3.param.name, 100); }, modelErrorDomain,
         modelError::sourceDamaged},
        {"weights are a pipe",
         [](const fs::path& s) {
             // A plain blocking open of a pipe for reading waits until someone opens it for
             // writing, which nobody does here. An install that opened it that way would hang the
             // test instead of returning an error.
             fs::remove(s / x3.bin.name);
             ::mkfifo((s / x3.bin.name).c_str(), 0644);
         },
         modelErrorDomain, modelError::sourceDamaged},
        {"weights are a folder",
         [](const fs::path& s) {
             fs::remove(s / x3.bin.name);
             fs::create_directory(s / x3.bin.name);
         },
         modelErrorDomain, modelError::sourceDamaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::TemporaryFolder source, data;
        fixture::placeModel(source.path, x3);
        c.damage(source.path);
        const fs::path store = data.path / "models";
        std::optional<platform::Error> error = install(source.path, store);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, c.domain);
        EXPECT_EQ(error->code, c.code);
        EXPECT_FALSE(error->description.empty());
        // The lock file shows that the store was made and locked before the source was found bad;
        // neither model file may be there, not even the one that was undamaged.
        EXPECT_EQ(fixture::names(store), std::set<std::string>{".install.lock"});
        EXPECT_EQ(storeStatus(store, x3), downloadRequired);
    }

    // A store that cannot be made: its data folder is a file.
    fixture::TemporaryFolder data;
    // A regular file stands where a folder is needed, so creating "models" beneath it fails with
    // ENOTDIR, which must reach the caller as a POSIX error.
    fixture::write(data.path / "file", "");
    std::optional<platform::Error> error = install(fixture::shippedModels, data.path / "file" / "models");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, posixErrorDomain);
    EXPECT_EQ(error->code, ENOTDIR);
    // No store path at all is a case of its own, with a model error instead of a POSIX one.
    error = installModel(fixture::shippedModels, std::nullopt, x3, [](float) {});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, modelError::noStore);
}

// The files last only once they and the store's folder are on the disk: a sync that fails fails the install.
TEST(InstallModel, AFailedSyncIsTheInstallsFailure) {
    struct Case {
        const char* name;
        bool folder;  // the store's folder fails to sync, else the weights do
        // When the weights fail to sync, the .param file must not remain either, although its own
        // sync succeeded.
        std::set<std::string> left;
    };
    const Case cases[] = {
        {"the weights", false, {".install.lock"}},
        // Both files are in place by then, whole and verified; only their names may not last.
        {"the store's folder", true, installedNames},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::TemporaryFolder data;
        const fs::path store = data.path / "models";
        const ScopedSync sync;
        // Set before the install starts. It returns the errno the sync should fail with, or 0 to
        // let it succeed, and captures the loop's case by reference, which holds because the
        // install ends within the same iteration.
        sync->failing = [&](int fd) {
            if (c.folder) return RecordingSync::isFolder(fd) ? EIO : 0;
            struct stat info {};
            // The weights are recognised by their exact size, as a descriptor carries no name and
            // the file may still be under a temporary one.
            return ::fstat(fd, &info) == 0 && std::uint64_t(info.st_size) == x3.bin.size ? EIO : 0;
        };
        const std::optional<platform::Error> error = install(fixture::shippedModels, store);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, posixErrorDomain);
        EXPECT_EQ(error->code, EIO);
        EXPECT_EQ(fixture::names(store), c.left);
    }
}

TEST(InstallModel, TwoInstallsAtOnceTakeTurns) {
    fixture::TemporaryFolder data;
    const fs::path store = data.path / "models";
    std::optional<platform::Error> first, second;
    std::vector<float> firstFractions, secondFractions;
    std::thread other([&] { first = install(fixture::shippedModels, store, &firstFractions); });
    second = install(fixture::shippedModels, store, &secondFractions);
    // Joining first makes the other thread's error and fractions visible here; reading them
    // earlier would be a data race.
    other.join();
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(storeStatus(store, x3), ready);
    EXPECT_EQ(fixture::names(store), installedNames);
    // One of them copied; the other found the work done when the lock came to it.
    EXPECT_EQ(std::min(firstFractions.size(), secondFractions.size()), 1u);
}

// Shared between the test and the download's thread. The handler stores the error before it
// signals, so a test may read it only after waiting on the semaphore. The counter is atomic and
// shows that the handler ran once.
struct HandlerCalls {
    std::atomic<int> calls{0};
    std::optional<platform::Error> error;
    platform::timing::Semaphore done{0};
};

void download(ModelConfiguration& configuration, const std::shared_ptr<HandlerCalls>& calls) {
    // The handler holds its own reference to the record, so the record stays alive even if the
    // test returns or drops the configuration before the handler runs.
    configuration.downloadModel([calls](std::optional<platform::Error> error) {
        ++calls->calls;
        calls->error = std::move(error);
        calls->done.signal();
    });
}

TEST(DownloadModel, WaitsForTheLockThenInstallsOnItsOwnThread) {
    fixture::TemporaryFolder data;
    fixture::ScopedEnvironment variable("XDG_DATA_HOME", data.path.string());
    const fs::path store = data.path / "tarnvel-video-upscaler" / "models";
    fs::create_directories(store);
    auto configuration = makeModelConfiguration(fixture::shippedModels, 1920, 1080, 3, networkRevision);
    ASSERT_TRUE(configuration);

    // Taken before the download starts, so that its thread is certain to find the store locked.
    fixture::HeldLock other(lockFile(store));
    auto calls = std::make_shared<HandlerCalls>();
    download(*configuration, calls);
    // A wait that times out is the expected result: a signal within 0.1 seconds would mean the
    // install had ignored the lock. Status and progress are then read while the thread is still
    // blocked.
    EXPECT_FALSE(calls->done.waitFor(0.1));  // still waiting for the other install
    EXPECT_EQ(configuration->modelStatus(), downloading);
    EXPECT_EQ(configuration->modelPercentageAvailable(), 0.0f);
    other.release();

    ASSERT_TRUE(calls->done.waitFor(30));
    EXPECT_FALSE(calls->error);
    EXPECT_EQ(calls->calls, 1);
    // By the time the handler runs, the lock is gone and the files are in place.
    EXPECT_EQ(configuration->modelStatus(), ready);
    EXPECT_EQ(configuration->modelPercentageAvailable(), 1.0f);
}

TEST(DownloadModel, HandlerGetsTheErrorAndMayOutliveTheConfiguration) {
    fixture::TemporaryFolder data, source;
    fixture::ScopedEnvironment variable("XDG_DATA_HOME", data.path.string());
    fixture::placeModel(source.path, x3);
    auto configuration = makeModelConfiguration(source.path, 64, 64, 3, networkRevision);
    ASSERT_TRUE(configuration);
    // Damaged only after the configuration was made, so the error has to come from the download
    // and reach the handler.
    fixture::flipByte(source.path / x3.bin.name, 12345);
    auto calls = std::make_shared<HandlerCalls>();
    download(*configuration, calls);
    configuration.reset();  // the thread owns what it uses

    ASSERT_TRUE(calls->done.waitFor(30));
    EXPECT_EQ(calls->calls, 1);
    ASSERT_TRUE(calls->error);
    EXPECT_EQ(calls->error->domain, modelErrorDomain);
    EXPECT_EQ(calls->error->code, modelError::sourceDamaged);
    EXPECT_EQ(fixture::names(data.path / "tarnvel-video-upscaler" / "models"), std::set<std::string>{".install.lock"});
}

}  // namespace

namespace {

// Starts a download and ends the process at once, static destructors included, as the worker does
// after its last picture or when it gives up waiting.
[[noreturn]] void exitDuringDownload(const fs::path& data, bool holdLock) {
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    const fs::path store = data / "tarnvel-video-upscaler" / "models";
    fs::create_directories(store);
    std::optional<fixture::HeldLock> other;
    // Declared outside the if, so the lock is still held when the process exits. Left empty, it
    // lets the download go straight to copying.
    if (holdLock) other.emplace(lockFile(store));  // the download blocks on it
    auto configuration = makeModelConfiguration(fixture::shippedModels, 64, 64, 4, networkRevision);
    // Code 3 tells a failed setup apart from the clean exit with 0 that the test expects.
    if (!configuration) std::_Exit(3);
    auto calls = std::make_shared<HandlerCalls>();
    download(*configuration, calls);
    // std::exit runs the static destructors but does not unwind this function, so the
    // configuration and the held lock are not destroyed first and the download's thread may still
    // be at work.
    std::exit(0);
}

TEST(DownloadModel, ProcessEndsCleanlyWhileTheThreadRuns) {
    const ModelFiles& x4 = *modelFor(4);
    // Blocking on the lock is repeatable, so one round is enough. Copying is a race with the exit,
    // and three rounds give it more chances to be cut off at different points.
    for (bool holdLock : {true, false, false, false}) {
        SCOPED_TRACE(holdLock ? "blocked on the lock" : "copying");
        fixture::TemporaryFolder data;
        // The statement runs in a child process, so the changed environment and the exit stay
        // there while the parent inspects what was left on disk.
        EXPECT_EXIT(exitDuringDownload(data.path, holdLock), testing::ExitedWithCode(0), "");
        // Cut off anywhere, it leaves at most a temporary (the next install removes it), never a
        // partial file under a model's own name.
        const fs::path store = data.path / "tarnvel-video-upscaler" / "models";
        for (const auto* file : {&x4.param, &x4.bin}) {
            // An absent file is fine, as the copy may not have got that far; one that exists must
            // be complete.
            if (fs::exists(store / file->name)) {
                EXPECT_TRUE(verified(store / file->name, *file)) << file->name;
            }
        }
    }
}

}  // namespace
