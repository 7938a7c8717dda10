#include "cli/emit.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/files/files.h"

std::string eventLine(const Event& event) {
    // nlohmann::json keeps object members in a std::map, so they come out in byte order of the keys;
    // doubles are written in their shortest form that reads back to the same value.
    nlohmann::json object = nlohmann::json::object();
    for (const auto& entry : event) {
        const std::string& key = entry.first;
        // No JSON number holds an infinity or a NaN: it is written as null, which keeps the line valid JSON.
        std::visit([&](const auto& v) { object[key] = v; }, entry.second);
    }
    return object.dump() + "\n";
}

void emit(const Event& event) {
    const std::string line = eventLine(event);
    (void)platform::files::writeAll(STDOUT_FILENO, line.data(), line.size());  // a failure goes unreported
}
