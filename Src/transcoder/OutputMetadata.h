// Metadata, chapters, stream groups, programs, dispositions and forced key
// frames of an output file; called in this order by OpenOutputFile.
#pragma once

struct AVFormatContext;
struct OutputFile;
struct FileOptions;

int CopyMetadataAndChapters(OutputFile* Of, FileOptions* O);
int AddStreamGroups(OutputFile* Of, FileOptions* O);
int AddPrograms(OutputFile* Of, FileOptions* O);
int ApplyMetadataOptions(OutputFile* Of, AVFormatContext* Oc, FileOptions* O);
int SetDispositions(OutputFile* Of, FileOptions* O);
int ProcessForcedKeyFrames(OutputFile* Of, FileOptions* O);
