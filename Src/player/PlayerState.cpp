#include "PlayerState.h"

#include "FFLogWorker.h"
#include "SoundTouchApi.h"

#include <algorithm>
#include <cmath>
#include <pthread.h>

// ---------------------------------------------------------------------------
// Packet queue

int TPacketQueue::Init()
{
  FPktList.reset(ff::av_fifo_alloc2(1, sizeof(TPacketListEntry), AV_FIFO_FLAG_AUTO_GROW));
  if (!FPktList)
    return AVERROR(ENOMEM);
  NbPackets = 0;
  Size = 0;
  Duration = 0;
  Finished = false;
  AbortRequest = true;
  return 0;
}

int TPacketQueue::PutPrivate(AVPacket* Pkt)
{
  if (AbortRequest)
    return -1;
  TPacketListEntry Entry{Pkt, Serial.load()};
  if (ff::av_fifo_write(FPktList.get(), &Entry, 1) < 0)
    return -1;
  NbPackets += 1;
  Size += Pkt->size + PacketEntryCost;
  Duration += Pkt->duration;
  Finished = false;
  Cond.notify_one();
  return 0;
}

int TPacketQueue::Put(AVPacket* Pkt)
{
  AVPacket* Pkt1 = ff::av_packet_alloc();
  if (!Pkt1) {
    ff::av_packet_unref(Pkt);
    return -1;
  }
  ff::av_packet_move_ref(Pkt1, Pkt);
  int Ret;
  {
    std::lock_guard L(Mutex);
    Ret = FPktList ? PutPrivate(Pkt1) : -1;
  }
  if (Ret < 0)
    ff::av_packet_free(&Pkt1);
  return Ret;
}

int TPacketQueue::PutNullPacket(AVPacket* Pkt, int StreamIndex)
{
  Pkt->stream_index = StreamIndex;
  return Put(Pkt);
}

void TPacketQueue::Flush()
{
  std::lock_guard L(Mutex);
  TPacketListEntry Entry;
  while (FPktList && ff::av_fifo_read(FPktList.get(), &Entry, 1) >= 0)
    ff::av_packet_free(&Entry.Pkt);
  NbPackets = 0;
  Size = 0;
  Duration = 0;
  Serial += 1;
}

void TPacketQueue::Destroy()
{
  if (!FPktList)
    return;
  Flush();
  FPktList.reset();
}

void TPacketQueue::Abort()
{
  std::lock_guard L(Mutex);
  AbortRequest = true;
  Cond.notify_all();
}

void TPacketQueue::Start()
{
  std::lock_guard L(Mutex);
  AbortRequest = false;
  Serial += 1;
}

int TPacketQueue::Get(AVPacket* Pkt, bool Block, int* OutSerial)
{
  std::unique_lock L(Mutex);
  for (;;) {
    if (AbortRequest || !FPktList)
      return -1;
    TPacketListEntry Entry;
    if (ff::av_fifo_read(FPktList.get(), &Entry, 1) >= 0) {
      NbPackets -= 1;
      Size -= Entry.Pkt->size + PacketEntryCost;
      Duration -= Entry.Pkt->duration;
      ff::av_packet_move_ref(Pkt, Entry.Pkt);
      if (OutSerial)
        *OutSerial = Entry.Serial;
      ff::av_packet_free(&Entry.Pkt);
      return 1;
    }
    if (!Block)
      return 0;
    Cond.wait(L);
  }
}

// ---------------------------------------------------------------------------
// Frame queue

int TFrameQueue::Init(TPacketQueue* Queue_, int MaxSize_, bool KeepLast_)
{
  Pktq = Queue_;
  MaxSize = std::min(MaxSize_, FRAME_QUEUE_SIZE);
  KeepLast = KeepLast_;
  RIndex = WIndex = 0;
  Size = 0;
  RIndexShown = 0;
  for (int I = 0; I < MaxSize; I++) {
    Queue[I].Frame.reset(ff::av_frame_alloc());
    if (!Queue[I].Frame)
      return AVERROR(ENOMEM);
  }
  return 0;
}

void TFrameQueue::UnrefItem(TQueuedFrame* Vp)
{
  std::lock_guard L(Vp->FrameLock);
  Vp->Uploaded = false;
  if (Vp->Frame)
    ff::av_frame_unref(Vp->Frame.get());
  if (Vp->Sub.num_rects || Vp->Sub.rects)
    ff::avsubtitle_free(&Vp->Sub);
}

void TFrameQueue::Destroy()
{
  for (auto& Vp : Queue) {
    if (!Vp.Frame)
      continue;
    UnrefItem(&Vp);
    Vp.Frame.reset();
  }
  LastUploaded = nullptr;
}

void TFrameQueue::Signal()
{
  std::lock_guard L(Mutex);
  Cond.notify_all();
}

TQueuedFrame* TFrameQueue::Peek() { return &Queue[(RIndex + RIndexShown) % MaxSize]; }

TQueuedFrame* TFrameQueue::PeekNext() { return &Queue[(RIndex + RIndexShown + 1) % MaxSize]; }

TQueuedFrame* TFrameQueue::PeekLast() { return &Queue[RIndex]; }

TQueuedFrame* TFrameQueue::PeekWritable()
{
  std::unique_lock L(Mutex);
  Cond.wait(L, [this] { return Size < MaxSize || Pktq->AbortRequest; });
  if (Pktq->AbortRequest)
    return nullptr;
  return &Queue[WIndex];
}

TQueuedFrame* TFrameQueue::PeekReadable()
{
  std::unique_lock L(Mutex);
  Cond.wait(L, [this] { return Size - RIndexShown > 0 || Pktq->AbortRequest || Pktq->Finished; });
  if (Pktq->AbortRequest || Size - RIndexShown <= 0)
    return nullptr;
  return Peek();
}

void TFrameQueue::Push()
{
  if (++WIndex == MaxSize)
    WIndex = 0;
  std::lock_guard L(Mutex);
  Size += 1;
  Cond.notify_all();
}

void TFrameQueue::Next()
{
  if (KeepLast && !RIndexShown) {
    std::lock_guard L(Mutex);
    RIndexShown = 1;
    return;
  }
  Release();
}

void TFrameQueue::Release()
{
  UnrefItem(&Queue[RIndex]);
  std::lock_guard L(Mutex);
  if (++RIndex == MaxSize)
    RIndex = 0;
  Size -= 1;
  Cond.notify_all();
}

void TFrameQueue::PassOver()
{
  if (!KeepLast || !RIndexShown) {
    Release();
    return;
  }
  // The shown picture moves into the passed-over entry's place, and its own
  // place is released as if shown. Both entries are the reader's: no writer
  // touches them.
  TQueuedFrame& Shown = Queue[RIndex];
  TQueuedFrame& Passed = Queue[(RIndex + 1) % MaxSize];
  {
    std::scoped_lock Entries(Shown.FrameLock, Passed.FrameLock);
    std::lock_guard L(Mutex); // LastPosition reads the shown entry under it
    std::swap(static_cast<TQueuedFrameContents&>(Shown), static_cast<TQueuedFrameContents&>(Passed));
  }
  TQueuedFrame* Expected = &Shown;
  LastUploaded.compare_exchange_strong(Expected, &Passed);
  Next();
}

int64_t TFrameQueue::LastPosition()
{
  std::lock_guard L(Mutex);
  if (MaxSize == 0)
    return -1;
  const TQueuedFrame& Fp = Queue[RIndex];
  if (RIndexShown && Fp.Serial == Pktq->Serial)
    return Fp.Pos;
  return -1;
}

// ---------------------------------------------------------------------------
// Clock

double RelativeTimeSeconds() { return ff::av_gettime_relative() / 1000000.0; }

void InitClock(TPlayerClock& C, const std::atomic<int>* QueueSerial)
{
  C.Update([](TClockValues& V) {
    V.Speed = 1.0;
    V.Paused = false;
  });
  C.QueueSerial = QueueSerial ? QueueSerial : &C.OwnSerial;
  C.SerialCheck = true;
  SetClock(C, NAN, -1);
}

namespace {

double ClockValue(const TPlayerClock& C, const TClockValues& V, bool SerialCheck)
{
  // The external clock follows its own serial: always current.
  if (SerialCheck && C.QueueSerial && C.QueueSerial != &C.OwnSerial && *C.QueueSerial != V.Serial)
    return NAN;
  if (V.Paused)
    return V.Pts;
  const double Time = RelativeTimeSeconds();
  return V.PtsDrift + Time - (Time - V.LastUpdated) * (1.0 - V.Speed);
}

void SetValues(TPlayerClock& C, TClockValues& V, double Pts, int Serial, double Time)
{
  V.Pts = Pts;
  V.LastUpdated = Time;
  V.PtsDrift = Pts - Time;
  V.Serial = Serial;
  C.OwnSerial = Serial;
}

} // namespace

double GetClock(const TPlayerClock& C, bool SerialCheck) { return ClockValue(C, C.Values(), SerialCheck); }

double GetClock(const TPlayerClock& C) { return GetClock(C, C.SerialCheck); }

void SetClockAt(TPlayerClock& C, double Pts, int Serial, double Time)
{
  C.Update([&](TClockValues& V) { SetValues(C, V, Pts, Serial, Time); });
}

void SetClock(TPlayerClock& C, double Pts, int Serial) { SetClockAt(C, Pts, Serial, RelativeTimeSeconds()); }

// The read-modify-write helpers below read and write in one locked update,
// so they never write a stale value over a set made meanwhile (the reading
// thread's set after a seek).

void SetClockSpeed(TPlayerClock& C, double Speed)
{
  C.Update([&](TClockValues& V) {
    SetValues(C, V, ClockValue(C, V, C.SerialCheck), V.Serial, RelativeTimeSeconds());
    V.Speed = Speed;
  });
}

void SetClockSpeedDirect(TPlayerClock& C, double Speed)
{
  C.Update([Speed](TClockValues& V) { V.Speed = Speed; });
}

void SetClockPaused(TPlayerClock& C, bool Paused)
{
  C.Update([Paused](TClockValues& V) { V.Paused = Paused; });
}

void SetClockPausedAnchored(TPlayerClock& C, bool Paused)
{
  C.Update([&](TClockValues& V) {
    SetValues(C, V, ClockValue(C, V, C.SerialCheck), V.Serial, RelativeTimeSeconds());
    V.Paused = Paused;
  });
}

void SyncClockToSlave(TPlayerClock& C, const TPlayerClock& Slave)
{
  const TClockValues S = Slave.Values();
  const double SlaveClock = ClockValue(Slave, S, Slave.SerialCheck);
  if (std::isnan(SlaveClock))
    return;
  C.Update([&](TClockValues& V) {
    const double Clock = ClockValue(C, V, C.SerialCheck);
    if (std::isnan(Clock) || std::fabs(Clock - SlaveClock) > AV_NOSYNC_THRESHOLD)
      SetValues(C, V, SlaveClock, S.Serial, RelativeTimeSeconds());
  });
}

// ---------------------------------------------------------------------------
// Decoder

int DecoderInit(TDecoderState& D, TCodecContext Avctx, TPacketQueue* Queue, std::condition_variable* EmptyQueueCond)
{
  D.Pkt.reset(ff::av_packet_alloc());
  if (!D.Pkt)
    return AVERROR(ENOMEM);
  D.Avctx = std::move(Avctx);
  D.Queue = Queue;
  D.EmptyQueueCond = EmptyQueueCond;
  D.StartPts = AV_NOPTS_VALUE;
  D.StartPtsTb = {0, 1};
  D.NextPts = AV_NOPTS_VALUE;
  D.NextPtsTb = {0, 1};
  D.PktSerial = -1;
  D.Finished = 0;
  D.PacketPending = false;
  return 0;
}

int DecoderStart(TDecoderState& D, std::function<void()> Routine, const char* ThreadName, TStreamState* Is)
{
  D.Queue->Start();
  try {
    D.Thread = std::thread([Routine = std::move(Routine), Name = std::string(ThreadName)] {
      pthread_setname_np(pthread_self(), Name.substr(0, 15).c_str());
      Routine();
    });
  } catch (const std::system_error& E) {
    AVLogFmt(Is && Is->Ic ? Is->Ic.get() : nullptr, AV_LOG_ERROR, "SDL_CreateThread(): %s\n", E.what());
    return AVERROR(ENOMEM);
  }
  return 0;
}

void DecoderAbort(TDecoderState& D, TFrameQueue& Fq)
{
  if (D.Queue)
    D.Queue->Abort();
  Fq.Signal();
  if (D.Thread.joinable())
    D.Thread.join();
  if (D.Queue)
    D.Queue->Flush();
}

void DecoderDestroy(TDecoderState& D)
{
  D.Pkt.reset();
  D.Avctx.reset();
}

// ---------------------------------------------------------------------------
// Audio parameters

TAudioParams::~TAudioParams()
{
  if (ff::av_channel_layout_uninit)
    ff::av_channel_layout_uninit(&ChLayout);
}

int TAudioParams::Assign(const TAudioParams& Other)
{
  if (this == &Other)
    return 0;
  Freq = Other.Freq;
  Fmt = Other.Fmt;
  FrameSize = Other.FrameSize;
  BytesPerSec = Other.BytesPerSec;
  return ff::av_channel_layout_copy(&ChLayout, &Other.ChLayout);
}

// ---------------------------------------------------------------------------
// Stream state

TStreamState::TStreamState() : SampleArray(SAMPLE_ARRAY_SIZE, 0)
{
  InitClock(Extclk, nullptr);
}

TStreamState::~TStreamState()
{
  // Whoever closes the stream joins the threads first; this only frees.
  for (std::thread* T : {&ReadTid, &Auddec.Thread, &Viddec.Thread, &Subdec.Thread})
    if (T->joinable())
      T->join();
  if (SoundTouch && st::soundtouch_destroyInstance)
    st::soundtouch_destroyInstance(SoundTouch);
  SoundTouch = nullptr;
  if (ff::av_freep) {
    ff::av_freep(&AudioBuf1);
    ff::av_freep(&TempoBuf);
  }
  if (RdftCtx && ff::av_tx_uninit)
    ff::av_tx_uninit(&RdftCtx);
}

// ---------------------------------------------------------------------------
// Timing rules

int MasterSyncType(TStreamState* Is)
{
  uint32_t Cached = Is->MasterSyncCache;
  if ((Cached & 0xFF) != 0xFF)
    return static_cast<int>(Cached & 0xFF);
  int Type;
  switch (Is->AvSyncType.load()) {
  case AV_SYNC_VIDEO_MASTER:
    Type = Is->VideoSt ? AV_SYNC_VIDEO_MASTER : Is->AudioSt ? AV_SYNC_AUDIO_MASTER : AV_SYNC_EXTERNAL_CLOCK;
    break;
  case AV_SYNC_AUDIO_MASTER:
    Type = Is->AudioSt ? AV_SYNC_AUDIO_MASTER : Is->VideoSt ? AV_SYNC_VIDEO_MASTER : AV_SYNC_EXTERNAL_CLOCK;
    break;
  default:
    Type = AV_SYNC_EXTERNAL_CLOCK;
  }
  // Kept only when no reset came in between.
  Is->MasterSyncCache.compare_exchange_strong(Cached, (Cached & ~0xFFu) | static_cast<uint32_t>(Type));
  return Type;
}

void ResetMasterSyncType(TStreamState* Is)
{
  uint32_t Cached = Is->MasterSyncCache;
  while (!Is->MasterSyncCache.compare_exchange_weak(Cached, ((Cached & ~0xFFu) + 0x100u) | 0xFFu)) {
  }
}

double MasterClock(TStreamState* Is)
{
  switch (MasterSyncType(Is)) {
  case AV_SYNC_VIDEO_MASTER: return GetClock(Is->Vidclk);
  case AV_SYNC_AUDIO_MASTER: return GetClock(Is->Audclk);
  default: return GetClock(Is->Extclk);
  }
}

void UpdateVideoPTS(TStreamState* Is, double Pts, int Serial)
{
  SetClock(Is->Vidclk, Pts, Serial);
  SyncClockToSlave(Is->Extclk, Is->Vidclk);
}

double ComputeTargetDelay(double Delay, TStreamState* Is)
{
  if (MasterSyncType(Is) == AV_SYNC_VIDEO_MASTER)
    return Delay;
  const double Diff = GetClock(Is->Vidclk) - MasterClock(Is);
  const double SyncThreshold = std::max(AV_SYNC_THRESHOLD_MIN, std::min(AV_SYNC_THRESHOLD_MAX, Delay));
  if (std::isnan(Diff) || std::fabs(Diff) >= Is->MaxFrameDuration)
    return Delay;
  if (Diff <= -SyncThreshold)
    Delay = std::max(0.0, Delay + Diff);
  else if (Diff >= SyncThreshold && Delay > AV_SYNC_FRAMEDUP_THRESHOLD)
    Delay = Delay + Diff;
  else if (Diff >= SyncThreshold) {
    const double Speed = Is->Extclk.Speed();
    if (MasterSyncType(Is) == AV_SYNC_EXTERNAL_CLOCK && Speed != 1.0)
      Delay = Delay / Speed;
    else
      Delay = 2 * Delay;
  }
  AVLogFmt(nullptr, AV_LOG_TRACE, "video: delay=%0.3f A-V=%f\n", Delay, -Diff);
  return Delay;
}

double QueuedFrameDuration(TStreamState* Is, const TQueuedFrame* Vp, const TQueuedFrame* NextVp)
{
  if (Vp->Serial != NextVp->Serial)
    return 0.0;
  const double Duration = NextVp->Pts - Vp->Pts;
  if (std::isnan(Duration) || Duration <= 0 || Duration > Is->MaxFrameDuration)
    return Vp->Duration;
  return Duration;
}

void CheckExternalClockSpeed(TStreamState* Is)
{
  const bool Video = Is->VideoStream >= 0;
  const bool Audio = Is->AudioStream >= 0;
  const double Speed = Is->Extclk.Speed();
  if ((Video && Is->Videoq.NbPackets <= EXTERNAL_CLOCK_MIN_FRAMES) ||
      (Audio && Is->Audioq.NbPackets <= EXTERNAL_CLOCK_MIN_FRAMES)) {
    SetClockSpeed(Is->Extclk, std::max(EXTERNAL_CLOCK_SPEED_MIN, Speed - EXTERNAL_CLOCK_SPEED_STEP));
  } else if ((!Video || Is->Videoq.NbPackets > EXTERNAL_CLOCK_MAX_FRAMES) &&
             (!Audio || Is->Audioq.NbPackets > EXTERNAL_CLOCK_MAX_FRAMES)) {
    SetClockSpeed(Is->Extclk, std::min(EXTERNAL_CLOCK_SPEED_MAX, Speed + EXTERNAL_CLOCK_SPEED_STEP));
  } else if (Speed != 1.0) {
    SetClockSpeed(Is->Extclk, Speed + EXTERNAL_CLOCK_SPEED_STEP * (1.0 - Speed) / std::fabs(1.0 - Speed));
  }
}

int SynchronizeAudio(TStreamState* Is, int NbSamples)
{
  int WantedNbSamples = NbSamples;
  if (MasterSyncType(Is) == AV_SYNC_AUDIO_MASTER)
    return WantedNbSamples;
  const double Diff = GetClock(Is->Audclk) - MasterClock(Is);
  if (!std::isnan(Diff) && std::fabs(Diff) < AV_NOSYNC_THRESHOLD) {
    Is->AudioDiffCum = Diff + Is->AudioDiffAvgCoef * Is->AudioDiffCum;
    if (Is->AudioDiffAvgCount < AUDIO_DIFF_AVG_NB) {
      Is->AudioDiffAvgCount++;
    } else {
      const double AvgDiff = Is->AudioDiffCum * (1.0 - Is->AudioDiffAvgCoef);
      if (std::fabs(AvgDiff) >= Is->AudioDiffThreshold) {
        WantedNbSamples = NbSamples + static_cast<int>(Diff * Is->AudioSrc.Freq);
        const int MinNbSamples = NbSamples * (100 - SAMPLE_CORRECTION_PERCENT_MAX) / 100;
        const int MaxNbSamples = NbSamples * (100 + SAMPLE_CORRECTION_PERCENT_MAX) / 100;
        WantedNbSamples = std::clamp(WantedNbSamples, MinNbSamples, MaxNbSamples);
      }
      AVLogFmt(nullptr, AV_LOG_TRACE, "diff=%f adiff=%f sample_diff=%d apts=%0.3f %f\n", Diff, AvgDiff,
               WantedNbSamples - NbSamples, Is->AudioClock, Is->AudioDiffThreshold);
    }
  } else {
    Is->AudioDiffAvgCount = 0;
    Is->AudioDiffCum = 0;
  }
  return WantedNbSamples;
}

void UpdateSampleDisplay(TStreamState* Is, const int16_t* Samples, int SamplesSize)
{
  int Size = SamplesSize / static_cast<int>(sizeof(int16_t));
  while (Size > 0) {
    const int Len = std::min(SAMPLE_ARRAY_SIZE - Is->SampleArrayIndex, Size);
    std::copy(Samples, Samples + Len, Is->SampleArray.begin() + Is->SampleArrayIndex);
    Samples += Len;
    Is->SampleArrayIndex += Len;
    if (Is->SampleArrayIndex >= SAMPLE_ARRAY_SIZE)
      Is->SampleArrayIndex = 0;
    Size -= Len;
  }
}
