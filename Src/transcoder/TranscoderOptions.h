// The task's option table (its help output is in TaskOptions.h).
#pragma once

#include "TaskOptions.h"

class TTaskState;

inline constexpr int TranscoderOptionRows = 155;

// Fills Task->OptionTable: the common rows, the transcoder's rows, the end
// row; task rows point into this task.
void BuildOptionTable(TTaskState* Task);
