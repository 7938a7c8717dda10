// Entry: the command, and the single way out for every failure.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "cli/command.h"
#include "cli/failure.h"
#include "pipeline/upscale.h"
#include "platform/error.h"
#include "platform/files/files.h"
#include "platform/superres/superres.h"
#include "platform/video/video.h"
#include "scaler/check.h"

namespace {

// One write of the line; then the process ends at once, without running destructors, because a
// scaler thread may still be busy with a picture the worker gave up on.
[[noreturn]] void failureExit(const std::string& message, int status) {
    const std::string line = message + "\n";
    (void)platform::files::writeAll(STDERR_FILENO, line.data(), line.size());
    std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that has gone away must not end the process; failed writes go unreported.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        const Command chosen = command(arguments);
        platform::superres::installScalers();
        if (const auto* job = std::get_if<UpscaleCommand>(&chosen))
            upscale(*job);
        else
            check(std::get<CheckCommand>(chosen).model);
        return 0;
    } catch (const Failure& failure) {
        failureExit(failure.message, failure.code);
    } catch (const platform::Error& error) {
        failureExit(error.description, 1);
    } catch (const std::exception& error) {
        failureExit(error.what(), 1);
    }
}
