#pragma once
#include <gtest/gtest.h>

#include <functional>

#include "cli/failure.h"

// The Failure that the call throws; a test failure when it throws nothing.
inline Failure failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Failure& failure) {
        return failure;
    }
    ADD_FAILURE() << "no Failure was thrown";
    return Failure{"", -1};
}
