// The decoder component's open and probe half, on files that the fixture
// writer makes, on hand-built contexts and on a silent local TCP peer.
#include "FFApi.h"
#include "FFDecode.h"
#include "TestMedia.h"
#include "FFUtils.h"
#include "LogCollector.h"
#include "MediaFixture.h"
#include "MyUtils.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Limit for tests that work on files; the tests that connect to the silent peer state their own.
constexpr auto MediaLimit = std::chrono::seconds(120);

class TFFDecode : public ::testing::Test {
protected:
  // Runs before each test body, since both the decoder and the fixture writer call into libraries
  // loaded at run time. The test of the unloaded state is a plain TEST for this reason and must
  // not move into this fixture.
  void SetUp() override { LoadTestLibraries(EncoderLibs); }

  // Googletest builds a fresh fixture object for each test, so tests share no folder. It is also
  // destroyed after the locals of the test body, so a decoder declared there is gone before its
  // folder.
  TFixtureFolder Folder;
};

// Checks the values a decoder reports with nothing attached. Counts and size are -1 here, not 0: 0
// is an answer about an open input, such as the size of a lavfi source or the stream count of a
// pure metadata file.
void ExpectClosed(const TCustomDecoder& D)
{
  EXPECT_EQ(D.FormatContext(), nullptr);
  EXPECT_FALSE(D.OwnsInput());
  EXPECT_EQ(D.FileSize(), -1);
  EXPECT_EQ(D.StreamCount(), -1);
  EXPECT_EQ(D.ProgramCount(), -1);
  EXPECT_EQ(D.AudioStreamCount(), -1);
  EXPECT_EQ(D.VideoStreamCount(), -1);
  EXPECT_EQ(D.SubtitleStreamCount(), -1);
  EXPECT_EQ(D.FirstAudioStreamIndex(), -1);
  EXPECT_EQ(D.FirstVideoStreamIndex(), -1);
  EXPECT_EQ(D.FirstSubtitleStreamIndex(), -1);
}

// The state a failing query leaves behind. StartTime is cleared to AV_NOPTS_VALUE while the other
// numbers become -1. A loaded file without year or track reports 0 for them, so -1 tells that no
// file was read.
void ExpectCleared(const TFileStreamInfo& I)
{
  EXPECT_EQ(I.StartTime, AV_NOPTS_VALUE);
  EXPECT_EQ(I.Duration, -1);
  EXPECT_EQ(I.BitRate, -1);
  EXPECT_EQ(I.Year, -1);
  EXPECT_EQ(I.Track, -1);
  for (const std::string* S : {&I.Title, &I.Author, &I.Copyright, &I.Comment, &I.Album, &I.Genre})
    EXPECT_EQ(*S, "");
}

// Unlike the file-level record, StartTime is cleared to -1 here. The numbers are checked in two
// loops because a braced list in a range-for needs one element type, and the fields are int64_t
// and int32_t.
void ExpectCleared(const TAudioStreamInfo& I)
{
  EXPECT_EQ(I.Language, "");
  EXPECT_EQ(I.CodecName, "");
  for (int64_t V : {I.StartPTS, I.StartTime, I.DurationPTS, I.Duration})
    EXPECT_EQ(V, -1);
  for (int32_t V : {I.BitRate, I.Channels, I.SampleRate, I.SampleFormat})
    EXPECT_EQ(V, -1);
}

void ExpectCleared(const TVideoStreamInfo& I)
{
  EXPECT_EQ(I.Language, "");
  EXPECT_EQ(I.CodecName, "");
  for (int64_t V : {I.StartPTS, I.StartTime, I.DurationPTS, I.Duration})
    EXPECT_EQ(V, -1);
  for (int32_t V : {I.BitRate, I.Height, I.Width, I.PixelFormat})
    EXPECT_EQ(V, -1);
  EXPECT_EQ(I.SampleAspectRatio, -1.0f);
  EXPECT_EQ(I.DisplayAspectRatio, -1.0f);
  // Rationals are cleared to 0/1, which keeps the denominator usable, while the float forms of the
  // aspect ratios use -1 for unknown.
  for (AVRational R : {I.SAR, I.DAR, I.FrameRate}) {
    EXPECT_EQ(R.num, 0);
    EXPECT_EQ(R.den, 1);
  }
  EXPECT_EQ(I.Rotation, 0.0);
}

// The stream is closed when the function returns, so the bytes are flushed before a test opens the
// file by name.
void WriteBytes(const fs::path& File, const std::vector<char>& Bytes)
{
  std::ofstream Out(File, std::ios::binary);
  Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
}

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty vector, not
// an error.
std::vector<char> ReadBytes(const fs::path& File)
{
  std::ifstream In(File, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(In), {});
}

// A listener on 127.0.0.1 only that accepts connections and never sends.
// Everything is closed and the accepting thread joined on destruction.
class TSilentListener {
public:
  // The thread is started last, once the socket listens and the port is known. Nothing after it
  // throws, so the failure paths have just the socket to close; the destructor does not run for an
  // object whose constructor threw.
  TSilentListener()
  {
    FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FSocket < 0)
      throw std::runtime_error("socket failed");
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one, so parallel runs do not collide. getsockname below
    // reads the chosen port back into Addr.
    Addr.sin_port = 0;
    socklen_t Len = sizeof Addr;
    // From listen on, the kernel completes connections by itself, even before accept4 is called. A
    // client therefore gets past connecting and then waits for data that does not come.
    if (::bind(FSocket, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) < 0 || ::listen(FSocket, 4) < 0 ||
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&Addr), &Len) < 0) {
      ::close(FSocket);
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    FPort = ntohs(Addr.sin_port);
    FThread = std::thread([this] {
      // The 50 ms poll bounds how long the thread takes to notice FStop. A plain blocking accept
      // would leave the destructor waiting in join for a client that may not come.
      while (!FStop) {
        pollfd P{FSocket, POLLIN, 0};
        if (::poll(&P, 1, 50) > 0) {
          const int Client = ::accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
          // The client socket is kept open on purpose. Closing it would give the peer an end of
          // stream, and its read would return instead of blocking.
          if (Client >= 0)
            FClients.push_back(Client);
        }
      }
    });
  }
  ~TSilentListener()
  {
    // The order matters: first the flag, then the join, then the sockets. FClients has no lock, so
    // it may be read here just because the thread that fills it has ended.
    FStop = true;
    FThread.join();
    for (int C : FClients)
      ::close(C);
    ::close(FSocket);
  }
  // Not copyable: the running thread holds this object's address, and a copy would close the same
  // sockets a second time.
  TSilentListener(const TSilentListener&) = delete;
  TSilentListener& operator=(const TSilentListener&) = delete;
  std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(FPort); }

private:
  int FSocket = -1;
  int FPort = 0;
  // Atomic because the destructor sets it while the accepting thread reads it.
  std::atomic<bool> FStop{false};
  std::vector<int> FClients; // the accepting thread's until it is joined
  std::thread FThread;
};

} // namespace

// ---------------------------------------------------------------------------
// Probing files

TEST_F(TFFDecode, ProbesTheMp4Fixture)
{
  TWatchdog Dog(MediaLimit, "probe mp4");
  const TFixtureRecipe Recipe = FixtureRecipe(TFixtureKind::H264AacMp4);
  const fs::path File = Folder.Write(Recipe);
  TZAVidivir D;
  // An assertion, not an expectation, because the lines below dereference the format context,
  // which is null after a failed load.
  ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();

  EXPECT_TRUE(D.OwnsInput());
  EXPECT_EQ(D.FileSize(), static_cast<int64_t>(fs::file_size(File)));
  EXPECT_EQ(D.StreamCount(), 2);
  EXPECT_EQ(D.ProgramCount(), 0);
  EXPECT_EQ(D.VideoStreamCount(), 1);
  EXPECT_EQ(D.AudioStreamCount(), 1);
  EXPECT_EQ(D.SubtitleStreamCount(), 0);
  EXPECT_EQ(D.FirstVideoStreamIndex(), 0);
  EXPECT_EQ(D.FirstAudioStreamIndex(), 1);
  // A missing kind gives a count of 0 but an index of -1, since 0 is a valid stream index.
  EXPECT_EQ(D.FirstSubtitleStreamIndex(), -1);
  EXPECT_EQ(D.GetFileName(), File.string());
  std::string FormatName;
  D.GetFormatName(FormatName);
  // FFmpeg has one demuxer for this family of formats, and its name is the whole comma-separated
  // list, not the file's extension.
  EXPECT_EQ(FormatName, "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_TRUE(D.IsVideoStream(0));
  EXPECT_FALSE(D.IsVideoStream(1));

  TFileStreamInfo F;
  ASSERT_TRUE(D.GetFileStreamInfo(F));
  EXPECT_EQ(F.StartTime, 0);
  // Times are in microseconds, so this is 2 s with 100 ms to spare. Sound is coded in whole frames
  // and need not end exactly with the last picture.
  EXPECT_NEAR(F.Duration, 2000000, 100000);
  EXPECT_GT(F.BitRate, 0);
  // 0 stands for a file that was read and has no such tag; a cleared record would hold -1.
  EXPECT_EQ(F.Year, 0);
  EXPECT_EQ(F.Track, 0);
  EXPECT_EQ(F.Title, "");

  TVideoStreamInfo V;
  ASSERT_TRUE(D.GetVideoStreamInfo(V)) << D.LastErrMsg();
  EXPECT_EQ(V.CodecName, "h264(H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10)");
  EXPECT_EQ(V.Language, "und");
  EXPECT_EQ(V.Width, 320);
  EXPECT_EQ(V.Height, 240);
  EXPECT_EQ(V.SAR.num, 1);
  EXPECT_EQ(V.SAR.den, 1);
  EXPECT_FLOAT_EQ(V.SampleAspectRatio, 1.0f);
  // The display ratio is the picture size times the sample ratio, reduced: 320*1 to 240*1 divided
  // by 80 gives 4 to 3.
  EXPECT_EQ(V.DAR.num, 4);
  EXPECT_EQ(V.DAR.den, 3);
  EXPECT_FLOAT_EQ(V.DisplayAspectRatio, 4.0f / 3.0f);
  EXPECT_EQ(V.FrameRate.num, 25);
  EXPECT_EQ(V.FrameRate.den, 1);
  EXPECT_EQ(V.PixelFormat, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(V.Rotation, 0.0);
  EXPECT_GT(V.BitRate, 0);
  const AVRational VideoBase = D.FormatContext()->streams[0]->time_base;
  // The PTS fields count in the stream's own time base and the time fields in microseconds, so
  // each pair must agree after rescaling. With a base of 1/12800, for example, 512 ticks are 40000
  // microseconds.
  EXPECT_EQ(V.StartTime, ff::av_rescale_q(V.StartPTS, VideoBase, MicroSecondTimeBase));
  EXPECT_EQ(V.Duration, ff::av_rescale_q(V.DurationPTS, VideoBase, MicroSecondTimeBase));
  EXPECT_NEAR(V.Duration, 2000000, 100000);

  TAudioStreamInfo A;
  ASSERT_TRUE(D.GetAudioStreamInfo(A)) << D.LastErrMsg();
  EXPECT_EQ(A.CodecName, "aac(AAC (Advanced Audio Coding))");
  EXPECT_EQ(A.SampleRate, Recipe.SampleRate);
  EXPECT_EQ(A.Channels, Recipe.Channels);
  // FFmpeg's own AAC decoder puts out planar float, whatever sample format went into the encoder.
  EXPECT_EQ(A.SampleFormat, AV_SAMPLE_FMT_FLTP);
  EXPECT_GT(A.BitRate, 0);
  const AVRational AudioBase = D.FormatContext()->streams[1]->time_base;
  EXPECT_EQ(A.Duration, ff::av_rescale_q(A.DurationPTS, AudioBase, MicroSecondTimeBase));
  EXPECT_NEAR(A.Duration, 2000000, 100000);

  // The setting is applied when a stream is queried, not when the file is opened: the same open
  // file now gives the short names without a reload.
  D.CodecLongNames = false;
  ASSERT_TRUE(D.GetVideoStreamInfo(0, V));
  EXPECT_EQ(V.CodecName, "h264");
  ASSERT_TRUE(D.GetAudioStreamInfo(1, A));
  EXPECT_EQ(A.CodecName, "aac");
}

TEST_F(TFFDecode, CountsStreamsAcrossContainers)
{
  TWatchdog Dog(MediaLimit, "containers");
  // A null VideoCodec marks a file with sound alone. It makes the expected video count 0 and
  // selects the branch in which the video query has to fail.
  const struct {
    TFixtureKind Kind;
    const char* FormatName;
    int Streams, FirstVideo, FirstAudio;
    const char* VideoCodec;
    const char* AudioCodec;
    int SampleRate;
  } Cases[] = {
      {TFixtureKind::H264AacMkv, "matroska,webm", 2, 0, 1, "h264", "aac", 48000},
      {TFixtureKind::Mpeg4Mp3Avi, "avi", 2, 0, 1, "mpeg4", "mp3", 48000},
      {TFixtureKind::Vp9OpusWebm, "matroska,webm", 2, 0, 1, "vp9", "opus", 48000},
      {TFixtureKind::Mp3Audio, "mp3", 1, -1, 0, nullptr, "mp3", 44100},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(FixtureKindName(C.Kind));
    const fs::path File = Folder.Write(C.Kind);
    TZAVidivir D;
    D.CodecLongNames = false;
    ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
    std::string FormatName;
    D.GetFormatName(FormatName);
    EXPECT_EQ(FormatName, C.FormatName);
    EXPECT_EQ(D.FileSize(), static_cast<int64_t>(fs::file_size(File)));
    EXPECT_EQ(D.StreamCount(), C.Streams);
    EXPECT_EQ(D.VideoStreamCount(), C.VideoCodec ? 1 : 0);
    EXPECT_EQ(D.AudioStreamCount(), 1);
    EXPECT_EQ(D.FirstVideoStreamIndex(), C.FirstVideo);
    EXPECT_EQ(D.FirstAudioStreamIndex(), C.FirstAudio);
    TFileStreamInfo F;
    ASSERT_TRUE(D.GetFileStreamInfo(F));
    EXPECT_NEAR(F.Duration, 2000000, 150000);
    TAudioStreamInfo A;
    ASSERT_TRUE(D.GetAudioStreamInfo(A)) << D.LastErrMsg();
    EXPECT_EQ(A.CodecName, C.AudioCodec);
    EXPECT_EQ(A.SampleRate, C.SampleRate);
    EXPECT_EQ(A.Channels, 2);
    TVideoStreamInfo V;
    if (C.VideoCodec) {
      ASSERT_TRUE(D.GetVideoStreamInfo(V)) << D.LastErrMsg();
      EXPECT_EQ(V.CodecName, C.VideoCodec);
      EXPECT_EQ(V.Width, 320);
      EXPECT_EQ(V.Height, 240);
      EXPECT_EQ(V.FrameRate.num, 25);
      EXPECT_EQ(V.FrameRate.den, 1);
    } else {
      // Failing to find a video stream is an answer about the file, not a broken load: the audio
      // query above succeeded on the same decoder.
      EXPECT_FALSE(D.GetVideoStreamInfo(V));
      EXPECT_EQ(D.LastErrMsg(), "no video stream.");
      ExpectCleared(V);
    }
  }
}

TEST_F(TFFDecode, ReportsTheDisplayRotation)
{
  TWatchdog Dog(MediaLimit, "rotation");
  TZAVidivir D;
  ASSERT_TRUE(D.LoadFile(Folder.Write(TFixtureKind::H264Rotated90).string())) << D.LastErrMsg();
  TVideoStreamInfo V;
  ASSERT_TRUE(D.GetVideoStreamInfo(V));
  // The rotation is reported beside the size and not applied to it; a caller who wants the upright
  // picture has to swap width and height.
  EXPECT_EQ(V.Rotation, 90.0);
  // The coded size stays as stored.
  EXPECT_EQ(V.Width, 320);
  EXPECT_EQ(V.Height, 240);
}

TEST_F(TFFDecode, ReportsALateStart)
{
  TWatchdog Dog(MediaLimit, "late start");
  TZAVidivir D;
  ASSERT_TRUE(D.LoadFile(Folder.Write(TFixtureKind::H264LateStart).string())) << D.LastErrMsg();
  TFileStreamInfo F;
  ASSERT_TRUE(D.GetFileStreamInfo(F));
  // The start is the file's own 10 s offset in microseconds. It is reported as found and not
  // shifted to zero, for the file and for both streams alike.
  EXPECT_NEAR(F.StartTime, 10000000, 100000);

  TVideoStreamInfo V;
  ASSERT_TRUE(D.GetVideoStreamInfo(V));
  EXPECT_NEAR(V.StartTime, 10000000, 100000);
  const AVRational Base = D.FormatContext()->streams[D.FirstVideoStreamIndex()]->time_base;
  EXPECT_EQ(V.StartTime, ff::av_rescale_q(V.StartPTS, Base, MicroSecondTimeBase));
  TAudioStreamInfo A;
  ASSERT_TRUE(D.GetAudioStreamInfo(A));
  EXPECT_NEAR(A.StartTime, 10000000, 100000);
}

// A file-level metadata file: UTF-8 texts stay as they are, and the year and
// track are numbers only when the whole text is one.
TEST_F(TFFDecode, ReadsFileMetadata)
{
  // A null Year leaves out both tags, so Track is not looked at in that case. "3/12" has to give 0
  // and not 3, which a parser that stops at the first non-digit would return.
  const struct {
    const char* Year;
    const char* Track;
    int32_t ExpectYear, ExpectTrack;
  } Cases[] = {
      {"2021", "7", 2021, 7},
      {"MMXXI", "3/12", 0, 0},
      {nullptr, nullptr, 0, 0},
  };
  const std::string Title = "Заголовок 日本語 ☃";
  int N = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(N);
    // The first line is the signature by which FFmpeg recognises its metadata format, so no format
    // has to be forced.
    std::string Text = ";FFMETADATA1\ntitle=" + Title +
                       "\nauthor=Автор\ncopyright=© Ünïcode\ncomment=коммент\nalbum=Альбом\ngenre=Жанр\n";
    if (C.Year)
      Text += std::string("year=") + C.Year + "\ntrack=" + C.Track + "\n";
    const fs::path File = Folder / ("метаданные_" + std::to_string(N++) + ".txt");
    WriteBytes(File, std::vector<char>(Text.begin(), Text.end()));
    // The texts are valid UTF-8, so both settings must give the same result; a difference would
    // mean that one of them converts text which is already right.
    for (bool Utf8 : {true, false}) {
      TCustomDecoder D;
      D.DecodeMetadataUtf8 = Utf8;
      ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
      EXPECT_EQ(D.GetFileName(), File.string());
      EXPECT_EQ(D.StreamCount(), 0);
      TFileStreamInfo F;
      ASSERT_TRUE(D.GetFileStreamInfo(F));
      EXPECT_EQ(F.Title, Title);
      EXPECT_EQ(F.Author, "Автор");
      EXPECT_EQ(F.Copyright, "© Ünïcode");
      EXPECT_EQ(F.Comment, "коммент");
      EXPECT_EQ(F.Album, "Альбом");
      EXPECT_EQ(F.Genre, "Жанр");
      EXPECT_EQ(F.Year, C.ExpectYear);
      EXPECT_EQ(F.Track, C.ExpectTrack);
      EXPECT_EQ(F.Duration, -1); // no streams, no duration
    }
  }
}

TEST_F(TFFDecode, OpensANameOutsideLatin1)
{
  TWatchdog Dog(MediaLimit, "utf-8 name");
  // Besides the wide characters, the name holds spaces and single quotes, which would show any
  // quoting or splitting of the name on its way to the library.
  const fs::path File = Folder.Write(FixtureRecipe(TFixtureKind::H264AacMp4), "Видео — 日本語 ☃ 'x'.mp4");
  TZAVidivir D;
  ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
  EXPECT_EQ(D.GetFileName(), File.string());
  EXPECT_EQ(D.FileSize(), static_cast<int64_t>(fs::file_size(File)));
  EXPECT_EQ(D.StreamCount(), 2);
}

TEST_F(TFFDecode, ANoFileInputHasSizeZero)
{
  // lavfi is an input device of libavdevice, and the forced format is found by name after the
  // devices are registered.
  ff::avdevice_register_all();
  TCustomDecoder D;
  // The name is a filter graph here, not a path: one second of test pictures, 32 by 24.
  ASSERT_TRUE(D.LoadFile("testsrc=size=32x24:rate=5:duration=1", "-f lavfi")) << D.LastErrMsg();
  EXPECT_EQ(D.FileSize(), 0);
  EXPECT_EQ(D.VideoStreamCount(), 1);
  TVideoStreamInfo V;
  ASSERT_TRUE(D.GetVideoStreamInfo(V));
  EXPECT_EQ(V.Width, 32);
  EXPECT_EQ(V.Height, 24);
}

// ---------------------------------------------------------------------------
// Queries without a file, bad indexes and kinds

// Without the media libraries, opening and attaching refuse at once.
TEST(TFFDecodeWithoutLibraries, LoadAndAttachThrow)
{
  // Outside the TFFDecode fixture, whose SetUp would load the libraries. The closed-state queries
  // after each step also show that the getters work without them.
  TZAVidivir D;
  AVFormatContext Fake{};
  for (int Step = 0; Step < 2; ++Step) {
    try {
      if (Step == 0)
        D.LoadFile("any.mp4");
      else
        D.AttachFormatContext(&Fake);
      // Reached when the call returned normally. Without this line a call that does not throw
      // would pass unnoticed.
      ADD_FAILURE() << "no exception in step " << Step;
    } catch (const std::runtime_error& E) {
      const std::string Text = E.what();
      // rfind with position 0 can match at the start alone, so a result of 0 means "begins with".
      // The library's name between the two checked parts is left open.
      EXPECT_EQ(Text.rfind("Library ", 0), 0u) << Text;
      EXPECT_NE(Text.find(" not loaded."), std::string::npos) << Text;
    }
    ExpectClosed(D);
  }
}

TEST_F(TFFDecode, QueriesBeforeAnyLoad)
{
  TLogCollector Log;
  TLogCapture Capture(Log);
  TZAVidivir D;
  ExpectClosed(D);
  // ReadStartTime has three kinds of value that these tests rely on: INT64_MAX before a load has
  // started reading, 0 after a cancel, and another value once a load has run uncancelled.
  EXPECT_EQ(D.ReadStartTime(), INT64_MAX);

  TFileStreamInfo F;
  // Stale values are put in first, so that the checks tell a record cleared by the failing query
  // from one it left untouched.
  F.Title = "stale";
  F.Year = 1999;
  EXPECT_FALSE(D.GetFileStreamInfo(F));
  ExpectCleared(F);
  EXPECT_EQ(D.LastErrMsg(), "file not loaded.");

  TVideoStreamInfo V;
  V.Width = 7;
  EXPECT_FALSE(D.GetVideoStreamInfo(V));
  ExpectCleared(V);
  TAudioStreamInfo A;
  A.Channels = 7;
  EXPECT_FALSE(D.GetAudioStreamInfo(0, A));
  ExpectCleared(A);
  EXPECT_EQ(D.GetFileName(), "");
  std::string Name = "stale";
  D.GetFormatName(Name);
  EXPECT_EQ(Name, "");
  EXPECT_FALSE(D.IsVideoStream(0));
  EXPECT_EQ(D.LastErrMsg(), "file not loaded.");
  EXPECT_FALSE(D.ReloadFile());

  // Reported as warnings, sent by the component.
  const auto Lines = Log.WaitFor(1, 30s);
  // front() below needs at least one line; on an empty result it would be undefined behaviour, so
  // the test stops here instead.
  ASSERT_FALSE(Lines.empty());
  EXPECT_EQ(Lines.front().Sender, &D);
  EXPECT_EQ(Lines.front().Level, llWarning);
  EXPECT_NE(Lines.front().Msg.find("file not loaded."), std::string::npos);
}

TEST_F(TFFDecode, BadStreamIndexesAndKinds)
{
  TWatchdog Dog(MediaLimit, "bad indexes");
  TZAVidivir D;
  ASSERT_TRUE(D.LoadFile(Folder.Write(TFixtureKind::H264AacMp4).string())) << D.LastErrMsg();
  // The file has streams 0 and 1. Index 2 is the first one past the end, which catches a
  // comparison off by one; the last two rows have a valid index but the wrong kind of stream.
  const struct {
    bool Video;
    int Index;
    const char* Error;
  } Cases[] = {
      {true, 5, "stream index #5 is invalid."},
      {false, 5, "stream index #5 is invalid."},
      {true, 2, "stream index #2 is invalid."},
      {true, 1, "stream #1 is not video stream."},
      {false, 0, "stream #0 is not audio stream."},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Error);
    if (C.Video) {
      TVideoStreamInfo V;
      V.Width = 1;
      EXPECT_FALSE(D.GetVideoStreamInfo(C.Index, V));
      ExpectCleared(V);
    } else {
      TAudioStreamInfo A;
      A.SampleRate = 1;
      EXPECT_FALSE(D.GetAudioStreamInfo(C.Index, A));
      ExpectCleared(A);
    }
    EXPECT_EQ(D.LastErrMsg(), C.Error);
  }
  // IsVideoStream also gives false for an audio stream, so the error text is what shows that the
  // index itself was refused. -1 checks the lower bound and 2 the first index past the end.
  for (int Index : {-1, 2, 100}) {
    EXPECT_FALSE(D.IsVideoStream(Index));
    EXPECT_EQ(D.LastErrMsg(), "stream index #" + std::to_string(Index) + " is invalid.");
  }
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(TFFDecode, FailuresLeaveTheComponentClosed)
{
  TWatchdog Dog(MediaLimit, "failures");
  const fs::path Good = Folder.Write(TFixtureKind::H264AacMp4);
  const fs::path Missing = Folder / "missing.mp4";
  const fs::path Truncated = Folder / "truncated.mp4";
  std::vector<char> Bytes = ReadBytes(Good);
  Bytes.resize(4096); // the index of this file sits at its end
  WriteBytes(Truncated, Bytes);
  const fs::path Noise = Folder / "noise.mp4";
  // A fixed seed gives the same noise in each run, as the standard defines the output of mt19937
  // exactly.
  std::mt19937 Random(12345);
  std::vector<char> NoiseBytes(64 * 1024);
  for (char& B : NoiseBytes)
    B = static_cast<char>(Random());
  WriteBytes(Noise, NoiseBytes);

  // Errors from the option string stand alone, while errors from opening begin with the file's
  // name. An empty Error means that just this name prefix is checked and the library's wording is
  // left open.
  const struct {
    const char* What;
    fs::path File;
    const char* Options;
    std::string Error;
  } Cases[] = {
      {"missing file", Missing, "", Missing.string() + ": No such file or directory"},
      {"unknown format", Good, "-f nosuchfmt", "Unknown input format: nosuchfmt"},
      {"unknown option", Good, "-bogus_option 1", "Option not found"},
      {"missing argument", Good, "-f", "Invalid argument"},
      {"wrong forced format", Folder.Write(TFixtureKind::H264AacMkv), "-f mp4", ""},
      {"truncated file", Truncated, "", Truncated.string() + ": Invalid data found when processing input"},
      {"random bytes", Noise, "", Noise.string() + ": Invalid data found when processing input"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TZAVidivir D;
    // An open file is closed by a failing load.
    ASSERT_TRUE(D.LoadFile(Good.string())) << D.LastErrMsg();
    EXPECT_FALSE(D.LoadFile(C.File.string(), C.Options));
    if (C.Error.empty())
      EXPECT_EQ(D.LastErrMsg().rfind(C.File.string() + ": ", 0), 0u) << D.LastErrMsg();
    else
      EXPECT_EQ(D.LastErrMsg(), C.Error);
    ExpectClosed(D);
    // The forced format has to go with the failed load. If it stayed, the plain load below would
    // still be made to use the format of the failed case.
    EXPECT_EQ(D.ForcedFormat(), nullptr);
    EXPECT_EQ(D.GetFileName(), "");
    // Nothing of the failed attempt carries over into the next load.
    ASSERT_TRUE(D.LoadFile(Good.string())) << D.LastErrMsg();
    EXPECT_EQ(D.StreamCount(), 2);
    EXPECT_EQ(D.LastOptions, "");
  }
}

TEST_F(TFFDecode, AnUnknownFormatOptionIsReportedAndIgnored)
{
  TWatchdog Dog(MediaLimit, "ignored option");
  const fs::path File = Folder.Write(TFixtureKind::H264AacMp4);
  TLogCollector Log;
  TLogCapture Capture(Log);
  TZAVidivir D;
  // The option is known to the libraries, so the parse accepts it, but this demuxer has no use for
  // it. That is reported and the load goes on, unlike an option nobody knows, which fails the
  // load.
  ASSERT_TRUE(D.LoadFile(File.string(), "-video_size 320x240")) << D.LastErrMsg();
  int Reported = 0;
  for (const TCollectedLine& Line : Log.WaitFor(0))
    if (Line.Msg.find("Option video_size not found, ignored.") != std::string::npos) {
      ++Reported;
      EXPECT_EQ(Line.Sender, &D);
      EXPECT_EQ(Line.Level, llError);
    }
  // Exactly one report: an option left over must not be announced again by a later step of the
  // same load.
  EXPECT_EQ(Reported, 1);
  EXPECT_TRUE(Log.Contains("ParseOptions: -video_size 320x240"));
  // The string is kept as given, the ignored option included.
  EXPECT_EQ(D.LastOptions, "-video_size 320x240");
  EXPECT_EQ(D.StreamCount(), 2);
}

TEST_F(TFFDecode, OptionsOfTheOptionString)
{
  TWatchdog Dog(MediaLimit, "options");
  const fs::path File = Folder.Write(TFixtureKind::H264AacMp4);
  const struct {
    const char* Options;
    const char* Forced;
    bool AutoRotate;
    int SwsFlags;
  } Cases[] = {
      {"", nullptr, true, SWS_BICUBIC},
      {"-f mp4", "mp4", true, SWS_BICUBIC},
      {"-noautorotate", nullptr, false, SWS_BICUBIC},
      {"-autorotate -sws_flags bilinear", nullptr, true, SWS_BILINEAR},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Options);
    TZAVidivir D;
    D.SetAutoRotate(C.AutoRotate);
    ASSERT_TRUE(D.LoadFile(File.string(), C.Options)) << D.LastErrMsg();
    EXPECT_EQ(D.LastOptions, C.Options);
    if (C.Forced)
      EXPECT_STREQ(D.ForcedFormat(), C.Forced);
    else
      EXPECT_EQ(D.ForcedFormat(), nullptr);
    EXPECT_EQ(D.AutoRotate(), C.AutoRotate);
    EXPECT_EQ(D.FormatConverter().ScalerFlags(), C.SwsFlags);
    // An empty option string afterwards opens with the defaults.
    ASSERT_TRUE(D.LoadFile(File.string(), ""));
    EXPECT_EQ(D.LastOptions, "");
    EXPECT_EQ(D.ForcedFormat(), nullptr);
  }
  // Only the decoder proper knows the rotation option.
  TCustomDecoder Base;
  TZAVidivir Full;
  // For a name it does not find, FindOption returns a row whose Name is null, not a null pointer,
  // so the result can be dereferenced in both cases.
  EXPECT_EQ(FindOption(Base.OptionTable(), "autorotate")->Name, nullptr);
  EXPECT_STREQ(FindOption(Full.OptionTable(), "autorotate")->Name, "autorotate");
  EXPECT_FALSE(Base.LoadFile(File.string(), "-autorotate"));
}

TEST_F(TFFDecode, ReloadReopensWithTheLastOptions)
{
  TWatchdog Dog(MediaLimit, "reload");
  const fs::path File = Folder.Write(TFixtureKind::H264AacMp4);
  TZAVidivir D;
  ASSERT_TRUE(D.LoadFile(File.string(), "-f mp4"));
  // The caller passes neither name nor options again; the checks below show that both are taken
  // from the load before.
  ASSERT_TRUE(D.ReloadFile()) << D.LastErrMsg();
  EXPECT_NE(D.FormatContext(), nullptr);
  EXPECT_EQ(D.GetFileName(), File.string());
  EXPECT_EQ(D.LastOptions, "-f mp4");
  EXPECT_STREQ(D.ForcedFormat(), "mp4");
  EXPECT_EQ(D.StreamCount(), 2);
  D.CloseFile();
  ExpectClosed(D);
  EXPECT_EQ(D.ForcedFormat(), nullptr);
  // After a close there is no input to reopen, so a reload fails just as it does before the first
  // load.
  EXPECT_FALSE(D.ReloadFile());
}

TEST_F(TFFDecode, HelpEndsTheParseAndListsTheRows)
{
  TWatchdog Dog(MediaLimit, "help");
  TLogCollector Log;
  TLogCapture Capture(Log);
  TZAVidivir D;
  // The name needs no file behind it, because -h makes the load fail in the parse, before anything
  // is opened.
  EXPECT_FALSE(D.LoadFile("unused.mp4", "-h"));
  ExpectClosed(D);
  EXPECT_TRUE(Log.Contains("usage: ZAVidivir.LoadFile(input_file, [options])"));
  // The help joins two sets of rows: -f is known to the base decoder too, while -autorotate
  // belongs to TZAVidivir.
  EXPECT_TRUE(Log.Contains("-f <fmt>            force format"));
  EXPECT_TRUE(Log.Contains("-autorotate         automatically rotate video"));
}

// ---------------------------------------------------------------------------
// Blocking reads: time-out and cancel

TEST_F(TFFDecode, ASilentPeerTimesOut)
{
  TWatchdog Dog(120s, "silent peer");
  TSilentListener Peer;
  TLogCollector Log;
  TLogCapture Capture(Log);
  TZAVidivir D;
  // In milliseconds. The check below asks for 450, leaving 50 ms for differences between clocks,
  // and sets no upper bound that a busy machine could miss.
  D.SetReadTimeout(500);
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_FALSE(D.LoadFile(Peer.Url()));
  const auto Elapsed = std::chrono::steady_clock::now() - Start;
  // Not before its time; a wait without end is the watchdog's.
  EXPECT_GE(Elapsed, 450ms);
  EXPECT_TRUE(Log.Contains("connecting/reading timeout"));
  EXPECT_EQ(D.LastErrMsg().rfind(Peer.Url() + ": ", 0), 0u) << D.LastErrMsg();
  ExpectClosed(D);
}

TEST_F(TFFDecode, AnotherThreadCancelsABlockingOpen)
{
  TWatchdog Dog(30s, "cancel");
  TSilentListener Peer;
  const fs::path File = Folder.Write(TFixtureKind::H264AacMp4);
  TLogCollector Log;
  TLogCapture Capture(Log);
  TZAVidivir D;
  D.SetReadTimeout(0); // no time-out: only the cancel ends the wait
  // Once the open waits: a cancel before the load starts would be taken
  // back by the load.
  std::thread Canceler([&] {
    // ReadStartTime leaves INT64_MAX when the load starts its read clock, so this waits for the
    // load itself and not for a guessed delay.
    while (D.ReadStartTime() == INT64_MAX)
      std::this_thread::sleep_for(1ms);
    D.CancelRead();
  });
  const bool Opened = D.LoadFile(Peer.Url());
  // Joined before the checks: a std::thread that is still joinable when it is destroyed ends the
  // whole program.
  Canceler.join();
  EXPECT_FALSE(Opened);
  EXPECT_TRUE(Log.Contains("connecting/reading canceled"));
  EXPECT_EQ(D.ReadStartTime(), 0);
  ExpectClosed(D);
  // The next load starts afresh.
  ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
  EXPECT_NE(D.ReadStartTime(), 0);
}

// The owner's stop flag: no load clears it, so a stop given before a
// blocking open or during it ends that open alike.
TEST_F(TFFDecode, AStopFlagHoldsAcrossLoads)
{
  TWatchdog Dog(30s, "stop flag");
  TSilentListener Peer;
  const fs::path File = Folder.Write(TFixtureKind::H264AacMp4);
  TZAVidivir D;
  D.SetReadTimeout(0); // no time-out: only the stop ends the wait
  std::atomic<bool> Stop{true};
  // The decoder works with the flag's address, not a copy of its value, so the changes to Stop
  // below take effect without another call.
  D.SetStopFlag(&Stop);
  EXPECT_FALSE(D.LoadFile(File.string()));
  ExpectClosed(D);
  Stop = false;
  // No order is enforced between this thread and the load below. The flag may rise before the open
  // or while it blocks, and the load has to fail either way.
  std::thread Stopper([&] { Stop = true; });
  EXPECT_FALSE(D.LoadFile(Peer.Url()));
  Stopper.join();
  ExpectClosed(D);
  // Stop is declared after D and so is destroyed first. Detaching it lets the next load succeed
  // and leaves D no pointer to a dead flag.
  D.SetStopFlag(nullptr);
  EXPECT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
}

// A cancel stays in force from one blocking step to the next (the probe
// after it starts no fresh time-out) until the next load.
TEST_F(TFFDecode, ACancelStaysUntilTheNextLoad)
{
  TWatchdog Dog(MediaLimit, "cancel before probe");
  const fs::path File = Folder.Write(TFixtureKind::H264AacMp4);
  TZAVidivir D;
  // The handler runs inside LoadFile, after the open and before the probe, which places the cancel
  // exactly between two blocking steps.
  D.OnBeforeFindStreamInfo = [&](TObject*, AVFormatContext*) { D.CancelRead(); };
  // The library may still complete a probe that needs no further reading.
  D.LoadFile(File.string());
  // Still 0: had the probe restarted the read clock, the cancel would be lost and another value
  // would stand here.
  EXPECT_EQ(D.ReadStartTime(), 0);
  // Removed first, because the handler would cancel the next load as well.
  D.OnBeforeFindStreamInfo = nullptr;
  ASSERT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
  EXPECT_NE(D.ReadStartTime(), 0);
}

// ---------------------------------------------------------------------------
// The event before probing

TEST_F(TFFDecode, BeforeFindStreamInfoEvent)
{
  TWatchdog Dog(MediaLimit, "event");
  const fs::path File = Folder.Write(TFixtureKind::H264AacMp4);
  // The three rows are a load on the main thread, a worker whose event is handed to the main
  // thread, and a worker that runs the event itself.
  const struct {
    bool OnWorker;
    bool InMainThread;
    bool ExpectMain;
  } Cases[] = {
      {false, true, true},
      {true, true, true},
      {true, false, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::to_string(C.OnWorker) + "/" + std::to_string(C.InMainThread));
    TZAVidivir D;
    D.TriggerEventInMainThread = C.InMainThread;
    int Calls = 0;
    bool RanOnMain = false;
    TObject* Sender = nullptr;
    AVFormatContext* Seen = nullptr;
    unsigned StreamsSeen = 0;
    D.OnBeforeFindStreamInfo = [&](TObject* ASender, AVFormatContext* AContext) {
      ++Calls;
      RanOnMain = IsMainThread();
      Sender = ASender;
      Seen = AContext;
      StreamsSeen = AContext->nb_streams;
    };
    bool Opened = false;
    if (C.OnWorker) {
      std::atomic<bool> Done{false};
      std::thread Worker([&] {
        Opened = D.LoadFile(File.string());
        Done = true;
      });
      // The main thread has to keep handling queued calls here. In the second case the worker
      // waits for the event to run on the main thread, and a plain join would leave each waiting
      // for the other.
      WaitWithPumping([&] { return Done.load(); });
      Worker.join();
    } else {
      Opened = D.LoadFile(File.string());
    }
    ASSERT_TRUE(Opened) << D.LastErrMsg();
    EXPECT_EQ(Calls, 1);
    EXPECT_EQ(RanOnMain, C.ExpectMain);
    EXPECT_EQ(Sender, &D);
    EXPECT_EQ(Seen, D.FormatContext());
    // The streams are already there before probing, because the MP4 header lists them; a handler
    // can therefore inspect or change them.
    EXPECT_EQ(StreamsSeen, 2u);
  }
}

TEST_F(TFFDecode, AnExceptionFromTheEventFailsTheLoad)
{
  TWatchdog Dog(MediaLimit, "event exception");
  const fs::path File = Folder.Write(TFixtureKind::H264AacMp4);
  TZAVidivir D;
  D.OnBeforeFindStreamInfo = [](TObject*, AVFormatContext*) { throw std::runtime_error("refused by handler"); };
  // The exception does not leave LoadFile. It becomes a failed load with the exception's text, and
  // the forced format given here shows that this is undone too.
  EXPECT_FALSE(D.LoadFile(File.string(), "-f mp4"));
  EXPECT_EQ(D.LastErrMsg(), "refused by handler");
  ExpectClosed(D);
  EXPECT_EQ(D.ForcedFormat(), nullptr);
}

// ---------------------------------------------------------------------------
// Borrowed contexts

TEST_F(TFFDecode, ABorrowedContextOutlivesTheComponent)
{
  TWatchdog Dog(MediaLimit, "borrowed");
  const fs::path File = Folder.Write(TFixtureKind::H264AacMp4);
  const fs::path Other = Folder.Write(TFixtureKind::Mp3Audio);
  std::string Error;
  // Both contexts belong to the test and are declared outside the inner block, so they live longer
  // than the decoder that borrows them.
  TInputContext Borrowed = OpenMediaInput(File.string(), &Error);
  ASSERT_TRUE(Borrowed) << Error;
  TInputContext Second = OpenMediaInput(Other.string(), &Error);
  ASSERT_TRUE(Second) << Error;
  {
    TZAVidivir D;
    D.AttachFormatContext(Borrowed.get());
    EXPECT_EQ(D.FormatContext(), Borrowed.get());
    EXPECT_FALSE(D.OwnsInput());
    EXPECT_EQ(D.StreamCount(), 2);
    EXPECT_EQ(D.FileSize(), static_cast<int64_t>(fs::file_size(File)));
    EXPECT_EQ(D.GetFileName(), File.string());
    TVideoStreamInfo V;
    ASSERT_TRUE(D.GetVideoStreamInfo(V));
    EXPECT_EQ(V.Width, 320);
    // Attaching the same context again changes nothing; reloading leaves a
    // borrowed input alone.
    D.AttachFormatContext(Borrowed.get());
    EXPECT_EQ(D.StreamCount(), 2);
    // Refused because the decoder does not own the input; the context stays attached and usable.
    EXPECT_FALSE(D.ReloadFile());
    EXPECT_EQ(D.FormatContext(), Borrowed.get());
    // Another context replaces it without closing it.
    D.AttachFormatContext(Second.get());
    EXPECT_EQ(D.StreamCount(), 1);
    EXPECT_EQ(D.FirstVideoStreamIndex(), -1);
    D.AttachFormatContext(Borrowed.get());
    // A load forgets the borrowed context and owns its own.
    ASSERT_TRUE(D.LoadFile(Other.string()));
    EXPECT_TRUE(D.OwnsInput());
    // Attaching over a file the decoder opened itself: ownership ends with that file, and the
    // close that follows must leave the borrowed context open.
    D.AttachFormatContext(Borrowed.get());
    EXPECT_FALSE(D.OwnsInput());
    D.CloseFile();
    ExpectClosed(D);
    // Attached once more so that the decoder's destructor runs with a borrowed context, which it
    // must not close.
    D.AttachFormatContext(Borrowed.get());
  }
  // Both are still open and readable.
  for (AVFormatContext* C : {Borrowed.get(), Second.get()}) {
    TPacketPtr Pkt(ff::av_packet_alloc());
    ASSERT_TRUE(Pkt);
    // Reading a packet proves more than a non-null pointer: the demuxer and its input must still
    // work.
    EXPECT_GE(ff::av_read_frame(C, Pkt.get()), 0);
  }
}

TEST_F(TFFDecode, HandBuiltStreamsWithOddValues)
{
  TTestFormatContext Ctx;
  ASSERT_TRUE(Ctx.P);
  // Each stream starts at tick 2000. With 1/1000 that is 2 s, or 2000000 microseconds. The base
  // 5/0 is repaired to 5/5, one second per tick, giving 2000 s; 0/0 becomes 0/1, which makes every
  // time 0.
  const struct {
    AVRational Base;
    AVRational Repaired;
    int64_t StartTime;
  } Cases[] = {
      {{1, 1000}, {1, 1000}, 2000000},
      {{5, 0}, {5, 5}, 2000000000},
      {{0, 0}, {0, 1}, 0},
  };
  for (const auto& C : Cases) {
    AVStream* St = Ctx.AddStream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264);
    ASSERT_TRUE(St);
    St->time_base = C.Base;
    St->start_time = 2000;
    St->codecpar->width = 640;
    St->codecpar->height = 480;
  }
  // Unknown, then invalid aspect ratios.
  Ctx.P->streams[1]->codecpar->sample_aspect_ratio = AVRational{0, 1};
  // A zero denominator is no ratio, so 3/0 must be reported like the unknown 0/1 of stream 1: 0/1
  // as the fraction and -1 as the float.
  Ctx.P->streams[2]->sample_aspect_ratio = AVRational{3, 0};
  Ctx.P->streams[0]->sample_aspect_ratio = AVRational{4, 3};

  TZAVidivir D;
  D.AttachFormatContext(Ctx.P);
  // Attached but without a file behind it, so the size is 0; -1 would mean that nothing is
  // attached.
  EXPECT_EQ(D.FileSize(), 0);
  EXPECT_EQ(D.VideoStreamCount(), 3);
  std::string Name = "stale";
  D.GetFormatName(Name);
  EXPECT_EQ(Name, "");
  int Index = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(Index);
    TVideoStreamInfo V;
    ASSERT_TRUE(D.GetVideoStreamInfo(Index, V)) << D.LastErrMsg();
    const AVStream* St = Ctx.P->streams[Index];
    // Read from the context itself, not from the returned record: the repair changes the borrowed
    // stream in place, so its owner sees the new time base too.
    EXPECT_EQ(St->time_base.num, C.Repaired.num);
    EXPECT_EQ(St->time_base.den, C.Repaired.den);
    EXPECT_EQ(V.StartPTS, 2000);
    EXPECT_EQ(V.StartTime, C.StartTime);
    EXPECT_EQ(V.DurationPTS, AV_NOPTS_VALUE); // the stream has none
    // The missing duration stays AV_NOPTS_VALUE in ticks but is given as -1 in microseconds;
    // rescaling the marker would produce a meaningless number.
    EXPECT_EQ(V.Duration, -1);
    EXPECT_EQ(V.CodecName, "h264(H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10)");
    if (Index == 0) {
      EXPECT_EQ(V.SAR.num, 4);
      EXPECT_EQ(V.SAR.den, 3);
      // 640*4 to 480*3 is 2560 to 1440, which reduces to 16 to 9.
      EXPECT_EQ(V.DAR.num, 16);
      EXPECT_EQ(V.DAR.den, 9);
      EXPECT_FLOAT_EQ(V.DisplayAspectRatio, 16.0f / 9.0f);
    } else {
      EXPECT_EQ(V.SAR.num, 0);
      EXPECT_EQ(V.SAR.den, 1);
      EXPECT_EQ(V.SampleAspectRatio, -1.0f);
      EXPECT_EQ(V.DisplayAspectRatio, -1.0f);
    }
    ++Index;
  }
  // Attaching null is the same as closing, and leaves the hand-built context to the test.
  D.AttachFormatContext(nullptr);
  ExpectClosed(D);
}

// The engine's own demuxers are looked up first, and an open through one
// takes both the context's general options and the demuxer's private ones.
// (The library's mov demuxer stands in for an own one.)
TEST_F(TFFDecode, AForcedOwnDemuxerTakesGeneralAndPrivateOptions)
{
  TWatchdog Dog(MediaLimit, "own demuxer");
  const fs::path File = Folder.Write(TFixtureKind::H264AacMp4);
  const AVInputFormat* Mov = ff::av_find_input_format("mov");
  ASSERT_TRUE(Mov);
  ASSERT_GE(RegisterOwnDemuxer(Mov), 0);
  ASSERT_EQ(FindOwnDemuxer(Mov->name), Mov);
  TLogCollector Log;
  TLogCapture Capture(Log);
  TZAVidivir D;
  // Mov->name is the demuxer's full comma-separated name, so the forced format must be looked up
  // as one whole text. The first three options belong to the general context, ignore_editlist to
  // the demuxer.
  const std::string Options = std::string("-f ") + Mov->name +
                              " -probesize 65536 -fflags +genpts -protocol_whitelist file,pipe -ignore_editlist 1";
  ASSERT_TRUE(D.LoadFile(File.string(), Options)) << D.LastErrMsg();
  AVFormatContext* C = D.FormatContext();
  EXPECT_EQ(C->iformat, Mov);
  EXPECT_EQ(C->probesize, 65536);
  EXPECT_TRUE(C->flags & AVFMT_FLAG_GENPTS);
  EXPECT_STREQ(C->protocol_whitelist, "file,pipe");
  int64_t IgnoreEditList = 0;
  // Private options live in priv_data, not in the context's own fields, hence the query by name.
  ASSERT_GE(ff::av_opt_get_int(C->priv_data, "ignore_editlist", 0, &IgnoreEditList), 0);
  EXPECT_EQ(IgnoreEditList, 1);
  EXPECT_FALSE(Log.Contains("not found, ignored")) << ::testing::PrintToString(Log.Texts());
  EXPECT_EQ(D.StreamCount(), 2);
  D.CloseFile();
  ExpectClosed(D);
}

// A cancel issued while LoadFile still parses its options holds for the open.
TEST_F(TFFDecode, ACancelDuringTheOptionParseIsKept)
{
  TWatchdog Dog(MediaLimit, "cancel during parse");
  const fs::path File = Folder.Write(TFixtureKind::H264AacMp4);
  TLogCollector Log;
  TLogCapture Capture(Log);
  TZAVidivir D;
  D.SetReadTimeout(0);
  // Replaces the collector's handler to use the parse's own log line as the moment for the cancel.
  // Each line is still passed on to the collector, with a fixed sender and level, as just the
  // texts are checked.
  LogWorker().SetOnLog([&](TObject*, uint32_t, TLogLevel, const std::string& Msg) {
    if (Msg.find("ParseOptions: ") != std::string::npos)
      D.CancelRead();
    Log.Handler()(nullptr, 0, llInfo, Msg);
  });
  EXPECT_FALSE(D.LoadFile(File.string(), "-f mp4"));
  EXPECT_EQ(D.ReadStartTime(), 0);
  EXPECT_TRUE(Log.Contains("connecting/reading canceled"));
  ExpectClosed(D);
  // A cancel before a load is cleared by that load.
  LogWorker().SetOnLog(Log.Handler());
  // The opposite order to the cancel above: this one comes before LoadFile is entered, and the
  // load must succeed.
  D.CancelRead();
  ASSERT_TRUE(D.LoadFile(File.string(), "-f mp4")) << D.LastErrMsg();
  EXPECT_NE(D.ReadStartTime(), 0);
}

// Texts of one parse that pile up are joined by CR LF.
TEST_F(TFFDecode, ParseTextsAreJoinedByCrLf)
{
  TWatchdog Dog(MediaLimit, "joined texts");
  TLogCollector Log;
  TLogCapture Capture(Log);
  TZAVidivir D;
  // A handler that queries the closed component leaves a text of its own
  // before the parse fails.
  LogWorker().SetOnLog([&](TObject* Sender, uint32_t, TLogLevel Level, const std::string& Msg) {
    // The empty check lets the handler add its text once, at the first error line. GetFileName on
    // the closed decoder is used for its side effect, the text "file not loaded.".
    if (Level <= llError && D.LastErrMsg().empty())
      D.GetFileName();
    Log.Handler()(Sender, 0, Level, Msg);
  });
  EXPECT_FALSE(D.ParseOptions("-nosuchoption 1"));
  const std::string Text = D.LastErrMsg();
  ASSERT_EQ(Text.rfind("file not loaded.\r\n", 0), 0u) << Text;
  EXPECT_GT(Text.size(), std::string("file not loaded.\r\n").size());
  // The first LF must be the one that follows the first CR: here CR is at 16 and LF at 17. A bare
  // LF before it, or no CR LF at all, would break the equality.
  EXPECT_EQ(Text.find('\n'), Text.find("\r\n") + 1);
}
