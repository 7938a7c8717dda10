#pragma once
// The upscale command, from its options to its last picture.
#include "cli/command.h"

// Throws a Failure, or the platform's Error when the processing session cannot start.
void upscale(const UpscaleCommand& command);
