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

// Runs a program with these arguments (without its own name) and this process's environment less
// TARNVEL_MODEL; environment entries replace or add variables. Its standard input is /dev/null. onStart
// sees its pid as soon as it runs (the pid stays the program's until this returns); onLine sees each
// line of standard output, without its newline, as soon as it has come, with that pid.
RunResult runProgram(const std::string& executable, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment,
                     const std::function<void(const std::string& line, int pid)>& onLine = {},
                     const std::function<void(int pid)>& onStart = {});

// Runs the worker with these arguments and this process's environment less TARNVEL_MODEL;
// environment entries replace or add variables. onLine, when given, sees each line of standard output
// (without its newline) as soon as it has come, while the worker goes on, as a caller following its events.
RunResult runWorker(const std::vector<std::string>& arguments,
                    const std::map<std::string, std::string>& environment = {},
                    const std::function<void(const std::string& line)>& onLine = {});
