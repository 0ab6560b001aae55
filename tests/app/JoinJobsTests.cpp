// Join jobs' pure parts: the fast-join test, the argument strings, the list
// and the progress.
#include "JoinJobs.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The defaults make two rows fit each other, so a case spells out only the value in which it
// differs.
TMyJoinItem Row(const std::string& Name, const std::string& Video = "h264-w640-h360-25",
                const std::string& Audio = "aac48000-2", const std::string& Format = "mov,mp4,m4a,3gp,3g2,mj2")
{
  TMyJoinItem R;
  R.FileName = Name;
  R.VideoSignature = Video;
  R.AudioSignature = Audio;
  R.FormatName = Format;
  R.Width = 640;
  R.Height = 360;
  return R;
}

// The row is taken by value, so the changed copy is returned and the caller's row stays as it was.
TMyJoinItem WithTimeBases(TMyJoinItem R, AVRational Video, AVRational Audio)
{
  R.VideoTimeBase = Video;
  R.AudioTimeBase = Audio;
  return R;
}

TEST(JoinJobs, CanJoinByCopy)
{
  const AVRational Sound{1, 48000};
  // Signatures and format are compared as exact text, but time bases by value: 1/600 equals
  // 2/1200. The rows with a differing third entry show that comparing the first two is not enough.
  // Format "rm" is refused for a pair even when all else is equal, while a single row passes
  // whatever it holds.
  struct {
    const char* Name;
    TMyJoinItems Rows;
    bool Want;
  } Cases[] = {
      {"empty", {}, true},
      {"single", {Row("a")}, true},
      {"single rm", {Row("a", "x", "y", "rm")}, true},
      {"equal pair", {Row("a"), Row("b")}, true},
      {"third other rate", {Row("a"), Row("b"), Row("c", "h264-w640-h360-30")}, false},
      {"other audio", {Row("a"), Row("b", "h264-w640-h360-25", "aac44100-2")}, false},
      {"other format", {Row("a"), Row("b", "h264-w640-h360-25", "aac48000-2", "matroska,webm")}, false},
      {"rm pair", {Row("a", "v", "a", "rm"), Row("b", "v", "a", "rm")}, false},
      {"case matters", {Row("a"), Row("b", "H264-w640-h360-25")}, false},
      {"same time bases",
       {WithTimeBases(Row("a"), {1, 600}, Sound), WithTimeBases(Row("b"), {2, 1200}, Sound)},
       true},
      {"other video time base",
       {WithTimeBases(Row("a"), {1, 600}, Sound), WithTimeBases(Row("b"), {1, 600}, Sound),
        WithTimeBases(Row("c"), {1, 90000}, Sound)},
       false},
      {"other sound time base",
       {WithTimeBases(Row("a"), {1, 600}, Sound), WithTimeBases(Row("b"), {1, 600}, {1, 44100})},
       false},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(CanJoinByCopy(C.Rows), C.Want) << C.Name;
}

TEST(JoinJobs, FastCommand)
{
  EXPECT_EQ(FastJoinCommand("/work/J0000.tmp", "/out/a.mp4"),
            "-f concat -safe 0 -i \"/work/J0000.tmp\" -c copy -y \"/out/a.mp4\"");
  // A quote or a line break in the typed name stays one argument.
  EXPECT_EQ(FastJoinCommand("/w/J0000.tmp", "/out/a\"b\nc.mp4"),
            "-f concat -safe 0 -i \"/w/J0000.tmp\" -c copy -y \"/out/a\\\"b\nc.mp4\"");
  // A writer named: the output's name need not pick it.
  EXPECT_EQ(FastJoinCommand("/work/J0000.tmp", "/out/a.m4v", "m4v"),
            "-f concat -safe 0 -i \"/work/J0000.tmp\" -c copy -y -f \"m4v\" \"/out/a.m4v\"");
}

// The first input's extension, or for one without, the container that
// copies of its format are written in; nothing for a format without one.
TEST(JoinJobs, FastJoinContainers)
{
  // Muxer stays empty where the input has an extension, since the output name then picks the
  // writer. The extension comes back in lower case, and a dot in a folder name such as "a.b" is
  // not taken for one.
  const struct {
    const char* File;
    const char* Format;
    const char* Muxer;
    const char* Extension;
  } Cases[] = {
      {"/v/Clip.MP4", "mov,mp4,m4a,3gp,3g2,mj2", "", ".mp4"},
      {"/v/Clip.aiff", "aiff", "", ".aiff"},
      {"/v/a.b/Clip", "mov,mp4,m4a,3gp,3g2,mj2", "mp4", ".mp4"},
      {"/v/Clip", "matroska,webm", "matroska", ".mkv"},
      {"/v/Clip", "mpegts", "mpegts", ".ts"},
      {"/v/Clip", "aiff", "", ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.File) + " " + C.Format);
    const TCopyContainer Got = FastJoinContainer(C.File, C.Format);
    EXPECT_EQ(Got.Muxer, C.Muxer);
    EXPECT_EQ(Got.Extension, C.Extension);
    TMyJoinItem First;
    First.FileName = C.File;
    First.FormatName = C.Format;
    // The refusal has to agree with the container: its text is empty exactly when an extension was
    // found.
    EXPECT_EQ(FastJoinRefusal(First).empty(), *C.Extension != 0);
  }
}

TEST(JoinJobs, RecodeCommands)
{
  const TEncodingFields Auto{".mp4", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto"};
  // Change runs last, after all fields were set to Auto, so a case names only what it alters. The
  // extension in Fields stays .mp4 for each name unless the case replaces it.
  auto Make = [&](const std::string& Name, int W, int H, auto Change) {
    TRecodeJoin J;
    J.Identity = 123456789;
    J.OutputName = Name;
    J.OutputPath = "/out/" + Name;
    J.Fields = Auto;
    J.Width = W;
    J.Height = H;
    Change(J.Fields);
    return RecodeJoinCommand(J);
  };
  auto Same = [](TEncodingFields&) {};
  // Some arguments come from the output name and not from the fields. A 3840x2160 .mp4 gets a
  // codec of its own where 1280x720 gets none, .webm gets both codecs and no preset, and .wmv gets
  // two channels, as does the codec wmav2 under .asf. The name is compared with case, so "a.MP4"
  // gets neither codec nor preset.
  struct {
    const char* Name;
    std::string Got, Want;
  } Cases[] = {
      {"mp4 4k", Make("a.mp4", 3840, 2160, Same),
       "-hwaccel auto -f ffjoin -i 123456789 -c:v libxvid -preset veryfast -threads 0 -y \"/out/a.mp4\""},
      {"mp4 720p", Make("a.mp4", 1280, 720, Same),
       "-hwaccel auto -f ffjoin -i 123456789 -preset veryfast -threads 0 -y \"/out/a.mp4\""},
      {"webm", Make("a.webm", 640, 360, Same),
       "-hwaccel auto -f ffjoin -i 123456789 -c:v libvpx -c:a libvorbis -threads 0 -y \"/out/a.webm\""},
      {"wmv", Make("a.wmv", 640, 360, Same), "-hwaccel auto -f ffjoin -i 123456789 -ac 2 -threads 0 -y \"/out/a.wmv\""},
      {"wmav2", Make("a.asf", 640, 360, [](TEncodingFields& F) { F.AudioCodec = "wmav2"; }),
       "-hwaccel auto -f ffjoin -i 123456789 -c:a wmav2 -ac 2 -threads 0 -y \"/out/a.asf\""},
      {"upper-case extension", Make("a.MP4", 3840, 2160, Same),
       "-hwaccel auto -f ffjoin -i 123456789 -threads 0 -y \"/out/a.MP4\""},
      {"every field",
       Make("a.avi", 640, 360,
            [](TEncodingFields& F) {
              // With libx264 chosen the preset appears for .avi too, so it depends on the codec as
              // well as on the extension.
              F = {".avi", "libx264", "2000", "25", "640x360", "aac", "128", "44100", "1"};
            }),
       "-hwaccel auto -f ffjoin -i 123456789 -c:v libx264 -preset veryfast -b:v 2000k -r 25 -s 640x360 -c:a aac "
       "-ar 44100 -b:a 128k -ac 1 -threads 0 -y \"/out/a.avi\""},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(C.Got, C.Want) << C.Name;
}

TEST(JoinJobs, ListLinesAndNamesNoListCanHold)
{
  TMyJoinItems Rows{Row("/m/it's.mp4"), Row("/m/b.mp4")};
  std::string Bad;
  // Inside single quotes an apostrophe can't be escaped, so the name is closed, an escaped quote
  // added and the quoting opened again: it's becomes it'\''s.
  EXPECT_EQ(JoinListText(Rows, Bad), "file '/m/it'\\''s.mp4'\r\nfile '/m/b.mp4'\r\n");
  EXPECT_TRUE(Bad.empty());
  Rows.push_back(Row("/m/two\nlines.mp4"));
  // One bad name empties the whole text, including the lines of the two good rows, so no partial
  // list is joined. Bad receives the name unchanged.
  EXPECT_EQ(JoinListText(Rows, Bad), "");
  EXPECT_EQ(Bad, "/m/two\nlines.mp4");
}

TEST(JoinJobs, FrameSize)
{
  const TMyJoinItem First = Row("a");
  int W = 0, H = 0;
  JoinFrameSize("Auto", "Auto", First, W, H);
  EXPECT_EQ(std::make_pair(W, H), std::make_pair(640, 360));
  JoinFrameSize("", "Auto", First, W, H);
  EXPECT_EQ(std::make_pair(W, H), std::make_pair(640, 360));
  // A size in the text wins over that of the first row, which counts only for "Auto" or an empty
  // text.
  JoinFrameSize("1280x720", "Auto", First, W, H);
  EXPECT_EQ(std::make_pair(W, H), std::make_pair(1280, 720));
}

TEST(JoinJobs, Percent)
{
  struct {
    int64_t Current, Total, List;
    // Total is used if it is above zero, otherwise List, and with neither the result is 0. The
    // fraction is cut off, so 999 of 1000 gives 99, and the result is held between 0 and 100: 1500
    // of 1000 gives 100, -20 gives 0.
    int Want;
  } Cases[] = {
      {500, 1000, 0, 50},     {1001, 1000, 0, 100}, {500, -1, 1000, 50}, {1500, -1, 1000, 100},
      {0, -1, 1000, 0},       {500, -1, 0, 0},      {500, 0, -5, 0},      {-20, 1000, 0, 0},
      {999, 0, 1000, 99},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(JoinPercent(C.Current, C.Total, C.List), C.Want) << C.Current << " " << C.Total << " " << C.List;
}

TEST(JoinJobs, InputCutOff)
{
  // For 2000000 stated the tolerance is 500000 + 20000 = 520000, so a reach of 1480000 is just
  // accepted and 1479000 is not. A reach of -1 or a stated length of 0 gives no verdict and reads
  // as false, whereas a reach of 0 is a real value and counts as cut off.
  struct {
    int64_t Reached, Stated;
    bool Want;
  } Cases[] = {
      {1000000, 1060000, false},   // sound past the pictures: the reach is the stated length
      {1060000, 1060000, false},   {1000000, 2000000, true},   // half a 2 s file
      {1480000, 2000000, false},   {1479000, 2000000, true},   // half a second and 1 %: 0.52 s
      {-1, 2000000, false},        {1000000, 0, false},        {0, 2000000, true},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(JoinInputCutOff(C.Reached, C.Stated), C.Want) << C.Reached << " of " << C.Stated;
}

} // namespace
