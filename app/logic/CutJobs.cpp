#include "CutJobs.h"

#include "CutProbes.h"

#include "FFApi.h"
#include "FFDecode.h"
#include "FFHolders.h"
#include "FFLogWorker.h"
#include "FFUtils.h"
#include "MyUtils.h"
#include "UnitOutputName.h"
#include "UnitRapidtrimFunction.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool KnownTime(int64_t T) { return T != UnknownTime && T != AV_NOPTS_VALUE; }

// The extension of a file name's last part, with its dot; empty without one.
std::string FileExtension(const std::string& Name)
{
  const size_t Slash = Name.rfind('/');
  const size_t Dot = Name.rfind('.');
  if (Dot == std::string::npos || (Slash != std::string::npos && Dot < Slash))
    return "";
  return Name.substr(Dot);
}

bool Contains(const std::vector<std::string>& List, const std::string& Item)
{
  return std::find(List.begin(), List.end(), Item) != List.end();
}

// The output piece: a blank, then the quoted name, so that AppendArg leaves
// two blanks before it.
std::string OutputPiece(const std::string& Path) { return " " + QuoteArg(Path); }

std::string InputPiece(const std::string& Path) { return "-i " + QuoteArg(Path); }

// A fresh temporary name in the work folder: neither an existing file nor
// one the run has already handed out.
std::string TempName(const std::string& Folder, const std::string& Prefix, const std::string& Suffix,
                     const TCutRunLists& Lists, const TCutNaming& Naming)
{
  for (int Try = 0; Try < 1000; ++Try) {
    const std::string P = Folder + Prefix + Naming.RandomDigits(6, Suffix);
    if (!Contains(Lists.TempFiles, P) && !Contains(Lists.UsedOutputNames, P) && !Naming.FileExists(P))
      return P;
  }
  return "";
}

// The key frame that a copy anchored at Anchor must not reach: the row's
// key frame when it lies after the anchor, else the one after it.
int64_t FollowingKeyFrame(const TCutRow& Row, int64_t Anchor, int64_t FrameDuration)
{
  if (KnownTime(Row.KeyFrame) && Row.KeyFrame > Anchor + FrameDuration / 2)
    return Row.KeyFrame;
  return Row.NextKeyFrame;
}

// The start and length of a stream copy meant to begin at Anchor and end at
// End: seeked a little late so that it lands on the anchor's key frame, its
// length measured from the seek point.
struct TCopySpan {
  int64_t Seek;
  int64_t Length;
};
TCopySpan CopySpan(const TCutSource& Source, int64_t Anchor, int64_t End, int64_t Following, int64_t MinLength)
{
  const int64_t Shift = CopySeekShift(Source, Anchor, Following);
  TCopySpan Span{Anchor, End - Anchor};
  if (End - Anchor > Shift)
    Span = {Anchor + Shift, End - Anchor - Shift};
  if (Span.Length <= 0)
    Span.Length = MinLength;
  return Span;
}

// "-ss" for a point of the cutter's timeline.
std::string SeekArg(const TCutSource& Source, int64_t Time)
{
  return "-ss " + FormatArgTime(Time + Source.VideoStartShift);
}

} // namespace

std::string FormatArgTime(int64_t Microseconds)
{
  const bool Negative = Microseconds < 0;
  // The magnitude as unsigned: the most negative value has no positive twin.
  const uint64_t Size = Negative ? uint64_t(0) - uint64_t(Microseconds) : uint64_t(Microseconds);
  std::string Text = (Negative ? "-" : "") + std::to_string(Size / 1000000);
  if (const uint64_t Fraction = Size % 1000000) {
    char Digits[8];
    std::snprintf(Digits, sizeof Digits, "%06u", unsigned(Fraction));
    std::string F = Digits;
    F.erase(F.find_last_not_of('0') + 1);
    Text += "." + F;
  }
  return Text;
}

std::string FormatArgRate(AVRational Rate)
{
  if (Rate.den == 0)
    return "0";
  char Text[40];
  std::snprintf(Text, sizeof Text, "%.15g", double(Rate.num) / double(Rate.den));
  return Text;
}

int64_t SourceFrameDuration(AVRational FrameRate)
{
  if (FrameRate.num <= 0 || FrameRate.den <= 0) {
    LogWorker().LogFmt(nullptr, llInfo, "No video frame rate (%d/%d): one frame counts 40000 us", FrameRate.num,
                       FrameRate.den);
    return 40000;
  }
  return (int64_t(1000000) * FrameRate.den + FrameRate.num / 2) / FrameRate.num;
}

TCutNaming AppCutNaming()
{
  TCutNaming N;
  N.UniqueOutputPath = [](const std::string& Folder, const std::string& SourceFile, const std::string& Extension,
                          std::vector<std::string>& Used) {
    std::string Path;
    MakeUniqueOutputPath(Folder, SourceFile, Extension, Path, &Used);
    return Path;
  };
  N.RandomDigits = [](int Count, const std::string& Suffix) { return RandomDigitsName(Count, Suffix); };
  N.FileExists = [](const std::string& Path) {
    struct stat St;
    return ::lstat(Path.c_str(), &St) == 0;
  };
  return N;
}

void AppendArg(std::string& Command, const std::string& Arg)
{
  if (Command.empty())
    Command = Arg;
  else
    Command += " " + Arg;
}

int64_t FirstPictureAtOrAfter(const TCutSource& Source, int64_t Time)
{
  const AVRational R = Source.FrameRate;
  const int64_t Origin = KnownTime(Source.FirstKeyFrame) ? Source.FirstKeyFrame : 0;
  if (R.num <= 0 || R.den <= 0 || Time <= Origin)
    return Time;
  const __int128 Den = static_cast<__int128>(R.den) * 1000000;
  const __int128 N = (static_cast<__int128>(Time - Origin) * R.num + Den - 1) / Den;
  // Rounded down: a picture's time in its stream never lies before it.
  return Origin + static_cast<int64_t>(N * Den / R.num);
}

int64_t ClampToFirstKeyFrame(const TCutSource& Source, int64_t Time)
{
  if (KnownTime(Source.FirstKeyFrame) && Time < Source.FirstKeyFrame)
    return Source.FirstKeyFrame;
  return Time;
}

int64_t SegmentDuration(const TCutSource& Source, const TCutRow& Row)
{
  int64_t D = ClampToFirstKeyFrame(Source, Row.End) - ClampToFirstKeyFrame(Source, Row.Start);
  if (D <= 0)
    D = Source.FrameDuration;
  if (Source.FileDuration > 0 && D > Source.FileDuration)
    D = Source.FileDuration;
  return D;
}

int64_t CopySeekShift(const TCutSource& Source, int64_t Anchor, int64_t FollowingKeyFrame)
{
  if (Source.IntraOnly)
    return 0;
  int64_t Shift = 10 * Source.FrameDuration;
  // A whole frame short of the next key frame, so that rounding cannot
  // carry the seek onto it.
  if (KnownTime(FollowingKeyFrame) && FollowingKeyFrame > Anchor)
    Shift = std::min(Shift, FollowingKeyFrame - Anchor - Source.FrameDuration);
  return std::max<int64_t>(Shift, 0);
}

namespace {

// A number typed only in decimal digits, within Min..Max; 0 otherwise.
int DigitsIn(const std::string& Text, int Min, int Max)
{
  if (Text.empty() || Text.size() > 9 || Text.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  const int N = std::stoi(Text);
  return N >= Min && N <= Max ? N : 0;
}

// The table's own encoder name for Value; null when the table has none.
template <class Rows>
const char* TableEncoder(const Rows& Codecs, const std::string& Value)
{
  for (const auto& Row : Codecs)
    if (Value == Row.Encoder)
      return Row.Encoder;
  return nullptr;
}

// The frame size field as "WxH" in digits; 0 by 0 when not set.
struct TSizeField {
  int W = 0;
  int H = 0;
};
TSizeField FrameSizeField(const TEncodingFields& F, const std::string& Auto)
{
  TSizeField Size;
  if (const size_t X = F.FrameSize.find('x'); !F.FrameSize.empty() && F.FrameSize != Auto && X != std::string::npos) {
    Size.W = DigitsIn(F.FrameSize.substr(0, X), 1, 16384);
    Size.H = DigitsIn(F.FrameSize.substr(X + 1), 1, 16384);
  }
  if (Size.W <= 0 || Size.H <= 0)
    Size = {};
  return Size;
}

// The video encoder that BuildEncoderArgs names; null: the container's own.
const char* NamedVideoEncoder(const TEncodingFields& F, const std::string& Auto, const std::string& Ext, int Width,
                              int Height)
{
  if (!F.VideoCodec.empty() && F.VideoCodec != Auto)
    if (const char* Named = TableEncoder(VideoCodecs, F.VideoCodec))
      return Named;
  const TSizeField Size = FrameSizeField(F, Auto);
  const int W = Size.W > 0 ? Size.W : Width;
  const int H = Size.H > 0 ? Size.H : Height;
  if (Ext == ".webm")
    return "libvpx";
  if ((Ext == ".mp4" || Ext == ".mkv" || Ext == ".mov") && (W > 1920 || H > 1080))
    return "libxvid";
  return nullptr;
}

} // namespace

void BuildEncoderArgs(std::string& Command, const TEncodingFields& F, const std::string& Auto,
                      const std::string& Ext, int SourceChannels, int Width, int Height)
{
  // A field's text may carry a translation of "Auto" (or anything a language
  // file holds): only the tables' names and numbers rebuilt from digits reach
  // an argument; anything else counts as not set.
  auto Set = [&](const std::string& Value) { return !Value.empty() && Value != Auto; };
  const char* VideoCodec = Set(F.VideoCodec) ? TableEncoder(VideoCodecs, F.VideoCodec) : nullptr;
  const char* AudioCodec = Set(F.AudioCodec) ? TableEncoder(AudioCodecs, F.AudioCodec) : nullptr;
  const int VideoBitRate = Set(F.VideoBitRate) ? DigitsIn(F.VideoBitRate, 1, 1000000) : 0;
  const int FrameRate = Set(F.VideoFrameRate) ? DigitsIn(F.VideoFrameRate, 1, 1000) : 0;
  const int AudioBitRate = Set(F.AudioBitRate) ? DigitsIn(F.AudioBitRate, 1, 100000) : 0;
  const int SampleRate = Set(F.SampleRate) ? DigitsIn(F.SampleRate, 1, 1000000) : 0;
  int Channels = 0;
  if (Set(F.Channels))
    Channels = F.Channels == "Mono" ? 1 : F.Channels == "Stereo" ? 2 : DigitsIn(F.Channels, 1, 64);
  const TSizeField Size = FrameSizeField(F, Auto);
  const bool SizeSet = Size.W > 0 && Size.H > 0;
  const bool Common = Ext == ".mp4" || Ext == ".mkv" || Ext == ".mov";
  if (const char* Named = NamedVideoEncoder(F, Auto, Ext, Width, Height))
    AppendArg(Command, std::string("-c:v ") + Named);
  if ((VideoCodec && std::strcmp(VideoCodec, "libx264") == 0) || (!VideoCodec && Common))
    AppendArg(Command, "-preset veryfast");
  if (VideoBitRate)
    AppendArg(Command, "-b:v " + std::to_string(VideoBitRate) + "k");
  if (FrameRate)
    AppendArg(Command, "-r " + std::to_string(FrameRate));
  if (SizeSet)
    AppendArg(Command, "-s " + std::to_string(Size.W) + "x" + std::to_string(Size.H));
  if (AudioCodec)
    AppendArg(Command, std::string("-c:a ") + AudioCodec);
  else if (Ext == ".webm")
    AppendArg(Command, "-c:a libvorbis");
  if (SampleRate)
    AppendArg(Command, "-ar " + std::to_string(SampleRate));
  if (AudioBitRate)
    AppendArg(Command, "-b:a " + std::to_string(AudioBitRate) + "k");
  const bool Wma = AudioCodec && (std::strcmp(AudioCodec, "wmav1") == 0 || std::strcmp(AudioCodec, "wmav2") == 0);
  if (Channels)
    AppendArg(Command, "-ac " + std::to_string(Channels));
  else if (Wma || (!AudioCodec && Ext == ".wmv"))
    AppendArg(Command, SourceChannels == 1 || SourceChannels == 2 ? "-ac " + std::to_string(SourceChannels)
                                                                   : std::string("-ac 2"));
}

namespace {

// With no frame rate chosen, re-encoded pictures of a variable frame rate
// keep the source's times: each picture once, at its own time less the
// cut's start, counted in the source's time base, so that the rate stays
// as it was recorded and an exact cut's head meets the copy after it (a
// constant rate's pictures already lie on its grid). A container
// that places pictures by their count (AVI) or keeps no times, and a codec
// that codes one frame rate for the whole stream (MPEG-1 and MPEG-2
// video), cannot carry such times: their pictures get a constant rate, and
// this is empty. The output's container is the writer Muxer, else the one
// that a file named Url gets; Encoder: the video encoder named, null for
// the container's own. Without the media libraries nothing is known.
std::string PictureTimingArgs(const TCutSource& Src, const std::string& Muxer, const std::string& Url,
                              const char* Encoder)
{
  const AVRational Tb = Src.VideoTimeBase;
  if (!Src.VariableFrameRate || Tb.num <= 0 || Tb.den <= 0 || !ff::av_guess_format || !ff::avcodec_find_encoder ||
      !ff::avcodec_find_encoder_by_name || !ff::avcodec_get_supported_config)
    return "";
  const AVOutputFormat* Format = Muxer.empty() ? ff::av_guess_format(nullptr, Url.c_str(), nullptr)
                                               : ff::av_guess_format(Muxer.c_str(), nullptr, nullptr);
  if (!Format || std::strcmp(Format->name, "avi") == 0 || (Format->flags & AVFMT_NOTIMESTAMPS))
    return "";
  const AVCodec* Codec =
      Encoder ? ff::avcodec_find_encoder_by_name(Encoder) : ff::avcodec_find_encoder(Format->video_codec);
  const void* Rates = nullptr;
  int Count = 0;
  if (!Codec || ff::avcodec_get_supported_config(nullptr, Codec, AV_CODEC_CONFIG_FRAME_RATE, 0, &Rates, &Count) < 0 ||
      Rates)
    return "";
  // MPEG-4 part 2 counts time in at most 65535 ticks a second.
  const AVRational EncTb = Codec->id == AV_CODEC_ID_MPEG4 && Tb.den > 65535 ? AVRational{1, 1000} : Tb;
  return "-fps_mode vfr -enc_time_base " + std::to_string(EncTb.num) + ":" + std::to_string(EncTb.den);
}

// The timing of a re-encoding into a file named with Ext: none of its own
// when a frame rate is chosen (BuildEncoderArgs converts to it).
std::string RecodeTimingArgs(const TSegmentJob& Job, const std::string& Ext)
{
  const TEncodingFields& F = Job.Fields;
  if (Job.Mode == cmMp3 || Job.Source.Width <= 0 ||
      (!F.VideoFrameRate.empty() && F.VideoFrameRate != Job.AutoText && DigitsIn(F.VideoFrameRate, 1, 1000)))
    return "";
  return PictureTimingArgs(Job.Source, "", "output" + Ext,
                           NamedVideoEncoder(F, Job.AutoText, Ext, Job.Source.Width, Job.Source.Height));
}

void AppendRecodeTiming(std::string& Command, const TSegmentJob& Job, const std::string& Ext)
{
  if (const std::string Timing = RecodeTimingArgs(Job, Ext); !Timing.empty())
    AppendArg(Command, Timing);
}

// The exact cut's head, in the copies' container.
std::string HeadTimingArgs(const TCutSource& Src)
{
  if (Src.Muxer.empty())
    return "";
  return PictureTimingArgs(Src, Src.Muxer, "", Src.VideoEncoder.empty() ? nullptr : Src.VideoEncoder.c_str());
}

// The segment's bounds on the cutter's timeline, clamped to the first key
// frame, and its length.
struct TSegmentBounds {
  int64_t S;
  int64_t E;
  int64_t Length;
};
TSegmentBounds SegmentBounds(const TSegmentJob& Job)
{
  return {ClampToFirstKeyFrame(Job.Source, Job.Row.Start), ClampToFirstKeyFrame(Job.Source, Job.Row.End),
          SegmentDuration(Job.Source, Job.Row)};
}

TSegmentCommands Refused(const std::string& Text)
{
  TSegmentCommands R;
  R.ErrorText = Text;
  return R;
}

TSegmentCommands RefusedLineBreak(const std::string& Name)
{
  return Refused("A concat list cannot name a file whose path holds a line break: " + Name);
}

// Names the output and appends it to the main command.
TSegmentCommands WithOutput(TSegmentCommands R, const TSegmentJob& Job, const std::string& Ext, TCutRunLists& Lists,
                            const TCutNaming& Naming)
{
  R.OutputPath = Naming.UniqueOutputPath(Job.OutputFolder, Job.Source.FileName, Ext, Lists.UsedOutputNames);
  AppendArg(R.Main, OutputPiece(R.OutputPath));
  return R;
}

// Joined: the copy is a part that a join reads back, in the parts'
// container.
TSegmentCommands BuildKeyFrameCopy(const TSegmentJob& Job, TCutRunLists& Lists, const TCutNaming& Naming,
                                   bool Joined = false);

// The stream specifier of a default stream: its index when known.
std::string StreamLabel(int Stream, const char* Kind)
{
  return Stream >= 0 ? std::to_string(Stream) : std::string(Kind) + ":0";
}

// Decoder threads of each input when every segment is an input of its own:
// all of them are open at once, and only one decodes at a time.
constexpr int InOneDecoderThreads = 1;

// Sound alone (MP3) keeps no timestamps: sound that starts late, or holds
// a hole, gets silence there, or the file ends early and all after the gap
// moves ahead.
std::string SilenceWhereNoSound() { return "aresample=async=1:min_hard_comp=0.005:first_pts=0"; }

// The segments as inputs of their own, each seeked accurately to its first
// picture and cut after its last. Every stream of an input ends at the same
// time counted from the seek point: a sound that starts late must not end
// late, or the concat filter starts the next piece after it.
TSegmentCommands ReadPiecesAsInputs(const TSegmentJob& Job, const std::vector<TCutRunLists::TPiece>& Pieces,
                                    bool Pictures, bool Sound, const TDefaultStreams& Streams)
{
  TSegmentCommands R;
  const TCutSource& Src = Job.Source;
  std::string Graph, Concat;
  for (size_t I = 0; I < Pieces.size(); ++I) {
    const int64_t L = Pieces[I].To - Pieces[I].From;
    AppendArg(R.Main, "-accurate_seek");
    AppendArg(R.Main, SeekArg(Src, Pieces[I].From));
    AppendArg(R.Main, "-t " + FormatArgTime(L));
    AppendArg(R.Main, "-threads " + std::to_string(InOneDecoderThreads));
    AppendArg(R.Main, InputPiece(Src.FileName));
    const std::string Id = std::to_string(I);
    if (Pictures) {
      Graph += "[" + Id + ":" + StreamLabel(Streams.Video, "v") + "]trim=end=" + FormatArgTime(L) + "[v" + Id + "];";
      Concat += "[v" + Id + "]";
    }
    if (Sound) {
      // Without pictures the output is sound alone: every later piece
      // would move ahead by a piece's missing start.
      const std::string Fill = Pictures ? "" : SilenceWhereNoSound() + ",";
      Graph += "[" + Id + ":" + StreamLabel(Streams.Audio, "a") + "]" + Fill + "atrim=end=" + FormatArgTime(L) +
               "[a" + Id + "];";
      Concat += "[a" + Id + "]";
    }
  }
  Graph += Concat + "concat=n=" + std::to_string(Pieces.size()) + ":v=" + (Pictures ? "1" : "0") +
           ":a=" + (Sound ? "1" : "0") + (Pictures ? "[v]" : "") + (Sound ? "[a]" : "");
  AppendArg(R.Main, "-filter_complex " + QuoteArg(Graph));
  return R;
}

// Re-encoded or MP3 into one: one task, one encoder after a concat filter
// that joins the pieces, so that nothing from before a start and no encoder
// delay reaches a seam.
TSegmentCommands BuildAllInOneEncode(const TSegmentJob& Job, TCutRunLists& Lists, const TCutNaming& Naming)
{
  const TCutSource& Src = Job.Source;
  const TSegmentBounds B = SegmentBounds(Job);
  if (Job.IsFirst)
    Lists.InOnePieces.clear();
  // On the picture grid: the first picture at or after each bound, so that
  // every piece's sound lasts exactly as long as its pictures. Pictures
  // that keep their own times lie on no grid: the piece is the segment.
  const bool OnGrid = RecodeTimingArgs(Job, Job.Fields.Extension).empty();
  const int64_t From = OnGrid ? FirstPictureAtOrAfter(Src, B.S) : B.S;
  Lists.InOnePieces.push_back({From, std::max(OnGrid ? FirstPictureAtOrAfter(Src, B.E) : B.E, From + 1)});
  if (!Job.IsLast)
    return {};
  const std::vector<TCutRunLists::TPiece> Pieces = std::move(Lists.InOnePieces);
  Lists.InOnePieces.clear();
  const bool Pictures = Job.Mode != cmMp3 && Src.Width > 0;
  const bool Sound = Src.AudioEncoder != "None";
  int64_t Length = 0;
  for (const auto& P : Pieces)
    Length += P.To - P.From;
  const std::string Ext = Job.Mode == cmMp3 ? ".mp3" : Job.Fields.Extension;
  // The streams that the separate re-encoding into the same format takes.
  TSegmentCommands R = ReadPiecesAsInputs(Job, Pieces, Pictures, Sound, DefaultStreams(Src, Ext));
  if (Pictures)
    AppendArg(R.Main, "-map [v]");
  if (Sound)
    AppendArg(R.Main, "-map [a]");
  if (Job.Mode == cmMp3) {
    AppendArg(R.Main, "-c:a libmp3lame");
  } else {
    BuildEncoderArgs(R.Main, Job.Fields, Job.AutoText, Ext, Src.Channels, Src.Width, Src.Height);
    AppendRecodeTiming(R.Main, Job, Ext);
  }
  // Pictures that keep their own times: the concat filter starts each
  // piece once the last picture of the one before has lasted its own
  // length, which may reach past the piece's end.
  if (!RecodeTimingArgs(Job, Ext).empty())
    Length += int64_t(Pieces.size()) * Src.FrameDuration;
  // What the pieces add up to: the task's progress counts against it.
  AppendArg(R.Main, "-t " + FormatArgTime(Length));
  return WithOutput(R, Job, Ext, Lists, Naming);
}

std::string ExactHeadArgs(const TCutSource& Src, int64_t HeadStart, int64_t HeadEnd, int64_t SoundEnd,
                          const std::string& Muxer);
std::string ExactTailArgs(const TCutSource& Src, const TCutRow& Row, const TCopySpan& Span, int64_t SoundLead,
                          const std::string& Muxer);
std::string PartMuxer(const TCutSource& Src);
std::string PartExtension(const TCutSource& Src);

// A segment joined after another from a key frame where the decoder does
// not start afresh (an H.264 recovery point, an HEVC clean random access)
// would be decoded against the pictures before it. Its pictures from that
// key frame up to the first key frame where the decoder starts afresh are
// re-encoded into a part, the rest is copied from there into another; the
// whole segment from its key frame is re-encoded where no such key frame
// comes before its end. Parts named with the copy's extension, in order.
TSegmentCommands BuildFreshInOneParts(const TSegmentJob& Job, TCutRunLists& Lists, const TCutNaming& Naming,
                                      std::vector<std::string>& Parts)
{
  const TCutSource& Src = Job.Source;
  const TCutRow& Row = Job.Row;
  const TSegmentBounds B = SegmentBounds(Job);
  const int64_t From = Row.StaleKeyFrame;
  const int64_t Fresh = Row.FreshKeyFrame;
  int64_t HeadEnd = B.E;
  if (KnownTime(Fresh) && Fresh > From && Fresh < B.E &&
      B.E - Fresh > CopySeekShift(Src, Fresh, Row.AfterFreshKeyFrame))
    HeadEnd = Fresh;
  const int64_t Length = HeadEnd - From;
  // The head's sound ends where the copy's begins.
  const int64_t Lead = HeadEnd < B.E && Row.FreshSoundLead < Length ? Row.FreshSoundLead : 0;
  TSegmentCommands R;
  R.Head = ExactHeadArgs(Src, From, HeadEnd, Length - Lead, PartMuxer(Src));
  if (HeadEnd < B.E)
    R.Main = ExactTailArgs(Src, Row, CopySpan(Src, Fresh, B.E, Row.AfterFreshKeyFrame, Src.FrameDuration), 0,
                           PartMuxer(Src));
  const std::string Ext = PartExtension(Src);
  for (std::string* Command : {&R.Head, &R.Main}) {
    if (Command->empty())
      continue;
    const std::string Part = TempName(Job.WorkFolder, Command == &R.Head ? "P1_" : "P2_", Ext, Lists, Naming);
    if (Part.empty())
      return Refused("No free temporary name in " + Job.WorkFolder);
    Lists.TempFiles.push_back(Part);
    AppendArg(*Command, OutputPiece(Part));
    Parts.push_back(Part);
  }
  return R;
}

// From key frames into one: each segment is copied into a part in the work
// folder as the separate copy would be (or, after another segment, from a
// key frame where the decoder does not start afresh, re-encoded up to one
// that does), and the last one adds the second-batch join of all parts by
// stream copy.
TSegmentCommands BuildAllInOneParts(const TSegmentJob& Job, TCutRunLists& Lists, const TCutNaming& Naming)
{
  if (HasLineBreak(Job.WorkFolder))
    return RefusedLineBreak(Job.WorkFolder);
  if (Job.IsFirst)
    Lists.InOneParts.clear();
  const std::string NoName = "No free temporary name in " + Job.WorkFolder;
  const std::string Ext = CopyExtension(Job.Source);
  TSegmentCommands R;
  if (!Job.IsFirst && KnownTime(Job.Row.StaleKeyFrame)) {
    std::vector<std::string> Parts;
    R = BuildFreshInOneParts(Job, Lists, Naming, Parts);
    if (!R.ErrorText.empty())
      return R;
    Lists.InOneParts.insert(Lists.InOneParts.end(), Parts.begin(), Parts.end());
  } else {
    // The separate copy's command, written to a part named with the
    // extension that the copy's output would have.
    TSegmentJob Copy = Job;
    Copy.Mode = cmKeyFrame;
    Copy.InOne = false;
    TCutNaming ToPart = Naming;
    ToPart.UniqueOutputPath = [&](const std::string&, const std::string&, const std::string& Extension,
                                  std::vector<std::string>&) {
      return TempName(Job.WorkFolder, "P2_", Extension, Lists, Naming);
    };
    // A lone part is moved into the output: it is written as the output.
    R = BuildKeyFrameCopy(Copy, Lists, ToPart, !(Job.IsFirst && Job.IsLast));
    if (!R.ErrorText.empty())
      return R;
    if (R.OutputPath.empty())
      return Refused(NoName);
    Lists.TempFiles.push_back(R.OutputPath);
    Lists.InOneParts.push_back(R.OutputPath);
    R.OutputPath.clear();
  }
  if (!Job.IsLast)
    return R;
  TDeferredJoin D;
  D.Parts = std::move(Lists.InOneParts);
  Lists.InOneParts.clear();
  D.Output = Naming.UniqueOutputPath(Job.OutputFolder, Job.Source.FileName, Ext, Lists.UsedOutputNames);
  R.OutputPath = D.Output;
  if (D.Parts.size() > 1) {
    D.ListPath = TempName(Job.WorkFolder, "J_", ".tmp", Lists, Naming);
    if (D.ListPath.empty())
      return Refused(NoName);
    Lists.TempFiles.push_back(D.ListPath);
    R.Lists.push_back({D.ListPath, JoinListText(D.Parts)});
    // A part's sound may run past the next part's start, and a reader may
    // hand over the part's last pictures only after all of its sound (a
    // transport stream): one list cannot cut the sound there without
    // losing pictures. The sound gets a list of its own.
    if (Job.Source.AudioEncoder != "None") {
      D.SoundListPath = TempName(Job.WorkFolder, "J_", ".tmp", Lists, Naming);
      if (D.SoundListPath.empty())
        return Refused(NoName);
      Lists.TempFiles.push_back(D.SoundListPath);
      R.Lists.push_back({D.SoundListPath, JoinListText(D.Parts)});
    }
    D.Muxer = Job.Source.Muxer;
    D.Command = PartJoinCommand(D.ListPath, D.Output, D.Muxer, D.SoundListPath);
    // Each part's streams end where they end: the lists follow the parts.
    D.Seam = true;
    D.FrameDuration = Job.Source.FrameDuration;
  }
  R.Deferred = std::move(D);
  return R;
}

TSegmentCommands BuildAllInOne(const TSegmentJob& Job, TCutRunLists& Lists, const TCutNaming& Naming)
{
  // The dialog offers no exact cut into one: it copies from key frames.
  if (Job.Mode == cmSmart || Job.Mode == cmKeyFrame)
    return BuildAllInOneParts(Job, Lists, Naming);
  return BuildAllInOneEncode(Job, Lists, Naming);
}

} // namespace

std::string CopyExtension(const TCutSource& Src)
{
  const std::string Ext = FileExtension(Src.FileName);
  if (Ext.empty() || (Src.Muxer == "matroska" && ::strcasecmp(Ext.c_str(), ".webm") == 0))
    return Src.MuxerExtension;
  return Ext;
}

namespace {

// The copy's container, named: the extension need not name a writer.
void AppendCopyFormat(std::string& Command, const std::string& Muxer)
{
  if (!Muxer.empty())
    AppendArg(Command, "-f " + QuoteArg(Muxer));
}

bool ProgramStream(const TCutSource& Src) { return Src.Muxer == "mpeg" || Src.Muxer == "vob"; }

// The parts that a join reads back. A program stream stores a time with
// some packets only: read back, a part's seam and its last picture's time
// could not be told. Its parts are transport streams, which keep every
// packet's time; only the join writes the program stream.
std::string PartMuxer(const TCutSource& Src) { return ProgramStream(Src) ? "mpegts" : Src.Muxer; }
std::string PartExtension(const TCutSource& Src) { return ProgramStream(Src) ? ".ts" : CopyExtension(Src); }

// How a part's timestamps are moved to start at 0. An AVI writer places
// every packet by its count, so a stream starts with its first packet
// whatever its time; a shift to keep the earliest stream (sound read just
// before the key frame) at 0 can move the pictures only by whole frames,
// which it rounds up, and fills the frame it moved them by with an empty
// one: the first picture is held two frames and the rest run late.
std::string AvoidNegativeArg(const TCutSource& Src)
{
  return Src.Muxer == "avi" ? "-avoid_negative_ts disabled" : "-avoid_negative_ts 2";
}

// The timestamps of a stream copy. The AVI writer stores an empty chunk
// for a dropped picture only where a packet's time runs ahead of its
// count: each stream's times must count from its own first packet, not
// from the seek point (the packets read before it would stay behind their
// count, and every picture after a drop would come a frame early).
void AppendCopyTimestamps(std::string& Command, const TCutSource& Src)
{
  AppendArg(Command, AvoidNegativeArg(Src));
  if (Src.Muxer == "avi")
    AppendArg(Command, "-bsf setts=ts=TS-STARTDTS");
}

// HEVC (the head's encoder is libx265): a join keeps only its first part's
// parameter sets, and a re-encoded part brings others under the same
// numbers. Every part carries its own with its pictures: a copy from each
// key frame on (a filter chained to the copy's), a head from its encoder.
bool HevcSource(const TCutSource& Src) { return Src.VideoEncoder == "libx265"; }
std::string ParameterSetsInBand(const TCutSource& Src) { return HevcSource(Src) ? ",hevc_mp4toannexb" : ""; }

// A program stream stores a time with some packets only; its reader works
// the others out from the decoding order, from the times it does find. The
// decoding time of a copy's first picture is no stored one but the
// reader's guess after the seek, as much as two frames off: joined after
// other pictures, the picture before the seam would take that time. The
// copy's key frame, its leading pictures left out, is decoded the reorder
// delay before it is shown, as in an unbroken stream.
std::string FirstDecodingTime(const TCutSource& Src)
{
  if (!ProgramStream(Src) || Src.ReorderDelay <= 0 || Src.FrameDuration <= 0)
    return "";
  return ",setts=pts=PTS:dts=if(eq(N\\,0)\\,PTS-" + FormatArgTime(Src.ReorderDelay * Src.FrameDuration) + "/TB\\,DTS)";
}

// Every copy starts at a key frame. Where its group is open, the pictures
// stored after the key frame but shown before it refer to the group before
// it, which the copy does not hold: alone they decode broken, after a join
// against the last picture before them (and an exact cut's head holds them
// already). Every picture shown before the first packet's (the key
// frame's) is left out. An AVI reader knows no presentation time of a key
// frame, only counts: there they cannot be told apart.
void AppendJoinedCopyTimestamps(std::string& Command, const TCutSource& Src)
{
  AppendCopyTimestamps(Command, Src);
  if (Src.Muxer != "avi")
    AppendArg(Command, "-bsf:v " + QuoteArg("noise=drop=lt(pts\\,startpts)*gt(pts\\,nopts)" + ParameterSetsInBand(Src) +
                                            FirstDecodingTime(Src)));
}

// An MPEG program stream (a disc's) stores a time with some packets only,
// and its reader leaves the others without one: the pictures shown before
// a key frame could not be told, nor the copy's times kept; a head's
// first pictures, guessed from the seek, would come twice. Both read it
// with the missing times worked out from the packets' order.
void AppendCopyInput(std::string& Command, const TCutSource& Src)
{
  if (ProgramStream(Src))
    AppendArg(Command, "-fflags +genpts");
  AppendArg(Command, InputPiece(Src.FileName));
}

// A program stream stores its sound well after the pictures of its time:
// the sound a copy reads before its first picture (Lead long) is dropped,
// so that it starts and ends with the pictures.
void AppendCopySoundStart(std::string& Command, const TCutSource& Src, int64_t Lead)
{
  if (ProgramStream(Src) && Lead > 0)
    AppendArg(Command, "-bsf:a " + QuoteArg("noise=drop=lt((pts-startpts)*tb\\," + FormatArgTime(Lead) + ")"));
}

// The length a copy from Span.Seek, cut in decoding order, needs to hold
// every picture shown before Span.Seek + Span.Length: up to the row's
// contiguous end when that is known, else on by the reorder delay.
int64_t CopyLength(const TCutSource& Src, const TCutRow& Row, const TCopySpan& Span)
{
  if (KnownTime(Row.CopyEnd) && Row.CopyEnd > Span.Seek)
    return Row.CopyEnd - Span.Seek;
  return Span.Length + Src.ReorderDelay * Src.FrameDuration;
}

// A stream copy from the key frame at or before the start.
TSegmentCommands BuildKeyFrameCopy(const TSegmentJob& Job, TCutRunLists& Lists, const TCutNaming& Naming, bool Joined)
{
  TSegmentCommands R;
  const TCutSource& Src = Job.Source;
  const TSegmentBounds B = SegmentBounds(Job);
  // The segment's length, measured from the seek point.
  TCopySpan Span = CopySpan(Src, B.S, B.E, FollowingKeyFrame(Job.Row, B.S, Src.FrameDuration), B.Length);
  Span.Length = B.Length - (Span.Seek - B.S);
  if (Span.Length <= 0)
    Span = {B.S, B.Length};
  AppendArg(R.Main, SeekArg(Src, Span.Seek));
  AppendArg(R.Main, "-accurate_seek");
  AppendCopyInput(R.Main, Src);
  AppendArg(R.Main, "-codec copy");
  AppendJoinedCopyTimestamps(R.Main, Src);
  AppendCopySoundStart(R.Main, Src, Job.Row.TailSoundLead);
  AppendArg(R.Main, "-t " + FormatArgTime(CopyLength(Src, Job.Row, Span)));
  AppendCopyFormat(R.Main, Joined ? PartMuxer(Src) : Src.Muxer);
  return WithOutput(R, Job, Joined ? PartExtension(Src) : CopyExtension(Src), Lists, Naming);
}

TSegmentCommands BuildRecode(const TSegmentJob& Job, TCutRunLists& Lists, const TCutNaming& Naming)
{
  TSegmentCommands R;
  const TCutSource& Src = Job.Source;
  const TSegmentBounds B = SegmentBounds(Job);
  const std::string& Ext = Job.Fields.Extension;
  AppendArg(R.Main, "-hwaccel auto");
  AppendArg(R.Main, "-accurate_seek");
  AppendArg(R.Main, SeekArg(Src, B.S));
  AppendArg(R.Main, InputPiece(Src.FileName));
  BuildEncoderArgs(R.Main, Job.Fields, Job.AutoText, Ext, Src.Channels, Src.Width, Src.Height);
  AppendRecodeTiming(R.Main, Job, Ext);
  AppendArg(R.Main, "-threads 0");
  AppendArg(R.Main, "-t " + FormatArgTime(B.Length));
  return WithOutput(R, Job, Ext, Lists, Naming);
}

TSegmentCommands BuildMp3(const TSegmentJob& Job, TCutRunLists& Lists, const TCutNaming& Naming)
{
  TSegmentCommands R;
  const TSegmentBounds B = SegmentBounds(Job);
  AppendArg(R.Main, SeekArg(Job.Source, B.S));
  AppendArg(R.Main, "-accurate_seek");
  AppendArg(R.Main, InputPiece(Job.Source.FileName));
  AppendArg(R.Main, "-vn");
  AppendArg(R.Main, "-af " + QuoteArg(SilenceWhereNoSound()));
  AppendArg(R.Main, "-c:a libmp3lame");
  AppendArg(R.Main, "-t " + FormatArgTime(B.Length));
  return WithOutput(R, Job, ".mp3", Lists, Naming);
}

bool MovFamily(const std::string& Muxer) { return Muxer == "mp4" || Muxer == "mov" || Muxer == "3gp" || Muxer == "3g2"; }

// Both parts of an exact cut keep the source's video time base: the concat
// reader reads the tail's timestamps in the head's.
void AppendPartTimeBase(std::string& Command, const TCutSource& Src)
{
  if (MovFamily(Src.Muxer) && Src.VideoTimeBase.num == 1 && Src.VideoTimeBase.den > 0)
    AppendArg(Command, "-video_track_timescale " + std::to_string(Src.VideoTimeBase.den));
}

// The exact cut's re-encoded head, from the picture at HeadStart to HeadEnd,
// without its output: in coded orientation, with the source's display
// matrix, and with what the copied tail carries.
std::string ExactHeadArgs(const TCutSource& Src, int64_t HeadStart, int64_t HeadEnd, int64_t SoundEnd,
                          const std::string& Muxer)
{
  std::string Head;
  AppendArg(Head, "-hwaccel auto");
  AppendArg(Head, "-noautorotate");
  AppendArg(Head, "-accurate_seek");
  AppendArg(Head, SeekArg(Src, HeadStart));
  AppendCopyInput(Head, Src);
  AppendArg(Head, "-t " + FormatArgTime(HeadEnd - HeadStart));
  // Names read from the source (a layout reads "4 channels (FL+FR+LFE+BC)")
  // are quoted as file names are.
  if (!Src.VideoEncoder.empty())
    AppendArg(Head, "-c:v " + QuoteArg(Src.VideoEncoder));
  if (HevcSource(Src))
    AppendArg(Head, "-x265-params repeat-headers=1");
  if (const std::string Timing = HeadTimingArgs(Src); !Timing.empty())
    AppendArg(Head, Timing);
  else if (Src.FrameRate.num > 0 && Src.FrameRate.den > 0)
    AppendArg(Head, "-r " + FormatArgRate(Src.FrameRate));
  if (!Src.PixelFormat.empty())
    AppendArg(Head, "-pix_fmt " + QuoteArg(Src.PixelFormat));
  // The copy stays interlaced: so does the head, its fields in the order
  // that each decoded picture carries.
  if (Src.Interlaced)
    AppendArg(Head, "-flags:v +ildct+ilme");
  const bool Sound = !Src.AudioEncoder.empty() && Src.AudioEncoder != "None";
  if (Sound) {
    AppendArg(Head, "-c:a " + QuoteArg(Src.AudioEncoder));
    if (Src.AudioBitRate > 0)
      AppendArg(Head, "-b:a " + std::to_string(Src.AudioBitRate));
    if (Src.SampleRate > 0)
      AppendArg(Head, "-ar " + std::to_string(Src.SampleRate));
    if (!Src.ChannelLayout.empty())
      AppendArg(Head, "-ch_layout " + QuoteArg(Src.ChannelLayout));
    else if (Src.Channels > 0)
      AppendArg(Head, "-ac " + std::to_string(Src.Channels));
    // The tail brings the sound from here on.
    if (SoundEnd < HeadEnd - HeadStart)
      AppendArg(Head, "-af atrim=end=" + FormatArgTime(SoundEnd));
  }
  // The subtitle the tail copies is copied here too, so that the join holds
  // one codec in its track. It is named by its place among the outputs
  // (pictures, sound, then it): a subtitle type in the option would change
  // which subtitle stream the default choice takes. A cue that began before
  // the start is left out: it would move the head's pictures later.
  if (Src.Subtitles) {
    const std::string Place = std::to_string(Sound ? 2 : 1);
    AppendArg(Head, "-c:" + Place + " copy");
    AppendArg(Head, "-copypriorss:" + Place + " 0");
  }
  // The sound encoder's priming puts the sound before the first picture:
  // in AVI a shift for it would cost the pictures a frame, as in the copies.
  if (Src.Muxer == "avi")
    AppendArg(Head, AvoidNegativeArg(Src));
  AppendPartTimeBase(Head, Src);
  AppendCopyFormat(Head, Muxer);
  return Head;
}

// The exact cut's copied tail, from Span.Seek for Span.Length, without its
// output.
std::string ExactTailArgs(const TCutSource& Src, const TCutRow& Row, const TCopySpan& Span, int64_t SoundLead,
                          const std::string& Muxer)
{
  std::string Tail;
  AppendArg(Tail, SeekArg(Src, Span.Seek));
  AppendArg(Tail, "-accurate_seek");
  AppendCopyInput(Tail, Src);
  AppendArg(Tail, "-codec copy");
  AppendJoinedCopyTimestamps(Tail, Src);
  AppendCopySoundStart(Tail, Src, SoundLead);
  AppendArg(Tail, "-t " + FormatArgTime(CopyLength(Src, Row, Span)));
  AppendPartTimeBase(Tail, Src);
  AppendCopyFormat(Tail, Muxer);
  return Tail;
}

// What an exact cut re-encodes and what it copies.
struct TExactPlan {
  bool Head = false;
  int64_t HeadStart = 0; // the first picture at or after the start
  int64_t HeadEnd = 0;
  bool Tail = false;
  TCopySpan TailSpan{0, 0};
  int64_t TailLead = 0; // how long the tail's sound starts before its first picture
  int64_t TailKeyFrame = UnknownTime; // the tail's first picture, after a head
};
TExactPlan PlanExact(const TCutSource& Src, const TCutRow& Row, const TSegmentBounds& B)
{
  const int64_t FD = Src.FrameDuration;
  TExactPlan P;
  P.HeadStart = FirstPictureAtOrAfter(Src, B.S);
  // A key frame before the first picture is not the segment's: the first
  // one after it where the decoder starts afresh is. Without one before
  // the end the head takes the whole segment.
  int64_t KF = Row.KeyFrame, Next = Row.NextKeyFrame, Lead = Row.TailSoundLead;
  const bool Moved = KnownTime(KF) && KF < P.HeadStart - FD / 2;
  if (Moved) {
    KF = Row.LaterFreshKeyFrame;
    Next = Row.AfterNextKeyFrame;
    Lead = Row.NextSoundLead;
    if (!KnownTime(KF) || KF >= B.E) {
      P.Head = true;
      P.HeadEnd = B.E;
      return P;
    }
  }
  if (!KnownTime(KF)) {
    // No key frame up to the end: all re-encoded. A failed search: all
    // copied.
    if (Row.NoKeyFrameToEnd) {
      P.Head = true;
      P.HeadEnd = B.E;
    } else {
      P.Tail = true;
      P.TailSpan = CopySpan(Src, B.S, B.E, FollowingKeyFrame(Row, B.S, FD), FD);
    }
    return P;
  }
  // The first picture is the key frame itself: copied from it.
  if (KF - P.HeadStart < FD / 2) {
    P.Tail = true;
    P.TailSpan = CopySpan(Src, KF, B.E, Next, FD);
    P.TailLead = Lead;
    return P;
  }
  P.Head = true;
  P.HeadEnd = std::min(KF, B.E);
  P.TailLead = Lead;
  // A tail no longer than its seek shift could not be copied from the key
  // frame: the head takes the whole segment instead.
  if (P.HeadEnd == KF && B.E - KF <= CopySeekShift(Src, KF, Next))
    P.HeadEnd = B.E;
  // The tail's sound starts before its first picture; a head shorter than
  // that lead could not end its sound where the tail's begins. The head
  // runs on to the following key frame where the decoder starts afresh and
  // the tail is copied from there; only without one (or with too short a
  // tail after it) the head takes the whole segment.
  // A program stream's tail drops that sound instead: its lead (most of a
  // second, the sound stored well after the pictures) outlasts a head of
  // a group or two.
  if (P.HeadEnd < B.E && !ProgramStream(Src) && P.TailLead >= P.HeadEnd - P.HeadStart) {
    const int64_t Later = Moved ? UnknownTime : Row.LaterFreshKeyFrame;
    if (KnownTime(Later) && Later < B.E && B.E - Later > CopySeekShift(Src, Later, Row.AfterNextKeyFrame) &&
        Row.NextSoundLead < Later - P.HeadStart) {
      KF = Later;
      Next = Row.AfterNextKeyFrame;
      P.HeadEnd = Later;
      P.TailLead = Row.NextSoundLead;
    } else {
      P.HeadEnd = B.E;
    }
  }
  if (P.HeadEnd < B.E) {
    P.Tail = true;
    P.TailSpan = CopySpan(Src, KF, B.E, Next, FD);
    P.TailKeyFrame = KF;
  }
  return P;
}

// Sends the head and the copied tail to parts in the work folder, with the
// second-batch join of the two (or the move of a lone tail). The head's
// list entry lasts its pictures, so that the tail's first picture follows
// its last one, whatever the head's sound runs on.
TSegmentCommands WithExactParts(TSegmentCommands R, const TSegmentJob& Job, const std::string& Ext,
                                int64_t HeadDuration, int64_t TailKeyFrame, TCutRunLists& Lists,
                                const TCutNaming& Naming)
{
  if (HasLineBreak(Job.WorkFolder))
    return RefusedLineBreak(Job.WorkFolder);
  const std::string NoName = "No free temporary name in " + Job.WorkFolder;
  TDeferredJoin D;
  D.Output = R.OutputPath;
  if (!R.Head.empty()) {
    const std::string HeadPart = TempName(Job.WorkFolder, "P1_", Ext, Lists, Naming);
    if (HeadPart.empty())
      return Refused(NoName);
    Lists.TempFiles.push_back(HeadPart);
    AppendArg(R.Head, OutputPiece(HeadPart));
    D.Parts.push_back(HeadPart);
  }
  const std::string TailPart = TempName(Job.WorkFolder, "P2_", Ext, Lists, Naming);
  if (!TailPart.empty())
    Lists.TempFiles.push_back(TailPart);
  if (!R.Head.empty())
    D.ListPath = TempName(Job.WorkFolder, "J_", ".tmp", Lists, Naming);
  if (TailPart.empty() || (!R.Head.empty() && D.ListPath.empty()))
    return Refused(NoName);
  AppendArg(R.Main, OutputPiece(TailPart));
  D.Parts.push_back(TailPart);
  if (!D.ListPath.empty()) {
    Lists.TempFiles.push_back(D.ListPath);
    // A transport stream's own timestamps do not start at 0.
    R.Lists.push_back({D.ListPath, PartListText(D.Parts[0], TailPart, HeadDuration,
                                                HeadDuration > 0 && PartMuxer(Job.Source) != "mpegts")});
    D.Muxer = Job.Source.Muxer;
    D.Command = PartJoinCommand(D.ListPath, D.Output, D.Muxer);
    D.Seam = true;
    D.FrameDuration = Job.Source.FrameDuration;
    D.Source = Job.Source.FileName;
    D.TailKeyFrame = TailKeyFrame;
  }
  R.Deferred = D;
  return R;
}

// The exact cut: the pictures before the first key frame re-encoded, the
// rest copied from that key frame, the two joined in a second batch.
TSegmentCommands BuildExact(const TSegmentJob& Job, TCutRunLists& Lists, const TCutNaming& Naming)
{
  TSegmentCommands R;
  const TCutSource& Src = Job.Source;
  const std::string Ext = CopyExtension(Src);
  const TSegmentBounds B = SegmentBounds(Job);
  const TExactPlan P = PlanExact(Src, Job.Row, B);
  // Only parts that are joined are written in the parts' container: a lone
  // head or tail becomes the output itself.
  const bool Joined = P.Head && P.Tail;
  const std::string Muxer = Joined ? PartMuxer(Src) : Src.Muxer;
  // A head that keeps the source's times starts at the cut's start: its
  // pictures lie where they were recorded, on no grid of the stated rate.
  const int64_t HeadStart = P.Head && !HeadTimingArgs(Src).empty() ? B.S : P.HeadStart;
  // The head's sound ends where the tail's begins, before its first
  // picture; the join starts the tail there.
  const int64_t HeadDuration = P.HeadEnd - HeadStart;
  // A program stream's tail drops its lead and the head keeps all its sound.
  const int64_t Lead = P.Head && P.Tail && !ProgramStream(Src) ? P.TailLead : 0;
  if (P.Head)
    R.Head = ExactHeadArgs(Src, HeadStart, P.HeadEnd, HeadDuration - Lead, Muxer);
  if (P.Tail)
    R.Main = ExactTailArgs(Src, Job.Row, P.TailSpan, P.TailLead, Muxer);
  R.OutputPath = Naming.UniqueOutputPath(Job.OutputFolder, Src.FileName, Ext, Lists.UsedOutputNames);
  if (R.Main.empty()) {
    AppendArg(R.Head, OutputPiece(R.OutputPath));
    return R;
  }
  // The copy goes to a part in the work folder: joined with the head, or
  // moved into the output once it has been written whole.
  return WithExactParts(R, Job, Joined ? PartExtension(Src) : Ext, HeadDuration - Lead, Src.VariableFrameRate ? P.TailKeyFrame : UnknownTime,
                        Lists, Naming);
}
} // namespace

TSegmentCommands BuildSegmentCommands(const TSegmentJob& Job, TCutRunLists& Lists, const TCutNaming& Naming)
{
  if (Job.InOne)
    return BuildAllInOne(Job, Lists, Naming);
  switch (Job.Mode) {
  case cmKeyFrame:
    return BuildKeyFrameCopy(Job, Lists, Naming);
  case cmRecode:
    return BuildRecode(Job, Lists, Naming);
  case cmMp3:
    return BuildMp3(Job, Lists, Naming);
  case cmSmart:
    break;
  }
  return BuildExact(Job, Lists, Naming);
}

bool HasLineBreak(const std::string& Text) { return Text.find_first_of("\r\n") != std::string::npos; }

std::string ConcatFileLine(const std::string& Path)
{
  if (HasLineBreak(Path))
    return "";
  return "file '" + QuoteConcatPath(Path) + "'";
}

std::string ConcatListText(const std::vector<std::string>& Lines)
{
  std::string Text;
  for (const auto& L : Lines)
    Text += L + "\r\n";
  return Text;
}

std::string JoinListText(const std::vector<std::string>& Parts)
{
  std::vector<std::string> Lines;
  for (const std::string& P : Parts)
    Lines.push_back(ConcatFileLine(P));
  return ConcatListText(Lines);
}

std::string PartJoinCommand(const std::string& ListPath, const std::string& Output, const std::string& Muxer,
                            const std::string& SoundListPath)
{
  std::string Command = "-f concat -safe 0 " + InputPiece(ListPath);
  // The streams that a part holds, in its order: its copy took the
  // default choice.
  if (!SoundListPath.empty())
    Command += " -f concat -safe 0 " + InputPiece(SoundListPath) + " -map 0:v -map 1:a? -map 0:s?";
  Command += " -c copy -y";
  if (!Muxer.empty())
    AppendArg(Command, "-f " + QuoteArg(Muxer));
  AppendArg(Command, OutputPiece(Output));
  return Command;
}

std::string PartListText(const std::string& HeadPath, const std::string& TailPath, int64_t HeadDuration,
                         bool HeadFromZero)
{
  std::vector<std::string> Lines{ConcatFileLine(HeadPath)};
  // The head counts from its first picture (time 0), not from the sound's
  // priming before it.
  if (HeadFromZero)
    Lines.push_back("inpoint 0");
  if (HeadDuration > 0)
    Lines.push_back("duration " + FormatArgTime(HeadDuration));
  Lines.push_back(ConcatFileLine(TailPath));
  return ConcatListText(Lines);
}

std::vector<std::string> ReadConcatListPaths(const std::string& Text, bool* Malformed)
{
  std::vector<std::string> Paths;
  bool Bad = false;
  size_t At = 0;
  while (At < Text.size()) {
    size_t End = Text.find('\n', At);
    if (End == std::string::npos)
      End = Text.size();
    std::string Line = Text.substr(At, End - At);
    At = End + 1;
    if (!Line.empty() && Line.back() == '\r')
      Line.pop_back();
    if (Line.rfind("file ", 0) != 0)
      continue;
    if (Line.size() < 7 || Line.compare(0, 6, "file '") != 0 || Line.back() != '\'') {
      Bad = true;
      continue;
    }
    // Undo the list quoting: '\'' stands for one quote.
    const std::string Quoted = Line.substr(6, Line.size() - 7);
    std::string Path;
    for (size_t I = 0; I < Quoted.size();) {
      if (Quoted.compare(I, 4, "'\\''") == 0) {
        Path += '\'';
        I += 4;
      } else if (Quoted[I] == '\'') {
        Bad = true;
        ++I;
      } else {
        Path += Quoted[I++];
      }
    }
    Paths.push_back(Path);
  }
  if (Malformed)
    *Malformed = Bad;
  if (Bad)
    Paths.clear();
  return Paths;
}

bool WriteListFile(const std::string& Path, const std::string& Text, std::string& Error)
{
  // The fixed all-in-one name is replaced; every list is created afresh,
  // never through a link.
  ::unlink(Path.c_str());
  std::FILE* F = CreateWorkFile(Path);
  if (!F) {
    Error = "Cannot write " + Path + ": " + std::strerror(errno);
    return false;
  }
  const bool Written = std::fwrite(Text.data(), 1, Text.size(), F) == Text.size();
  const int WriteErrno = errno;
  if (std::fclose(F) != 0 || !Written) {
    Error = "Cannot write " + Path + ": " + std::strerror(Written ? errno : WriteErrno);
    ::unlink(Path.c_str());
    return false;
  }
  return true;
}

namespace {

// The encoder Name writes pictures of format Pixel (one that lists none
// takes any).
bool EncoderTakes(const std::string& Name, AVPixelFormat Pixel)
{
  const AVCodec* Codec = Name.empty() ? nullptr : ff::avcodec_find_encoder_by_name(Name.c_str());
  if (!Codec || Pixel == AV_PIX_FMT_NONE || !ff::av_get_pix_fmt_name(Pixel))
    return false;
  const void* List = nullptr;
  int Count = 0;
  if (ff::avcodec_get_supported_config(nullptr, Codec, AV_CODEC_CONFIG_PIX_FORMAT, 0, &List, &Count) < 0)
    return false;
  if (!List)
    return true;
  const auto* Formats = static_cast<const AVPixelFormat*>(List);
  return std::find(Formats, Formats + Count, Pixel) != Formats + Count;
}

// Every stream a copy may write (pictures, sound, subtitles) has a codec
// the web flavour of Matroska takes; its writer refuses any other.
bool WebCodecs(const AVFormatContext* C)
{
  for (unsigned I = 0; I < C->nb_streams; ++I) {
    const AVCodecParameters* P = C->streams[I]->codecpar;
    if (P->codec_type == AVMEDIA_TYPE_VIDEO && P->codec_id != AV_CODEC_ID_VP8 && P->codec_id != AV_CODEC_ID_VP9 &&
        P->codec_id != AV_CODEC_ID_AV1)
      return false;
    if (P->codec_type == AVMEDIA_TYPE_AUDIO && P->codec_id != AV_CODEC_ID_VORBIS && P->codec_id != AV_CODEC_ID_OPUS)
      return false;
    if (P->codec_type == AVMEDIA_TYPE_SUBTITLE && P->codec_id != AV_CODEC_ID_WEBVTT)
      return false;
  }
  return true;
}

// The writer for the copies of the source: the table's, else one of the
// reader's own names; none leaves no encoder for the copying modes.
void ReadCopyContainer(TZAVidivir& Decoder, TCutSource& S)
{
  const AVFormatContext* C = Decoder.FormatContext();
  if (!C || !C->iformat)
    return;
  const std::string Demuxer = C->iformat->name;
  TCopyContainer Found = CopyContainerFor(Demuxer, FileExtension(S.FileName), WebCodecs(C));
  if (Found.Muxer.empty() && !ReaderWithoutWriter(Demuxer)) {
    size_t At = 0;
    while (Found.Muxer.empty() && At < Demuxer.size()) {
      const size_t Comma = std::min(Demuxer.find(',', At), Demuxer.size());
      const std::string Name = Demuxer.substr(At, Comma - At);
      At = Comma + 1;
      const AVOutputFormat* Out = ff::av_guess_format(Name.c_str(), nullptr, nullptr);
      if (!Out || Name != Out->name)
        continue;
      Found.Muxer = Name;
      const std::string Exts = Out->extensions ? Out->extensions : "";
      Found.Extension = Exts.empty() ? "" : "." + Exts.substr(0, Exts.find(','));
    }
  }
  S.Muxer = Found.Muxer;
  S.MuxerExtension = Found.Extension;
  for (unsigned I = 0; I < C->nb_streams; ++I)
    S.Subtitles |= C->streams[I]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE;
  if (S.Muxer.empty()) {
    LogWorker().LogFmt(nullptr, llInfo, "No writer for \"%s\" files: no stream copy of %s", Demuxer.c_str(),
                       S.FileName.c_str());
    S.VideoEncoder.clear();
  }
}

} // namespace

TCutSource ReadCutSource(TZAVidivir& Decoder)
{
  TCutSource S;
  S.FileName = Decoder.GetFileName();
  TFileStreamInfo File;
  if (Decoder.GetFileStreamInfo(File) && File.Duration > 0)
    S.FileDuration = File.Duration;
  S.FirstKeyFrame = AV_NOPTS_VALUE;
  TVideoStreamInfo Video;
  if (Decoder.VideoStreamCount() > 0 && Decoder.GetVideoStreamInfo(Video)) {
    S.FrameRate = Video.FrameRate;
    S.Width = Video.Width;
    S.Height = Video.Height;
    S.VideoEncoder = SourceEncoderFor(Video.CodecName);
    const AVStream* St = Decoder.FormatContext()->streams[Decoder.FirstVideoStreamIndex()];
    if (const AVCodecDescriptor* Desc = ff::avcodec_descriptor_get(St->codecpar->codec_id))
      S.IntraOnly = (Desc->props & AV_CODEC_PROP_INTRA_ONLY) != 0;
    const int64_t FileStart = Decoder.FormatContext()->start_time;
    if (St->start_time != AV_NOPTS_VALUE && FileStart != AV_NOPTS_VALUE)
      S.VideoStartShift = std::max<int64_t>(
          ff::av_rescale_q(St->start_time, St->time_base, AVRational{1, 1000000}) - FileStart, 0);
    S.VideoTimeBase = St->time_base;
    S.ReorderDelay = std::max(St->codecpar->video_delay, 0);
    if (EncoderTakes(S.VideoEncoder, AVPixelFormat(St->codecpar->format)))
      S.PixelFormat = ff::av_get_pix_fmt_name(AVPixelFormat(St->codecpar->format));
    if (Decoder.Decode()) {
      S.FirstKeyFrame = Decoder.FramePTS();
      S.Interlaced = Decoder.Interlaced();
    }
  }
  S.FrameDuration = SourceFrameDuration(S.FrameRate);
  if (S.Width > 0)
    S.VariableFrameRate = PictureStepsVary(S.FileName, S.FrameDuration);
  TAudioStreamInfo Audio;
  if (Decoder.AudioStreamCount() > 0 && Decoder.GetAudioStreamInfo(Audio)) {
    S.AudioEncoder = SourceEncoderFor(Audio.CodecName);
    S.AudioBitRate = Audio.BitRate;
    S.SampleRate = Audio.SampleRate;
    S.Channels = Audio.Channels;
    const int A = Decoder.FirstAudioStreamIndex();
    const AVFormatContext* C = Decoder.FormatContext();
    if (C && A >= 0 && unsigned(A) < C->nb_streams) {
      const AVChannelLayout& Layout = C->streams[A]->codecpar->ch_layout;
      char Text[128];
      if (Layout.order != AV_CHANNEL_ORDER_UNSPEC && ff::av_channel_layout_describe(&Layout, Text, sizeof Text) > 0)
        S.ChannelLayout = Text;
    }
  } else {
    S.AudioEncoder = "None";
  }
  ReadCopyContainer(Decoder, S);
  S.Streams = ReadDefaultStreams(S.FileName);
  return S;
}
TPartFacts ReadPartFacts(const std::string& File, bool Whole)
{
  TPartFacts F;
  TInputContext Owner = OpenLikeConcatReader(File);
  AVFormatContext* C = Owner.get();
  TPacketPtr Pkt(ff::av_packet_alloc());
  const int Video = C ? FirstVideoStream(C) : -1;
  if (!C || !Pkt || Video < 0)
    return F;
  int Sound = -1;
  for (unsigned I = 0; I < C->nb_streams && Sound < 0; ++I)
    if (C->streams[I]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
      Sound = int(I);
  const AVRational Us{1, 1000000};
  // The concat reader counts a part from its start time, or from 0.
  F.Start = C->start_time != AV_NOPTS_VALUE ? C->start_time : 0;
  // The first picture shown is among the first few in decoding order.
  for (int Pictures = 0; Whole || Pictures < 16;) {
    if (ff::av_read_frame(C, Pkt.get()) < 0)
      break;
    const AVStream* St = C->streams[Pkt->stream_index];
    if (Pkt->stream_index == Video && Pkt->pts != AV_NOPTS_VALUE) {
      // A part's last picture may be stored with any length: its start counts.
      const int64_t T = ff::av_rescale_q(Pkt->pts, St->time_base, Us);
      F.FirstPicture = KnownTime(F.FirstPicture) ? std::min(F.FirstPicture, T) : T;
      F.LastPicture = KnownTime(F.LastPicture) ? std::max(F.LastPicture, T) : T;
      ++Pictures;
    } else if (Pkt->stream_index == Sound && Pkt->pts != AV_NOPTS_VALUE) {
      const int64_t T = ff::av_rescale_q(Pkt->pts, St->time_base, Us);
      const int64_t E = ff::av_rescale_q(Pkt->pts + Pkt->duration, St->time_base, Us);
      F.FirstSound = KnownTime(F.FirstSound) ? std::min(F.FirstSound, T) : T;
      if (!KnownTime(F.SoundEnd) || E >= F.SoundEnd) {
        F.SoundEnd = E;
        F.LastSoundLength = E - T;
      }
    }
    ff::av_packet_unref(Pkt.get());
  }
  if (!Whole) {
    F.LastPicture = UnknownTime;
    F.SoundEnd = UnknownTime;
    F.LastSoundLength = 0;
  }
  return F;
}

std::vector<TAutoStream> ReadDefaultStreams(const std::string& File)
{
  std::vector<TAutoStream> Streams;
  TInputContext Owner = OpenLikeConcatReader(File);
  if (const AVFormatContext* C = Owner.get())
    for (unsigned I = 0; I < C->nb_streams; ++I)
      Streams.push_back(AutoStreamOf(C->streams[I]));
  return Streams;
}

TDefaultStreams DefaultStreams(const TCutSource& Src, const std::string& Ext)
{
  TDefaultStreams D;
  if (Src.Streams.empty())
    return D;
  // The output is named with Ext: the encoder guesses its writer from it.
  const std::string Url = "output" + Ext;
  const AVOutputFormat* Format = ff::av_guess_format(nullptr, Url.c_str(), nullptr);
  const std::vector<TAutoInput> Inputs{Src.Streams};
  D.Video = AutoStreamChoice(AVMEDIA_TYPE_VIDEO, Inputs, Format, Url.c_str()).Stream;
  D.Audio = AutoStreamChoice(AVMEDIA_TYPE_AUDIO, Inputs, Format, Url.c_str()).Stream;
  return D;
}

bool PictureStepsVary(const std::string& File, int64_t FrameDuration)
{
  TInputContext Owner = OpenLikeConcatReader(File);
  AVFormatContext* C = Owner.get();
  TPacketPtr Pkt(ff::av_packet_alloc());
  const int Video = C ? FirstVideoStream(C) : -1;
  if (!C || !Pkt || Video < 0 || FrameDuration <= 0)
    return false;
  const AVStream* St = C->streams[Video];
  const AVRational Us{1, 1000000};
  // Ten seconds of pictures, or 600 of them, tell.
  std::vector<int64_t> Times;
  for (int Count = 0; Count < 100000 && Times.size() < 600; ++Count) {
    if (ff::av_read_frame(C, Pkt.get()) < 0)
      break;
    if (Pkt->stream_index == Video && Pkt->pts != AV_NOPTS_VALUE)
      Times.push_back(ff::av_rescale_q(Pkt->pts, St->time_base, Us));
    ff::av_packet_unref(Pkt.get());
    if (Times.size() > 1 && Times.back() - Times.front() > 10000000)
      break;
  }
  std::sort(Times.begin(), Times.end());
  // A picture left out (a capture's drop) leaves a step of whole frames.
  const int64_t Tick = ff::av_rescale_q_rnd(1, St->time_base, Us, AV_ROUND_UP);
  const int64_t Slack = std::max(Tick + 1, FrameDuration / 50);
  for (size_t I = 1; I < Times.size(); ++I) {
    const int64_t Step = Times[I] - Times[I - 1];
    const int64_t Frames = std::max<int64_t>((Step + FrameDuration / 2) / FrameDuration, 1);
    if (Step > 0 && std::llabs(Step - Frames * FrameDuration) > Slack)
      return true;
  }
  return false;
}

int64_t PictureBefore(const std::string& File, int64_t Time)
{
  TInputContext Owner = OpenLikeConcatReader(File);
  AVFormatContext* C = Owner.get();
  TPacketPtr Pkt(ff::av_packet_alloc());
  const int Video = C ? FirstVideoStream(C) : -1;
  if (!C || !Pkt || Video < 0)
    return UnknownTime;
  const AVStream* St = C->streams[Video];
  const AVRational Us{1, 1000000};
  // The cutter counts from the video's first picture.
  int64_t Zero = C->start_time != AV_NOPTS_VALUE ? C->start_time : 0;
  if (St->start_time != AV_NOPTS_VALUE)
    Zero = std::max(Zero, ff::av_rescale_q(St->start_time, St->time_base, Us));
  if (SeekToKeyFrameAtOrBefore(C, Time + Zero - 1, Video) < 0)
    return UnknownTime;
  // A picture shown before Time may be stored after it (an open group):
  // read on well past it in decoding order.
  int64_t Before = UnknownTime;
  for (int Count = 0; Count < 100000; ++Count) {
    if (ff::av_read_frame(C, Pkt.get()) < 0)
      break;
    const bool Picture = Pkt->stream_index == Video && Pkt->pts != AV_NOPTS_VALUE;
    const int64_t T = Picture ? ff::av_rescale_q(Pkt->pts, St->time_base, Us) - Zero : 0;
    const int64_t D = Pkt->dts != AV_NOPTS_VALUE ? ff::av_rescale_q(Pkt->dts, St->time_base, Us) - Zero : T;
    ff::av_packet_unref(Pkt.get());
    // Half a millisecond: the times were rounded to microseconds.
    if (Picture && T < Time - 500 && (!KnownTime(Before) || T > Before))
      Before = T;
    if (Picture && D > Time + 1000000)
      break;
  }
  return Before;
}

int64_t SeamStep(const TDeferredJoin& D)
{
  if (D.Source.empty() || !KnownTime(D.TailKeyFrame))
    return D.FrameDuration;
  const int64_t Before = PictureBefore(D.Source, D.TailKeyFrame);
  return KnownTime(Before) ? D.TailKeyFrame - Before : D.FrameDuration;
}

std::string SeamListText(const std::vector<std::string>& Paths, const std::vector<TPartFacts>& Parts,
                         int64_t FrameDuration, bool TrimSound)
{
  if (Paths.size() != Parts.size() || Parts.size() < 2 || FrameDuration <= 0)
    return "";
  std::vector<std::string> Lines;
  for (size_t I = 0; I + 1 < Parts.size(); ++I) {
    const TPartFacts& A = Parts[I];
    const TPartFacts& B = Parts[I + 1];
    if (!KnownTime(A.Start) || !KnownTime(A.LastPicture) || !KnownTime(B.Start) || !KnownTime(B.FirstPicture))
      return "";
    const int64_t Duration = (A.LastPicture + FrameDuration - A.Start) - (B.FirstPicture - B.Start);
    if (Duration <= 0)
      return "";
    Lines.push_back(ConcatFileLine(Paths[I]));
    Lines.push_back("duration " + FormatArgTime(Duration));
    if (!TrimSound || !KnownTime(A.SoundEnd) || !KnownTime(B.FirstSound))
      continue;
    // Where the next part's sound begins, on this part's timeline. Sound
    // that runs past it would go back in time: the reader stops the part at
    // the first packet that would not end by then. The pictures that it
    // stops with are read from the other list.
    const int64_t NextSound = A.Start + Duration + (B.FirstSound - B.Start);
    if (A.SoundEnd <= NextSound)
      continue;
    if (A.LastSoundLength <= 0)
      return "";
    // The packets end on a grid back from the last one's end: the part
    // stops at the start of the first that ends past NextSound, a
    // microsecond early, as times are rounded.
    const int64_t Over = (A.SoundEnd - NextSound + A.LastSoundLength - 1) / A.LastSoundLength;
    Lines.push_back("outpoint " + FormatArgTime(A.SoundEnd - Over * A.LastSoundLength - 1));
  }
  Lines.push_back(ConcatFileLine(Paths.back()));
  for (const std::string& L : Lines)
    if (L.empty())
      return "";
  return ConcatListText(Lines);
}
