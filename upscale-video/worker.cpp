/*
 * Finds the worker program and runs it as a child process for one job, turning the lines of its
 * standard output into JSON events. Events reach the callback on the thread that called runWorker,
 * which reads both of the child's pipes in one loop until they close. Once the child has started,
 * every way out of that loop goes through endWorker, so the child is reaped before runWorker
 * returns or throws. A run counts as a success only with exit status 0, a "done" event and no
 * unfinished line left over.
 */
#include "upscale-video/worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "upscale-video/status.h"

extern char** environ;

namespace video {

namespace {

constexpr const char* workerName = "tarnvel-video-upscaler";
constexpr std::size_t longestLine = 1 << 16;  // the worker's events are short; more is not an event

// The pid of the child from its start until endWorker has reaped it, otherwise 0. There is one
// slot for the whole process, so two runs must not overlap.
std::atomic<pid_t> running{0};

// A folder can pass the X_OK test as well, hence the check for a regular file. stat follows links,
// so a link to an executable counts.
bool executable(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Owns both ends, fd[0] for reading and fd[1] for writing. Because of O_CLOEXEC the child keeps
// only the copies made for its standard streams.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (::pipe2(fd, O_CLOEXEC) != 0)
            throw Stop{std::string("Could not make a pipe for the worker: ") + std::strerror(errno) + ".",
                       internalError};
    }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    // The -1 keeps the destructor from closing the number again, when it may already belong to
    // another file.
    void closeEnd(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
};

// The child's status, waited for; the worker is asked to end with SIGTERM first, and killed when it
// has not ended within a few seconds.
int endWorker(pid_t pid, bool ask) {
    if (ask) ::kill(pid, SIGTERM);
    int status = 0;
    // When asking, waitpid returns 0 while the child still runs, and each such pass sleeps 10 ms,
    // so pass 500 comes after about 5 s. The test is for equality, so SIGKILL is sent once and the
    // loop goes on to reap the child. Without asking, waitpid blocks and only EINTR repeats the
    // loop.
    for (int waited = 0;; ++waited) {
        const pid_t got = ::waitpid(pid, &status, ask ? WNOHANG : 0);
        if (got == pid) break;
        if (got < 0 && errno != EINTR) break;
        if (got == 0) {
            if (waited == 500) ::kill(pid, SIGKILL);  // 5 s
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    running = 0;
    return status;
}

// Text without a newline is taken whole, since substr accepts npos as a length.
std::string firstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

}  // namespace

pid_t runningWorker() { return running; }

// The folder of this program's own executable comes first, then the PATH folders in order.
std::filesystem::path findWorker() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path beside = self.parent_path() / workerName;
        if (executable(beside)) return beside;
    }
    if (const char* path = std::getenv("PATH")) {
        std::string folders = path;
        // With "a:b", start goes 0, 2, 4 and the loop ends, as 4 is past the size of 3. The <=
        // lets a trailing colon yield one last empty entry, which is skipped.
        for (std::size_t start = 0; start <= folders.size();) {
            std::size_t end = folders.find(':', start);
            if (end == std::string::npos) end = folders.size();
            const std::string folder = folders.substr(start, end - start);
            // An empty entry would mean the current folder: never taken, as a shell's PATH does not need it.
            if (!folder.empty() && executable(std::filesystem::path(folder) / workerName))
                return std::filesystem::path(folder) / workerName;
            start = end + 1;
        }
    }
    throw Stop{std::string(workerName) + " was not found beside this program" +
                   (error ? std::string() : " (" + self.parent_path().string() + ")") + " or on PATH.",
               workerError};
}

void runWorker(const std::filesystem::path& executable, const WorkerJob& job,
               const std::function<void(const nlohmann::json&)>& onEvent, const std::function<bool()>& stopping) {
    std::vector<std::string> arguments = {executable.string(), "upscale",
                                          "--input",           job.input.string(),
                                          "--output",          job.output.string(),
                                          "--frames",          std::to_string(job.frames),
                                          "--width",           std::to_string(job.width),
                                          "--height",          std::to_string(job.height),
                                          "--model",           job.model};
    // These pointers lead into the strings of arguments, which must stay unchanged until the
    // spawn.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    Pipe out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
    // The worker's signal mask is empty whichever thread starts it; the signals this program catches are
    // back to their defaults in it, and those ignored by whoever started this program stay ignored.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so the message uses spawned and not errno.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        throw Stop{"Could not start " + executable.string() + ": " + std::strerror(spawned) + ".", workerError};
    running = pid;
    // While this process held a write end open, read would never report the end of the output and
    // the loop below would not finish.
    out.closeEnd(1);
    err.closeEnd(1);

    std::string lines, errors;
    bool done = false;
    try {
        pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
        std::string* sinks[2] = {&lines, &errors};
        while (fds[0].fd >= 0 || fds[1].fd >= 0) {
            if (stopping()) throw Stop{"Interrupted.", interrupted};
            // The 100 ms limit lets stopping be asked again even when the worker is silent.
            const int ready = ::poll(fds, 2, 100);
            if (ready < 0 && errno != EINTR)
                throw Stop{std::string("Could not read the worker's output: ") + std::strerror(errno) + ".",
                           internalError};
            for (int i = 0; i < 2 && ready > 0; ++i) {
                // A hang-up is read too: data may still be in the pipe, and only a read of 0 bytes
                // marks its end.
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buffer[65536];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    // Further error output is still read but dropped, because a full pipe would
                    // block the worker.
                    if (i == 1 && errors.size() > longestLine) continue;  // only its first line is shown
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    // poll skips negative descriptors, and the loop ends once both are -1.
                    fds[i].fd = -1;  // closed with its Pipe
                }
            }
            // One read may bring several events or part of one; an unfinished line stays in lines
            // until the rest arrives.
            for (std::size_t end; (end = lines.find('\n')) != std::string::npos; lines.erase(0, end + 1)) {
                const std::string line = lines.substr(0, end);
                // With false as the last argument, bad JSON gives a discarded value instead of an
                // exception.
                nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
                if (event.is_discarded() || !event.is_object() || !event.contains("event") ||
                    !event["event"].is_string())
                    throw Stop{"The worker wrote a line that is not an event: " + line.substr(0, 200), workerError};
                if (event["event"].get<std::string>() == "done") done = true;
                onEvent(event);
                if (stopping()) throw Stop{"Interrupted.", interrupted};
            }
            if (lines.size() > longestLine)
                throw Stop{"The worker wrote a line that is not an event: " + lines.substr(0, 200), workerError};
        }
    } catch (...) {
        // Exceptions thrown by onEvent land here too, so a callback can end the worker by
        // throwing.
        endWorker(pid, true);
        throw;
    }

    const int status = endWorker(pid, false);
    // Comes before the status checks, so that a worker ended by the same Ctrl-C is reported as an
    // interruption and not as a failure.
    if (stopping()) throw Stop{"Interrupted.", interrupted};
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && done && lines.empty()) return;
    const std::string said = firstLine(errors);
    if (WIFSIGNALED(status))
        throw Stop{"The worker was ended by signal " + std::to_string(WTERMSIG(status)) +
                       (said.empty() ? std::string(".") : ": " + said),
                   workerError};
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 0)
        throw Stop{lines.empty() ? "The worker ended before it had finished its job."
                                 : "The worker ended in the middle of a line: " + lines.substr(0, 200),
                   workerError};
    // Its status 5 is a picture it could not create or write: the disk, which a rerun can get past.
    throw Stop{"The worker failed with status " + std::to_string(code) +
                   (said.empty() ? std::string(" and said nothing.") : ": " + said),
               code == 5 ? diskError : workerError};
}

}  // namespace video
