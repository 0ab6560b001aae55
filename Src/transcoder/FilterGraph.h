// Creating, binding and configuring the filter graphs of a task: the set-up
// of the graphs (the records are in FilterGraphRecords.h). Layout rules: see
// README.md.
#pragma once

#include "FFHolders.h"
#include "FilterGraphRecords.h"
#include "InputRecords.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/channel_layout.h>
}

struct Scheduler;
struct FilterGraph;
struct OutputStream;
struct InputStream;
struct FilterGraphThread;
class TTaskState;

int CreateFilterGraph(TTaskState* Task, FilterGraph** Out, const std::string& Desc, Scheduler* Sch);
int CreateSimpleFilterGraph(TTaskState* Task, InputStream* Ist, OutputStream* Ost, int EncIndex, Scheduler* Sch,
                            const std::string& Desc);
int BindFilterGraph(TTaskState* Task, FilterGraph* Fg);
int BindOutputFilter(TTaskState* Task, OutputFilter* Ofilter, OutputStream* Ost, int EncIndex);
int ConfigureFilterGraph(TTaskState* Task, FilterGraph* Fg, FilterGraphThread* Fgt);
// Frees the graph (nil allowed) and clears the reference.
void FreeFilterGraph(std::unique_ptr<FilterGraph>& Fg);

const AVClass* FilterGraphClass();
