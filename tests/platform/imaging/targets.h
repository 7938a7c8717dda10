#pragma once
// Runs a check once on every Highway target compiled in, supported by this machine and allowed by
// the process's instruction-set limit.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include "platform/cpu/isa.h"

#include <cstdint>
#include <vector>

template <class Check>
void onEveryTarget(Check check) {
    platform::cpu::limitHighway();
    hwy::SetSupportedTargetsForTest(0);
    const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
    for (std::int64_t target : targets) {
        SCOPED_TRACE(hwy::TargetName(target));
        hwy::SetSupportedTargetsForTest(target);
        check();
    }
    hwy::SetSupportedTargetsForTest(0);
}
