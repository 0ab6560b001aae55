// Media fixtures written at test time through the engine's bound FFmpeg
// functions, and their reader.
//
// Every picture carries its frame number as a grid of 8 x 6 large black and
// white cells: a marker row on top and at the bottom, 16 bits of the number
// (most significant first) in rows 1-2 and their complement in rows 3-4. The
// cells survive lossy coding, scaling, padding with a dark colour and
// rotation by multiples of 90 degrees, so a test can tell exactly which
// source frames an output holds. The sound is a sine tone.
//
// The media libraries must be loaded first (LoadTestLibraries()).
#pragma once

#include "TempDir.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/rational.h>
}

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct TFixtureRecipe {
  std::string Name = "fixture"; // file name stem
  std::string Extension = "mp4";
  std::string Format = "mp4";   // muxer short name
  std::string VideoEncoder;     // encoder name; empty: no video
  std::string AudioEncoder;     // encoder name; empty: no audio
  int Width = 320;
  int Height = 240;
  AVRational FrameRate{25, 1};
  double Seconds = 2.0; // length of both streams
  // Every picture's time in milliseconds from StartSeconds, on a 1/1000
  // time base, as phones and screen recorders write a variable frame rate;
  // FrameRate is then only the rate the stream states. Empty: the pictures
  // follow FrameRate's grid.
  std::vector<int64_t> PictureTimesMs;
  int Gop = 12;
  int BFrames = 0;
  // Every this many pictures one is sent as a key frame whatever the
  // encoder's own choice (a picture type of I); 0: none. With libx264's
  // "forced-idr" it is an IDR picture, between open groups' recovery points.
  int ForcedKeyEvery = 0;
  // Pictures coded as interlaced, top field first (as standard-definition
  // TV sends them): the encoder's interlaced coding, every frame flagged so.
  bool Interlaced = false;
  // Pictures (by number) that are never encoded: their numbers and times
  // stay unused, as a capture that dropped them leaves them. An AVI writer
  // stores an empty chunk in their place.
  std::vector<int> DroppedPictures;
  // Display rotation in degrees clockwise (as a phone's "rotate" tag), put
  // into the video stream's display matrix; none when empty.
  std::optional<double> Rotation;
  double StartSeconds = 0.0; // timestamp of the first picture and sample
  double AudioLeadSeconds = 0.0; // the sound starts this much before the first picture
  double AudioTailSeconds = 0.0; // the sound lasts this much past the last picture
  // The sound is the file's first stream: a fragmented MP4 (movflags
  // frag_keyframe) then stores each fragment's sound before its pictures.
  bool SoundFirst = false;
  // Pictures of one colour (Y, U, V at limited-range BT.601 levels) instead
  // of the frame pattern; red is {81, 90, 240}.
  std::optional<std::array<uint8_t, 3>> SolidYuv;
  int SampleRate = 48000;
  int Channels = 2;
  // A channel layout as the library writes one ("FL+FR+LFE+BC"); it takes
  // the place of Channels when set.
  std::string ChannelLayout;
  // A text subtitle stream after the others, written without an encoder:
  // one cue ("Cue N") every SubtitleEverySeconds from the first picture,
  // each shown for half that time; its codec's name ("subrip", "webvtt").
  std::string SubtitleCodec;
  double SubtitleEverySeconds = 1.0;
  double ToneHz = 440.0;
  // Encoder private options (for example the preset); format options.
  std::vector<std::pair<std::string, std::string>> VideoOptions;
  std::vector<std::pair<std::string, std::string>> AudioOptions;
  std::vector<std::pair<std::string, std::string>> FormatOptions;

  int FrameCount() const;
  int64_t SampleCount() const;
  // A fragmented MP4 that stores each fragment's sound before its pictures
  // (its format options are replaced).
  void MakeFragmentedSoundFirst()
  {
    SoundFirst = true;
    FormatOptions = {{"movflags", "frag_keyframe+empty_moov+default_base_moof"}};
  }
  std::string FileName() const { return Name + "." + Extension; }
};

enum class TFixtureKind {
  H264AacMp4,   // libx264 with B-frames, AAC
  H264AacMkv,   // the same in Matroska
  Mpeg4Mp3Avi,  // mpeg4, libmp3lame
  Vp9OpusWebm,  // libvpx-vp9, libopus
  Mp3Audio,     // libmp3lame only
  H264Rotated90, // MP4 whose display matrix turns the picture 90 degrees clockwise
  H264LateStart, // Matroska whose timestamps start at 10 s
  // MPEG-TS (no index: seeks land on any packet), key frames exactly every
  // 2 s (every 50 pictures) unless said otherwise.
  H264AacTs,       // libx264 with B-frames, AAC
  H264Mp3TsLate,   // libx264 without B-frames, libmp3lame; timestamps start at 3600 s
  H264TsSparseKeys, // libx264 with B-frames, AAC; key frames every 10 s
  // Open groups, 4 s: the B-frames stored after a key frame are shown
  // before it and refer to the group before it.
  H264AacTsOpenGop,  // as H264AacTs; its later key frames are no IDR pictures
  Mpeg2Mp2TsOpenGop, // mpeg2video with two B-frames, mp2; as H264AacTs otherwise
  Mpeg2Mp2PsOpenGop, // the same in an MPEG program stream (.mpg), as discs carry it
  // Interlaced, top field first, 720x576 in MPEG-TS, 2 s: libx264 with
  // B-frames and AAC; mpeg2video with two B-frames and mp2.
  H264AacTsInterlaced,
  Mpeg2Mp2TsInterlaced,
};
inline constexpr TFixtureKind AllFixtureKinds[] = {
    TFixtureKind::H264AacMp4,    TFixtureKind::H264AacMkv,    TFixtureKind::Mpeg4Mp3Avi,
    TFixtureKind::Vp9OpusWebm,   TFixtureKind::Mp3Audio,      TFixtureKind::H264Rotated90,
    TFixtureKind::H264LateStart, TFixtureKind::H264AacTs,     TFixtureKind::H264Mp3TsLate,
    TFixtureKind::H264TsSparseKeys, TFixtureKind::H264AacTsOpenGop, TFixtureKind::Mpeg2Mp2TsOpenGop,
    TFixtureKind::Mpeg2Mp2PsOpenGop, TFixtureKind::H264AacTsInterlaced, TFixtureKind::Mpeg2Mp2TsInterlaced,
};
std::string FixtureKindName(TFixtureKind Kind);
TFixtureRecipe FixtureRecipe(TFixtureKind Kind);

// Writes Recipe to File. Throws std::runtime_error naming the failed step.
void WriteFixture(const TFixtureRecipe& Recipe, const std::filesystem::path& File);

// What a file decodes to.
struct TFixtureReadBack {
  // Pattern number of every decoded picture in output order; -1 for a
  // picture that carries no legible pattern.
  std::vector<int> Frames;
  std::vector<double> FrameTimes; // best-effort timestamps in seconds
  // How each picture is coded, as its decoder flags it: 'p' progressive,
  // 't' interlaced top field first, 'b' interlaced bottom field first.
  std::string Coding;
  int Width = 0;                  // of the last picture
  int Height = 0;
  int64_t AudioSamples = 0; // decoded samples per channel
  double SoundStart = std::nan(""); // the first decoded sound's time in seconds
  int SampleRate = 0;
  int Channels = 0;
  double ToneHz = 0.0; // estimated from the first channel's zero crossings
  int DecodeErrors = 0; // packets the decoders refused as invalid
  // Where the sound starts: the first sample (per channel) of the first
  // channel louder than a fifth of the tone's peak; -1 when none is.
  int64_t FirstLoudSample = -1;
};

// Decodes the best video stream and the best audio stream of File to the
// end. Throws std::runtime_error when the file cannot be opened or decoded.
TFixtureReadBack ReadFixture(const std::filesystem::path& File);

// The first subtitle stream of File: its codec's name and every packet's
// start and length in seconds. Throws std::runtime_error when the file
// cannot be read; an empty codec name when it holds no subtitle stream.
struct TSubtitleReadBack {
  std::string Codec;
  std::vector<double> Starts;
  std::vector<double> Durations;
  std::vector<std::string> Texts; // each packet's data as it is stored
};
TSubtitleReadBack ReadSubtitles(const std::filesystem::path& File);

// The numbers 0..Count-1, to compare with TFixtureReadBack::Frames.
std::vector<int> FrameRange(int Count, int First = 0);

// The pattern itself, on an 8-bit luma plane (limited range levels).
// Numbers wrap at 65536.
void DrawFramePattern(uint8_t* Luma, int Stride, int Width, int Height, int Number);
// The number drawn on a luma plane (any levels, full or limited), or -1.
int ReadFramePattern(const uint8_t* Luma, int Stride, int Width, int Height);
// The same for a decoded picture of any pixel format.
int ReadFramePattern(const AVFrame* Picture);

// A per-test folder of fixtures, removed with its files.
class TFixtureFolder {
public:
  std::filesystem::path Write(TFixtureKind Kind);
  std::filesystem::path Write(const TFixtureRecipe& Recipe);
  std::filesystem::path Write(const TFixtureRecipe& Recipe, const std::string& FileName);
  const std::filesystem::path& Path() const { return FDir.Path(); }
  std::filesystem::path operator/(const std::filesystem::path& Name) const { return FDir / Name; }

private:
  TTempDir FDir;
};
