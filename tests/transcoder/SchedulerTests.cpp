/*
 * Builds small transcoding graphs in which closures stand in for real demuxers, decoders, filters,
 * encoders and muxers, runs them through the scheduler, and checks what arrives, what the sends
 * answer and how the run ends. The usual order is to add nodes, add and connect streams, mark the
 * mux streams ready, start, wait for the end and stop. Data moves from SendDemuxedPacket through
 * the middle nodes to ReceiveForMuxer, and ends and errors travel along the same links. Node
 * threads fill plain vectors and integers without locks, so these are read after StopScheduler has
 * joined the threads. Values polled while a run is going are atomics.
 */
#include "CmdUtils.h"
#include "FFApi.h"
#include "FFHolders.h"
#include "LogCollector.h"
#include "Scheduler.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A dummy stage: what the scheduler logs on (class first) and the test's
// body for its node.
struct TStageBody {
  // Runs as the node's whole thread body. Its return value is the node's result: 0 and AVERROR_EOF
  // leave the run successful, while AVERROR(EIO), for one, fails it.
  std::function<int()> Run;
  // May stay empty, in which case RunHeader answers 0.
  std::function<int()> Header;
  // Has no empty check in RunOpen, so an encoder added with RunOpen needs it set before the start.
  // The returned number is the frame size the encoder asks for.
  std::function<int(const AVFrame*)> Open;
};

const char* StageItemName(void*) { return "stage"; }
// Value initialisation leaves the other callbacks null, and assigning by name keeps the table
// independent of the field order in AVClass.
const AVClass StageClass = [] {
  AVClass C{};
  C.class_name = "TestStage";
  C.item_name = StageItemName;
  C.version = LIBAVUTIL_VERSION_INT;
  return C;
}();

struct TStage {
  // av_log reads the first pointer of its context as an AVClass pointer, so a member placed ahead
  // of this one would break logging on a stage.
  const AVClass* Class = &StageClass;
  // Borrowed from the fixture's Bodies. RunStage follows it unchecked, so it must be set before
  // the node's thread starts.
  TStageBody* Body = nullptr;
};

int RunStage(void* S) { return static_cast<TStage*>(S)->Body->Run(); }
int RunHeader(void* S)
{
  TStageBody* B = static_cast<TStage*>(S)->Body;
  return B->Header ? B->Header() : 0;
}
int RunOpen(void* S, const AVFrame* F) { return static_cast<TStage*>(S)->Body->Open(F); }

// Makes a packet whose dts and pts are equal. A Size of 0 skips the payload and leaves data null,
// which is the form the heartbeat test sends.
TPacketPtr NewPacket(int64_t Dts, int64_t Duration, AVRational Tb, int Size = 16)
{
  TPacketPtr P(ff::av_packet_alloc());
  if (Size > 0 && ff::av_new_packet(P.get(), Size) == 0)
    std::memset(P->data, 0x5A, Size);
  // These fields come after av_new_packet because that call resets the packet to its defaults, and
  // timestamps written earlier would be lost.
  P->pts = P->dts = Dts;
  P->duration = Duration;
  P->time_base = Tb;
  return P;
}

constexpr AVRational MsTb{1, 1000};

// What a dummy muxer saw; read by the test after the stop (the join orders it).
struct TMuxLog {
  // The outer index is the mux stream index. AddLoggingMuxer sizes it before the start, because
  // MuxLoop indexes it without growing it.
  std::vector<std::vector<int64_t>> Dts; // per stream
  // Kept together with LastRet from the latest receive. After a complete run the pair is -1 and
  // AVERROR_EOF, meaning that the whole muxer ended and not just one of its streams.
  int LastStreamIdx = 0;
  int LastRet = 0;
  // Counts packets over all streams of the muxer; ends are not counted.
  std::atomic<int> Count{0};
  // Set as soon as the muxer's body runs, so the SDP tests can tell whether a muxer began too
  // early while the threads are still active.
  std::atomic<bool> Started{false};
};

// Owns the scheduler and everything its nodes point to. TearDown frees the scheduler while Bodies
// and Stages still exist, so no node is left with a dangling stage. A test that replaces Sch in a
// loop has to keep that order itself.
class SchedulerTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    LoadTestLibraries(EncoderLibs);
    Link.Task = this;
    // Captures nothing and finds the fixture through the Task pointer, so the counters also serve
    // schedulers that a test creates itself from Link.
    Link.TaskFailed = [](void* Task, int Err) {
      auto* T = static_cast<SchedulerTest*>(Task);
      T->FailedCalls++;
      T->FailedErr = Err;
    };
    Link.WriteSdp = [](void* Task, const char* Name) {
      auto* T = static_cast<SchedulerTest*>(Task);
      T->SdpCalls++;
      T->SdpName = Name ? Name : "";
      // SdpAnswer is looked up at the time of the call, so a test can replace it after SetUp has
      // filled the link.
      return T->SdpAnswer();
    };
    Sch = CreateScheduler(Link);
    ASSERT_NE(Sch, nullptr);
  }
  void TearDown() override { FreeScheduler(&Sch); }

  // Stores a body and its stage and returns a borrowed pointer. Each lives behind its own
  // unique_ptr, so the address stays valid when the vectors grow. Callers may still add Header or
  // Open to the body before the start.
  TStage* Stage(std::function<int()> Run)
  {
    Bodies.push_back(std::make_unique<TStageBody>());
    Bodies.back()->Run = std::move(Run);
    Stages.push_back(std::make_unique<TStage>());
    Stages.back()->Body = Bodies.back().get();
    return Stages.back().get();
  }

  // A muxer that logs what it receives until every stream ended.
  int AddLoggingMuxer(TMuxLog& Log, int NbStreams, std::function<int()> Header = nullptr)
  {
    Log.Dts.resize(NbStreams);
    // The node is created without a stage because its body needs the index that this call returns.
    // The stage is attached just below, before anything runs.
    const int Mux = AddMuxerNode(Sch, RunStage, RunHeader, nullptr, 0, 0);
    TStage* S = Stage([this, &Log, Mux] { return MuxLoop(static_cast<uint32_t>(Mux), Log); });
    Sch->Mux[Mux]->NodeThread.Stage = S;
    S->Body->Header = std::move(Header);
    for (int I = 0; I < NbStreams; ++I)
      EXPECT_EQ(AddMuxStreamNode(Sch, Mux), I);
    return Mux;
  }

  // Receives until the whole muxer ends or StopAfter packets have been logged. The default of -1
  // never matches, since the count is at least 1 when it is compared.
  int MuxLoop(uint32_t Mux, TMuxLog& Log, int StopAfter = -1)
  {
    Log.Started = true;
    TPacketPtr P(ff::av_packet_alloc());
    for (;;) {
      const int R = ReceiveForMuxer(Sch, Mux, P.get());
      // Both values are stored before the result is judged, so the final end is recorded too.
      Log.LastStreamIdx = P->stream_index;
      Log.LastRet = R;
      if (R < 0) {
        // A negative result has two meanings. With a stream index of 0 or more just that stream
        // ended and the loop goes on; with a negative index nothing more will come.
        if (P->stream_index < 0)
          return 0;
        continue;
      }
      Log.Dts[P->stream_index].push_back(P->dts);
      // The one packet is reused for each receive, so its payload is released first.
      ff::av_packet_unref(P.get());
      if (++Log.Count == StopAfter)
        return 0;
    }
  }

  // A demuxer sending N packets on each of its streams, Step ms apart.
  int AddDemuxer(int NbStreams, int N, int64_t StepMs, std::vector<int>* Sent = nullptr, int EndWith = 0)
  {
    const int D = AddDemuxerNode(Sch, RunStage, nullptr);
    // The parameters are copied because the body runs long after AddDemuxer has returned. Sent is
    // copied as a pointer, so the vector behind it must outlive the run and already have one entry
    // per stream.
    TStage* S = Stage([=, this] {
      for (int I = 0; I < N; ++I)
        for (int St = 0; St < NbStreams; ++St) {
          // All streams get the same timestamp before time moves on, and the duration equals the
          // step, so packets join without gaps. With a step of 40 the times are 0, 40, 80 ms.
          TPacketPtr P = NewPacket(I * StepMs, StepMs, MsTb);
          P->stream_index = St;
          const int R = SendDemuxedPacket(Sch, D, P.get(), 0);
          // An end or a stop is a normal way out and gives 0, so a demuxer cut off by its sinks or
          // by StopScheduler does not fail the run. Other errors are passed on.
          if (R == AVERROR_EOF || R == AVERROR_EXIT)
            return 0;
          if (R < 0)
            return R;
          // Reached just for accepted packets. The stress test relies on this when it compares the
          // count with what the muxers logged.
          if (Sent)
            (*Sent)[St]++;
        }
      // Lets a test end the demuxer with AVERROR_EOF instead of 0 and check that this is not taken
      // for a failure.
      return EndWith;
    });
    Sch->Demux[D]->NodeThread.Stage = S;
    for (int I = 0; I < NbStreams; ++I)
      EXPECT_EQ(AddDemuxStreamNode(Sch, D), I);
    return D;
  }

  // Waits in steps until the run ends.
  void WaitEnd()
  {
    int64_t Ts = 0;
    // The limit is in microseconds, so each step lasts up to 100 ms. The loop has no overall limit
    // of its own and ends when WaitScheduler returns true.
    while (!WaitScheduler(Sch, 100000, &Ts)) {
    }
  }

  // Looks for a text for up to 60 seconds, because a message may reach the collector after the
  // call that caused it has returned. The last look after the loop catches a text that came just
  // at the deadline.
  static bool WaitLog(TLogCollector& C, const std::string& Text)
  {
    const auto End = std::chrono::steady_clock::now() + 60s;
    // Asks for one text more than are there now, so a new message can end the wait early, and
    // bounds each step at 50 ms so that the deadline is checked again.
    while (!C.Contains(Text) && std::chrono::steady_clock::now() < End)
      C.WaitFor(C.Texts().size() + 1, 50ms);
    return C.Contains(Text);
  }

  SchTaskLink Link;
  Scheduler* Sch = nullptr;
  std::atomic<int> FailedCalls{0};
  std::atomic<int> FailedErr{0};
  std::atomic<int> SdpCalls{0};
  std::string SdpName;
  std::function<int()> SdpAnswer = [] { return 0; };
  // Holds the bodies that the stages point to. Clear it only after the scheduler has been freed,
  // since node threads call into these closures.
  std::vector<std::unique_ptr<TStageBody>> Bodies;
  std::vector<std::unique_ptr<TStage>> Stages;
};

// A stage body that succeeds at once and ignores its argument, so nodes using it can be added with
// a null stage.
int Idle(void*) { return 0; }

} // namespace

// ---------------------------------------------------------------------------
// Graph check

struct TBadGraph {
  const char* Name;
  // Fills an empty scheduler with the broken graph. The literal node numbers work because each
  // kind of node is numbered from 0 in the order it is added.
  std::function<void(Scheduler*)> Build;
  const char* Message;
};

TEST_F(SchedulerTest, GraphCheckRefusesBrokenGraphsAndStartsNothing)
{
  const TBadGraph Cases[] = {
      {"unconnected demuxer stream",
       [](Scheduler* S) {
         AddDemuxerNode(S, Idle, nullptr);
         AddDemuxStreamNode(S, 0);
       },
       "Demuxer stream 0 not connected to any sink"},
      {"decoder without source",
       [](Scheduler* S) {
         // The encoder added below has no sink either, yet the message looked for is the one about
         // the decoder.
         AddDecoderNode(S, Idle, nullptr, 0);
         AddEncoderNode(S, Idle, nullptr, nullptr);
         ConnectNodes(S, DecoderRef(0), EncoderRef(0));
       },
       "Decoder not connected to a source"},
      {"encoder without sink",
       [](Scheduler* S) {
         AddDemuxerNode(S, Idle, nullptr);
         AddDemuxStreamNode(S, 0);
         AddDecoderNode(S, Idle, nullptr, 0);
         AddEncoderNode(S, Idle, nullptr, nullptr);
         ConnectNodes(S, DemuxStreamRef(0, 0), DecoderRef(0));
         ConnectNodes(S, DecoderRef(0), EncoderRef(0));
       },
       "Encoder not connected to any sink"},
      {"filter output without sink",
       [](Scheduler* S) {
         AddDemuxerNode(S, Idle, nullptr);
         AddDemuxStreamNode(S, 0);
         AddDecoderNode(S, Idle, nullptr, 0);
         AddFilterGraphNode(S, 1, 1, Idle, nullptr);
         ConnectNodes(S, DemuxStreamRef(0, 0), DecoderRef(0));
         ConnectNodes(S, DecoderRef(0), FilterInputRef(0, 0));
       },
       "Filtergraph 0 output 0 not connected to a sink"},
      {"two graphs feeding each other through loopback decoders",
       [](Scheduler* S) {
         // Closes a ring: graph 0 feeds encoder 0 and decoder 0, which feeds graph 1, and from
         // there encoder 1 and decoder 1 lead back to graph 0.
         for (uint32_t G = 0; G < 2; ++G) {
           AddFilterGraphNode(S, 1, 1, Idle, nullptr);
           AddEncoderNode(S, Idle, nullptr, nullptr);
           AddDecoderNode(S, Idle, nullptr, 0);
         }
         AddMuxerNode(S, Idle, nullptr, nullptr, 0, 0);
         AddMuxStreamNode(S, 0);
         AddMuxStreamNode(S, 0);
         for (uint32_t G = 0; G < 2; ++G) {
           ConnectNodes(S, FilterOutputRef(G, 0), EncoderRef(G));
           ConnectNodes(S, EncoderRef(G), DecoderRef(G));
           // Each encoder also gets a mux stream, so every node has the sources and sinks it needs
           // and the cycle is the one thing left to refuse.
           ConnectNodes(S, EncoderRef(G), MuxStreamRef(0, G));
           // 1 - G picks the other graph: decoder 0 feeds graph 1 and decoder 1 feeds graph 0.
           ConnectNodes(S, DecoderRef(G), FilterInputRef(1 - G, 0));
         }
       },
       "Transcoding graph has a cycle"},
  };
  for (const TBadGraph& C : Cases) {
    SCOPED_TRACE(C.Name);
    // A collector per case keeps a message from an earlier case from satisfying this one.
    TLogCollector Collector;
    TLogCapture Capture(Collector);
    // Nodes added to a scheduler stay there, so each broken graph gets a scheduler of its own
    // beside the fixture's.
    Scheduler* S = CreateScheduler(Link);
    C.Build(S);
    EXPECT_EQ(StartScheduler(S), AVERROR(EINVAL));
    EXPECT_TRUE(Collector.Contains(C.Message));
    // The check comes before any change of state, so a refused start leaves the scheduler as it
    // was created.
    EXPECT_EQ(S->State, schCreated);
    // Stopping an unstarted scheduler changes nothing.
    EXPECT_EQ(StopScheduler(S, nullptr), 0);
    EXPECT_EQ(S->State, schCreated);
    FreeScheduler(&S);
    EXPECT_EQ(S, nullptr);
  }
}

TEST_F(SchedulerTest, ImpossibleConnectionThrowsNeverOccur)
{
  AddDemuxerNode(Sch, Idle, nullptr);
  AddDemuxStreamNode(Sch, 0);
  AddEncoderNode(Sch, Idle, nullptr, nullptr);
  // An encoder receives frames while a demuxer sends packets, so the pair cannot be linked without
  // a decoder. This is reported by an exception and not by an error code.
  EXPECT_THROW(ConnectNodes(Sch, DemuxStreamRef(0, 0), EncoderRef(0)), FFmpegException);
}

// ---------------------------------------------------------------------------
// Lifecycle

TEST_F(SchedulerTest, HeaderRunsOnceAndTheWaitEndsWhenTheMuxerEnds)
{
  TWatchdog Dog(30s, "HeaderRunsOnce");
  TMuxLog Log;
  std::atomic<int> Headers{0};
  const int Mux = AddLoggingMuxer(Log, 1, [&] {
    Headers++;
    return 0;
  });
  AddDemuxer(1, 50, 40);
  ASSERT_EQ(ConnectNodes(Sch, DemuxStreamRef(0, 0), MuxStreamRef(Mux, 0)), 0);
  ASSERT_EQ(MuxStreamReady(Sch, Mux, 0), 0);
  EXPECT_EQ(Headers, 0); // only counted before the start

  ASSERT_EQ(StartScheduler(Sch), 0);
  EXPECT_EQ(Sch->State, schRunning);
  WaitEnd();
  int64_t FinalTs = 0;
  EXPECT_EQ(StopScheduler(Sch, &FinalTs), 0);
  EXPECT_EQ(Headers, 1);
  EXPECT_EQ(Log.Dts[0].size(), 50u);
  // The last packet starts at 49 * 40 = 1960 ms and lasts 40 ms, so the run ends at 2000 ms, or
  // 2000000 in the microseconds used here.
  EXPECT_EQ(FinalTs, 50 * 40 * 1000);
  EXPECT_EQ(Sch->State, schStopped);
  EXPECT_EQ(SchedulerFailure(Sch), 0);
}

TEST_F(SchedulerTest, WithoutMuxersTheWaitEndsAtOnce)
{
  TWatchdog Dog(30s, "WithoutMuxers");
  ASSERT_EQ(StartScheduler(Sch), 0);
  int64_t Ts = 0;
  // The limit is one hour, far beyond the watchdog's 30 seconds, so a quick true can come only
  // from there being no muxer to wait for.
  EXPECT_TRUE(WaitScheduler(Sch, int64_t(3600) * 1000000, &Ts));
  EXPECT_EQ(StopScheduler(Sch, nullptr), 0);
}

// ---------------------------------------------------------------------------
// Fan-out and ends

TEST_F(SchedulerTest, FanOutGivesEveryDestinationTheSameBufferUntilBothEnd)
{
  TWatchdog Dog(30s, "FanOut");
  // Keeps the packets themselves and not just their times. While both references are held the
  // buffer cannot be freed and reused, so equal data pointers prove sharing.
  struct TKept {
    std::vector<TPacketPtr> Pkts;
  } Kept[2];
  // The muxers stop at different points: after muxer 1 has left with 5 packets, the demuxer must
  // still be able to feed muxer 0 up to 20.
  const int StopAfter[2] = {20, 5};
  for (int M = 0; M < 2; ++M) {
    AddMuxerNode(Sch, RunStage, nullptr, nullptr, 0, 0);
    Sch->Mux[M]->NodeThread.Stage = Stage([this, M, &Kept, &StopAfter] {
      for (;;) {
        TPacketPtr P(ff::av_packet_alloc());
        const int R = ReceiveForMuxer(Sch, M, P.get());
        if (R < 0)
          return 0;
        Kept[M].Pkts.push_back(std::move(P));
        if (static_cast<int>(Kept[M].Pkts.size()) == StopAfter[M]) {
          // Tells the scheduler that this muxer takes no more from the stream. The sender sees an
          // end once both destinations have done so.
          FinishMuxStream(Sch, M, 0);
          return 0;
        }
      }
    });
    AddMuxStreamNode(Sch, M);
    MuxStreamReady(Sch, M, 0);
  }
  std::vector<int> Results;
  std::atomic<bool> DemuxEnded{false};
  const int D = AddDemuxerNode(Sch, RunStage, nullptr);
  Sch->Demux[D]->NodeThread.Stage = Stage([&] {
    int R = 0;
    // 1000 is just an upper bound. The muxers keep 25 packets between them, so the loop should
    // leave through a negative answer well before it.
    for (int I = 0; I < 1000 && R >= 0; ++I) {
      TPacketPtr P = NewPacket(I, 1, MsTb);
      R = SendDemuxedPacket(Sch, D, P.get(), 0);
      Results.push_back(R);
    }
    // Set after the last push to Results, so the test thread stops the run only when the demuxer
    // has had its final answer.
    DemuxEnded = true;
    // This hands back AVERROR_EOF from the last send, and the stop is still expected to answer 0.
    return R;
  });
  AddDemuxStreamNode(Sch, D);
  ConnectNodes(Sch, DemuxStreamRef(0, 0), MuxStreamRef(0, 0));
  ConnectNodes(Sch, DemuxStreamRef(0, 0), MuxStreamRef(1, 0));

  ASSERT_EQ(StartScheduler(Sch), 0);
  WaitEnd();
  // Both muxers ended the run; the demuxer still runs until its send tells
  // it so (a stop now would answer AVERROR_EXIT instead).
  while (!DemuxEnded)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(StopScheduler(Sch, nullptr), 0);

  ASSERT_EQ(Kept[0].Pkts.size(), 20u);
  ASSERT_EQ(Kept[1].Pkts.size(), 5u);
  for (size_t I = 0; I < 20; ++I) {
    EXPECT_EQ(Kept[0].Pkts[I]->dts, static_cast<int64_t>(I));
    if (I < 5) {
      EXPECT_EQ(Kept[1].Pkts[I]->dts, static_cast<int64_t>(I));
      EXPECT_EQ(Kept[0].Pkts[I]->data, Kept[1].Pkts[I]->data); // one buffer, two references
    }
  }
  // Both ended: the demuxer's send answered the end, and nothing else went wrong.
  ASSERT_FALSE(Results.empty());
  // The end must be the last answer and the only one that is not 0. It is removed before the rest
  // are checked.
  EXPECT_EQ(Results.back(), AVERROR_EOF);
  Results.pop_back();
  for (int R : Results)
    EXPECT_EQ(R, 0);
  // Fewer than 1000 accepted sends shows that the loop was ended by the answer and did not simply
  // run out of packets.
  EXPECT_LT(Results.size(), 1000u);
}

TEST_F(SchedulerTest, CopyEndFlagEndsTheMuxStreamWhileTheDecoderStillGetsPackets)
{
  TWatchdog Dog(30s, "CopyEnd");
  TMuxLog Log;
  const int Mux = AddLoggingMuxer(Log, 2);
  std::atomic<int> Decoded{0};
  const int Dec = AddDecoderNode(Sch, RunStage, nullptr, 0);
  // Counts packets and sends no frames, so the encoder's loop is ended by the decoder's end alone.
  // Mux stream 1 therefore carries an end and no packets.
  Sch->Dec[Dec]->NodeThread.Stage = Stage([&] {
    TPacketPtr P(ff::av_packet_alloc());
    while (ReceiveForDecoder(Sch, Dec, P.get()) >= 0) {
      Decoded++;
      ff::av_packet_unref(P.get());
    }
    return 0;
  });
  const int Enc = AddEncoderNode(Sch, RunStage, nullptr, nullptr);
  Sch->Enc[Enc]->NodeThread.Stage = Stage([&] {
    TFramePtr F(ff::av_frame_alloc());
    while (ReceiveForEncoder(Sch, Enc, F.get()) >= 0)
      ff::av_frame_unref(F.get());
    return 0;
  });
  std::vector<int> Results;
  const int D = AddDemuxerNode(Sch, RunStage, nullptr);
  Sch->Demux[D]->NodeThread.Stage = Stage([&] {
    for (int I = 0; I < 10; ++I) {
      TPacketPtr P = NewPacket(I * 10, 10, MsTb);
      // The flag is set from the sixth packet on, at 50 ms, so the copied stream keeps 0 to 40 ms
      // while the decoder gets all ten.
      Results.push_back(SendDemuxedPacket(Sch, D, P.get(), I >= 5 ? uint32_t(SchDemuxSendCopyEnd) : 0u));
    }
    return 0;
  });
  AddDemuxStreamNode(Sch, D);
  ConnectNodes(Sch, DemuxStreamRef(D, 0), MuxStreamRef(Mux, 0));
  ConnectNodes(Sch, DemuxStreamRef(D, 0), DecoderRef(Dec));
  ConnectNodes(Sch, DecoderRef(Dec), EncoderRef(Enc));
  ConnectNodes(Sch, EncoderRef(Enc), MuxStreamRef(Mux, 1));
  MuxStreamReady(Sch, Mux, 0);
  MuxStreamReady(Sch, Mux, 1);

  ASSERT_EQ(StartScheduler(Sch), 0);
  WaitEnd();
  EXPECT_EQ(StopScheduler(Sch, nullptr), 0);
  EXPECT_EQ(Log.Dts[0], (std::vector<int64_t>{0, 10, 20, 30, 40}));
  EXPECT_EQ(Decoded, 10);
  EXPECT_EQ(Results, std::vector<int>(10, 0)); // the decoder still wanted them
  EXPECT_EQ(Log.LastStreamIdx, -1);
  EXPECT_EQ(Log.LastRet, AVERROR_EOF);
}

// demux s0 -> decoder -> filter graph -> encoder -> mux s0, demux s1 -> mux s1.
TEST_F(SchedulerTest, DemuxerEndCascadesThroughEveryNodeKindToTheMuxer)
{
  TWatchdog Dog(30s, "Cascade");
  TMuxLog Log;
  const int Mux = AddLoggingMuxer(Log, 2);
  const int Dec = AddDecoderNode(Sch, RunStage, nullptr, 0);
  Sch->Dec[Dec]->NodeThread.Stage = Stage([&] {
    TPacketPtr P(ff::av_packet_alloc());
    TFramePtr F(ff::av_frame_alloc());
    while (ReceiveForDecoder(Sch, Dec, P.get()) >= 0) {
      // Format and size must be set before av_frame_get_buffer, which computes the planes from
      // them. They are set anew for each packet because the frame is reused and relies on
      // SendDecodedFrame leaving it blank.
      F->format = AV_PIX_FMT_GRAY8;
      F->width = F->height = 16;
      if (ff::av_frame_get_buffer(F.get(), 0) < 0)
        return AVERROR(ENOMEM);
      // The packet's dts travels as the frame's pts and becomes a dts again in the encoder stage,
      // so the muxer can check it against the original value.
      F->pts = P->dts;
      F->duration = P->duration;
      F->time_base = P->time_base;
      ff::av_packet_unref(P.get());
      const int R = SendDecodedFrame(Sch, Dec, F.get());
      if (R < 0)
        return R;
    }
    return 0;
  });
  const int Fg = AddFilterGraphNode(Sch, 1, 1, RunStage, nullptr);
  Sch->Filters[Fg]->NodeThread.Stage = Stage([&] {
    TFramePtr F(ff::av_frame_alloc());
    uint32_t In = 0;
    for (;;) {
      const int R = ReceiveForFilterGraph(Sch, Fg, &In, F.get());
      // The end of the input is a normal finish for the graph, while any other negative answer is
      // returned and fails the run.
      if (R == AVERROR_EOF)
        return 0;
      if (R < 0)
        return R;
      const int S = SendFilteredFrame(Sch, Fg, 0, F.get());
      // An ended output is no error here. The loop goes on receiving and leaves when the receive
      // itself reports the end or an error.
      if (S < 0 && S != AVERROR_EOF)
        return S;
    }
  });
  const int Enc = AddEncoderNode(Sch, RunStage, nullptr, nullptr);
  Sch->Enc[Enc]->NodeThread.Stage = Stage([&] {
    TFramePtr F(ff::av_frame_alloc());
    while (ReceiveForEncoder(Sch, Enc, F.get()) >= 0) {
      // The packet copies the times before the frame is released, because av_frame_unref resets
      // them.
      TPacketPtr P = NewPacket(F->pts, F->duration, F->time_base);
      ff::av_frame_unref(F.get());
      const int R = SendEncodedPacket(Sch, Enc, P.get());
      if (R < 0)
        return R;
    }
    return 0;
  });
  // The demuxer ends with AVERROR_EOF. The cascade has to finish all the same, with a stop result
  // of 0 and no call of TaskFailed.
  const int D = AddDemuxer(2, 30, 40, nullptr, AVERROR_EOF);
  ConnectNodes(Sch, DemuxStreamRef(D, 0), DecoderRef(Dec));
  ConnectNodes(Sch, DecoderRef(Dec), FilterInputRef(Fg, 0));
  ConnectNodes(Sch, FilterOutputRef(Fg, 0), EncoderRef(Enc));
  ConnectNodes(Sch, EncoderRef(Enc), MuxStreamRef(Mux, 0));
  ConnectNodes(Sch, DemuxStreamRef(D, 1), MuxStreamRef(Mux, 1));
  MuxStreamReady(Sch, Mux, 0);
  MuxStreamReady(Sch, Mux, 1);

  ASSERT_EQ(StartScheduler(Sch), 0);
  WaitEnd();
  EXPECT_EQ(StopScheduler(Sch, nullptr), 0);
  ASSERT_EQ(Log.Dts[0].size(), 30u);
  ASSERT_EQ(Log.Dts[1].size(), 30u);
  for (int I = 0; I < 30; ++I) {
    // Both paths must deliver the same times, 0 to 1160 ms in steps of 40, although stream 0
    // passed three more nodes.
    EXPECT_EQ(Log.Dts[0][I], I * 40);
    EXPECT_EQ(Log.Dts[1][I], I * 40);
  }
  EXPECT_EQ(Log.LastStreamIdx, -1);
  EXPECT_EQ(Log.LastRet, AVERROR_EOF);
  EXPECT_EQ(FailedCalls, 0);
}

// ---------------------------------------------------------------------------
// Failures

struct TFailCase {
  const char* Name;
  bool DemuxerFails; // else the muxer
  // Used directly as the failing node's body. It may throw, and the expected result is then
  // AVERROR_BUG whatever was thrown.
  std::function<int()> Fail;
  // One value for three places: the answer of the stop, SchedulerFailure and the code given to
  // TaskFailed.
  int Expected;
  const char* Message;
};

TEST_F(SchedulerTest, AFailingNodeFailsTheRun)
{
  const TFailCase Cases[] = {
      {"demuxer answers EIO", true, [] { return AVERROR(EIO); }, AVERROR(EIO),
       "Task finished with error code: -5 (Input/output error)"},
      {"muxer answers EIO", false, [] { return AVERROR(EIO); }, AVERROR(EIO),
       "Task finished with error code: -5 (Input/output error)"},
      {"demuxer throws Never occur", true, []() -> int { throw FFmpegException("Never occur."); }, AVERROR_BUG,
       "Never occur."},
      {"muxer throws something else", false, []() -> int { throw 42; }, AVERROR_BUG, "Task finished with error code"},
  };
  for (const TFailCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TWatchdog Dog(30s, C.Name);
    TLogCollector Collector;
    TLogCapture Capture(Collector);
    // Each case needs an empty graph and a scheduler that has not failed yet, so the previous one
    // is freed first, the one from SetUp included.
    FreeScheduler(&Sch);
    Sch = CreateScheduler(Link);
    // The counters belong to the fixture and would otherwise carry over from the case before.
    FailedCalls = 0;
    FailedErr = 0;
    TMuxLog Log;
    int Mux;
    if (C.DemuxerFails) {
      Mux = AddLoggingMuxer(Log, 1);
      // The failing body needs no node index, so its stage can be passed at creation instead of
      // being attached later.
      const int D = AddDemuxerNode(Sch, RunStage, Stage(C.Fail));
      AddDemuxStreamNode(Sch, D);
    } else {
      Mux = AddMuxerNode(Sch, RunStage, nullptr, Stage(C.Fail), 0, 0);
      AddMuxStreamNode(Sch, Mux);
      // The healthy demuxer has far more to send than will be taken. When the muxer's failure cuts
      // it off, AddDemuxer's body turns AVERROR_EOF or AVERROR_EXIT into 0, so no second failure
      // is added.
      AddDemuxer(1, 1000, 10);
    }
    ConnectNodes(Sch, DemuxStreamRef(0, 0), MuxStreamRef(Mux, 0));
    MuxStreamReady(Sch, Mux, 0);
    ASSERT_EQ(StartScheduler(Sch), 0);
    WaitEnd();
    EXPECT_EQ(StopScheduler(Sch, nullptr), C.Expected);
    EXPECT_EQ(SchedulerFailure(Sch), C.Expected);
    // One report for the whole run, although the other node ends early as a consequence.
    EXPECT_EQ(FailedCalls, 1);
    EXPECT_EQ(FailedErr, C.Expected);
    EXPECT_TRUE(WaitLog(Collector, C.Message));
  }
}

// ---------------------------------------------------------------------------
// Pre-header queue

struct TPreHeaderCase {
  const char* Name;
  // Limits the queued packets, but takes effect only once the queued data has passed Threshold.
  int32_t MaxPackets;
  // Counted in bytes of payload; the test sends 50 bytes per packet.
  int32_t Threshold;
  int FailsAt; // 1-based packet number that is refused
  std::vector<size_t> Capacities; // distinct capacities seen, in order
};

TEST_F(SchedulerTest, PreHeaderQueueGrowsThenRefuses)
{
  // With a threshold of 100 the limit already applies when the first 8 slots are full, so the
  // queue grows to 16 and packet 17 is refused. With 10000, 128 packets hold 6400 bytes and the
  // queue may still double to 256. Those hold 12800 bytes, the limit of 16 applies, and packet 257
  // is refused.
  const TPreHeaderCase Cases[] = {
      {"threshold passed early", 16, 100, 17, {8, 16}},
      {"unlimited until the threshold", 16, 10000, 257, {8, 16, 32, 64, 128, 256}},
  };
  for (const TPreHeaderCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TWatchdog Dog(30s, C.Name);
    TLogCollector Collector;
    TLogCapture Capture(Collector);
    FreeScheduler(&Sch);
    Sch = CreateScheduler(Link);
    const int Mux = AddMuxerNode(Sch, Idle, nullptr, nullptr, 0, 0);
    AddMuxStreamNode(Sch, Mux);
    SetMuxStreamBuffering(Sch, Mux, 0, C.MaxPackets, C.Threshold);
    std::vector<size_t> Capacities;
    int Refused = 0;
    int Answer = 0;
    const int D = AddDemuxerNode(Sch, RunStage, nullptr);
    Sch->Demux[D]->NodeThread.Stage = Stage([&] {
      // Looks into the scheduler's own queue from the demuxer's thread. That thread is the sole
      // sender, and nothing drains the queue because the muxer does not start.
      AVFifo* Fifo = Sch->Mux[0]->Streams[0]->PreMuxQueue.Fifo;
      for (int I = 1; I <= 1000; ++I) {
        TPacketPtr P = NewPacket(I, 1, MsTb, 50);
        Answer = SendDemuxedPacket(Sch, D, P.get(), 0);
        if (Answer < 0) {
          Refused = I;
          return Answer;
        }
        // Used plus free slots give the total capacity, so growth shows however full the queue is.
        const size_t Cap = ff::av_fifo_can_read(Fifo) + ff::av_fifo_can_write(Fifo);
        // Records a capacity only when it changes, which turns hundreds of sends into a short list
        // such as 8, 16.
        if (Capacities.empty() || Capacities.back() != Cap)
          Capacities.push_back(Cap);
      }
      return 0;
    });
    AddDemuxStreamNode(Sch, D);
    ConnectNodes(Sch, DemuxStreamRef(D, 0), MuxStreamRef(Mux, 0));
    // The stream never becomes ready: the muxer never starts.
    ASSERT_EQ(StartScheduler(Sch), 0);
    WaitEnd();
    // The demuxer returned the refusal as its own result, so it became the failure of the run and
    // ended a wait that no muxer could have ended.
    EXPECT_EQ(StopScheduler(Sch, nullptr), AVERROR(ENOSPC));
    EXPECT_EQ(Answer, AVERROR(ENOSPC));
    EXPECT_EQ(Refused, C.FailsAt);
    EXPECT_EQ(Capacities, C.Capacities);
    EXPECT_TRUE(WaitLog(Collector, "Too many packets buffered for output stream."));
  }
}

// ---------------------------------------------------------------------------
// Choke schedule

TEST_F(SchedulerTest, ChokeKeepsAFastSourceWithinTheWindowOfTheSlowOne)
{
  TWatchdog Dog(60s, "Choke");
  // B runs to 10 s and A to 8 s, so the slow stream still has packets left while all of A is
  // measured.
  constexpr int NbA = 8, NbB = 1000; // A: 8 s in 1 s steps; B: 10 s in 10 ms steps
  int64_t WorstLead = INT64_MIN;
  int Checked = 0;
  const int Mux = AddMuxerNode(Sch, RunStage, nullptr, nullptr, 0, 0);
  Sch->Mux[Mux]->NodeThread.Stage = Stage([&] {
    TPacketPtr P(ff::av_packet_alloc());
    int64_t BEnd = 0; // the slow stream's furthest end, microseconds
    int BCount = 0;
    for (;;) {
      const int R = ReceiveForMuxer(Sch, Mux, P.get());
      // Just the end of the whole muxer leaves the loop. The end of A alone is skipped below,
      // since B goes on.
      if (R < 0 && P->stream_index < 0)
        break;
      if (R < 0)
        continue;
      // Compares ends and not starts, in microseconds: A's first packet covers 0 to 1 s and
      // therefore counts as 1000000.
      const int64_t End = ff::av_rescale_q(P->dts + P->duration, P->time_base, AV_TIME_BASE_Q);
      if (P->stream_index == 1) {
        BEnd = std::max(BEnd, End);
        ++BCount;
      } else if (BCount < NbB) {
        WorstLead = std::max(WorstLead, End - BEnd);
        ++Checked;
      }
      ff::av_packet_unref(P.get());
    }
    return 0;
  });
  AddMuxStreamNode(Sch, Mux);
  AddMuxStreamNode(Sch, Mux);
  const int A = AddDemuxer(1, NbA, 1000);
  const int B = AddDemuxer(1, NbB, 10);
  ConnectNodes(Sch, DemuxStreamRef(A, 0), MuxStreamRef(Mux, 0));
  ConnectNodes(Sch, DemuxStreamRef(B, 0), MuxStreamRef(Mux, 1));
  MuxStreamReady(Sch, Mux, 0);
  MuxStreamReady(Sch, Mux, 1);

  ASSERT_EQ(StartScheduler(Sch), 0);
  WaitEnd();
  EXPECT_EQ(StopScheduler(Sch, nullptr), 0);
  // Guards the bound below: if A had been counted less than eight times, a small lead could mean
  // that nothing was measured.
  EXPECT_EQ(Checked, NbA);
  // 100 ms of window plus the one packet that crossed it.
  EXPECT_LE(WorstLead, 100000 + 1000000);
}

// ---------------------------------------------------------------------------
// Sync-queue slot

TEST_F(SchedulerTest, EncoderBehindASyncSlotGetsTheFrameSizeItsOpenAsksFor)
{
  TWatchdog Dog(30s, "SyncSlot");
  // 20 frames of 1152 samples make 23040, which is 22 frames of 1024 and a last one of 512.
  constexpr int NbIn = 20, InSamples = 1152, Rate = 48000;
  TMuxLog Log;
  const int Mux = AddLoggingMuxer(Log, 1);
  const int Dec = AddDecoderNode(Sch, RunStage, nullptr, 0);
  Sch->Dec[Dec]->NodeThread.Stage = Stage([&] {
    TPacketPtr P(ff::av_packet_alloc());
    int64_t Pts = 0;
    while (ReceiveForDecoder(Sch, Dec, P.get()) >= 0) {
      ff::av_packet_unref(P.get());
      TFramePtr F(ff::av_frame_alloc());
      F->format = AV_SAMPLE_FMT_FLTP;
      F->sample_rate = Rate;
      // The sample count, format and channel layout must be in place before av_frame_get_buffer,
      // which sizes the buffers from them.
      F->nb_samples = InSamples;
      ff::av_channel_layout_default(&F->ch_layout, 1);
      if (ff::av_frame_get_buffer(F.get(), 0) < 0)
        return AVERROR(ENOMEM);
      F->pts = Pts;
      F->time_base = AVRational{1, Rate};
      // Time is counted in samples, as the time base is 1/48000: the frames start at 0, 1152, 2304
      // and so on.
      Pts += InSamples;
      const int R = SendDecodedFrame(Sch, Dec, F.get());
      if (R < 0)
        return R;
    }
    return 0;
  });
  std::vector<int> Sizes;
  std::atomic<int> Opens{0};
  const int Enc = AddEncoderNode(Sch, RunStage, nullptr, RunOpen);
  TStage* EncStage = Stage([&] {
    TFramePtr F(ff::av_frame_alloc());
    while (ReceiveForEncoder(Sch, Enc, F.get()) >= 0) {
      Sizes.push_back(F->nb_samples);
      // Makes one packet per frame, which is why the muxer's log must end up as long as Sizes.
      TPacketPtr P = NewPacket(F->pts, F->nb_samples, F->time_base);
      ff::av_frame_unref(F.get());
      const int R = SendEncodedPacket(Sch, Enc, P.get());
      if (R < 0)
        return R;
    }
    return 0;
  });
  // Asks for 1024 samples per frame, a size that differs from the decoder's 1152, so frames that
  // were passed through unchanged would be noticed. It has to be set before the start because the
  // node was added with RunOpen.
  EncStage->Body->Open = [&](const AVFrame*) {
    Opens++;
    return 1024;
  };
  Sch->Enc[Enc]->NodeThread.Stage = EncStage;
  const int Slot = AddSyncQueueNode(Sch, nullptr, 10000000);
  ASSERT_EQ(Slot, 0);
  ASSERT_EQ(AddSyncQueueEncoder(Sch, Slot, Enc, 1, INT64_MAX), 0);
  // 24 ms is the length of 1152 samples at 48000 Hz, so the packet times agree with the frames the
  // decoder makes from them.
  AddDemuxer(1, NbIn, 24);
  ConnectNodes(Sch, DemuxStreamRef(0, 0), DecoderRef(Dec));
  ConnectNodes(Sch, DecoderRef(Dec), EncoderRef(Enc));
  ConnectNodes(Sch, EncoderRef(Enc), MuxStreamRef(Mux, 0));
  MuxStreamReady(Sch, Mux, 0);

  ASSERT_EQ(StartScheduler(Sch), 0);
  WaitEnd();
  EXPECT_EQ(StopScheduler(Sch, nullptr), 0);
  EXPECT_EQ(Opens, 1);
  ASSERT_FALSE(Sizes.empty());
  int Total = 0;
  for (size_t I = 0; I < Sizes.size(); ++I) {
    // The last frame is left out of the size check because it holds the remainder; the total below
    // still proves that no sample was lost.
    if (I + 1 < Sizes.size()) {
      EXPECT_EQ(Sizes[I], 1024) << I;
    }
    Total += Sizes[I];
  }
  EXPECT_EQ(Total, NbIn * InSamples);
  EXPECT_EQ(Log.Dts[0].size(), Sizes.size());
}

// ---------------------------------------------------------------------------
// Loop flush and end timestamps

TEST_F(SchedulerTest, LoopFlushTakesTheLargestEndTimestampAndSurvivesAnEndedDecoder)
{
  TWatchdog Dog(30s, "LoopFlush");
  TMuxLog Log;
  const int Mux = AddLoggingMuxer(Log, 2);
  // Decoder 0 answers 5 s; decoder 1 answers 3 s the first time and ends
  // without answering the second time.
  const int64_t EndTs[2] = {5000, 270000};
  const AVRational EndTb[2] = {{1, 1000}, {1, 90000}};
  for (int K = 0; K < 2; ++K) {
    // These decoders answer a flush, and the last argument is 1 for them; the other tests pass 0.
    const int Dec = AddDecoderNode(Sch, RunStage, nullptr, 1);
    Sch->Dec[Dec]->NodeThread.Stage = Stage([&, K, Dec] {
      TPacketPtr P(ff::av_packet_alloc());
      int Flushes = 0;
      while (ReceiveForDecoder(Sch, Dec, P.get()) >= 0) {
        // A packet without data is the flush request; ordinary packets from NewPacket carry a
        // payload.
        if (!P->data) {
          // Decoder 1 leaves on its second flush without writing an answer. The demuxer must not
          // be left waiting for it, neither in this round nor in the next.
          if (++Flushes == 2 && K == 1)
            return 0;
          P->pts = EndTs[K];
          P->time_base = EndTb[K];
          // Goes back to the receive without releasing the packet, because the answer is handed
          // over in that same packet by the next ReceiveForDecoder call.
          continue;
        }
        ff::av_packet_unref(P.get());
      }
      return 0;
    });
    const int Enc = AddEncoderNode(Sch, RunStage, nullptr, nullptr);
    Sch->Enc[Enc]->NodeThread.Stage = Stage([&, Enc] {
      TFramePtr F(ff::av_frame_alloc());
      while (ReceiveForEncoder(Sch, Enc, F.get()) >= 0)
        ff::av_frame_unref(F.get());
      return 0;
    });
    ConnectNodes(Sch, DecoderRef(Dec), EncoderRef(Enc));
    ConnectNodes(Sch, EncoderRef(Enc), MuxStreamRef(Mux, K));
    MuxStreamReady(Sch, Mux, K);
  }
  int64_t Got[3] = {0, 0, 0};
  AVRational GotTb[3] = {};
  const int D = AddDemuxerNode(Sch, RunStage, nullptr);
  Sch->Demux[D]->NodeThread.Stage = Stage([&] {
    for (int Round = 0; Round < 3; ++Round) {
      TPacketPtr P = NewPacket(Round, 1, MsTb);
      // Even after decoder 1 has ended, decoder 0 still takes packets, so an end answered here
      // would be wrong and is turned into a failure of the run.
      if (SendDemuxedPacket(Sch, D, P.get(), 0) < 0)
        return AVERROR_BUG;
      TPacketPtr Flush(ff::av_packet_alloc());
      // A stream index of -1 makes this a loop flush for the demuxer's decoders and not a packet
      // of one stream.
      Flush->stream_index = -1;
      const int R = SendDemuxedPacket(Sch, D, Flush.get(), 0);
      if (R < 0)
        return R;
      // The result comes back in the packet that was sent, as a timestamp with its own time base.
      Got[Round] = Flush->pts;
      GotTb[Round] = Flush->time_base;
    }
    return 0;
  });
  AddDemuxStreamNode(Sch, D);
  ConnectNodes(Sch, DemuxStreamRef(D, 0), DecoderRef(0));
  ConnectNodes(Sch, DemuxStreamRef(D, 0), DecoderRef(1));

  ASSERT_EQ(StartScheduler(Sch), 0);
  WaitEnd();
  EXPECT_EQ(StopScheduler(Sch, nullptr), 0);
  EXPECT_EQ(Got[0], 5000);
  // The time base shows that the value is decoder 0's own answer and was not converted to another
  // base.
  EXPECT_EQ(GotTb[0].den, 1000);
  // Decoder 1 ended instead of answering: the wait ended, decoder 0 answered.
  EXPECT_EQ(Got[1], 5000);
  EXPECT_EQ(Got[2], 5000);
}

// A decoder that already ended must stay ended for its demuxer: a loop
// flush or a subtitle heartbeat reaching it took the queue's one end
// signal, and the demuxer's next packet then failed the finished job with
// AVERROR(EINVAL).
TEST_F(SchedulerTest, AnEndedDecoderStaysEndedAfterALoopFlushOrAHeartbeat)
{
  for (const bool Heartbeat : {false, true}) {
    SCOPED_TRACE(Heartbeat ? "heartbeat" : "loop flush");
    TWatchdog Dog(30s, "ended decoder");
    FreeScheduler(&Sch);
    Sch = CreateScheduler(Link);
    TMuxLog Log;
    const int Mux = AddLoggingMuxer(Log, 2);
    // The decoder ends at once; its encoder learns of that end last.
    std::atomic<bool> DecoderEnded{false};
    const int Dec = AddDecoderNode(Sch, RunStage, nullptr, 0);
    Sch->Dec[Dec]->NodeThread.Stage = Stage([] { return 0; });
    const int Enc = AddEncoderNode(Sch, RunStage, nullptr, nullptr);
    // The encoder's receive fails once the decoder has ended, so the flag raised after this loop
    // proves that the end has already passed through the scheduler.
    Sch->Enc[Enc]->NodeThread.Stage = Stage([&, Enc] {
      TFramePtr F(ff::av_frame_alloc());
      while (ReceiveForEncoder(Sch, Enc, F.get()) >= 0)
        ff::av_frame_unref(F.get());
      DecoderEnded = true;
      return 0;
    });
    ConnectNodes(Sch, DecoderRef(Dec), EncoderRef(Enc));
    ConnectNodes(Sch, EncoderRef(Enc), MuxStreamRef(Mux, 0));
    if (Heartbeat) {
      // Links mux stream 1 to the decoder, so that a heartbeat sent for that stream reaches the
      // decoder that has already ended.
      ASSERT_EQ(AddMuxSubHeartbeat(Sch, Mux, 1, Dec), 0);
    }
    // Starts at a value that is neither success nor an end, so a send that was never reached would
    // fail the final check.
    int Answer = 1;
    const int D = AddDemuxerNode(Sch, RunStage, nullptr);
    Sch->Demux[D]->NodeThread.Stage = Stage([&] {
      // Without this wait the flush or heartbeat could arrive before the decoder ended, and the
      // case would not be exercised.
      while (!DecoderEnded)
        std::this_thread::sleep_for(1ms);
      if (Heartbeat) {
        TPacketPtr Hb = NewPacket(0, 1, MsTb, 0);
        if (SendSubtitleHeartbeat(Sch, Mux, 1, Hb.get()) < 0)
          return AVERROR_BUG;
      } else {
        TPacketPtr Flush(ff::av_packet_alloc());
        Flush->stream_index = -1;
        // The flush itself has to succeed although the decoder is gone; the end is reported by the
        // next packet on the stream.
        const int R = SendDemuxedPacket(Sch, D, Flush.get(), 0);
        if (R < 0)
          return R;
      }
      TPacketPtr P = NewPacket(1, 1, MsTb);
      P->stream_index = 0;
      Answer = SendDemuxedPacket(Sch, D, P.get(), 0);
      // The end is the wanted answer and counts as success, while any other negative code also
      // fails the run and shows in the stop result.
      return Answer == AVERROR_EOF ? 0 : Answer;
    });
    AddDemuxStreamNode(Sch, D);
    AddDemuxStreamNode(Sch, D);
    ConnectNodes(Sch, DemuxStreamRef(D, 0), DecoderRef(Dec));
    ConnectNodes(Sch, DemuxStreamRef(D, 1), MuxStreamRef(Mux, 1));
    MuxStreamReady(Sch, Mux, 0);
    MuxStreamReady(Sch, Mux, 1);
    ASSERT_EQ(StartScheduler(Sch), 0);
    WaitEnd();
    EXPECT_EQ(StopScheduler(Sch, nullptr), 0);
    EXPECT_EQ(Answer, AVERROR_EOF);
  }
}

// A pre-header queue at its limit still takes the stream's end: without it
// the muxer, once started, waited for that stream forever.
TEST_F(SchedulerTest, TheEndMarkerIsQueuedWhateverThePreHeaderLimit)
{
  TWatchdog Dog(30s, "end marker of a full pre-header queue");
  TMuxLog Log;
  const int Mux = AddLoggingMuxer(Log, 1);
  // The 16 packets carry 256 bytes, which is past the threshold of 100, so the limit of 16 packets
  // really applies when the end arrives.
  SetMuxStreamBuffering(Sch, Mux, 0, 16, 100);
  // 16 packets of 16 bytes fill the queue to its limit of 16.
  const int D = AddDemuxer(1, 16, 1);
  ConnectNodes(Sch, DemuxStreamRef(D, 0), MuxStreamRef(Mux, 0));
  ASSERT_EQ(StartScheduler(Sch), 0);
  // Waits until the demuxer has exited, so its end was handled while the queue was full.
  // TaskExited is read under ScheduleLock, and the guard's scope closes before the sleep, so the
  // scheduler is not held up.
  for (bool Exited = false; !Exited; std::this_thread::sleep_for(1ms)) {
    std::lock_guard L(Sch->ScheduleLock.Lock);
    Exited = Sch->Demux[D]->TaskExited != 0;
  }
  // Only now the header is written and the queue handed over.
  ASSERT_EQ(MuxStreamReady(Sch, Mux, 0), 0);
  WaitEnd();
  EXPECT_EQ(StopScheduler(Sch, nullptr), 0);
  // All 16 packets must be there, but reaching this line matters as much: without the end marker
  // WaitEnd would not return.
  EXPECT_EQ(Log.Dts[0].size(), 16u);
}

// A schedule update that raced the stop may un-choke a source after the
// stop choked it; the source still stops instead of reading on.
TEST_F(SchedulerTest, AStoppingSchedulerStopsASourceThatAnUpdateUnchoked)
{
  const int Mux = AddMuxerNode(Sch, Idle, nullptr, nullptr, 0, 0);
  AddMuxStreamNode(Sch, Mux);
  const int D = AddDemuxerNode(Sch, Idle, nullptr);
  AddDemuxStreamNode(Sch, D);
  ConnectNodes(Sch, DemuxStreamRef(D, 0), MuxStreamRef(Mux, 0));
  // What the racing update leaves: terminate set, the waiter open.
  Sch->Terminate = 1;
  // The state is set by hand on a scheduler that was not started, and the send is made from the
  // test's own thread, so the outcome does not depend on timing.
  Sch->Demux[D]->Waiter.Choked = 0;
  TPacketPtr P = NewPacket(0, 1, MsTb);
  EXPECT_EQ(SendDemuxedPacket(Sch, D, P.get(), 0), AVERROR_EXIT);
}

// ---------------------------------------------------------------------------
// Pause, resume, stop

TEST_F(SchedulerTest, PauseHoldsSourcesAndTheWaitAndStopReleasesAPausedRun)
{
  TWatchdog Dog(60s, "Pause");
  std::atomic<int> Sent{0};
  const int Mux = AddMuxerNode(Sch, RunStage, nullptr, nullptr, 0, 0);
  std::atomic<int> Received{0};
  Sch->Mux[Mux]->NodeThread.Stage = Stage([&] {
    TPacketPtr P(ff::av_packet_alloc());
    for (;;) {
      const int R = ReceiveForMuxer(Sch, Mux, P.get());
      if (R < 0 && P->stream_index < 0)
        break;
      if (R < 0)
        continue;
      Received++;
      ff::av_packet_unref(P.get());
    }
    return 0;
  });
  AddMuxStreamNode(Sch, Mux);
  const int D = AddDemuxerNode(Sch, RunStage, nullptr);
  Sch->Demux[D]->NodeThread.Stage = Stage([&] {
    // Has no limit of its own and ends when a send answers a negative code, which is AVERROR_EXIT
    // when the run is stopped.
    for (int64_t I = 0;; ++I) {
      TPacketPtr P = NewPacket(I, 1, MsTb);
      const int R = SendDemuxedPacket(Sch, D, P.get(), 0);
      if (R < 0)
        return R == AVERROR_EXIT ? 0 : R;
      Sent++;
    }
  });
  AddDemuxStreamNode(Sch, D);
  ConnectNodes(Sch, DemuxStreamRef(D, 0), MuxStreamRef(Mux, 0));
  MuxStreamReady(Sch, Mux, 0);
  ASSERT_EQ(StartScheduler(Sch), 0);
  // Lets the run get going before the pause, so that a count standing still later means held and
  // not yet to begin.
  while (Sent < 100)
    std::this_thread::sleep_for(1ms);

  SetSchedulerPaused(Sch, true);
  std::atomic<bool> WaitReturned{false};
  std::thread Waiter([&] {
    int64_t Ts;
    WaitScheduler(Sch, 10000, &Ts); // 10 ms, outlasted while paused
    WaitReturned = true;
  });
  // Gives a send that was already under way time to finish before the count is sampled.
  std::this_thread::sleep_for(100ms);
  const int SentPaused = Sent;
  // 300 ms is many times the waiter's 10 ms limit, so a wait that ignored the pause would have
  // returned by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(WaitReturned);
  // The demuxer stays in its wait; one send that was under way when the
  // pause came may end late on a busy machine.
  EXPECT_LE(Sent - SentPaused, 1);

  SetSchedulerPaused(Sch, false);
  Waiter.join();
  EXPECT_TRUE(WaitReturned);
  const int SentResumed = Sent;
  // Another 100 sends show that the source really runs again and did not just finish one pending
  // send.
  while (Sent < SentResumed + 100)
    std::this_thread::sleep_for(1ms);

  // Stopping a paused run: the demuxer and a waiting run loop are released.
  SetSchedulerPaused(Sch, true);
  WaitReturned = false;
  std::thread Waiter2([&] {
    int64_t Ts;
    WaitScheduler(Sch, 10000, &Ts);
    WaitReturned = true;
  });
  // Gives the second waiter time to enter its wait, so the stop has to release a thread that is
  // already held by the pause.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(StopScheduler(Sch, nullptr), 0);
  Waiter2.join();
  EXPECT_TRUE(WaitReturned);
  EXPECT_EQ(Received, Sent); // everything sent before the stop arrived
}

// ---------------------------------------------------------------------------
// SDP gate

TEST_F(SchedulerTest, SdpWaitsForEveryMuxerAndIsWrittenOnce)
{
  TWatchdog Dog(30s, "Sdp");
  ASSERT_EQ(SetSdpFileName(Sch, "out.sdp"), 0);
  TMuxLog Log[2];
  bool StartedBeforeSdp = false;
  // Runs while the SDP is being written and notes whether a muxer has already begun, which must
  // not happen before the SDP exists.
  SdpAnswer = [&] {
    StartedBeforeSdp = Log[0].Started || Log[1].Started;
    return 0;
  };
  for (int M = 0; M < 2; ++M)
    AddLoggingMuxer(Log[M], 1);
  AddDemuxer(2, 5, 10);
  ConnectNodes(Sch, DemuxStreamRef(0, 0), MuxStreamRef(0, 0));
  ConnectNodes(Sch, DemuxStreamRef(0, 1), MuxStreamRef(1, 0));
  // Muxer 0 is ready before the start and muxer 1 is held back, so the SDP has to wait for one
  // muxer while the run is already going.
  ASSERT_EQ(MuxStreamReady(Sch, 0, 0), 0);

  ASSERT_EQ(StartScheduler(Sch), 0);
  // Leaves time for a muxer that ignored the gate to start and be noticed.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(Log[0].Started);
  EXPECT_EQ(SdpCalls, 0);
  // This makes the last muxer ready, which completes the condition for the SDP and lets both
  // muxers go.
  ASSERT_EQ(MuxStreamReady(Sch, 1, 0), 0);
  WaitEnd();
  EXPECT_EQ(StopScheduler(Sch, nullptr), 0);
  EXPECT_EQ(SdpCalls, 1);
  EXPECT_EQ(SdpName, "out.sdp");
  EXPECT_FALSE(StartedBeforeSdp);
  // The demuxer was sending before the gate opened, so full counts show that packets held back for
  // the muxers were not dropped.
  EXPECT_EQ(Log[0].Dts[0].size(), 5u);
  EXPECT_EQ(Log[1].Dts[0].size(), 5u);
}

TEST_F(SchedulerTest, FailingSdpWriterFailsTheStart)
{
  TWatchdog Dog(30s, "SdpFails");
  TLogCollector Collector;
  TLogCapture Capture(Collector);
  ASSERT_EQ(SetSdpFileName(Sch, "out.sdp"), 0);
  SdpAnswer = [] { return AVERROR(EACCES); };
  TMuxLog Log[2];
  for (int M = 0; M < 2; ++M) {
    AddLoggingMuxer(Log[M], 1);
    // Both muxers are ready beforehand, so the SDP is due within StartScheduler and its error
    // comes back as the answer of the start.
    MuxStreamReady(Sch, M, 0);
  }
  AddDemuxer(2, 5, 10);
  ConnectNodes(Sch, DemuxStreamRef(0, 0), MuxStreamRef(0, 0));
  ConnectNodes(Sch, DemuxStreamRef(0, 1), MuxStreamRef(1, 0));
  EXPECT_EQ(StartScheduler(Sch), AVERROR(EACCES));
  EXPECT_TRUE(Collector.Contains("Error writing the SDP."));
  // A start that fails at this point ends in schStopped, while a graph refused by the check stays
  // in schCreated.
  EXPECT_EQ(Sch->State, schStopped);
  EXPECT_FALSE(Log[0].Started || Log[1].Started);
}

// ---------------------------------------------------------------------------
// Stress: 4 demuxers x 2 streams into 2 muxers.

namespace {

// The node threads write here through references and pointers, so a run's object has to live until
// StopScheduler has joined them.
struct TStressRun {
  std::vector<int> Sent[4];
  TMuxLog Logs[2];
};

} // namespace

TEST_F(SchedulerTest, StressRunsAndStopsAtRandomPointsLoseNothing)
{
  TWatchdog Dog(240s, "Stress");
  // A fixed seed makes the chosen stop points the same on each execution, though thread timing
  // still varies.
  std::mt19937 Rng(12345);
  auto Build = [&](TStressRun& Run, int PerStream) {
    for (int M = 0; M < 2; ++M)
      AddLoggingMuxer(Run.Logs[M], 4);
    for (int D = 0; D < 4; ++D) {
      // Sized before the demuxer is added, because its body increments the entries by stream
      // index.
      Run.Sent[D].assign(2, 0);
      // Steps of 10, 11, 12 and 13 ms give each demuxer its own times, so a packet delivered to
      // the wrong stream shows up as a wrong dts.
      AddDemuxer(2, PerStream, 10 + D, &Run.Sent[D]);
      // The links are crossed: stream S of demuxer D goes to stream D of muxer S, so each muxer
      // mixes packets from all four sources.
      for (int S = 0; S < 2; ++S)
        ConnectNodes(Sch, DemuxStreamRef(D, S), MuxStreamRef(S, D));
    }
    for (int M = 0; M < 2; ++M)
      for (int S = 0; S < 4; ++S)
        MuxStreamReady(Sch, M, S);
  };
  auto CheckNothingLost = [](TStressRun& Run, int64_t Step0) {
    for (int D = 0; D < 4; ++D)
      for (int S = 0; S < 2; ++S) {
        // Uses the crossed indices from Build. Sent holds accepted packets only, so the sizes must
        // match even if the run was stopped half way.
        const std::vector<int64_t>& Got = Run.Logs[S].Dts[D];
        ASSERT_EQ(Got.size(), static_cast<size_t>(Run.Sent[D][S])) << D << "/" << S;
        // Order and gaps are checked as well as the count: for demuxer 2 the third packet must
        // have dts 2 * 12 = 24.
        for (size_t I = 0; I < Got.size(); ++I)
          ASSERT_EQ(Got[I], static_cast<int64_t>(I) * (Step0 + D));
      }
  };

  {
    // One full run: 20 000 packets.
    TStressRun Run;
    // Eight streams of 2500 packets each give the 20000.
    Build(Run, 2500);
    ASSERT_EQ(StartScheduler(Sch), 0);
    WaitEnd();
    ASSERT_EQ(StopScheduler(Sch, nullptr), 0);
    CheckNothingLost(Run, 10);
    for (int D = 0; D < 4; ++D)
      EXPECT_EQ(Run.Sent[D], (std::vector<int>{2500, 2500}));
  }

  for (int Round = 0; Round < 200; ++Round) {
    SCOPED_TRACE(Round);
    // The scheduler goes first, since its nodes point into the stages and bodies that are cleared
    // next.
    FreeScheduler(&Sch);
    Bodies.clear();
    Stages.clear();
    Sch = CreateScheduler(Link);
    TStressRun Run;
    Build(Run, 200); // short runs: the stop falls before, during or after the end
    ASSERT_EQ(StartScheduler(Sch), 0);
    // 0 stops right after the start, 1 gives up the processor once, and 2 sleeps for 0 to 2999
    // microseconds.
    const int Point = static_cast<int>(Rng() % 3);
    if (Point == 1)
      std::this_thread::yield();
    else if (Point == 2)
      std::this_thread::sleep_for(std::chrono::microseconds(Rng() % 3000));
    // A stop in mid-run is no failure: senders that are cut off get AVERROR_EXIT, which
    // AddDemuxer's body turns into 0.
    ASSERT_EQ(StopScheduler(Sch, nullptr), 0);
    CheckNothingLost(Run, 10);
  }
}
