// Cut jobs: the argument strings of every cut mode, built from the source's
// facts and one segment row, and the concat lists they read (the probes of
// the source are CutProbes). Everything here but the decoder's facts, the
// part reader and the list writer is a pure function of its arguments.
#pragma once

#include "AutoStreams.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

class TZAVidivir;

enum TCutMode : int { cmSmart = 0, cmKeyFrame = 1, cmRecode = 2, cmMp3 = 3 };

inline constexpr int64_t UnknownTime = std::numeric_limits<int64_t>::max();

// Times in argument strings and lists: seconds with up to six decimals,
// trailing zeros trimmed ("12.5", "3", "0.04"); never an exponent.
std::string FormatArgTime(int64_t Microseconds);
// A frame rate as "-r" takes it: up to 15 significant digits
// (30000/1001 gives 29.97002997003).
std::string FormatArgRate(AVRational Rate);

// One frame of the source's video in microseconds, rounded; a source without
// a frame rate (sound only) counts 40000 and the fall-back is logged.
int64_t SourceFrameDuration(AVRational FrameRate);

// The nine encoding fields of the output dialog; a field holding the current
// translation of MS_Auto is "not set", and so is one that names no codec of
// the tables or holds no number (BuildEncoderArgs).
struct TEncodingFields {
  std::string Extension;
  std::string VideoCodec;
  std::string VideoBitRate;
  std::string VideoFrameRate;
  std::string FrameSize;
  std::string AudioCodec;
  std::string AudioBitRate;
  std::string SampleRate;
  std::string Channels;
};

// What the cutter knows about its open file.
struct TCutSource {
  std::string FileName;
  int64_t FileDuration = 0;
  int64_t FrameDuration = 40000;
  int64_t FirstKeyFrame = UnknownTime; // AV_NOPTS_VALUE or UnknownTime: not known
  AVRational FrameRate{0, 1};          // of the video stream, for the head's "-r"
  // Where the video's time 0 lies after the file's start. The cutter's times
  // count from the video's first picture, the encoder's "-ss" from the
  // earliest stream (in MPEG-TS the sound often starts first).
  int64_t VideoStartShift = 0;
  bool IntraOnly = false;              // every picture is a key frame
  // The pictures step by other than whole frames (as phones and screen
  // recorders write them): they lie on no grid of FrameRate.
  bool VariableFrameRate = false;
  std::string VideoEncoder;            // empty: the codec has no encoder in the table
  std::string AudioEncoder;            // "None": no audio stream
  int AudioBitRate = 0;                // bit/s
  int SampleRate = 0;
  int Channels = 0;
  int Width = 0;
  int Height = 0;
  // What the exact cut's head must share with the copied tail, so that the
  // concat reader reads both alike.
  AVRational VideoTimeBase{0, 1};
  std::string PixelFormat;   // "yuv420p"; empty: not known
  // The first picture is coded as interlaced fields (its field order rides
  // on every decoded picture).
  bool Interlaced = false;
  std::string ChannelLayout; // "stereo", "5.1(side)"; empty: not known
  // Pictures the decoding order runs ahead of the display: a stream copy cut
  // in decoding order needs this many more to hold every picture up to its end.
  int ReorderDelay = 0;
  // The writer of the source's container and its usual extension, for the
  // copies; empty: none (copies are not offered, VideoEncoder is empty).
  std::string Muxer;
  std::string MuxerExtension;
  // The source holds a subtitle stream, which a copy may take along.
  bool Subtitles = false;
  // The file's streams as the encoder's automatic choice weighs them
  // (DefaultStreams); empty: not read.
  std::vector<TAutoStream> Streams;
};

// One segment row. KeyFrame: the first key frame at or after Start (exact
// mode: the first one that a copy can follow a head from); NextKeyFrame:
// the key frame that follows it. Both UnknownTime when the search found
// none; NoKeyFrameToEnd: none because the file holds no key frame from
// Start to its end (exact mode: none such before End).
struct TCutRow {
  int64_t Start = 0;
  int64_t End = 0;
  int64_t KeyFrame = UnknownTime;
  int64_t NextKeyFrame = UnknownTime;
  bool NoKeyFrameToEnd = false;
  // The decoding time at which a stream copy ending at End must stop so
  // that it holds every picture before End and none after a missing one;
  // UnknownTime: not read (the copy then runs on by the reorder delay).
  int64_t CopyEnd = UnknownTime;
  // How long before its first picture the sound of a copy starts (the sound
  // stored ahead of it in the file): the exact cut's tail from KeyFrame, and a
  // program stream's copy from key frames.
  int64_t TailSoundLead = 0;
  // Where the exact cut's tail starts when a head up to KeyFrame would be
  // no longer than TailSoundLead, or when KeyFrame lies before the first
  // picture: the first key frame after KeyFrame, before End, where the
  // decoder starts afresh (LaterFreshKeyFrame), the key frame after it
  // (which the tail's seek must stop short of) and the sound lead of a copy
  // from it. Read only then.
  int64_t LaterFreshKeyFrame = UnknownTime;
  int64_t AfterNextKeyFrame = UnknownTime;
  int64_t NextSoundLead = 0;
  // A copy from the key frame at or before Start that follows other
  // pictures (all segments into one) must begin where the decoder starts
  // afresh. StaleKeyFrame: that key frame when it is no such start, else
  // UnknownTime; FreshKeyFrame: the first key frame after it, before End,
  // that is one (UnknownTime: none); AfterFreshKeyFrame: the key frame
  // after that; FreshSoundLead: the sound lead of a copy from it. Read for
  // the rows after the first.
  int64_t StaleKeyFrame = UnknownTime;
  int64_t FreshKeyFrame = UnknownTime;
  int64_t AfterFreshKeyFrame = UnknownTime;
  int64_t FreshSoundLead = 0;
};

// The second-batch join of a segment's parts (an exact cut's head and tail,
// or the copy of every segment when all go into one), kept as data beside
// its command. A record with one part moves it into the output: no join runs.
struct TDeferredJoin {
  std::string Command;
  std::string ListPath;
  std::vector<std::string> Parts; // in the order they are joined
  std::string Output;
  std::string Muxer; // the writer of the join's output; empty: by its extension
  bool Seam = false; // the list follows the parts as written
  // Copies with sound: the join reads the sound from a list of its own,
  // which cuts each part's sound where the next part's begins.
  std::string SoundListPath;
  int64_t FrameDuration = 0; // the source's, for the seam
  // An exact cut's join: the source and the key frame (cutter's timeline)
  // its copy starts with. The seam keeps the source's own step from the
  // picture before it, which a variable frame rate makes no frame long.
  std::string Source;
  int64_t TailKeyFrame = UnknownTime;
};

// A concat list to write before the tasks are added.
struct TListFile {
  std::string Path;
  std::string Text;
};

// The lists a run keeps from one segment to the next.
struct TCutRunLists {
  std::vector<std::string> UsedOutputNames;
  std::vector<std::string> TempFiles;
  // All segments into one: the pieces of the one re-encoding (from the first
  // picture to the one after the last, on the cutter's timeline), or the
  // parts to join, of the segments so far.
  struct TPiece {
    int64_t From;
    int64_t To;
  };
  std::vector<TPiece> InOnePieces;
  std::vector<std::string> InOneParts;
};

// Where names come from: the output naming scheme, the random digits of
// temporary names and the file system's answer whether a name is taken.
struct TCutNaming {
  std::function<std::string(const std::string& Folder, const std::string& SourceFile, const std::string& Extension,
                            std::vector<std::string>& UsedNames)>
      UniqueOutputPath;
  std::function<std::string(int Count, const std::string& Suffix)> RandomDigits;
  std::function<bool(const std::string& Path)> FileExists;
};

// The program's own: the settings' naming scheme, RandomDigitsName and the
// file system.
TCutNaming AppCutNaming();

struct TSegmentJob {
  TCutSource Source;
  TCutRow Row;
  TCutMode Mode = cmKeyFrame;
  TEncodingFields Fields;
  std::string AutoText = "Auto"; // the current translation of MS_Auto
  bool InOne = false;
  bool IsFirst = true;
  bool IsLast = true;
  std::string OutputFolder;
  std::string WorkFolder; // with a trailing "/"
};

struct TSegmentCommands {
  std::string Head;
  std::string Main;
  std::optional<TDeferredJoin> Deferred;
  std::string OutputPath;
  std::vector<TListFile> Lists;
  std::string ErrorText; // a refused segment: no command, no list
};

// "-name Arg" pieces joined by single blanks.
void AppendArg(std::string& Command, const std::string& Arg);
// The time of the first picture at or after Time on the source's frame grid
// (from its first picture, at its frame rate), rounded down to the
// microsecond; Time itself without a frame rate.
int64_t FirstPictureAtOrAfter(const TCutSource& Source, int64_t Time);
// Time, or the first key frame when that is known and Time lies before it.
int64_t ClampToFirstKeyFrame(const TCutSource& Source, int64_t Time);
// Clamped End - clamped Start; one frame when that is 0 or less; at most the
// file's duration.
int64_t SegmentDuration(const TCutSource& Source, const TCutRow& Row);
// How far after its intended start point a stream copy seeks, so that the
// seek lands on the key frame at (or before) that point and not on the one
// after it: ten frames, less when the next key frame is nearer, none for an
// intra-only source. Anchor: where the copy is meant to start.
int64_t CopySeekShift(const TCutSource& Source, int64_t Anchor, int64_t FollowingKeyFrame);

// The encoder part of a re-encoding, appended to Command. Width and Height:
// the picture's, used when the frame size is not set. A field is set when it
// is not AutoText and names an encoder of the codec tables or holds a number
// in decimal digits ("WxH" for the size); anything else counts as not set.
void BuildEncoderArgs(std::string& Command, const TEncodingFields& Fields, const std::string& AutoText,
                      const std::string& Extension, int SourceChannels, int Width, int Height);

// The argument strings of one segment. Appends to Lists (names handed out,
// temporary files, all-in-one lines); never touches the file system except
// through Naming.
TSegmentCommands BuildSegmentCommands(const TSegmentJob& Job, TCutRunLists& Lists, const TCutNaming& Naming);

// Concat lists: UTF-8 without a byte-order mark, CR LF after every line.
// The "file" line of Path; empty when Path holds a line break, which no list
// line can carry.
std::string ConcatFileLine(const std::string& Path);
bool HasLineBreak(const std::string& Text);
std::string ConcatListText(const std::vector<std::string>& Lines);
// The part list of an exact cut: the head's file line, "inpoint 0" when
// HeadFromZero, the head's duration when above 0, then the tail's file line.
std::string PartListText(const std::string& HeadPath, const std::string& TailPath, int64_t HeadDuration = 0,
                         bool HeadFromZero = false);
// What the concat reader makes of a written part, on the part's own
// timeline in microseconds; UnknownTime where the part holds no such stream.
struct TPartFacts {
  int64_t Start = UnknownTime;        // the reader's time 0 for the part
  int64_t FirstPicture = UnknownTime; // the earliest picture
  int64_t LastPicture = UnknownTime;  // the latest picture's start
  int64_t FirstSound = UnknownTime;   // the earliest sound packet's start
  int64_t SoundEnd = UnknownTime;     // the latest sound packet's end
  int64_t LastSoundLength = 0;        // the length of the packet that ends there
};
// Reads the facts of File; Whole: also its last picture and where its
// sound ends, which takes reading it to the end.
TPartFacts ReadPartFacts(const std::string& File, bool Whole);
// The streams of File, opened as the encoder opens an input, as its
// automatic choice weighs them; empty when it does not open.
std::vector<TAutoStream> ReadDefaultStreams(const std::string& File);
// The video and sound streams that a re-encoding of one input of the
// source into a file with the extension Ext takes by the encoder's
// automatic choice; -1 where it takes none or the streams are not known.
struct TDefaultStreams {
  int Video = -1;
  int Audio = -1;
};
TDefaultStreams DefaultStreams(const TCutSource& Src, const std::string& Ext);
// The list of parts joined in order (an exact cut's head and tail, or the
// copies into one), from the parts as written (all but the last read
// whole): each entry lasts until the next part's first picture follows its
// last one by a frame. TrimSound: the list that a join reads only the sound
// from; a part whose sound runs past the point where the next part's sound
// begins ends before its first packet that would. Empty when a fact is
// missing.
std::string SeamListText(const std::vector<std::string>& Paths, const std::vector<TPartFacts>& Parts,
                         int64_t FrameDuration, bool TrimSound);
// Whether the pictures of File's first seconds step by other than whole
// frames of FrameDuration (microseconds), beyond a tick of its time base.
bool PictureStepsVary(const std::string& File, int64_t FrameDuration);
// The time (cutter's timeline) of the last picture of File shown before
// Time; UnknownTime when none is read.
int64_t PictureBefore(const std::string& File, int64_t Time);
// How far the copy's first picture follows the last one before it at the
// join's seams: the source's step before an exact cut's key frame, else
// (or when that cannot be read) one frame.
int64_t SeamStep(const TDeferredJoin& D);
// The list of a join of parts: their file lines in order, without in or
// out points.
std::string JoinListText(const std::vector<std::string>& Parts);
// The second-batch join of the parts that List names into Output, written
// by the writer Muxer (none: the one Output's extension names). With a
// SoundListPath, the sound comes from the parts that list names and
// everything else from ListPath.
std::string PartJoinCommand(const std::string& ListPath, const std::string& Output, const std::string& Muxer,
                            const std::string& SoundListPath = "");
// The paths a list's "file" lines name, unquoted; empty on a malformed line.
std::vector<std::string> ReadConcatListPaths(const std::string& Text, bool* Malformed = nullptr);
// Writes Text to a new file Path (a file there is replaced, a link never
// followed). False with Error set.
bool WriteListFile(const std::string& Path, const std::string& Text, std::string& Error);

// The source facts of the file open in Decoder; decodes its first picture for
// the first key frame.
TCutSource ReadCutSource(TZAVidivir& Decoder);
// The extension of the copies: the source's, or its writer's usual one when
// the source's name has none or names the web flavour of Matroska that the
// copy cannot be.
std::string CopyExtension(const TCutSource& Src);
