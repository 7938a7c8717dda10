#include "main/emit.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

std::string eventLine(const Event& event) {
    // nlohmann::json keeps object members in a std::map, so they come out in byte order of the keys;
    // doubles are written in their shortest form that reads back to the same value.
    nlohmann::json object = nlohmann::json::object();
    for (const auto& entry : event) {
        const std::string& key = entry.first;
        std::visit(
            [&](const auto& v) {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, double>) {
                    if (!std::isfinite(v)) std::abort();  // no JSON number holds it: a programming error
                }
                object[key] = v;
            },
            entry.second);
    }
    return object.dump() + "\n";
}

void emit(const Event& event) {
    const std::string line = eventLine(event);
    const char* bytes = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t written = ::write(STDOUT_FILENO, bytes, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes += written;
        left -= static_cast<std::size_t>(written);
    }
}
