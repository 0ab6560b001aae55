// The decoder's pictures and sound over a damaged input: the bytes are
// opened with LoadFile, then decoded forwards, sought (by time, byte or
// frame number), stepped between key frames and back by one picture,
// converted to a bitmap, and their sound decoded in two output layouts.
// Every loop is bounded, so an input that never ends still ends here.
#include "Bitmap.h"
#include "FFDecode.h"
#include "FFLoad.h"
#include "FuzzSupport.h"

#include <algorithm>
#include <string>

namespace {

std::string InputPath;

void Pictures(TZAVidivir& D, int64_t Duration, size_t Size)
{
  if (D.SelectVideoStream() < 0)
    return;
  TBitmap Bitmap;
  for (int I = 0; I < 6 && D.Decode(); ++I)
    if (I == 0)
      D.PictureToBitmap(Bitmap);
  const int64_t Middle = Duration / 2;
  struct TStep {
    uint8_t Flags;
    int64_t Time;
  };
  // Two seeks per input, picked by its size (a step back to a key frame
  // costs up to a few dozen seeks): one by time (plain, backward, any frame),
  // one by byte position, frame number or back to the start.
  const TStep ByTime[] = {{0, Middle}, {1, Duration}, {4, Middle / 3}};
  const TStep Other[] = {{2, D.FileSize() / 2}, {8, 3}, {0, 0}};
  for (const TStep& S : {ByTime[Size % 3], Other[Size / 3 % 3]}) {
    if (!D.Seek(S.Flags, S.Time))
      continue;
    D.Decode();
    D.DecodeNextKeyFrame();
    D.DecodePreviousFrame();
    D.DecodePreviousKeyFrame();
    D.DecodePreviousFrame();
  }
  D.PictureToBitmap(Bitmap);
  (void)D.Picture();
}

void Sound(TZAVidivir& D)
{
  if (D.SelectAudioStream() < 0)
    return;
  for (int I = 0; I < 8 && D.DecodeVideoOrAudio(2) == 1; ++I) {
  }
  // Another layout: the resampler is made again.
  D.SetOutputChannels(1);
  D.SetOutputSampleRate(8000);
  D.SetOutputSampleFormat(AV_SAMPLE_FMT_FLTP);
  if (D.Seek(0, 0))
    for (int I = 0; I < 4 && D.DecodeVideoOrAudio(2) == 1; ++I) {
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
  {
    TZAVidivir D;
    if (D.LoadFile(InputPath, FuzzDecoderOpenOptions)) {
      const AVFormatContext* C = D.FormatContext();
      const int64_t Duration = C->duration > 0 ? std::min<int64_t>(C->duration, 3600 * int64_t(AV_TIME_BASE)) : AV_TIME_BASE;
      Pictures(D, Duration, Size);
      Sound(D);
      // Both kinds interleaved from where the sound left off.
      for (int I = 0; I < 8 && D.DecodeVideoOrAudio(0) != 2; ++I) {
      }
    }
  }
  FuzzResetProcessState();
  return 0;
}
