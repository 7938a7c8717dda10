#pragma once
// The upscale command, from its options to its last picture.
#include "cli/command.h"
#include "pipeline/stages.h"

// Throws a Failure, or the platform's Error when the processing session cannot start. The observer,
// when given, is told of the job once it is set up and of each picture's stages.
void upscale(const UpscaleCommand& command, StageObserver* observer = nullptr);
