// The base of every engine component, and the declarations the components
// share.
#pragma once

#include "Classes.h"
#include "MyUtils.h"

#include <cstdint>
#include <functional>
#include <string>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVFormatContext;
struct TAVPicture;
class TBitmap;

class TFFBaseComponent : public TComponent {
public:
  explicit TFFBaseComponent(TComponent* AOwner = nullptr) : FOwner(AOwner) {}

  TComponent* Owner() const { return FOwner; }

  std::string About;
  static constexpr const char* Version = "10.5a";

  int ReadTimeout() const { return FReadTimeout; }
  virtual void SetReadTimeout(int Milliseconds) { FReadTimeout = Milliseconds; }
  int WriteTimeout() const { return FWriteTimeout; }
  virtual void SetWriteTimeout(int Milliseconds) { FWriteTimeout = Milliseconds; }

  // The last option string the component's parser accepted, and the argument
  // vector of the last parse (freed before the next one).
  std::string LastOptions;
  TArgvBlock ArgvBlock;

private:
  TComponent* FOwner;
  int FReadTimeout = 30000;
  int FWriteTimeout = 30000;
};

enum TPlayState { psPlay, psPause, psResume, psStep, psStop, psEnd };
enum TErrorType { errUnknow, errVideoFilters };
using TAudioVolume = int; // 0..128

using TBeforeFindStreamInfoEvent = std::function<void(TObject* Sender, AVFormatContext* AFormatContext)>;
using TFileOpenEvent = std::function<void(TObject* Sender, int64_t ADuration, int AFrameWidth, int AFrameHeight,
                                          int& AScreenWidth, int& AScreenHeight)>;
using TAudioHookEvent = std::function<void(TObject* Sender, int64_t APTS, uint8_t* ASample, int ASize,
                                           int ASampleRate, int AChannels)>;
// AUpdate: the handler changed the bitmap, which is written back into the
// frame.
using TVideoHookEvent = std::function<void(TObject* Sender, TBitmap* ABitmap, int64_t APTS, bool& AUpdate)>;
// The handler may change the picture's pixels in place.
using TFrameHookEvent = std::function<void(TObject* Sender, TAVPicture* APicture, AVPixelFormat APixFmt, int AWidth,
                                           int AHeight, int64_t APTS)>;
using TPositionEvent = std::function<void(TObject* Sender, int64_t APTS)>;
using TPosition2Event = std::function<void(TObject* Sender, int64_t APTS, int64_t APos)>;
using TPlayStateEvent = std::function<void(TObject* Sender, TPlayState APlayState)>;
using TErrorNotifyEvent = std::function<void(TObject* Sender, TErrorType AErrorType, const std::string& AErrorMsg)>;

// Seek flags: backward 1, by byte 2, any frame 4, by frame number 8.
int SeekFlagsToInt(uint8_t Flags);
// The lowest flag present, 0 when none.
int FirstSeekFlag(uint8_t Flags);

// Masks every floating-point exception with rounding to nearest, once per
// process; later calls leave the environment alone.
void MaskFPUExceptions();
