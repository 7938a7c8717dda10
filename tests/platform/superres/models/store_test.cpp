/*
 * Checks where the model store lives, what status it reports for whole, damaged, missing and
 * locked model files, and how a configuration hands out paths from it. Most tests place the
 * shipped x2 files in a temporary folder, damage or remove one, and ask for the status again.
 * Those pass the folder to storeStatus directly. The folder test and the configuration test
 * instead go through XDG_DATA_HOME, as the configuration takes no store path.
 */
#include "platform/superres/models/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/superres/models/configuration.h"
#include "store_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::superres;
using platform::video::modelStatus::downloading;
using platform::video::modelStatus::downloadRequired;
using platform::video::modelStatus::ready;

// Bound before any test runs, so the catalogue must have an entry for factor 2. Being at namespace
// scope, it is usable in the capture-free lambdas below.
const ModelFiles& x2 = *modelFor(2);

TEST(StoreFolder, FollowsTheXdgConvention) {
    struct Case {
        std::optional<std::string> data, home;
        std::optional<std::string> folder;  // none: the account's home folder, whatever it is
    };
    const Case cases[] = {
        {"/data", "/home/a", "/data/tarnvel-video-upscaler/models"},
        {std::nullopt, "/home/a", "/home/a/.local/share/tarnvel-video-upscaler/models"},
        {"", "/home/a", "/home/a/.local/share/tarnvel-video-upscaler/models"},
        {"data", "/home/a", "/home/a/.local/share/tarnvel-video-upscaler/models"},  // relative: ignored
        {std::nullopt, std::nullopt, std::nullopt},
        {"data", "home", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data.value_or("(unset)") + " " + c.home.value_or("(unset)"));
        fixture::ScopedEnvironment data("XDG_DATA_HOME", c.data), home("HOME", c.home);
        const std::optional<fs::path> folder = storeFolder();
        ASSERT_TRUE(folder);  // the account database knows a home folder for this user
        if (c.folder) {
            EXPECT_EQ(*folder, *c.folder);
        } else {
            // The account's home folder differs between machines, so only the shape of the path is
            // checked: it must end in share/<folder>/models.
            EXPECT_TRUE(folder->is_absolute());
            EXPECT_EQ(folder->filename(), "models");
            EXPECT_EQ(folder->parent_path().parent_path().filename(), "share");
        }
    }
}

TEST(StoreStatus, ReadyOnlyWithBothFilesWhole) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& store)> damage;
        std::int64_t status;
    };
    // Each damage leaves everything else good. The flips keep the size, so only the content can
    // give them away. The longer file still begins with all the good bytes, so reading just the
    // expected number of bytes would not notice it.
    const Case cases[] = {
        {"whole", [](const fs::path&) {}, ready},
        {"weights flipped", [](const fs::path& s) { fixture::flipByte(s / x2.bin.name, 500000); }, downloadRequired},
        {"description flipped", [](const fs::path& s) { fixture::flipByte(s / x2.param.name, 0); }, downloadRequired},
        {"weights truncated", [](const fs::path& s) { fs::resize_file(s / x2.bin.name, x2.bin.size - 1); },
         downloadRequired},
        {"weights longer", [](const fs::path& s) { fs::resize_file(s / x2.bin.name, x2.bin.size + 1); },
         downloadRequired},
        {"description missing", [](const fs::path& s) { fs::remove(s / x2.param.name); }, downloadRequired},
        {"weights are a link to good weights",
         [](const fs::path& s) {
             // The link leads to intact weights, so the expected refusal comes from the entry
             // being a link and not from its content.
             fs::rename(s / x2.bin.name, s / "elsewhere.bin");
             fs::create_symlink(s / "elsewhere.bin", s / x2.bin.name);
         },
         downloadRequired},
        {"weights are a pipe (a check must not hang on it)",
         [](const fs::path& s) {
             // The regular file has to go first, since mkfifo fails on an existing name. A plain
             // open of a pipe for reading blocks until a writer appears.
             fs::remove(s / x2.bin.name);
             ::mkfifo((s / x2.bin.name).c_str(), 0644);
         },
         downloadRequired},
        {"another network's files",
         [](const fs::path& s) {
             // The x4 description is itself a valid shipped file. It must be refused because it is
             // not the one this model names.
             fs::copy_file(fixture::shippedModels / modelFor(4)->param.name, s / x2.param.name,
                           fs::copy_options::overwrite_existing);
         },
         downloadRequired},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture::TemporaryFolder store;
        fixture::placeModel(store.path, x2);
        c.damage(store.path);
        EXPECT_EQ(storeStatus(store.path, x2), c.status);
    }
}

TEST(StoreStatus, MissingOrUnusableStoreNeedsADownload) {
    fixture::TemporaryFolder root;
    fixture::write(root.path / "file", "not a folder");
    // Three ways to have no model: a folder that does not exist, a path that runs through a
    // regular file, and an existing folder without the model files.
    for (const fs::path& store : {root.path / "missing" / "models", root.path / "file" / "models", root.path}) {
        SCOPED_TRACE(store);
        EXPECT_EQ(storeStatus(store, x2), downloadRequired);
    }
    EXPECT_EQ(storeStatus(std::nullopt, x2), downloadRequired);
    EXPECT_EQ(fixture::names(root.path), std::set<std::string>{"file"});  // asking changes nothing
}

TEST(StoreStatus, FileChangedAfterItWasCheckedIsCheckedAgain) {
    fixture::TemporaryFolder store;
    fixture::placeModel(store.path, x2);
    // The files must pass a check once before the damage, otherwise a remembered good result could
    // not be put to the test.
    ASSERT_EQ(storeStatus(store.path, x2), ready);
    const fs::path weights = store.path / x2.bin.name;
    fixture::flipByte(weights, 1000);
    // The damage is found by the changed modification time; one set apart from the first check's
    // makes the test independent of the clock's granularity.
    const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, weights.c_str(), times, 0), 0);
    EXPECT_EQ(storeStatus(store.path, x2), downloadRequired);
    // Flipping the same bit twice restores the byte. The write also moves the modification time
    // away from the one set above, so the good content is noticed too.
    fixture::flipByte(weights, 1000);
    EXPECT_EQ(storeStatus(store.path, x2), ready);
}

TEST(StoreStatus, DownloadingWhileSomeoneHoldsTheInstallLock) {
    fixture::TemporaryFolder store;
    {
        fixture::HeldLock lock(lockFile(store.path));  // another open file description in this process
        EXPECT_EQ(storeStatus(store.path, x2), downloading);
        fixture::placeModel(store.path, x2);
        EXPECT_EQ(storeStatus(store.path, x2), ready);  // files in place count, whoever holds the lock
        // With the weights gone, the next answer depends on the lock alone.
        fs::remove(store.path / x2.bin.name);
    }
    EXPECT_EQ(storeStatus(store.path, x2), downloadRequired);  // the lock file stays; nobody holds it

    // Another process: it holds the lock until it dies.
    int ready[2], hold[2];
    // The first pipe tells the parent that the child has the lock, the second keeps the child
    // alive until the parent closes it. From here on the local name ready hides the status
    // constant.
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    // Only system calls in the child: other threads of this program may hold the allocator's lock.
    const std::string lockPath = lockFile(store.path).string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must close its own copy of the write end of hold, or its read below would never
    // see the end of the pipe.
    if (child == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // Leaving without writing closes the pipe, so the parent's read returns 0 and its
        // assertion fails instead of waiting forever.
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0) ::_exit(1);
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(hold[0], &byte, 1);  // until the parent closes its end
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(storeStatus(store.path, x2), downloading);
    ::close(hold[1]);
    // Closing hold ended the child's read. Waiting for its exit makes sure the lock is gone before
    // the last check.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    EXPECT_EQ(storeStatus(store.path, x2), downloadRequired);
}

TEST(ModelConfiguration, ModelFilesOnlyFromAWholeStore) {
    fixture::TemporaryFolder data;
    fixture::ScopedEnvironment variable("XDG_DATA_HOME", data.path.string());
    const fs::path store = data.path / "tarnvel-video-upscaler" / "models";
    auto made = makeModelConfiguration(fixture::shippedModels, 64, 64, 2, networkRevision);
    ASSERT_TRUE(made);
    fs::path param, bin;
    // The shipped folder given above holds whole files, yet this must fail: paths come only from
    // the store, which is still empty.
    std::optional<platform::Error> error = made->modelFiles(param, bin);
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->domain.empty());
    EXPECT_FALSE(error->description.empty());
    EXPECT_EQ(made->modelStatus(), downloadRequired);
    EXPECT_EQ(made->modelPercentageAvailable(), 0.0f);

    fixture::placeModel(store, x2);
    EXPECT_FALSE(made->modelFiles(param, bin));
    EXPECT_EQ(param, store / x2.param.name);
    EXPECT_EQ(bin, store / x2.bin.name);
    EXPECT_EQ(made->modelStatus(), ready);
    EXPECT_EQ(made->modelPercentageAvailable(), 1.0f);

    fixture::flipByte(store / x2.bin.name, 7);
    const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (store / x2.bin.name).c_str(), times, 0), 0);
    // The same object succeeded a moment ago, so an earlier success must not be kept once the
    // weights change.
    EXPECT_TRUE(made->modelFiles(param, bin));
}

}  // namespace
