// The player's two filter graphs: pictures to a format the renderer takes
// (with rotation and the software renderer's crop), sound to signed 16-bit
// samples in the device's layout and rate.
#pragma once

#include "FFHolders.h"

#include <string>
#include <vector>

struct TVideoFilterParams {
  const AVFrame* Frame = nullptr;
  const AVStream* Stream = nullptr; // time base, sample aspect, display matrix
  AVRational FrameRate{0, 0};
  std::vector<int> PixelFormats{AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE}; // ended by AV_PIX_FMT_NONE
  bool ConvertColorspace = true;
  bool AutoRotate = true;
  bool SoftwareRenderer = false; // the SDL hint "SDL_RENDER_DRIVER" reads "software"
  std::string FilterText;        // a custom chain; empty: none
  const AVDictionary* SwsDict = nullptr;
};

struct TAudioFilterParams {
  int SampleRate = 0;
  AVSampleFormat SampleFormat = AV_SAMPLE_FMT_NONE;
  const AVChannelLayout* Layout = nullptr;
  std::string FilterText;
  const AVDictionary* SwrOpts = nullptr;
  int FilterThreads = 0;
  // The device's layout and rate; used when ForceOutput.
  bool ForceOutput = false;
  const AVChannelLayout* TargetLayout = nullptr;
  int TargetRate = 0;
};

// "key=value:..." of a scaler or resampler dictionary; "sws_flags" is
// written "flags". Empty for an empty dictionary.
std::string FilterOptionText(const AVDictionary* Dict, bool RenameSwsFlags);

// Creates FilterName (named "ffplay_" + FilterName) with Args, links its output
// to the input of Last and makes it Last; false on any failure.
bool InsertFilter(AVFilterGraph* Graph, AVFilterContext*& Last, const char* FilterName, const char* Args);

// Source to sink through FilterText (or straight), then configures the graph.
int LinkFilterGraph(AVFilterGraph* Graph, const char* FilterText, AVFilterContext* Source, AVFilterContext* Sink);

// Builds the video graph into Graph (allocated by the caller). 0 or a
// negative error.
int ConfigureVideoFilters(AVFilterGraph* Graph, const TVideoFilterParams& Params, AVFilterContext*& Source,
                          AVFilterContext*& Sink);

// Replaces Graph by a new audio graph. 0 or a negative error (Graph then null).
int ConfigureAudioFilters(TFilterGraphPtr& Graph, const TAudioFilterParams& Params, AVFilterContext*& Source,
                          AVFilterContext*& Sink);

// av_opt_set_int_list through the bound functions: Values ended by Term.
int SetIntListOption(void* Obj, const char* Name, const int* Values, int Term);
