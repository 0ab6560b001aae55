// The cut builder's argument strings and lists, as the encoder receives them.
#include "CutJobs.h"
#include "CutRunner.h"
#include "MyUtils.h"
#include "TestLibraries.h"
#include "UnitRapidtrimFunction.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/avutil.h>
}

#include <algorithm>
#include <cstdio>

#include <set>
#include <utility>
#include <string>
#include <vector>

namespace {

// Times here are whole microseconds, as the builder's rows and sources hold them. Ms(12400) is
// 12400000 and comes out as "12.4" in the argument strings, so a value given without Ms or Sec
// would be read as microseconds.
constexpr int64_t Sec = 1000000;
int64_t Ms(int64_t M) { return M * 1000; }

// Output names "<folder>/a-000N<ext>", temporary digits counting up from 1.
struct TFakeNaming {
  std::set<std::string> Existing;
  std::vector<std::string> Digits; // handed out in order, then counting
  // Calls of RandomDigits so far. One counter serves the parts and the list files alike, so an
  // exact cut's two parts and its list get 000001, 000002 and 000003 in the order the builder asks
  // for them.
  int Next = 0;

  // The lambdas hold this object's address, so it must outlive the returned naming. The counter
  // lives here and not in the naming: a second call of Naming() goes on counting, which the tests
  // with several segments need for distinct part names.
  TCutNaming Naming()
  {
    TCutNaming N;
    // Ignores the source's name, the unnamed second parameter. Nothing is remembered here: the
    // caller's Used list alone keeps names apart, so the next call with the same list gives a-0002
    // and a fresh list starts at a-0001 again.
    N.UniqueOutputPath = [](const std::string& Folder, const std::string&, const std::string& Ext,
                            std::vector<std::string>& Used) {
      for (int C = 1;; ++C) {
        char Name[32];
        std::snprintf(Name, sizeof Name, "a-%04d", C);
        const std::string P = Folder + "/" + Name + Ext;
        if (std::find(Used.begin(), Used.end(), P) == Used.end()) {
          Used.push_back(P);
          return P;
        }
      }
    };
    // Ignores the number of digits asked for. The suffix is appended here, so the builder receives
    // the end of the file name in one piece.
    N.RandomDigits = [this](int, const std::string& Suffix) {
      ++Next;
      // Next was raised just before, so the first call takes Digits[0]. After the list runs out
      // the counter goes on from where it is: with eight prepared values the ninth call gives
      // 000009.
      if (size_t(Next) <= Digits.size())
        return Digits[size_t(Next) - 1] + Suffix;
      char D[16];
      std::snprintf(D, sizeof D, "%06d", Next);
      return D + Suffix;
    };
    // Compares whole paths, so an existing "/w/P2_222222.mp4" blocks these digits for the prefix
    // P2 and not for P1.
    N.FileExists = [this](const std::string& P) { return Existing.count(P) > 0; };
    return N;
  }
};

// A 25 fps source of 60 s with stereo sound and its first key frame at 0. Muxer, time base, pixel
// format, channel layout and reorder delay keep their defaults, so the commands built from it
// carry no "-f", "-video_track_timescale", "-pix_fmt" or "-ch_layout"; a test that wants one of
// these sets the field itself.
TCutSource Source25(const std::string& File = "/v/a.mp4")
{
  TCutSource S;
  S.FileName = File;
  S.FileDuration = 60 * Sec;
  S.FrameDuration = 40000;
  S.FirstKeyFrame = 0;
  S.FrameRate = {25, 1};
  S.VideoEncoder = "libx264";
  S.AudioEncoder = "aac";
  S.AudioBitRate = 128000;
  S.SampleRate = 48000;
  S.Channels = 2;
  S.Width = 320;
  S.Height = 240;
  return S;
}

// The extension, then the video's codec, bit rate, frame rate and size, then the sound's codec,
// bit rate, sample rate and channels. A field equal to the "Auto" text passed to the builder adds
// no option of its own.
TEncodingFields AllAuto(const std::string& Ext)
{
  return {Ext, "Auto", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto"};
}

// Without the last two arguments the row says that no key frame was found, which the exact mode
// answers with one copy and not with a head. WorkFolder ends in a slash because part names are
// appended to it directly; OutputFolder has none, as the fake naming adds it.
TSegmentJob Job(TCutMode Mode, int64_t Start, int64_t End, int64_t KeyFrame = UnknownTime,
                int64_t Next = UnknownTime)
{
  TSegmentJob J;
  J.Source = Source25();
  J.Row = {Start, End, KeyFrame, Next};
  J.Mode = Mode;
  J.Fields = AllAuto(".mp4");
  J.OutputFolder = "/out";
  J.WorkFolder = "/w/";
  return J;
}

// Every copy (the exact cut's copied rest too) leaves out what is shown
// before its key frame.
const std::string Copy = " -accurate_seek -i \"/v/a.mp4\" -codec copy -avoid_negative_ts 2 "
                         "-bsf:v \"noise=drop=lt(pts\\,startpts)*gt(pts\\,nopts)\" -t ";
// The filter drops a packet whose time lies before the first packet's. The factor gt(pts,nopts) is
// 0 for a packet without a time, so such a packet stays. The commas carry a backslash because a
// bare comma would start another bitstream filter.
const std::string Rest = Copy;

// One job and the complete strings it must give. An empty Join means that no deferred step may
// exist at all; "-" means a deferred step with one part and no command. Head and Main are empty
// where that task is not needed.
struct TBuildCase {
  const char* Name;
  TSegmentJob Job;
  std::string Head;
  std::string Main;
  std::string Join;     // the deferred join's command; "-" for a part moved into the output
  std::string PartList; // the two-part list's text
};

// Compares whole command strings, so a changed space or option order fails as well. Each case gets
// new names and lists, which is why its numbers start at 000001 and its output is a-0001.
TEST(CutJobs, EverySegmentCommandOfTheModes)
{
  TSegmentJob Intra = Job(cmKeyFrame, Ms(12400), Ms(17900));
  Intra.Source.IntraOnly = true;
  // The start is itself the key frame and the next one follows a frame later, as in a source where
  // every picture is one. The result is a single copy from 12.4 with neither head nor shift.
  TSegmentJob IntraExact = Job(cmSmart, Ms(12400), Ms(17900), Ms(12400), Ms(12440));
  IntraExact.Source.IntraOnly = true;
  TSegmentJob Silent = Job(cmSmart, Ms(12400), Ms(17900), Ms(14000), Ms(16000));
  // "None" is what switches the sound options off in the head; the -1 values stand beside it as a
  // source without sound would have them, and none of them may reach the command.
  Silent.Source.AudioEncoder = "None";
  Silent.Source.SampleRate = -1;
  Silent.Source.Channels = -1;
  Silent.Source.AudioBitRate = -1;
  TSegmentJob Ntsc = Job(cmSmart, Ms(12400), Ms(17900), Ms(14000), Ms(16000));
  Ntsc.Source.FrameRate = {30000, 1001};
  // The video starts 21333 us after the sound: "-ss" counts from the sound.
  auto Late = [](TSegmentJob J) {
    // Moves the seeks and nothing else: 12.4 becomes 12.421333 and the tail's 14.4 becomes
    // 14.421333, while the lengths, 1.6 and 3.5, and the list's duration stay as they are without
    // the shift.
    J.Source.VideoStartShift = 21333;
    return J;
  };
  TSegmentJob Recode = Job(cmRecode, Ms(12400), Ms(17900));
  // Values as the dialog holds them, in the order of AllAuto. Both bit rates are in thousands, so
  // "2000" becomes "-b:v 2000k" and "128" becomes "-b:a 128k", and ".mkv" replaces the source's
  // own extension.
  Recode.Fields = {".mkv", "libx264", "2000", "30", "640x480", "aac", "128", "44100", "1"};

  // The builder puts two spaces before the output name.
  // AllInOneCopiesEverySegmentIntoAPartAndJoinsThem relies on them to split a command from its
  // output.
  const std::string Out = "  \"/out/a-0001.mp4\"";
  // With "-noautorotate" the head's pictures stay in coded orientation like those of the copied
  // tail they are joined to. The plain re-encoding leaves the option out and lets the pictures be
  // turned upright.
  const std::string Head = "-hwaccel auto -noautorotate -accurate_seek -ss 12.4 -i \"/v/a.mp4\" -t ";
  const std::string HeadCodecs = " -c:v \"libx264\" -r 25 -c:a \"aac\" -b:a 128000 -ar 48000 -ac 2";
  // The join starts the tail where the head's pictures end.
  const auto Parts = [](const std::string& HeadDuration) {
    // The duration is the head's length and decides where the concat reader places the second
    // file. The tail has no duration line since nothing follows it. Lines end in CR LF, which the
    // comparison includes.
    return "file '/w/P1_000001.mp4'\r\ninpoint 0\r\nduration " + HeadDuration + "\r\nfile '/w/P2_000002.mp4'\r\n";
  };
  // A copy seeks ten frames (0.4 s) past its key frame or start: 12.4 gives "-ss 12.8" and the
  // length 17.9 - 12.8 = 5.1. A key frame at 12.2 limits the shift to one frame before it, 12.16.
  // The exact cut encodes 12.4 to 14.0 (1.6 s) and copies from 14.4 for 3.5 s. If fewer than ten
  // frames lie between the key frame and the end, as with 14.0 and 14.3, no tail is left and the
  // head runs to the end, 1.9 s.
  const TBuildCase Cases[] = {
      {"key frame: the length runs from the seek point", Job(cmKeyFrame, Ms(12400), Ms(17900), Ms(14000), Ms(16000)),
       "", "-ss 12.8" + Copy + "5.1" + Out, "", ""},
      {"key frame: a key frame five frames after the start keeps the seek before it",
       Job(cmKeyFrame, Ms(12000), Ms(17900), Ms(12000), Ms(12200)), "", "-ss 12.16" + Copy + "5.74" + Out, "", ""},
      {"key frame: a segment not longer than the shift is copied from its start",
       Job(cmKeyFrame, Ms(12000), Ms(12300)), "", "-ss 12" + Copy + "0.3" + Out, "", ""},
      {"key frame: intra-only sources need no shift", Intra, "", "-ss 12.4" + Copy + "5.5" + Out, "", ""},
      {"mp3", Job(cmMp3, Ms(12400), Ms(17900)), "",
       "-ss 12.4 -accurate_seek -i \"/v/a.mp4\" -vn -af \"aresample=async=1:min_hard_comp=0.005:first_pts=0\" -c:a libmp3lame -t 5.5  \"/out/a-0001.mp3\"", "", ""},
      {"recode, every field set", Recode, "",
       "-hwaccel auto -accurate_seek -ss 12.4 -i \"/v/a.mp4\" -c:v libx264 -preset veryfast -b:v 2000k -r 30 -s "
       "640x480 -c:a aac -ar 44100 -b:a 128k -ac 1 -threads 0 -t 5.5  \"/out/a-0001.mkv\"",
       "", ""},
      {"recode, every field automatic", Job(cmRecode, Ms(12400), Ms(17900)), "",
       "-hwaccel auto -accurate_seek -ss 12.4 -i \"/v/a.mp4\" -preset veryfast -threads 0 -t 5.5" + Out, "", ""},
      {"exact: head to the key frame, tail from ten frames after it, join",
       Job(cmSmart, Ms(12400), Ms(17900), Ms(14000), Ms(16000)), Head + "1.6" + HeadCodecs + "  \"/w/P1_000001.mp4\"",
       "-ss 14.4" + Rest + "3.5  \"/w/P2_000002.mp4\"", "-f concat -safe 0 -i \"/w/J_000003.tmp\" -c copy -y" + Out,
       Parts("1.6")},
      {"exact: a start between two pictures: the head from the next picture up to the key frame",
       Job(cmSmart, Ms(12410), Ms(17900), Ms(14000), Ms(16000)),
       "-hwaccel auto -noautorotate -accurate_seek -ss 12.44 -i \"/v/a.mp4\" -t 1.56" + HeadCodecs + "  \"/w/P1_000001.mp4\"",
       "-ss 14.4" + Rest + "3.5  \"/w/P2_000002.mp4\"", "-f concat -safe 0 -i \"/w/J_000003.tmp\" -c copy -y" + Out,
       Parts("1.56")},
      {"exact: no sound, no sound options", Silent, Head + "1.6 -c:v \"libx264\" -r 25  \"/w/P1_000001.mp4\"",
       "-ss 14.4" + Rest + "3.5  \"/w/P2_000002.mp4\"", "-f concat -safe 0 -i \"/w/J_000003.tmp\" -c copy -y" + Out,
       Parts("1.6")},
      // 12.4 s lies between two pictures at this rate: the head starts on the
      // next one (372 x 1001 / 30000 s), so its length ends before the key frame.
      {"exact: the head keeps the source's rate in fifteen digits", Ntsc,
       "-hwaccel auto -noautorotate -accurate_seek -ss 12.4124 -i \"/v/a.mp4\" -t 1.5876 -c:v \"libx264\" -r 29.97002997003 -c:a \"aac\" "
       "-b:a 128000 -ar 48000 -ac 2  \"/w/P1_000001.mp4\"",
       "-ss 14.4" + Rest + "3.5  \"/w/P2_000002.mp4\"", "-f concat -safe 0 -i \"/w/J_000003.tmp\" -c copy -y" + Out,
       Parts("1.5876")},
      {"exact: a start on a key frame needs no head; the tail becomes the output",
       Job(cmSmart, Ms(12000), Ms(17900), Ms(12000), Ms(14000)), "", "-ss 12.4" + Rest + "5.5  \"/w/P2_000001.mp4\"",
       "-", ""},
      {"exact: a key frame after the end re-encodes the whole segment",
       Job(cmSmart, Ms(12400), Ms(13500), Ms(14000), Ms(16000)), Head + "1.1" + HeadCodecs + Out, "", "", ""},
      {"exact: a key frame eight frames before the end re-encodes to the end",
       Job(cmSmart, Ms(12400), Ms(14300), Ms(14000), Ms(16000)), Head + "1.9" + HeadCodecs + Out, "", "", ""},
      {"exact: a short segment on a key frame is copied from its start",
       Job(cmSmart, Ms(12000), Ms(12200), Ms(12000), Ms(14000)), "", "-ss 12" + Rest + "0.2  \"/w/P2_000001.mp4\"",
       "-", ""},
      {"exact: no key frame found: one copy", Job(cmSmart, Ms(12400), Ms(17900)), "",
       "-ss 12.8" + Rest + "5.1  \"/w/P2_000001.mp4\"", "-", ""},
      {"late video: key frame", Late(Job(cmKeyFrame, Ms(12400), Ms(17900), Ms(14000), Ms(16000))), "",
       "-ss 12.821333" + Copy + "5.1" + Out, "", ""},
      {"late video: mp3", Late(Job(cmMp3, Ms(12400), Ms(17900))), "",
       "-ss 12.421333 -accurate_seek -i \"/v/a.mp4\" -vn -af \"aresample=async=1:min_hard_comp=0.005:first_pts=0\" -c:a libmp3lame -t 5.5  \"/out/a-0001.mp3\"", "", ""},
      {"late video: recode", Late(Job(cmRecode, Ms(12400), Ms(17900))), "",
       "-hwaccel auto -accurate_seek -ss 12.421333 -i \"/v/a.mp4\" -preset veryfast -threads 0 -t 5.5" + Out, "", ""},
      {"late video: exact", Late(Job(cmSmart, Ms(12400), Ms(17900), Ms(14000), Ms(16000))),
       "-hwaccel auto -noautorotate -accurate_seek -ss 12.421333 -i \"/v/a.mp4\" -t 1.6" + HeadCodecs + "  \"/w/P1_000001.mp4\"",
       "-ss 14.421333" + Rest + "3.5  \"/w/P2_000002.mp4\"",
       "-f concat -safe 0 -i \"/w/J_000003.tmp\" -c copy -y" + Out, Parts("1.6")},
      {"exact: intra-only", IntraExact, "", "-ss 12.4" + Rest + "5.5  \"/w/P2_000001.mp4\"", "-", ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TFakeNaming Names;
    TCutRunLists Lists;
    const TSegmentCommands R = BuildSegmentCommands(C.Job, Lists, Names.Naming());
    EXPECT_EQ(R.ErrorText, "");
    EXPECT_EQ(R.Head, C.Head);
    EXPECT_EQ(R.Main, C.Main);
    // The extension depends on the mode: ".mp3" for sound, the dialog's field for a re-encoding,
    // and the source's own for the copies, whose streams are kept as they are.
    EXPECT_EQ(R.OutputPath, "/out/a-0001" + std::string(C.Job.Mode == cmMp3 ? ".mp3" : C.Job.Mode == cmRecode ? C.Job.Fields.Extension : ".mp4"));
    if (C.Join.empty()) {
      EXPECT_FALSE(R.Deferred);
      // Without a join the task writes straight to the output, so nothing may be registered for
      // removal after the run.
      EXPECT_TRUE(Lists.TempFiles.empty());
      continue;
    }
    // Fatal, as the lines below read through the optional.
    ASSERT_TRUE(R.Deferred);
    EXPECT_EQ(R.Deferred->Output, R.OutputPath);
    if (C.Join == "-") {
      EXPECT_EQ(R.Deferred->Command, "");
      // A lone part is still written to the work folder first and listed as temporary. It needs no
      // list file and no command because it becomes the output as it is.
      EXPECT_EQ(Lists.TempFiles, R.Deferred->Parts);
      EXPECT_EQ(R.Deferred->Parts.size(), 1u);
      EXPECT_TRUE(R.Lists.empty());
      continue;
    }
    EXPECT_EQ(R.Deferred->Command, C.Join);
    EXPECT_EQ(R.Deferred->Parts, (std::vector<std::string>{"/w/P1_000001.mp4", "/w/P2_000002.mp4"}));
    EXPECT_EQ(R.Deferred->ListPath, "/w/J_000003.tmp");
    // The list file is registered as well, after both parts. The order is that in which the names
    // were drawn, which also explains why the list carries the number 3.
    EXPECT_EQ(Lists.TempFiles, (std::vector<std::string>{"/w/P1_000001.mp4", "/w/P2_000002.mp4", "/w/J_000003.tmp"}));
    ASSERT_EQ(R.Lists.size(), 1u);
    EXPECT_EQ(R.Lists[0].Path, "/w/J_000003.tmp");
    EXPECT_EQ(R.Lists[0].Text, C.PartList);
  }
}

// Where the exact cut re-encodes and where it copies, and what the copies
// and the head carry from the source's facts.
TEST(CutJobs, ExactCutAndCopyPlans)
{
  // Sets the four basic times and leaves the measured ones, such as CopyEnd, TailSoundLead and
  // LaterFreshKeyFrame, at their defaults. Several cases below differ in nothing but one of these.
  const auto Row = [](int64_t Start, int64_t End, int64_t KeyFrame, int64_t Next) {
    TCutRow R;
    R.Start = Start;
    R.End = End;
    R.KeyFrame = KeyFrame;
    R.NextKeyFrame = Next;
    return R;
  };
  // The times passed to Job are placeholders, replaced at once by the row. A source given here
  // replaces Source25, so its file name, muxer and extension reach the command together.
  const auto WithRow = [](TCutMode Mode, TCutRow R, TCutSource Source = Source25()) {
    TSegmentJob J = Job(Mode, 0, 0);
    J.Source = Source;
    J.Row = R;
    return J;
  };
  // A phone's MP4: time base 1/600, two pictures of reorder delay.
  TCutSource Phone = Source25();
  Phone.Muxer = "mp4";
  Phone.MuxerExtension = ".mp4";
  Phone.VideoTimeBase = {1, 600};
  Phone.PixelFormat = "yuv420p";
  Phone.ChannelLayout = "stereo";
  // Counted in pictures: two at 40 ms lengthen a key-frame copy from 5.1 to 5.18 s, so that
  // pictures stored after later-shown ones are still reached.
  Phone.ReorderDelay = 2;
  TCutRow Measured = Row(Ms(12400), Ms(17900), Ms(14000), Ms(16000));
  // Measured times take the place of estimates. CopyEnd ends the copies at 17.94, so the tail from
  // 14.4 lasts 3.54 s and no reorder delay is added. TailSoundLead shortens the head's sound by 92
  // ms, from 1.6 to 1.508 s, to make room for the sound that the tail brings before its first
  // picture.
  Measured.CopyEnd = Ms(17940);
  Measured.TailSoundLead = Ms(92);
  TCutRow NoneToEnd = Row(Ms(12400), Ms(17900), UnknownTime, UnknownTime);
  // Unknown key frames alone lead to one copy, as the table of the first test shows. This flag
  // says that there is certainly none up to the end, and the whole segment is re-encoded instead.
  NoneToEnd.NoKeyFrameToEnd = true;
  TCutSource Capture = Source25("/v/capture");
  // The file name has no extension to take over, so the output gets ".ts" from MuxerExtension and
  // "-f" names the writer outright.
  Capture.Muxer = "mpegts";
  Capture.MuxerExtension = ".ts";
  TCutSource Tv = Source25();
  // Adds "-flags:v +ildct+ilme" to the head's encoder and changes nothing else in the command.
  Tv.Interlaced = true;
  TCutSource Disc = Source25("/v/disc.mpg");
  // This reader brings "-fflags +genpts" into the copy. The option stands before "-i" because it
  // belongs to the input.
  Disc.Muxer = "mpeg";
  Disc.MuxerExtension = ".mpg";

  const std::string HeadCodecs = " -c:v \"libx264\" -r 25 -c:a \"aac\" -b:a 128000 -ar 48000 -ac 2";
  // A known channel layout is passed as "-ch_layout" in place of the bare count "-ac 2", and a
  // known pixel format is passed too, so that the head is encoded in the same form as the copied
  // tail.
  const std::string PhoneCodecs =
      " -c:v \"libx264\" -r 25 -pix_fmt \"yuv420p\" -c:a \"aac\" -b:a 128000 -ar 48000 -ch_layout \"stereo\"";
  const std::string Head = "-hwaccel auto -noautorotate -accurate_seek -ss ";
  const std::string Input = " -i \"/v/a.mp4\" -t ";
  const std::string Out = "  \"/out/a-0001.mp4\"";
  const std::string P1 = "  \"/w/P1_000001.mp4\"", P2 = "  \"/w/P2_000002.mp4\"";
  const std::string Join = "-f concat -safe 0 -i \"/w/J_000003.tmp\" -c copy -y";
  const auto Parts = [](const std::string& HeadDuration) {
    return "file '/w/P1_000001.mp4'\r\ninpoint 0\r\nduration " + HeadDuration + "\r\nfile '/w/P2_000002.mp4'\r\n";
  };
  // Join is empty where one task makes the output by itself; List is then empty too and is not
  // compared. Head and Main are checked in full for every row, so an empty string there asserts
  // that the task does not exist.
  const struct {
    const char* Name;
    TSegmentJob Job;
    std::string Head, Main, Join, List, Output;
  } Cases[] = {
      {"a segment that ends on its key frame is all head", WithRow(cmSmart, Row(Ms(1000), Ms(2000), Ms(2000), Ms(4000))),
       Head + "1" + Input + "1" + HeadCodecs + Out, "", "", "", "/out/a-0001.mp4"},
      {"an interlaced source's head stays interlaced", WithRow(cmSmart, Row(Ms(1000), Ms(2000), Ms(2000), Ms(4000)), Tv),
       Head + "1" + Input + "1" + " -c:v \"libx264\" -r 25 -flags:v +ildct+ilme -c:a \"aac\" -b:a 128000 -ar 48000 -ac 2" +
           Out,
       "", "", "", "/out/a-0001.mp4"},
      {"a program stream is read with its missing times worked out",
       WithRow(cmKeyFrame, Row(Ms(12400), Ms(17900), Ms(14000), Ms(16000)), Disc), "",
       "-ss 12.8 -accurate_seek -fflags +genpts -i \"/v/disc.mpg\" -codec copy -avoid_negative_ts 2 "
       "-bsf:v \"noise=drop=lt(pts\\,startpts)*gt(pts\\,nopts)\" -t 5.1 -f \"mpeg\"  \"/out/a-0001.mpg\"",
       "", "", "/out/a-0001.mpg"},
      {"a start one frame before the key frame gets a head of one picture",
       WithRow(cmSmart, Row(Ms(11960), Ms(17900), Ms(12000), Ms(14000))), Head + "11.96" + Input + "0.04" + HeadCodecs + P1,
       "-ss 12.4" + Rest + "5.5" + P2, Join + Out, Parts("0.04"), "/out/a-0001.mp4"},
      {"a key frame before the first picture is not the segment's",
       WithRow(cmSmart, [&] { TCutRow R = Row(Ms(12010), Ms(17900), Ms(12000), Ms(14000));
                              // The start 12.01 lies between pictures, so the first picture is the
                              // one at 12.04 and the key frame at 12.0 is already behind it. The
                              // head therefore runs to the later key frame, 14.0 - 12.04 = 1.96 s,
                              // and the tail is copied from 14.4. The next row leaves this time
                              // out and gets no tail.
                              R.LaterFreshKeyFrame = Ms(14000); return R; }()),
       Head + "12.04" + Input + "1.96" + HeadCodecs + P1, "-ss 14.4" + Rest + "3.5" + P2, Join + Out, Parts("1.96"),
       "/out/a-0001.mp4"},
      {"a key frame before the first picture, none after it where the decoder starts afresh: all re-encoded",
       WithRow(cmSmart, Row(Ms(12010), Ms(17900), Ms(12000), Ms(14000))),
       Head + "12.04" + Input + "5.86" + HeadCodecs + Out, "", "", "", "/out/a-0001.mp4"},
      {"no key frame up to the end: all re-encoded", WithRow(cmSmart, NoneToEnd),
       Head + "12.4" + Input + "5.5" + HeadCodecs + Out, "", "", "", "/out/a-0001.mp4"},
      {"a phone's video: the head fits the tail, the tail ends contiguous", WithRow(cmSmart, Measured, Phone),
       Head + "12.4" + Input + "1.6" + PhoneCodecs + " -af atrim=end=1.508 -video_track_timescale 600 -f \"mp4\"" + P1,
       "-ss 14.4" + Rest + "3.54 -video_track_timescale 600 -f \"mp4\"" + P2, Join + " -f \"mp4\"" + Out, Parts("1.508"),
       "/out/a-0001.mp4"},
      {"a head shorter than the tail's sound lead runs on to the next key frame",
       WithRow(cmSmart, [&] { TCutRow R = Measured; R.Start = Ms(13960); R.LaterFreshKeyFrame = Ms(16000);
                              // From 13.96 to the key frame at 14.0 the head would last 40 ms,
                              // less than the 92 ms of sound before the tail's first picture. It
                              // runs on to 16.0 instead: 2.04 s of pictures, 2.04 - 0.092 = 1.948
                              // s of sound, and the tail from 16.4 to 17.94 lasts 1.54 s. The lead
                              // subtracted is now that of the next key frame.
                              R.AfterNextKeyFrame = Ms(18000); R.NextSoundLead = Ms(92); return R; }(), Phone),
       Head + "13.96" + Input + "2.04" + PhoneCodecs + " -af atrim=end=1.948 -video_track_timescale 600 -f \"mp4\"" + P1,
       "-ss 16.4" + Rest + "1.54 -video_track_timescale 600 -f \"mp4\"" + P2, Join + " -f \"mp4\"" + Out, Parts("1.948"),
       "/out/a-0001.mp4"},
      {"a head shorter than the tail's sound lead, no key frame after it where the decoder starts afresh: the "
       "whole segment",
       WithRow(cmSmart, [&] { TCutRow R = Measured; R.Start = Ms(13960); R.AfterNextKeyFrame = Ms(18000);
                              // The next key frame is known here, but not as one where the decoder
                              // starts afresh, and that is not enough to begin a tail after
                              // re-encoded pictures. All of 13.96 to 17.9 is encoded, 3.94 s,
                              // straight into the output and without cutting the sound.
                              R.NextSoundLead = Ms(92); return R; }(), Phone),
       Head + "13.96" + Input + "3.94" + PhoneCodecs + " -video_track_timescale 600 -f \"mp4\"" + Out, "", "", "",
       "/out/a-0001.mp4"},
      {"a head shorter than the tail's sound lead, no key frame after it: the whole segment",
       WithRow(cmSmart, [&] { TCutRow R = Measured; R.Start = Ms(13960); R.NextKeyFrame = UnknownTime; return R; }(),
               Phone),
       Head + "13.96" + Input + "3.94" + PhoneCodecs + " -video_track_timescale 600 -f \"mp4\"" + Out, "", "", "",
       "/out/a-0001.mp4"},
      {"a head shorter than the tail's sound lead, the next key frame too near the end: the whole segment",
       WithRow(cmSmart, [&] { TCutRow R = Measured; R.Start = Ms(13960); R.End = Ms(16200); R.CopyEnd = UnknownTime;
                              // The fresh key frame at 16.0 leaves 0.2 s up to the end, less than
                              // the ten frames a copy's seek is shifted by. So there is no tail,
                              // and the head covers 16.2 - 13.96 = 2.24 s.
                              R.LaterFreshKeyFrame = Ms(16000); return R; }(), Phone),
       Head + "13.96" + Input + "2.24" + PhoneCodecs + " -video_track_timescale 600 -f \"mp4\"" + Out, "", "", "",
       "/out/a-0001.mp4"},
      {"a key-frame copy runs on by the reorder delay", WithRow(cmKeyFrame, Row(Ms(12400), Ms(17900), Ms(14000), Ms(16000)), Phone),
       "", "-ss 12.8" + Copy + "5.18 -f \"mp4\"" + Out, "", "", "/out/a-0001.mp4"},
      {"a key-frame copy stops at the contiguous end", WithRow(cmKeyFrame, Measured, Phone), "",
       "-ss 12.8" + Copy + "5.14 -f \"mp4\"" + Out, "", "", "/out/a-0001.mp4"},
      {"a name without an extension takes its writer's",
       WithRow(cmKeyFrame, Row(Ms(12400), Ms(17900), Ms(14000), Ms(16000)), Capture), "",
       "-ss 12.8 -accurate_seek -i \"/v/capture\" -codec copy -avoid_negative_ts 2 "
       "-bsf:v \"noise=drop=lt(pts\\,startpts)*gt(pts\\,nopts)\" -t 5.1 -f \"mpegts\"  \"/out/a-0001.ts\"",
       "", "", "/out/a-0001.ts"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TFakeNaming Names;
    TCutRunLists Lists;
    const TSegmentCommands R = BuildSegmentCommands(C.Job, Lists, Names.Naming());
    EXPECT_EQ(R.ErrorText, "");
    EXPECT_EQ(R.Head, C.Head);
    EXPECT_EQ(R.Main, C.Main);
    EXPECT_EQ(R.OutputPath, C.Output);
    if (C.Join.empty()) {
      // A case without a join passes with no deferred step or with one that has no command, so
      // this check alone does not tell a direct output from a moved part. Main and Head, compared
      // above, do.
      EXPECT_TRUE(!R.Deferred || R.Deferred->Command.empty());
      continue;
    }
    ASSERT_TRUE(R.Deferred);
    EXPECT_EQ(R.Deferred->Command, C.Join);
    ASSERT_EQ(R.Lists.size(), 1u);
    EXPECT_EQ(R.Lists[0].Text, C.List);
  }
}

// The writer a copy uses for the source's reader.
TEST(CutJobs, CopyContainers)
{
  // The reader's name decides first and the extension picks among its writers, whatever its case:
  // ".MOV" gives mov. An unlisted or empty one falls back to the family's usual writer, so ".m4v"
  // and "" give mp4. For Matroska the flag decides and the extension does not: ".mkv" with it
  // gives webm, ".webm" without it gives matroska.
  const struct {
    const char* Demuxer;
    const char* Extension;
    bool Web;
    const char* Muxer;
    const char* Usual;
  } Cases[] = {
      {"mov,mp4,m4a,3gp,3g2,mj2", ".MOV", false, "mov", ".mov"},
      {"mov,mp4,m4a,3gp,3g2,mj2", ".m4v", false, "mp4", ".mp4"},
      {"mov,mp4,m4a,3gp,3g2,mj2", "", false, "mp4", ".mp4"},
      {"mov,mp4,m4a,3gp,3g2,mj2", ".3gp", false, "3gp", ".3gp"},
      {"matroska,webm", ".mkv", true, "webm", ".webm"},
      {"matroska,webm", ".webm", false, "matroska", ".mkv"},
      {"mpegts", ".tp", false, "mpegts", ".ts"},
      {"mpeg", ".dat", false, "mpeg", ".mpg"},
      {"mpeg", ".vob", false, "vob", ".vob"},
      {"ogg", ".ogm", false, "ogg", ".ogg"},
      {"avi", ".avi", false, "avi", ".avi"},
      {"nsv", ".nsv", false, "", ""},
      {"avisynth", ".avs", false, "", ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Demuxer) + " " + C.Extension);
    const TCopyContainer Found = CopyContainerFor(C.Demuxer, C.Extension, C.Web);
    EXPECT_EQ(Found.Muxer, C.Muxer);
    EXPECT_EQ(Found.Extension, C.Usual);
  }
  // Both readers gave an empty writer in the table above. This function tells such a reader apart
  // from one that can be copied, like mpegts.
  EXPECT_TRUE(ReaderWithoutWriter("nsv"));
  EXPECT_TRUE(ReaderWithoutWriter("avisynth"));
  EXPECT_FALSE(ReaderWithoutWriter("mpegts"));
}

TEST(CutJobs, EncoderArgumentRows)
{
  struct TCase {
    const char* Name;
    std::string Ext;
    std::string AudioCodec;
    int Channels;
    int Width;
    int Height;
    std::string Expected;
  };
  // With the codecs left automatic the extension and the picture decide. A 3840x2160 picture gets
  // libxvid and 1920x1080 does not. WMV, and wmav2 in other files, always gets a channel count of
  // at most two: one stays 1, six become 2. AVI adds nothing, so its expected string is empty.
  const TCase Cases[] = {
      {"webm", ".webm", "Auto", 2, 320, 240, "-c:v libvpx -c:a libvorbis"},
      {"mkv from 2160p", ".mkv", "Auto", 2, 3840, 2160, "-c:v libxvid -preset veryfast"},
      {"mov from 1080p", ".mov", "Auto", 2, 1920, 1080, "-preset veryfast"},
      {"wmv from mono", ".wmv", "Auto", 1, 320, 240, "-ac 1"},
      {"wmv from six channels", ".wmv", "Auto", 6, 320, 240, "-ac 2"},
      {"wmav2 into avi from stereo", ".avi", "wmav2", 2, 320, 240, "-c:a wmav2 -ac 2"},
      {"avi keeps the source's channels", ".avi", "Auto", 6, 320, 240, ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TEncodingFields F = AllAuto(C.Ext);
    F.AudioCodec = C.AudioCodec;
    std::string Cmd;
    // The "Auto" text is passed beside the fields because it is translated in the dialog. The
    // channels and size are the source's and count as long as the fields set none.
    BuildEncoderArgs(Cmd, F, "Auto", C.Ext, C.Channels, C.Width, C.Height);
    EXPECT_EQ(Cmd, C.Expected);
  }
  // A frame size set in the dialog decides the codec, not the picture's.
  TEncodingFields F = AllAuto(".mp4");
  // The source stays 320x240, so libxvid can come from this field alone. The size is also passed
  // on as "-s".
  F.FrameSize = "2048x1152";
  std::string Cmd;
  BuildEncoderArgs(Cmd, F, "Auto", ".mp4", 2, 320, 240);
  EXPECT_EQ(Cmd, "-c:v libxvid -preset veryfast -s 2048x1152");
  // Another translation's "Auto" is no codec or number either: not set.
  Cmd.clear();
  // The fields still hold "Auto" while the text to compare with is another word, so no field
  // matches it. Each must then be dropped because it is no usable value, or "Auto" would turn up
  // as a codec name.
  BuildEncoderArgs(Cmd, AllAuto(".mp4"), "Automatisch", ".mp4", 2, 320, 240);
  EXPECT_EQ(Cmd, "-preset veryfast");
}

// One bad line discards the whole result, the good path before it included, so a caller cannot go
// on with half of the parts. A path without quotes is bad, and so is a quote inside the quotes
// that is not escaped. The flag is optional.
TEST(CutJobs, AMalformedListLineGivesNoPaths)
{
  bool Malformed = false;
  EXPECT_TRUE(ReadConcatListPaths("file '/a.mp4'\r\nfile /b.mp4\r\n", &Malformed).empty());
  EXPECT_TRUE(Malformed);
  EXPECT_TRUE(ReadConcatListPaths("file '/a'b.mp4'\r\n").empty());
  // A directive such as "inpoint" is skipped and is no error. Malformed is still true from the
  // first call, so the check after this one also shows that the function resets it.
  EXPECT_EQ(ReadConcatListPaths("file '/a.mp4'\r\ninpoint 1\r\n", &Malformed), std::vector<std::string>{"/a.mp4"});
  EXPECT_FALSE(Malformed);
}

// The seam's list from the parts as written: the head lasts until the
// tail's first picture comes one frame after the head's last, whatever
// time 0 each part's reader counts from (the sound's priming before the
// pictures, a transport stream's offset).
TEST(CutJobs, SeamListRows)
{
  // Unlike the list planned before the parts exist, this one has no "inpoint" line, and its
  // duration comes from measured times.
  const auto Row = [](const std::string& Duration) {
    return "file '/w/P1.ts'\r\nduration " + Duration + "\r\nfile '/w/P2.ts'\r\n";
  };
  // The facts used are where the part's times begin, its first picture and its last one. The
  // duration is the head's last picture plus one frame, counted from the head's beginning, less
  // the distance from the tail's beginning to its first picture. First row: 1.56 + 0.04 - 0.09 =
  // 1.51. Second: (1.56 + 0.04 + 0.021) - (0.08 - 0.011) = 1.552. In the last row 0.04 - 0.09 is
  // below zero, and the text is empty, as it is when a needed picture is unknown.
  const struct {
    const char* Name;
    TPartFacts Head, Tail;
    std::string List;
  } Cases[] = {
      {"both from 0", {0, 0, Ms(1560)}, {0, Ms(90), UnknownTime}, Row("1.51")},
      {"primed head, tail from its sound", {-Ms(21), 0, Ms(1560)}, {Ms(11), Ms(80), UnknownTime}, Row("1.552")},
      {"transport streams", {1458667, Ms(1480), Ms(3000)}, {Ms(1400), 1490667, UnknownTime}, Row("1.490666")},
      {"a head without pictures", {0, UnknownTime, UnknownTime}, {0, Ms(90), UnknownTime}, ""},
      {"a tail without pictures", {0, 0, Ms(1560)}, {0, UnknownTime, UnknownTime}, ""},
      {"a tail's picture past the head's length", {0, 0, 0}, {0, Ms(90), UnknownTime}, ""},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(SeamListText({"/w/P1.ts", "/w/P2.ts"}, {C.Head, C.Tail}, Ms(40), false), C.List) << C.Name;
}

// The two lists of a copy into one: both last until the next part's first
// picture follows; the one the sound is read from also stops a part at its
// first sound packet that ends past the next part's first sound.
TEST(CutJobs, SoundSeamListRows)
{
  // Its sound begins at 0 and its first picture at 96 ms. With the part's last picture at 1.16 s
  // the duration is 1.16 + 0.04 - 0.096 = 1.104 s, and that is also where this sound begins in the
  // joined file.
  const TPartFacts Next{0, Ms(96), UnknownTime, 0};
  const auto Part = [](int64_t SoundEnd, int64_t PacketLength) {
    return TPartFacts{0, Ms(80), Ms(1160), 0, SoundEnd, PacketLength};
  };
  const auto List = [](const std::string& OutPoint) {
    return "file '/w/P1.ts'\r\nduration 1.104\r\n" + OutPoint + "file '/w/P2.ts'\r\n";
  };
  // Whole packets are dropped from the part's end until it no longer runs past 1.104 s, and the
  // outpoint lies one microsecond before the first one dropped. Sound up to 1.117333 loses one
  // packet: 1117333 - 21333 - 1 = 1095999. Sound up to 1.15 is 46 ms over and loses three: 1150000
  // - 3 x 21333 - 1 = 1086000. With a length of 0 the packets cannot be counted, and the text is
  // empty.
  const struct {
    const char* Name;
    TPartFacts Part;
    std::string Sound;
  } Cases[] = {
      {"sound that ends before the next begins", Part(Ms(1100), 21333), List("")},
      {"13 ms past", Part(1117333, 21333), List("outpoint 1.095999\r\n")},
      {"46 ms past", Part(Ms(1150), 21333), List("outpoint 1.086\r\n")},
      {"no packet length", Part(1117333, 0), ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(SeamListText({"/w/P1.ts", "/w/P2.ts"}, {C.Part, Next}, Ms(40), true), C.Sound);
    // The list for the pictures never gets an outpoint, whatever the sound does: an outpoint there
    // would cut off pictures too. It also needs no packet length, so the last row still gives a
    // list here.
    EXPECT_EQ(SeamListText({"/w/P1.ts", "/w/P2.ts"}, {C.Part, Next}, Ms(40), false), List(""));
  }
}

// Runs the segments of one all-in-one job through the builder in order.
std::vector<TSegmentCommands> BuildInOne(TSegmentJob J, const std::vector<std::pair<int64_t, int64_t>>& Rows,
                                         TCutRunLists& Lists, TFakeNaming& Names)
{
  // J is a copy, so the caller's job keeps its row and marks. Lists and Names are shared by all
  // rows, because the last segment's join is built from the parts that the earlier calls left in
  // Lists.
  std::vector<TSegmentCommands> All;
  J.InOne = true;
  for (size_t I = 0; I < Rows.size(); ++I) {
    // Replaces the whole row: key frames and measured times fall back to their defaults. A test
    // that needs them has to call the builder itself, as the one with the stale key frame does.
    J.Row = {Rows[I].first, Rows[I].second};
    // A single row is both first and last. The builder relies on these marks for when to write the
    // joint command, so the rows must be passed in their final order.
    J.IsFirst = I == 0;
    J.IsLast = I + 1 == Rows.size();
    All.push_back(BuildSegmentCommands(J, Lists, Names.Naming()));
  }
  return All;
}

// Re-encoded or MP3 into one: one task with an accurately seeked input per
// segment, from its first picture for as long as its pictures last; every
// stream of an input cut at that length from the seek point, the pieces
// joined in a concat filter. The earlier segments yield nothing.
TEST(CutJobs, AllInOneEncodesEverySegmentAsAnInputOfOneTask)
{
  const std::string In = " -threads 1 -i \"/v/a.mp4\"";
  // 12.415 lies between pictures: the piece starts at 12.44.
  const std::string Inputs = "-accurate_seek -ss 1 -t 1" + In + " -accurate_seek -ss 12.44 -t 5.48" + In +
                             " -accurate_seek -ss 30 -t 0.2" + In;
  // The lengths count whole pictures. From 12.415 to 17.9 they are those at 12.44 to 17.88, 137
  // pictures of 40 ms, hence 5.48 and not 17.9 - 12.44 = 5.46. The outputs' "-t 6.68" is the sum 1
  // + 5.48 + 0.2.
  const std::string Both = "[0:v:0]trim=end=1[v0];[0:a:0]atrim=end=1[a0];[1:v:0]trim=end=5.48[v1];"
                           "[1:a:0]atrim=end=5.48[a1];[2:v:0]trim=end=0.2[v2];[2:a:0]atrim=end=0.2[a2];"
                           "[v0][a0][v1][a1][v2][a2]concat=n=3:v=1:a=1[v][a]\" -map [v] -map [a]";
  TSegmentJob NoSound = Job(cmRecode, 0, 0);
  // Leaves out the sound chains and sets "a=0" in the concat filter. A label such as [0:a:0]
  // without a sound stream behind it would make the filter graph fail.
  NoSound.Source.AudioEncoder = "None";
  TSegmentJob Webm = Job(cmRecode, 0, 0);
  Webm.Fields = AllAuto(".webm");
  // The streams of the encoder's default choice, by index: the larger
  // picture and the sound with more channels.
  LoadTestLibraries(EncoderLibs); // the writer is guessed from the extension
  TSegmentJob Chosen = Job(cmRecode, 0, 0);
  // All four streams are marked as default and have packets, so neither fact can decide between
  // them; size and channels do, giving 1 and 3. The graph then names them by index, [0:1] and
  // [0:3]. The other jobs list no streams and fall back to the first of each kind, [0:v:0] and
  // [0:a:0].
  const int Marks = AV_DISPOSITION_DEFAULT;
  const int Read = AVSTREAM_EVENT_FLAG_NEW_PACKETS;
  Chosen.Source.Streams = {{AVMEDIA_TYPE_VIDEO, 64, 48, 0, Marks, Read},
                           {AVMEDIA_TYPE_VIDEO, 320, 240, 0, Marks, Read},
                           {AVMEDIA_TYPE_AUDIO, 0, 0, 1, Marks, Read},
                           {AVMEDIA_TYPE_AUDIO, 0, 0, 2, Marks, Read}};
  // For MP3 each piece's sound passes through aresample before it is trimmed. With first_pts=0 a
  // late start is filled with silence from the piece's own beginning, so the pieces after it in
  // the concat filter do not move forward.
  const struct {
    const char* Name;
    TSegmentJob Job;
    std::string Main;
  } Cases[] = {
      {"recode", Job(cmRecode, 0, 0),
       Inputs + " -filter_complex \"" + Both + " -preset veryfast -t 6.68  \"/out/a-0001.mp4\""},
      {"mp3", Job(cmMp3, 0, 0),
       Inputs +
           " -filter_complex \"[0:a:0]aresample=async=1:min_hard_comp=0.005:first_pts=0,atrim=end=1[a0];"
           "[1:a:0]aresample=async=1:min_hard_comp=0.005:first_pts=0,atrim=end=5.48[a1];"
           "[2:a:0]aresample=async=1:min_hard_comp=0.005:first_pts=0,atrim=end=0.2[a2];"
           "[a0][a1][a2]concat=n=3:v=0:a=1[a]\" -map [a] -c:a libmp3lame -t 6.68  \"/out/a-0001.mp3\""},
      {"no sound", NoSound,
       Inputs +
           " -filter_complex \"[0:v:0]trim=end=1[v0];[1:v:0]trim=end=5.48[v1];[2:v:0]trim=end=0.2[v2];"
           "[v0][v1][v2]concat=n=3:v=1:a=0[v]\" -map [v] -preset veryfast -t 6.68  \"/out/a-0001.mp4\""},
      // No hardware decoding and no thread count for the encoder.
      {"webm", Webm,
       Inputs + " -filter_complex \"" + Both + " -c:v libvpx -c:a libvorbis -t 6.68  \"/out/a-0001.webm\""},
      {"default streams", Chosen,
       Inputs +
           " -filter_complex \"[0:1]trim=end=1[v0];[0:3]atrim=end=1[a0];[1:1]trim=end=5.48[v1];"
           "[1:3]atrim=end=5.48[a1];[2:1]trim=end=0.2[v2];[2:3]atrim=end=0.2[a2];"
           "[v0][a0][v1][a1][v2][a2]concat=n=3:v=1:a=1[v][a]\" -map [v] -map [a] -preset veryfast -t 6.68 "
           " \"/out/a-0001.mp4\""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TFakeNaming Names;
    TCutRunLists Lists;
    const auto All = BuildInOne(C.Job, {{Ms(1000), Ms(2000)}, {Ms(12415), Ms(17900)}, {Ms(30000), Ms(30200)}}, Lists,
                                Names);
    // The earlier calls only collect their inputs in Lists. They report no output either, so the
    // one file is attributed to the last segment.
    for (size_t I = 0; I < 2; ++I) {
      EXPECT_EQ(All[I].Main, "");
      EXPECT_EQ(All[I].OutputPath, "");
    }
    EXPECT_EQ(All[2].Main, C.Main);
    EXPECT_EQ(All[2].Head, "");
    EXPECT_FALSE(All[2].Deferred);
    EXPECT_TRUE(All[2].Lists.empty());
    EXPECT_TRUE(Lists.TempFiles.empty());
    // Three segments use up a single output name: the name must not be drawn once per segment.
    EXPECT_EQ(Lists.UsedOutputNames, std::vector<std::string>{All[2].OutputPath});
  }
  // The sound's late start in the file shifts every seek, not the lengths.
  TFakeNaming Names;
  TCutRunLists Lists;
  TSegmentJob Late = Job(cmMp3, 0, 0);
  Late.Source.VideoStartShift = Ms(500);
  EXPECT_EQ(BuildInOne(Late, {{Ms(1000), Ms(2000)}}, Lists, Names)[0].Main.substr(0, 36),
            "-accurate_seek -ss 1.5 -t 1 -threads");
}

// From key frames into one (and the exact mode, which the dialog does not
// offer into one): every segment's separate copy goes to a part; the last
// segment adds the join of all parts, written after them, which reads the
// sound from a list of its own.
TEST(CutJobs, AllInOneCopiesEverySegmentIntoAPartAndJoinsThem)
{
  // Both lists start out with the bare file names. The durations and outpoints that SeamListText
  // works out need times measured in the finished parts, which do not exist when the commands are
  // built.
  const std::string Planned = "file '/w/P2_000001.mp4'\r\nfile '/w/P2_000002.mp4'\r\n";
  for (const TCutMode Mode : {cmKeyFrame, cmSmart}) {
    SCOPED_TRACE(Mode);
    TFakeNaming Names;
    TCutRunLists Lists;
    const std::vector<std::pair<int64_t, int64_t>> Rows = {{Ms(1000), Ms(2000)}, {Ms(12400), Ms(17900)}};
    const auto All = BuildInOne(Job(Mode, 0, 0), Rows, Lists, Names);
    for (size_t I = 0; I < Rows.size(); ++I) {
      TFakeNaming Separate;
      TCutRunLists SeparateLists;
      // Built in key-frame mode even when the outer loop runs the exact one: into one, the exact
      // mode has to give the same plain copies and no head.
      TSegmentJob J = Job(cmKeyFrame, Rows[I].first, Rows[I].second);
      const TSegmentCommands Alone = BuildSegmentCommands(J, SeparateLists, Separate.Naming());
      const std::string Part = "/w/P2_00000" + std::to_string(I + 1) + ".mp4";
      // The separate copy's command, to a part.
      const std::string Joined = Alone.Main.substr(0, Alone.Main.rfind("  "));
      // Cuts the separate command at its last double space, just before the output, and puts the
      // part's name there. What remains must be equal, so copying into one seeks and measures just
      // as a separate copy does.
      EXPECT_EQ(All[I].Main, Joined + "  \"" + Part + "\"");
      EXPECT_EQ(All[I].Head, "");
    }
    EXPECT_FALSE(All[0].Deferred);
    EXPECT_EQ(All[0].OutputPath, "");
    ASSERT_TRUE(All[1].Deferred);
    const TDeferredJoin& D = *All[1].Deferred;
    EXPECT_EQ(D.Parts, (std::vector<std::string>{"/w/P2_000001.mp4", "/w/P2_000002.mp4"}));
    EXPECT_EQ(D.Output, "/out/a-0001.mp4");
    EXPECT_EQ(All[1].OutputPath, D.Output);
    EXPECT_EQ(D.ListPath, "/w/J_000003.tmp");
    EXPECT_EQ(D.SoundListPath, "/w/J_000004.tmp");
    // Input 0 supplies pictures and subtitles and input 1 the sound, so the sound can be stopped
    // earlier than the pictures at a seam. The question marks let the join go on when a file has
    // no sound or subtitles; the picture map has none and so requires a video stream.
    EXPECT_EQ(D.Command, "-f concat -safe 0 -i \"/w/J_000003.tmp\" -f concat -safe 0 -i \"/w/J_000004.tmp\" "
                         "-map 0:v -map 1:a? -map 0:s? -c copy -y  \"/out/a-0001.mp4\"");
    EXPECT_TRUE(D.Seam);
    ASSERT_EQ(All[1].Lists.size(), 2u);
    EXPECT_EQ(All[1].Lists[0].Path, D.ListPath);
    EXPECT_EQ(All[1].Lists[0].Text, Planned);
    EXPECT_EQ(All[1].Lists[1].Path, D.SoundListPath);
    EXPECT_EQ(All[1].Lists[1].Text, Planned);
    EXPECT_EQ(Lists.TempFiles, (std::vector<std::string>{"/w/P2_000001.mp4", "/w/P2_000002.mp4", "/w/J_000003.tmp",
                                                         "/w/J_000004.tmp"}));
    EXPECT_EQ(Lists.UsedOutputNames, std::vector<std::string>{"/out/a-0001.mp4"});
  }
  {
    // Without sound, one list.
    TFakeNaming Names;
    TCutRunLists Lists;
    TSegmentJob Silent = Job(cmKeyFrame, 0, 0);
    Silent.Source.AudioEncoder = "None";
    const auto All = BuildInOne(Silent, {{Ms(1000), Ms(2000)}, {Ms(12400), Ms(17900)}}, Lists, Names);
    ASSERT_TRUE(All[1].Deferred);
    EXPECT_EQ(All[1].Deferred->SoundListPath, "");
    // One input needs no "-map" options. The list's number is 3 as before, since the two parts
    // took the first two.
    EXPECT_EQ(All[1].Deferred->Command, "-f concat -safe 0 -i \"/w/J_000003.tmp\" -c copy -y  \"/out/a-0001.mp4\"");
    ASSERT_EQ(All[1].Lists.size(), 1u);
    EXPECT_EQ(All[1].Lists[0].Text, Planned);
  }
  // One segment: its part is moved into the output, no join.
  TFakeNaming Names;
  TCutRunLists Lists;
  const auto One = BuildInOne(Job(cmKeyFrame, 0, 0), {{Ms(1000), Ms(2000)}}, Lists, Names);
  ASSERT_TRUE(One[0].Deferred);
  EXPECT_EQ(One[0].Deferred->Parts, std::vector<std::string>{"/w/P2_000001.mp4"});
  // The empty command marks a move in place of a join, as for the lone part of an exact cut.
  EXPECT_EQ(One[0].Deferred->Command, "");
  EXPECT_TRUE(One[0].Lists.empty());
}

// Into one, a segment after another whose copy would start at a key frame
// where the decoder does not start afresh (its row's stale key frame): its
// pictures from that key frame are re-encoded up to the first key frame that
// does start afresh and copied from there, or re-encoded whole without one
// before its end. The first segment follows nothing: it is copied as it is.
// The join takes every part in order.
TEST(CutJobs, AllInOneReencodesUpToAFreshStartAfterAnotherSegment)
{
  TSegmentJob J = Job(cmKeyFrame, 0, 0);
  J.Source = Source25("/v/a.ts");
  J.Source.Muxer = "mpegts";
  J.Source.MuxerExtension = ".ts";
  J.InOne = true;
  // Start, end, key frame and next key frame as a plain cut would have them. StaleKeyFrame, at
  // 4.0, is the one the copy would in truth begin at, 0.4 s before the marked start. The first two
  // rows are identical, so any difference in their commands comes from their place in the file.
  TCutRow Stale{Ms(4400), Ms(7400), Ms(5000), Ms(6000)};
  Stale.StaleKeyFrame = Ms(4000);
  TCutRow ToFresh = Stale;
  ToFresh.End = Ms(12000);
  // This row's end lies beyond a key frame where the decoder does start afresh. The head runs from
  // 4.0 to 8.0, 4 s, with its sound cut at 4 - 0.06 = 3.94. The tail seeks ten frames past it,
  // 8.4, and lasts 12 - 8.4 = 3.6 s.
  ToFresh.FreshKeyFrame = Ms(8000);
  ToFresh.AfterFreshKeyFrame = Ms(9000);
  ToFresh.FreshSoundLead = Ms(60);
  const std::vector<TCutRow> Rows = {Stale, Stale, ToFresh};
  TFakeNaming Names;
  TCutRunLists Lists;
  std::vector<TSegmentCommands> All;
  // Calls the builder directly because BuildInOne would reset the rows to their start and end and
  // lose the stale and fresh key frames.
  for (size_t I = 0; I < Rows.size(); ++I) {
    J.Row = Rows[I];
    J.IsFirst = I == 0;
    J.IsLast = I + 1 == Rows.size();
    All.push_back(BuildSegmentCommands(J, Lists, Names.Naming()));
    EXPECT_EQ(All.back().ErrorText, "");
  }
  const std::string In = " -i \"/v/a.ts\"";
  const std::string Head = "-hwaccel auto -noautorotate -accurate_seek -ss 4" + In + " -t ";
  const std::string Codecs = " -c:v \"libx264\" -r 25 -c:a \"aac\" -b:a 128000 -ar 48000 -ac 2";
  const std::string Rest = " -accurate_seek" + In + " -codec copy -avoid_negative_ts 2 "
                           "-bsf:v \"noise=drop=lt(pts\\,startpts)*gt(pts\\,nopts)\" -t ";
  EXPECT_EQ(All[0].Head, "");
  // The first segment ignores its stale key frame and is copied as usual, from 4.4 + 0.4.
  EXPECT_EQ(All[0].Main.substr(0, 8), "-ss 4.8 ") << All[0].Main;
  EXPECT_NE(All[0].Main.find("  \"/w/P2_000001.ts\""), std::string::npos) << All[0].Main;
  // Re-encoded from the stale key frame and not from the marked start: 7.4 - 4.0 = 3.4 s. The
  // piece thus holds the same pictures that a copy would have shown. The prefix P1 marks an
  // encoded part, P2 a copied one.
  EXPECT_EQ(All[1].Head, Head + "3.4" + Codecs + " -f \"mpegts\"  \"/w/P1_000002.ts\"");
  EXPECT_EQ(All[1].Main, "");
  EXPECT_EQ(All[2].Head, Head + "4" + Codecs + " -af atrim=end=3.94 -f \"mpegts\"  \"/w/P1_000003.ts\"");
  EXPECT_EQ(All[2].Main, "-ss 8.4" + Rest + "3.6 -f \"mpegts\"  \"/w/P2_000004.ts\"");
  ASSERT_TRUE(All[2].Deferred);
  EXPECT_EQ(All[2].Deferred->Parts,
            (std::vector<std::string>{"/w/P2_000001.ts", "/w/P1_000002.ts", "/w/P1_000003.ts", "/w/P2_000004.ts"}));
  EXPECT_EQ(All[2].Deferred->Output, "/out/a-0001.ts");
  EXPECT_TRUE(All[2].Deferred->Seam);
}

// Checks the quoting by reading it back and not by its spelling: each command is split into
// arguments, each list is read by ReadConcatListPaths, and the names must come out unchanged.
TEST(CutJobs, NamesWithQuotesSurviveTheSplitterAndTheLists)
{
  for (const std::string File : {"/v/it's a'b.mp4", "/v/say \"hi\".mp4", "/v/back\\slash\\\".mp4"}) {
    SCOPED_TRACE(File);
    TFakeNaming Names;
    TCutRunLists Lists;
    TSegmentJob J = Job(cmSmart, Ms(12400), Ms(17900), Ms(14000), Ms(16000));
    J.Source.FileName = File;
    J.WorkFolder = "/w/it's \"work\"/";
    const TSegmentCommands R = BuildSegmentCommands(J, Lists, Names.Naming());
    ASSERT_EQ(R.ErrorText, "");
    for (const std::string* Cmd : {&R.Head, &R.Main}) {
      // The arguments are copied into strings inside the callback, so the checks below do not
      // depend on how long the split block stays valid.
      TArgvBlock Block;
      std::vector<std::string> Args;
      RunWithCommandLine(*Cmd, Block, [&](void*, int Argc, char** Argv) {
        Args.assign(Argv, Argv + Argc);
        return 0;
      }, nullptr);
      const auto I = std::find(Args.begin(), Args.end(), "-i");
      ASSERT_NE(I, Args.end());
      EXPECT_EQ(*(I + 1), File);
      // A rfind with position 0 tests for a prefix. It stops at the "P" because the head ends in a
      // P1 name and the main command in a P2 name.
      EXPECT_EQ(Args.back().rfind("/w/it's \"work\"/P", 0), 0u) << Args.back();
    }
    ASSERT_TRUE(R.Deferred);
    // Starts as true so that the last check can fail if the function leaves the flag untouched.
    bool Malformed = true;
    EXPECT_EQ(ReadConcatListPaths(R.Lists.at(0).Text, &Malformed),
              R.Deferred->Parts);
    EXPECT_FALSE(Malformed);

    // The same quoting must hold for the commands into one file, which are put together
    // differently: the re-encoding names the source once per input. J keeps its default marks for
    // first and last here.
    for (const TCutMode Mode : {cmKeyFrame, cmRecode}) {
      TCutRunLists OneLists;
      J.Mode = Mode;
      J.InOne = true;
      const TSegmentCommands One = BuildSegmentCommands(J, OneLists, Names.Naming());
      TArgvBlock Block;
      std::vector<std::string> Args;
      RunWithCommandLine(One.Main, Block, [&](void*, int Argc, char** Argv) {
        Args.assign(Argv, Argv + Argc);
        return 0;
      }, nullptr);
      const auto I = std::find(Args.begin(), Args.end(), "-i");
      ASSERT_NE(I, Args.end());
      EXPECT_EQ(*(I + 1), File);
    }
  }
  // A part's name with a quote in the list of parts.
  TFakeNaming Names;
  TCutRunLists Lists;
  TSegmentJob J = Job(cmKeyFrame, Ms(12400), Ms(17900));
  J.WorkFolder = "/w/it's/";
  J.InOne = true;
  // Two calls are needed to get a list: with one segment the part would be moved and no list
  // written. Lists carries the first part over to the second call.
  J.IsLast = false;
  BuildSegmentCommands(J, Lists, Names.Naming());
  J.IsFirst = false;
  J.IsLast = true;
  const TSegmentCommands R = BuildSegmentCommands(J, Lists, Names.Naming());
  // Inside single quotes a list cannot escape anything, so the quote is written as '\'': close,
  // escaped quote, open again. The 33 characters are the first line with its CR LF.
  EXPECT_EQ(R.Lists.at(0).Text.substr(0, 33), "file '/w/it'\\''s/P2_000001.mp4'\r\n");
}

// A list holds one entry per line, so a path with a line break would split into two. The builder
// then reports an error and gives no commands at all, so that no task starts whose parts could not
// be joined.
TEST(CutJobs, NamesAListCannotCarryAreRefused)
{
  TFakeNaming Names;
  TCutRunLists Lists;
  TSegmentJob J = Job(cmKeyFrame, Ms(12400), Ms(17900));
  J.WorkFolder = "/w\n/";
  J.InOne = true;
  TSegmentCommands R = BuildSegmentCommands(J, Lists, Names.Naming());
  EXPECT_NE(R.ErrorText.find("line break"), std::string::npos);
  EXPECT_EQ(R.Main, "");
  EXPECT_TRUE(R.Lists.empty());

  // A work folder with a line break cannot hold the parts of an exact cut;
  // a plain copy of the same file needs no list.
  J = Job(cmSmart, Ms(12400), Ms(17900), Ms(14000), Ms(16000));
  // A lone carriage return is refused like a line feed.
  J.WorkFolder = "/w\r/";
  R = BuildSegmentCommands(J, Lists, Names.Naming());
  EXPECT_NE(R.ErrorText.find("line break"), std::string::npos);
  EXPECT_TRUE(R.Head.empty() && R.Main.empty() && !R.Deferred);
  J = Job(cmKeyFrame, Ms(12400), Ms(17900));
  // The same character in the source's name is accepted here: a separate copy passes it on as an
  // argument and writes no list. The prefix compared ends just before the break.
  J.Source.FileName = "/v/line\nbreak.mp4";
  R = BuildSegmentCommands(J, Lists, Names.Naming());
  EXPECT_EQ(R.ErrorText, "");
  EXPECT_EQ(R.Main.substr(0, 33), "-ss 12.8 -accurate_seek -i \"/v/li");
}

TEST(CutJobs, TemporaryNamesAvoidExistingFilesAndTheRunsOwn)
{
  TFakeNaming Names;
  // Trace: P1 takes 111111. P2 draws 222222, which exists on disk, then 111111, which is free for
  // this prefix. The list takes 333333. The second segment draws 111111 again, which the first one
  // holds, so P1 takes 444444, P2 takes 555555 and the list 666666.
  Names.Digits = {"111111", "222222", "111111", "333333", "111111", "444444", "555555", "666666"};
  Names.Existing = {"/w/P2_222222.mp4"};
  TCutRunLists Lists;
  const TSegmentCommands R =
      BuildSegmentCommands(Job(cmSmart, Ms(12400), Ms(17900), Ms(14000), Ms(16000)), Lists, Names.Naming());
  ASSERT_TRUE(R.Deferred);
  // 222222 exists; the prefix tells the two apart
  EXPECT_EQ(R.Deferred->Parts, (std::vector<std::string>{"/w/P1_111111.mp4", "/w/P2_111111.mp4"}));
  EXPECT_EQ(R.Deferred->ListPath, "/w/J_333333.tmp");
  // Uses the same Lists as the first call. The first segment's parts are not in Existing, so its
  // entries in Lists are all that keeps the names apart, and they also move the output on to
  // a-0002.
  TSegmentCommands Second =
      BuildSegmentCommands(Job(cmSmart, Ms(20400), Ms(27900), Ms(22000), Ms(24000)), Lists, Names.Naming());
  ASSERT_TRUE(Second.Deferred);
  // 111111 is the run's own
  EXPECT_EQ(Second.Deferred->Parts, (std::vector<std::string>{"/w/P1_444444.mp4", "/w/P2_555555.mp4"}));
  EXPECT_EQ(Second.Deferred->ListPath, "/w/J_666666.tmp");
  EXPECT_EQ(Second.OutputPath, "/out/a-0002.mp4");
}

TEST(CutJobs, TimesAndLengths)
{
  // Whole microseconds become seconds without trailing zeros or exponent, however large. INT64_MIN
  // is the edge case: its positive counterpart does not fit the type, so a plain negation before
  // formatting would overflow.
  const std::pair<int64_t, const char*> Times[] = {
      {12500000, "12.5"}, {3000000, "3"}, {40000, "0.04"}, {0, "0"}, {1, "0.000001"},
      {-400000, "-0.4"},  {Sec * 100000000000, "100000000000"}, {INT64_MIN, "-9223372036854.775808"},
  };
  for (const auto& [Us, Text] : Times)
    EXPECT_EQ(FormatArgTime(Us), Text);
  // Fifteen significant digits with trailing zeros dropped: 30000/1001 rounds to 29.9700299700300
  // and is written as 29.97002997003.
  EXPECT_EQ(FormatArgRate({30000, 1001}), "29.97002997003");
  EXPECT_EQ(FormatArgRate({25, 1}), "25");
  EXPECT_EQ(FormatArgRate({24000, 1001}), "23.976023976024");

  EXPECT_EQ(SourceFrameDuration({25, 1}), 40000);
  // 1001/30000 s is 33366.67 us and is rounded to the nearest one. A rate with a zero on either
  // side gives 40 ms, which also avoids a division by zero.
  EXPECT_EQ(SourceFrameDuration({30000, 1001}), 33367);
  EXPECT_EQ(SourceFrameDuration({0, 1}), 40000); // sound only
  EXPECT_EQ(SourceFrameDuration({25, 0}), 40000);

  TCutSource S = Source25();
  S.FirstKeyFrame = Ms(80);
  EXPECT_EQ(ClampToFirstKeyFrame(S, 0), Ms(80));
  EXPECT_EQ(ClampToFirstKeyFrame(S, Ms(200)), Ms(200));
  // Without a known first key frame the time passes through unchanged. AV_NOPTS_VALUE must be
  // tested for by name, not taken for a time.
  S.FirstKeyFrame = AV_NOPTS_VALUE;
  EXPECT_EQ(ClampToFirstKeyFrame(S, 0), 0);
  S.FirstKeyFrame = Ms(80);
  // The start is moved up to the first key frame, so 1000 - 80 = 920 ms remain. An empty segment
  // still lasts one frame. The last check limits the length and not the end: 60 s, although the
  // start is moved by 80 ms.
  EXPECT_EQ(SegmentDuration(S, {0, Ms(1000)}), Ms(920));
  EXPECT_EQ(SegmentDuration(S, {Ms(500), Ms(500)}), 40000);
  EXPECT_EQ(SegmentDuration(S, {0, 100 * Sec}), 60 * Sec);

  // The copy's shift: ten frames, less before a near key frame, none for
  // intra-only pictures.
  EXPECT_EQ(CopySeekShift(S, Ms(12000), UnknownTime), Ms(400));
  EXPECT_EQ(CopySeekShift(S, Ms(12000), Ms(14000)), Ms(400));
  // One frame before the near key frame is kept: 200 - 40 = 160 ms. With a key frame one frame
  // away, 40 - 40 leaves no shift. Seeking up to or past that key frame would start the copy there
  // and lose the pictures before it.
  EXPECT_EQ(CopySeekShift(S, Ms(12000), Ms(12200)), Ms(160));
  EXPECT_EQ(CopySeekShift(S, Ms(12000), Ms(12040)), 0);
  S.IntraOnly = true;
  EXPECT_EQ(CopySeekShift(S, Ms(12000), UnknownTime), 0);
}

TEST(CutProgress, PercentNumberSpeedAndCompletion)
{
  // The third argument is the number of finished tasks, counted from 0: (2 + 0.5) / 4 is 62.5 %,
  // shown as 62, while the text counts from 1 and says "3 of 4".
  EXPECT_EQ(RunPercent(50, 100, 2, 4), 62);
  EXPECT_EQ(RunNumText("1% of 2%", 2, 4), "3 of 4");
  EXPECT_EQ(RunPercent(50, 0, 2, 4), 50);   // unknown total: the task counts 0
  EXPECT_EQ(RunPercent(50, -1, 0, 4), 0);
  EXPECT_EQ(RunPercent(500, 100, 1, 4), 50); // an overshoot counts 100
  EXPECT_EQ(RunPercent(-5, 100, 0, 4), 0);
  // No tasks at all gives 0 and no division by zero. The next check uses totals so large that
  // multiplying by 100 before dividing would overflow.
  EXPECT_EQ(RunPercent(50, 100, 0, 0), 0);
  EXPECT_EQ(RunPercent(INT64_MAX, INT64_MAX - 1, 0, 1), 100);
  // A negative rate means that none is known yet; 0 is a real value and is shown as a number.
  EXPECT_EQ(RunSpeedText(-1), "N/A");
  EXPECT_EQ(RunSpeedText(0), "0 FPS");
  EXPECT_EQ(RunSpeedText(48), "48 FPS");
  const TCutTexts T;
  EXPECT_EQ(CompletionText(T, 0), "Task has been completed");
  EXPECT_EQ(CompletionText(T, 2), "Task has been completed (2 Error)");
}

} // namespace
