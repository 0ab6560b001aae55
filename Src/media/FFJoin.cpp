/*
 * Presents several media files as one input of the media library: the demuxer "ffjoin", whose URL
 * is the decimal identity of a live TCustomJoiner. ReadHeader looks the identity up in the
 * registry and has Open describe one raw video and one PCM audio stream at most; ReadPacket then
 * decodes the files in list order and shifts their times by the lengths of the files before.
 * TJoinState is shared by the component and its readers, and its lock covers decoding, seeking and
 * changes of settings. While a reader is open the source is locked against edits; closing the
 * reader or clearing the source ends that. RegisterFFJoinFormat must have run before the library
 * can know the format.
 */
#include "FFJoin.h"

#include "CmdUtils.h"
#include "FFApi.h"
#include "FFInputFormatMirror.h"
#include "FFLoad.h"
#include "FFLogWorker.h"
#include "FFUTF8.h"
#include "FFUtils.h"
#include "MyUtils.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <map>
#include <new>
#include <stdexcept>
#include <thread>
#include <type_traits>

// What a joined source shares with its readers; it outlives both.
struct TJoinState {
  // Recursive because locked methods call each other: Open runs under it and calls PrepareFiles,
  // which locks again and calls HasVideo, which locks once more.
  std::recursive_mutex Lock;
  TCustomJoiner* Joiner = nullptr; // null once the source is destroyed
  // The thread that holds Lock, and how often (under Lock).
  std::atomic<std::thread::id> Owner{};
  int Depth = 0;
  // While the main thread waits for Lock, a reader takes no new turn: a
  // fast read loop would otherwise keep it out.
  std::mutex GateLock;
  // Signalled after the main thread has taken Lock and lowered MainWaiting; readers sleep on it
  // until the count is 0.
  std::condition_variable Gate;
  // Guarded by GateLock, not by Lock, since it changes while another thread holds Lock.
  int MainWaiting = 0;
  // The text of the last file that failed a read, for the reader's owner.
  std::mutex FailureLock;
  // Has its own mutex so that JoinerReadFailure can fetch it without waiting for a read that holds
  // Lock.
  std::string Failure;
};

// One open "ffjoin" input.
struct TJoinReader {
  // Keeps the lock alive for a reader that is closed after its source was destroyed.
  std::shared_ptr<TJoinState> State;
  // Null once the source was cleared or destroyed: every read is refused.
  TCustomJoiner* Joiner = nullptr;
  // The stream index in the joined input, or -1 when it has no video; AudioStream works the same
  // way. These are not the stream indexes inside the files.
  int VideoStream = -1;
  int AudioStream = -1;
  // Size of one picture in the joined size and format with no row padding; every video packet has
  // exactly this size.
  int VideoFrameBytes = 0;
  // Noted at opening, in list order; offsets and seeks count with these values. A value of 0 or
  // below means the length is unknown.
  std::vector<int64_t> Durations; // per file, microseconds
  // How far the packets of file ReachedFile went (microseconds from its
  // start), to tell a file cut off from one that ended.
  int ReachedFile = -1;
  // The latest end time seen in ReachedFile, on that file's own timeline; AV_NOPTS_VALUE until a
  // packet with a known time arrives.
  int64_t ReachedUs = AV_NOPTS_VALUE;
};

namespace {

// Private data of an open input; the library allocates it zeroed and sets
// the class pointer.
struct TFFJoinContext {
  // Must stay the first field: the library writes the class pointer to the start of the private
  // data.
  const AVClass* Class;
  // Owned by this context; ReadClose deletes it. The joiner's FReader points at the same object
  // without owning it.
  TJoinReader* Reader; // set only by a successful open
};
static_assert(std::is_standard_layout_v<TFFJoinContext> && std::is_trivial_v<TFFJoinContext>);

constexpr const char* LockedText = "VUZireze is locked.";
constexpr const char* EmptyText = "VUZireze is empty.";
constexpr const char* NotReadyText = "VUZireze is not ready.";
constexpr const char* ResetText = "VUZireze has been reset.";

// The lock of a joined source. The main thread keeps its queue going while it
// waits: the reader may be waiting for a synchronised call of its own.
class TStateLock {
public:
  explicit TStateLock(TJoinState& State) : FState(State)
  {
    const std::thread::id Me = std::this_thread::get_id();
    // A thread that already holds the lock goes straight in. If it queued at the gate while the
    // main thread waits, the main thread would wait for Lock and this thread for the main thread,
    // and neither would go on. Reading Owner without the lock is enough, as no other thread can
    // store this thread's id there.
    if (State.Owner.load() == Me) {
      State.Lock.lock();
    } else if (IsMainThread()) {
      {
        std::lock_guard Guard(State.GateLock);
        ++State.MainWaiting;
      }
      // Returns with the lock held, as the condition itself takes it. The count raised before
      // keeps new readers at the gate; one that passed the gate earlier still gets its turn first.
      WaitWithPumping([&State] { return State.Lock.try_lock(); });
      {
        std::lock_guard Guard(State.GateLock);
        --State.MainWaiting;
      }
      State.Gate.notify_all();
    } else {
      {
        std::unique_lock Guard(State.GateLock);
        // The gate is checked before Lock is touched, so a waiting reader holds nothing the main
        // thread needs.
        State.Gate.wait(Guard, [&State] { return State.MainWaiting == 0; });
      }
      State.Lock.lock();
    }
    State.Owner = Me;
    ++State.Depth;
  }
  ~TStateLock()
  {
    // Only the outermost guard clears the owner: with two nested guards Depth goes 2, 1, 0. It
    // must happen before the unlock, because afterwards another thread may already have written
    // its own id.
    if (--FState.Depth == 0)
      FState.Owner = std::thread::id();
    FState.Lock.unlock();
  }
  TStateLock(const TStateLock&) = delete;
  TStateLock& operator=(const TStateLock&) = delete;

private:
  TJoinState& FState;
};

// Live joined sources by identity.
struct TRegistry {
  // Held just for a lookup, an insert or an erase, and released before a TStateLock is taken, so
  // the two locks cannot block each other.
  std::mutex Lock;
  std::map<uint64_t, std::shared_ptr<TJoinState>> Map;
};

TRegistry& Registry()
{
  static TRegistry* R = new TRegistry; // outlives every component
  return *R;
}

// Counts up from 1 and does not reuse a number, so the identity of a destroyed source finds
// nothing instead of a newer source.
std::atomic<uint64_t> NextIdentity{1};

// Hands out a shared pointer, so the state stays valid after the registry lock is released. The
// source may be destroyed in between: callers must take the TStateLock and test Joiner before
// using it.
std::shared_ptr<TJoinState> FindState(uint64_t Identity)
{
  TRegistry& R = Registry();
  std::lock_guard Guard(R.Lock);
  const auto It = R.Map.find(Identity);
  return It == R.Map.end() ? nullptr : It->second;
}

// The text goes through "%s" because it may hold file names, whose percent signs would otherwise
// be read as format codes.
void LogOn(AVFormatContext* S, int Level, const std::string& Text) { ff::av_log(S, Level, "%s", Text.c_str()); }

std::string PixFmtName(int Format)
{
  const char* Name = ff::av_get_pix_fmt_name(static_cast<AVPixelFormat>(Format));
  return Name ? Name : "none";
}

// Without av_parse_color bound there is nothing to check with, and any text passes. The -1 tells
// the library that the text ends at its null character.
bool ColorAccepted(const std::string& Color)
{
  if (!ff::av_parse_color)
    return true;
  uint8_t Rgba[4];
  return ff::av_parse_color(Rgba, Color.c_str(), -1, nullptr) >= 0;
}

// In the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
int RoundHalfEven(double X) { return static_cast<int>(std::nearbyint(X)); }
// Rounds to a whole number first, then drops an odd one by one: 853.33 becomes 853, then 852.
int EvenRound(double X) { return RoundHalfEven(X) / 2 * 2; }

// std::to_chars ignores the locale. A decimal comma would end the filter early, since commas
// separate the filters of a chain.
std::string FixedTwo(double X)
{
  char Buf[64];
  const auto R = std::to_chars(Buf, Buf + sizeof Buf, X, std::chars_format::fixed, 2);
  return std::string(Buf, R.ptr);
}

} // namespace

// ---------------------------------------------------------------------------
// Registry

bool ParseJoinerIdentity(const char* Name, uint64_t& Identity)
{
  // Accepts decimal digits alone: no sign, no blanks, no empty text. A number too large for 64
  // bits is refused by from_chars, and Identity keeps its old value on every refusal.
  if (!Name || !*Name)
    return false;
  const char* End = Name + std::strlen(Name);
  for (const char* P = Name; P != End; ++P)
    if (*P < '0' || *P > '9')
      return false;
  uint64_t Value = 0;
  const auto R = std::from_chars(Name, End, Value, 10);
  if (R.ec != std::errc() || R.ptr != End)
    return false;
  Identity = Value;
  return true;
}

bool JoinerExists(uint64_t Identity) { return FindState(Identity) != nullptr; }

std::string JoinerReadFailure(uint64_t Identity)
{
  const std::shared_ptr<TJoinState> State = FindState(Identity);
  if (!State)
    return {};
  std::lock_guard Guard(State->FailureLock);
  return State->Failure;
}

// ---------------------------------------------------------------------------
// Filter text

std::string JoinFilterText(int W, int H, int DW, int DH, double Rotation, const std::string& PadColor,
                           bool KeepAspect, int SrcPixelFormat, int DstPixelFormat)
{
  // Builds the chain in the order turn, fit, convert. W and H follow the picture through each
  // step, so a later step sees the size the earlier ones leave. When nothing has to change the
  // result is an empty text.
  std::vector<std::string> Steps;
  const auto Dim = [](const char* Name, int Width, int Height) {
    return FormatText("%s=width=%d:height=%d", Name, Width, Height);
  };

  if (Rotation != 0.0) {
    const double R = Rotation * M_PI / 180.0;
    // Size of the box around the turned picture: 1920x1080 turned by 90 degrees gives 1080x1920,
    // by 180 degrees 1920x1080 again.
    const int TW = RoundHalfEven(std::fabs(std::cos(R)) * W + std::fabs(std::sin(R)) * H);
    const int TH = RoundHalfEven(std::fabs(std::cos(R)) * H + std::fabs(std::sin(R)) * W);
    bool Turned = true;
    // Angles within one degree of a quarter turn use the exact filters, which move pixels without
    // resampling. Others, -90 included, take the general rotate filter; an angle of one degree or
    // less counts as no turn.
    if (std::fabs(Rotation - 90.0) < 1.0) {
      Steps.push_back("transpose=clock");
    } else if (std::fabs(Rotation - 180.0) < 1.0) {
      Steps.push_back("hflip");
      Steps.push_back("vflip");
    } else if (std::fabs(Rotation - 270.0) < 1.0) {
      Steps.push_back("transpose=cclock");
    } else if (std::fabs(Rotation) > 1.0) {
      // The filter keeps the input size unless told the turned one.
      Steps.push_back("rotate=" + FixedTwo(Rotation) + FormatText("*PI/180:ow=%d:oh=%d", TW, TH));
    } else {
      Turned = false;
    }
    if (Turned) {
      W = TW;
      H = TH;
    }
  }

  if (W != DW || H != DH) {
    const std::string C = ColorAccepted(PadColor) ? PadColor : "violet";
    const auto Pad = [&](int PW, int PH, int X, int Y) {
      return FormatText("pad=width=%d:height=%d:x=%d:y=%d:color=%s", PW, PH, X, Y, C.c_str());
    };
    // Aspect ratios of the picture and of the target. A below DA means the picture is too narrow
    // and gets bars left and right; A above DA means bars at top and bottom.
    const double A = static_cast<double>(W) / H;
    const double DA = static_cast<double>(DW) / DH;
    if (!KeepAspect) {
      Steps.push_back(Dim("scale", DW, DH));
      W = DW;
      // The picture fits inside the target, so it is padded to the target's shape first and
      // enlarged afterwards. 640x480 into 1280x720: the width becomes 853.33, rounded to 852, with
      // x = 106; then 852x480 is scaled to 1280x720.
      H = DH;
    } else if (W <= DW && H <= DH) {
      const int SW = W, SH = H;
      if (A < DA) {
        // Rounding down to even can fall below the picture's own width, and a pad smaller than its
        // input fails. For 853x480 into 1280x720 the rounded width is 852, so the maximum keeps
        // 853 and the clamp holds x at 0.
        const int PW = std::max(EvenRound(DA * H), W);
        Steps.push_back(Pad(PW, H, std::clamp(EvenRound((DA * H - W) / 2), 0, PW - W), 0));
        W = PW;
      } else if (A > DA) {
        const int PH = std::max(EvenRound(static_cast<double>(DH) / DW * W), H);
        Steps.push_back(Pad(W, PH, 0, std::clamp(EvenRound((static_cast<double>(DH) / DW * W - H) / 2), 0, PH - H)));
        H = PH;
      }
      // When one side already equals the target, the padding alone should reach it: 640x720 into
      // 1280x720 is padded to 1280x720 and needs no scaling.
      if (SW < DW && SH < DH) {
        Steps.push_back(Dim("scale", DW, DH));
        W = DW;
        H = DH;
      }
    } else {
      // The picture is too large on at least one side, so it is scaled first and padded after.
      // 1920x1080 into 640x480: scaled to 640x360, then padded to 640x480 with y = 60.
      if (A < DA) {
        const double Scaled = static_cast<double>(DH) / H * W;
        const int SW = std::min(EvenRound(Scaled), DW);
        Steps.push_back(Dim("scale", SW, DH) + "," +
                        Pad(DW, DH, std::clamp(EvenRound((DW - Scaled) / 2), 0, DW - SW), 0));
      } else if (A > DA) {
        const double Scaled = static_cast<double>(DW) / W * H;
        const int SH = std::min(EvenRound(Scaled), DH);
        Steps.push_back(Dim("scale", DW, SH) + "," +
                        Pad(DW, DH, 0, std::clamp(EvenRound((DH - Scaled) / 2), 0, DH - SH)));
      } else {
        Steps.push_back(Dim("scale", DW, DH));
      }
      W = DW;
      H = DH;
    }
    // Rounding to even sizes can miss the target: the chain ends exactly on it.
    if (W != DW || H != DH)
      Steps.push_back(Dim("scale", DW, DH));
  }

  if (SrcPixelFormat != DstPixelFormat)
    Steps.push_back("format=pix_fmts=" + PixFmtName(DstPixelFormat));

  std::string Text;
  for (const std::string& S : Steps)
    Text += (Text.empty() ? "" : ",") + S;
  return Text;
}

// ---------------------------------------------------------------------------
// The component

TCustomJoiner::TCustomJoiner(TComponent* AOwner)
    : TFFBaseComponent(AOwner), FIdentity(NextIdentity.fetch_add(1)), FState(std::make_shared<TJoinState>())
{
  // The back pointer is set before the state enters the registry, so an open that finds the state
  // also finds its joiner.
  FState->Joiner = this;
  TRegistry& R = Registry();
  std::lock_guard Guard(R.Lock);
  R.Map.emplace(FIdentity, FState);
}

TCustomJoiner::~TCustomJoiner()
{
  {
    // Leaving the registry first stops new opens from finding this source. The lock below then
    // waits for a read in progress, and ClearLocked detaches the reader, whose own reference keeps
    // the state alive.
    TRegistry& R = Registry();
    std::lock_guard Guard(R.Lock);
    R.Map.erase(FIdentity);
  }
  TStateLock Lock(*FState);
  ClearLocked();
  FState->Joiner = nullptr;
}

void TCustomJoiner::SetLastErrMsg(const std::string& Text)
{
  // The message has its own mutex, so it can be read while a decode holds the state lock.
  std::lock_guard Guard(FErrLock);
  FLastErrMsg = Text;
}

std::string TCustomJoiner::LastErrMsg() const
{
  std::lock_guard Guard(FErrLock);
  return FLastErrMsg;
}

void TCustomJoiner::CheckUnlocked()
{
  if (FLocked)
    throw FFmpegException(LockedText);
}

// Check and store happen under one lock, so no open can slip in between and lock the source with
// the old value. Throws when the source is locked.
template <typename T> void TCustomJoiner::SetLocked(std::atomic<T>& Field, T Value)
{
  TStateLock Lock(*FState);
  CheckUnlocked();
  Field = Value;
}

void TCustomJoiner::SetDesireVideoWidth(int Value) { SetLocked(FDesireVideoWidth, Value); }
void TCustomJoiner::SetDesireVideoHeight(int Value) { SetLocked(FDesireVideoHeight, Value); }
void TCustomJoiner::SetDesireAudioChannels(int Value) { SetLocked(FDesireAudioChannels, Value); }
void TCustomJoiner::SetDesireAudioSampleRate(int Value) { SetLocked(FDesireAudioSampleRate, Value); }
void TCustomJoiner::SetDesireSampleFormat(int Value) { SetLocked(FDesireSampleFormat, Value); }
void TCustomJoiner::SetDisableAudio(bool Value) { SetLocked(FDisableAudio, Value); }
void TCustomJoiner::SetDisableVideo(bool Value) { SetLocked(FDisableVideo, Value); }

std::string TCustomJoiner::PadColor() const
{
  // A string cannot be read while another thread replaces it, so this getter takes the lock.
  TStateLock Lock(*FState);
  return FPadColor;
}

void TCustomJoiner::SetPadColor(const std::string& Value)
{
  // An empty value stands for the default colour. An invalid one throws before anything is stored.
  // The setter works on a locked source too; a new colour shows at the next PrepareFiles, which
  // writes the filter texts.
  const std::string Color = Value.empty() ? "violet" : Value;
  if (!ColorAccepted(Color))
    throw FFmpegException(FormatText("Invalid 0xRRGGBB[AA] color string: '%s'", Color.c_str()));
  TStateLock Lock(*FState);
  FPadColor = Color;
}

int TCustomJoiner::AddFile(const std::string& AFileName, const std::string& AOptions)
{
  TStateLock Lock(*FState);
  if (FLocked) {
    SetLastErrMsg(LockedText);
    return -1;
  }
  // Belongs to this call until the entry is pushed, so a failed load leaves the list as it was.
  // Errors end as -1 with the text in LastErrMsg; exceptions of the load are turned into the same
  // answer.
  auto Decoder = std::make_unique<TZAVidivir>();
  try {
    if (!Decoder->LoadFile(AFileName, AOptions)) {
      SetLastErrMsg(Decoder->LastErrMsg());
      return -1;
    }
    TJoinFile File;
    // Noted now because PrepareFiles switches the decoder's own turning off and puts the angle
    // into the filter text instead.
    if (Decoder->VideoStreamCount() > 0 && Decoder->AutoRotate()) {
      TVideoStreamInfo Info;
      if (Decoder->GetVideoStreamInfo(Info))
        File.Rotation = Info.Rotation;
    }
    // Taken before the push, so the number equals the index this file is about to get.
    Decoder->SetName(Name() + "_" + std::to_string(FFiles.size()));
    File.Decoder = std::move(Decoder);
    FFiles.push_back(std::move(File));
  } catch (const std::exception& E) {
    SetLastErrMsg(E.what());
    return -1;
  }
  return static_cast<int>(FFiles.size() - 1);
}

void TCustomJoiner::Clear()
{
  TStateLock Lock(*FState);
  ClearLocked();
}

// The caller must hold the state lock.
void TCustomJoiner::ClearLocked()
{
  // The reader belongs to the library's context and is freed in ReadClose; here it just loses its
  // joiner. Its next read or seek then answers that the source was reset instead of touching files
  // that are gone.
  if (FReader) {
    FReader->Joiner = nullptr;
    FReader = nullptr;
  }
  FCurrentFile = -1;
  FLocked = false;
  FFiles.clear();
  FFilesRead = false;
  FDesireVideoWidth = 0;
  FDesireVideoHeight = 0;
  FDesirePixelFormat = -1;
  FDesireAudioChannels = 0;
  FDesireAudioSampleRate = 0;
  // Index 1 of the codec table in Open, signed 16 bit. Pad colour, aspect setting and the two
  // disable switches survive a clear.
  FDesireSampleFormat = 1;
}

int TCustomJoiner::FileCount() const { return static_cast<int>(FFiles.size()); }

TZAVidivir* TCustomJoiner::FileDecoder(int Index) const
{
  if (Index < 0 || Index >= FileCount())
    throw std::out_of_range(FormatText("List index out of bounds (%d)", Index));
  return FFiles[Index].Decoder.get();
}

bool TCustomJoiner::DoHasKind(bool Video) const
{
  TStateLock Lock(*FState);
  for (const TJoinFile& F : FFiles)
    if ((Video ? F.Decoder->VideoStreamCount() : F.Decoder->AudioStreamCount()) > 0)
      return true;
  return false;
}

bool TCustomJoiner::HasAudio() const { return DoHasKind(false); }
bool TCustomJoiner::HasVideo() const { return DoHasKind(true); }

int64_t TCustomJoiner::GetTotalDuration() const
{
  TStateLock Lock(*FState);
  int64_t Total = 0;
  for (const TJoinFile& F : FFiles) {
    TFileStreamInfo Info;
    F.Decoder->GetFileStreamInfo(Info);
    // One unknown length makes the whole sum unknown; a partial sum would be taken for the real
    // end.
    if (Info.Duration <= 0)
      return AV_NOPTS_VALUE;
    Total += Info.Duration;
  }
  return Total;
}

AVRational TCustomJoiner::GetJoinedFrameRate() const
{
  TStateLock Lock(*FState);
  for (const TJoinFile& F : FFiles) {
    if (F.Decoder->VideoStreamCount() <= 0)
      continue;
    TVideoStreamInfo Info;
    // The first file with video decides. If its rate is unusable the loop ends and 30/1 is used,
    // without asking later files.
    if (F.Decoder->GetVideoStreamInfo(Info) && Info.FrameRate.num > 0 && Info.FrameRate.den > 0)
      return Info.FrameRate;
    break;
  }
  return AVRational{30, 1};
}

bool TCustomJoiner::PrepareFiles()
{
  TStateLock Lock(*FState);
  if (FLocked) {
    SetLastErrMsg(LockedText);
    return false;
  }
  if (FFiles.empty()) {
    SetLastErrMsg(EmptyText);
    return false;
  }
  // Fills just the settings still unset, so the first file that can supply a value wins and
  // explicit settings stay. Found values are kept until Clear, so a later preparation uses them
  // again.
  for (const TJoinFile& F : FFiles) {
    TZAVidivir& D = *F.Decoder;
    TVideoStreamInfo V;
    if (D.VideoStreamCount() > 0 && D.GetVideoStreamInfo(V)) {
      if (FDesireVideoWidth < 1)
        FDesireVideoWidth = V.Width;
      if (FDesireVideoHeight < 1)
        FDesireVideoHeight = V.Height;
      // Unset is -1 here, not 0, because 0 is a valid pixel format.
      if (FDesirePixelFormat == -1)
        FDesirePixelFormat = V.PixelFormat;
    }
    TAudioStreamInfo A;
    if (D.AudioStreamCount() > 0 && D.GetAudioStreamInfo(A)) {
      if (FDesireAudioChannels < 1)
        FDesireAudioChannels = A.Channels;
      if (FDesireAudioSampleRate < 1)
        FDesireAudioSampleRate = A.SampleRate;
    }
  }
  const bool Video = !FDisableVideo && HasVideo();
  const bool Audio = !FDisableAudio && HasAudio();
  // Sizes, rates and counts below 1 would divide by zero further on.
  if ((Video && (FDesireVideoWidth < 1 || FDesireVideoHeight < 1 || FDesirePixelFormat < 0)) ||
      (Audio && (FDesireAudioChannels < 1 || FDesireAudioSampleRate < 1))) {
    SetLastErrMsg(NotReadyText);
    return false;
  }
  for (const TJoinFile& F : FFiles) {
    TZAVidivir& D = *F.Decoder;
    TVideoStreamInfo V;
    if (Video && D.VideoStreamCount() > 0 && D.GetVideoStreamInfo(V)) {
      // The turn is part of our own filter text, taken from the rotation
      // noted when the file was added (so a second preparation keeps it).
      D.SetAutoRotate(false);
      const std::string Text = JoinFilterText(V.Width, V.Height, FDesireVideoWidth, FDesireVideoHeight, F.Rotation,
                                              FPadColor, FKeepAspect, V.PixelFormat, FDesirePixelFormat);
      // Assigned even when empty, so the text of an earlier preparation with other settings does
      // not stay behind.
      D.VideoFilters = Text;
      if (!Text.empty()) {
        LogWorker().LogFmt(this, llInfo, "%s will change frame from %dx%d@%s to %dx%d@%s", D.GetFileName().c_str(),
                           V.Width, V.Height, PixFmtName(V.PixelFormat).c_str(), FDesireVideoWidth.load(),
                           FDesireVideoHeight.load(), PixFmtName(FDesirePixelFormat).c_str());
        LogWorker().LogFmt(this, llVerbose, "%s will apply video filter: %s", D.GetFileName().c_str(), Text.c_str());
      }
      D.OutputPixelFormat = FDesirePixelFormat;
    }
    if (Audio && D.AudioStreamCount() > 0) {
      D.SetOutputChannels(FDesireAudioChannels);
      D.SetOutputSampleRate(FDesireAudioSampleRate);
      D.SetOutputSampleFormat(FDesireSampleFormat);
    }
  }
  return true;
}

int64_t TCustomJoiner::FileOffset(int Index) const
{
  if (!FReader)
    return AV_NOPTS_VALUE;
  // Sum of the lengths before Index: with files of 10 s and 5 s the third starts at 15000000. An
  // unknown length before Index makes the offset unknown; the length of Index itself does not
  // matter.
  int64_t Offset = 0;
  for (int I = 0; I < Index; ++I) {
    const int64_t D = FReader->Durations[I];
    if (D <= 0)
      return AV_NOPTS_VALUE;
    Offset += D;
  }
  return Offset;
}

void TCustomJoiner::ReportFailure(AVFormatContext* S, int Index, const std::string& Why)
{
  const std::string Text = FormatText("%s: %s", FFiles[Index].Decoder->GetFileName().c_str(), Why.c_str());
  SetLastErrMsg(Text);
  {
    std::lock_guard Guard(FState->FailureLock);
    FState->Failure = Text;
  }
  LogOn(S, AV_LOG_ERROR, Text + "\n");
}

void TCustomJoiner::Reached(TJoinReader& Reader, int64_t Time, int64_t Duration)
{
  if (Time == AV_NOPTS_VALUE)
    return;
  // Keeps the largest end, since audio and video packets arrive interleaved and their times need
  // not rise from one to the next. A negative duration counts as 0.
  const int64_t End = Time + std::max<int64_t>(Duration, 0);
  if (Reader.ReachedUs == AV_NOPTS_VALUE || End > Reader.ReachedUs)
    Reader.ReachedUs = End;
}

std::string TCustomJoiner::EndedShort(const TJoinReader& Reader, int Index)
{
  // Most demuxers answer a file cut off after it was opened with a plain
  // end of file. A length the container states, or one measured from the
  // timestamps at opening, that the packets fell well short of tells it.
  TZAVidivir& D = *FFiles[Index].Decoder;
  const AVFormatContext* C = D.FormatContext();
  // The longest of the streams read, else the file's length.
  int64_t Duration = 0;
  for (int Stream : {Reader.VideoStream >= 0 ? D.VideoStreamIndex() : -1,
                     Reader.AudioStream >= 0 ? D.AudioStreamIndex() : -1})
    if (C && Stream >= 0 && static_cast<unsigned>(Stream) < C->nb_streams) {
      const AVStream* St = C->streams[Stream];
      if (St->duration != AV_NOPTS_VALUE && St->duration > 0)
        Duration = std::max(Duration, ff::av_rescale_q(St->duration, St->time_base, MicroSecondTimeBase));
    }
  if (Duration <= 0)
    Duration = Reader.Durations[Index];
  // A length estimated from the bit rate is too rough to accuse a file, so just the two other
  // methods count. An empty answer means the file ended properly or cannot be judged.
  if (!C || Duration <= 0 ||
      (C->duration_estimation_method != AVFMT_DURATION_FROM_STREAM &&
       C->duration_estimation_method != AVFMT_DURATION_FROM_PTS))
    return {};
  const int64_t Reached = Reader.ReachedUs == AV_NOPTS_VALUE ? 0 : Reader.ReachedUs;
  // Half a second plus one percent: a 60 s file may end 1.1 s early, at 58.9 s. With lengths up to
  // about half a second the limit drops to zero or below, so such files are not reported.
  const int64_t Slack = 500000 + Duration / 100;
  if (Reached >= Duration - Slack)
    return {};
  return FormatText("file ended prematurely at %.3f s of %.3f s", static_cast<double>(Reached) / 1e6,
                    static_cast<double>(Duration) / 1e6);
}

int TCustomJoiner::FileFailed(AVFormatContext* S, int Index, const std::string& Why)
{
  ReportFailure(S, Index, Why);
  // A caller that goes on reads the next file.
  FCurrentFile = Index + 1;
  return AVERROR(EIO);
}

int TCustomJoiner::SeekFailed(AVFormatContext* S, int Index, const std::string& Why)
{
  ReportFailure(S, Index, Why);
  // Reading goes on where it was: a failed seek skips nothing.
  return AVERROR(EPERM); // -1
}

// ---------------------------------------------------------------------------
// The input format

struct TJoinFormat {
  // Static, so that their addresses fit the plain function pointers of the C record. Each callback
  // runs its body inside Guarded.
  static int ReadHeader(AVFormatContext* S);
  static int ReadPacket(AVFormatContext* S, AVPacket* Pkt);
  static int ReadClose(AVFormatContext* S);
  static int ReadSeek(AVFormatContext* S, int StreamIndex, int64_t TimeStamp, int Flags);
  template <typename F> static int Guarded(AVFormatContext* S, F&& Body);
};

namespace {

// One zeroed entry: the null name ends the option list.
const AVOption NoOptions[] = {{}};

AVClass JoinClass = [] {
  AVClass C{};
  C.class_name = "FFJoinFormat";
  C.item_name = nullptr; // av_default_item_name, bound at registration
  C.option = NoOptions;
  C.version = AV_VERSION_INT(59, 8, 100);
  return C;
}();

// Static storage, as the library is given a pointer to this record and not a copy.
FFInputFormatMirror JoinFormat = [] {
  FFInputFormatMirror F{};
  F.p.name = "ffjoin";
  F.p.long_name = "VUZireze";
  // No byte stream behind it: the library must neither seek in bytes nor
  // fall back on its own searches when read_seek fails.
  F.p.flags = AVFMT_NOFILE | AVFMT_NO_BYTE_SEEK | AVFMT_NOBINSEARCH | AVFMT_NOGENSEARCH;
  F.p.priv_class = &JoinClass;
  F.raw_codec_id = AV_CODEC_ID_NONE;
  // Tells the library how much zeroed private data to allocate per input; Reader therefore starts
  // as null.
  F.priv_data_size = sizeof(TFFJoinContext);
  // Makes the library call ReadClose after a failed ReadHeader as well, which is why ReadClose
  // accepts a null reader.
  F.flags_internal = FFInfmtFlagInitCleanup;
  F.read_header = TJoinFormat::ReadHeader;
  F.read_packet = TJoinFormat::ReadPacket;
  F.read_close = TJoinFormat::ReadClose;
  F.read_seek = TJoinFormat::ReadSeek;
  return F;
}();

TJoinReader* ReaderOf(AVFormatContext* S) { return static_cast<TFFJoinContext*>(S->priv_data)->Reader; }

} // namespace

// Nothing thrown may cross into the library.
template <typename F> int TJoinFormat::Guarded(AVFormatContext* S, F&& Body)
{
  // bad_alloc comes first because it is itself a std::exception and needs its own code. By the
  // time a handler logs, unwinding has released any lock the body held.
  try {
    return Body();
  } catch (const std::bad_alloc&) {
    return AVERROR(ENOMEM);
  } catch (const std::exception& E) {
    LogOn(S, AV_LOG_ERROR, std::string(E.what()) + "\n");
  } catch (...) {
    LogOn(S, AV_LOG_ERROR, "unknown exception\n");
  }
  return AVERROR(EIO);
}

int TJoinFormat::ReadHeader(AVFormatContext* S)
{
  return Guarded(S, [S] {
    const char* Name = S->url ? S->url : "";
    uint64_t Identity = 0;
    if (!ParseJoinerIdentity(Name, Identity)) {
      LogOn(S, AV_LOG_ERROR,
            FormatText("Could not parse VUZireze: \"%s\", it should be address of VUZireze\n", Name));
      return AVERROR(EINVAL);
    }
    std::shared_ptr<TJoinState> State = FindState(Identity);
    if (!State) {
      LogOn(S, AV_LOG_ERROR, "Invalid VUZireze\n");
      return AVERROR(EINVAL);
    }
    auto Reader = std::make_unique<TJoinReader>();
    Reader->State = State;
    TStateLock Lock(*State);
    // The source may have been destroyed between the lookup and the lock, so the pointer is tested
    // again under the lock.
    if (!State->Joiner) {
      LogOn(S, AV_LOG_ERROR, "Invalid VUZireze\n");
      return AVERROR(EINVAL);
    }
    const int Ret = State->Joiner->Open(S, *Reader);
    if (Ret < 0)
      return Ret;
    // Only a reader that opened holds the source; a failed open leaves
    // another reader's hold alone.
    static_cast<TFFJoinContext*>(S->priv_data)->Reader = Reader.release();
    return 0;
  });
}

int TCustomJoiner::Open(AVFormatContext* S, TJoinReader& Reader)
{
  const auto Refuse = [S](const char* Text) {
    LogOn(S, AV_LOG_ERROR, std::string(Text) + "\n");
    return AVERROR(EINVAL);
  };
  if (FLocked) {
    SetLastErrMsg(LockedText);
    return Refuse(LockedText);
  }
  if (FFiles.empty()) {
    SetLastErrMsg(EmptyText);
    return Refuse(EmptyText);
  }
  // An earlier reader took packets: every file starts again.
  if (FFilesRead) {
    // Reloading happens here and not at closing, so an input that is closed for good costs no
    // reload.
    for (int I = 0; I < FileCount(); ++I)
      if (!FFiles[I].Decoder->ReloadFile())
        return FileFailed(S, I, FFiles[I].Decoder->LastErrMsg());
    FFilesRead = false;
  }
  if (!PrepareFiles())
    return Refuse(NotReadyText);

  if (HasVideo() && !FDisableVideo) {
    // An alignment of 1 means rows without padding, matching the copy in ReadPacket.
    const int Bytes = ff::av_image_get_buffer_size(static_cast<AVPixelFormat>(FDesirePixelFormat.load()),
                                                   FDesireVideoWidth, FDesireVideoHeight, 1);
    if (Bytes <= 0)
      return Refuse(NotReadyText);
    AVStream* St = ff::avformat_new_stream(S, nullptr);
    if (!St)
      return AVERROR(ENOMEM);
    const AVRational Rate = GetJoinedFrameRate();
    AVCodecParameters* Par = St->codecpar;
    Par->codec_type = AVMEDIA_TYPE_VIDEO;
    Par->codec_id = AV_CODEC_ID_RAWVIDEO;
    Par->width = FDesireVideoWidth;
    Par->height = FDesireVideoHeight;
    Par->format = FDesirePixelFormat;
    // 1280x720 in yuv420p is 1382400 bytes; at 25 pictures a second that makes 276480000 bits.
    Par->bit_rate = std::llround(av_q2d(Rate) * Bytes * 8);
    St->avg_frame_rate = St->r_frame_rate = Rate;
    // Both streams count in microseconds, the unit of the decoder times and file lengths, so no
    // time needs conversion.
    St->time_base = MicroSecondTimeBase;
    St->pts_wrap_bits = 64;
    S->bit_rate += Par->bit_rate;
    Reader.VideoStream = St->index;
    Reader.VideoFrameBytes = Bytes;
    LogOn(S, AV_LOG_INFO,
          FormatText("ready for reading %ix%i video frames\n", FDesireVideoWidth.load(), FDesireVideoHeight.load()));
  }
  if (HasAudio() && !FDisableAudio) {
    // Indexed by the sample format: 0 is u8, 1 is s16, 2 is s32. The range check below must come
    // before the lookup.
    static constexpr AVCodecID Codecs[] = {AV_CODEC_ID_PCM_U8, AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S32LE};
    const int Format = FDesireSampleFormat;
    if (Format < 0 || Format > 2)
      return Refuse("unsupported audio sample format, must be one of u8, s16 or s32");
    AVStream* St = ff::avformat_new_stream(S, nullptr);
    if (!St)
      return AVERROR(ENOMEM);
    AVCodecParameters* Par = St->codecpar;
    Par->codec_type = AVMEDIA_TYPE_AUDIO;
    Par->codec_id = Codecs[Format];
    // The decoders' resamplers deliver the default layout of the count.
    ff::av_channel_layout_default(&Par->ch_layout, FDesireAudioChannels);
    Par->sample_rate = FDesireAudioSampleRate;
    Par->format = Format;
    const int BytesPerSample = ff::av_get_bytes_per_sample(static_cast<AVSampleFormat>(Format));
    Par->block_align = BytesPerSample * FDesireAudioChannels;
    Par->bits_per_coded_sample = BytesPerSample * 8;
    // Widened first so the product cannot overflow an int. s16 stereo at 44100 Hz gives 1411200.
    Par->bit_rate = int64_t(BytesPerSample) * 8 * FDesireAudioSampleRate * FDesireAudioChannels;
    St->time_base = MicroSecondTimeBase;
    St->pts_wrap_bits = 64;
    S->bit_rate += Par->bit_rate;
    Reader.AudioStream = St->index;
    LogOn(S, AV_LOG_INFO, "ready for reading audio frames\n");
  }
  if (Reader.VideoStream < 0 && Reader.AudioStream < 0)
    return Refuse("no video/audio");

  for (const TJoinFile& F : FFiles) {
    TFileStreamInfo Info;
    F.Decoder->GetFileStreamInfo(Info);
    Reader.Durations.push_back(Info.Duration);
  }
  S->duration = GetTotalDuration();
  S->flags |= AVFMT_FLAG_NOPARSE;
  S->probesize = 0;
  {
    // A failure of an earlier reader is not this one's.
    std::lock_guard Guard(FState->FailureLock);
    FState->Failure.clear();
  }
  // Everything that can fail lies above, so a refused open does not leave the source locked.
  // PrepareFiles must run before FLocked is set, since it refuses a locked source.
  FCurrentFile = 0;
  FLocked = true;
  FReader = &Reader;
  Reader.Joiner = this;
  return 0;
}

int TJoinFormat::ReadPacket(AVFormatContext* S, AVPacket* Pkt)
{
  return Guarded(S, [S, Pkt] {
    TJoinReader* Reader = ReaderOf(S);
    if (!Reader)
      return AVERROR(EIO);
    TStateLock Lock(*Reader->State);
    if (!Reader->Joiner) {
      LogOn(S, AV_LOG_ERROR, std::string(ResetText) + "\n");
      return AVERROR(EIO);
    }
    return Reader->Joiner->ReadPacket(S, *Reader, Pkt);
  });
}

int TCustomJoiner::ReadPacket(AVFormatContext* S, TJoinReader& Reader, AVPacket* Pkt)
{
  // Set before any decoding, so even a failed read makes the next Open reload the files.
  FFilesRead = true;
  const bool Video = Reader.VideoStream >= 0;
  const bool Audio = Reader.AudioStream >= 0;
  // A finished file moves on to the next one within the same read.
  for (;;) {
    const int Index = FCurrentFile;
    if (Index < 0)
      return AVERROR(EIO);
    if (Index >= FileCount())
      return AVERROR_EOF;
    TZAVidivir& D = *FFiles[Index].Decoder;
    const bool FileVideo = Video && D.VideoStreamCount() > 0;
    const bool FileAudio = Audio && D.AudioStreamCount() > 0;
    // A file with none of the wanted streams is passed over, but its length still counts in the
    // offsets: a skipped 3 s file leaves a gap of 3 s.
    if (!FileVideo && !FileAudio) {
      FCurrentFile = Index + 1;
      continue;
    }
    if (Reader.ReachedFile != Index) {
      Reader.ReachedFile = Index;
      Reader.ReachedUs = AV_NOPTS_VALUE;
    }
    // The argument selects both kinds (0), video alone (1) or audio alone (2). The answer is 0 for
    // a picture, 1 for an audio block and 2 when nothing more comes, be it the end or an error.
    const int R = D.DecodeVideoOrAudio(FileVideo && FileAudio ? 0 : FileVideo ? 1 : 2);
    if (R == 2) {
      // Answer 2 covers both cases, and EndOfStream tells them apart. Even a plain end is then
      // measured against the file's length.
      if (!D.EndOfStream())
        return FileFailed(S, Index, D.LastErrMsg());
      const std::string Short = EndedShort(Reader, Index);
      if (!Short.empty())
        return FileFailed(S, Index, Short);
      FCurrentFile = Index + 1;
      continue;
    }
    const int64_t Offset = FileOffset(Index);
    // An offset of 15 s and a file time of 40000 give 15040000. A packet without a time is placed
    // at the file's start; with an unknown offset it stays without a time.
    const auto Shift = [Offset](int64_t Ts) {
      return Offset == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : Offset + (Ts == AV_NOPTS_VALUE ? 0 : Ts);
    };
    if (R == 0) {
      const int DW = FDesireVideoWidth, DH = FDesireVideoHeight, DF = FDesirePixelFormat;
      // Must come before the copy, which reads the picture with the joined size and format and
      // would misread or overrun a different one.
      if (D.FrameWidth() != DW || D.FrameHeight() != DH || D.PixelFormat() != DF)
        return FileFailed(S, Index,
                          FormatText("picture %dx%d@%s differs from the joined %dx%d@%s", D.FrameWidth(),
                                     D.FrameHeight(), PixFmtName(D.PixelFormat()).c_str(), DW, DH,
                                     PixFmtName(DF).c_str()));
      int Ret = ff::av_new_packet(Pkt, Reader.VideoFrameBytes);
      if (Ret < 0)
        return Ret;
      const TAVPicture& P = D.Picture();
      Ret = ff::av_image_copy_to_buffer(Pkt->data, Pkt->size, P.data, P.linesize, static_cast<AVPixelFormat>(DF), DW,
                                        DH, 1);
      // The packet already owns its buffer and must be released before the error goes out. A wrong
      // byte count that is no error code is reported as AVERROR_BUG.
      if (Ret != Reader.VideoFrameBytes) {
        ff::av_packet_unref(Pkt);
        return FileFailed(S, Index, "the picture could not be copied: " + AVErr2Str(Ret < 0 ? Ret : AVERROR_BUG));
      }
      Pkt->pts = Pkt->dts = Shift(D.FramePTS());
      Pkt->duration = FrameDurationUs(D.FrameRate());
      // Takes the file's own time, not the shifted one in the packet, because EndedShort compares
      // it with the length of this one file.
      Reached(Reader, D.FramePTS(), Pkt->duration);
      Pkt->stream_index = Reader.VideoStream;
      // Each raw picture stands alone, so a reader may start at any of them.
      Pkt->flags |= AV_PKT_FLAG_KEY;
      return 0;
    }
    if (R == 1) {
      const int Size = D.AudioBufferSize();
      if (Size <= 0 || !D.AudioBuffer())
        return FileFailed(S, Index, "empty audio block");
      const int Ret = ff::av_new_packet(Pkt, Size);
      if (Ret < 0)
        return Ret;
      std::memcpy(Pkt->data, D.AudioBuffer(), Size);
      Pkt->pts = Pkt->dts = Shift(D.AudioPTS());
      Pkt->duration = D.AudioDuration() == AV_NOPTS_VALUE ? 0 : D.AudioDuration();
      Reached(Reader, D.AudioPTS(), Pkt->duration);
      Pkt->stream_index = Reader.AudioStream;
      Pkt->flags |= AV_PKT_FLAG_KEY;
      return 0;
    }
    return FileFailed(S, Index, FormatText("unexpected decoder answer %d", R));
  }
}

// The stream index is ignored: both streams use microseconds, so the target means the same for
// either.
int TJoinFormat::ReadSeek(AVFormatContext* S, int, int64_t TimeStamp, int Flags)
{
  return Guarded(S, [=] {
    TJoinReader* Reader = ReaderOf(S);
    if (!Reader)
      return AVERROR(EIO);
    TStateLock Lock(*Reader->State);
    if (!Reader->Joiner) {
      LogOn(S, AV_LOG_ERROR, std::string(ResetText) + "\n");
      return AVERROR(EIO);
    }
    if (Flags & AVSEEK_FLAG_BYTE) {
      LogOn(S, AV_LOG_ERROR, "VUZireze doesn't support seeking in bytes\n");
      return AVERROR(EINVAL);
    }
    if (Flags & AVSEEK_FLAG_FRAME) {
      LogOn(S, AV_LOG_ERROR, "VUZireze doesn't support seeking in frames\n");
      return AVERROR(EINVAL);
    }
    return Reader->Joiner->Seek(S, TimeStamp, Flags);
  });
}

int TCustomJoiner::Seek(AVFormatContext* S, int64_t TimeStamp, int Flags)
{
  FFilesRead = true;
  const int Count = FileCount();
  const uint8_t Flag = static_cast<uint8_t>(FirstSeekFlag(static_cast<uint8_t>(Flags)));
  // After the last file FCurrentFile equals the count, so it is limited to a valid index.
  const int Last = std::min<int>(FCurrentFile, Count - 1);
  // Files after the target that were read already start again.
  const auto Reload = [&](int From, int To) {
    for (int I = From; I <= To; ++I)
      if (!FFiles[I].Decoder->ReloadFile())
        return SeekFailed(S, I, FFiles[I].Decoder->LastErrMsg());
    return 0;
  };
  // The start needs no lengths, so going back to it works even when a file's duration is unknown.
  if (TimeStamp <= 0) {
    const int Ret = Reload(0, Last);
    if (Ret < 0)
      return Ret;
    FCurrentFile = 0;
    return 0;
  }
  int64_t Sum = 0;
  for (int J = 0; J < Count; ++J) {
    const int64_t Duration = FReader->Durations[J];
    // Lengths are needed up to the target file only; an unknown one after it does no harm.
    if (Duration <= 0) {
      LogWorker().LogFmt(this, llError, "unable to seek in %s", FFiles[J].Decoder->GetFileName().c_str());
      return AVERROR(EIO);
    }
    // With files of 10 s and 5 s, a target of 12 s lands 2 s into the second. A target of exactly
    // 10 s also picks the second, with Local 0, and is met by reloading instead of seeking.
    if (Sum + Duration > TimeStamp) {
      TZAVidivir& D = *FFiles[J].Decoder;
      // The file's own timeline, whichever stream was read last.
      D.SetSeekStreamIndex(-1);
      const int64_t Local = TimeStamp - Sum;
      int Ret = 0;
      if (Local == 0) {
        Ret = Reload(J, Last);
      } else {
        // The seek comes before the reloads, so if it fails the later files have not been touched.
        // FCurrentFile moves after both succeeded.
        if (!D.Seek(Flag, Local))
          return SeekFailed(S, J, D.LastErrMsg());
        Ret = Reload(J + 1, Last);
      }
      if (Ret < 0)
        return Ret;
      FCurrentFile = J;
      return 0;
    }
    Sum += Duration;
  }
  TZAVidivir& D = *FFiles[Count - 1].Decoder;
  FCurrentFile = Count - 1;
  D.SetSeekStreamIndex(-1);
  if (!D.Seek(Flag, TimeStamp))
    return SeekFailed(S, Count - 1, D.LastErrMsg());
  return 0;
}

int TJoinFormat::ReadClose(AVFormatContext* S)
{
  return Guarded(S, [S] {
    auto* Ctx = static_cast<TFFJoinContext*>(S->priv_data);
    // Declared before the lock, so it is destroyed after it: the reader may hold the last
    // reference to the state, and the lock must be released while that still exists.
    std::unique_ptr<TJoinReader> Reader(Ctx->Reader);
    Ctx->Reader = nullptr;
    if (!Reader)
      return 0;
    TStateLock Lock(*Reader->State);
    TCustomJoiner* J = Reader->Joiner;
    // A reader detached by Clear has no joiner, so closing it late does not unlock a source that
    // another reader has opened since.
    if (J && J->FReader == Reader.get()) {
      J->FLocked = false;
      J->FReader = nullptr;
    }
    return 0;
  });
}

bool FFJoinFormatUsable(uint32_t AVFormatVersion, std::string& Why)
{
  // The micro version may differ and appears just in the message. Why is emptied on success;
  // version 0 stands for a library that is not loaded.
  if (VersionMajor(AVFormatVersion) == FFInputFormatMirrorMajor &&
      VersionMinor(AVFormatVersion) == FFInputFormatMirrorMinor) {
    Why.clear();
    return true;
  }
  if (AVFormatVersion == 0)
    Why = "The input format \"ffjoin\" is unavailable: libavformat is not loaded.";
  else
    Why = FormatText("The input format \"ffjoin\" is unavailable: it is built for libavformat %u.%u, the loaded "
                     "library is %u.%u.%u.",
                     FFInputFormatMirrorMajor, FFInputFormatMirrorMinor, VersionMajor(AVFormatVersion),
                     VersionMinor(AVFormatVersion), VersionMicro(AVFormatVersion));
  return false;
}

bool RegisterFFJoinFormat()
{
  std::string Why;
  // Checked before the record is handed over, since a library with another layout would read the
  // callbacks from the wrong places.
  if (!FFJoinFormatUsable(TFFLoader::RuntimeVersion(liAVFormat), Why)) {
    LogWorker().Log(nullptr, llError, Why);
    return false;
  }
  if (!ff::av_default_item_name)
    throw std::logic_error("RegisterFFJoinFormat: av_default_item_name is not bound");
  // Has to be set before registration, because the library may ask for the name as soon as it
  // knows the format. This late write is why JoinClass is not const.
  JoinClass.item_name = ff::av_default_item_name;
  RegisterOwnDemuxer(&JoinFormat.p);
  return true;
}
