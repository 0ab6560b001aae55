// Stream copy over a damaged input: the bytes become the input file of a
// whole-file copy into Matroska and of a fast cut into MP4, as the program
// writes them.
#include "FFLoad.h"
#include "FuzzSupport.h"
#include "FuzzTask.h"

#include <string>
#include <vector>

namespace {

constexpr uint32_t BudgetMs = 8000;

const std::vector<std::string> Jobs = {
    "-i in -c copy out.mkv",
    "-ss 0.1 -accurate_seek -i \"in\" -codec copy -avoid_negative_ts 2 -t 0.1  \"cut.mp4\"",
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  FuzzStartUp(EncoderLibs);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  FuzzEnterScratchFolder();
  FuzzResetScratchFolder({});
  FuzzWriteFile("in", Data, Size);
  FuzzRunTasks(Jobs, BudgetMs);
  FuzzResetProcessState();
  return 0;
}
