/*
 * The constructor saves the old value before it changes anything and the destructor puts it back,
 * so objects nested on one variable must end in reverse order.
 */
#pragma once
// An environment variable set (or, with none, unset) for the life of the object.
#include <stdlib.h>

#include <optional>
#include <string>

struct ScopedEnvironment {
    std::string name;
    std::optional<std::string> saved;
    ScopedEnvironment(std::string variable, std::optional<std::string> value) : name(std::move(variable)) {
        // An unset variable leaves saved empty, unlike one set to "", so the destructor knows to
        // unset it.
        if (const char* old = std::getenv(name.c_str())) saved = old;
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        if (saved)
            ::setenv(name.c_str(), saved->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};
