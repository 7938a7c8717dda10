#pragma once
// Durable files: a file written whole under a temporary name beside its final one, renamed into place, and
// synced to the disk through the descriptor that wrote it; and the temporaries that killed writers left behind,
// removed. Each call that can fail returns 0, temporaryGone (platform/files/files.h) or the errno of the failed
// call.
//
// Temporaries come in two kinds. A local one (createTemporary) holds a lock, which tells a live writer from a
// dead one whatever the process ids say. A shared one (createSharedTemporary) is for folders that processes on
// several hosts write (NFS), where a lock may hold on one host only and a process id means nothing beyond its
// host: it takes no lock, and its name says which host and process write it.
#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files/files.h"

namespace platform::files {

// The system's fsync, installed like the clocks of platform/timing, so that tests can see every sync and fail
// any of them. main leaves the system's in place.
class Sync {
public:
    virtual ~Sync() = default;
    // 0 once the contents and attributes of the descriptor's file, or the names in its folder, are on the disk;
    // else the errno of the failure.
    virtual int toDisk(int fd) = 0;
};
std::shared_ptr<Sync> systemSync();
// The installed one outlives the static objects, so that a download thread still running at exit may sync.
void install(std::shared_ptr<Sync> sync);
Sync& sync();  // the installed one; the system's until another is installed

// A file of ours under a temporary name beside its final one, then, once placed, under that name. Move-only:
// it closes its descriptor when it goes, and removes the temporary unless it was placed.
class DurableFile {
public:
    DurableFile() = default;
    DurableFile(DurableFile&& other) noexcept;
    DurableFile& operator=(DurableFile&& other) noexcept;
    ~DurableFile();

    int fd() const { return fd_.get(); }                         // open for writing; -1 for none
    const std::filesystem::path& path() const { return path_; }  // the final name
    const std::filesystem::path& temporary() const { return temporary_; }
    bool placed() const { return placed_; }

private:
    friend int createTemporary(const std::filesystem::path& path, DurableFile& file, mode_t mode);
    friend int createSharedTemporary(const std::filesystem::path& path, DurableFile& file, mode_t mode);
    friend int place(DurableFile& file);
    friend int placeExclusive(DurableFile& file);
    void abandon() noexcept;  // closes it and removes the temporary, if that is still ours

    Descriptor fd_;
    std::filesystem::path path_, temporary_;
    bool placed_ = false;
};

// Makes a new, empty local temporary beside path (in its folder), ".NAME.PID.COUNTER.RANDOM.tmp" for the final
// name NAME, that no other writer uses, open for writing with mode less the umask. Its lock (flock) is held for as
// long as it is open, so that removeAbandoned can tell it from the leftover of a writer that died, even where
// the writer's process id cannot be seen; a file system that refuses the lock fails the call.
int createTemporary(const std::filesystem::path& path, DurableFile& file, mode_t mode = 0666);

// "HOST.PID" of this process: its host's name (letters, digits and '-', every other character made '-') and its
// process id. Shared temporaries carry it, and so may other names of this process in a shared folder.
std::string processTag();

// Whether tag ("HOST.PID", as processTag makes it) names a process of this host that has ended. Another host's
// process cannot be seen from here, so its names are never taken for abandoned; nor are this process's own.
bool processGone(std::string_view tag);

// Makes a new, empty shared temporary beside path, ".NAME.tmp.HOST.PID" for the final name NAME, open for writing
// with mode less the umask, and without a lock. Only this process makes that name, so one that is there already
// is the leftover of an earlier process of this id on this host (ids come round, hosts restart) and is replaced.
// A process writes one shared temporary at a time for each final name.
int createSharedTemporary(const std::filesystem::path& path, DurableFile& file, mode_t mode = 0666);

// Puts the written temporary in place under its final name, so that every reader sees the whole new file there.
// First the file is flushed (a network file system reports failed writes when a descriptor is closed) and found
// to be still the temporary at its name: temporaryGone when another process removed it or put another file
// there. On failure the temporary is removed (when it is still ours) and the final name is left as it was.
// The descriptor stays open: the file is still reached through it once its name is its reader's.
int place(DurableFile& file);

// The same, but only where nothing has the final name yet: EEXIST when something has, which is then left as it
// is, also when another process placed it a moment before. The file takes its name by a hard link, which is
// atomic on NFS too; a link whose reply NFS lost is found made by the temporary's count of links. Where the file
// system has no hard links, the name is looked at and the file renamed to it when it is free, which two
// processes racing for the name may both pass.
int placeExclusive(DurableFile& file);

// Starts the disk's writing of the file's contents and returns without waiting: a hint, which cannot fail.
void startWriteBack(const DurableFile& file);

// Waits until the file's contents are on the disk, through the installed Sync.
int syncFile(const DurableFile& file);

// Waits until the names in the open folder fd are on the disk, renames included. A file system that cannot sync
// folders (EINVAL, EROFS) leaves them to its own writing: 0.
int syncFolder(int fd);
// The same for a folder that is opened for it. One that cannot be opened for reading (write and search
// permission only) is left to the system's own writing too.
int syncFolder(const std::filesystem::path& folder);

// Removes the temporaries in folder that createTemporary or createSharedTemporary made for a final name that
// `ours` accepts, once their writer is gone. A local temporary's writer is gone when its process id runs nowhere
// this process can see and nobody holds the file's lock; a shared one's when processGone says so of its tag (so
// another host's temporaries stay). Shared temporaries are also recognised without their leading dot, as work
// folders of earlier versions hold them. Every other file stays, folders too, and so does the temporary of a
// writer that is still running. The folder is synced when anything was removed. A folder that cannot be listed
// is left alone.
void removeAbandoned(const std::filesystem::path& folder, const std::function<bool(const std::string&)>& ours);

// How many files Unsynced keeps open unless told: a quarter of the process's limit on open files, from 16 to
// 1024.
std::size_t filesToKeepOpen();

// Files placed in one folder whose sync is left for later, when it waits only for what the system has not
// written back meanwhile. Each is kept open, so that its sync goes through its descriptor and never again
// through its name, which its reader may have moved, removed or given to another file by then. At most `most`
// are kept: beyond that the oldest is synced and closed as the next comes.
class Unsynced {
public:
    // The folder is opened now, so that its sync too goes through a descriptor held from the start; one that
    // cannot be opened for reading is left to the system's own writing.
    explicit Unsynced(const std::filesystem::path& folder, std::size_t most = filesToKeepOpen());

    // Keeps a placed file of the folder for the sync. When `most` are kept already, the oldest is synced and
    // closed first; when that sync fails, its final name is put in failed.
    int add(DurableFile file, std::filesystem::path& failed);
    // Starts the disk's writing of the file added last, without waiting for it.
    void startWriteBack() const;
    // Syncs every file kept, oldest first, closing each, then the folder, and keeps nothing more. On a failure
    // the failed file's final name, or the folder, is put in failed, and the files after it stay unsynced.
    int sync(std::filesystem::path& failed);

    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& last() const { return last_; }  // the final name of the file added last
    std::size_t kept() const { return kept_.size(); }

private:
    std::filesystem::path folder_, last_;
    Descriptor folderFd_;
    int folderError_ = 0;  // why the folder could not be opened, when it was not refused for want of permission
    std::size_t most_;
    std::deque<DurableFile> kept_;
};

}  // namespace platform::files
