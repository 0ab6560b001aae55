// Writes the starting corpus of one fuzz target into a folder: small media
// files from the fixture writer for "probe", "decode" and "copytask",
// argument strings for "argv", "options" and "addtask", the application's
// texts for "ini", "language", "update", "drop", "concat" and "times". With "few", only
// the first few of them: the short CI run replays them all before it fuzzes.
// Usage: fuzz_seed TARGET FOLDER [few]
#include "FFLoad.h"
#include "FuzzSupport.h"
#include "MediaFixture.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* const ArgStrings[] = {
    "",
    "a b\tc",
    "\"quoted name\" plain",
    "\"a\"\"b\" \"\" x",
    "tail\\\\ \"back\\\\\\\"slash\\\\\"",
    "-i \"in file.mp4\" -c:v copy \"out file.mkv\"",
    "\"C:\\\\My Videos\\\\\" -y",
};

const char* const OptionStrings[] = {
    "-loglevel warning",
    "-v repeat+level+debug",
    "-loglevel -level+info",
    "-f mp4 -analyzeduration 1000000 -probesize 5000",
    "-autorotate 0 -flags +global_header -sws_flags bicubic",
    "-i \"in file.mp4\" -threads 2 -b:v 1M -c:a:0 aac \"out file.mkv\"",
    "-i in.mkv -i in2.mkv -- -odd.mkv",
    "-h decoder=h264",
    "-h demuxer=matroska",
    "-h filter=scale",
    "-h bsf=null",
    "-h protocol=file",
    "-h muxer=mp4",
    "-max_alloc 100000000",
    "-cpuflags -sse2",
    "-cpucount 2",
    "-report",
    "-/f name",
    "-noautorotate -nofoo",
    "-fflags +genpts -err_detect crccheck -ss 1:00",
    "-b:v:0 1000 -metadata:s:a title=x",
};

// The program's own jobs over the task target's fixture "in.mp4" (and its
// concat list "list.txt"): the fast and the re-encoding cut and the sound cut
// first (the short run takes the first few), then more cuts, conversions,
// joins, stream maps and metadata.
const char* const TaskStrings[] = {
    "-ss 12.8 -accurate_seek -i \"in.mp4\" -codec copy -avoid_negative_ts 2 -t 5.5  \"out.mp4\"",
    "-hwaccel auto -accurate_seek -ss 1.4 -i \"in.mp4\" -preset veryfast -threads 0 -t 1.5 \"out.mp4\"",
    "-ss 0.4 -accurate_seek -i \"in.mp4\" -vn -c:a libmp3lame -t 1.5 \"out.mp3\"",
    "-ss 0.8 -accurate_seek -i \"in.mp4\" -codec copy -avoid_negative_ts 2 -t 0.6  \"out.mp4\"",
    "-hwaccel auto -accurate_seek -ss 0.2 -i \"in.mp4\" -preset veryfast -threads 0 -t 0.5 \"out.mp4\"",
    "-i in.mp4 -c:v libvpx -c:a libvorbis out.webm",
    "-i in.mp4 -c:v mpeg4 out.avi",
    "-i in.mp4 -r 25 -s 320x240 out.mkv",
    "-i in.mp4 -r 10 -s 80x60 -c:a mp2 out.mpg",
    "-f concat -safe 0 -i \"list.txt\" -c copy \"joined.mp4\"",
    "-f concat -i list.txt -c:v libx264 -preset ultrafast -c:a aac joined.mkv",
    "-i in.mp4 -map 0:v:0 -c copy video.mkv -map 0:a -c:a copy sound.m4a",
    "-i in.mp4 -i in.mp4 -map 0:v -map 1:a -c copy -shortest both.mkv",
    "-i in.mp4 -map_metadata -1 -metadata title=\"A title\" -metadata:s:a:0 language=eng -c copy meta.mkv",
    "-i in.mp4 -map_chapters -1 -disposition:a:0 default -c copy -movflags +faststart fast.mp4",
    "-i in.mp4 -vf \"scale=80:60,hflip\" -af volume=0.5 -c:v libx264 -preset ultrafast filtered.mp4",
    "-i in.mp4 -filter_complex \"[0:v]split[a][b];[a][b]hstack[v]\" -map \"[v]\" -c:v mpeg4 stack.avi",
    "-i in.mp4 -t 0.5 -f image2 -c:v png frame%03d.png",
    "-i in.mp4 -vn -c:a pcm_s16le -ar 8000 -ac 1 sound.wav",
    "-i in.mp4 -c copy -f segment -segment_time 1 part%02d.ts",
};

// The application's own texts: settings and language files, update
// replies, drop lists, concat lists and typed times (after two 4-byte
// tags).
const char* const IniStrings[] = {
    "[LANGUAGE]\nDefault=English\n[NORMAL]\nCaptureImgFormat=0\nOutputFolder=/home/u/Videos\nLog=0\n",
    "\xEF\xBB\xBF; comment\r\n[NORMAL]\r\n Key = value \r\nkey=second\r\n[UPDATE]\r\nHost=h:8443\r\n",
    "Two\nLines\n[NORMAL]\nTwo=1\n",
    "[CUT]\nOpenPath=/v\n[ normal ]\n=empty key\nno equals\nOdd=\x01\n[",
};

const char* const LanguageStrings[] = {
    ("[Messages]\nMS_Ok=Gut\nMS_Auto=Auto\nMS_FileExists=1%1%1%1%2%\n"
     "[FrmTest]\nLabelTitle.Caption=Hello#10World\nBtnOk.Hint=Press\n"
     "ComboBoxOne.Items=a||b||\nMemoInfo.Lines=one||two\nBtnOk.Width=123\nBtnOk.Font.Height=-15\n"),
    "[FrmTest]\n.Caption=Window\nCaption=Again\nTabSheet1.Caption=Page\nEditW.Max=99\nEditW.Min=abc\n",
    ("[FrmTest]\nLabelTitle.Caption=<b>x</b>\nBtnOk.Top=2147483647\nBtnOk.Font.Height=-2147483648\n"
     "TrackBarPos.Max=2147483647\n"),
    ("English\n  Deutsch  \n\n../Other\nTest\n[FrmTest]\nqt_spinbox_lineedit.Text=x\nWidth=5000\n"
     "fileNameEdit.Text=x\n"),
};

const char* const UpdateStrings[] = {
    "6.9.0.0|https://h.example/x/setup.exe",
    "7.0|HTTPS://h.example/a.run|notes\r\n",
    "10.0.1|https://h.example/x/setup.exe?a=1",
    "6.8|6.10",
};

const char* const DropStrings[] = {
    "file:///tmp/a.mp4\r\nfile:///tmp/b%20c.mkv\r\n",
    "# comment\r\nhttps://h.example/x.mp4\r\nfile:///tmp/x.mp4\r\n",
    "file:relative.mp4\r\nfile:///tmp/a%00b.mp4\r\n",
    "file://host/share/x.mp4\r\nfile:///%2Fetc\r\n",
};

const char* const ConcatStrings[] = {
    "file '/v/a.mp4'\r\ninpoint 1.5\r\noutpoint 3\r\n\r\nfile '/v/b.mp4'\r\n",
    "file '/v/it'\\''s.mp4'\r\n",
    "file /v/a.mp4\r\n",
    "ffconcat version 1.0\nfile 'x'\nfile 'y''\n",
};

// Hex escapes end where a string literal ends: the tags and the typed text
// are pieces of one literal each.
const char* const TimeStrings[] = {
    ("\x10\x27\x01\x01\x88\x13\x01\x01" "00:00:01.500"),
    ("\xff\xff\x01\x01\x10\x01\x01\x01" "12:79:95.999"),
    ("\x01\x01\x01\x01\x01\x01\x01\x01" "-1"),
    ("\x40\x42\x0f\x01\x20\xa1\x07\x01" "99999999999999:00:00.000"),
};

// The seeds of the short run.
constexpr size_t FewTexts = 4;
constexpr size_t FewMedia = 3;
bool Few = false;

int WriteTexts(const fs::path& Folder, const char* const* Texts, size_t Count)
{
  if (Few)
    Count = std::min(Count, FewTexts);
  for (size_t I = 0; I < Count; ++I)
    std::ofstream(Folder / ("seed-" + std::to_string(I)), std::ios::binary) << Texts[I];
  return 0;
}

// The fixture kinds and a few more containers, each short and small.
std::vector<TFixtureRecipe> MediaRecipes()
{
  std::vector<TFixtureRecipe> Recipes;
  for (TFixtureKind Kind : AllFixtureKinds)
    Recipes.push_back(FixtureRecipe(Kind));
  auto Add = [&](const char* Name, const char* Format, const char* Video, const char* Audio) {
    TFixtureRecipe R;
    R.Name = Name;
    R.Extension = R.Format = Format;
    R.VideoEncoder = Video;
    R.AudioEncoder = Audio;
    Recipes.push_back(R);
  };
  Add("mpegts", "mpegts", "mpeg2video", "mp2");
  Add("flv", "flv", "flv", "");
  Add("wav", "wav", "", "pcm_s16le");
  Add("ogg", "ogg", "libtheora", "libvorbis");
  Add("mov", "mov", "mpeg4", "pcm_s16le");
  Add("nut", "nut", "ffv1", "flac");
  for (TFixtureRecipe& R : Recipes) {
    R.Width = 64;
    R.Height = 48;
    R.Seconds = 0.2;
    R.Gop = 3;
    R.SampleRate = R.SampleRate == 44100 ? 22050 : 48000;
    R.Channels = 1;
  }
  return Recipes;
}

int WriteMedia(const fs::path& Folder)
{
  FuzzLoadLibraries(EncoderLibs);
  int Written = 0;
  std::vector<TFixtureRecipe> Recipes = MediaRecipes();
  if (Few)
    Recipes.resize(std::min(Recipes.size(), FewMedia));
  for (const TFixtureRecipe& R : Recipes) {
    try {
      WriteFixture(R, Folder / ("seed-" + R.FileName()));
      ++Written;
    } catch (const std::exception& E) {
      std::fprintf(stderr, "fuzz_seed: %s skipped: %s\n", R.FileName().c_str(), E.what());
    }
  }
  if (Written == 0) {
    std::fprintf(stderr, "fuzz_seed: no media file could be written\n");
    return 1;
  }
  return 0;
}

} // namespace

int main(int Argc, char** Argv)
{
  Few = Argc == 4 && std::string(Argv[3]) == "few";
  if (Argc != 3 && !Few) {
    std::fprintf(stderr, "usage: fuzz_seed argv|options|addtask|probe|decode|copytask|ini|language|update|drop|concat|times FOLDER [few]\n");
    return 2;
  }
  const std::string Target = Argv[1];
  const fs::path Folder = Argv[2];
  fs::create_directories(Folder);
  FuzzQuietLog();
  if (Target == "argv")
    return WriteTexts(Folder, ArgStrings, std::size(ArgStrings));
  if (Target == "options")
    return WriteTexts(Folder, OptionStrings, std::size(OptionStrings));
  if (Target == "addtask")
    return WriteTexts(Folder, TaskStrings, std::size(TaskStrings));
  if (Target == "ini")
    return WriteTexts(Folder, IniStrings, std::size(IniStrings));
  if (Target == "language")
    return WriteTexts(Folder, LanguageStrings, std::size(LanguageStrings));
  if (Target == "update")
    return WriteTexts(Folder, UpdateStrings, std::size(UpdateStrings));
  if (Target == "drop")
    return WriteTexts(Folder, DropStrings, std::size(DropStrings));
  if (Target == "concat")
    return WriteTexts(Folder, ConcatStrings, std::size(ConcatStrings));
  if (Target == "times")
    return WriteTexts(Folder, TimeStrings, std::size(TimeStrings));
  if (Target == "probe" || Target == "decode" || Target == "copytask")
    return WriteMedia(Folder);
  std::fprintf(stderr, "fuzz_seed: unknown target %s\n", Target.c_str());
  return 2;
}
