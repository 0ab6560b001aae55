// The player under failures and re-entry: an input that stops answering
// part-way, a waiting seek whose stream closes, an open reached from a state
// handler, an audio hook that waits for the main thread, the player's
// decoder around the close of the input.
#include "FFDecode.h"
#include "LogCollector.h"
#include "PlayerComponentSupport.h"
#include "PlayerRead.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string ReadAll(const fs::path& File)
{
  std::ifstream In(File, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

// A socket listening on a free port of the loopback address.
int ListenOnLoopback(int Backlog, int& Port)
{
  const int S = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Addr{};
  Addr.sin_family = AF_INET;
  Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (S < 0 || bind(S, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr)) != 0 || listen(S, Backlog) != 0) {
    if (S >= 0)
      close(S);
    throw std::runtime_error("listen failed");
  }
  socklen_t Len = sizeof(Addr);
  getsockname(S, reinterpret_cast<sockaddr*>(&Addr), &Len);
  Port = ntohs(Addr.sin_port);
  return S;
}

// A plain HTTP server that announces the whole body, sends only its first
// SendBytes and then stalls with the connection open, as a share or a stick
// that stops answering in the middle of the file.
class TStallingServer {
public:
  TStallingServer(std::string Body, size_t SendBytes) : FBody(std::move(Body)), FSendBytes(SendBytes)
  {
    FListen = ListenOnLoopback(4, FPort);
    FThread = std::thread([this] { Serve(); });
  }
  ~TStallingServer()
  {
    FStop = true;
    FThread.join();
    for (int S : FClients)
      close(S);
    close(FListen);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/clip.ts"; }

private:
  void Serve()
  {
    while (!FStop) {
      pollfd P{FListen, POLLIN, 0};
      if (poll(&P, 1, 50) <= 0)
        continue;
      const int S = accept(FListen, nullptr, nullptr);
      if (S < 0)
        continue;
      FClients.push_back(S);
      std::string Request;
      char Buf[1024];
      while (Request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t N = recv(S, Buf, sizeof(Buf), 0);
        if (N <= 0)
          break;
        Request.append(Buf, static_cast<size_t>(N));
      }
      const std::string Head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: " +
                               std::to_string(FBody.size()) + "\r\n\r\n";
      const std::string Out = Head + FBody.substr(0, FSendBytes);
      for (size_t Sent = 0; Sent < Out.size() && !FStop;) {
        const ssize_t N = send(S, Out.data() + Sent, Out.size() - Sent, MSG_NOSIGNAL);
        if (N <= 0)
          break;
        Sent += static_cast<size_t>(N);
      }
    }
  }

  std::string FBody;
  size_t FSendBytes;
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::vector<int> FClients;
  std::thread FThread;
};

TFixtureRecipe TsRecipe(const std::string& Name, double Seconds)
{
  TFixtureRecipe R = PlayerRecipe(Name, Seconds, 25);
  R.Format = "mpegts";
  R.Extension = "ts";
  return R;
}

class TPlayerFailure : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(PlayerLibs); }
  TWatchdog Dog{std::chrono::seconds(180), "player failure test"};
  TFixtureFolder Folder;
};

TEST_F(TPlayerFailure, InputThatStopsAnsweringClosesWithTheErrorAndOwnStopsStaySilent)
{
  TPlayerHarness H;
  const fs::path File = Folder.Write(TsRecipe("stall", 8.0));
  const std::string Body = ReadAll(File);
  ASSERT_GT(Body.size(), 10000u);
  TStallingServer Server(Body, Body.size() / 2);

  std::mutex Lock;
  std::vector<std::string> Errors;
  H.P().SetOnError([&](TObject*, TErrorType, const std::string& Msg) {
    std::lock_guard L(Lock);
    Errors.push_back(Msg);
  });
  auto ErrorCount = [&] {
    std::lock_guard L(Lock);
    return Errors.size();
  };

  TLogCollector Log;
  TLogCapture Capture(Log);
  const auto LogText = [&] {
    std::string All;
    for (const std::string& Line : Log.Texts())
      All += Line + "\n";
    return All;
  };
  // The probe reads no further than the half that comes.
  const std::string Probe = " -analyzeduration 1000000";
  // The read time-out ends the stalled read: the stream closes, the error
  // is reported with the library's text, and a waiting seek returns. Wide:
  // no read of the half that comes takes that long, however busy the
  // machine.
  H.P().SetReadTimeout(5000);
  ASSERT_TRUE(H.P().Open(Server.Url(), 0, Probe)) << H.P().LastError();
  ASSERT_TRUE(H.WaitState(psStop, 1, 60s)) << LogText();
  EXPECT_EQ(H.P().StreamState(), nullptr);
  ASSERT_EQ(ErrorCount(), 1u);
  EXPECT_NE(Errors[0].find("error while reading file " + Server.Url()), std::string::npos) << Errors[0];
  EXPECT_NE(Errors[0].find(GetErrorText(AVERROR_EXIT)), std::string::npos) << Errors[0];
  H.P().Seek(0, true, 1000000);
  EXPECT_EQ(H.P().PlayState, psStop);

  // Stopped by the player while the read stalls: no error.
  H.P().SetReadTimeout(60000);
  ASSERT_TRUE(H.P().Open(Server.Url(), 0, Probe)) << H.P().LastError();
  // Past 3.5 s of the 4 that came, with a second's packets queued ahead: the
  // reader waits in the stalled read.
  ASSERT_TRUE(TPlayerHarness::PumpUntil(
      [&] {
        TStreamUse Use(H.P());
        return Use && H.P().Position > 3500000 && Use->Reading;
      },
      60s));
  H.P().Stop(true);
  ASSERT_TRUE(H.WaitState(psStop, 2, 30s));
  // An error of the reader would have reached the main thread before the
  // stop returned: it joins the reader.
  EXPECT_EQ(ErrorCount(), 1u);
}

TEST_F(TPlayerFailure, WaitingSeekAfterAStopReturns)
{
  TWatchdog Short(60s, "waiting seek after a stop");
  TPlayerHarness H;
  const fs::path File = Folder.Write(PlayerRecipe("seek", 6.0, 25));
  for (const bool Paused : {false, true}) {
    ASSERT_TRUE(H.P().Open(File.string(), 0, Paused ? " -pause" : "")) << H.P().LastError();
    ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return H.P().Position >= 0; }, 30s));
    // The close is queued; the seek's stream is freed while it waits.
    H.P().Stop(false);
    H.P().Seek(0, true, 3000000);
    ASSERT_TRUE(H.WaitState(psStop, Paused ? 2 : 1, 30s));
    EXPECT_EQ(H.P().StreamState(), nullptr);
  }
}

// The operations of the main thread while the play thread closes and frees
// the stream under them.
TEST_F(TPlayerFailure, OperationsWhileTheStreamCloses)
{
  TWatchdog Short(280s, "operations while the stream closes");
  TPlayerHarness H;
  const fs::path File = Folder.Write(PlayerRecipe("ops", 3.0, 25));
  for (int Round = 0; Round < 12; ++Round) {
    ASSERT_TRUE(H.P().Open(File.string(), 0, Round % 2 ? " -pause" : "")) << H.P().LastError();
    TPlayerHarness::Pump(std::chrono::milliseconds(20 * (Round % 4)));
    H.P().Stop(false);
    for (int I = 0; H.P().StreamState() && I < 2000; ++I) {
      switch (I % 8) {
      case 0: H.P().TogglePause(); break;
      case 1: H.P().Pause(); break;
      case 2: (void)H.P().IsPaused(); break;
      case 3: H.P().SetPlaybackSpeed(I % 16 ? 1.0 : 3.0); break;
      case 4: H.P().SetSyncType(I % 16 ? 0 : 2); break;
      case 5: H.P().SetShowMode(SHOW_MODE_NONE_SET); break;
      case 6: H.P().SetKeyFrameOnly(0); break;
      default: H.P().Seek(0, I % 16 == 7, 1000000); break;
      }
    }
    ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return H.P().StreamState() == nullptr; }, 30s));
  }
  // And the player plays, pauses and resumes as before.
  ASSERT_TRUE(H.P().Open(File.string(), 0, "")) << H.P().LastError();
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return H.P().Position > 200000; }, 30s));
  EXPECT_FALSE(H.P().IsPaused());
  H.P().TogglePause();
  EXPECT_TRUE(H.P().IsPaused());
  H.P().TogglePause();
  EXPECT_FALSE(H.P().IsPaused());
  H.P().Stop(true);
}

TEST_F(TPlayerFailure, OpenFromAStateHandlerDuringAnotherOpenIsRefused)
{
  TWatchdog Short(90s, "open from a state handler");
  TPlayerHarness H;
  const fs::path First = Folder.Write(PlayerRecipe("first", 6.0, 25));
  const fs::path Second = Folder.Write(PlayerRecipe("second", 6.0, 25));
  ASSERT_TRUE(H.P().Open(First.string(), 0, "")) << H.P().LastError();
  ASSERT_TRUE(H.WaitState(psPlay));

  // The first stream's stop is delivered while the second open waits for
  // it: an open from that handler finds the open in progress.
  int InnerCalls = 0;
  bool InnerResult = true;
  std::string InnerError;
  H.P().SetOnState([&](TObject*, TPlayState S) {
    if (S != psStop || InnerCalls++)
      return;
    InnerResult = H.P().Open(First.string(), 0, "");
    InnerError = H.P().LastError();
  });
  ASSERT_TRUE(H.P().Open(Second.string(), 0, "")) << H.P().LastError();
  EXPECT_EQ(InnerCalls, 1);
  EXPECT_FALSE(InnerResult);
  EXPECT_EQ(InnerError, "Current trying open is not completed.");
  EXPECT_EQ(H.P().FileName(), Second.string());
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return H.P().Position > 300000; }, 30s));
  H.P().SetOnState(nullptr);
  H.P().Stop(true);
}

// The event or failure thread whose notice a handler is handling cannot be
// joined inside that handler: an open or the player's end from there must
// not wait for it.
TEST_F(TPlayerFailure, OpenOrEndFromTheHandlersThemselves)
{
  TWatchdog Short(120s, "open or end from a handler");
  const fs::path First = Folder.Write(PlayerRecipe("first", 1.0, 25));
  const fs::path Second = Folder.Write(PlayerRecipe("second", 1.0, 25));
  {
    SCOPED_TRACE("open from the end's state handler");
    TPlayerHarness H;
    int Ends = 0;
    bool Reopened = false;
    std::vector<TPlayState> Seen;
    H.P().SetOnState([&](TObject*, TPlayState S) {
      Seen.push_back(S);
      if (S == psEnd && Ends++ == 0)
        Reopened = H.P().Open(Second.string(), 0, "");
    });
    ASSERT_TRUE(H.P().Open(First.string(), 0, "")) << H.P().LastError();
    ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return Ends >= 2; }, 60s));
    EXPECT_TRUE(Reopened) << H.P().LastError();
    EXPECT_EQ(H.P().FileName(), Second.string());
    H.P().Stop(true);
    EXPECT_TRUE(TPlayerHarness::PumpUntil([&] { return !Seen.empty() && Seen.back() == psStop; }, 30s));
  }
  {
    SCOPED_TRACE("open from the failure handler that fails again");
    TPlayerHarness H;
    int Failures = 0;
    bool Again = true;
    H.P().SetOnOpenFailed([&](TObject*) {
      if (Failures++ == 0)
        Again = H.P().Open((Folder / "also missing.mp4").string(), 0, "");
    });
    EXPECT_FALSE(H.P().Open((Folder / "missing.mp4").string(), 0, ""));
    ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return Failures >= 2; }, 30s));
    EXPECT_FALSE(Again);
    // A good file afterwards.
    ASSERT_TRUE(H.P().Open(First.string(), 0, "")) << H.P().LastError();
    H.P().Stop(true);
  }
  {
    SCOPED_TRACE("the player destroyed in its state handler");
    TPlayerHarness H;
    bool Destroyed = false;
    H.P().SetOnState([&](TObject*, TPlayState S) {
      if (S == psEnd && !Destroyed) {
        Destroyed = true;
        H.Destroy();
      }
    });
    ASSERT_TRUE(H.P().Open(First.string(), 0, "")) << H.P().LastError();
    ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return Destroyed; }, 60s));
    // The thread it left behind ends once the handler has returned.
    TPlayerHarness::Pump(300ms);
    TPlayerHarness Next;
    ASSERT_TRUE(Next.P().Open(Second.string(), 0, "")) << Next.P().LastError();
    Next.P().Stop(true);
  }
}

TEST_F(TPlayerFailure, ReopenUsesTheOptionsParsedForIt)
{
  TPlayerHarness H;
  const fs::path First = Folder.Write(PlayerRecipe("first", 4.0, 25));
  const fs::path Second = Folder.Write(PlayerRecipe("second", 4.0, 25));
  ASSERT_TRUE(H.P().Open(First.string(), 0, "")) << H.P().LastError();
  // A refused set leaves the playing file alone.
  EXPECT_FALSE(H.P().Open(Second.string(), 0, " -an -vn"));
  EXPECT_EQ(H.P().FileName(), First.string());
  ASSERT_NE(H.P().StreamState(), nullptr);
  // The options of a re-open outlive the old stream's close.
  ASSERT_TRUE(H.P().Open(Second.string(), 0, " -bytes 1")) << H.P().LastError();
  EXPECT_EQ(H.P().Options().SeekByBytes, 1);
  EXPECT_FALSE(H.P().Open(First.string(), 0, " -an -vcodec nosuchdecoder"));
  // The forced decoder does not exist: no video stream opens.
  EXPECT_EQ(H.P().LastError(), "There is no video stream to play while audio disabled.");
  // And a plain open afterwards uses none of them.
  ASSERT_TRUE(H.P().Open(First.string(), 0, "")) << H.P().LastError();
  EXPECT_EQ(H.P().Options().VideoCodecName, nullptr);
  EXPECT_EQ(H.P().Options().SeekByBytes, 0);
  H.P().Stop(true);
}

TEST_F(TPlayerFailure, AudioHookThatWaitsForTheMainThreadBlocksNoSetting)
{
  TWatchdog Short(60s, "audio hook");
  TPlayerHarness H;
  const fs::path File = Folder.Write(PlayerRecipe("tone", 6.0, 25, true, false));
  std::atomic<int> Calls{0};
  std::atomic<bool> Inside{false};
  H.P().AudioHook = true;
  H.P().SetOnAudioHook([&](TObject*, int64_t, uint8_t*, int, int, int) {
    Inside = true;
    RunInMainThread([] {});
    std::this_thread::sleep_for(20ms);
    ++Calls;
    Inside = false;
  });
  ASSERT_TRUE(H.P().Open(File.string(), 0, "")) << H.P().LastError();
  // The main thread sets handlers while the hook waits for it.
  ASSERT_TRUE(TPlayerHarness::PumpUntil(
      [&] {
        H.P().SetOnPosition(nullptr);
        return Calls >= 5;
      },
      30s));
  // Clearing the hook returns once no call runs.
  for (int I = 0; I < 20; ++I) {
    TPlayerHarness::PumpUntil([&] { return Inside.load(); }, 1s);
    H.P().SetOnAudioHook(nullptr);
    EXPECT_FALSE(Inside);
    if (I < 19)
      H.P().SetOnAudioHook([&](TObject*, int64_t, uint8_t*, int, int, int) {
        Inside = true;
        RunInMainThread([] {});
        std::this_thread::sleep_for(20ms);
        Inside = false;
      });
  }
  H.P().Stop(true);
}

void WriteAll(const fs::path& File, const std::string& Data)
{
  std::ofstream Out(File, std::ios::binary | std::ios::trunc);
  Out.write(Data.data(), static_cast<std::streamsize>(Data.size()));
}

// Damaged inputs end in a failed open, an error or the end: never a hang.
TEST_F(TPlayerFailure, DamagedInputsEndOrFail)
{
  TWatchdog Short(150s, "damaged inputs");
  struct TCase {
    const char* Name;
    bool Opens;
  };
  const TCase Cases[] = {{"truncated mp4 without its index", false},
                         {"ts with garbage in the middle", true},
                         {"mp4 with corrupt packets", true}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TPlayerHarness H;
    std::mutex Lock;
    int Errors = 0;
    H.P().SetOnError([&](TObject*, TErrorType, const std::string&) {
      std::lock_guard L(Lock);
      ++Errors;
    });
    fs::path File;
    if (C.Name[0] == 't' && C.Name[1] == 'r') {
      // The index is written last: cut the file before it.
      File = Folder.Write(PlayerRecipe("cut", 4.0, 25));
      std::string Data = ReadAll(File);
      ASSERT_EQ(Data.find("moov"), Data.rfind("moov"));
      ASSERT_GT(Data.find("moov"), Data.find("mdat"));
      WriteAll(File, Data.substr(0, Data.size() * 6 / 10));
    } else if (C.Name[0] == 't') {
      File = Folder.Write(TsRecipe("garbage", 4.0));
      std::string Data = ReadAll(File);
      uint32_t Seed = 12345;
      for (size_t I = Data.size() * 4 / 10; I < Data.size() * 6 / 10; ++I) {
        Seed = Seed * 1103515245u + 12345u;
        Data[I] = static_cast<char>(Seed >> 24);
      }
      WriteAll(File, Data);
    } else {
      // The index stays; every 7th kilobyte of the media data is noise.
      File = Folder.Write(PlayerRecipe("corrupt", 4.0, 25));
      std::string Data = ReadAll(File);
      const size_t Start = Data.find("mdat") + 4096, End = Data.find("moov");
      ASSERT_LT(Start, End);
      uint32_t Seed = 777;
      for (size_t I = Start; I + 1024 < End; I += 7 * 1024)
        for (size_t J = I; J < I + 1024; ++J) {
          Seed = Seed * 1103515245u + 12345u;
          Data[J] = static_cast<char>(Seed >> 24);
        }
      WriteAll(File, Data);
    }
    const bool Opened = H.P().Open(File.string(), 0, "");
    EXPECT_EQ(Opened, C.Opens) << H.P().LastError();
    if (!Opened) {
      EXPECT_FALSE(H.P().LastError().empty());
      EXPECT_TRUE(TPlayerHarness::PumpUntil([&] { return H.OpenFailedCount == 1; }, 10s));
      continue;
    }
    // Played to its end (or closed with an error).
    EXPECT_TRUE(TPlayerHarness::PumpUntil(
        [&] {
          std::lock_guard L(Lock);
          return H.CountState(psEnd) > 0 || Errors > 0;
        },
        60s));
    H.P().Stop(true);
    EXPECT_TRUE(H.WaitState(psStop));
  }
}

TEST_F(TPlayerFailure, SeekWhileAnotherIsPendingIsIgnored)
{
  TPlayerHarness H;
  // The reader waits in a read that gets no answer: the first request stays
  // pending while the second comes.
  const fs::path File = Folder.Write(TsRecipe("pending", 8.0));
  const std::string Body = ReadAll(File);
  TStallingServer Server(Body, Body.size() / 2);
  H.P().SetReadTimeout(60000);
  ASSERT_TRUE(H.P().Open(Server.Url(), 0, " -analyzeduration 1000000")) << H.P().LastError();
  TStreamState* Is = H.P().StreamState();
  ASSERT_NE(Is, nullptr);
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return H.P().Position > 3000000 && Is->Reading; }, 60s));
  TPlayerHarness::Pump(300ms);
  ASSERT_TRUE(Is->Reading);
  const int64_t Start = Is->InputStartTime == AV_NOPTS_VALUE ? 0 : Is->InputStartTime;
  H.P().Seek(0, false, 2000000);
  H.P().Seek(0, false, 5000000);
  EXPECT_TRUE(Is->SeekReq);
  {
    std::lock_guard L(Is->WaitMutex);
    EXPECT_EQ(Is->SeekPos, 2000000 + Start);
  }
  H.P().Stop(true);
  EXPECT_EQ(H.P().StreamState(), nullptr);
}

TEST_F(TPlayerFailure, CurrentPictureBeforeTheFirstIsDrawn)
{
  TPlayerHarness H;
  const fs::path File = Folder.Write(PlayerRecipe("early", 3.0, 25));
  // OnFileOpen runs with the input open and before the play thread starts.
  int Calls = 0;
  bool Got = true;
  H.P().OnFileOpen = [&](TObject*, int64_t, int, int, int&, int&) {
    ++Calls;
    TBitmap* Bitmap = nullptr;
    int64_t Pts = 0;
    Got = H.P().GetCurrentPicture(Bitmap, Pts);
  };
  ASSERT_TRUE(H.P().Open(File.string(), 0, " -pause")) << H.P().LastError();
  EXPECT_EQ(Calls, 1);
  EXPECT_FALSE(Got);
  // Once drawn, the first picture.
  TBitmap* Bitmap = nullptr;
  int64_t Pts = -1;
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return H.P().GetCurrentPicture(Bitmap, Pts); }, 30s));
  EXPECT_EQ(Pts, 0);
  ASSERT_NE(Bitmap, nullptr);
  H.P().Stop(true);
}

// Reads the input it was bound to when it is unbound: the input must still
// be open then. While it binds, it watches whether the reader demuxes.
class TCheckingDecoder : public TZAVidivir {
public:
  TCheckingDecoder(TPlayerEngine* APlayer) : TZAVidivir(APlayer), FPlayer(APlayer) {}
  void AttachFormatContext(AVFormatContext* AContext) override
  {
    if (!AContext && FBound) {
      volatile unsigned Streams = FBound->nb_streams;
      SeenStreams = Streams;
      // A second close arriving while the first is under way (an exception
      // path beside a forced close) finds no state left to free.
      StateAtUnbind = FPlayer->StreamState();
      LockHeldAtUnbind = FPlayer->PlayerLockHeld();
      if (CloseAgainOnUnbind.exchange(false))
        FPlayer->CloseStream();
    }
    if (AContext) {
      const int64_t Stamp = FPlayer->ReadStamp;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      TStreamState* Is = FPlayer->StreamState();
      ReadDuringBind = FPlayer->ReadStamp != Stamp || !Is || Is->Videoq.NbPackets > 0 || Is->Audioq.NbPackets > 0;
    }
    FBound = AContext;
    TZAVidivir::AttachFormatContext(AContext);
  }
  unsigned SeenStreams = 0;
  bool ReadDuringBind = true;
  std::atomic<bool> CloseAgainOnUnbind{false};
  TStreamState* StateAtUnbind = nullptr;
  std::atomic<bool> LockHeldAtUnbind{false};

private:
  TPlayerEngine* FPlayer;
  AVFormatContext* FBound = nullptr;
};

class TCheckingPlayer : public TDEZudura {
public:
  TCheckingPlayer()
  {
    auto D = std::make_unique<TCheckingDecoder>(this);
    Checking = D.get();
    FDecoder = std::move(D);
    SetAudioDriver("dummy");
    SetVideoDriver("offscreen");
  }
  ~TCheckingPlayer() override { Shutdown(); }
  TCheckingDecoder* Checking = nullptr;
};

TEST_F(TPlayerFailure, DecoderIsBoundBeforeTheReaderDemuxesAndLetsGoBeforeTheInputCloses)
{
  TPlayerHarness H; // loads the libraries
  const fs::path File = Folder.Write(PlayerRecipe("bound", 3.0, 25));
  TCheckingPlayer P;
  ASSERT_TRUE(P.Open(File.string(), 0, "")) << P.LastError();
  EXPECT_EQ(P.Decoder().VideoStreamCount(), 1);
  EXPECT_FALSE(P.Checking->ReadDuringBind);
  // And the reader goes on once it is bound.
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return P.Position > 500000; }, 30s));
  P.Stop(true);
  EXPECT_EQ(P.Checking->SeenStreams, 2u);
}

// Counts the renderers alive while it lives.
struct TRendererCount {
  static inline std::atomic<int> Alive{0};
  static inline decltype(sdl::SDL_CreateRenderer) RealCreate = nullptr;
  static inline decltype(sdl::SDL_DestroyRenderer) RealDestroy = nullptr;
  TRendererCount()
  {
    Alive = 0;
    RealCreate = std::exchange(sdl::SDL_CreateRenderer, Create);
    RealDestroy = std::exchange(sdl::SDL_DestroyRenderer, Destroy);
  }
  ~TRendererCount()
  {
    sdl::SDL_CreateRenderer = RealCreate;
    sdl::SDL_DestroyRenderer = RealDestroy;
  }
  TRendererCount(const TRendererCount&) = delete;
  TRendererCount& operator=(const TRendererCount&) = delete;
  static SDL_Renderer* Create(SDL_Window* Window, int Index, Uint32 Flags)
  {
    SDL_Renderer* R = RealCreate(Window, Index, Flags);
    if (R)
      ++Alive;
    return R;
  }
  static void Destroy(SDL_Renderer* R)
  {
    if (R)
      --Alive;
    RealDestroy(R);
  }
};

TEST_F(TPlayerFailure, ACloseTakesTheStreamBeforeAnythingElseSoASecondFreesNothing)
{
  TWatchdog Short(60s, "two closes of one stream");
  TPlayerHarness H;
  const fs::path File = Folder.Write(PlayerRecipe("twice", 3.0, 25));
  TCheckingPlayer P;
  const TRendererCount Renderers;
  for (const bool OnPlayThread : {true, false}) {
    SCOPED_TRACE(OnPlayThread ? "the play thread's close" : "a forced close on the main thread");
    ASSERT_TRUE(P.Open(File.string(), 0, "")) << P.LastError();
    ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return P.Position > 200000; }, 30s));
    P.Checking->StateAtUnbind = P.StreamState();
    P.Checking->CloseAgainOnUnbind = true;
    if (OnPlayThread) {
      P.Stop(true);
    } else {
      ASSERT_TRUE(P.LockPlayer(static_cast<uint32_t>(HangLimit(std::chrono::seconds(60)).count())));
      P.CloseStream();
      P.UnlockPlayer();
      P.Stop(true);
    }
    EXPECT_FALSE(P.Checking->CloseAgainOnUnbind);
    EXPECT_TRUE(P.Checking->LockHeldAtUnbind);
    EXPECT_EQ(P.Checking->StateAtUnbind, nullptr);
    EXPECT_EQ(P.StreamState(), nullptr);
    // The renderer (and the driver's threads) went with the play thread,
    // not with the next open.
    EXPECT_EQ(TRendererCount::Alive, 0);
  }
  // And the player plays on.
  ASSERT_TRUE(P.Open(File.string(), 0, "")) << P.LastError();
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return P.Position > 200000; }, 30s));
  P.Stop(true);
}

// The read time-out's clock in the tests of slow media (microseconds): the
// slow input below moves it, so that what it measures does not depend on the
// machine's speed.
std::atomic<int64_t> GSlowMediaClock{1000000000}; // 0 would read as a cancel
int64_t SlowMediaClock() { return GSlowMediaClock.load(); }

// Runs the player's read time-out on that clock while it lives.
struct TSlowMediaClockUse {
  explicit TSlowMediaClockUse(TPlayerEngine& P) : Player(P) { Player.ReadClock = SlowMediaClock; }
  ~TSlowMediaClockUse() { Player.ReadClock = nullptr; }
  TPlayerEngine& Player;
};

// An input read through callbacks of our own that answers each read only
// after a delay on that clock, as a slow share or server does, and gives up
// waiting when the interrupt callback of its format context says so. From
// the seek StallAtSeek on it stops answering altogether.
struct TSlowInput {
  std::string Data;
  int64_t Pos = 0;
  int ReadDelayMs = 0;
  int StallAtSeek = -1;
  int Seeks = 0;
  AVFormatContext* Owner = nullptr;

  static int Read(void* Opaque, uint8_t* Buf, int Size)
  {
    auto* S = static_cast<TSlowInput*>(Opaque);
    const bool Stalled = S->StallAtSeek >= 0 && S->Seeks >= S->StallAtSeek;
    const int64_t Until = GSlowMediaClock + S->ReadDelayMs * int64_t(1000);
    while (Stalled || GSlowMediaClock < Until) {
      const AVIOInterruptCB& Cb = S->Owner->interrupt_callback;
      if (Cb.callback && Cb.callback(Cb.opaque))
        return AVERROR_EXIT;
      GSlowMediaClock += 1000;
      if (Stalled)
        std::this_thread::yield();
    }
    if (S->Pos >= static_cast<int64_t>(S->Data.size()))
      return AVERROR_EOF;
    const int N = static_cast<int>(std::min<int64_t>(Size, static_cast<int64_t>(S->Data.size()) - S->Pos));
    std::memcpy(Buf, S->Data.data() + S->Pos, static_cast<size_t>(N));
    S->Pos += N;
    return N;
  }
  static int64_t Seek(void* Opaque, int64_t Offset, int Whence)
  {
    auto* S = static_cast<TSlowInput*>(Opaque);
    const int64_t Size = static_cast<int64_t>(S->Data.size());
    if (Whence & AVSEEK_SIZE)
      return Size;
    Whence &= ~AVSEEK_FORCE;
    const int64_t To = Whence == SEEK_SET ? Offset : Whence == SEEK_CUR ? S->Pos + Offset : Size + Offset;
    if (To < 0 || To > Size)
      return AVERROR(EINVAL);
    ++S->Seeks;
    S->Pos = To;
    return To;
  }
};

// A stream state over the slow MPEG-TS input, with the player's interrupt
// callback as the reader installs it.
class TSlowStream {
public:
  TSlowStream(TPlayerEngine& Player, const std::string& Data)
  {
    In.Data = Data;
    auto* Buf = static_cast<uint8_t*>(ff::av_malloc(4096));
    FPb = ff::avio_alloc_context(Buf, 4096, 0, &In, TSlowInput::Read, nullptr, TSlowInput::Seek);
    AVFormatContext* C = ff::avformat_alloc_context();
    C->pb = FPb;
    C->interrupt_callback = AVIOInterruptCB{TPlayerEngine::DecodeInterrupt, &Player};
    In.Owner = C;
    if (ff::avformat_open_input(&C, "", ff::av_find_input_format("mpegts"), nullptr) < 0)
      return;
    Is.Ic.reset(C);
    if (ff::avformat_find_stream_info(C, nullptr) >= 0)
      Is.VideoStream = FirstVideoStream(C);
    Start = C->start_time;
    In.Seeks = 0;
  }
  ~TSlowStream()
  {
    Is.Ic.reset();
    ff::av_freep(&FPb->buffer);
    ff::avio_context_free(&FPb);
  }
  // The time of the first video key frame read from here on, or
  // AV_NOPTS_VALUE; microseconds from the start.
  int64_t FirstKeyFrame()
  {
    AVFormatContext* C = Is.Ic.get();
    TPacketPtr Pkt(ff::av_packet_alloc());
    while (ff::av_read_frame(C, Pkt.get()) >= 0) {
      const bool Key = Pkt->stream_index == Is.VideoStream && (Pkt->flags & AV_PKT_FLAG_KEY);
      const int64_t Pts = Pkt->pts;
      ff::av_packet_unref(Pkt.get());
      if (Key)
        return ff::av_rescale_q(Pts, C->streams[Is.VideoStream]->time_base, MicroSecondTimeBase) - Start;
    }
    return AV_NOPTS_VALUE;
  }

  TSlowInput In;
  TStreamState Is;
  int64_t Start = 0;

private:
  AVIOContext* FPb = nullptr;
};

// The reader's seek of an input without an index searches for a key frame
// at or before the target with several seeks, each reading on to the next
// key frame; on slow media the search as a whole takes longer than one
// blocking call may, while each of its seeks does not.
TEST_F(TPlayerFailure, KeyFrameSearchOnSlowMediaTimesEachSeekAndFailsWhenCutShort)
{
  TWatchdog Short(90s, "key-frame search on slow media");
  TPlayerHarness H;
  TFixtureRecipe R = TsRecipe("sparse", 12.0);
  R.Gop = 250; // key frames at 0 and 10 s
  const std::string Data = ReadAll(Folder.Write(R));
  TPlayerEngine& P = H.P();
  TSlowMediaClockUse Clock(P);
  const int64_t Target = 9000000;
  {
    SCOPED_TRACE("each seek on its own time");
    // The longest step reads some 60 blocks, the search some 110.
    P.SetReadTimeout(850);
    TSlowStream S(P, Data);
    ASSERT_GE(S.Is.VideoStream, 0);
    S.In.ReadDelayMs = 10;
    const uint64_t Interrupts = P.Interrupts;
    const int64_t Began = GSlowMediaClock;
    EXPECT_GE(StreamSeekInput(&P, &S.Is, INT64_MIN, S.Start + Target, INT64_MAX, 0), 0);
    // The search as a whole took longer than one call may.
    EXPECT_GT(GSlowMediaClock - Began, 850000);
    EXPECT_EQ(P.Interrupts, Interrupts);
    S.In.ReadDelayMs = 0;
    P.StampRead();
    const int64_t Key = S.FirstKeyFrame();
    EXPECT_NE(Key, AV_NOPTS_VALUE);
    EXPECT_LE(Key, Target);
  }
  {
    SCOPED_TRACE("a search cut short is a failed seek");
    P.SetReadTimeout(300);
    int FirstSeek = 0;
    {
      TSlowStream Probe(P, Data);
      ASSERT_GE(ff::avformat_seek_file(Probe.Is.Ic.get(), -1, INT64_MIN, Probe.Start + Target, Probe.Start + Target, 0),
                0);
      FirstSeek = Probe.In.Seeks;
    }
    // The search's first seek lands; the input stops answering after it.
    TSlowStream S(P, Data);
    S.In.StallAtSeek = FirstSeek + 1;
    EXPECT_LT(StreamSeekInput(&P, &S.Is, INT64_MIN, S.Start + Target, INT64_MAX, 0), 0);
    EXPECT_GT(S.In.Seeks, FirstSeek);
  }
  {
    SCOPED_TRACE("a search interrupted before its first seek is a failed seek");
    P.SetReadTimeout(300);
    TSlowStream S(P, Data);
    ASSERT_GE(S.Is.VideoStream, 0);
    S.In.StallAtSeek = 0; // from its first read on
    const uint64_t Interrupts = P.Interrupts;
    EXPECT_LT(StreamSeekInput(&P, &S.Is, INT64_MIN, S.Start + Target, INT64_MAX, 0), 0);
    EXPECT_GT(P.Interrupts, Interrupts);
  }
  {
    SCOPED_TRACE("a search after a cancel is a failed seek");
    TSlowStream S(P, Data);
    ASSERT_GE(S.Is.VideoStream, 0);
    P.ReadStamp = 0;
    EXPECT_LT(StreamSeekInput(&P, &S.Is, INT64_MIN, S.Start + Target, INT64_MAX, 0), 0);
    EXPECT_EQ(S.In.Seeks, 0);
    P.ReadStamp = INT64_MAX;
  }
}

// An HTTP server of a whole file that answers byte ranges, one request per
// connection. While it holds, a new request gets its header and then no data
// (a network that stalls) until it lets go; the connections already
// answering go on.
class TRangeServer {
public:
  explicit TRangeServer(std::string Body) : FBody(std::move(Body))
  {
    FListen = ListenOnLoopback(8, FPort);
    FAcceptor = std::thread([this] { Accept(); });
  }
  ~TRangeServer()
  {
    {
      std::lock_guard L(FLock);
      FStop = true;
      for (int S : FClients)
        shutdown(S, SHUT_RDWR);
    }
    FCond.notify_all();
    FAcceptor.join();
    for (std::thread& T : FServers)
      T.join();
    for (int S : FClients)
      close(S);
    close(FListen);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/clip.ts"; }
  void Hold()
  {
    std::lock_guard L(FLock);
    FHeld = true;
  }
  void LetGo()
  {
    {
      std::lock_guard L(FLock);
      FHeld = false;
    }
    FCond.notify_all();
  }
  // Requests answered with their header only while the server held.
  int HeldRequests()
  {
    std::lock_guard L(FLock);
    return FHeldRequests;
  }

private:
  void Accept()
  {
    for (;;) {
      {
        std::lock_guard L(FLock);
        if (FStop)
          return;
      }
      pollfd P{FListen, POLLIN, 0};
      if (poll(&P, 1, 50) <= 0)
        continue;
      const int S = accept(FListen, nullptr, nullptr);
      if (S < 0)
        continue;
      std::lock_guard L(FLock);
      FClients.push_back(S);
      FServers.emplace_back([this, S] { Serve(S); });
    }
  }
  void Serve(int S)
  {
    std::string Request;
    char Buf[1024];
    while (Request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t N = recv(S, Buf, sizeof(Buf), 0);
      if (N <= 0)
        return;
      Request.append(Buf, static_cast<size_t>(N));
    }
    size_t From = 0;
    if (const size_t R = Request.find("Range: bytes="); R != std::string::npos)
      From = std::min<size_t>(std::stoull(Request.substr(R + 13)), FBody.size());
    const std::string Size = std::to_string(FBody.size());
    std::string Head = From < FBody.size() ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                                 std::to_string(From) + "-" + std::to_string(FBody.size() - 1) +
                                                 "/" + Size + "\r\n"
                                           : "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + Size +
                                                 "\r\n";
    Head += "Content-Type: video/mp2t\r\nAccept-Ranges: bytes\r\nConnection: close\r\nContent-Length: " +
            std::to_string(FBody.size() - From) + "\r\n\r\n";
    if (!Send(S, Head))
      return;
    {
      std::unique_lock L(FLock);
      if (FHeld) {
        ++FHeldRequests;
        FCond.wait(L, [&] { return !FHeld || FStop; });
      }
      if (FStop)
        return;
    }
    Send(S, FBody.substr(From));
  }
  static bool Send(int S, const std::string& Out)
  {
    for (size_t Sent = 0; Sent < Out.size();) {
      const ssize_t N = send(S, Out.data() + Sent, Out.size() - Sent, MSG_NOSIGNAL);
      if (N <= 0)
        return false;
      Sent += static_cast<size_t>(N);
    }
    return true;
  }

  std::string FBody;
  int FListen = -1;
  int FPort = 0;
  std::mutex FLock;
  std::condition_variable FCond;
  bool FStop = false;
  bool FHeld = false;
  int FHeldRequests = 0;
  std::vector<int> FClients;
  std::vector<std::thread> FServers;
  std::thread FAcceptor;
};

// A key-frame search that the read time-out cuts short (the network stalls
// in the middle of it) fails, and the playback goes on from where it was
// once the network answers again: not from the target, not from the start,
// and not closed for an error left behind by the interrupted read.
TEST_F(TPlayerFailure, PlaybackGoesOnAfterAKeyFrameSearchCutShort)
{
  TWatchdog Short(150s, "playback after a key-frame search cut short");
  TPlayerHarness H;
  TFixtureRecipe R = TsRecipe("resume", 12.0);
  R.Gop = 200; // key frames at 0 and 8 s
  const std::string Body = ReadAll(Folder.Write(R));
  TRangeServer Server(Body);
  TDEZudura& P = H.P();
  TSlowMediaClockUse Clock(P);
  P.SetReadTimeout(2000);
  TLogCollector Log;
  TLogCapture Capture(Log);
  std::mutex Lock;
  std::vector<std::string> Errors;
  P.SetOnError([&](TObject*, TErrorType, const std::string& Msg) {
    std::lock_guard L(Lock);
    Errors.push_back(Msg);
  });
  const auto Closed = [&] { return P.StreamState() == nullptr || P.PlayState == psStop; };
  // The time of every picture decoded; none is dropped.
  std::vector<int64_t> Decoded;
  P.FrameHook = true;
  P.OnFrameHook = [&](TObject*, TAVPicture*, AVPixelFormat, int, int, int64_t T) {
    std::lock_guard L(Lock);
    Decoded.push_back(T);
  };
  const auto DecodedCount = [&] {
    std::lock_guard L(Lock);
    return Decoded.size();
  };

  ASSERT_TRUE(P.Open(Server.Url(), 0, " -noframedrop")) << P.LastError();
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return P.Position > 2500000 || Closed(); }, 60s));
  ASSERT_FALSE(Closed()) << P.LastError();
  int Before = -1;
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return (Before = H.DisplayedFrame()) >= 50 || Closed(); }, 30s));
  ASSERT_GE(Before, 50);

  // The network stalls: the search's first request gets its header and no
  // data. The read that waits for it began within the search step timed
  // from before, so one step of the test's clock past the time-out cuts the
  // search short; nothing that starts later times out.
  Server.Hold();
  const size_t DecodedBefore = DecodedCount();
  P.Seek(0, false, 9000000);
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return Server.HeldRequests() > 0 || Closed(); }, 60s));
  GSlowMediaClock += 3000000;
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return Log.Contains("error while seeking") || Closed(); }, 60s));
  EXPECT_TRUE(Log.Contains(Server.Url() + ": error while seeking"));
  // The network answers again.
  Server.LetGo();

  // The pictures go on from where the playback was, short of the target's
  // (frame 225), for 4 s: past all that the reader had queued before the
  // seek (its queues hold a second or two).
  std::vector<int> Seen;
  ASSERT_TRUE(TPlayerHarness::PumpUntil(
      [&] {
        if (const int F = H.DisplayedFrame(); F >= 0 && (Seen.empty() || Seen.back() != F))
          Seen.push_back(F);
        return (!Seen.empty() && Seen.back() >= Before + 100) || Closed();
      },
      60s))
      << ::testing::PrintToString(Seen);
  EXPECT_FALSE(Closed());
  EXPECT_FALSE(Log.Contains("error while reading file"));
  {
    std::lock_guard L(Lock);
    EXPECT_TRUE(Errors.empty()) << (Errors.empty() ? "" : Errors.front());
  }
  ASSERT_FALSE(Seen.empty());
  EXPECT_GE(Seen.back(), Before + 100) << ::testing::PrintToString(Seen);
  for (size_t I = 0; I < Seen.size(); ++I) {
    EXPECT_GE(Seen[I], Before) << "at " << I << ": " << ::testing::PrintToString(Seen);
    EXPECT_LT(Seen[I], 225) << "at " << I << ": " << ::testing::PrintToString(Seen);
    if (I > 0) {
      EXPECT_GT(Seen[I], Seen[I - 1]) << "at " << I << ": " << ::testing::PrintToString(Seen);
    }
  }
  // Nor are they decoded again: the reader does not queue again what it
  // had queued before the seek (the key frame before it is at 0).
  P.Stop(true);
  P.OnFrameHook = nullptr;
  std::lock_guard L(Lock);
  for (size_t I = std::max<size_t>(DecodedBefore, 1); I < Decoded.size(); ++I)
    ASSERT_GT(Decoded[I], Decoded[I - 1]) << "at " << I << " of " << ::testing::PrintToString(Decoded);
}

// A handler of the play thread that throws ends the play loop: the stream
// closes under the player lock while the main thread pauses and seeks it.
TEST_F(TPlayerFailure, RenderHandlerThatThrowsClosesTheStreamUnderThePlayerLock)
{
  TWatchdog Short(150s, "a render handler that throws");
  TPlayerHarness H;
  const fs::path File = Folder.Write(PlayerRecipe("throw", 4.0, 25));
  TCheckingPlayer P;
  TLogCollector Log;
  TLogCapture Capture(Log);
  for (int Round = 0; Round < 3; ++Round) {
    SCOPED_TRACE(Round);
    std::atomic<bool> Thrown{false};
    // Set while no play thread runs: the play thread reads it unguarded.
    P.OnVideoRender = [&](TObject*) {
      if (P.Position > 100000 * Round && !Thrown.exchange(true))
        throw std::runtime_error("render handler failed");
    };
    P.Checking->LockHeldAtUnbind = false;
    ASSERT_TRUE(P.Open(File.string(), 0, "")) << P.LastError();
    int Calls = 0;
    for (; P.StreamState() && Calls < 200000; ++Calls) {
      P.TogglePause();
      P.Seek(0, Calls % 2 == 0, 500000 + 100000 * (Calls % 10));
    }
    ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return !P.StreamState(); }, 60s));
    EXPECT_TRUE(Thrown);
    EXPECT_TRUE(P.Checking->LockHeldAtUnbind);
    P.Stop(true);
    P.OnVideoRender = nullptr;
  }
  bool Logged = false;
  for (const std::string& Line : Log.Texts())
    Logged = Logged || Line.find("PlayThread Exception: render handler failed") != std::string::npos;
  EXPECT_TRUE(Logged);
  // And the player plays on.
  ASSERT_TRUE(P.Open(File.string(), 0, "")) << P.LastError();
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return P.Position > 300000; }, 30s));
  P.Stop(true);
}

// Holds the player lock on a thread of its own from its start until Release
// holds (or a minute has passed), as a play thread busy with a refresh does:
// an operation of the main thread then waits for the lock, pumping.
class TLockHolder {
public:
  TLockHolder(TFFBasePlayer& Player, std::function<bool()> Release)
  {
    FThread = std::thread([this, &Player, Release = std::move(Release)] {
      Player.LockPlayer(INFINITE_WAIT);
      Held = true;
      const auto Until = std::chrono::steady_clock::now() + 60s;
      while (!Release() && std::chrono::steady_clock::now() < Until)
        std::this_thread::sleep_for(1ms);
      Player.UnlockPlayer();
    });
    while (!Held)
      std::this_thread::yield();
  }
  ~TLockHolder() { FThread.join(); }
  std::atomic<bool> Held{false};

private:
  std::thread FThread;
};

// A call posted to the main thread, run by the next pumping wait.
class TPostedCall {
public:
  explicit TPostedCall(std::function<void()> Call)
      : FWindow(AllocateMessageWindow([Call = std::move(Call)](TMessage&) { Call(); }))
  {
    PostMessageTo(FWindow, WM_USER + 77);
  }
  ~TPostedCall() { DeallocateMessageWindow(FWindow); }

private:
  HWND FWindow;
};

// TogglePause and Seek pump while they wait for the player lock: an open that
// comes in meanwhile (a timer's, say) replaces their stream, which they then
// leave alone.
TEST_F(TPlayerFailure, OperationWhoseStreamAnOpenReplacedWhileItWaitedDoesNothing)
{
  TWatchdog Short(150s, "an open during an operation's wait");
  TPlayerHarness H;
  const fs::path First = Folder.Write(PlayerRecipe("first", 6.0, 25));
  const fs::path Second = Folder.Write(PlayerRecipe("second", 6.0, 25));
  for (const bool Toggle : {true, false}) {
    SCOPED_TRACE(Toggle ? "TogglePause" : "Seek");
    ASSERT_TRUE(H.P().Open(First.string(), 0, "")) << H.P().LastError();
    ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return H.P().Position > 200000; }, 30s));
    bool InnerOpened = false;
    {
      // Let go once the open has begun: it waits for the lock itself.
      TLockHolder Holder(H.P(), [&] { return H.P().Opening.load(); });
      TPostedCall Timer([&] { InnerOpened = H.P().Open(Second.string(), 0, " -pause"); });
      if (Toggle)
        H.P().TogglePause();
      else
        H.P().Seek(0, false, 3000000);
      EXPECT_TRUE(InnerOpened) << H.P().LastError();
      // The second stream, opened paused, neither plays nor seeks.
      EXPECT_FALSE(H.P().Seeking);
    }
    EXPECT_EQ(H.P().FileName(), Second.string());
    EXPECT_TRUE(H.P().IsPaused());
    TBitmap* Bitmap = nullptr;
    int64_t Pts = -1;
    ASSERT_TRUE(TPlayerHarness::PumpUntil(
        [&] {
          return H.P().SeekDoneEvent.WaitFor(0) == TWaitResult::wrSignaled &&
                 H.P().GetCurrentPicture(Bitmap, Pts);
        },
        30s));
    EXPECT_EQ(Pts, 0);
    EXPECT_TRUE(H.P().IsPaused());
    H.P().Stop(true);
  }
}

// The play thread pauses a stream by itself too (key-frame-only playback):
// Pause() decides under the lock whether anything is left to do.
TEST_F(TPlayerFailure, PauseOfAStreamThatPausedWhileItWaitedLeavesItPaused)
{
  TWatchdog Short(90s, "a pause that waited");
  TPlayerHarness H;
  const fs::path File = Folder.Write(PlayerRecipe("pause", 6.0, 25));
  ASSERT_TRUE(H.P().Open(File.string(), 0, "")) << H.P().LastError();
  ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return H.P().Position > 200000; }, 30s));
  std::atomic<bool> Go{false}, Done{false};
  {
    // While Pause waits for the lock, the holder pauses the stream, as the
    // play thread does under that lock.
    TLockHolder Holder(H.P(), [&] {
      if (!Go)
        return false;
      H.P().StreamState()->Paused = true;
      Done = true;
      return true;
    });
    TPostedCall Turn([&] {
      Go = true;
      while (!Done)
        std::this_thread::yield();
    });
    H.P().Pause();
  }
  EXPECT_TRUE(Done);
  EXPECT_TRUE(H.P().IsPaused());
  H.P().Stop(true);
}

TEST_F(TPlayerFailure, OpenFailedHandlerOpensAFallBackOrEndsThePlayer)
{
  TWatchdog Short(90s, "open failed handlers");
  const fs::path Good = Folder.Write(PlayerRecipe("good", 2.0, 25));
  {
    SCOPED_TRACE("a refused option string: the handler opens a fall-back file");
    TPlayerHarness H;
    bool Fallback = false;
    std::string Error;
    H.P().SetOnOpenFailed([&](TObject*) {
      Fallback = H.P().Open(Good.string(), 0, "");
      Error = H.P().LastError();
    });
    EXPECT_FALSE(H.P().Open(Good.string(), 0, " -nosuchoption 1"));
    EXPECT_TRUE(Fallback) << Error;
    EXPECT_EQ(H.P().FileName(), Good.string());
    ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return H.P().Position > 200000; }, 30s));
    H.P().Stop(true);
  }
  {
    SCOPED_TRACE("the player ended by its own handler on the main thread");
    TPlayerHarness H;
    bool Ended = false;
    H.P().TriggerEventInMainThread = true;
    H.P().SetOnOpenFailed([&](TObject*) {
      Ended = true;
      H.Destroy();
    });
    EXPECT_FALSE(H.P().Open((Folder / "missing.mp4").string(), 0, ""));
    ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return Ended; }, 30s));
    TPlayerHarness Next;
    ASSERT_TRUE(Next.P().Open(Good.string(), 0, "")) << Next.P().LastError();
    Next.P().Stop(true);
  }
  {
    SCOPED_TRACE("the player ended by its own handler on the failure thread");
    TPlayerHarness H;
    std::atomic<bool> Ended{false};
    H.P().TriggerEventInMainThread = false;
    H.P().SetOnOpenFailed([&](TObject*) {
      H.Destroy();
      Ended = true;
    });
    EXPECT_FALSE(H.P().Open((Folder / "missing.mp4").string(), 0, ""));
    ASSERT_TRUE(TPlayerHarness::PumpUntil([&] { return Ended.load(); }, 30s));
    TPlayerHarness Next;
    ASSERT_TRUE(Next.P().Open(Good.string(), 0, "")) << Next.P().LastError();
    Next.P().Stop(true);
  }
}

// "x" and "y" of a refused option string change nothing.
TEST_F(TPlayerFailure, RefusedOptionStringLeavesTheDisplaySizeAlone)
{
  TPlayerHarness H;
  const fs::path File = Folder.Write(PlayerRecipe("size", 2.0, 25));
  for (const char* Options : {" -x 320 -y 200 -nosuchoption 1", " -x 320 -y 200 -an -vn"}) {
    SCOPED_TRACE(Options);
    H.P().ScreenWidth = 640;
    H.P().ScreenHeight = 480;
    EXPECT_FALSE(H.P().Open(File.string(), 0, Options));
    EXPECT_EQ(H.P().ScreenWidth, 640);
    EXPECT_EQ(H.P().ScreenHeight, 480);
  }
  // Taken once an open accepts them.
  ASSERT_TRUE(H.P().Open(File.string(), 0, " -x 320 -y 200")) << H.P().LastError();
  EXPECT_EQ(H.P().ScreenWidth, 320);
  EXPECT_EQ(H.P().ScreenHeight, 200);
  H.P().Stop(true);
}
} // namespace
