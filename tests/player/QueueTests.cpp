#include "PlayerTestSupport.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class PlayerQueueTest : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(PlayerLibs); }
};

TPacketPtr MakePacket(int Size, int64_t Duration = 1)
{
  TPacketPtr P(ff::av_packet_alloc());
  EXPECT_EQ(ff::av_new_packet(P.get(), Size), 0);
  P->duration = Duration;
  return P;
}

} // namespace

TEST_F(PlayerQueueTest, PacketQueueGetPutAbortAndFlush)
{
  TWatchdog Dog(20s, "PacketQueueGetPutAbortAndFlush");
  TPacketQueue Q;
  ASSERT_EQ(Q.Init(), 0);
  Q.Start();
  TPacketPtr Out(ff::av_packet_alloc());
  int Serial = -5;
  EXPECT_EQ(Q.Get(Out.get(), false, &Serial), 0);

  // Packets come out in order with the serial they went in with.
  auto P1 = MakePacket(100, 3);
  auto P2 = MakePacket(50, 4);
  ASSERT_EQ(Q.Put(P1.get()), 0);
  const int FirstSerial = Q.Serial;
  ASSERT_EQ(Q.Put(P2.get()), 0);
  EXPECT_EQ(P1->size, 0); // moved, not copied
  EXPECT_EQ(Q.NbPackets, 2);
  EXPECT_EQ(Q.Duration, 7);
  EXPECT_EQ(Q.Size, 150 + 2 * 8); // 8 bytes per entry beside the data
  ASSERT_EQ(Q.Get(Out.get(), true, &Serial), 1);
  EXPECT_EQ(Out->size, 100);
  EXPECT_EQ(Serial, FirstSerial);
  ff::av_packet_unref(Out.get());

  // A flush drops the rest and raises the serial.
  Q.Flush();
  EXPECT_EQ(Q.NbPackets, 0);
  EXPECT_EQ(Q.Size, 0);
  EXPECT_EQ(Q.Duration, 0);
  EXPECT_EQ(Q.Serial, FirstSerial + 1);
  auto P3 = MakePacket(10);
  ASSERT_EQ(Q.Put(P3.get()), 0);
  ASSERT_EQ(Q.Get(Out.get(), false, &Serial), 1);
  EXPECT_EQ(Serial, FirstSerial + 1);
  ff::av_packet_unref(Out.get());

  // A put after finishing clears the flag.
  Q.Finished = true;
  auto P4 = MakePacket(10);
  ASSERT_EQ(Q.Put(P4.get()), 0);
  EXPECT_FALSE(Q.Finished);

  // Abort: a get answers -1 at once, blocking or not; a put answers -1 and
  // frees what it was given (AddressSanitizer watches for the leak).
  Q.Abort();
  EXPECT_EQ(Q.Get(Out.get(), true, &Serial), -1);
  EXPECT_EQ(Q.Get(Out.get(), false, &Serial), -1);
  auto P5 = MakePacket(1000);
  EXPECT_EQ(Q.Put(P5.get()), -1);
  EXPECT_EQ(P5->size, 0);
  EXPECT_EQ(P5->buf, nullptr);
}

TEST_F(PlayerQueueTest, AbortWakesABlockedGet)
{
  TWatchdog Dog(20s, "AbortWakesABlockedGet");
  TPacketQueue Q;
  ASSERT_EQ(Q.Init(), 0);
  Q.Start();
  std::atomic<int> Result{2};
  std::thread Reader([&] {
    TPacketPtr Out(ff::av_packet_alloc());
    Result = Q.Get(Out.get(), true, nullptr);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Result, 2);
  Q.Abort();
  Reader.join();
  EXPECT_EQ(Result, -1);
}

TEST_F(PlayerQueueTest, NullPacketAsksTheDecoderToDrain)
{
  TPacketQueue Q;
  ASSERT_EQ(Q.Init(), 0);
  Q.Start();
  TPacketPtr P(ff::av_packet_alloc());
  ASSERT_EQ(Q.PutNullPacket(P.get(), 3), 0);
  TPacketPtr Out(ff::av_packet_alloc());
  ASSERT_EQ(Q.Get(Out.get(), false, nullptr), 1);
  EXPECT_EQ(Out->size, 0);
  EXPECT_EQ(Out->data, nullptr);
  EXPECT_EQ(Out->stream_index, 3);
}

TEST_F(PlayerQueueTest, FrameQueueKeepsTheLastShownAndStopsWaitingWhenFinished)
{
  TWatchdog Dog(20s, "FrameQueueKeepsTheLastShownAndStopsWaitingWhenFinished");
  TPacketQueue Pq;
  ASSERT_EQ(Pq.Init(), 0);
  Pq.Start();
  TFrameQueue Fq;
  ASSERT_EQ(Fq.Init(&Pq, 40, true), 0);
  EXPECT_EQ(Fq.MaxSize, FRAME_QUEUE_SIZE);

  // Empty and finished: returns at once instead of waiting.
  Pq.Finished = true;
  EXPECT_EQ(Fq.PeekReadable(), nullptr);
  Pq.Finished = false;

  for (int I = 0; I < 3; I++) {
    TQueuedFrame* Vp = Fq.PeekWritable();
    ASSERT_NE(Vp, nullptr);
    Vp->Pos = 1000 + I;
    Vp->Serial = Pq.Serial;
    Fq.Push();
  }
  EXPECT_EQ(Fq.Remaining(), 3);
  EXPECT_EQ(Fq.LastPosition(), -1); // nothing shown yet
  ASSERT_EQ(Fq.PeekReadable()->Pos, 1000);
  Fq.Next(); // first shown, kept
  EXPECT_EQ(Fq.Remaining(), 2);
  EXPECT_EQ(Fq.LastPosition(), 1000);
  EXPECT_EQ(Fq.Peek()->Pos, 1001);
  EXPECT_EQ(Fq.PeekNext()->Pos, 1002);
  Fq.Next();
  EXPECT_EQ(Fq.LastPosition(), 1001);
  EXPECT_EQ(Fq.PeekLast()->Pos, 1001);
  // After a flush the shown entry is of an old serial.
  Pq.Flush();
  EXPECT_EQ(Fq.LastPosition(), -1);

  // An abort wakes a writer waiting for room.
  TFrameQueue Small;
  ASSERT_EQ(Small.Init(&Pq, 1, false), 0);
  ASSERT_NE(Small.PeekWritable(), nullptr);
  Small.Push();
  std::thread Writer([&] { EXPECT_EQ(Small.PeekWritable(), nullptr); });
  std::this_thread::sleep_for(30ms);
  Pq.Abort();
  Small.Signal();
  Writer.join();
  EXPECT_EQ(Small.PeekReadable(), nullptr);
}

TEST_F(PlayerQueueTest, PassingOverAnEntryKeepsTheShownOneLast)
{
  TPacketQueue Pq;
  ASSERT_EQ(Pq.Init(), 0);
  Pq.Start();
  TFrameQueue Fq;
  ASSERT_EQ(Fq.Init(&Pq, VIDEO_PICTURE_QUEUE_SIZE, true), 0);
  auto Put = [&](int64_t Pos) {
    TQueuedFrame* Vp = Fq.PeekWritable();
    ASSERT_NE(Vp, nullptr);
    Vp->Frame->format = AV_PIX_FMT_GRAY8;
    Vp->Frame->width = Vp->Frame->height = 4;
    ASSERT_EQ(ff::av_frame_get_buffer(Vp->Frame.get(), 0), 0);
    Vp->Pos = Pos;
    Vp->Pts = Pos / 1000.0;
    Vp->Serial = Pq.Serial;
    Vp->Uploaded = false;
    Fq.Push();
  };

  // Nothing shown yet: the entry goes and none is taken as shown.
  Put(1000);
  Put(1001);
  Fq.PassOver();
  EXPECT_EQ(Fq.RIndexShown, 0);
  EXPECT_EQ(Fq.Remaining(), 1);
  EXPECT_EQ(Fq.Peek()->Pos, 1001);
  EXPECT_EQ(Fq.LastPosition(), -1);

  // Shown and in the texture, then two entries of before a seek.
  Fq.Next();
  Fq.PeekLast()->Uploaded = true;
  Fq.LastUploaded = Fq.PeekLast();
  Put(1002);
  Put(1003);
  Pq.Flush();
  for (int I = 0; I < 2; ++I) {
    TQueuedFrame* Shown = Fq.PeekLast();
    Fq.PassOver();
    EXPECT_EQ(Fq.Remaining(), 1 - I);
    TQueuedFrame* Last = Fq.PeekLast();
    EXPECT_EQ(Last->Pos, 1001);
    EXPECT_DOUBLE_EQ(Last->Pts, 1.001);
    EXPECT_TRUE(Last->Uploaded);
    EXPECT_NE(Last->Frame->data[0], nullptr);
    EXPECT_EQ(Fq.LastUploaded.load(), Last);
    // It moved into the passed-over place; its old one is free and empty.
    EXPECT_NE(Shown, Last);
    EXPECT_FALSE(Shown->Uploaded);
    EXPECT_EQ(Shown->Frame->data[0], nullptr);
  }
  // A writer has room again.
  Put(2000);
  EXPECT_EQ(Fq.Peek()->Pos, 2000);
  EXPECT_EQ(Fq.PeekLast()->Pos, 1001);
}

// ---------------------------------------------------------------------------
// Timing rules

namespace {

struct TStreams {
  bool Audio;
  bool Video;
};

std::unique_ptr<TStreamState> MakeState(TStreams S, int SyncType)
{
  auto Is = std::make_unique<TStreamState>();
  EXPECT_EQ(Is->Audioq.Init(), 0);
  EXPECT_EQ(Is->Videoq.Init(), 0);
  InitClock(Is->Audclk, &Is->Audioq.Serial);
  InitClock(Is->Vidclk, &Is->Videoq.Serial);
  InitClock(Is->Extclk, nullptr);
  Is->AudioSt = S.Audio ? StandInStream() : nullptr;
  Is->VideoSt = S.Video ? StandInStream() : nullptr;
  Is->AudioStream = S.Audio ? 0 : -1;
  Is->VideoStream = S.Video ? 1 : -1;
  Is->AvSyncType = SyncType;
  return Is;
}

} // namespace

TEST_F(PlayerQueueTest, MasterClockChoice)
{
  struct TCase {
    TStreams Streams;
    int SyncType;
    int Master;
  } Cases[] = {
      {{true, true}, AV_SYNC_AUDIO_MASTER, AV_SYNC_AUDIO_MASTER},
      {{false, true}, AV_SYNC_AUDIO_MASTER, AV_SYNC_VIDEO_MASTER},
      {{false, false}, AV_SYNC_AUDIO_MASTER, AV_SYNC_EXTERNAL_CLOCK},
      {{true, true}, AV_SYNC_VIDEO_MASTER, AV_SYNC_VIDEO_MASTER},
      {{true, false}, AV_SYNC_VIDEO_MASTER, AV_SYNC_AUDIO_MASTER},
      {{false, false}, AV_SYNC_VIDEO_MASTER, AV_SYNC_EXTERNAL_CLOCK},
      {{true, true}, AV_SYNC_EXTERNAL_CLOCK, AV_SYNC_EXTERNAL_CLOCK},
      {{true, true}, 7, AV_SYNC_EXTERNAL_CLOCK},
  };
  for (const TCase& C : Cases) {
    auto Is = MakeState(C.Streams, C.SyncType);
    EXPECT_EQ(MasterSyncType(Is.get()), C.Master)
        << "audio " << C.Streams.Audio << " video " << C.Streams.Video << " sync " << C.SyncType;
  }
  // The choice is cached until the sync type is set again.
  auto Is = MakeState({true, true}, AV_SYNC_AUDIO_MASTER);
  EXPECT_EQ(MasterSyncType(Is.get()), AV_SYNC_AUDIO_MASTER);
  Is->AvSyncType = AV_SYNC_EXTERNAL_CLOCK;
  EXPECT_EQ(MasterSyncType(Is.get()), AV_SYNC_AUDIO_MASTER);
  ResetMasterSyncType(Is.get());
  EXPECT_EQ(MasterSyncType(Is.get()), AV_SYNC_EXTERNAL_CLOCK);
}

TEST_F(PlayerQueueTest, ComputeTargetDelayTable)
{
  const double NaN = NAN;
  struct TCase {
    const char* Name;
    int SyncType;
    double ExtSpeed;
    double VideoAhead; // video clock minus master; NaN: video time unknown
    double Delay;
    double Expected;
  } Cases[] = {
      {"video master: unchanged", AV_SYNC_VIDEO_MASTER, 1.0, 0.5, 0.04, 0.04},
      {"external at 3.0, video 0.2 s ahead", AV_SYNC_EXTERNAL_CLOCK, 3.0, 0.2, 0.05, 0.05 / 3},
      {"external at 1.0, video ahead: doubled", AV_SYNC_EXTERNAL_CLOCK, 1.0, 0.2, 0.05, 0.1},
      {"audio master, video ahead: doubled", AV_SYNC_AUDIO_MASTER, 1.0, 0.2, 0.05, 0.1},
      {"small difference: unchanged", AV_SYNC_AUDIO_MASTER, 1.0, 0.01, 0.04, 0.04},
      {"video behind: shortened", AV_SYNC_AUDIO_MASTER, 1.0, -0.15, 0.2, 0.05},
      {"video far behind: zero", AV_SYNC_AUDIO_MASTER, 1.0, -0.5, 0.04, 0.0},
      {"long frame, video ahead: lengthened", AV_SYNC_AUDIO_MASTER, 1.0, 0.3, 0.2, 0.5},
      {"difference beyond the frame limit: unchanged", AV_SYNC_AUDIO_MASTER, 1.0, 4000.0, 0.04, 0.04},
      {"video time unknown: unchanged", AV_SYNC_AUDIO_MASTER, 1.0, NaN, 0.04, 0.04},
  };
  for (const TCase& C : Cases) {
    auto Is = MakeState({true, true}, C.SyncType);
    Is->Audioq.Start();
    Is->Videoq.Start();
    SetClockSpeedDirect(Is->Extclk, C.ExtSpeed);
    SetClockPaused(Is->Audclk, true); // fixed values for the table
    SetClockPaused(Is->Vidclk, true);
    SetClockPaused(Is->Extclk, true);
    SetClock(Is->Audclk, 100.0, Is->Audioq.Serial);
    SetClock(Is->Extclk, 100.0, Is->Extclk.OwnSerial);
    if (!std::isnan(C.VideoAhead))
      SetClock(Is->Vidclk, 100.0 + C.VideoAhead, Is->Videoq.Serial);
    EXPECT_NEAR(ComputeTargetDelay(C.Delay, Is.get()), C.Expected, 1e-9) << C.Name;
  }
}

TEST_F(PlayerQueueTest, ClockFollowsItsQueueSerialAndSpeed)
{
  auto Is = MakeState({true, false}, AV_SYNC_AUDIO_MASTER);
  Is->Audioq.Start();
  SetClockAt(Is->Audclk, 10.0, Is->Audioq.Serial, RelativeTimeSeconds());
  EXPECT_NEAR(GetClock(Is->Audclk), 10.0, 0.05);
  // A flush makes the clock's serial stale: unknown, unless the check is off.
  Is->Audioq.Flush();
  EXPECT_TRUE(std::isnan(GetClock(Is->Audclk)));
  EXPECT_NEAR(GetClock(Is->Audclk, false), 10.0, 0.05);
  // The speed scales the time since the last update.
  SetClockAt(Is->Extclk, 5.0, 0, RelativeTimeSeconds() - 1.0);
  Is->Extclk.OwnSerial = 0;
  SetClockSpeedDirect(Is->Extclk, 3.0);
  EXPECT_NEAR(GetClock(Is->Extclk), 8.0, 0.05);
  // The slave is followed only when far off or when the clock is unknown.
  SetClock(Is->Vidclk, NAN, -1);
  SyncClockToSlave(Is->Extclk, Is->Vidclk); // slave unknown: nothing
  EXPECT_NEAR(GetClock(Is->Extclk), 8.0, 0.05);
  Is->Audioq.Start();
  SetClock(Is->Audclk, 50.0, Is->Audioq.Serial);
  SyncClockToSlave(Is->Extclk, Is->Audclk);
  EXPECT_EQ(Is->Extclk.Serial(), Is->Audioq.Serial);
  // The external clock is current with whatever serial it took.
  EXPECT_NEAR(GetClock(Is->Extclk), 50.0, 0.05);
}

TEST_F(PlayerQueueTest, ClockReadersSeeOneConsistentSet)
{
  TWatchdog Dog(30s, "ClockReadersSeeOneConsistentSet");
  TPlayerClock C;
  std::atomic<int> Serial{0};
  InitClock(C, &Serial);
  std::atomic<bool> Stop{false};
  // Writers keep pts - drift == time and serial == pts as an integer.
  std::thread Writer([&] {
    for (int I = 1; !Stop; I++)
      SetClockAt(C, I, I, I * 0.5);
  });
  int Bad = 0;
  for (int I = 0; I < 200000; I++) {
    const TClockValues V = C.Values();
    if (V.Serial >= 0 && (V.Pts != V.Serial || V.PtsDrift != V.Pts - V.LastUpdated))
      Bad++;
  }
  Stop = true;
  Writer.join();
  EXPECT_EQ(Bad, 0);
}

TEST_F(PlayerQueueTest, SynchronizeAudioWaitsForTwentyMeasurementsThenClamps)
{
  struct TCase {
    double AudioAhead;
    int Expected;
  } Cases[] = {
      {0.05, 1024 * 110 / 100},  // +2400 samples wanted, clamped
      {-0.05, 1024 * 90 / 100},  // -2400 samples wanted, clamped
      {0.001, 1024 + 48},        // within the limits
  };
  for (const TCase& C : Cases) {
    auto Is = MakeState({true, true}, AV_SYNC_EXTERNAL_CLOCK);
    Is->Audioq.Start();
    Is->AudioSrc.Freq = 48000;
    Is->AudioDiffAvgCoef = std::exp(std::log(0.01) / AUDIO_DIFF_AVG_NB);
    Is->AudioDiffThreshold = 0.0005;
    SetClockPaused(Is->Audclk, true);
    SetClockPaused(Is->Extclk, true);
    SetClock(Is->Extclk, 20.0, Is->Extclk.OwnSerial);
    SetClock(Is->Audclk, 20.0 + C.AudioAhead, Is->Audioq.Serial);
    for (int I = 0; I < AUDIO_DIFF_AVG_NB; I++)
      ASSERT_EQ(SynchronizeAudio(Is.get(), 1024), 1024) << "call " << I;
    EXPECT_EQ(SynchronizeAudio(Is.get(), 1024), C.Expected) << C.AudioAhead;
    // Unknown or too far: the average starts again.
    SetClock(Is->Audclk, 40.0, Is->Audioq.Serial);
    EXPECT_EQ(SynchronizeAudio(Is.get(), 1024), 1024);
    EXPECT_EQ(Is->AudioDiffAvgCount, 0);
  }
  // The audio clock as master is never corrected.
  auto Is = MakeState({true, true}, AV_SYNC_AUDIO_MASTER);
  for (int I = 0; I < 30; I++)
    EXPECT_EQ(SynchronizeAudio(Is.get(), 1024), 1024);
}

TEST_F(PlayerQueueTest, QueuedFrameDurationAndExternalClockSpeed)
{
  auto Is = MakeState({true, true}, AV_SYNC_EXTERNAL_CLOCK);
  TQueuedFrame A, B;
  A.Serial = B.Serial = 1;
  A.Pts = 1.0;
  A.Duration = 0.04;
  B.Pts = 1.02;
  EXPECT_NEAR(QueuedFrameDuration(Is.get(), &A, &B), 0.02, 1e-12);
  B.Pts = 0.9; // backwards: the frame's own duration
  EXPECT_DOUBLE_EQ(QueuedFrameDuration(Is.get(), &A, &B), 0.04);
  B.Pts = NAN;
  EXPECT_DOUBLE_EQ(QueuedFrameDuration(Is.get(), &A, &B), 0.04);
  B.Serial = 2;
  EXPECT_DOUBLE_EQ(QueuedFrameDuration(Is.get(), &A, &B), 0.0);

  // Few packets slow the external clock down, many speed it up.
  Is->Audioq.Start();
  Is->Videoq.Start();
  CheckExternalClockSpeed(Is.get());
  EXPECT_DOUBLE_EQ(Is->Extclk.Speed(), 1.0 - EXTERNAL_CLOCK_SPEED_STEP);
  TPacketPtr P(ff::av_packet_alloc());
  for (int I = 0; I < 11; I++) {
    ASSERT_EQ(Is->Audioq.PutNullPacket(P.get(), 0), 0);
    ASSERT_EQ(Is->Videoq.PutNullPacket(P.get(), 1), 0);
  }
  CheckExternalClockSpeed(Is.get());
  CheckExternalClockSpeed(Is.get());
  EXPECT_NEAR(Is->Extclk.Speed(), 1.0 + EXTERNAL_CLOCK_SPEED_STEP, 1e-12);
}

TEST_F(PlayerQueueTest, SampleDisplayRingWraps)
{
  auto Is = MakeState({true, false}, AV_SYNC_AUDIO_MASTER);
  Is->SampleArrayIndex = SAMPLE_ARRAY_SIZE - 3;
  const int16_t Samples[5] = {1, 2, 3, 4, 5};
  UpdateSampleDisplay(Is.get(), Samples, sizeof Samples);
  EXPECT_EQ(Is->SampleArray[SAMPLE_ARRAY_SIZE - 3], 1);
  EXPECT_EQ(Is->SampleArray[SAMPLE_ARRAY_SIZE - 1], 3);
  EXPECT_EQ(Is->SampleArray[0], 4);
  EXPECT_EQ(Is->SampleArray[1], 5);
  EXPECT_EQ(Is->SampleArrayIndex, 2);
}

// --- Clock updates racing a set from another thread ---------------------------

namespace {

// Runs Helper over and over on its own thread while the main thread sets
// the clock Rounds times; after each set, once the helper has been through
// two more calls, the set must still be in force.
struct TClockRaceCase {
  const char* Name;
  std::function<void(TPlayerClock& C, const TPlayerClock& Slave)> Helper;
  // Before each set; the set itself is (Value, Round).
  std::function<void(TPlayerClock& C)> Prepare;
  std::function<double(int Round)> Value;
};

void RunClockRace(const TClockRaceCase& Case, int Rounds)
{
  TPlayerClock C, Slave;
  InitClock(C, nullptr);
  InitClock(Slave, nullptr);
  SetClock(Slave, 5.0, 0);
  // Standing: a running slave drifts past the no-sync threshold once the
  // case has run for some seconds, which a busy machine reaches.
  SetClockPaused(Slave, true);
  std::atomic<bool> Stop{false};
  std::atomic<long> Calls{0};
  std::thread Racer([&] {
    while (!Stop) {
      Case.Helper(C, Slave);
      Calls++;
    }
  });
  int Lost = 0;
  for (int Round = 1; Round <= Rounds; Round++) {
    Case.Prepare(C);
    SetClock(C, Case.Value(Round), Round);
    const long Seen = Calls;
    while (Calls < Seen + 2)
      std::this_thread::yield();
    const TClockValues V = C.Values();
    // A stale write brings back the round before's serial or a value 1000 s
    // off; the clock itself runs on meanwhile (a busy machine may hold this
    // thread for a while).
    if (V.Serial != Round || std::fabs(V.Pts - Case.Value(Round)) > 100.0)
      Lost++;
  }
  Stop = true;
  Racer.join();
  EXPECT_EQ(Lost, 0) << Case.Name;
}

} // namespace

TEST(PlayerClockRace, ReadModifyWriteHelpersNeverUndoASetMadeMeanwhile)
{
  LoadTestLibraries(PlayerLibs);
  // Every round waits for the racer to be scheduled: a busy machine takes long.
  TWatchdog Dog(600s, "ReadModifyWriteHelpersNeverUndoASetMadeMeanwhile");
  const TClockRaceCase Cases[] = {
      {"speed", [](TPlayerClock& C, const TPlayerClock&) { SetClockSpeed(C, 1.0); }, [](TPlayerClock&) {},
       [](int Round) { return 1000.0 * Round; }},
      // The slave is 1 s off the value set: within the no-sync threshold, so
      // only a stale write can bring the slave's serial back.
      {"sync to slave", [](TPlayerClock& C, const TPlayerClock& Slave) { SyncClockToSlave(C, Slave); },
       [](TPlayerClock& C) { SetClock(C, NAN, 0); }, [](int) { return 6.0; }},
      {"pause toggle", [](TPlayerClock& C, const TPlayerClock&) { SetClockPausedAnchored(C, false); },
       [](TPlayerClock&) {}, [](int Round) { return 1000.0 * Round; }},
  };
  for (const auto& Case : Cases)
    RunClockRace(Case, 3000);
}

// A master chosen from the old sync type must not be cached after the sync
// type was set again meanwhile.
TEST(PlayerClockRace, MasterChoiceRacingASyncTypeChangeIsNotKept)
{
  LoadTestLibraries(PlayerLibs);
  TWatchdog Dog(600s, "MasterChoiceRacingASyncTypeChangeIsNotKept");
  auto Is = MakeState({true, true}, AV_SYNC_AUDIO_MASTER);
  std::atomic<bool> Stop{false};
  std::atomic<long> Calls{0};
  std::thread Reader([&] {
    while (!Stop) {
      MasterSyncType(Is.get());
      Calls++;
    }
  });
  int Stale = 0;
  for (int Round = 0; Round < 20000; Round++) {
    const int Type = Round % 2 ? AV_SYNC_AUDIO_MASTER : AV_SYNC_EXTERNAL_CLOCK;
    Is->AvSyncType = Type;
    ResetMasterSyncType(Is.get());
    const long Seen = Calls;
    while (Calls < Seen + 2)
      std::this_thread::yield();
    if (MasterSyncType(Is.get()) != Type)
      Stale++;
  }
  Stop = true;
  Reader.join();
  EXPECT_EQ(Stale, 0);
}
