// Option lookup on arbitrary argument lists: either a value or the Failure of the command line, nothing else.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/failure.h"
#include "cli/option.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Zero bytes split the input into arguments.
    std::vector<std::string> arguments(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.emplace_back();
        } else {
            arguments.back().push_back(static_cast<char>(data[i]));
        }
    }
    for (const char* name : {"--input", "--frames"}) {
        try {
            std::int64_t value = positive(arguments, name);
            if (value < 1) std::abort();
        } catch (const Failure& failure) {
            if (failure.code != 2) std::abort();
        }
    }
    return 0;
}
