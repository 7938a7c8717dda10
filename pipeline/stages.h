#pragma once
// The stages of a picture's way through the frame loop, and an observer of them: how a bench times
// the loop that the worker runs, rather than a copy of it.
#include <cstdint>

#include "pipeline/job.h"

enum class Stage { read, turn, fill, scaler, readBack, turnBack, resample, write, sync };

class StageObserver {
public:
    virtual ~StageObserver() = default;
    // The job is set up, with its factor; its start event has been sent.
    virtual void started(const Job& job) = 0;
    // Picture index begins: it is about to be read.
    virtual void picture(std::int64_t index) = 0;
    // The current picture has passed the stage. Turn and turn back are passed by sideways jobs only,
    // resample by the others; every other stage by every picture, in the order of the enumeration.
    // Sync is the job's, once, after the last picture's write: all of them are on the disk.
    virtual void passed(Stage stage) = 0;
};
