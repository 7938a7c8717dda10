// Entry: dispatch on the command word, and the single way out for every failure.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "main/failure.h"
#include "pipeline/upscale.h"
#include "platform/error.h"
#include "platform/files/files.h"
#include "platform/superres/superres.h"
#include "platform/video/video.h"
#include "scaler/check.h"

namespace {

const char* const usage =
    "Usage: tarnvel-video-upscaler check | upscale --input <dir> --output <dir> --frames <n> --width <w> "
    "--height <h>";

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
        if (arguments.empty()) throw Failure{usage, 2};
        if (arguments[0] == "check") {
            platform::superres::installScalers();
            check();
            return 0;
        }
        if (arguments[0] == "upscale") {
            platform::superres::installScalers();
            upscale(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
            return 0;
        }
        throw Failure{usage, 2};
    } catch (const Failure& failure) {
        failureExit(failure.message, failure.code);
    } catch (const platform::Error& error) {
        failureExit(error.description, 1);
    } catch (const std::exception& error) {
        failureExit(error.what(), 1);
    }
}
