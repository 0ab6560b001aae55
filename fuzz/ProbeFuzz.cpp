// The decoder's open and probe on any file content: the bytes are written to
// a scratch file, opened with LoadFile and questioned with every getter.
// Only the file protocol may be used, so that nothing the content names can
// reach the network.
#include "FFDecode.h"
#include "FFLoad.h"
#include "FuzzSupport.h"

#include <string>

namespace {

std::string InputPath;

void Question(TZAVidivir& D)
{
  TFileStreamInfo File;
  D.GetFileStreamInfo(File);
  std::string Name;
  D.GetFormatName(Name);
  (void)D.GetFileName();
  TVideoStreamInfo Video;
  TAudioStreamInfo Audio;
  D.GetVideoStreamInfo(Video);
  D.GetAudioStreamInfo(Audio);
  // Every index, one past the end and -2 as well.
  for (int I = -2; I <= D.StreamCount(); ++I) {
    D.IsVideoStream(I);
    D.GetVideoStreamInfo(I, Video);
    D.GetAudioStreamInfo(I, Audio);
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  InputPath = FuzzScratchFolder() + "/input";
  FuzzStartUp(DecoderLibs);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  FuzzWriteFile(InputPath, Data, Size);
  TZAVidivir D;
  if (D.LoadFile(InputPath, FuzzDecoderOpenOptions))
    Question(D);
  D.CloseFile();
  Question(D); // closed: every getter reports it
  FuzzResetProcessState();
  return 0;
}
