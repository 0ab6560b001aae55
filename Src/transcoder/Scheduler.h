// The scheduler of a transcoding task: the graph of nodes (demuxers,
// decoders, filter graphs, encoders, muxers), one thread per node, the
// queues between them, the choke schedule that keeps every packet source
// within 100 ms of the slowest output stream, pause, and the end of every
// stream travelling downstream.
//
// How a stage uses it
// -------------------
// 1. The task creates one scheduler: CreateScheduler(Link), where Link names
//    the task (an opaque pointer handed back to the callbacks), the SDP writer
//    and an optional "task failed" sink.
// 2. Each stage adds its node with its node procedure and its stage object.
//    The procedure runs on the node's own thread as Proc(Stage) and returns 0
//    or a negative AVERROR; the scheduler logs on Stage, so a stage object is
//    a record that starts with its const AVClass* (or is nil).
//      AddDemuxerNode(Sch, Proc, InputFile)      -> demuxer index
//        AddDemuxStreamNode(Sch, Demux)          -> stream index
//      AddDecoderNode(Sch, Proc, Decoder, EndTs) -> decoder index
//      AddFilterGraphNode(Sch, NbIn, NbOut, Proc, FilterGraph) -> graph index
//      AddEncoderNode(Sch, Proc, OutputStream, OpenCb) -> encoder index
//      AddMuxerNode(Sch, Proc, HeaderProc, Muxer, SdpAuto, QueueSize)
//        AddMuxStreamNode(Sch, Mux)              -> stream index
//      AddSyncQueueNode / AddSyncQueueEncoder    -> an encoder fed through a
//                                                   frames sync queue
//    A negative answer is an error code (AVERROR(ENOMEM) and the like).
// 3. Stages connect endpoints with ConnectNodes(Sch, Src, Dst), using the
//    reference constructors below:
//      demuxer stream    -> decoder, mux stream (stream copy)
//      decoder           -> filter-graph input, encoder
//      filter-graph out  -> encoder
//      encoder           -> mux stream, decoder (a loopback decoder)
// 4. A muxer calls MuxStreamReady once per stream when that stream can be
//    written (before or after the start); when all are, the scheduler runs
//    the header procedure and the muxer thread starts. Packets sent before
//    are held in the stream's pre-header queue.
// 5. The run loop: StartScheduler, WaitScheduler(time-out) until it answers
//    true (every muxer finished, or a node failed), StopScheduler, then
//    FreeScheduler. StopScheduler's answer is the run's result: negative
//    whenever a node failed (SchedulerFailure tells the first failure too).
//
// What each node thread calls, and what the answers mean
// ------------------------------------------------------
// Every send consumes its item (the reference moves on or is released, the
// caller's object is left blank); nil / a blank end means "no more input".
// AVERROR_EOF from a send: the destination (every destination) wants no
// more; a normal end. AVERROR_EXIT: the scheduler is stopping.
//   demuxer:     SendDemuxedPacket(Sch, Demux, Pkt, Flags)
//                  0 / AVERROR_EOF / AVERROR_EXIT / error. Blocks while the
//                  demuxer is choked or paused. Pkt->stream_index -1 is a
//                  loop flush (see the function).
//   decoder:     ReceiveForDecoder(Sch, Dec, Pkt)   0 / AVERROR_EOF (no more)
//                SendDecodedFrame(Sch, Dec, Frame)  0 / AVERROR_EOF / error
//   filter graph:ReceiveForFilterGraph(Sch, Fg, &In, Frame)
//                  0 (a frame for input In) / AVERROR(EAGAIN) (run the
//                  graph's own sources, then ask again) / AVERROR_EOF
//                FinishFilterGraphInput(Sch, Fg, In)
//                SendFilteredFrame(Sch, Fg, Out, Frame or nil)
//   encoder:     ReceiveForEncoder(Sch, Enc, Frame) 0 / AVERROR_EOF
//                SendEncodedPacket(Sch, Enc, Pkt)   0 / error
//   muxer:       ReceiveForMuxer(Sch, Mux, Pkt)     0 / AVERROR_EOF; the
//                  packet's stream_index is the mux stream (-1 at the end)
//                FinishMuxStream(Sch, Mux, Stream)  a stream wants no more
//                SendSubtitleHeartbeat(Sch, Mux, Stream, Pkt)
// A node procedure returns when its receive answers AVERROR_EOF or its send
// answers AVERROR_EOF / AVERROR_EXIT; the scheduler then sends the end to
// its destinations itself. A negative return (other than AVERROR_EOF), or
// anything thrown, fails the task.
//
// Invariants (index ranges, connection rules, call order) are assertions
// that stay on in every build and name the unit "FFmpegSched".
#pragma once

#include "FFmpegHeader.h"
#include "PThreads.h"
#include "SyncQueue.h"
#include "ThreadQueue.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/threadmessage.h>
}

struct Scheduler;

// ---------------------------------------------------------------------------
// Node references

enum TSchNodeKind : int32_t {
  sntNone = 0,
  sntDemux = 1,     // demuxer stream: Idx demuxer, IdxStream its stream
  sntMux = 2,       // mux stream: Idx muxer, IdxStream its stream
  sntDec = 3,       // decoder
  sntEnc = 4,       // encoder
  sntFilterIn = 5,  // filter-graph input: Idx graph, IdxStream input
  sntFilterOut = 6, // filter-graph output: Idx graph, IdxStream output
};

struct SchNodeRef {
  TSchNodeKind Kind = sntNone;
  uint32_t Idx = 0;
  uint32_t IdxStream = 0;
};

inline SchNodeRef DemuxStreamRef(uint32_t Demux, uint32_t Stream) { return {sntDemux, Demux, Stream}; }
inline SchNodeRef MuxStreamRef(uint32_t Mux, uint32_t Stream) { return {sntMux, Mux, Stream}; }
inline SchNodeRef DecoderRef(uint32_t Dec) { return {sntDec, Dec, 0}; }
inline SchNodeRef EncoderRef(uint32_t Enc) { return {sntEnc, Enc, 0}; }
inline SchNodeRef FilterInputRef(uint32_t Fg, uint32_t In) { return {sntFilterIn, Fg, In}; }
inline SchNodeRef FilterOutputRef(uint32_t Fg, uint32_t Out) { return {sntFilterOut, Fg, Out}; }

// ---------------------------------------------------------------------------
// Callbacks

// A node's body, run on its own thread with its stage object: 0 or a
// negative AVERROR (AVERROR_EOF counts as success).
using TSchNodeProc = int (*)(void* Stage);
// Writes the muxer's output header: 0 or a negative code.
using TSchMuxHeaderProc = int (*)(void* Stage);
// Opens an encoder from its first frame (which may carry no data, only the
// parameters): negative code, 0, or the audio frame size in samples that the
// encoder needs (the encoder must then be fed through a sync queue).
using TSchEncOpenProc = int (*)(void* Stage, const AVFrame* Frame);

// What the scheduler needs of the task that owns it.
struct SchTaskLink {
  void* Task = nullptr; // handed back to the callbacks
  // Writes the SDP text once every muxer has written its header: 0 or a
  // negative code. Needed only with an SDP file name or SDP-automatic
  // muxers; without it that write fails with AVERROR(ENOSYS).
  int (*WriteSdp)(void* Task, const char* SdpFileName) = nullptr;
  // Optional: told once, on the failing node's thread, when a node first
  // fails the task (Err is that node's code). It must not block on the
  // scheduler.
  void (*TaskFailed)(void* Task, int Err) = nullptr;
};

// Demuxer send flags.
enum : uint32_t {
  // The packet lies past the input's recording time: stream-copy (mux
  // stream) destinations get their end instead, decoders still get it.
  SchDemuxSendCopyEnd = 1u << 0,
};

// ---------------------------------------------------------------------------
// Records. Stages use the functions below, not these fields; they are
// public so that the scheduler's own tests can look at its state.

struct SchNodeThread {
  Scheduler* Sch = nullptr;
  SchNodeRef Node;             // own kind and index (a filter graph: sntFilterIn)
  TSchNodeProc Proc = nullptr;
  void* Stage = nullptr;       // the procedure's argument; parent log context
  ThreadRec Thread;
  int32_t Running = 0;
};

// Holds a packet source (demuxer, self-scheduled filter graph) back.
struct SchChokeWaiter {
  MutexRec Lock;
  CondRec Cond;
  std::atomic<int32_t> Choked{0};
  // Used inside the schedule update only.
  int32_t PrevChoked = 0;
  int32_t NextChoked = 0;
};

// One demuxed stream and the nodes it feeds.
struct SchStreamLinks {
  std::vector<SchNodeRef> Dst;
  std::vector<uint8_t> DstFinished; // sized by the graph check
};

struct SchDemux {
  const AVClass* Class = nullptr;
  std::vector<std::unique_ptr<SchStreamLinks>> Streams;
  SchNodeThread NodeThread;
  SchChokeWaiter Waiter;
  AVPacket* SendPkt = nullptr; // spare for fan-out; owned
  int32_t TaskExited = 0;      // schedule lock
  // Schedule lock: every stream feeds only graph inputs that want no more,
  // so the demuxer may run on to learn that its consumers are gone.
  int32_t Released = 0;
  SchDemux() = default;
  SchDemux(const SchDemux&) = delete;
  SchDemux& operator=(const SchDemux&) = delete;
  ~SchDemux();
};

// Packets of a mux stream held until its muxer writes its header.
struct SchPreHeaderQueue {
  AVFifo* Fifo = nullptr; // AVPacket* entries; nil marks the end; owned
  int32_t MaxPackets = 0;
  int32_t DataSize = 0;
  int32_t DataThreshold = 0;
};

struct SchMuxStreamState {
  SchNodeRef Src;      // a demuxer stream or an encoder
  SchNodeRef SrcSched; // whose choke state paces this stream (graph check)
  std::vector<uint32_t> SubHeartbeatDst; // decoder indexes
  SchPreHeaderQueue PreMuxQueue;
  int32_t InitEof = 0;               // the muxer refused it during the flush
  int64_t LastDts = AV_NOPTS_VALUE;  // microseconds; schedule lock
  int32_t SourceFinished = 0;        // schedule lock
  SchMuxStreamState() = default;
  SchMuxStreamState(const SchMuxStreamState&) = delete;
  SchMuxStreamState& operator=(const SchMuxStreamState&) = delete;
  ~SchMuxStreamState();
};

struct SchMux {
  const AVClass* Class = nullptr;
  std::vector<std::unique_ptr<SchMuxStreamState>> Streams;
  uint32_t NbStreamsReady = 0; // mux-ready lock
  TSchMuxHeaderProc InitProc = nullptr;
  SchNodeThread NodeThread;
  std::atomic<int32_t> MuxStarted{0};
  ThreadQueueRec* Queue = nullptr; // owned; made by the graph check
  int32_t QueueSize = 0;
  AVPacket* SubHeartbeatPkt = nullptr; // owned
  SchMux() = default;
  SchMux(const SchMux&) = delete;
  SchMux& operator=(const SchMux&) = delete;
  ~SchMux();
};

struct SchDec {
  const AVClass* Class = nullptr;
  SchNodeRef Src;
  std::vector<SchNodeRef> Dst;
  std::vector<uint8_t> DstFinished;
  SchNodeThread NodeThread;
  ThreadQueueRec* Queue = nullptr; // owned
  // End timestamps of a looping input, back to its demuxer: one message of
  // SchEndTsMessage. Owned; nil unless added with the end-timestamp flag.
  AVThreadMessageQueue* QueueEndTs = nullptr;
  int32_t ExpectEndTs = 0;
  AVFrame* SendFrame = nullptr; // spare for fan-out; owned
  SchDec() = default;
  SchDec(const SchDec&) = delete;
  SchDec& operator=(const SchDec&) = delete;
  ~SchDec();
};

struct SchEndTsMessage {
  int64_t Ts;
  AVRational Tb;
};
static_assert(sizeof(SchEndTsMessage) == 16);

struct SchEnc {
  const AVClass* Class = nullptr;
  SchNodeRef Src; // a decoder or a filter-graph output
  std::vector<SchNodeRef> Dst;
  std::vector<uint8_t> DstFinished;
  int32_t SqIdx[2] = {-1, -1}; // sync-queue slot and its stream; -1: none
  TSchEncOpenProc OpenCb = nullptr;
  int32_t Opened = 0;
  SchNodeThread NodeThread;
  ThreadQueueRec* Queue = nullptr; // owned
  int32_t InFinished = 0;          // a send into the queue failed
  AVPacket* SendPkt = nullptr;     // spare for fan-out; owned
  SchEnc() = default;
  SchEnc(const SchEnc&) = delete;
  SchEnc& operator=(const SchEnc&) = delete;
  ~SchEnc();
};

struct SchGraphInput {
  SchNodeRef Src; // a decoder
  SchNodeRef SrcSched;
  int32_t SendFinished = 0;
  int32_t ReceiveFinished = 0; // written under the schedule lock
};

struct SchGraphOutput {
  SchNodeRef Dst; // an encoder
};

struct SchFilterGraph {
  const AVClass* Class = nullptr;
  std::vector<SchGraphInput> Inputs;
  std::atomic<uint32_t> NbInputsFinishedSend{0};
  uint32_t NbInputsFinishedReceive = 0; // the graph's own thread
  std::vector<SchGraphOutput> Outputs;
  SchNodeThread NodeThread;
  // One stream per input, then the control stream. Owned.
  ThreadQueueRec* Queue = nullptr;
  SchChokeWaiter Waiter;
  // The input the graph wants next; the input count when it runs its own
  // sources (schedule lock).
  uint32_t BestInput = 0;
  int32_t TaskExited = 0; // schedule lock
  SchFilterGraph() = default;
  SchFilterGraph(const SchFilterGraph&) = delete;
  SchFilterGraph& operator=(const SchFilterGraph&) = delete;
  ~SchFilterGraph();
};

struct SchSyncQueueSlot {
  SyncQueueRec* Sq = nullptr; // frames; owned
  AVFrame* Frame = nullptr;   // spare; owned
  MutexRec Lock;
  std::vector<uint32_t> Enc; // encoders fed through it
  SchSyncQueueSlot() = default;
  SchSyncQueueSlot(const SchSyncQueueSlot&) = delete;
  SchSyncQueueSlot& operator=(const SchSyncQueueSlot&) = delete;
  ~SchSyncQueueSlot();
};

enum TSchState : int32_t {
  schCreated = 0,
  schRunning = 1,
  schStopped = 2,
};

struct Scheduler {
  const AVClass* Class = nullptr;
  std::vector<std::unique_ptr<SchDemux>> Demux;
  std::vector<std::unique_ptr<SchMux>> Mux;
  uint32_t NbMuxReady = 0; // mux-ready lock
  MutexRec MuxReadyLock;
  uint32_t NbMuxDone = 0; // mux-done lock
  MutexRec MuxDoneLock;
  CondRec MuxDoneCond;
  std::vector<std::unique_ptr<SchDec>> Dec;
  std::vector<std::unique_ptr<SchEnc>> Enc;
  std::vector<std::unique_ptr<SchSyncQueueSlot>> SqEnc;
  std::vector<std::unique_ptr<SchFilterGraph>> Filters;
  std::string SdpFileName; // empty: none
  int32_t SdpAuto = 1;
  std::atomic<int32_t> State{schCreated};
  std::atomic<int32_t> Terminate{0};
  std::atomic<int32_t> TaskFailed{0};
  std::atomic<int32_t> FailureCode{0}; // the first failing node's code
  // Guards every last DTS, source-finished, best-input and task-exited field
  // and the choke computation.
  MutexRec ScheduleLock;
  std::atomic<int64_t> LastDts{AV_NOPTS_VALUE}; // trailing DTS, microseconds
  MutexRec PauseLock;
  CondRec PauseCond;
  std::atomic<int32_t> Paused{0};
  SchTaskLink Link;
  Scheduler() = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
};

static_assert(std::is_standard_layout_v<Scheduler> && std::is_standard_layout_v<SchDemux> &&
              std::is_standard_layout_v<SchMux> && std::is_standard_layout_v<SchDec> &&
              std::is_standard_layout_v<SchEnc> && std::is_standard_layout_v<SchFilterGraph>);

// ---------------------------------------------------------------------------
// Building the graph (the task's thread, before StartScheduler unless noted)

// Nil when memory runs out.
Scheduler* CreateScheduler(const SchTaskLink& Link);
// Stops the scheduler when it runs, then frees it and everything it holds;
// *Sch may be nil and becomes nil.
void FreeScheduler(Scheduler** Sch);
// The SDP file written once every muxer has written its header. 0 or
// AVERROR(ENOMEM).
int SetSdpFileName(Scheduler* Sch, const char* FileName);

// Each answers the new index or a negative code.
int AddDemuxerNode(Scheduler* Sch, TSchNodeProc Proc, void* InputFile);
int AddDemuxStreamNode(Scheduler* Sch, uint32_t Demux);
// SdpAuto: the muxer's output is described by an automatic SDP (AND-ed over
// all muxers). QueueSize: its input queue's capacity; 0 or less means 8.
int AddMuxerNode(Scheduler* Sch, TSchNodeProc Proc, TSchMuxHeaderProc HeaderProc, void* Muxer, int SdpAuto,
                 int QueueSize);
int AddMuxStreamNode(Scheduler* Sch, uint32_t Mux);
// How many packets the stream may hold back before its muxer starts: the
// queue (8 at first) doubles as it fills, without limit until more than
// DataThreshold bytes are held, then up to MaxPackets; past that a send
// fails with AVERROR(ENOSPC). Without this call the queue never grows.
void SetMuxStreamBuffering(Scheduler* Sch, uint32_t Mux, uint32_t Stream, int32_t MaxPackets,
                           int32_t DataThreshold);
// The decoder (a subtitle decoder) gets the stream's heartbeats. 0 or
// AVERROR(ENOMEM).
int AddMuxSubHeartbeat(Scheduler* Sch, uint32_t Mux, uint32_t Stream, uint32_t Dec);
// The stream can be written. When it is the muxer's last and the scheduler
// runs, the header procedure runs now (and the muxer thread starts); its
// code is answered. Any thread, before or after the start.
int MuxStreamReady(Scheduler* Sch, uint32_t Mux, uint32_t Stream);
// SendEndTs: the decoder hands end timestamps back to a looping demuxer.
int AddDecoderNode(Scheduler* Sch, TSchNodeProc Proc, void* Decoder, int SendEndTs);
// OpenCb may be nil (the stage opens the encoder itself).
int AddEncoderNode(Scheduler* Sch, TSchNodeProc Proc, void* OutputStream, TSchEncOpenProc OpenCb);
int AddFilterGraphNode(Scheduler* Sch, uint32_t NbInputs, uint32_t NbOutputs, TSchNodeProc Proc,
                       void* FilterGraph);
// A frames sync queue in front of encoders; BufferDuration in microseconds.
int AddSyncQueueNode(Scheduler* Sch, void* LogCtx, int64_t BufferDuration);
// Feeds the encoder through the slot. FramesMax INT64_MAX: no limit. 0 or a
// negative code.
int AddSyncQueueEncoder(Scheduler* Sch, uint32_t Slot, uint32_t Enc, int Limiting, int64_t FramesMax);
// 0 or a negative code; an endpoint that already has its source (or an
// output its destination) is an assertion failure, an impossible pair of
// kinds throws FFmpegException("Never occur.").
int ConnectNodes(Scheduler* Sch, SchNodeRef Src, SchNodeRef Dst);

// ---------------------------------------------------------------------------
// Running (the task's run loop)

// Checks the graph (a failure is logged and answered; nothing starts), then
// starts the ready muxers and every node thread. 0 or a negative code.
int StartScheduler(Scheduler* Sch);
// Waits up to TimeoutUs (and beyond while paused) for every muxer to
// finish. True when all have, or a node failed the task. *TranscodeTs: the
// trailing DTS in microseconds (AV_NOPTS_VALUE while unknown).
bool WaitScheduler(Scheduler* Sch, int64_t TimeoutUs, int64_t* TranscodeTs);
// Stops and joins every node thread (also while paused); a node whose thread
// never ran has its end handled here. Answers the first error of all nodes:
// negative whenever a node failed the task. *FinishTs (when given): the
// final trailing DTS. Only acts while running; else 0.
int StopScheduler(Scheduler* Sch, int64_t* FinishTs);
// Only while running: demuxers and self-scheduled filter graphs block before
// their next step, and WaitScheduler blocks, until resumed.
void SetSchedulerPaused(Scheduler* Sch, bool Paused);
// 0, or the code of the first node that failed the task (any thread).
int SchedulerFailure(const Scheduler* Sch);

// ---------------------------------------------------------------------------
// Routing (node threads, while running)

// Pkt goes to every destination of its stream (Pkt->stream_index). With
// stream_index -1 it is a loop flush: every unfinished decoder of the
// demuxer gets it; Pkt->pts and Pkt->time_base come back as the largest end
// timestamp those decoders reported (AV_NOPTS_VALUE: none); answers 0.
int SendDemuxedPacket(Scheduler* Sch, uint32_t Demux, AVPacket* Pkt, uint32_t Flags);
// After a flush packet (no data, no side data) on a decoder with end
// timestamps, the next call's Pkt carries the decoder's end timestamp
// (pts, time_base) in; it is handed to the demuxer first.
int ReceiveForDecoder(Scheduler* Sch, uint32_t Dec, AVPacket* Pkt);
// A frame without data (properties only) reaches every destination too.
int SendDecodedFrame(Scheduler* Sch, uint32_t Dec, AVFrame* Frame);
int ReceiveForEncoder(Scheduler* Sch, uint32_t Enc, AVFrame* Frame);
int SendEncodedPacket(Scheduler* Sch, uint32_t Enc, AVPacket* Pkt);
// *InputIdx in: the input the graph wants next (the input count: none, run
// its own sources). Out: the input of the frame answered.
int ReceiveForFilterGraph(Scheduler* Sch, uint32_t Fg, uint32_t* InputIdx, AVFrame* Frame);
// The graph wants no more of that input.
void FinishFilterGraphInput(Scheduler* Sch, uint32_t Fg, uint32_t InputIdx);
// Frame nil: that output ends.
int SendFilteredFrame(Scheduler* Sch, uint32_t Fg, uint32_t OutputIdx, AVFrame* Frame);
int ReceiveForMuxer(Scheduler* Sch, uint32_t Mux, AVPacket* Pkt);
void FinishMuxStream(Scheduler* Sch, uint32_t Mux, uint32_t Stream);
// Hands Pkt's properties (not its data) to the stream's heartbeat decoders.
int SendSubtitleHeartbeat(Scheduler* Sch, uint32_t Mux, uint32_t Stream, const AVPacket* Pkt);
