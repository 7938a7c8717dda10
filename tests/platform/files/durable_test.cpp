#include "platform/files/durable.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/recording_sync.h"
#include "support/temporary_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::files;

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

std::string contents(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// A temporary at path with these bytes, not yet placed.
DurableFile written(const fs::path& path, const std::string& bytes) {
    DurableFile file;
    EXPECT_EQ(createTemporary(path, file), 0);
    EXPECT_EQ(writeAll(file.fd(), bytes.data(), bytes.size()), 0);
    return file;
}

// A process id that no process has any more: a child that has come and gone.
pid_t deadProcess() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST(DurableFile, IsWrittenUnderALockedTemporaryAndPlacedWhole) {
    TemporaryFolder folder;
    const fs::path path = folder / "picture.png";
    std::ofstream(path) << "the file before";
    DurableFile file = written(path, "new bytes");
    EXPECT_EQ(file.temporary().parent_path(), folder.path);
    EXPECT_EQ(file.temporary().filename().string().rfind(".picture.png." + std::to_string(::getpid()) + ".", 0), 0u);
    EXPECT_EQ(contents(path), "the file before");  // nobody sees the new one half-written

    // The writer holds the temporary's lock, which removeAbandoned trusts.
    const Descriptor other(::open(file.temporary().c_str(), O_RDONLY));
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);

    ASSERT_EQ(place(file), 0);
    EXPECT_TRUE(file.placed());
    EXPECT_EQ(contents(path), "new bytes");
    EXPECT_EQ(namesIn(folder.path), std::set<std::string>{"picture.png"});
    // Still open: the file is reached through its descriptor after its name has gone elsewhere.
    fs::rename(path, folder / "moved.png");
    EXPECT_EQ(writeAll(file.fd(), "!", 1), 0);
    file = DurableFile();
    EXPECT_EQ(contents(folder / "moved.png"), "new bytes!");
}

TEST(DurableFile, FailsNamingTheCauseWhenItsTemporaryWasTakenAway) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& temporary)> meddle;
        int code;
        std::set<std::string> left;  // besides the file before
    };
    const Case cases[] = {
        {"removed", [](const fs::path& t) { fs::remove(t); }, temporaryGone, {}},
        {"replaced by another file",
         [](const fs::path& t) {
             fs::remove(t);
             std::ofstream(t) << "someone else's";
         },
         temporaryGone,
         {"someone else's"}},
        {"a folder at the final name", [](const fs::path&) {}, EISDIR, {}},
        {"untouched", [](const fs::path&) {}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const fs::path path = folder / "picture.png";
        if (c.code == EISDIR)
            fs::create_directories(path / "inside");
        else
            std::ofstream(path) << "the file before";
        DurableFile file = written(path, "new bytes");
        const fs::path temporary = file.temporary();
        c.meddle(temporary);
        EXPECT_EQ(place(file), c.code);
        if (c.code == 0) {
            EXPECT_EQ(contents(path), "new bytes");
            continue;
        }
        EXPECT_FALSE(file.placed());
        EXPECT_EQ(file.fd(), -1);
        if (c.code != EISDIR) {
            EXPECT_EQ(contents(path), "the file before");
        }
        // Only our own temporary is removed; another's file under its name stays.
        std::set<std::string> left;
        if (fs::exists(temporary)) left.insert(contents(temporary));
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(namesIn(folder.path).size(), 1 + c.left.size());
    }
    EXPECT_EQ(describe(temporaryGone), "its temporary file was removed or replaced while it was written");
}

TEST(DurableFile, ATemporaryThatIsNeverPlacedGoesWithIt) {
    TemporaryFolder folder;
    {
        DurableFile file = written(folder / "picture.png", "half a picture");
        DurableFile moved = std::move(file);
        EXPECT_EQ(file.fd(), -1);
        EXPECT_EQ(namesIn(folder.path).size(), 1u);
    }
    EXPECT_TRUE(namesIn(folder.path).empty());
    DurableFile file;
    EXPECT_EQ(createTemporary(folder / "missing" / "picture.png", file), ENOENT);
    EXPECT_EQ(createTemporary(folder.path / "", file), EINVAL);
}

TEST(RemoveAbandoned, TakesOnlyTheLeftoversOfGoneWritersOfItsOwnFiles) {
    TemporaryFolder folder;
    // A writer killed half-way through leaves its temporary as createTemporary named it.
    const pid_t killed = ::fork();
    if (killed == 0) {
        DurableFile file;
        if (createTemporary(folder / "picture_000009.png", file) != 0) ::_exit(1);
        ::_exit(0);  // no destructors: the temporary stays
    }
    int status = 0;
    ::waitpid(killed, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(namesIn(folder.path).size(), 1u);
    const std::string killedOne = *namesIn(folder.path).begin();

    const std::string dead = std::to_string(deadProcess()), alive = std::to_string(::getpid());
    const std::string gone = ".picture_000010.png." + dead + ".10.919805.tmp";
    const std::string files[] = {
        gone,
        ".picture_000011.png." + dead + ".0.7.tmp",
        ".picture_000012.png." + alive + ".3.41.tmp",  // its writer is running
        ".other.png." + dead + ".1.2.tmp",             // not one of ours
        ".picture_000013.png." + dead + ".x.2.tmp",    // not a name createTemporary makes
        "picture_000010.png",
        "notes." + dead + ".1.2.tmp",
    };
    for (const auto& name : files) std::ofstream(folder / name) << "half a picture";
    fs::create_directory(folder / (".picture_000014.png." + dead + ".1.2.tmp"));  // a folder is never removed
    // A writer whose process id this process cannot see (another pid namespace) still holds its file's lock.
    const std::string locked = ".picture_000015.png." + dead + ".4.5.tmp";
    std::ofstream(folder / locked) << "being written";
    const Descriptor held(::open((folder / locked).c_str(), O_RDONLY));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

    ScopedSync sync;
    removeAbandoned(folder.path, [](const std::string& name) { return name.rfind("picture_", 0) == 0; });

    std::set<std::string> expected(std::begin(files), std::end(files));
    expected.erase(gone);
    expected.erase(".picture_000011.png." + dead + ".0.7.tmp");
    expected.insert(".picture_000014.png." + dead + ".1.2.tmp");
    expected.insert(locked);
    EXPECT_EQ(namesIn(folder.path), expected);
    EXPECT_FALSE(expected.count(killedOne));
    // The removals are made to last.
    ASSERT_EQ(sync->seen.size(), 1u);
    EXPECT_TRUE(sync->seen[0].folder);
}

// A shared temporary at path with these bytes, not yet placed.
DurableFile writtenShared(const fs::path& path, const std::string& bytes) {
    DurableFile file;
    EXPECT_EQ(createSharedTemporary(path, file), 0);
    EXPECT_EQ(writeAll(file.fd(), bytes.data(), bytes.size()), 0);
    return file;
}

TEST(SharedTemporary, IsNamedForItsHostAndProcessAndHoldsNoLock) {
    TemporaryFolder folder;
    const fs::path path = folder / "plan.json";
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    std::string name(host);
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)) && c != '-'; }, '-');
    EXPECT_EQ(processTag(), name + "." + std::to_string(::getpid()));
    const fs::path temporary = folder / (".plan.json.tmp." + processTag());
    // What an earlier process of this id on this host left is replaced, not appended to.
    std::ofstream(temporary) << "left by a process before this one";

    ScopedSync sync;
    DurableFile file = writtenShared(path, "{}");
    EXPECT_EQ(file.temporary(), temporary);
    EXPECT_EQ(contents(temporary), "{}");
    EXPECT_FALSE(fs::exists(path));
    // No lock that a file system shared between hosts could not keep.
    const Descriptor other(::open(temporary.c_str(), O_RDONLY));
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    // Its sync goes through the installed one, whose failure is the caller's to see.
    sync->failing = [](int) { return EIO; };
    EXPECT_EQ(syncFile(file), EIO);
    sync->failing = nullptr;
    EXPECT_EQ(syncFile(file), 0);
    EXPECT_EQ(sync->seen.size(), 2u);
    ASSERT_EQ(place(file), 0);
    EXPECT_EQ(contents(path), "{}");
    EXPECT_EQ(namesIn(folder.path), std::set<std::string>{"plan.json"});
    EXPECT_EQ(createSharedTemporary(folder / "missing" / "plan.json", file), ENOENT);
    EXPECT_EQ(createSharedTemporary(folder.path / "", file), EINVAL);
}

TEST(PlaceExclusive, TakesTheNameOnlyWhereNothingHasIt) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& path)> before;  // what is at the final name first
        std::function<void(const fs::path& temporary)> meddle;
        int code;
        std::string after;  // at the final name
    };
    const auto nothing = [](const fs::path&) {};
    const Case cases[] = {
        {"a free name", nothing, nothing, 0, "ours"},
        {"a file there", [](const fs::path& p) { std::ofstream(p) << "theirs"; }, nothing, EEXIST, "theirs"},
        {"a folder there", [](const fs::path& p) { fs::create_directory(p); }, nothing, EEXIST, ""},
        {"the temporary removed", nothing, [](const fs::path& t) { fs::remove(t); }, temporaryGone, ""},
        // NFS answers a link whose first reply was lost, and which it made, with EEXIST.
        {"our own link there already", nothing,
         [](const fs::path& t) { fs::create_hard_link(t, t.parent_path() / "plan.json"); }, 0, "ours"},
    };
    for (bool shared : {true, false})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (shared ? ", shared" : ", local"));
            TemporaryFolder folder;
            const fs::path path = folder / "plan.json";
            c.before(path);
            DurableFile file = shared ? writtenShared(path, "ours") : written(path, "ours");
            c.meddle(file.temporary());
            EXPECT_EQ(placeExclusive(file), c.code);
            EXPECT_EQ(file.placed(), c.code == 0);
            if (!c.after.empty()) {
                EXPECT_EQ(contents(path), c.after);
            }
            // The temporary is gone whatever the outcome: placed under the one name, or removed.
            EXPECT_EQ(namesIn(folder.path),
                      c.code == temporaryGone ? std::set<std::string>{} : std::set<std::string>{"plan.json"});
            if (c.code == 0) {
                struct stat info {};
                ASSERT_EQ(::fstat(file.fd(), &info), 0);
                EXPECT_EQ(info.st_nlink, 1u);
            }
        }
}

TEST(PlaceExclusive, OneOfManyRacingProcessesTakesTheName) {
    TemporaryFolder folder;
    const fs::path path = folder / "plan.json";
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(start[1]);
            DurableFile file;
            const std::string mine = std::to_string(::getpid());
            if (createSharedTemporary(path, file) || writeAll(file.fd(), mine.data(), mine.size())) ::_exit(2);
            char byte;
            (void)::read(start[0], &byte, 1);  // all at once, when the parent closes its end
            const int code = placeExclusive(file);
            ::_exit(code == 0 ? 0 : code == EEXIST ? 1 : 2);
        }
        children.push_back(child);
    }
    ::close(start[0]);
    ::close(start[1]);
    std::vector<pid_t> winners;
    for (const pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 2);
        if (WEXITSTATUS(status) == 0) winners.push_back(child);
    }
    ASSERT_EQ(winners.size(), 1u);
    EXPECT_EQ(contents(path), std::to_string(winners[0]));
    EXPECT_EQ(namesIn(folder.path), std::set<std::string>{"plan.json"});
}

TEST(RemoveAbandoned, TakesSharedTemporariesOnlyOfGoneProcessesOfThisHost) {
    TemporaryFolder folder;
    // A writer killed half-way through leaves its shared temporary as createSharedTemporary named it.
    const pid_t killed = ::fork();
    if (killed == 0) {
        DurableFile file;
        if (createSharedTemporary(folder / "000004.nut", file) != 0) ::_exit(1);
        ::_exit(0);  // no destructors: the temporary stays
    }
    int status = 0;
    ::waitpid(killed, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string killedOne =
        ".000004.nut.tmp." + processTag().substr(0, processTag().rfind('.') + 1) + std::to_string(killed);
    ASSERT_TRUE(fs::exists(folder / killedOne));

    const std::string tag = processTag(), host = tag.substr(0, tag.rfind('.'));
    const std::string dead = host + "." + std::to_string(deadProcess());
    struct Case {
        std::string name;
        bool removed;
    };
    const Case cases[] = {
        {".000001.nut.tmp." + dead, true},
        {"000002.json.tmp." + dead, true},  // without the dot, as older work folders hold them
        {".000003.nut.tmp." + host + "." + std::to_string(::getppid()), false},     // its writer is running
        {".000003.json.tmp." + tag, false},                                         // this process's own
        {".000001.nut.tmp.other-host." + dead.substr(dead.rfind('.') + 1), false},  // no process of here
        {".notes.txt.tmp." + dead, false},                                          // not one of ours
        {".000001.nut.tmp.bad_host." + dead.substr(dead.rfind('.') + 1), false},    // no tag that we make
        {".000001.nut.tmp" + dead.substr(dead.rfind('.')), false},
        {".tmp." + dead, false},
        {"000001.nut", false},
    };
    for (const auto& c : cases) std::ofstream(folder / c.name) << "half a segment";
    fs::create_directory(folder / (".000005.nut.tmp." + dead));  // a folder is never removed

    ScopedSync sync;
    removeAbandoned(folder.path, [](const std::string& name) { return name.rfind("0000", 0) == 0; });

    std::set<std::string> expected{".000005.nut.tmp." + dead};
    for (const auto& c : cases)
        if (!c.removed) expected.insert(c.name);
    EXPECT_EQ(namesIn(folder.path), expected);
    ASSERT_EQ(sync->seen.size(), 1u);
    EXPECT_TRUE(sync->seen[0].folder);
    EXPECT_FALSE(processGone(tag));
    EXPECT_TRUE(processGone(dead));
    EXPECT_FALSE(processGone("other-host" + dead.substr(dead.rfind('.'))));
}

TEST(SyncFolder, LeavesAFolderToTheSystemOnlyWhereItCannotBeSynced) {
    TemporaryFolder folder;
    struct Case {
        int failure, reported;
    };
    for (const Case c : {Case{0, 0}, {EIO, EIO}, {EINVAL, 0}, {EROFS, 0}}) {
        SCOPED_TRACE(c.failure);
        ScopedSync sync;
        sync->failing = [&](int) { return c.failure; };
        EXPECT_EQ(syncFolder(folder.path), c.reported);
    }
    EXPECT_EQ(syncFolder(folder / "missing"), ENOENT);
}

// The syncs seen, as indexes into the files made (by identity), -1 for the folder.
std::vector<int> syncsOf(const RecordingSync& sync, const std::vector<std::pair<dev_t, ino_t>>& files) {
    std::vector<int> order;
    for (const auto& seen : sync.seen) {
        if (seen.folder) {
            order.push_back(-1);
            continue;
        }
        const auto at = std::find(files.begin(), files.end(), std::pair{seen.device, seen.inode});
        order.push_back(at == files.end() ? -2 : static_cast<int>(at - files.begin()));
    }
    return order;
}

TEST(Unsynced, SyncsThroughTheDescriptorsItKeepsAndTheFolderLast) {
    TemporaryFolder folder;
    ScopedSync sync;
    Unsynced unsynced(folder.path, 2);
    std::vector<std::pair<dev_t, ino_t>> files;
    std::vector<Descriptor> alive;  // so that no removed file's inode is taken by the next one
    std::filesystem::path failed;
    for (int i = 0; i < 5; ++i) {
        const fs::path path = folder / ("picture_" + std::to_string(i) + ".png");
        DurableFile file = written(path, "picture " + std::to_string(i));
        ASSERT_EQ(place(file), 0);
        files.push_back(identityOf(path));
        ASSERT_EQ(unsynced.add(std::move(file), failed), 0);
        EXPECT_LE(unsynced.kept(), 2u);
        // The reader takes each away as soon as it is there: the syncs do not need the names.
        alive.emplace_back(::open(path.c_str(), O_RDONLY));
        if (i % 2 == 0)
            fs::rename(path, folder / ("taken_" + std::to_string(i)));
        else
            fs::remove(path);
    }
    // Beyond two, the oldest was synced as each came; the rest wait for the end.
    EXPECT_EQ(syncsOf(*sync.sync, files), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(unsynced.last(), folder / "picture_4.png");
    ASSERT_EQ(unsynced.sync(failed), 0);
    EXPECT_EQ(syncsOf(*sync.sync, files), (std::vector<int>{0, 1, 2, 3, 4, -1}));
    EXPECT_EQ(unsynced.kept(), 0u);
}

TEST(Unsynced, NamesWhatFailedToSync) {
    struct Case {
        const char* name;
        std::size_t most;
        int failing;       // the file whose sync fails, -1 the folder
        bool whileAdding;  // the failure comes from add, which makes room
        std::vector<int> syncs;
    };
    const Case cases[] = {
        {"a file at the end", 8, 1, false, {0, 1}},
        {"the folder", 8, -1, false, {0, 1, 2, -1}},
        {"a file making room", 1, 1, true, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        ScopedSync sync;
        Unsynced unsynced(folder.path, c.most);
        std::vector<std::pair<dev_t, ino_t>> files;
        sync->failing = [&](int fd) {
            if (c.failing < 0) return RecordingSync::isFolder(fd) ? EIO : 0;
            return RecordingSync::is(fd, folder / ("picture_" + std::to_string(c.failing) + ".png")) ? EIO : 0;
        };
        std::filesystem::path failed;
        int code = 0;
        for (int i = 0; i < 3 && !code; ++i) {
            const fs::path path = folder / ("picture_" + std::to_string(i) + ".png");
            DurableFile file = written(path, "picture");
            ASSERT_EQ(place(file), 0);
            files.push_back(identityOf(path));
            code = unsynced.add(std::move(file), failed);
        }
        EXPECT_EQ(code != 0, c.whileAdding);
        if (!code) code = unsynced.sync(failed);
        EXPECT_EQ(code, EIO);
        EXPECT_EQ(failed, c.failing < 0 ? folder.path : folder / ("picture_" + std::to_string(c.failing) + ".png"));
        EXPECT_EQ(syncsOf(*sync.sync, files), c.syncs);
    }
}

}  // namespace
