/*
 * Brings a network's two files from the source folder into the store, where a file gets its final
 * name only after its size and sum have been checked. installModel makes the folder, takes the
 * lock, looks whether the work is already done, has copy write both files to temporaries and then
 * renames them. copy handles one file and adds to a byte count that both calls share. Failures
 * come back as values, and the first one ends the install.
 */
#include "platform/superres/models/install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/files/durable.h"
#include "platform/files/files.h"
#include "platform/superres/models/sha256.h"
#include "platform/superres/models/store.h"

namespace platform::superres {

namespace {

Error posixError(int code, const std::string& what) {
    return Error{posixErrorDomain, code, what + ": " + files::describe(code) + "."};
}

Error damaged(const ModelFile& file, const std::filesystem::path& source) {
    return Error{modelErrorDomain, modelError::sourceDamaged,
                 "The model file " + file.name + " in " + source.string() + " is damaged."};
}

// Like mkdir -p, with the 0700 that the XDG convention asks for folders it makes.
std::optional<Error> makeFolders(const std::filesystem::path& folder) {
    // The path grows by one part at a time: for /a/b the loop tries /, /a and /a/b, and EEXIST
    // just means that this step is there already.
    std::filesystem::path path;
    for (const auto& part : folder) {
        path /= part;
        if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return posixError(errno, "Could not create the folder " + path.string());
    }
    // mkdir gives EEXIST for a plain file too, so the end of the path is checked to be a folder.
    // stat follows links, so a link to a folder will do.
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return posixError(errno, "Could not use the folder " + folder.string());
    if (!S_ISDIR(info.st_mode)) return posixError(ENOTDIR, "Could not use the folder " + folder.string());
    return std::nullopt;
}

// Leaves the file checked and synced under its temporary name; renaming is up to the caller. done
// runs on over both files: with 10 and 990 bytes of 1000 in total, the first file ends at 0.01 and
// the second goes on from there.
std::optional<Error> copy(const std::filesystem::path& source, const std::filesystem::path& store,
                          const ModelFile& file, files::DurableFile& temporary, std::uint64_t& done,
                          std::uint64_t total, const std::function<void(float)>& progress) {
    const std::filesystem::path from = source / file.name;
    // Non-blocking, so that a pipe in the file's place cannot hold the install up; fstat turns it away.
    const files::Descriptor in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return Error{modelErrorDomain, modelError::sourceMissing,
                         "The model file " + file.name + " is missing from " + source.string() + "."};
        return posixError(errno, "Could not open " + from.string());
    }
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return posixError(errno, "Could not read " + from.string());
    // A wrong size is turned away before a temporary is made or a byte is read.
    if (!S_ISREG(info.st_mode) || std::uint64_t(info.st_size) != file.size) return damaged(file, source);

    // The files helpers return 0 or an error code, which goes straight into posixError.
    if (const int code = files::createTemporary(store / file.name, temporary, 0644))
        return posixError(code, "Could not write to the model store " + store.string());
    // Readable by all whatever the umask.
    if (::fchmod(temporary.fd(), 0644) != 0)
        return posixError(errno, "Could not write " + temporary.temporary().string());

    Sha256 sum;
    std::vector<char> buffer(1 << 16);
    std::uint64_t copied = 0;
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return posixError(errno, "Could not read " + from.string());
        if (got == 0) break;
        copied += std::uint64_t(got);
        // Tested on each block before it is written, so a source that keeps growing cannot fill
        // the disk or keep the loop running.
        if (copied > file.size) return damaged(file, source);  // it grew while we read it
        sum.update(buffer.data(), std::size_t(got));
        if (int code = files::writeAll(temporary.fd(), buffer.data(), std::size_t(got)))
            return posixError(code, "Could not write " + temporary.temporary().string());
        done += std::uint64_t(got);
        progress(float(done) / float(total));
    }
    // The file may also have shrunk since fstat. The sum covers the very bytes that were written,
    // not a second reading of the source.
    if (copied != file.size || sum.hexDigest() != file.sha256) return damaged(file, source);
    // Must come before the rename in installModel, or after a crash the final name could stand for
    // content that had not reached the disk.
    if (const int code = files::syncFile(temporary))
        return posixError(code, "Could not write " + temporary.temporary().string());
    return std::nullopt;
}

}  // namespace

std::optional<Error> installModel(const std::filesystem::path& source,
                                  const std::optional<std::filesystem::path>& store, const ModelFiles& model,
                                  const std::function<void(float)>& progress) {
    if (!store)
        return Error{modelErrorDomain, modelError::noStore,
                     "There is no folder for the model store: neither XDG_DATA_HOME nor the home folder is an "
                     "absolute path."};
    if (auto error = makeFolders(*store)) return error;

    // The lock file stays in the store after the install, because processes exclude each other
    // only while they lock the same file.
    const std::filesystem::path lockPath = lockFile(*store);
    const files::Descriptor lock(
        ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (lock.get() < 0) return posixError(errno, "Could not write to the model store " + store->string());
    struct stat lockInfo {};
    if (::fstat(lock.get(), &lockInfo) != 0 || !S_ISREG(lockInfo.st_mode))
        return posixError(EINVAL, "Could not lock the model store " + store->string());
    // Waits while another install runs; the lock goes with the descriptor, also when the process dies.
    int locked;
    // A signal can interrupt the wait, which is no reason to give up the install.
    while ((locked = ::flock(lock.get(), LOCK_EX)) != 0 && errno == EINTR) {}
    if (locked != 0) return posixError(errno, "Could not lock the model store " + store->string());

    // Asked only once the lock is held, since an answer from before the wait could be out of date.
    if (installed(*store, model)) {  // another install got there first
        progress(1.0f);
        return std::nullopt;
    }
    // Under the lock no other install writes here: every temporary whose writer is gone is a leftover.
    files::removeAbandoned(*store, [](const std::string&) { return true; });

    std::uint64_t done = 0;
    // Neither file is renamed before both copies have passed, so a damaged .bin in the source
    // leaves the store's .param as it was.
    files::DurableFile param, bin;
    if (auto error = copy(source, *store, model.param, param, done, model.bytes(), progress)) return error;
    if (auto error = copy(source, *store, model.bin, bin, done, model.bytes(), progress)) return error;

    for (auto [temporary, file] : {std::pair{&param, &model.param}, std::pair{&bin, &model.bin}}) {
        if (const int code = files::place(*temporary))
            return posixError(code, "Could not write " + temporary->path().string());
        // Done after the rename, which can alter the change time that is part of the file's
        // identity in the store's cache. Remembering the verdict spares the next status check a
        // full read.
        rememberVerified(temporary->fd(), *file);
    }
    // The renames last only once the folder itself is on disk.
    if (const int code = files::syncFolder(*store))
        return posixError(code, "Could not write to the model store " + store->string());
    return std::nullopt;
}

}  // namespace platform::superres
