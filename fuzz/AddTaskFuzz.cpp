// The transcoder on any argument string: AddTask parses it (opening inputs
// and outputs), StartTask runs it to its end, over one small fixture in the
// scratch folder. Texts that could read or write anything outside the
// scratch folder are skipped; the folder is emptied and the fixture written
// again before every input, so that one input never changes the next.
#include "FFLoad.h"
#include "FuzzSupport.h"
#include "FuzzTask.h"
#include "MediaFixture.h"

#include <string>
#include <utility>
#include <vector>

namespace {

// Longer than any job over the fixture takes; longer jobs are stopped.
constexpr uint32_t BudgetMs = 8000;

using TFiles = std::vector<std::pair<std::string, std::string>>;

// "in.mp4": 2 s of 160x120 H.264 with B-frames at 25 per second, AAC sound;
// "list.txt": a concat list of it twice.
TFiles MakeFiles()
{
  TFixtureRecipe R = FixtureRecipe(TFixtureKind::H264AacMp4);
  R.Width = 160;
  R.Height = 120;
  R.Seconds = 2.0;
  R.Gop = 12;
  R.SampleRate = 22050;
  R.Channels = 1;
  return {{"in.mp4", FuzzFixtureBytes(R)}, {"list.txt", "file 'in.mp4'\nfile 'in.mp4'\n"}};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  FuzzStartUp(EncoderLibs);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  FuzzEnterScratchFolder();
  static const TFiles Files = MakeFiles();
  const std::string Text = FuzzText(Data, Size);
  if (FuzzTaskReachesOutside(Text) || FuzzShowsCatalogue(FuzzSplit(Text)))
    return -1; // not added to the corpus
  FuzzResetScratchFolder(Files);
  FuzzRunTasks({Text}, BudgetMs);
  FuzzResetProcessState();
  return 0;
}
