#pragma once
// The upscale command, from its options to its last picture.
#include "cli/command.h"
#include "pipeline/stages.h"

// Throws a Failure, or the platform's Error when the processing session cannot start. The observer,
// when given, is told of the job once it is set up and of each picture's stages. It first sets the
// process's heap for the job (one heap for all threads, blocks of 1 MB or more mapped on their own):
// call it before any other thread allocates.
void upscale(const UpscaleCommand& command, StageObserver* observer = nullptr);
