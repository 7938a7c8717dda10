#pragma once
// Runs the real worker binary and collects what it printed and its exit status.
#include <functional>
#include <map>
#include <string>
#include <vector>

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal
};

// Runs the worker with these arguments and this process's environment less TARNVEL_MODEL;
// environment entries replace or add variables. onLine, when given, sees each line of standard output
// (without its newline) as soon as it has come, while the worker goes on, as a caller following its events.
RunResult runWorker(const std::vector<std::string>& arguments,
                    const std::map<std::string, std::string>& environment = {},
                    const std::function<void(const std::string& line)>& onLine = {});
