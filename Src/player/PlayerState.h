// Everything the player knows about one open input: the packet and frame
// queues between its threads, the three clocks, the decoders' state and the
// timing rules that keep picture and sound in step.
#pragma once

#include "FFApi.h"
#include "FFHolders.h"
#include "SDLApi.h"

extern "C" {
#include <libavutil/tx.h>
}

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TFFBasePlayer;
struct TStreamState;

inline constexpr int VIDEO_PICTURE_QUEUE_SIZE = 3;
inline constexpr int SUBPICTURE_QUEUE_SIZE = 16;
inline constexpr int SAMPLE_QUEUE_SIZE = 9;
inline constexpr int FRAME_QUEUE_SIZE = 16;
inline constexpr int SAMPLE_ARRAY_SIZE = 8 * 65536;

// Picture timing limits, in seconds.
inline constexpr double AV_SYNC_THRESHOLD_MIN = 0.04;
inline constexpr double AV_SYNC_THRESHOLD_MAX = 0.1;
inline constexpr double AV_SYNC_FRAMEDUP_THRESHOLD = 0.1;
inline constexpr double AV_NOSYNC_THRESHOLD = 10.0;
// Percentage the audio may be stretched or squeezed to follow the master.
inline constexpr int SAMPLE_CORRECTION_PERCENT_MAX = 10;
inline constexpr int AUDIO_DIFF_AVG_NB = 20;
// External clock speed control of realtime inputs.
inline constexpr int EXTERNAL_CLOCK_MIN_FRAMES = 2;
inline constexpr int EXTERNAL_CLOCK_MAX_FRAMES = 10;
inline constexpr double EXTERNAL_CLOCK_SPEED_MIN = 0.900;
inline constexpr double EXTERNAL_CLOCK_SPEED_MAX = 1.010;
inline constexpr double EXTERNAL_CLOCK_SPEED_STEP = 0.001;

enum { AV_SYNC_AUDIO_MASTER, AV_SYNC_VIDEO_MASTER, AV_SYNC_EXTERNAL_CLOCK };
enum TShowMode { SHOW_MODE_NONE_SET, SHOW_MODE_VIDEO, SHOW_MODE_WAVES, SHOW_MODE_RDFT, SHOW_MODE_NONE };

// ---------------------------------------------------------------------------
// Packet queue

struct TPacketListEntry {
  AVPacket* Pkt;
  int Serial;
};

// What one queued packet adds to the queue's byte count beside its data: a
// fixed figure, not the padded entry's size, so the reading thread's fill
// limit does not depend on the build.
inline constexpr int PacketEntryCost = 8;

class TPacketQueue {
public:
  TPacketQueue() = default;
  ~TPacketQueue() { Destroy(); }
  TPacketQueue(const TPacketQueue&) = delete;
  TPacketQueue& operator=(const TPacketQueue&) = delete;

  // 0, or AVERROR(ENOMEM) when the FIFO cannot be made. Starts aborted.
  int Init();
  // Moves Pkt's content into the queue: 0, or -1 when the queue is aborted
  // (the content is freed) or out of memory.
  int Put(AVPacket* Pkt);
  // An empty packet of StreamIndex: tells the decoder to drain.
  int PutNullPacket(AVPacket* Pkt, int StreamIndex);
  void Flush();
  void Destroy();
  void Abort();
  void Start();
  // 1 with a packet, 0 when empty and not blocking, -1 when aborted.
  int Get(AVPacket* Pkt, bool Block, int* Serial);

  std::atomic<int> NbPackets{0};
  std::atomic<int> Size{0};
  std::atomic<int64_t> Duration{0};
  std::atomic<bool> AbortRequest{true};
  std::atomic<int> Serial{0};
  // Set by the reading thread when the input is exhausted; every put clears
  // it. A frame queue fed from a finished queue stops waiting once empty.
  std::atomic<bool> Finished{false};
  std::mutex Mutex;
  std::condition_variable Cond;

private:
  int PutPrivate(AVPacket* Pkt);
  TFifoPtr FPktList;
};

// ---------------------------------------------------------------------------
// Frame queue

// What an entry holds, apart from its lock: moved between entries as a whole.
struct TQueuedFrameContents {
  TFramePtr Frame;
  AVSubtitle Sub{};
  int Serial = 0;
  double Pts = 0;      // seconds
  double Duration = 0; // seconds
  int64_t Pos = -1;    // byte position of the source packet
  int Width = 0;
  int Height = 0;
  int Format = 0;
  AVRational Sar{0, 1};
  bool Uploaded = false;
  bool FlipV = false;
};

struct TQueuedFrame : TQueuedFrameContents {
  // Held while the entry is released, filled or converted for the
  // application.
  std::mutex FrameLock;
};

class TFrameQueue {
public:
  TFrameQueue() = default;
  ~TFrameQueue() { Destroy(); }
  TFrameQueue(const TFrameQueue&) = delete;
  TFrameQueue& operator=(const TFrameQueue&) = delete;

  // 0 or AVERROR(ENOMEM).
  int Init(TPacketQueue* Pktq, int MaxSize, bool KeepLast);
  void Destroy();
  void Signal();
  TQueuedFrame* Peek();
  TQueuedFrame* PeekNext();
  TQueuedFrame* PeekLast();
  // Waits for a free entry; null when the packet queue is aborted.
  TQueuedFrame* PeekWritable();
  // Waits for a readable entry; null when the packet queue is aborted, or
  // finished with nothing readable.
  TQueuedFrame* PeekReadable();
  void Push();
  void Next();
  // Drops the next entry without showing it: the entry shown before stays
  // the last shown one (with keep-last; nothing shown, none becomes so).
  void PassOver();
  int Remaining() const { return Size.load() - RIndexShown.load(); }
  // Byte position of the shown entry when it belongs to the current serial,
  // else -1. Any thread.
  int64_t LastPosition();
  static void UnrefItem(TQueuedFrame* Vp);
  // Frees the read entry and moves the read index on.
  void Release();

  std::array<TQueuedFrame, FRAME_QUEUE_SIZE> Queue;
  int RIndex = 0;
  int WIndex = 0;
  std::atomic<int> Size{0};
  int MaxSize = 0;
  bool KeepLast = false;
  std::atomic<int> RIndexShown{0};
  std::mutex Mutex;
  std::condition_variable Cond;
  TPacketQueue* Pktq = nullptr;
  // The entry whose picture is in the video texture.
  std::atomic<TQueuedFrame*> LastUploaded{nullptr};
};

// ---------------------------------------------------------------------------
// Clock

// Written and read by several threads (audio callback, play thread, decoding
// threads): a small lock keeps each reader to one consistent set of fields.
struct TClockValues {
  double Pts = NAN;
  double PtsDrift = 0;
  double LastUpdated = 0;
  double Speed = 1.0;
  int Serial = -1;
  bool Paused = false;
};

class TPlayerClock {
public:
  TClockValues Values() const
  {
    std::lock_guard L(FLock);
    return FValues;
  }
  // Changes the fields under the lock.
  template <typename F> void Update(F&& Change)
  {
    std::lock_guard L(FLock);
    Change(FValues);
  }
  double Speed() const { return Values().Speed; }
  bool Paused() const { return Values().Paused; }
  int Serial() const { return Values().Serial; }

  // The serial of the packet queue the clock follows (the external clock
  // follows its own).
  const std::atomic<int>* QueueSerial = nullptr;
  std::atomic<int> OwnSerial{-1};
  std::atomic<bool> SerialCheck{true};

private:
  mutable std::mutex FLock;
  TClockValues FValues;
};

// Seconds of FFmpeg's relative clock.
double RelativeTimeSeconds();

void InitClock(TPlayerClock& C, const std::atomic<int>* QueueSerial);
// NaN when the serial check is on and the clock's serial is not the queue's.
double GetClock(const TPlayerClock& C);
// The same with the serial check as given (PositionTick reads both).
double GetClock(const TPlayerClock& C, bool SerialCheck);
void SetClockAt(TPlayerClock& C, double Pts, int Serial, double Time);
void SetClock(TPlayerClock& C, double Pts, int Serial);
void SetClockSpeed(TPlayerClock& C, double Speed);
// The speed field alone, without re-anchoring.
void SetClockSpeedDirect(TPlayerClock& C, double Speed);
void SetClockPaused(TPlayerClock& C, bool Paused);
// Sets the clock to its current value and the paused flag, in one update.
void SetClockPausedAnchored(TPlayerClock& C, bool Paused);
void SyncClockToSlave(TPlayerClock& C, const TPlayerClock& Slave);

// ---------------------------------------------------------------------------
// Decoder

struct TDecoderState {
  TPacketPtr Pkt;
  TPacketQueue* Queue = nullptr;
  TCodecContext Avctx;
  int PktSerial = -1;
  std::atomic<int> Finished{0}; // the serial at which the decoder reached its end
  bool PacketPending = false;
  std::condition_variable* EmptyQueueCond = nullptr;
  int64_t StartPts = AV_NOPTS_VALUE;
  AVRational StartPtsTb{0, 1};
  int64_t NextPts = AV_NOPTS_VALUE;
  AVRational NextPtsTb{0, 1};
  std::thread Thread;
};

// 0 or AVERROR(ENOMEM). Takes the codec context.
int DecoderInit(TDecoderState& D, TCodecContext Avctx, TPacketQueue* Queue, std::condition_variable* EmptyQueueCond);
// Starts the packet queue and the thread; 0, or AVERROR(ENOMEM) when the
// thread cannot be made (logged).
int DecoderStart(TDecoderState& D, std::function<void()> Routine, const char* ThreadName, TStreamState* Is);
void DecoderAbort(TDecoderState& D, TFrameQueue& Fq);
void DecoderDestroy(TDecoderState& D);

// ---------------------------------------------------------------------------
// Audio parameters

struct TAudioParams {
  TAudioParams() = default;
  ~TAudioParams();
  TAudioParams(const TAudioParams&) = delete;
  TAudioParams& operator=(const TAudioParams&) = delete;
  // A copy of Other (the layout is deep-copied); 0 or a negative error.
  int Assign(const TAudioParams& Other);

  int Freq = 0;
  AVChannelLayout ChLayout{};
  AVSampleFormat Fmt = AV_SAMPLE_FMT_NONE;
  int FrameSize = 0;
  int BytesPerSec = 0;
};

// ---------------------------------------------------------------------------
// Stream state

struct TStreamState {
  TStreamState();
  ~TStreamState();
  TStreamState(const TStreamState&) = delete;
  TStreamState& operator=(const TStreamState&) = delete;

  // 1. Reading
  std::thread ReadTid;
  const AVInputFormat* IFormat = nullptr;
  std::atomic<bool> AbortRequest{false};
  std::atomic<bool> ForceRefresh{false};
  std::atomic<bool> Paused{false};
  bool LastPaused = false;
  std::atomic<bool> QueueAttachmentsReq{false};
  std::atomic<bool> SeekReq{false};
  int SeekFlags = 0;
  int64_t SeekPos = 0;
  int64_t SeekRel = 0;
  int ReadPauseReturn = 0;
  TInputContext Ic;
  bool Realtime = false;

  // 2. Clocks
  TPlayerClock Audclk;
  TPlayerClock Vidclk;
  TPlayerClock Extclk;

  // 3. Frame queues
  TFrameQueue Pictq;
  TFrameQueue Subpq;
  TFrameQueue Sampq;

  // 4. Decoders
  TDecoderState Auddec;
  TDecoderState Viddec;
  TDecoderState Subdec;

  // 5. Audio
  std::atomic<int> AudioStream{-1};
  std::atomic<int> AvSyncType{AV_SYNC_AUDIO_MASTER};
  double AudioClock = 0;
  int AudioClockSerial = -1;
  double AudioDiffCum = 0;
  double AudioDiffAvgCoef = 0;
  double AudioDiffThreshold = 0;
  int AudioDiffAvgCount = 0;
  AVStream* AudioSt = nullptr;
  TPacketQueue Audioq;
  int AudioHwBufSize = 0;
  uint8_t* AudioBuf = nullptr;  // the current chunk (not owned)
  uint8_t* AudioBuf1 = nullptr; // resampler output
  unsigned int AudioBuf1Size = 0;
  uint8_t* TempoBuf = nullptr; // tempo stage output
  unsigned int TempoBufSize = 0;
  unsigned int AudioBufSize = 0;
  int AudioBufIndex = 0;
  int AudioWriteBufSize = 0;
  TAudioParams AudioSrc;
  TAudioParams AudioFilterSrc;
  TAudioParams AudioTgt;
  TSwrContextPtr SwrCtx;

  // 6. Drops and visualisation
  std::atomic<int> FrameDropsEarly{0};
  std::atomic<int> FrameDropsLate{0};
  std::atomic<int> ShowMode{SHOW_MODE_NONE_SET};
  std::vector<int16_t> SampleArray; // SAMPLE_ARRAY_SIZE samples
  int SampleArrayIndex = 0;
  int LastIStart = 0;
  AVTXContext* RdftCtx = nullptr;
  av_tx_fn RdftFn = nullptr;
  int RdftBits = 0;
  std::vector<float> RealData;
  std::vector<AVComplexFloat> RdftData;
  int Xpos = 0;
  double LastVisTime = 0;

  // 7. Textures
  SDL_Texture* VisTexture = nullptr;
  SDL_Texture* SubTexture = nullptr;
  SDL_Texture* VidTexture = nullptr;

  // 8. Subtitles
  std::atomic<int> SubtitleStream{-1};
  AVStream* SubtitleSt = nullptr;
  TPacketQueue Subtitleq;

  // 9. Video
  double FrameTimer = 0;
  double FrameLastReturnedTime = 0;
  double FrameLastFilterDelay = 0;
  std::atomic<int> VideoStream{-1};
  AVStream* VideoSt = nullptr;
  TPacketQueue Videoq;
  double MaxFrameDuration = 3600.0;
  TSwsContextPtr SubConvertCtx;
  // Pictures the renderer cannot take, scaled into VidTexture (play thread).
  TSwsContextPtr VidConvertCtx;
  struct TVidConvert {
    int SrcW = 0, SrcH = 0, SrcFormat = -1, DstW = 0, DstH = 0, DstFormat = -1, ColourSpace = -1;
    bool FullRange = false;
    bool operator==(const TVidConvert&) const = default;
  } VidConvert;
  std::atomic<bool> Eof{false};

  // 10. Input and display
  std::string Filename;
  std::string FilenameUtf8; // at most 1023 bytes
  int Width = 0, Height = 0, Xleft = 0, Ytop = 0;

  // 11. Filters
  AVFilterContext* InVideoFilter = nullptr;
  AVFilterContext* OutVideoFilter = nullptr;
  AVFilterContext* InAudioFilter = nullptr;
  AVFilterContext* OutAudioFilter = nullptr;
  TFilterGraphPtr AGraph;
  TFilterGraphPtr VGraph;
  int LastVideoStream = -1, LastAudioStream = -1, LastSubtitleStream = -1;
  std::mutex WaitMutex; // paired with ContinueReadThread
  std::condition_variable ContinueReadThread;

  // 12. Player additions
  TFFBasePlayer* Owner = nullptr;
  std::atomic<int> OpenResult{0}; // 0 pending, 1 opened, -1 failed, -2 failure being reported
  int64_t InputStartTime = AV_NOPTS_VALUE; // microseconds
  int64_t InputDuration = -1;              // microseconds, -1 unknown
  int64_t AudioStartTime = -1;             // microseconds, -1 unknown
  bool ImageSequence = false;
  bool CaptureDevice = false;
  std::atomic<bool> EofLogged{false};
  std::atomic<bool> ReadErrorLogged{false};
  std::atomic<bool> EndReported{false};
  std::atomic<bool> Reading{false};
  std::atomic<int> PauseAfterShow{0};
  std::atomic<int> OpenPausedCountdown{0};
  std::atomic<int> SeekStage{0};
  std::atomic<bool> SeekSettling{false};
  std::atomic<bool> FirstPacketAfterFlush{false};
  std::atomic<int> AudioChunkMarker{0}; // 0 at open, 1 after a converted chunk, -1 after a seek
  std::atomic<int> PicturesSinceSeek{0};
  // The cached master clock: its type in the low byte (0xFF: to be
  // computed) under a generation that every reset raises, so a choice made
  // from the old sync type cannot be stored after a reset.
  std::atomic<uint32_t> MasterSyncCache{0xFF};
  void* SoundTouch = nullptr;
  int SoundTouchChannels = 0;
  int SoundTouchSampleRate = 0;
  double SoundTouchTempo = 1.0;
  float SoundTouchPitch = 1.0f;
  // The serial of the samples SoundTouch holds, and whether the last chunk
  // went past it: what it holds from before a seek or before it went out of
  // use must not be heard.
  int SoundTouchSerial = -1;
  bool SoundTouchIdle = true;
  std::atomic<float> RequestedPitch{1.0f};
  bool OpenerWaits = false;
  // Set (under WaitMutex) once the opener has bound the player's decoder to
  // the input: the reader demuxes only from then on.
  bool InputHandedOver = false;
  int CodedWidth = 0, CodedHeight = 0;
};

// ---------------------------------------------------------------------------
// Timing rules

int MasterSyncType(TStreamState* Is);
double MasterClock(TStreamState* Is);
// Drops the cached choice of master clock (after the sync type changed).
void ResetMasterSyncType(TStreamState* Is);
void UpdateVideoPTS(TStreamState* Is, double Pts, int Serial);
double ComputeTargetDelay(double Delay, TStreamState* Is);
double QueuedFrameDuration(TStreamState* Is, const TQueuedFrame* Vp, const TQueuedFrame* NextVp);
void CheckExternalClockSpeed(TStreamState* Is);
int SynchronizeAudio(TStreamState* Is, int NbSamples);
void UpdateSampleDisplay(TStreamState* Is, const int16_t* Samples, int SamplesSize);
