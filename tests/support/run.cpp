/*
 * Spawns a program with its output and errors on two pipes, and gathers both until each closes.
 * One poll loop serves both pipes, because a child blocked on a full pipe that nobody reads would
 * never finish. Complete lines go to the caller from inside that loop, so a slow callback also
 * delays the draining. The child is reaped only after both pipes have ended.
 */
#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

RunResult runProgram(const std::string& executable, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment,
                     const std::function<void(const std::string& line, int pid)>& onLine,
                     const std::function<void(int pid)>& onStart) {
    std::vector<std::string> args{executable};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of args, so args must be complete before this loop and
    // unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // A map keeps one entry per name, so the caller's values replace inherited ones instead of
    // standing beside them as duplicates.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env.erase("TARNVEL_MODEL");  // a developer's own choice of network must not change what tests see
    for (const auto& [k, v] : environment) env[k] = v;
    std::vector<std::string> envEntries;
    for (const auto& [k, v] : env) envEntries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envEntries) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the program; the copies that dup2 makes at
    // 1 and 2 stay open there.
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end, its read end would never report end of file and the
    // loop below would not finish.
    close(out[1]);
    close(err[1]);
    if (onStart) onStart(pid);

    RunResult result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                const std::size_t seen = sinks[i]->size();
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
                // Lines completed by this read: from after the last newline before it.
                if (i == 0 && onLine) {
                    // Example: out held "a\nbc" (seen is 4) and "d\ne" arrives. The search back
                    // from 3 finds the newline at 1, so begin is 2 and onLine gets "bcd"; "e"
                    // waits for its newline. With seen at 0, seen - 1 would wrap round and the
                    // search would cover the new text too. A last line without a newline reaches
                    // only result.out.
                    const std::size_t last = seen == 0 ? std::string::npos : result.out.rfind('\n', seen - 1);
                    std::size_t begin = last == std::string::npos ? 0 : last + 1;
                    for (std::size_t end; (end = result.out.find('\n', begin)) != std::string::npos; begin = end + 1)
                        onLine(result.out.substr(begin, end - begin), pid);
                }
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips a negative descriptor, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

RunResult runWorker(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
                    const std::function<void(const std::string& line)>& onLine) {
    // An empty onLine must not be wrapped: the lambda would count as set, and calling the empty
    // function inside it would throw.
    if (!onLine) return runProgram(TARNVEL_WORKER, arguments, environment);
    return runProgram(TARNVEL_WORKER, arguments, environment, [&](const std::string& line, int) { onLine(line); });
}
