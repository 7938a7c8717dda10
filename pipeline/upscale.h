#pragma once
// The upscale command, from its options to its last picture.
#include <string>
#include <vector>

// Throws a Failure, or the platform's Error when the processing session cannot start.
void upscale(const std::vector<std::string>& arguments);
