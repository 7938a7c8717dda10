/*
 * Builds picture file names; an index above 999999 simply takes more digits.
 */
#include "pipeline/job.h"

#include <cstdio>

std::string pictureName(const std::string& word, std::int64_t index) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%06lld", static_cast<long long>(index));
    return word + "_" + digits + ".png";
}
