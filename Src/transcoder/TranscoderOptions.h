// The task's option table and its help output.
#pragma once

class TCustomFFmpeg;
class TObject;

inline constexpr int TranscoderOptionRows = 155;

// Fills Task->OptionTable: the common rows, the transcoder's rows, the end
// row; task rows point into this task.
void BuildOptionTable(TCustomFFmpeg* Task);
void ShowEncoderUsage();
// The help routine of FileOptions (TShowHelpRoutine); Owner is the task.
void ShowEncoderHelp(TObject* Owner, const char* Topic, const char* Param);
