#pragma once
// Runs tarnvel-upscale-video as a child, as a person or a script would, with a model store of the test's.
#include <signal.h>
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
#include "support/run.h"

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
    RunResult ran = runProgram(executable, arguments, environment, onLine, onStart);
    return {std::move(ran.out), std::move(ran.err), ran.status};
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
