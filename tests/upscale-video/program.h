#pragma once
// Runs tarnvel-upscale-video as a child, as a person or a script would, with a model store of the test's.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "clips.h"

extern char** environ;

namespace program {

// 24 frames of the indexed clip at 128x72, with its sound, B-frames and irregular times: several
// chunks, yet small enough for the worker under the sanitizers on 2 CPUs.
inline std::filesystem::path smallClip(const std::filesystem::path& folder) {
    const std::filesystem::path clip = folder / "small.mkv";
    clips::run("ffmpeg -nostdin -v error -i " + clips::quoted(clips::clip("indexed.mkv")) +
               " -frames:v 24 -vf scale=128:72 -c:v libx264 -bf 3 -g 12 -c:a copy " + clips::quoted(clip));
    return clip;
}

struct Result {
    std::string out, err;
    int status = -1;  // exit status, or 128 + signal
    std::vector<std::string> errLines() const {
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < err.size();) {
            std::size_t end = err.find('\n', at);
            if (end == std::string::npos) end = err.size();
            lines.push_back(err.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }
};

// What a test does while the program runs: it sees each line of standard output as it comes, and may
// signal the program (by its pid) from there.
using OnLine = std::function<void(const std::string& line, pid_t pid)>;

// onStart sees the program's pid as soon as it runs; it stays that program's until run() returns.
inline Result run(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment = {},
                  const OnLine& onLine = {}, const std::string& executable = TARNVEL_UPSCALE_VIDEO,
                  const std::function<void(pid_t)>& onStart = {}) {
    std::vector<std::string> args{executable};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env.erase("TARNVEL_MODEL");
    for (const auto& [k, v] : environment) env[k] = v;
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (onStart) onStart(pid);

    Result result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    std::size_t seen = 0;
    for (int open = 2; open > 0;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
        for (std::size_t end; onLine && (end = result.out.find('\n', seen)) != std::string::npos; seen = end + 1)
            onLine(result.out.substr(seen, end - seen), pid);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Ends every process that was left to this one (a worker whose program was killed), once this process
// is made their reaper with PR_SET_CHILD_SUBREAPER.
inline void endOrphans() {
    const std::string self = std::to_string(getpid());
    DIR* proc = opendir("/proc");
    if (!proc) return;
    std::vector<pid_t> orphans;
    while (dirent* entry = readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        // After ") S " comes the parent's id.
        const std::string rest = text.substr(close + 4);
        if (rest.substr(0, rest.find(' ')) == self) orphans.push_back(std::stoi(name));
    }
    closedir(proc);
    for (pid_t orphan : orphans) {
        kill(orphan, SIGKILL);
        waitpid(orphan, nullptr, 0);
    }
}

}  // namespace program
