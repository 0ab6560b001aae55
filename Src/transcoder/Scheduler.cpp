#include "Scheduler.h"

#include "CmdUtils.h" // FFmpegException
#include "FFApi.h"
#include "FFLogWorker.h"
#include "FFmpegHeader.h"
#include "TranscoderAssert.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <new>

#define SCH_ASSERT(Condition) TW_ASSERT("FFmpegSched", Condition)

namespace {

// How far a mux stream may run ahead of the trailing one before its source
// is choked, in microseconds.
constexpr int64_t ScheduleToleranceUs = 100000;
constexpr int DefaultQueueSize = 8;
constexpr size_t PreMuxQueueStart = 8;

// ---------------------------------------------------------------------------
// Log classes: each node record logs with its stage object as parent, so a
// line carries the stage's name too.

const char* SchedulerItemName(void*) { return "Scheduler"; }
const char* SchMuxItemName(void*) { return "SchMux"; }
const char* SchDemuxItemName(void*) { return "SchDemux"; }
const char* SchDecItemName(void*) { return "SchDec"; }
const char* SchEncItemName(void*) { return "SchEnc"; }
const char* SchFilterGraphItemName(void*) { return "SchFilterGraph"; }

constexpr int StageOffsetIn(size_t NodeThreadOffset)
{
  return static_cast<int>(NodeThreadOffset + offsetof(SchNodeThread, Stage));
}

AVClass MakeClass(const char* Name, const char* (*ItemName)(void*), int ParentOffset)
{
  AVClass C{};
  C.class_name = Name;
  C.item_name = ItemName;
  C.version = LIBAVUTIL_VERSION_INT;
  C.parent_log_context_offset = ParentOffset;
  return C;
}

const AVClass SchedulerClass = MakeClass("Scheduler", SchedulerItemName, 0);
const AVClass SchMuxClass = MakeClass("SchMux", SchMuxItemName, StageOffsetIn(offsetof(SchMux, NodeThread)));
const AVClass SchDemuxClass = MakeClass("SchDemux", SchDemuxItemName, StageOffsetIn(offsetof(SchDemux, NodeThread)));
const AVClass SchDecClass = MakeClass("SchDec", SchDecItemName, StageOffsetIn(offsetof(SchDec, NodeThread)));
const AVClass SchEncClass = MakeClass("SchEnc", SchEncItemName, StageOffsetIn(offsetof(SchEnc, NodeThread)));
const AVClass SchFilterGraphClass =
    MakeClass("SchFilterGraph", SchFilterGraphItemName, StageOffsetIn(offsetof(SchFilterGraph, NodeThread)));

std::string ErrText(int Err)
{
  char Buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  ff::av_strerror(Err, Buf, sizeof(Buf));
  return Buf;
}

// ---------------------------------------------------------------------------
// Small helpers

template <class TVec, class TItem>
int Append(TVec& Vec, TItem&& Item)
{
  try {
    Vec.push_back(std::forward<TItem>(Item));
  } catch (const std::bad_alloc&) {
    return AVERROR(ENOMEM);
  }
  return 0;
}

template <class T>
std::unique_ptr<T> NewRecord()
{
  return std::unique_ptr<T>(new (std::nothrow) T);
}

ThreadQueueRec* NewQueue(bool Frames, uint32_t NbStreams, int Size)
{
  if (Size <= 0)
    Size = DefaultQueueSize;
  // Frames are large; their queues keep the default depth.
  if (Frames)
    SCH_ASSERT(Size == DefaultQueueSize);
  ObjPoolRec* Pool = Frames ? CreateFramePool() : CreatePacketPool();
  if (!Pool)
    return nullptr;
  ThreadQueueRec* Q = CreateThreadQueue(NbStreams, static_cast<size_t>(Size), Pool, Frames ? FrameMove : PacketMove);
  if (!Q)
    FreeObjPool(&Pool);
  return Q;
}

void InitNodeThread(SchNodeThread& T, Scheduler* Sch, SchNodeRef Node, TSchNodeProc Proc, void* Stage)
{
  T.Sch = Sch;
  T.Node = Node;
  T.Proc = Proc;
  T.Stage = Stage;
}

void CheckState(const Scheduler* Sch) { SCH_ASSERT(Sch && Sch->State == schCreated); }

SchMuxStreamState& MuxStream(Scheduler* Sch, uint32_t Mux, uint32_t Stream)
{
  SCH_ASSERT(Mux < Sch->Mux.size() && Stream < Sch->Mux[Mux]->Streams.size());
  return *Sch->Mux[Mux]->Streams[Stream];
}

void MarkTaskFailed(Scheduler* Sch, int Err)
{
  int32_t Expected = 0;
  if (Sch->FailureCode.compare_exchange_strong(Expected, Err)) {
    Sch->TaskFailed = 1;
    if (Sch->Link.TaskFailed) {
      try {
        Sch->Link.TaskFailed(Sch->Link.Task, Err);
      } catch (...) {
        // The sink is told; its own failure changes nothing here.
      }
    }
  } else {
    Sch->TaskFailed = 1;
  }
  // The run loop learns of the failure now, not at its next time-out.
  std::lock_guard L(Sch->MuxDoneLock.Lock);
  CondBroadcast(&Sch->MuxDoneCond);
}

// ---------------------------------------------------------------------------
// Schedule

// The smallest end DTS over the mux streams (those whose source finished
// only with CountFinished); AV_NOPTS_VALUE when one has none yet, or none
// counts. Schedule lock held.
int64_t TrailingDts(Scheduler* Sch, bool CountFinished)
{
  int64_t Min = INT64_MAX;
  for (auto& M : Sch->Mux)
    for (auto& Ms : M->Streams) {
      if (Ms->SourceFinished && !CountFinished)
        continue;
      if (Ms->LastDts == AV_NOPTS_VALUE)
        return AV_NOPTS_VALUE;
      Min = std::min(Min, Ms->LastDts);
    }
  return Min == INT64_MAX ? AV_NOPTS_VALUE : Min;
}

// Lets the source behind SrcSched run. Schedule lock held.
bool Unchoke(Scheduler* Sch, SchNodeRef SrcSched)
{
  for (;;) {
    switch (SrcSched.Kind) {
    case sntDemux:
      Sch->Demux[SrcSched.Idx]->Waiter.NextChoked = 0;
      return true;
    case sntFilterOut: {
      SchFilterGraph& Fg = *Sch->Filters[SrcSched.Idx];
      if (Fg.BestInput == Fg.Inputs.size()) {
        Fg.Waiter.NextChoked = 0;
        return true;
      }
      SrcSched = Fg.Inputs[Fg.BestInput].SrcSched;
      continue;
    }
    default:
      return false;
    }
  }
}

void PrepareWaiter(SchChokeWaiter& W)
{
  W.PrevChoked = W.Choked;
  W.NextChoked = 1;
}

void ApplyWaiter(SchChokeWaiter& W)
{
  if (W.NextChoked == W.PrevChoked)
    return;
  std::lock_guard L(W.Lock.Lock);
  W.Choked = W.NextChoked;
  CondSignal(&W.Cond);
}

// Decides which packet sources may run: those feeding a mux stream that is
// less than the tolerance ahead of the trailing one. Schedule lock held.
void UpdateSchedule(Scheduler* Sch)
{
  if (Sch->Terminate)
    return;
  const int64_t Dts = TrailingDts(Sch, false);
  Sch->LastDts = Dts;

  for (auto& D : Sch->Demux)
    PrepareWaiter(D->Waiter);
  for (auto& Fg : Sch->Filters)
    PrepareWaiter(Fg->Waiter);

  bool Unchoked = false;
  for (auto& M : Sch->Mux)
    for (auto& Ms : M->Streams) {
      if (Ms->SourceFinished)
        continue;
      const bool Eligible = (Dts == AV_NOPTS_VALUE && Ms->LastDts == AV_NOPTS_VALUE) ||
                            (Dts != AV_NOPTS_VALUE && Ms->LastDts - Dts < ScheduleToleranceUs);
      if (Eligible && Unchoke(Sch, Ms->SrcSched))
        Unchoked = true;
    }

  // The graph always makes progress: with nothing eligible the first
  // source still running goes on.
  if (!Unchoked) {
    bool Found = false;
    for (auto& D : Sch->Demux)
      if (!D->TaskExited) {
        D->Waiter.NextChoked = 0;
        Found = true;
        break;
      }
    if (!Found)
      for (auto& Fg : Sch->Filters)
        if (!Fg->TaskExited) {
          Fg->Waiter.NextChoked = 0;
          break;
        }
  }

  for (auto& D : Sch->Demux)
    if (D->Released && !D->TaskExited)
      D->Waiter.NextChoked = 0;

  for (auto& D : Sch->Demux)
    ApplyWaiter(D->Waiter);
  for (auto& Fg : Sch->Filters)
    ApplyWaiter(Fg->Waiter);
}

// Whether every stream of the demuxer feeds only decoders whose every
// destination is a graph input that wants no more. Schedule lock held.
bool DemuxReleased(const Scheduler* Sch, const SchDemux& D)
{
  for (const auto& Ds : D.Streams)
    for (const SchNodeRef& Dst : Ds->Dst) {
      if (Dst.Kind != sntDec)
        return false;
      for (const SchNodeRef& Out : Sch->Dec[Dst.Idx]->Dst)
        if (Out.Kind != sntFilterIn || !Sch->Filters[Out.Idx]->Inputs[Out.IdxStream].ReceiveFinished)
          return false;
    }
  return !D.Streams.empty();
}

void UpdateScheduleLocked(Scheduler* Sch)
{
  std::lock_guard L(Sch->ScheduleLock.Lock);
  UpdateSchedule(Sch);
}

void WaitWhilePaused(Scheduler* Sch)
{
  // Every demuxed packet passes here: the lock only when a pause is on.
  if (!Sch->Paused)
    return;
  std::unique_lock L(Sch->PauseLock.Lock);
  Sch->PauseCond.Cond.wait(L, [Sch] { return !Sch->Paused || Sch->Terminate; });
}

// True when the scheduler terminates; false: go on.
bool ChokeWait(Scheduler* Sch, SchChokeWaiter& W)
{
  WaitWhilePaused(Sch);
  // A schedule update that raced the stop may have un-choked this source
  // after the stop choked it.
  if (Sch->Terminate)
    return true;
  if (!W.Choked)
    return false;
  std::unique_lock L(W.Lock.Lock);
  W.Cond.Cond.wait(L, [&] { return !W.Choked || Sch->Terminate; });
  return Sch->Terminate != 0;
}

void ChokeNow(SchChokeWaiter& W)
{
  std::lock_guard L(W.Lock.Lock);
  W.Choked = 1;
  CondSignal(&W.Cond);
}

// ---------------------------------------------------------------------------
// Node threads

int RunEndHandler(SchNodeThread& T);

void* NodeThreadProc(void* Arg)
{
  SchNodeThread& T = *static_cast<SchNodeThread*>(Arg);
  Scheduler* Sch = T.Sch;
  int Ret = 0;
  try {
    try {
      Ret = T.Proc(T.Stage);
    } catch (const std::exception& E) {
      AVLogFmtAsync(T.Stage, AV_LOG_ERROR, "%s\n", E.what());
      Ret = AVERROR_BUG;
    } catch (...) {
      Ret = AVERROR_BUG;
    }
    // The end of the input is a normal end.
    if (Ret == AVERROR_EOF)
      Ret = 0;
    if (Ret < 0)
      AVLogFmtAsync(T.Stage, AV_LOG_ERROR, "Task finished with error code: %d (%s)\n", Ret, ErrText(Ret).c_str());

    int EndRet;
    try {
      EndRet = RunEndHandler(T);
    } catch (...) {
      EndRet = AVERROR_BUG;
    }
    Ret = MergeErrorCodes(Ret, EndRet == AVERROR_EOF ? 0 : EndRet);
    if (Ret < 0)
      MarkTaskFailed(Sch, Ret);

    if (Ret < 0)
      AVLogFmtAsync(T.Stage, AV_LOG_ERROR, "Terminating thread with return code %d (%s)\n", Ret,
                    ErrText(Ret).c_str());
    else
      AVLogFmtAsync(T.Stage, AV_LOG_VERBOSE, "Terminating thread with return code %d (%s)\n", Ret, "success");
  } catch (...) {
    if (Ret >= 0)
      Ret = AVERROR_BUG;
    MarkTaskFailed(Sch, Ret);
  }
  return reinterpret_cast<void*>(static_cast<intptr_t>(Ret));
}

int TaskStart(SchNodeThread& T)
{
  AVLogFmt(T.Stage, AV_LOG_VERBOSE, "%s", "Starting thread...\n");
  SCH_ASSERT(!T.Running);
  const int R = ThreadCreate(&T.Thread, nullptr, NodeThreadProc, &T);
  if (R) {
    AVLogFmt(T.Stage, AV_LOG_ERROR, "pthread_create() failed: %s\n", ErrText(-R).c_str());
    return -R;
  }
  T.Running = 1;
  return 0;
}

// Joins a running node thread and answers its result; a node whose thread
// never ran has its end handled here.
int TaskStop(Scheduler* Sch, SchNodeThread& T)
{
  if (!T.Running) {
    int Ret;
    try {
      Ret = RunEndHandler(T);
    } catch (...) {
      Ret = AVERROR_BUG;
    }
    if (Ret == AVERROR_EOF)
      Ret = 0;
    if (Ret < 0)
      MarkTaskFailed(Sch, Ret);
    return Ret;
  }
  void* Result = nullptr;
  const int R = ThreadJoin(&T.Thread, &Result);
  SCH_ASSERT(R == 0);
  T.Running = 0;
  return static_cast<int>(reinterpret_cast<intptr_t>(Result));
}

// ---------------------------------------------------------------------------
// Muxer start

// Mux-ready lock held.
int MuxStartThread(Scheduler* Sch, uint32_t MuxIdx)
{
  SchMux& M = *Sch->Mux[MuxIdx];
  int R = TaskStart(M.NodeThread);
  if (R < 0)
    return R;
  // Hand over what waited for the header, in order; the thread runs, so a
  // full queue drains.
  for (uint32_t I = 0; I < M.Streams.size(); ++I) {
    SchMuxStreamState& Ms = *M.Streams[I];
    AVPacket* P = nullptr;
    while (ff::av_fifo_read(Ms.PreMuxQueue.Fifo, &P, 1) >= 0) {
      if (!P) {
        ThreadQueueSendFinish(M.Queue, I);
        continue;
      }
      if (!Ms.InitEof) {
        R = ThreadQueueSend(M.Queue, I, P);
        if (R == AVERROR_EOF) {
          Ms.InitEof = 1;
        } else if (R < 0) {
          ff::av_packet_free(&P);
          return R;
        }
      }
      ff::av_packet_free(&P);
    }
    Ms.PreMuxQueue.DataSize = 0;
  }
  M.MuxStarted = 1;
  return 0;
}

template <class TFn>
int CallStage(TFn&& Fn)
{
  try {
    return Fn();
  } catch (...) {
    return AVERROR_BUG;
  }
}

// Mux-ready lock held.
int MuxInit(Scheduler* Sch, uint32_t MuxIdx)
{
  SchMux& M = *Sch->Mux[MuxIdx];
  int R = M.InitProc ? CallStage([&] { return M.InitProc(M.NodeThread.Stage); }) : 0;
  if (R < 0)
    return R;
  Sch->NbMuxReady++;

  if (Sch->SdpFileName.empty() && !Sch->SdpAuto)
    return MuxStartThread(Sch, MuxIdx);

  // The SDP describes every output: it waits for the last header, and no
  // muxer writes before it.
  if (Sch->NbMuxReady < Sch->Mux.size())
    return 0;
  const char* Name = Sch->SdpFileName.empty() ? nullptr : Sch->SdpFileName.c_str();
  R = Sch->Link.WriteSdp ? CallStage([&] { return Sch->Link.WriteSdp(Sch->Link.Task, Name); }) : AVERROR(ENOSYS);
  if (R < 0) {
    AVLogFmt(Sch, AV_LOG_ERROR, "%s", "Error writing the SDP.\n");
    return R;
  }
  for (uint32_t I = 0; I < Sch->Mux.size(); ++I) {
    R = MuxStartThread(Sch, I);
    if (R < 0)
      return R;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Graph check

int CheckGraph(Scheduler* Sch)
{
  for (uint32_t I = 0; I < Sch->Demux.size(); ++I) {
    SchDemux& D = *Sch->Demux[I];
    for (uint32_t J = 0; J < D.Streams.size(); ++J) {
      SchStreamLinks& Ds = *D.Streams[J];
      if (Ds.Dst.empty()) {
        AVLogFmt(&D, AV_LOG_ERROR, "Demuxer stream %u not connected to any sink\n", J);
        return AVERROR(EINVAL);
      }
      try {
        Ds.DstFinished.assign(Ds.Dst.size(), 0);
      } catch (const std::bad_alloc&) {
        return AVERROR(ENOMEM);
      }
    }
  }

  for (auto& Dec : Sch->Dec) {
    if (Dec->Src.Kind == sntNone) {
      AVLogFmt(Dec.get(), AV_LOG_ERROR, "%s", "Decoder not connected to a source\n");
      return AVERROR(EINVAL);
    }
    if (Dec->Dst.empty()) {
      AVLogFmt(Dec.get(), AV_LOG_ERROR, "%s", "Decoder not connected to any sink\n");
      return AVERROR(EINVAL);
    }
    try {
      Dec->DstFinished.assign(Dec->Dst.size(), 0);
    } catch (const std::bad_alloc&) {
      return AVERROR(ENOMEM);
    }
  }

  for (auto& Enc : Sch->Enc) {
    if (Enc->Src.Kind == sntNone) {
      AVLogFmt(Enc.get(), AV_LOG_ERROR, "%s", "Encoder not connected to a source\n");
      return AVERROR(EINVAL);
    }
    if (Enc->Dst.empty()) {
      AVLogFmt(Enc.get(), AV_LOG_ERROR, "%s", "Encoder not connected to any sink\n");
      return AVERROR(EINVAL);
    }
    try {
      Enc->DstFinished.assign(Enc->Dst.size(), 0);
    } catch (const std::bad_alloc&) {
      return AVERROR(ENOMEM);
    }
  }

  for (auto& M : Sch->Mux) {
    for (uint32_t J = 0; J < M->Streams.size(); ++J) {
      SchMuxStreamState& Ms = *M->Streams[J];
      switch (Ms.Src.Kind) {
      case sntDemux:
        Ms.SrcSched = Ms.Src;
        break;
      case sntEnc: {
        const SchEnc& Enc = *Sch->Enc[Ms.Src.Idx];
        Ms.SrcSched = Enc.Src.Kind == sntDec ? Sch->Dec[Enc.Src.Idx]->Src : Enc.Src;
        break;
      }
      default:
        AVLogFmt(M.get(), AV_LOG_ERROR, "Muxer stream #%u not connected to a source\n", J);
        return AVERROR(EINVAL);
      }
    }
    FreeThreadQueue(&M->Queue); // a check that ran before made one
    M->Queue = NewQueue(false, static_cast<uint32_t>(M->Streams.size()), M->QueueSize);
    if (!M->Queue)
      return AVERROR(ENOMEM);
  }

  for (uint32_t I = 0; I < Sch->Filters.size(); ++I) {
    SchFilterGraph& Fg = *Sch->Filters[I];
    for (uint32_t J = 0; J < Fg.Inputs.size(); ++J) {
      SchGraphInput& Fi = Fg.Inputs[J];
      if (Fi.Src.Kind == sntNone) {
        AVLogFmt(&Fg, AV_LOG_ERROR, "Filtergraph input %u not connected to a source\n", J);
        return AVERROR(EINVAL);
      }
      if (Fi.Src.Kind != sntDec)
        throw FFmpegException("Never occur.");
      const SchNodeRef DecSrc = Sch->Dec[Fi.Src.Idx]->Src;
      if (DecSrc.Kind == sntDemux)
        Fi.SrcSched = DecSrc;
      else if (DecSrc.Kind == sntEnc)
        Fi.SrcSched = Sch->Enc[DecSrc.Idx]->Src;
      else
        throw FFmpegException("Never occur.");
    }
    for (uint32_t J = 0; J < Fg.Outputs.size(); ++J)
      if (Fg.Outputs[J].Dst.Kind == sntNone) {
        AVLogFmt(&Fg, AV_LOG_ERROR, "Filtergraph %u output %u not connected to a sink\n", I, J);
        return AVERROR(EINVAL);
      }
  }

  // Cycles: from every graph that paces a mux stream, walk the graphs that
  // pace its inputs depth-first.
  if (Sch->Filters.empty())
    return 0;
  enum : uint8_t { Unvisited = 0, Entered = 1, Done = 2 };
  struct TStackEntry {
    uint32_t Graph;
    uint32_t Input;
  };
  std::vector<uint8_t> Mark;
  std::vector<TStackEntry> Stack;
  try {
    Mark.resize(Sch->Filters.size());
    Stack.reserve(Sch->Filters.size());
  } catch (const std::bad_alloc&) {
    return AVERROR(ENOMEM);
  }
  for (auto& M : Sch->Mux)
    for (auto& Ms : M->Streams) {
      if (Ms->SrcSched.Kind != sntFilterOut)
        continue;
      std::fill(Mark.begin(), Mark.end(), Unvisited);
      Stack.clear();
      TStackEntry Cur{Ms->SrcSched.Idx, 0};
      for (;;) {
        Mark[Cur.Graph] = Entered;
        const SchFilterGraph& Fg = *Sch->Filters[Cur.Graph];
        if (Cur.Input >= Fg.Inputs.size()) {
          Mark[Cur.Graph] = Done;
          if (Stack.empty())
            break;
          Cur = Stack.back();
          Stack.pop_back();
          continue;
        }
        const SchNodeRef Src = Fg.Inputs[Cur.Input].SrcSched;
        Cur.Input++;
        if (Src.Kind == sntDemux)
          continue;
        SCH_ASSERT(Src.Kind == sntFilterOut);
        if (Mark[Src.Idx] == Entered) {
          AVLogFmt(M.get(), AV_LOG_ERROR, "%s", "Transcoding graph has a cycle\n");
          return AVERROR(EINVAL);
        }
        if (Mark[Src.Idx] == Done)
          continue;
        SCH_ASSERT(Stack.size() < Sch->Filters.size());
        Stack.push_back(Cur);
        Cur = {Src.Idx, 0};
      }
    }
  return 0;
}

// ---------------------------------------------------------------------------
// Routing

int SendToMuxStream(Scheduler* Sch, uint32_t MuxIdx, uint32_t StreamIdx, AVPacket* Pkt);
int SendToFilterInput(Scheduler* Sch, uint32_t FgIdx, uint32_t InIdx, AVFrame* Frame);
int SendToEncoder(Scheduler* Sch, uint32_t EncIdx, AVFrame* Frame);

int PreHeaderEnqueue(Scheduler* Sch, SchMux& M, SchMuxStreamState& Ms, AVPacket* Pkt)
{
  SchPreHeaderQueue& Q = Ms.PreMuxQueue;
  if (!Pkt && !ff::av_fifo_can_write(Q.Fifo)) {
    // The end marker is always kept, whatever the limits: without it the
    // muxer would wait for this stream forever.
    const int R = ff::av_fifo_grow2(Q.Fifo, 1);
    if (R < 0)
      return R;
  }
  if (!ff::av_fifo_can_write(Q.Fifo)) {
    const size_t Packets = ff::av_fifo_can_read(Q.Fifo);
    const int64_t PktSize = Pkt ? Pkt->size : 0;
    const bool ThresholdReached = int64_t(Q.DataSize) + PktSize > Q.DataThreshold;
    // Unlimited growth until the data threshold; then up to the packet limit.
    const size_t MaxPackets = ThresholdReached ? static_cast<size_t>(std::max(Q.MaxPackets, 0)) : SIZE_MAX;
    const size_t NewSize = std::min(2 * Packets, MaxPackets);
    if (NewSize <= Packets) {
      AVLogFmtAsync(&M, AV_LOG_ERROR, "%s", "Too many packets buffered for output stream.\n");
      return AVERROR(ENOSPC);
    }
    const int R = ff::av_fifo_grow2(Q.Fifo, NewSize - Packets);
    if (R < 0)
      return R;
  }
  AVPacket* Tmp = nullptr;
  if (Pkt) {
    Tmp = ff::av_packet_alloc();
    if (!Tmp)
      return AVERROR(ENOMEM);
    ff::av_packet_move_ref(Tmp, Pkt);
    Q.DataSize += Tmp->size;
  }
  const int R = ff::av_fifo_write(Q.Fifo, &Tmp, 1);
  SCH_ASSERT(R >= 0);
  (void)Sch;
  return 0;
}

int SendToMuxStream(Scheduler* Sch, uint32_t MuxIdx, uint32_t StreamIdx, AVPacket* Pkt)
{
  SchMux& M = *Sch->Mux[MuxIdx];
  SchMuxStreamState& Ms = *M.Streams[StreamIdx];
  int64_t DtsEnd = AV_NOPTS_VALUE;
  if (Pkt && Pkt->dts != AV_NOPTS_VALUE)
    DtsEnd = ff::av_rescale_q(Pkt->dts + Pkt->duration, Pkt->time_base, AV_TIME_BASE_Q);

  bool Queued = false;
  if (!M.MuxStarted) {
    // Either queued before the start's flush or sent after it.
    std::lock_guard L(Sch->MuxReadyLock.Lock);
    if (!M.MuxStarted) {
      const int R = PreHeaderEnqueue(Sch, M, Ms, Pkt);
      if (R < 0)
        return R;
      Queued = true;
    }
  }
  if (!Queued) {
    if (Pkt) {
      if (Ms.InitEof)
        return AVERROR_EOF;
      const int R = ThreadQueueSend(M.Queue, StreamIdx, Pkt);
      if (R < 0)
        return R;
    } else {
      ThreadQueueSendFinish(M.Queue, StreamIdx);
    }
  }

  if (DtsEnd != AV_NOPTS_VALUE || !Pkt) {
    std::lock_guard L(Sch->ScheduleLock.Lock);
    if (Pkt)
      Ms.LastDts = DtsEnd;
    else
      Ms.SourceFinished = 1;
    UpdateSchedule(Sch);
  }
  return 0;
}

// Item nil: the end.
int SendItem(Scheduler* Sch, SchNodeRef Dst, void* Item)
{
  switch (Dst.Kind) {
  case sntMux:
    return SendToMuxStream(Sch, Dst.Idx, Dst.IdxStream, static_cast<AVPacket*>(Item));
  case sntDec: {
    SchDec& Dec = *Sch->Dec[Dst.Idx];
    if (Item)
      return ThreadQueueSend(Dec.Queue, 0, Item);
    ThreadQueueSendFinish(Dec.Queue, 0);
    return 0;
  }
  case sntFilterIn:
    return SendToFilterInput(Sch, Dst.Idx, Dst.IdxStream, static_cast<AVFrame*>(Item));
  case sntEnc:
    return SendToEncoder(Sch, Dst.Idx, static_cast<AVFrame*>(Item));
  default:
    throw FFmpegException("Never occur.");
  }
}

// One destination of a fan-out; AVERROR_EOF once it wants no more (its end
// sent, its flag set).
int SendToDst(Scheduler* Sch, SchNodeRef Dst, uint8_t& Finished, void* Item, bool CopyEnd)
{
  if (Finished)
    return AVERROR_EOF;
  if (Item && CopyEnd && Dst.Kind == sntMux) {
    ff::av_packet_unref(static_cast<AVPacket*>(Item));
    Item = nullptr;
  }
  if (Item) {
    const int R = SendItem(Sch, Dst, Item);
    if (R != AVERROR_EOF)
      return R;
  }
  SendItem(Sch, Dst, nullptr);
  Finished = 1;
  return AVERROR_EOF;
}

// Each destination gets a data record of its own. The demuxer reuses a
// record once its holders have dropped it; holders dropping one record in
// parallel would leave that hand-over to the library's reference count
// alone, which the thread checker cannot follow.
int MakeRef(AVPacket* Dst, AVPacket* Src)
{
  int R = ff::av_packet_ref(Dst, Src);
  if (R >= 0 && Dst->opaque_ref)
    R = FrameDataEnsure(&Dst->opaque_ref, true);
  if (R < 0)
    ff::av_packet_unref(Dst);
  return R;
}
int MakeRef(AVFrame* Dst, AVFrame* Src)
{
  // A frame without data (properties only) still reaches every destination.
  return Src->buf[0] ? ff::av_frame_ref(Dst, Src) : ff::av_frame_copy_props(Dst, Src);
}
void Unref(AVPacket* P) { ff::av_packet_unref(P); }
void Unref(AVFrame* F) { ff::av_frame_unref(F); }

// Every destination but the last gets a new reference in Spare, the last
// the caller's item. 0 or the first error other than AVERROR_EOF;
// *NbDone: destinations that want no more.
template <class TItem>
int FanOut(Scheduler* Sch, const std::vector<SchNodeRef>& Dst, std::vector<uint8_t>& Finished, TItem* Spare,
           TItem* Item, uint32_t Flags, size_t* NbDone)
{
  *NbDone = 0;
  SCH_ASSERT(Finished.size() == Dst.size());
  for (size_t I = 0; I < Dst.size(); ++I) {
    TItem* ToSend = Item;
    if (Item && I + 1 < Dst.size()) {
      ToSend = Spare;
      const int R = MakeRef(Spare, Item);
      if (R < 0)
        return R;
    }
    const int R = SendToDst(Sch, Dst[I], Finished[I], ToSend, (Flags & SchDemuxSendCopyEnd) != 0);
    if (ToSend)
      Unref(ToSend);
    if (R == AVERROR_EOF)
      ++*NbDone;
    else if (R < 0)
      return R;
  }
  if (Item && Dst.empty())
    Unref(Item);
  return 0;
}

int DemuxStreamSend(Scheduler* Sch, SchDemux& D, uint32_t StreamIdx, AVPacket* Pkt, uint32_t Flags)
{
  SchStreamLinks& Ds = *D.Streams[StreamIdx];
  size_t NbDone = 0;
  const int R = FanOut(Sch, Ds.Dst, Ds.DstFinished, D.SendPkt, Pkt, Flags, &NbDone);
  if (R < 0)
    return R;
  return NbDone == Ds.Dst.size() ? AVERROR_EOF : 0;
}

// A rewound input: every decoder drains and reports where its output ended.
int DemuxFlush(Scheduler* Sch, SchDemux& D, AVPacket* Pkt)
{
  SCH_ASSERT(!Pkt->buf && !Pkt->data && !Pkt->side_data_elems);
  SchEndTsMessage Max{AV_NOPTS_VALUE, {0, 1}};
  bool Have = false;
  for (auto& Ds : D.Streams)
    for (size_t I = 0; I < Ds->Dst.size(); ++I) {
      if (Ds->Dst[I].Kind != sntDec || Ds->DstFinished[I])
        continue;
      SchDec& Dec = *Sch->Dec[Ds->Dst[I].Idx];
      int R = ThreadQueueSend(Dec.Queue, 0, Pkt);
      if (R == AVERROR_EOF) {
        // That was the queue's one end signal: the decoder is done, and the
        // next packet must not find it open.
        Ds->DstFinished[I] = 1;
        continue;
      }
      if (R < 0)
        return R;
      if (!Dec.QueueEndTs)
        continue;
      SchEndTsMessage Msg{AV_NOPTS_VALUE, {0, 1}};
      R = ff::av_thread_message_queue_recv(Dec.QueueEndTs, &Msg, 0);
      // A decoder that ended first has nothing to say.
      if (R == AVERROR_EOF)
        continue;
      if (R < 0)
        return R;
      if (!Have) {
        Max = Msg;
        Have = true;
      } else if (Msg.Ts != AV_NOPTS_VALUE &&
                 (Max.Ts == AV_NOPTS_VALUE || ff::av_compare_ts(Msg.Ts, Msg.Tb, Max.Ts, Max.Tb) > 0)) {
        Max = Msg;
      }
    }
  Pkt->pts = Max.Ts;
  Pkt->time_base = Max.Tb;
  return 0;
}

int SendToFilterInput(Scheduler* Sch, uint32_t FgIdx, uint32_t InIdx, AVFrame* Frame)
{
  SchFilterGraph& Fg = *Sch->Filters[FgIdx];
  SchGraphInput& Fi = Fg.Inputs[InIdx];
  if (Frame)
    return ThreadQueueSend(Fg.Queue, InIdx, Frame);
  if (!Fi.SendFinished) {
    Fi.SendFinished = 1;
    ThreadQueueSendFinish(Fg.Queue, InIdx);
    // The last input's end closes the control stream.
    if (Fg.NbInputsFinishedSend.fetch_add(1) + 1 == Fg.Inputs.size())
      ThreadQueueSendFinish(Fg.Queue, static_cast<uint32_t>(Fg.Inputs.size()));
  }
  return 0;
}

int SendToEncoderDirect(SchEnc& E, AVFrame* Frame)
{
  if (!Frame) {
    ThreadQueueSendFinish(E.Queue, 0);
    return 0;
  }
  if (E.InFinished)
    return AVERROR_EOF;
  const int R = ThreadQueueSend(E.Queue, 0, Frame);
  if (R < 0)
    E.InFinished = 1;
  return R;
}

int SendToEncoderSq(Scheduler* Sch, SchEnc& E, AVFrame* Frame)
{
  SchSyncQueueSlot& Slot = *Sch->SqEnc[E.SqIdx[0]];
  if (!Frame) {
    // The sync queue may hold this end back; the schedule must not wait on it.
    std::lock_guard L(Sch->ScheduleLock.Lock);
    for (const SchNodeRef& Dst : E.Dst)
      if (Dst.Kind == sntMux)
        Sch->Mux[Dst.Idx]->Streams[Dst.IdxStream]->SourceFinished = 1;
    UpdateSchedule(Sch);
  }

  std::lock_guard L(Slot.Lock.Lock);
  int R = SyncQueueSend(Slot.Sq, static_cast<uint32_t>(E.SqIdx[1]), Frame);
  if (R < 0)
    return R;
  for (;;) {
    R = SyncQueueReceive(Slot.Sq, -1, Slot.Frame);
    if (R == AVERROR(EAGAIN)) {
      R = 0;
      break;
    }
    if (R < 0)
      break;
    SCH_ASSERT(static_cast<size_t>(R) < Slot.Enc.size());
    SchEnc& Target = *Sch->Enc[Slot.Enc[R]];
    const int SqStream = R;
    R = SendToEncoderDirect(Target, Slot.Frame);
    if (R < 0) {
      ff::av_frame_unref(Slot.Frame);
      if (R == AVERROR_EOF) {
        SyncQueueSend(Slot.Sq, static_cast<uint32_t>(SqStream), nullptr);
        continue;
      }
      break;
    }
  }
  if (R < 0)
    for (uint32_t EncIdx : Slot.Enc)
      SendToEncoderDirect(*Sch->Enc[EncIdx], nullptr);
  return R;
}

int SendToEncoder(Scheduler* Sch, uint32_t EncIdx, AVFrame* Frame)
{
  SchEnc& E = *Sch->Enc[EncIdx];
  if (Frame && E.OpenCb && !E.Opened) {
    const int R = CallStage([&] { return E.OpenCb(E.NodeThread.Stage, Frame); });
    if (R < 0)
      return R;
    if (R > 0) {
      // The encoder needs frames of this many samples: the sync queue cuts them.
      SCH_ASSERT(E.SqIdx[0] >= 0);
      SchSyncQueueSlot& Slot = *Sch->SqEnc[E.SqIdx[0]];
      std::lock_guard L(Slot.Lock.Lock);
      SyncQueueFrameSamples(Slot.Sq, static_cast<uint32_t>(E.SqIdx[1]), R);
    }
    E.Opened = 1;
    // A frame that only carried the parameters has done its work.
    if (!Frame->buf[0]) {
      ff::av_frame_unref(Frame);
      return 0;
    }
  }
  if (E.SqIdx[0] >= 0)
    return SendToEncoderSq(Sch, E, Frame);
  return SendToEncoderDirect(E, Frame);
}

// ---------------------------------------------------------------------------
// End handlers

int DemuxDone(Scheduler* Sch, uint32_t Idx)
{
  SchDemux& D = *Sch->Demux[Idx];
  int Ret = 0;
  for (uint32_t I = 0; I < D.Streams.size(); ++I) {
    const int R = DemuxStreamSend(Sch, D, I, nullptr, 0);
    Ret = MergeErrorCodes(Ret, R == AVERROR_EOF ? 0 : R);
  }
  std::lock_guard L(Sch->ScheduleLock.Lock);
  D.TaskExited = 1;
  UpdateSchedule(Sch);
  return Ret;
}

int MuxDone(Scheduler* Sch, uint32_t Idx)
{
  SchMux& M = *Sch->Mux[Idx];
  {
    std::lock_guard L(Sch->ScheduleLock.Lock);
    for (uint32_t I = 0; I < M.Streams.size(); ++I) {
      ThreadQueueReceiveFinish(M.Queue, I);
      M.Streams[I]->SourceFinished = 1;
    }
    UpdateSchedule(Sch);
  }
  std::lock_guard L(Sch->MuxDoneLock.Lock);
  SCH_ASSERT(Sch->NbMuxDone < Sch->Mux.size());
  Sch->NbMuxDone++;
  CondBroadcast(&Sch->MuxDoneCond);
  return 0;
}

int SendEndToAll(Scheduler* Sch, const std::vector<SchNodeRef>& Dst, std::vector<uint8_t>& Finished)
{
  int Ret = 0;
  for (size_t I = 0; I < Dst.size(); ++I) {
    const int R = SendToDst(Sch, Dst[I], Finished[I], nullptr, false);
    Ret = MergeErrorCodes(Ret, R == AVERROR_EOF ? 0 : R);
  }
  return Ret;
}

int DecDone(Scheduler* Sch, uint32_t Idx)
{
  SchDec& Dec = *Sch->Dec[Idx];
  ThreadQueueReceiveFinish(Dec.Queue, 0);
  // A demuxer waiting for this decoder's end timestamp is released.
  if (Dec.QueueEndTs)
    ff::av_thread_message_queue_set_err_recv(Dec.QueueEndTs, AVERROR_EOF);
  return SendEndToAll(Sch, Dec.Dst, Dec.DstFinished);
}

int EncDone(Scheduler* Sch, uint32_t Idx)
{
  SchEnc& E = *Sch->Enc[Idx];
  ThreadQueueReceiveFinish(E.Queue, 0);
  return SendEndToAll(Sch, E.Dst, E.DstFinished);
}

int FilterDone(Scheduler* Sch, uint32_t Idx)
{
  SchFilterGraph& Fg = *Sch->Filters[Idx];
  int Ret = 0;
  for (uint32_t I = 0; I <= Fg.Inputs.size(); ++I)
    ThreadQueueReceiveFinish(Fg.Queue, I);
  for (const SchGraphOutput& Out : Fg.Outputs) {
    const int R = SendToEncoder(Sch, Out.Dst.Idx, nullptr);
    Ret = MergeErrorCodes(Ret, R == AVERROR_EOF ? 0 : R);
  }
  std::lock_guard L(Sch->ScheduleLock.Lock);
  Fg.TaskExited = 1;
  UpdateSchedule(Sch);
  return Ret;
}

int RunEndHandler(SchNodeThread& T)
{
  switch (T.Node.Kind) {
  case sntDemux:
    return DemuxDone(T.Sch, T.Node.Idx);
  case sntMux:
    return MuxDone(T.Sch, T.Node.Idx);
  case sntDec:
    return DecDone(T.Sch, T.Node.Idx);
  case sntEnc:
    return EncDone(T.Sch, T.Node.Idx);
  case sntFilterIn:
    return FilterDone(T.Sch, T.Node.Idx);
  default:
    throw FFmpegException("Never occur.");
  }
}

} // namespace

// ---------------------------------------------------------------------------
// Record clean-up: each accepts a half-built record.

SchDemux::~SchDemux()
{
  if (SendPkt)
    ff::av_packet_free(&SendPkt);
}

SchMuxStreamState::~SchMuxStreamState()
{
  if (!PreMuxQueue.Fifo)
    return;
  AVPacket* P = nullptr;
  while (ff::av_fifo_read(PreMuxQueue.Fifo, &P, 1) >= 0)
    if (P)
      ff::av_packet_free(&P);
  ff::av_fifo_freep2(&PreMuxQueue.Fifo);
}

SchMux::~SchMux()
{
  if (SubHeartbeatPkt)
    ff::av_packet_free(&SubHeartbeatPkt);
  FreeThreadQueue(&Queue);
}

SchDec::~SchDec()
{
  FreeThreadQueue(&Queue);
  if (QueueEndTs)
    ff::av_thread_message_queue_free(&QueueEndTs);
  if (SendFrame)
    ff::av_frame_free(&SendFrame);
}

SchEnc::~SchEnc()
{
  FreeThreadQueue(&Queue);
  if (SendPkt)
    ff::av_packet_free(&SendPkt);
}

SchFilterGraph::~SchFilterGraph() { FreeThreadQueue(&Queue); }

SchSyncQueueSlot::~SchSyncQueueSlot()
{
  FreeSyncQueue(&Sq);
  if (Frame)
    ff::av_frame_free(&Frame);
}

// ---------------------------------------------------------------------------
// Building

Scheduler* CreateScheduler(const SchTaskLink& Link)
{
  Scheduler* Sch = new (std::nothrow) Scheduler;
  if (!Sch)
    return nullptr;
  Sch->Class = &SchedulerClass;
  Sch->Link = Link;
  return Sch;
}

void FreeScheduler(Scheduler** Sch)
{
  if (!Sch || !*Sch)
    return;
  StopScheduler(*Sch, nullptr);
  delete *Sch;
  *Sch = nullptr;
}

int SetSdpFileName(Scheduler* Sch, const char* FileName)
{
  try {
    Sch->SdpFileName = FileName ? FileName : "";
  } catch (const std::bad_alloc&) {
    return AVERROR(ENOMEM);
  }
  return 0;
}

int AddDemuxerNode(Scheduler* Sch, TSchNodeProc Proc, void* InputFile)
{
  CheckState(Sch);
  const auto Idx = static_cast<uint32_t>(Sch->Demux.size());
  auto D = NewRecord<SchDemux>();
  if (!D)
    return AVERROR(ENOMEM);
  D->Class = &SchDemuxClass;
  InitNodeThread(D->NodeThread, Sch, {sntDemux, Idx, 0}, Proc, InputFile);
  D->SendPkt = ff::av_packet_alloc();
  if (!D->SendPkt)
    return AVERROR(ENOMEM);
  const int R = Append(Sch->Demux, std::move(D));
  return R < 0 ? R : static_cast<int>(Idx);
}

int AddDemuxStreamNode(Scheduler* Sch, uint32_t Demux)
{
  CheckState(Sch);
  SCH_ASSERT(Demux < Sch->Demux.size());
  SchDemux& D = *Sch->Demux[Demux];
  auto S = NewRecord<SchStreamLinks>();
  if (!S)
    return AVERROR(ENOMEM);
  const int R = Append(D.Streams, std::move(S));
  return R < 0 ? R : static_cast<int>(D.Streams.size() - 1);
}

int AddMuxerNode(Scheduler* Sch, TSchNodeProc Proc, TSchMuxHeaderProc HeaderProc, void* Muxer, int SdpAuto,
                 int QueueSize)
{
  CheckState(Sch);
  const auto Idx = static_cast<uint32_t>(Sch->Mux.size());
  auto M = NewRecord<SchMux>();
  if (!M)
    return AVERROR(ENOMEM);
  M->Class = &SchMuxClass;
  M->InitProc = HeaderProc;
  M->QueueSize = QueueSize;
  InitNodeThread(M->NodeThread, Sch, {sntMux, Idx, 0}, Proc, Muxer);
  const int R = Append(Sch->Mux, std::move(M));
  if (R < 0)
    return R;
  Sch->SdpAuto &= SdpAuto ? 1 : 0;
  return static_cast<int>(Idx);
}

int AddMuxStreamNode(Scheduler* Sch, uint32_t Mux)
{
  CheckState(Sch);
  SCH_ASSERT(Mux < Sch->Mux.size());
  SchMux& M = *Sch->Mux[Mux];
  auto Ms = NewRecord<SchMuxStreamState>();
  if (!Ms)
    return AVERROR(ENOMEM);
  Ms->PreMuxQueue.Fifo = ff::av_fifo_alloc2(PreMuxQueueStart, sizeof(AVPacket*), 0);
  if (!Ms->PreMuxQueue.Fifo)
    return AVERROR(ENOMEM);
  const int R = Append(M.Streams, std::move(Ms));
  return R < 0 ? R : static_cast<int>(M.Streams.size() - 1);
}

void SetMuxStreamBuffering(Scheduler* Sch, uint32_t Mux, uint32_t Stream, int32_t MaxPackets, int32_t DataThreshold)
{
  SchMuxStreamState& Ms = MuxStream(Sch, Mux, Stream);
  Ms.PreMuxQueue.MaxPackets = MaxPackets;
  Ms.PreMuxQueue.DataThreshold = DataThreshold;
}

int AddMuxSubHeartbeat(Scheduler* Sch, uint32_t Mux, uint32_t Stream, uint32_t Dec)
{
  CheckState(Sch);
  SchMuxStreamState& Ms = MuxStream(Sch, Mux, Stream);
  SCH_ASSERT(Dec < Sch->Dec.size());
  const int R = Append(Ms.SubHeartbeatDst, Dec);
  if (R < 0)
    return R;
  SchMux& M = *Sch->Mux[Mux];
  if (!M.SubHeartbeatPkt) {
    M.SubHeartbeatPkt = ff::av_packet_alloc();
    if (!M.SubHeartbeatPkt)
      return AVERROR(ENOMEM);
  }
  return 0;
}

int MuxStreamReady(Scheduler* Sch, uint32_t Mux, uint32_t Stream)
{
  SCH_ASSERT(Sch && Mux < Sch->Mux.size() && Stream < Sch->Mux[Mux]->Streams.size());
  SchMux& M = *Sch->Mux[Mux];
  std::lock_guard L(Sch->MuxReadyLock.Lock);
  SCH_ASSERT(M.NbStreamsReady < M.Streams.size());
  // Before the start only counted (StartScheduler initialises); after the
  // stop nothing may start any more.
  if (++M.NbStreamsReady == M.Streams.size() && Sch->State == schRunning)
    return MuxInit(Sch, Mux);
  return 0;
}

int AddDecoderNode(Scheduler* Sch, TSchNodeProc Proc, void* Decoder, int SendEndTs)
{
  CheckState(Sch);
  const auto Idx = static_cast<uint32_t>(Sch->Dec.size());
  auto Dec = NewRecord<SchDec>();
  if (!Dec)
    return AVERROR(ENOMEM);
  Dec->Class = &SchDecClass;
  InitNodeThread(Dec->NodeThread, Sch, {sntDec, Idx, 0}, Proc, Decoder);
  Dec->SendFrame = ff::av_frame_alloc();
  if (!Dec->SendFrame)
    return AVERROR(ENOMEM);
  Dec->Queue = NewQueue(false, 1, 0);
  if (!Dec->Queue)
    return AVERROR(ENOMEM);
  if (SendEndTs) {
    const int R = ff::av_thread_message_queue_alloc(&Dec->QueueEndTs, 1, sizeof(SchEndTsMessage));
    if (R < 0)
      return R;
  }
  const int R = Append(Sch->Dec, std::move(Dec));
  return R < 0 ? R : static_cast<int>(Idx);
}

int AddEncoderNode(Scheduler* Sch, TSchNodeProc Proc, void* OutputStream, TSchEncOpenProc OpenCb)
{
  CheckState(Sch);
  const auto Idx = static_cast<uint32_t>(Sch->Enc.size());
  auto E = NewRecord<SchEnc>();
  if (!E)
    return AVERROR(ENOMEM);
  E->Class = &SchEncClass;
  E->OpenCb = OpenCb;
  InitNodeThread(E->NodeThread, Sch, {sntEnc, Idx, 0}, Proc, OutputStream);
  E->SendPkt = ff::av_packet_alloc();
  if (!E->SendPkt)
    return AVERROR(ENOMEM);
  E->Queue = NewQueue(true, 1, 0);
  if (!E->Queue)
    return AVERROR(ENOMEM);
  const int R = Append(Sch->Enc, std::move(E));
  return R < 0 ? R : static_cast<int>(Idx);
}

int AddFilterGraphNode(Scheduler* Sch, uint32_t NbInputs, uint32_t NbOutputs, TSchNodeProc Proc, void* FilterGraph)
{
  CheckState(Sch);
  const auto Idx = static_cast<uint32_t>(Sch->Filters.size());
  auto Fg = NewRecord<SchFilterGraph>();
  if (!Fg)
    return AVERROR(ENOMEM);
  Fg->Class = &SchFilterGraphClass;
  InitNodeThread(Fg->NodeThread, Sch, {sntFilterIn, Idx, 0}, Proc, FilterGraph);
  try {
    Fg->Inputs.resize(NbInputs);
    Fg->Outputs.resize(NbOutputs);
  } catch (const std::bad_alloc&) {
    return AVERROR(ENOMEM);
  }
  Fg->Queue = NewQueue(true, NbInputs + 1, 0);
  if (!Fg->Queue)
    return AVERROR(ENOMEM);
  const int R = Append(Sch->Filters, std::move(Fg));
  return R < 0 ? R : static_cast<int>(Idx);
}

int AddSyncQueueNode(Scheduler* Sch, void* LogCtx, int64_t BufferDuration)
{
  CheckState(Sch);
  const auto Idx = static_cast<uint32_t>(Sch->SqEnc.size());
  auto Slot = NewRecord<SchSyncQueueSlot>();
  if (!Slot)
    return AVERROR(ENOMEM);
  Slot->Sq = CreateSyncQueue(sqkFrames, LogCtx, BufferDuration);
  if (!Slot->Sq)
    return AVERROR(ENOMEM);
  Slot->Frame = ff::av_frame_alloc();
  if (!Slot->Frame)
    return AVERROR(ENOMEM);
  const int R = Append(Sch->SqEnc, std::move(Slot));
  return R < 0 ? R : static_cast<int>(Idx);
}

int AddSyncQueueEncoder(Scheduler* Sch, uint32_t Slot, uint32_t Enc, int Limiting, int64_t FramesMax)
{
  CheckState(Sch);
  SCH_ASSERT(Slot < Sch->SqEnc.size() && Enc < Sch->Enc.size());
  SchSyncQueueSlot& S = *Sch->SqEnc[Slot];
  SchEnc& E = *Sch->Enc[Enc];
  SCH_ASSERT(E.SqIdx[0] < 0);
  int R = Append(S.Enc, Enc);
  if (R < 0)
    return R;
  R = AddSyncQueueStream(S.Sq, Limiting != 0);
  if (R < 0) {
    S.Enc.pop_back();
    return R;
  }
  // The slot's encoder list and the queue's streams go in step.
  SCH_ASSERT(static_cast<size_t>(R) + 1 == S.Enc.size());
  E.SqIdx[0] = static_cast<int32_t>(Slot);
  E.SqIdx[1] = R;
  if (FramesMax != INT64_MAX)
    SyncQueueLimitFrames(S.Sq, static_cast<uint32_t>(R), FramesMax);
  return 0;
}

int ConnectNodes(Scheduler* Sch, SchNodeRef Src, SchNodeRef Dst)
{
  CheckState(Sch);
  switch (Src.Kind) {
  case sntDemux: {
    SCH_ASSERT(Src.Idx < Sch->Demux.size() && Src.IdxStream < Sch->Demux[Src.Idx]->Streams.size());
    SchStreamLinks& Ds = *Sch->Demux[Src.Idx]->Streams[Src.IdxStream];
    SchNodeRef* DstSrc = nullptr;
    if (Dst.Kind == sntDec) {
      SCH_ASSERT(Dst.Idx < Sch->Dec.size());
      DstSrc = &Sch->Dec[Dst.Idx]->Src;
    } else if (Dst.Kind == sntMux) {
      DstSrc = &MuxStream(Sch, Dst.Idx, Dst.IdxStream).Src;
    } else {
      throw FFmpegException("Never occur.");
    }
    SCH_ASSERT(DstSrc->Kind == sntNone);
    const int R = Append(Ds.Dst, Dst);
    if (R < 0)
      return R;
    *DstSrc = Src;
    return 0;
  }
  case sntDec: {
    SCH_ASSERT(Src.Idx < Sch->Dec.size());
    SchDec& Dec = *Sch->Dec[Src.Idx];
    SchNodeRef* DstSrc = nullptr;
    if (Dst.Kind == sntFilterIn) {
      SCH_ASSERT(Dst.Idx < Sch->Filters.size() && Dst.IdxStream < Sch->Filters[Dst.Idx]->Inputs.size());
      DstSrc = &Sch->Filters[Dst.Idx]->Inputs[Dst.IdxStream].Src;
    } else if (Dst.Kind == sntEnc) {
      SCH_ASSERT(Dst.Idx < Sch->Enc.size());
      DstSrc = &Sch->Enc[Dst.Idx]->Src;
    } else {
      throw FFmpegException("Never occur.");
    }
    SCH_ASSERT(DstSrc->Kind == sntNone);
    const int R = Append(Dec.Dst, Dst);
    if (R < 0)
      return R;
    *DstSrc = Src;
    return 0;
  }
  case sntFilterOut: {
    SCH_ASSERT(Src.Idx < Sch->Filters.size() && Src.IdxStream < Sch->Filters[Src.Idx]->Outputs.size());
    if (Dst.Kind != sntEnc)
      throw FFmpegException("Never occur.");
    SCH_ASSERT(Dst.Idx < Sch->Enc.size());
    SchGraphOutput& Out = Sch->Filters[Src.Idx]->Outputs[Src.IdxStream];
    SchEnc& E = *Sch->Enc[Dst.Idx];
    SCH_ASSERT(Out.Dst.Kind == sntNone && E.Src.Kind == sntNone);
    Out.Dst = Dst;
    E.Src = Src;
    return 0;
  }
  case sntEnc: {
    SCH_ASSERT(Src.Idx < Sch->Enc.size());
    SchEnc& E = *Sch->Enc[Src.Idx];
    SchNodeRef* DstSrc = nullptr;
    if (Dst.Kind == sntMux) {
      DstSrc = &MuxStream(Sch, Dst.Idx, Dst.IdxStream).Src;
    } else if (Dst.Kind == sntDec) {
      // A loopback decoder.
      SCH_ASSERT(Dst.Idx < Sch->Dec.size());
      DstSrc = &Sch->Dec[Dst.Idx]->Src;
    } else {
      throw FFmpegException("Never occur.");
    }
    SCH_ASSERT(DstSrc->Kind == sntNone);
    const int R = Append(E.Dst, Dst);
    if (R < 0)
      return R;
    *DstSrc = Src;
    return 0;
  }
  default:
    throw FFmpegException("Never occur.");
  }
}

// ---------------------------------------------------------------------------
// Running

int StartScheduler(Scheduler* Sch)
{
  SCH_ASSERT(Sch);
  int R = CheckGraph(Sch);
  if (R < 0)
    return R;
  SCH_ASSERT(Sch->State == schCreated);

  {
    // Under the mux-ready lock, so that a MuxStreamReady elsewhere either
    // counts before this or initialises after it, never both.
    std::lock_guard L(Sch->MuxReadyLock.Lock);
    Sch->State = schRunning;
    for (uint32_t I = 0; I < Sch->Mux.size() && R >= 0; ++I)
      if (Sch->Mux[I]->NbStreamsReady == Sch->Mux[I]->Streams.size())
        R = MuxInit(Sch, I);
  }

  for (size_t I = 0; I < Sch->Enc.size() && R >= 0; ++I)
    R = TaskStart(Sch->Enc[I]->NodeThread);
  for (size_t I = 0; I < Sch->Filters.size() && R >= 0; ++I)
    R = TaskStart(Sch->Filters[I]->NodeThread);
  for (size_t I = 0; I < Sch->Dec.size() && R >= 0; ++I)
    R = TaskStart(Sch->Dec[I]->NodeThread);
  // The demuxers start choked unless the schedule wants them: one that is
  // not wanted yet (a later input of a concat) reads and decodes nothing.
  if (R >= 0)
    UpdateScheduleLocked(Sch);
  for (size_t I = 0; I < Sch->Demux.size() && R >= 0; ++I)
    if (!Sch->Demux[I]->Streams.empty())
      R = TaskStart(Sch->Demux[I]->NodeThread);

  if (R < 0) {
    StopScheduler(Sch, nullptr);
    return R;
  }
  UpdateScheduleLocked(Sch);
  return 0;
}

bool WaitScheduler(Scheduler* Sch, int64_t TimeoutUs, int64_t* TranscodeTs)
{
  const int64_t Deadline = ff::av_gettime() + TimeoutUs;
  WaitWhilePaused(Sch);
  TimeSpecRec Ts;
  Ts.tv_sec = Deadline / 1000000;
  Ts.tv_nsec = static_cast<int32_t>(Deadline % 1000000 * 1000);
  MutexLock(&Sch->MuxDoneLock);
  while (Sch->NbMuxDone < Sch->Mux.size() && !Sch->TaskFailed)
    if (CondTimedWait(&Sch->MuxDoneCond, &Sch->MuxDoneLock, &Ts) == AVERROR(ETIMEDOUT))
      break;
  const bool Finished = Sch->NbMuxDone == Sch->Mux.size();
  MutexUnlock(&Sch->MuxDoneLock);
  if (TranscodeTs)
    *TranscodeTs = Sch->LastDts;
  return Finished || Sch->TaskFailed;
}

int StopScheduler(Scheduler* Sch, int64_t* FinishTs)
{
  if (!Sch || Sch->State != schRunning)
    return 0;
  {
    // No schedule update runs past its terminate check after this.
    std::lock_guard L(Sch->ScheduleLock.Lock);
    Sch->Terminate = 1;
  }

  // A paused scheduler would keep its sources and the run loop waiting.
  {
    std::lock_guard L(Sch->PauseLock.Lock);
    CondBroadcast(&Sch->PauseCond);
  }
  for (auto& Fg : Sch->Filters)
    ChokeNow(Fg->Waiter);
  for (auto& D : Sch->Demux)
    ChokeNow(D->Waiter);

  int Ret = 0;
  for (auto& D : Sch->Demux)
    Ret = MergeErrorCodes(Ret, TaskStop(Sch, D->NodeThread));
  for (auto& Dec : Sch->Dec)
    Ret = MergeErrorCodes(Ret, TaskStop(Sch, Dec->NodeThread));
  for (auto& Fg : Sch->Filters)
    Ret = MergeErrorCodes(Ret, TaskStop(Sch, Fg->NodeThread));
  for (auto& E : Sch->Enc)
    Ret = MergeErrorCodes(Ret, TaskStop(Sch, E->NodeThread));
  for (auto& M : Sch->Mux)
    Ret = MergeErrorCodes(Ret, TaskStop(Sch, M->NodeThread));

  if (FinishTs) {
    std::lock_guard L(Sch->ScheduleLock.Lock);
    *FinishTs = TrailingDts(Sch, true);
  }
  Sch->State = schStopped;
  // A failed node is never a successful run.
  if (Ret >= 0 && Sch->TaskFailed)
    Ret = Sch->FailureCode < 0 ? static_cast<int>(Sch->FailureCode) : AVERROR_BUG;
  return Ret;
}

void SetSchedulerPaused(Scheduler* Sch, bool Paused)
{
  SCH_ASSERT(Sch);
  if (Sch->State != schRunning || Sch->Terminate)
    return;
  std::lock_guard L(Sch->PauseLock.Lock);
  Sch->Paused = Paused ? 1 : 0;
  CondBroadcast(&Sch->PauseCond);
}

int SchedulerFailure(const Scheduler* Sch) { return Sch->TaskFailed ? static_cast<int>(Sch->FailureCode) : 0; }

// ---------------------------------------------------------------------------
// Routing entry points

int SendDemuxedPacket(Scheduler* Sch, uint32_t Demux, AVPacket* Pkt, uint32_t Flags)
{
  SCH_ASSERT(Demux < Sch->Demux.size());
  SchDemux& D = *Sch->Demux[Demux];
  if (ChokeWait(Sch, D.Waiter))
    return AVERROR_EXIT;
  if (Pkt->stream_index == -1)
    return DemuxFlush(Sch, D, Pkt);
  SCH_ASSERT(Pkt->stream_index >= 0 && static_cast<size_t>(Pkt->stream_index) < D.Streams.size());
  return DemuxStreamSend(Sch, D, static_cast<uint32_t>(Pkt->stream_index), Pkt, Flags);
}

int ReceiveForDecoder(Scheduler* Sch, uint32_t DecIdx, AVPacket* Pkt)
{
  SCH_ASSERT(DecIdx < Sch->Dec.size());
  SchDec& Dec = *Sch->Dec[DecIdx];
  if (Dec.ExpectEndTs) {
    SchEndTsMessage Msg{Pkt->pts, Pkt->time_base};
    Dec.ExpectEndTs = 0;
    const int R = ff::av_thread_message_queue_send(Dec.QueueEndTs, &Msg, 0);
    if (R < 0)
      return R;
  }
  int StreamIdx = -1;
  const int R = ThreadQueueReceive(Dec.Queue, &StreamIdx, Pkt);
  SCH_ASSERT(StreamIdx == 0 || StreamIdx == -1);
  // A flush request: the decoder's next call carries its end timestamp.
  if (R >= 0 && !Pkt->data && !Pkt->side_data_elems && Dec.QueueEndTs)
    Dec.ExpectEndTs = 1;
  return R;
}

int SendDecodedFrame(Scheduler* Sch, uint32_t DecIdx, AVFrame* Frame)
{
  SCH_ASSERT(DecIdx < Sch->Dec.size());
  SchDec& Dec = *Sch->Dec[DecIdx];
  size_t NbDone = 0;
  const int R = FanOut(Sch, Dec.Dst, Dec.DstFinished, Dec.SendFrame, Frame, 0, &NbDone);
  if (R < 0)
    return R;
  return NbDone == Dec.Dst.size() ? AVERROR_EOF : 0;
}

int ReceiveForEncoder(Scheduler* Sch, uint32_t EncIdx, AVFrame* Frame)
{
  SCH_ASSERT(EncIdx < Sch->Enc.size());
  int StreamIdx = -1;
  const int R = ThreadQueueReceive(Sch->Enc[EncIdx]->Queue, &StreamIdx, Frame);
  SCH_ASSERT(StreamIdx == 0 || StreamIdx == -1);
  return R;
}

int SendEncodedPacket(Scheduler* Sch, uint32_t EncIdx, AVPacket* Pkt)
{
  SCH_ASSERT(EncIdx < Sch->Enc.size());
  SchEnc& E = *Sch->Enc[EncIdx];
  size_t NbDone = 0;
  return FanOut(Sch, E.Dst, E.DstFinished, E.SendPkt, Pkt, 0, &NbDone);
}

int ReceiveForFilterGraph(Scheduler* Sch, uint32_t FgIdx, uint32_t* InputIdx, AVFrame* Frame)
{
  SCH_ASSERT(FgIdx < Sch->Filters.size());
  SchFilterGraph& Fg = *Sch->Filters[FgIdx];
  SCH_ASSERT(*InputIdx <= Fg.Inputs.size());
  // Only this graph's thread writes its best input.
  if (*InputIdx != Fg.BestInput) {
    std::lock_guard L(Sch->ScheduleLock.Lock);
    Fg.BestInput = *InputIdx;
    UpdateSchedule(Sch);
  }
  if (*InputIdx == Fg.Inputs.size())
    return ChokeWait(Sch, Fg.Waiter) ? AVERROR_EOF : AVERROR(EAGAIN);
  for (;;) {
    int StreamIdx = -1;
    const int R = ThreadQueueReceive(Fg.Queue, &StreamIdx, Frame);
    if (StreamIdx < 0)
      return AVERROR_EOF;
    if (R >= 0) {
      *InputIdx = static_cast<uint32_t>(StreamIdx);
      return 0;
    }
    // One input ended: the graph learns it from its own end-of-input frame.
  }
}

void FinishFilterGraphInput(Scheduler* Sch, uint32_t FgIdx, uint32_t InputIdx)
{
  SCH_ASSERT(FgIdx < Sch->Filters.size() && InputIdx < Sch->Filters[FgIdx]->Inputs.size());
  SchFilterGraph& Fg = *Sch->Filters[FgIdx];
  SchGraphInput& Fi = Fg.Inputs[InputIdx];
  // Only this graph's thread writes its inputs' flag.
  if (Fi.ReceiveFinished)
    return;
  ThreadQueueReceiveFinish(Fg.Queue, InputIdx);
  if (++Fg.NbInputsFinishedReceive == Fg.Inputs.size())
    ThreadQueueReceiveFinish(Fg.Queue, static_cast<uint32_t>(Fg.Inputs.size()));
  std::lock_guard L(Sch->ScheduleLock.Lock);
  Fi.ReceiveFinished = 1;
  // A demuxer choked while its decoder still held frames for this input
  // would keep them to the end of the run: it runs on until its consumers
  // have all gone, which ends the decoder.
  if (Fi.SrcSched.Kind == sntDemux) {
    SchDemux& D = *Sch->Demux[Fi.SrcSched.Idx];
    if (!D.Released && DemuxReleased(Sch, D)) {
      D.Released = 1;
      UpdateSchedule(Sch);
    }
  }
}

int SendFilteredFrame(Scheduler* Sch, uint32_t FgIdx, uint32_t OutputIdx, AVFrame* Frame)
{
  SCH_ASSERT(FgIdx < Sch->Filters.size() && OutputIdx < Sch->Filters[FgIdx]->Outputs.size());
  const SchNodeRef Dst = Sch->Filters[FgIdx]->Outputs[OutputIdx].Dst;
  SCH_ASSERT(Dst.Kind == sntEnc);
  return SendToEncoder(Sch, Dst.Idx, Frame);
}

int ReceiveForMuxer(Scheduler* Sch, uint32_t Mux, AVPacket* Pkt)
{
  SCH_ASSERT(Mux < Sch->Mux.size());
  int StreamIdx = -1;
  const int R = ThreadQueueReceive(Sch->Mux[Mux]->Queue, &StreamIdx, Pkt);
  Pkt->stream_index = StreamIdx;
  return R;
}

void FinishMuxStream(Scheduler* Sch, uint32_t Mux, uint32_t Stream)
{
  SchMuxStreamState& Ms = MuxStream(Sch, Mux, Stream);
  ThreadQueueReceiveFinish(Sch->Mux[Mux]->Queue, Stream);
  std::lock_guard L(Sch->ScheduleLock.Lock);
  Ms.SourceFinished = 1;
  UpdateSchedule(Sch);
}

int SendSubtitleHeartbeat(Scheduler* Sch, uint32_t Mux, uint32_t Stream, const AVPacket* Pkt)
{
  SchMuxStreamState& Ms = MuxStream(Sch, Mux, Stream);
  SchMux& M = *Sch->Mux[Mux];
  for (uint32_t DecIdx : Ms.SubHeartbeatDst) {
    const int R = ff::av_packet_copy_props(M.SubHeartbeatPkt, Pkt);
    if (R < 0)
      return R;
    // A decoder that wants no more simply misses the heartbeat; its end
    // stays for the demuxer, which owns the stream.
    ThreadQueueSendShared(Sch->Dec[DecIdx]->Queue, 0, M.SubHeartbeatPkt);
    ff::av_packet_unref(M.SubHeartbeatPkt);
  }
  return 0;
}
