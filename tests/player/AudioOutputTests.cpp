/*
 * Runs the player's audio output against SDL's disk and dummy drivers and checks the samples, the
 * clock, the hook and the choice of device format. Play opens a device, lets a feeder fill the
 * sample queue, waits until the sound has been written out and reads the raw file back; the tests
 * compare it with a tone converted separately or measure its frequency. Other tests call the
 * callback, the hook or the decoder directly on a hand-filled stream state. The library entry
 * points are process-wide pointers, so a test that swaps one does so after Init and puts it back.
 */
#include "LogCollector.h"
#include "PlayerTestSupport.h"
#include "TempDir.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

using namespace std::chrono_literals;

namespace {

constexpr int Rate = 48000;

template <class TPredicate>
bool PollUntil(TPredicate Done, std::chrono::milliseconds Limit = 30s)
{
  const auto Until = std::chrono::steady_clock::now() + Limit;
  while (!Done()) {
    // The condition is tested before the time, so one that already holds succeeds even with a
    // limit of zero.
    if (std::chrono::steady_clock::now() > Until)
      return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Puts itself between the device and the player's callback to see when the
// last sample has been handed to the device and the device has taken it: a
// callback that found the queue already drained ends on silence, and the
// device thread calls back again only once it has written that buffer out.
class TDeliveryWatch {
public:
  // Must be built before AudioOpen, or the device gets the player's callback directly. Current is
  // set before the pointer is swapped because Open reads it.
  TDeliveryWatch()
  {
    Current = this;
    FRealOpen = sdl::SDL_OpenAudioDevice;
    sdl::SDL_OpenAudioDevice = Open;
  }
  // The device has to be closed by now: its thread reaches this object through Current, which
  // becomes null here.
  ~TDeliveryWatch()
  {
    sdl::SDL_OpenAudioDevice = FRealOpen;
    Current = nullptr;
  }
  TDeliveryWatch(const TDeliveryWatch&) = delete;
  TDeliveryWatch& operator=(const TDeliveryWatch&) = delete;

  bool WaitUntilDelivered(std::chrono::milliseconds Limit = 30s)
  {
    std::unique_lock Lock(FLock);
    // The predicate is checked under the lock before waiting, so a delivery signalled earlier is
    // not missed.
    return FCond.wait_for(Lock, Limit, [this] { return FDelivered; });
  }

private:
  static SDL_AudioDeviceID SDLCALL Open(const char* Device, int IsCapture, const SDL_AudioSpec* Desired,
                                        SDL_AudioSpec* Obtained, int AllowedChanges)
  {
    // Desired is const, so the callback is replaced in a copy. The user data stays as it was,
    // which is why Callback can still read the stream state from Opaque.
    SDL_AudioSpec Spec = *Desired;
    if (Spec.callback == SdlAudioCallback)
      Spec.callback = Callback;
    return Current->FRealOpen(Device, IsCapture, &Spec, Obtained, AllowedChanges);
  }

  static void SDLCALL Callback(void* Opaque, Uint8* Stream, int Len)
  {
    TDeliveryWatch* Self = Current;
    auto* Is = static_cast<TStreamState*>(Opaque);
    // This needs two calls: one that ends on silence sets the flag, and the next one proves that
    // the silent buffer, and so the sound before it, was written.
    if (Self->FEndedOnSilence) {
      std::lock_guard Lock(Self->FLock);
      Self->FDelivered = true;
      Self->FCond.notify_all();
    }
    // Sampled before the real callback runs. That call may take the last frame and leave the queue
    // empty while its buffer still carries sound, so looking afterwards would report the end too
    // early.
    const bool Drained = Is->Audioq.Finished && Is->Sampq.Remaining() == 0;
    SdlAudioCallback(Opaque, Stream, Len);
    // An empty queue is not enough: while AudioBuf is set, part of a converted chunk may still be
    // waiting for the next call.
    if (Drained && !Is->AudioBuf)
      Self->FEndedOnSilence = true;
  }

  // The callback's one opaque argument is taken by the stream state, so the watch is found through
  // this static. Two watches must not exist at once.
  static inline TDeliveryWatch* Current = nullptr;
  decltype(sdl::SDL_OpenAudioDevice) FRealOpen = nullptr;
  bool FEndedOnSilence = false; // the device thread's own
  std::mutex FLock;
  std::condition_variable FCond;
  bool FDelivered = false;
};

struct TPlayOptions {
  int Volume = 128;
  bool Mute = false;
  int SyncType = AV_SYNC_AUDIO_MASTER;
  // Applied to the external clock, so the speed test pairs it with AV_SYNC_EXTERNAL_CLOCK.
  double Speed = 1.0;
  bool SoundTouch = true;
  double Seconds = 0.5;
  double ToneHz = 440.0;
};

struct TPlayResult {
  std::vector<int16_t> Written; // interleaved stereo
  int Hooks = 0;
  // Starts as "no timestamp", so a test can tell when the hook never delivered a real one.
  int64_t LastHookPts = AV_NOPTS_VALUE;
  double ClockPts = NAN; // the audio clock as last set by the callback
  bool SoundTouchMade = false;
};

class AudioOutputTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    LoadTestLibraries(PlayerLibs);
    FFLoader().LoadLibrary(liSoundTouch);
    SDLLoader().RefreshLists();
    // SDL's disk driver reads this variable when it opens a device, so it must be set before Play.
    // The temporary directory keeps the output of different tests apart.
    setenv("SDL_DISKAUDIOFILE", (Temp / "device.raw").c_str(), 1);
  }

  TPlayResult Play(const TPlayOptions& O)
  {
    TWatchdog Dog(60s, "AudioOutputTest::Play");
    TPlayResult R;
    TTestPlayer Player;
    Player.AudioVolume = O.Volume;
    Player.Mute = O.Mute;
    Player.AudioHook = true;
    Player.SoundTouchEnabled = O.SoundTouch;
    Player.SetOnAudioHook([&R](TObject*, int64_t Pts, uint8_t*, int, int, int) {
      R.Hooks++;
      R.LastHookPts = Pts;
    });
    EXPECT_TRUE(SDLLoader().Init(&Player, "disk", true, "offscreen")) << SDLLoader().LastError();
    TDeliveryWatch Delivery; // after Init, which binds the device calls
    auto Is = MakeAudioState(&Player);
    Is->AvSyncType = O.SyncType;
    SetClockSpeedDirect(Is->Extclk, O.Speed);
    AVChannelLayout Wanted{};
    ff::av_channel_layout_default(&Wanted, 2);
    const int HwBufSize = AudioOpen(&Player, Is.get(), &Wanted, Rate, &Is->AudioTgt);
    ff::av_channel_layout_uninit(&Wanted);
    EXPECT_GT(HwBufSize, 0);
    // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value,
    // hence the explicit return.
    if (HwBufSize <= 0)
      return R;
    Is->AudioHwBufSize = HwBufSize;
    EXPECT_EQ(Is->AudioSrc.Assign(Is->AudioTgt), 0);
    // Chosen so that the coefficient raised to AUDIO_DIFF_AVG_NB is 0.01: a difference that many
    // steps old keeps one percent of its weight. With 20 steps it would be about 0.794.
    Is->AudioDiffAvgCoef = std::exp(std::log(0.01) / AUDIO_DIFF_AVG_NB);
    // The length of one device buffer in seconds: 8192 bytes at 192000 bytes per second give about
    // 0.043.
    Is->AudioDiffThreshold = static_cast<double>(HwBufSize) / Is->AudioTgt.BytesPerSec;
    Is->Audioq.Start();
    {
      TToneFeeder Feeder(Is.get(), AV_SAMPLE_FMT_FLTP, Rate, 2, static_cast<int64_t>(O.Seconds * Rate), O.ToneHz);
      // Start with a full queue, so that a busy machine leaves no gap.
      EXPECT_TRUE(PollUntil([&] { return Is->Sampq.Size >= Is->Sampq.MaxSize || Is->Audioq.Finished; }))
          << "the feeder never filled the queue";
      // SDL opens a device paused, so the callback first runs here, with the queue already filled.
      sdl::SDL_PauseAudioDevice(Player.AudioDeviceID, 0);
      EXPECT_TRUE(Delivery.WaitUntilDelivered()) << "the last samples never reached the device";
      // The queues are shut down and waiters signalled before the device closes and before the
      // feeder is destroyed at the end of this block.
      Is->Audioq.Abort();
      Is->Sampq.Signal();
      // Closing waits for the device thread to end and closes the output file, so the stream state
      // and the file can be read below without a race.
      sdl::SDL_CloseAudioDevice(Player.AudioDeviceID);
      Player.AudioDeviceID = 0;
    }
    R.ClockPts = Is->Audclk.Values().Pts;
    R.SoundTouchMade = Is->SoundTouch != nullptr;
    std::ifstream In(Temp / "device.raw", std::ios::binary);
    std::vector<char> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    // Two bytes make one sample. An odd last byte is dropped, and the copy below uses the rounded
    // size so that it stays inside the vector.
    R.Written.resize(Bytes.size() / 2);
    std::memcpy(R.Written.data(), Bytes.data(), R.Written.size() * 2);
    return R;
  }

  TTempDir Temp;
};

// The tone converted to interleaved S16 by the library on its own.
std::vector<int16_t> ConvertedTone(double Seconds, double Hz)
{
  const int Samples = static_cast<int>(Seconds * Rate);
  TFramePtr F = MakeToneFrame(AV_SAMPLE_FMT_FLTP, Rate, 2, Samples, 0, Hz);
  SwrContext* Raw = nullptr;
  AVChannelLayout Stereo{};
  ff::av_channel_layout_default(&Stereo, 2);
  // Rate and layout are the same on both sides and just the sample format changes, so the
  // converter holds nothing back and returns as many frames as it was given.
  EXPECT_EQ(ff::swr_alloc_set_opts2(&Raw, &Stereo, AV_SAMPLE_FMT_S16, Rate, &Stereo, AV_SAMPLE_FMT_FLTP, Rate, 0,
                                    nullptr),
            0);
  TSwrContextPtr Swr(Raw);
  EXPECT_EQ(ff::swr_init(Swr.get()), 0);
  std::vector<int16_t> Out(static_cast<size_t>(Samples) * 2);
  // Interleaved output has a single plane, so one pointer is enough for both channels.
  uint8_t* OutPlanes[1] = {reinterpret_cast<uint8_t*>(Out.data())};
  EXPECT_EQ(ff::swr_convert(Swr.get(), OutPlanes, Samples, const_cast<const uint8_t**>(F->extended_data), Samples),
            Samples);
  return Out;
}

// Returns a sample index, not a frame index, and the size when everything is zero, which the mute
// test uses as its check for silence. Aligning a recording this way relies on the tone itself
// beginning with a non-zero sample.
size_t FirstNonZero(const std::vector<int16_t>& V)
{
  for (size_t I = 0; I < V.size(); I++)
    if (V[I] != 0)
      return I;
  return V.size();
}

// Frequency of the first channel from its zero crossings, counted inside
// the sounding stretches only (a busy machine may leave silent gaps where
// the queue ran dry).
double DominantFrequency(const std::vector<int16_t>& Stereo, size_t* SoundingFrames = nullptr)
{
  const size_t Frames = Stereo.size() / 2;
  int Crossings = 0;
  size_t Sounding = 0;
  size_t I = 0;
  while (I < Frames) {
    while (I < Frames && Stereo[I * 2] == 0)
      I++;
    const size_t Start = I;
    size_t Zeros = 0;
    while (I < Frames && Zeros < 16) {
      Zeros = Stereo[I * 2] == 0 ? Zeros + 1 : 0;
      I++;
    }
    const size_t End = I - Zeros;
    if (End - Start < 512)
      continue;
    // The edges of a stretch may be ramps: leave 64 samples each side.
    for (size_t K = Start + 65; K < End - 64; K++)
      if ((Stereo[(K - 1) * 2] < 0) != (Stereo[K * 2] < 0))
        Crossings++;
    // Matches the number of pairs the loop compared: a stretch from 100 to 1100 runs K from 165 to
    // 1035, which is 871, or 1000 minus 129.
    Sounding += End - Start - 129;
  }
  if (SoundingFrames)
    *SoundingFrames = Sounding;
  // A tone crosses zero twice per cycle. With 36 crossings in 871 frames this gives 18 cycles in
  // about 0.0181 s, or some 992 Hz. With no usable stretch the result is 0, not a division by
  // zero.
  return Sounding ? Crossings / 2.0 / (static_cast<double>(Sounding) / Rate) : 0.0;
}

// Device slots that refuse some channel counts.
std::vector<int> Tried;
// The highest channel count RefusingOpen lets through; 0 refuses every real request.
int MaxChannels = 2;
decltype(sdl::SDL_OpenAudioDevice) RealOpen = nullptr;
// Notes the count before deciding, so Tried holds refused attempts too, in order. Returning 0 is
// SDL's sign for a failed open. RealOpen must be set before this is installed.
SDL_AudioDeviceID SDLCALL RefusingOpen(const char* Device, int IsCapture, const SDL_AudioSpec* Desired,
                                       SDL_AudioSpec* Obtained, int AllowedChanges)
{
  Tried.push_back(Desired->channels);
  if (Desired->channels > MaxChannels)
    return 0;
  return RealOpen(Device, IsCapture, Desired, Obtained, AllowedChanges);
}

} // namespace

TEST_F(AudioOutputTest, FullVolumeWritesTheConvertedSamples)
{
  const TPlayResult R = Play({});
  const std::vector<int16_t> Expected = ConvertedTone(0.5, 440.0);
  const size_t Start = FirstNonZero(R.Written);
  // This form of std::mismatch does not check the end of the second range, so the recording must
  // be long enough before it runs.
  ASSERT_GE(R.Written.size(), Start + Expected.size());
  const auto Mismatch = std::mismatch(Expected.begin(), Expected.end(), R.Written.begin() + static_cast<long>(Start));
  EXPECT_EQ(Mismatch.first, Expected.end()) << "first difference at sample " << (Mismatch.first - Expected.begin())
                                            << ": " << *Mismatch.first << " written " << *Mismatch.second;
  EXPECT_GT(R.Hooks, 0);
  // The end of the tone minus what was still in the device's buffers.
  EXPECT_GT(R.ClockPts, 0.3);
  EXPECT_LT(R.ClockPts, 0.5);
}

TEST_F(AudioOutputTest, VolumeZeroAndMuteAreSilentButTheClockAndHookRun)
{
  for (const bool Mute : {false, true}) {
    TPlayOptions O;
    // One round has zero volume without mute, the other full volume with mute, so each setting has
    // to silence the output by itself.
    O.Volume = Mute ? 128 : 0;
    O.Mute = Mute;
    const TPlayResult R = Play(O);
    // An empty file would also pass the silence check below, as both sides would be 0.
    EXPECT_GT(R.Written.size(), 0u);
    EXPECT_EQ(FirstNonZero(R.Written), R.Written.size()) << "mute " << Mute;
    EXPECT_GT(R.Hooks, 5) << "mute " << Mute;
    EXPECT_NE(R.LastHookPts, AV_NOPTS_VALUE);
    EXPECT_GT(R.ClockPts, 0.3) << "mute " << Mute;
  }
}

TEST_F(AudioOutputTest, HalfVolumeMixes)
{
  TPlayOptions O;
  O.Volume = 64;
  const TPlayResult R = Play(O);
  const std::vector<int16_t> Full = ConvertedTone(0.5, 440.0);
  const size_t Start = FirstNonZero(R.Written);
  ASSERT_GE(R.Written.size(), Start + 1000);
  // 64 of 128 is half: a sample of 1001 should come out near 500, and the margin of 2 allows for
  // rounding.
  for (size_t I = 0; I < 1000; I++)
    ASSERT_NEAR(R.Written[Start + I], Full[I] / 2, 2) << I;
}

TEST_F(AudioOutputTest, SpeedThreeKeepsThePitchWithSoundTouchAndRaisesItWithout)
{
  if (!st::soundtouch_putSamples_i16)
    GTEST_SKIP() << "SoundTouch with 16-bit entry points not loaded";
  for (const bool UseSoundTouch : {true, false}) {
    TPlayOptions O;
    O.SyncType = AV_SYNC_EXTERNAL_CLOCK;
    O.Speed = 3.0;
    O.Seconds = 1.5;
    O.ToneHz = 1000.0;
    O.SoundTouch = UseSoundTouch;
    const TPlayResult R = Play(O);
    size_t Sounding = 0;
    const double Hz = DominantFrequency(R.Written, &Sounding);
    EXPECT_EQ(R.SoundTouchMade, UseSoundTouch);
    // Changing the tempo leaves the tone at 1000 Hz. Resampling instead squeezes three seconds
    // into one, which triples it to 3000 Hz.
    if (UseSoundTouch)
      EXPECT_NEAR(Hz, 1000.0, 60.0);
    else
      EXPECT_NEAR(Hz, 3000.0, 150.0);
    // About a third of the samples reach the device either way.
    EXPECT_LT(Sounding, static_cast<size_t>(1.5 * Rate * 0.5));
    // 1.5 s are 72000 frames, a third of which is 24000. The limits of 14400 and 36000 leave room
    // for the trimmed edges and for speed adjustment.
    EXPECT_GT(Sounding, static_cast<size_t>(1.5 * Rate * 0.2));
  }
}

TEST_F(AudioOutputTest, DeviceOpenFallsBackThroughTheChannelTable)
{
  TLogCollector Log;
  TLogCapture Capture(Log, llWarning);
  TTestPlayer Player;
  ASSERT_TRUE(SDLLoader().Init(&Player, "dummy", true, "offscreen")) << SDLLoader().LastError();
  RealOpen = sdl::SDL_OpenAudioDevice;
  // Keep to EXPECT from here until the pointer is restored: a failing ASSERT would leave the test
  // with RefusingOpen still installed for the tests that follow.
  sdl::SDL_OpenAudioDevice = RefusingOpen;
  Tried.clear(); // a repeated run starts afresh
  auto Is = MakeAudioState(&Player);

  AVChannelLayout Wanted{};
  ff::av_channel_layout_default(&Wanted, 6);
  MaxChannels = 2;
  const int Size = AudioOpen(&Player, Is.get(), &Wanted, Rate, &Is->AudioTgt);
  EXPECT_GT(Size, 0);
  // 6 and 4 exceed the limit of 2 and are refused; the third attempt is accepted and ends the
  // search.
  EXPECT_EQ(Tried, (std::vector<int>{6, 4, 2}));
  EXPECT_EQ(Is->AudioTgt.ChLayout.nb_channels, 2);
  EXPECT_EQ(Is->AudioTgt.Fmt, AV_SAMPLE_FMT_S16);
  // Two channels of two bytes each.
  EXPECT_EQ(Is->AudioTgt.FrameSize, 4);
  EXPECT_EQ(Is->AudioTgt.BytesPerSec, Is->AudioTgt.Freq * 4);
  EXPECT_TRUE(Log.Contains("SDL_OpenAudio (6 channels, 48000 Hz)"));
  sdl::SDL_CloseAudioDevice(Player.AudioDeviceID);

  // Nothing accepted: every count at 48000, then at 44100, then give up.
  Tried.clear();
  MaxChannels = 0;
  ff::av_channel_layout_uninit(&Wanted);
  ff::av_channel_layout_default(&Wanted, 2);
  EXPECT_EQ(AudioOpen(&Player, Is.get(), &Wanted, Rate, &Is->AudioTgt), -1);
  EXPECT_EQ(Tried, (std::vector<int>{2, 1, 2, 1}));
  EXPECT_TRUE(Log.Contains("No more combinations to try, audio open failed"));

  // A rate of zero must be turned down with its own message.
  EXPECT_EQ(AudioOpen(&Player, Is.get(), &Wanted, 0, &Is->AudioTgt), -1);
  EXPECT_TRUE(Log.Contains("Invalid sample rate or channel count!"));
  ff::av_channel_layout_uninit(&Wanted);
  sdl::SDL_OpenAudioDevice = RealOpen;
}

TEST_F(AudioOutputTest, ClosingStreamGetsSilenceAndHookWithoutTimestamp)
{
  TTestPlayer Player;
  auto Is = MakeAudioState(&Player);
  Is->AudioTgt.FrameSize = 4;
  Is->AudioTgt.BytesPerSec = Rate * 4;
  Is->AudioTgt.Freq = Rate;
  ff::av_channel_layout_default(&Is->AudioTgt.ChLayout, 2);
  Is->AudioHwBufSize = 4096;
  // Aborted queue: the callback stops at once, but leaves silence behind.
  std::vector<uint8_t> Buffer(4096, 0xAA);
  // The buffer is filled with 0xAA beforehand, so zeros afterwards prove that the callback wrote
  // the silence itself.
  SdlAudioCallback(Is.get(), Buffer.data(), static_cast<int>(Buffer.size()));
  EXPECT_TRUE(std::all_of(Buffer.begin(), Buffer.end(), [](uint8_t B) { return B == 0; }));

  // A chunk without a timestamp reaches the hook as "no timestamp".
  Player.AudioHook = true;
  int64_t Pts = 0;
  Player.SetOnAudioHook([&](TObject*, int64_t APts, uint8_t*, int, int ARate, int AChannels) {
    Pts = APts;
    EXPECT_EQ(ARate, Rate);
    EXPECT_EQ(AChannels, 2);
  });
  DoAudioHook(&Player, Is.get(), Buffer.data(), 16, NAN);
  EXPECT_EQ(Pts, AV_NOPTS_VALUE);
  Is->InputStartTime = 1000000;
  DoAudioHook(&Player, Is.get(), Buffer.data(), 16, 2.5);
  // 2.5 s is 2500000 microseconds; less the start time of 1000000 that leaves 1500000.
  EXPECT_EQ(Pts, 1500000);
}

TEST_F(AudioOutputTest, SoundTouchUsableNeedsTheSwitchAndTheSixteenBitCalls)
{
  TTestPlayer Player;
  if (!FFLoader().IsLoaded(liSoundTouch))
    GTEST_SKIP() << "SoundTouch not loaded";
  EXPECT_EQ(SoundTouchUsable(&Player, 2), st::soundtouch_putSamples_i16 != nullptr);
  Player.SoundTouchEnabled = false;
  EXPECT_FALSE(SoundTouchUsable(&Player, 2));
  Player.SoundTouchEnabled = true;
  const auto Saved = st::soundtouch_receiveSamples_i16;
  // Takes away one of the 16-bit calls while the others stay, to show that a partly bound library
  // counts as unusable. The pointer is process-wide and is put back below.
  st::soundtouch_receiveSamples_i16 = nullptr;
  EXPECT_FALSE(SoundTouchUsable(&Player, 2));
  st::soundtouch_receiveSamples_i16 = Saved;
}

// SoundTouch keeps samples inside: what it holds from before a seek, or
// from before the tempo stage went out of use, must not come out after it.
TEST_F(AudioOutputTest, SoundTouchHoldsNothingOverASeekOrAPauseOfTheTempoStage)
{
  if (!st::soundtouch_putSamples_i16)
    GTEST_SKIP() << "SoundTouch with 16-bit entry points not loaded";
  TWatchdog Dog(60s, "SoundTouchHoldsNothingOverASeekOrAPauseOfTheTempoStage");
  enum class TBreak { Seek, NormalSpeed };
  for (const TBreak Break : {TBreak::Seek, TBreak::NormalSpeed}) {
    SCOPED_TRACE(Break == TBreak::Seek ? "seek" : "normal speed");
    TTestPlayer Player;
    Player.SoundTouchEnabled = true;
    auto Is = MakeAudioState(&Player);
    Is->AvSyncType = AV_SYNC_EXTERNAL_CLOCK;
    // No device is opened in this test, so the format AudioOpen would fill in is set by hand.
    Is->AudioTgt.Freq = Rate;
    Is->AudioTgt.Fmt = AV_SAMPLE_FMT_S16;
    ff::av_channel_layout_default(&Is->AudioTgt.ChLayout, 2);
    Is->AudioTgt.FrameSize = 4;
    Is->AudioTgt.BytesPerSec = Rate * 4;
    Is->AudioHwBufSize = 8192;
    ASSERT_EQ(Is->AudioSrc.Assign(Is->AudioTgt), 0);
    Is->Audioq.Start();
    int64_t First = 0;
    // One frame in, one chunk out; true when the chunk had sound.
    auto Decode = [&](double Hz) {
      TFramePtr F = MakeToneFrame(AV_SAMPLE_FMT_S16, Rate, 2, 1024, First, Hz);
      // Clears the samples outright, so that any sound in the output must come from what was held
      // earlier.
      if (Hz == 0)
        std::memset(F->data[0], 0, 1024 * 4);
      TQueuedFrame* Af = Is->Sampq.PeekWritable();
      EXPECT_NE(Af, nullptr);
      Af->Pts = static_cast<double>(First) / Rate;
      // Stamped with the current serial, so frames made after the flush count as belonging to the
      // new position.
      Af->Serial = Is->Audioq.Serial;
      Af->Duration = 1024.0 / Rate;
      ff::av_frame_move_ref(Af->Frame.get(), F.get());
      Is->Sampq.Push();
      First += 1024;
      // Set by hand because AudioDecodeFrame is called here without the device callback.
      Player.AudioCallbackTime = ff::av_gettime_relative();
      const int Size = AudioDecodeFrame(Is.get(), nullptr, &Player);
      // No output counts as no sound, as can happen while SoundTouch is still gathering input.
      if (Size <= 0)
        return false;
      const auto* S = reinterpret_cast<const int16_t*>(Is->AudioBuf);
      return std::any_of(S, S + Size / 2, [](int16_t V) { return V != 0; });
    };
    SetClockSpeedDirect(Is->Extclk, 2.0);
    int Sounding = 0;
    for (int I = 0; I < 20; I++)
      Sounding += Decode(1000.0);
    // Proves that the tone went through the tempo stage first; without it the silence checked
    // later would mean nothing.
    ASSERT_GT(Sounding, 0);
    ASSERT_NE(Is->SoundTouch, nullptr);
    if (Break == TBreak::Seek) {
      Is->Audioq.Flush();
    } else {
      // Speed 1.0 takes the tempo stage out of use for five silent frames. Going back to 2.0
      // brings it in again, and that is when old tone would surface.
      SetClockSpeedDirect(Is->Extclk, 1.0);
      for (int I = 0; I < 5; I++)
        EXPECT_FALSE(Decode(0));
      SetClockSpeedDirect(Is->Extclk, 2.0);
    }
    // Only silence goes in from here on.
    for (int I = 0; I < 20; I++)
      EXPECT_FALSE(Decode(0)) << "chunk " << I;
    Is->Audioq.Abort();
  }
}
