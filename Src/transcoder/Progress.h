// Progress reports and the stream mapping of a running task.
#pragma once

#include <cstdint>

class TCustomFFmpeg;

// ATimestamp: last muxed timestamp in microseconds (AV_NOPTS_VALUE when
// none); ANow, AStartTime: monotonic microseconds.
void ReportProgress(TCustomFFmpeg* Task, bool AIsLast, int64_t ATimestamp, int64_t ANow, int64_t AStartTime);
void LogStreamMapping(TCustomFFmpeg* Task);
