// Writes the starting corpus of one fuzz target into a folder: small media
// files from the fixture writer for "probe", argument strings for "argv" and
// "options". Usage: fuzz_seed TARGET FOLDER
#include "FFLoad.h"
#include "FuzzSupport.h"
#include "MediaFixture.h"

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

int WriteTexts(const fs::path& Folder, const char* const* Texts, size_t Count)
{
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
  for (const TFixtureRecipe& R : MediaRecipes()) {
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
  if (Argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seed argv|options|probe FOLDER\n");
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
  if (Target == "probe")
    return WriteMedia(Folder);
  std::fprintf(stderr, "fuzz_seed: unknown target %s\n", Target.c_str());
  return 2;
}
