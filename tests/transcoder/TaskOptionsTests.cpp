/*
 * Checks how command-line options become task settings: single options are fed to their handlers,
 * global ones to the task parser, and whole argument strings to TFFmpeg::ParseOptions. The base
 * fixture holds a task, a FileOptions and an option group; handlers write into these, and the
 * tests read the lists, dictionaries and fields back. Where a handler has to look at streams, fake
 * inputs made of bare stream headers take the place of opened files. Derived fixtures add an
 * output context for the per-stream lookup and a real opened input for the overwrite check. Many
 * tests also compare captured log text, so changing the wording of a message can break them.
 */
#include "FFmpegTask.h"
#include "InputFile.h"
#include "LogCollector.h"
#include "MediaFixture.h"
#include "Scheduler.h"
#include "TaskOptions.h"
#include "MyUtils.h"
#include "OutputFile.h"
#include "OutputStream.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Loads the libraries before the task members are built.
struct TLoadedLibraries {
  TLoadedLibraries() { LoadTestLibraries(EncoderLibs); }
};

// Feeds options to the handlers without opening a real input. The task, the file options and the
// group are rebuilt for each test, so the list counts and indexes checked in a test start from an
// empty state.
class TaskOptionParsing : public ::testing::Test {
protected:
  // Members are constructed in declaration order, so this one must stay ahead of Task, O and
  // Group. SetUp runs after all of them exist, which would be too late for a member constructor
  // that needs the libraries.
  TLoadedLibraries Libraries;

  void SetUp() override
  {
    LoadTestLibraries(EncoderLibs);
    InitFileOptions(&Task, O);
    // Codec and format options such as b, g or muxrate are stored in the group's dictionaries, not
    // in O itself, so the group has to be attached before the first call to Opt.
    O.g = &Group;
  }
  // Runs while Task and O are still alive; their destructors follow after it.
  void TearDown() override { UninitFileOptions(&Task, O); }

  // Applies one option as if it stood on the command line. The tests expect 1 for an accepted
  // option with its value and a negative AVERROR code for a refused one.
  int Opt(const char* Name, const char* Value) { return ParseOneOption(&O, Name, Value, Task.Options); }

  // Runs the global option parser on a list without a program name, so the first element is
  // already an option. The last argument is the scheduler, which the options tested through this
  // helper do without.
  int Parse(std::vector<std::string> Args)
  {
    // These pointers lead into the strings of Args. Args is taken by value, so the characters are
    // writable and live until the parser returns.
    std::vector<char*> Argv;
    for (std::string& A : Args)
      Argv.push_back(A.data());
    return ParseTaskOptions(&Task, static_cast<int>(Argv.size()), Argv.data(), nullptr);
  }

  // An input whose context holds streams of these types and nothing else.
  InputFile* AddFakeInput(std::vector<AVMediaType> Types, AVRational Rate = {25, 1})
  {
    auto F = std::make_unique<InputFile>();
    // The index is the size before the push, so the first fake input is 0 and matches the file
    // number written in a map such as "0:a".
    F->index = static_cast<int32_t>(Task.InputFiles.size());
    F->task = &Task;
    AVFormatContext* C = ff::avformat_alloc_context();
    for (AVMediaType T : Types) {
      AVStream* St = ff::avformat_new_stream(C, nullptr);
      St->codecpar->codec_type = T;
      // The rate from which the target test has its norm guessed; 25/1 leads to PAL.
      St->r_frame_rate = Rate;
      St->time_base = {1, 90000};
      auto Ist = std::make_unique<InputStream>();
      // This raw pointer stays valid after F is moved into the task, because moving the unique_ptr
      // does not move the InputFile it owns.
      Ist->file = F.get();
      Ist->index = St->index;
      Ist->st = St;
      F->streams.push_back(std::move(Ist));
    }
    // From here the input owns the context together with its streams.
    F->ctx.reset(C);
    Task.InputFiles.push_back(std::move(F));
    // The task keeps ownership. The pointer survives later calls that grow the vector, since only
    // the unique_ptrs are relocated.
    return Task.InputFiles.back().get();
  }

  TFFmpeg Task;
  FileOptions O;
  TCmdGroup Group;
};

TEST_F(TaskOptionParsing, MapAddsDisablesAndRefuses)
{
  AddFakeInput({AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_AUDIO});
  // A bare file number maps each stream of that input, here three entries for one video and two
  // audio streams.
  ASSERT_EQ(Opt("map", "0"), 1);
  ASSERT_EQ(O.stream_maps.size(), 3u);
  // A negative map marks the matching entries as disabled and leaves them in the list, so entries
  // 1 and 2 keep their places and the count stays 3.
  ASSERT_EQ(Opt("map", "-0:a"), 1);
  EXPECT_EQ(O.stream_maps[0].disabled, 0);
  EXPECT_EQ(O.stream_maps[1].disabled, 1);
  EXPECT_EQ(O.stream_maps[2].disabled, 1);
  // The second audio stream is stream 2 of the file. It is appended as a fresh enabled entry
  // although the disabled entry for the same stream is still in the list.
  ASSERT_EQ(Opt("map", "0:a:1"), 1);
  ASSERT_EQ(O.stream_maps.size(), 4u);
  EXPECT_EQ(O.stream_maps[3].file_index, 0);
  EXPECT_EQ(O.stream_maps[3].stream_index, 2);
  EXPECT_EQ(O.stream_maps[3].disabled, 0);
  // Brackets mark a filter graph output; the label is stored without them.
  ASSERT_EQ(Opt("map", "[out0]"), 1);
  EXPECT_EQ(O.stream_maps.back().linklabel, "out0");

  TLogCollector Log;
  TLogCapture Capture(Log, llDebug);
  EXPECT_EQ(Opt("map", "[out1"), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Invalid output link label: [out1."));
  EXPECT_EQ(Opt("map", "1"), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Invalid input file index: 1."));
  // Three from "0", one from "0:a:1" and one from the label make five; the two refused maps added
  // nothing.
  EXPECT_EQ(O.stream_maps.size(), 5u);
}

TEST_F(TaskOptionParsing, MapOfVideoOnAnAudioOnlyInput)
{
  AddFakeInput({AVMEDIA_TYPE_AUDIO});
  TLogCollector Log;
  TLogCapture Capture(Log, llDebug);
  // The trailing question mark turns a map without a match into a success that adds no entry. The
  // same map without it, further down, is an error.
  EXPECT_EQ(Opt("map", "0:v?"), 1);
  EXPECT_TRUE(Log.Contains("Stream map '0:v?' matches no streams; ignoring."));
  EXPECT_TRUE(O.stream_maps.empty());
  EXPECT_EQ(Opt("map", "0:v"), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Stream map '0:v' matches no streams."));
  EXPECT_TRUE(Log.Contains("To ignore this, add a trailing '?' to the map."));
  EXPECT_TRUE(O.stream_maps.empty());
}

TEST_F(TaskOptionParsing, MapOfAStreamTheUserDiscarded)
{
  InputFile* F = AddFakeInput({AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO});
  // A stream discarded by the user counts as disabled for mapping: naming it alone is an error,
  // while a map of the whole file passes over it and adds just stream 0.
  F->streams[1]->user_set_discard = AVDISCARD_ALL;
  TLogCollector Log;
  TLogCapture Capture(Log, llError);
  EXPECT_EQ(Opt("map", "0:a"), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Stream map '0:a' matches disabled streams."));
  ASSERT_EQ(Opt("map", "0"), 1);
  ASSERT_EQ(O.stream_maps.size(), 1u);
  EXPECT_EQ(O.stream_maps[0].stream_index, 0);
}

TEST_F(TaskOptionParsing, StreamIdNeedsAnIndexAndAShortValue)
{
  TLogCollector Log;
  TLogCapture Capture(Log, llError);
  ASSERT_EQ(Opt("streamid", "0:1234"), 1);
  const AVDictionaryEntry* E = ff::av_dict_get(O.streamid.Get(), "0", nullptr, 0);
  ASSERT_NE(E, nullptr);
  EXPECT_STREQ(E->value, "1234");
  EXPECT_EQ(Opt("streamid", "1234"), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Invalid value '1234' for option 'streamid', required syntax is 'index:value'"));
  // Sixteen characters used to be cut to fifteen silently, changing the id.
  EXPECT_EQ(Opt("streamid", "1:12345678901234"), AVERROR(EINVAL));
  // A refused value must leave the dictionary untouched, so no shortened id is stored for stream
  // 1.
  EXPECT_EQ(ff::av_dict_get(O.streamid.Get(), "1", nullptr, 0), nullptr);
  // The limit covers the whole argument, index and colon included: "1:" and 13 digits make 15
  // characters, while the refused value above had 14 digits and so 16.
  ASSERT_EQ(Opt("streamid", "1:1234567890123"), 1); // fifteen
  EXPECT_STREQ(ff::av_dict_get(O.streamid.Get(), "1", nullptr, 0)->value, "1234567890123");
}

TEST_F(TaskOptionParsing, AttachAndTheCodecOptionHandlers)
{
  TLogCollector Log;
  TLogCapture Capture(Log, llWarning);
  ASSERT_EQ(Opt("attach", "font.ttf"), 1);
  ASSERT_EQ(O.attachments.size(), 1u);
  EXPECT_EQ(O.attachments[0], "font.ttf");

  // Name is the option as typed, Key the dictionary key its value must end up under, and Warning
  // the text expected in the log, or null where the case expects none. For example, a plain "b" is
  // stored as "b:v" with a warning, while "ab" becomes "b:a".
  struct TCase {
    const char* Name;
    const char* Key;
    const char* Warning;
  } Cases[] = {
      {"b", "b:v", "Please use -b:a or -b:v, -b is ambiguous"},
      {"ab", "b:a", nullptr},
      {"b:a:1", "b:a:1", nullptr},
      {"profile", "profile:v", "Please use -profile:a or -profile:v, -profile is ambiguous"},
      {"profile:a", "profile:a", nullptr},
  };
  for (const TCase& C : Cases) {
    ASSERT_EQ(Opt(C.Name, "7"), 1) << C.Name;
    const AVDictionaryEntry* E = ff::av_dict_get(Group.CodecOpts.Get(), C.Key, nullptr, 0);
    ASSERT_NE(E, nullptr) << C.Name;
    EXPECT_STREQ(E->value, "7");
    if (C.Warning) {
      EXPECT_TRUE(Log.Contains(C.Warning)) << C.Name;
    }
  }
  // One option feeds two places: the codec option gop_timecode, and a metadata entry with the
  // global specifier "g" whose value has the form key=value.
  ASSERT_EQ(Opt("timecode", "01:00:00:00"), 1);
  EXPECT_STREQ(ff::av_dict_get(Group.CodecOpts.Get(), "gop_timecode", nullptr, 0)->value, "01:00:00:00");
  ASSERT_EQ(O.metadata.Count, 1);
  EXPECT_STREQ(O.metadata.Items[0].Specifier, "g");
  EXPECT_STREQ(O.metadata.Items[0].Value.Str, "timecode=01:00:00:00");
}

TEST_F(TaskOptionParsing, OldStyleAliasesStoreUnderTheirStreamType)
{
  // List is a pointer to member that picks the FileOptions list an alias writes to, and Spec is
  // the stream specifier it must add. So "vf" has to give the same entry as a filter option with
  // specifier "v".
  struct TCase {
    const char* Name;
    TSpecValueList FileOptions::*List;
    const char* Spec;
  } Cases[] = {
      {"acodec", &FileOptions::codec_names, "a"}, {"scodec", &FileOptions::codec_names, "s"},
      {"dcodec", &FileOptions::codec_names, "d"}, {"vtag", &FileOptions::codec_tags, "v"},
      {"atag", &FileOptions::codec_tags, "a"},    {"stag", &FileOptions::codec_tags, "s"},
      {"vf", &FileOptions::filters, "v"},         {"af", &FileOptions::filters, "a"},
  };
  for (const TCase& C : Cases) {
    ASSERT_EQ(Opt(C.Name, "xyz"), 1) << C.Name;
    const TSpecValueList& L = O.*C.List;
    // Several aliases share a list: after "scodec" codec_names holds two entries. The one just
    // added is therefore looked up at the end.
    EXPECT_STREQ(L.Items[L.Count - 1].Specifier, C.Spec) << C.Name;
    EXPECT_STREQ(L.Items[L.Count - 1].Value.Str, "xyz") << C.Name;
  }
  ASSERT_EQ(Opt("vframes", "10"), 1);
  ASSERT_EQ(Opt("aframes", "11"), 1);
  ASSERT_EQ(Opt("dframes", "12"), 1);
  // The three aliases append to one list in call order, so entry 0 is the video limit and entry 2
  // the data limit. The values sit in the 64-bit member of the value union.
  ASSERT_EQ(O.max_frames.Count, 3);
  EXPECT_EQ(O.max_frames.Items[0].Value.I64, 10);
  EXPECT_STREQ(O.max_frames.Items[2].Specifier, "d");
  ASSERT_EQ(Opt("aq", "4"), 1);
  EXPECT_STREQ(O.qscale.Items[0].Specifier, "a");
}

TEST_F(TaskOptionParsing, StatsPeriodMustBePositive)
{
  TLogCollector Log;
  TLogCapture Capture(Log, llInfo);
  EXPECT_EQ(Parse({"-stats_period", "0"}), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("stats_period 0 must be positive."));
  EXPECT_TRUE(Log.Contains("Error parsing global options: Invalid argument"));
  // The period is kept in microseconds. The refused 0 leaves the default of half a second in
  // place, and 2.5 seconds below becomes 2500000.
  EXPECT_EQ(Task.StatsPeriod, 500000);
  EXPECT_EQ(Parse({"-stats_period", "2.5"}), 0);
  EXPECT_EQ(Task.StatsPeriod, 2500000);
  EXPECT_TRUE(Log.Contains("ffmpeg stats and -progress period set to 2.5."));
}

TEST_F(TaskOptionParsing, VSyncTakesNamesAndDeprecatedNumbers)
{
  // Method is the value expected in the task afterwards. Names match without regard to case, as
  // "VFR" shows. The global form refuses "auto", and it refuses the number 4 although the name
  // "drop" stores 4.
  struct TCase {
    const char* Value;
    int Result;
    int32_t Method;
  } Cases[] = {{"1", 0, 1}, {"cfr", 0, 1}, {"VFR", 0, 2}, {"passthrough", 0, 0}, {"drop", 0, 4}, {"-1", 0, -1},
               {"auto", AVERROR(EINVAL), 7}, {"4", AVERROR(EINVAL), 7}};
  for (const TCase& C : Cases) {
    TLogCollector Log;
    TLogCapture Capture(Log, llWarning);
    // No accepted value in the table stores 7, so finding it afterwards proves that a refused
    // value did not touch the field.
    Task.VideoSyncMethod = 7;
    EXPECT_EQ(Parse({"-vsync", C.Value}), C.Result) << C.Value;
    EXPECT_EQ(Task.VideoSyncMethod, C.Method) << C.Value;
    if (std::strcmp(C.Value, "1") == 0) {
      EXPECT_TRUE(Log.Contains("-vsync is deprecated. Use -fps_mode")); // repeats are folded by the hub
      EXPECT_TRUE(Log.Contains("Passing a number to -vsync is deprecated"));
    }
  }
  // The per-stream form knows "auto" and refuses numbers.
  int32_t Method = 0;
  // The 0 and 1 are the file and stream index that appear as #0:1 in the error text below. The
  // last argument selects the per-stream form.
  EXPECT_EQ(ParseVSync(nullptr, "auto", &Method, 0, 1, false), 0);
  EXPECT_EQ(Method, -1);
  TLogCollector Log;
  TLogCapture Capture(Log, llError);
  EXPECT_EQ(ParseVSync(nullptr, "1", &Method, 0, 1, false), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Invalid value 1 specified for fps_mode of #0:1."));
}

TEST_F(TaskOptionParsing, TargetSetsTheNormsValues)
{
  TLogCollector Log;
  TLogCapture Capture(Log, llInfo);
  // Without a norm prefix the norm is guessed from the inputs, and at this point the task has
  // none.
  EXPECT_EQ(Opt("target", "dvd"), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Could not determine norm (PAL/NTSC/NTSC-Film) for target."));
  // The prefix settles the norm, so the parser gets as far as the target name and reports only the
  // rest, "foo".
  EXPECT_EQ(Opt("target", "pal-foo"), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Unknown target: foo"));

  // The video stream comes second, so the guess has to look past the audio stream to find the 25
  // fps rate.
  AddFakeInput({AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_VIDEO}, {25, 1});
  EXPECT_EQ(Opt("target", "foo"), AVERROR(EINVAL));
  ASSERT_EQ(Opt("target", "dvd"), 1);
  EXPECT_TRUE(Log.Contains("Assuming PAL for target."));
  EXPECT_STREQ(O.f, "dvd");
  // Each target appends its values to the lists. The last entry is the one that counts in the
  // per-stream lookup, so that is the one read here.
  ASSERT_GE(O.frame_sizes.Count, 1);
  EXPECT_STREQ(O.frame_sizes.Items[O.frame_sizes.Count - 1].Value.Str, "720x576");
  EXPECT_STREQ(O.frame_rates.Items[O.frame_rates.Count - 1].Value.Str, "25");
  EXPECT_STREQ(CodecNameOfTypeLetter(&O, 'v'), "mpeg2video");
  EXPECT_STREQ(CodecNameOfTypeLetter(&O, 'a'), "ac3");
  EXPECT_STREQ(ff::av_dict_get(Group.CodecOpts.Get(), "b:v", nullptr, 0)->value, "6000000");
  EXPECT_STREQ(ff::av_dict_get(Group.FormatOpts.Get(), "muxrate", nullptr, 0)->value, "10080000");
  EXPECT_EQ(O.audio_sample_rate.Items[O.audio_sample_rate.Count - 1].Value.I, 48000);

  // A written prefix beats the guess: the 25 fps input is still there, yet the NTSC size and rate
  // are set.
  ASSERT_EQ(Opt("target", "ntsc-vcd"), 1);
  EXPECT_STREQ(O.frame_sizes.Items[O.frame_sizes.Count - 1].Value.Str, "352x240");
  EXPECT_STREQ(O.frame_rates.Items[O.frame_rates.Count - 1].Value.Str, "30000/1001");
  EXPECT_FLOAT_EQ(O.muxpreload, 0.44f);
  ASSERT_EQ(Opt("target", "film-dv50"), 1);
  EXPECT_STREQ(O.frame_pix_fmts.Items[O.frame_pix_fmts.Count - 1].Value.Str, "yuv422p");
  EXPECT_STREQ(O.frame_rates.Items[O.frame_rates.Count - 1].Value.Str, "24000/1001");
}

TEST_F(TaskOptionParsing, DeprecatedOptionsOnlyWarn)
{
  TLogCollector Log;
  TLogCapture Capture(Log, llWarning);
  // The first option takes no value, but the second still consumes its "5". Both must parse
  // without an error so that command lines using them keep working.
  EXPECT_EQ(Parse({"-qphist", "-adrift_threshold", "5"}), 0);
  EXPECT_TRUE(Log.Contains("Option -qphist is deprecated and has no effect"));
  EXPECT_TRUE(Log.Contains("Option -adrift_threshold is deprecated and has no effect"));
}

TEST_F(TaskOptionParsing, GlobalHandlersActOnTheTask)
{
  EXPECT_EQ(Parse({"-filter_threads", "3", "-vstats_file", "v.log", "-abort_on", "empty_output+empty_output_stream",
                   "-y"}),
            0);
  EXPECT_EQ(Task.FilterNbThreads, "3");
  EXPECT_EQ(Task.VStatsFilename, "v.log");
  // Two flag names joined by a plus sign are combined into one bit mask, here 1 and 2 giving 3.
  EXPECT_EQ(Task.AbortOnFlags, 3);
  EXPECT_EQ(Task.FileOverwrite, 1);
  EXPECT_EQ(Parse({"-vstats"}), 0);
  // The name contains the time of day, so the test can compare just the fixed start and the total
  // length of 17 characters. A search limited to position 0 is a test for the prefix.
  EXPECT_EQ(Task.VStatsFilename.rfind("vstats_", 0), 0u);
  EXPECT_EQ(Task.VStatsFilename.size(), std::string("vstats_hhmmss.log").size());
  EXPECT_LT(Parse({"-abort_on", "nothing"}), 0);
}

TEST_F(TaskOptionParsing, SdpFileGoesToTheScheduler)
{
  // Parse passes no scheduler, and this option stores its value there and not in the task, so the
  // test builds the argument array itself.
  Scheduler* Sch = CreateScheduler(SchTaskLink{});
  ASSERT_NE(Sch, nullptr);
  std::vector<std::string> Args = {"-sdp_file", "out.sdp"};
  std::vector<char*> Argv = {Args[0].data(), Args[1].data()};
  EXPECT_EQ(ParseTaskOptions(&Task, 2, Argv.data(), Sch), 0);
  EXPECT_EQ(Sch->SdpFileName, "out.sdp");
  FreeScheduler(&Sch);
}

TEST_F(TaskOptionParsing, ProgressOpensItsUrl)
{
  TTempDir Dir;
  const std::string Name = (Dir / "progress.txt").string();
  EXPECT_EQ(Parse({"-progress", Name}), 0);
  EXPECT_NE(Task.ProgressAVIO, nullptr);
  EXPECT_EQ(Task.WriteStartTime.load(), INT64_MAX);
  // Task is a fixture member and outlives the local Dir, so the file is closed here and not by the
  // task's destructor after Dir has gone.
  Task.ProgressAVIO.reset();
  EXPECT_TRUE(fs::exists(Name));

  TLogCollector Log;
  TLogCapture Capture(Log, llError);
  const std::string Missing = (Dir / "no" / "such" / "p.txt").string();
  EXPECT_LT(Parse({"-progress", Missing}), 0);
  EXPECT_TRUE(Log.Contains("Failed to open progress URL \"" + Missing + "\""));
}

TEST_F(TaskOptionParsing, PresetFilesSetCodecAndOptions)
{
  TTempDir Dir;
  const fs::path Preset = Dir / "p.ffpreset";
  {
    // The block closes the stream, which writes the text to disk before the handler opens the
    // file.
    std::ofstream F(Preset);
    F << "# comment\n\nvcodec=mpeg4\r\nb=1000\ng=12\n";
  }
  ASSERT_EQ(Opt("fpre", Preset.c_str()), 1);
  // The vcodec key sets the codec name, while the other keys go to the codec options. Its line
  // ends in a carriage return, which must be stripped or the name would not equal "mpeg4".
  EXPECT_STREQ(CodecNameOfTypeLetter(&O, 'v'), "mpeg4");
  EXPECT_STREQ(ff::av_dict_get(Group.CodecOpts.Get(), "b", nullptr, 0)->value, "1000");
  EXPECT_STREQ(ff::av_dict_get(Group.CodecOpts.Get(), "g", nullptr, 0)->value, "12");

  TLogCollector Log;
  TLogCapture Capture(Log, llError);
  {
    std::ofstream F(Preset);
    F << "novalue\n";
  }
  EXPECT_EQ(Opt("fpre", Preset.c_str()), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains(": Invalid syntax: 'novalue'"));
  {
    // Opening the stream again truncates the file, so the preset holds this one line and not the
    // bad line before it.
    std::ofstream F(Preset);
    F << "nosuchoption=1\n";
  }
  EXPECT_EQ(Opt("fpre", Preset.c_str()), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Invalid option or argument: 'nosuchoption=1', parsed as 'nosuchoption' = '1'"));
  EXPECT_EQ(Opt("fpre", (Dir / "missing").c_str()), AVERROR(ENOENT));
  EXPECT_TRUE(Log.Contains("File for preset '"));
}

// ---------------------------------------------------------------------------

class PerStreamLookup : public TaskOptionParsing {
protected:
  // Adds an mp4 output context with video as stream 0 and audio as stream 1, the two streams that
  // options are matched against. No file is opened; the lookup needs the context to interpret
  // specifiers.
  void SetUp() override
  {
    TaskOptionParsing::SetUp();
    ASSERT_GE(ff::avformat_alloc_output_context2(&Oc, nullptr, "mp4", nullptr), 0);
    for (AVMediaType T : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO})
      ff::avformat_new_stream(Oc, nullptr)->codecpar->codec_type = T;
  }
  void TearDown() override
  {
    // The test framework calls this even after a failed assertion in SetUp. Oc starts as null,
    // which the library's free function accepts.
    ff::avformat_free_context(Oc);
    TaskOptionParsing::TearDown();
  }
  AVStream* Video() { return Oc->streams[0]; }
  AVStream* Audio() { return Oc->streams[1]; }
  AVFormatContext* Oc = nullptr;
};

TEST_F(PerStreamLookup, TheLastMatchWinsAndRepeatsAreReported)
{
  ASSERT_EQ(Opt("c:v", "mpeg4"), 1);
  ASSERT_EQ(Opt("c:v", "mpeg2video"), 1);
  ASSERT_EQ(Opt("c:a", "aac"), 1);
  TLogCollector Log;
  TLogCapture Capture(Log, llWarning);
  const char* Name = nullptr;
  // The lookup walks the stored codec options and writes the match into Name. Both "c:v" entries
  // fit the video stream, so the later one, mpeg2video, is kept and the repeat is reported.
  ASSERT_EQ(MATCH_PER_STREAM_OPT(codec_names_str, Name, Oc, &O, Video()), 0);
  EXPECT_STREQ(Name, "mpeg2video");
  EXPECT_TRUE(Log.Contains("Multiple codec options specified for stream 0, only the last option "
                           "'-codec/-c/-acodec/-vcodec/-scodec/-dcodec:v mpeg2video' will be used."));
  // The count is taken before the audio lookup, so a warning added by that lookup would show as a
  // difference.
  const size_t Lines = Log.Texts().size();
  Name = nullptr;
  ASSERT_EQ(MATCH_PER_STREAM_OPT(codec_names_str, Name, Oc, &O, Audio()), 0);
  EXPECT_STREQ(Name, "aac");
  EXPECT_EQ(Log.Texts().size(), Lines); // one match: no warning
}

TEST_F(PerStreamLookup, EachValueTypeReadsItsOwnWidth)
{
  // The value does not fit into 32 bits, so a lookup that read or wrote a narrower type would
  // change it. The option has no specifier and therefore applies to the video stream too.
  ASSERT_EQ(Opt("frames", "5000000000"), 1);
  ASSERT_EQ(Opt("ar:a", "44100"), 1);
  ASSERT_EQ(Opt("q:v", "2.5"), 1);
  int64_t Frames = 0;
  int32_t Rate = 0;
  double Q = 0;
  ASSERT_EQ(MATCH_PER_STREAM_OPT(max_frames_i64, Frames, Oc, &O, Video()), 0);
  EXPECT_EQ(Frames, 5000000000LL);
  ASSERT_EQ(MATCH_PER_STREAM_OPT(audio_sample_rate_i, Rate, Oc, &O, Audio()), 0);
  EXPECT_EQ(Rate, 44100);
  Rate = -1;
  ASSERT_EQ(MATCH_PER_STREAM_OPT(audio_sample_rate_i, Rate, Oc, &O, Video()), 0);
  EXPECT_EQ(Rate, -1); // no match leaves the default
  ASSERT_EQ(MATCH_PER_STREAM_OPT(qscale_dbl, Q, Oc, &O, Video()), 0);
  EXPECT_DOUBLE_EQ(Q, 2.5);
  // Every name of the lookup is known.
  const char* Names[] = {
#define NAME_OF(List, Suffix, T) #List "_" #Suffix,
      TASK_PER_STREAM_OPTS(NAME_OF)
#undef NAME_OF
  };
  // The macro list expands to strings such as "qscale_dbl", the list name joined to the suffix for
  // its value type. The count is fixed here, so adding or removing a per-stream option means
  // changing this number.
  EXPECT_EQ(std::size(Names), 57u);
}

TEST_F(PerStreamLookup, UnknownNamesAndWrongWidthsThrow)
{
  TLogCollector Log;
  TLogCapture Capture(Log, llError);
  int32_t I = 0;
  int64_t L = 0;
  try {
    // The name is an ordinary string here, so a wrong one is found at run time and reported by an
    // exception as well as in the log.
    MatchPerStreamOpt("nosuch_i", I, Oc, &O, Video());
    FAIL() << "no exception";
  } catch (const FFmpegException& E) {
    EXPECT_STREQ(E.what(), "\"nosuch_i\" not found in MATCH_PER_STREAM_OPT()");
  }
  EXPECT_TRUE(Log.Contains("\"nosuch_i\" not found in MATCH_PER_STREAM_OPT()"));
  // The suffix _i stands for a 32-bit value, as the lookup of the sample rate shows, but L has 64
  // bits. The mismatch must throw and not fill part of the variable.
  EXPECT_THROW(MatchPerStreamOpt("pass_i", L, Oc, &O, Video()), FFmpegException);
  EXPECT_EQ(MatchPerStreamOpt("", I, Oc, &O, Video()), 0);
  // A specifier that cannot be read is the lookup's result.
  ASSERT_EQ(Opt("ar:zz", "1"), 1);
  // Storing the option succeeded because its specifier is not read until it is matched against a
  // stream. The error therefore surfaces here as a negative result, not as an exception.
  EXPECT_LT(MATCH_PER_STREAM_OPT(audio_sample_rate_i, I, Oc, &O, Video()), 0);
}

// ---------------------------------------------------------------------------

TEST_F(TaskOptionParsing, FindCodecByNameChecksTypeAndFallsBackToTheCodec)
{
  TLogCollector Log;
  TLogCapture Capture(Log, llDebug);
  const AVCodec* C = nullptr;
  ASSERT_EQ(FindCodecByName(&Task, nullptr, "mpeg4", &C, true, AVMEDIA_TYPE_VIDEO), 0);
  EXPECT_STREQ(C->name, "mpeg4");
  C = nullptr;
  // The name is given as a codec, and the encoder found for it may be called something else. The
  // log check therefore uses the name of whatever encoder was returned.
  ASSERT_EQ(FindCodecByName(&Task, nullptr, "mp3", &C, true, AVMEDIA_TYPE_AUDIO), 0);
  ASSERT_NE(C, nullptr);
  EXPECT_TRUE(Log.Contains("Matched encoder '" + std::string(C->name) + "' for codec 'mp3'."));
  // The boolean chooses between encoders and decoders, and the error code and message follow it.
  EXPECT_EQ(FindCodecByName(&Task, nullptr, "nosuchcodec", &C, false, AVMEDIA_TYPE_VIDEO), AVERROR_DECODER_NOT_FOUND);
  EXPECT_TRUE(Log.Contains("Unknown decoder 'nosuchcodec'"));
  EXPECT_EQ(FindCodecByName(&Task, nullptr, "mp2", &C, true, AVMEDIA_TYPE_VIDEO), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Invalid encoder type 'mp2'"));
  // With this flag set, an encoder of another media type is accepted, so the same call that was
  // refused above now succeeds.
  Task.RecastMedia = 1;
  EXPECT_EQ(FindCodecByName(&Task, nullptr, "mp2", &C, true, AVMEDIA_TYPE_VIDEO), 0);
}

TEST_F(TaskOptionParsing, StripOptionSpecifiersCutsKeysAtTheColon)
{
  AVDictionary* D = nullptr;
  ff::av_dict_set(&D, "b:v", "1", 0);
  ff::av_dict_set(&D, "threads", "2", 0);
  // The result is a separate dictionary and the source keeps its keys, so both have to be freed.
  // "b:v" becomes "b", while "threads" has no colon and is copied unchanged.
  AVDictionary* S = StripOptionSpecifiers(D);
  EXPECT_STREQ(ff::av_dict_get(S, "b", nullptr, 0)->value, "1");
  EXPECT_STREQ(ff::av_dict_get(S, "threads", nullptr, 0)->value, "2");
  EXPECT_EQ(ff::av_dict_count(S), 2);
  ff::av_dict_free(&S);
  ff::av_dict_free(&D);
}

TEST_F(TaskOptionParsing, SyncOffsetsFollowTheReferenceInput)
{
  InputFile* A = AddFakeInput({AVMEDIA_TYPE_VIDEO});
  InputFile* B = AddFakeInput({AVMEDIA_TYPE_AUDIO});
  A->start_time_effective = 1000000;
  B->start_time_effective = 3000000;
  B->start_time = 500000; // -ss
  A->input_ts_offset = 250000;
  // Input 1 is to be aligned with input 0.
  B->input_sync_ref = 0;
  TLogCollector Log;
  TLogCapture Capture(Log, llInfo);
  ASSERT_EQ(ApplySyncOffsets(&Task), 0);
  // The starts differ by 3000000 - 1000000 = 2000000 us. The seek position of input 1 adds 500000
  // and the offset given for input 0 adds 250000, which makes the 2750000 named in the log.
  EXPECT_EQ(B->ts_offset, 2000000 + 500000 + 250000);
  EXPECT_TRUE(Log.Contains("Adjusted ts offset for Input #1 by 2750000 us to sync with Input #0."));

  // Without a known start on one side no difference can be computed. That is no failure: the call
  // returns 0 and just logs that nothing was adjusted.
  A->start_time_effective = AV_NOPTS_VALUE;
  ASSERT_EQ(ApplySyncOffsets(&Task), 0);
  EXPECT_TRUE(Log.Contains("Unable to identify start times for Inputs #1 and 0 both. No sync adjustment made."));

  Task.CopyTs = 1;
  EXPECT_EQ(ApplySyncOffsets(&Task), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Use of -isync requires that start_at_zero be set if copyts is set."));
  // There are two inputs, so 2 is out of range. CopyTs is still set, yet the index error is the
  // one reported, so the reference is checked first.
  B->input_sync_ref = 2;
  EXPECT_EQ(ApplySyncOffsets(&Task), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("-isync for input 1 references non-existent input 2."));
  Task.CopyTs = 0;
  // Both inputs now refer to each other. An input that is itself being shifted cannot serve as a
  // reference, so the sync is left out with a message and the call still succeeds.
  A->input_sync_ref = 1;
  B->input_sync_ref = 0;
  ASSERT_EQ(ApplySyncOffsets(&Task), 0);
  EXPECT_TRUE(Log.Contains("-isync for input 0 references a resynced input 1. Sync not set."));
}

TEST_F(TaskOptionParsing, StartTimesOfDiscontinuousInputsAreCorrected)
{
  InputFile* F = AddFakeInput({AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO});
  InputFile* G = AddFakeInput({AVMEDIA_TYPE_VIDEO});
  AVFormatContext* C = F->ctx.get();
  C->iformat = ff::av_find_input_format("mpegts"); // a format with discontinuous timestamps
  C->start_time = 1000000;
  C->streams[0]->start_time = 180000; // 2 s at 1/90000
  C->streams[1]->start_time = 135000; // 1.5 s
  F->input_ts_offset = 10;
  G->ctx->start_time = 42;
  TLogCollector Log;
  {
    TLogCapture Capture(Log, llVerbose);
    CorrectInputStartTimes(&Task);
  }
  C->iformat = nullptr; // never opened: nothing of the format to close
  // The earliest stream start wins: 135000 ticks at 1/90000 are 1.5 s, before the 2 s of the
  // video. The container claimed 1 s, hence the correction by 500000 us.
  EXPECT_EQ(F->start_time_effective, 1500000);
  // The offset moves the corrected start to zero and then adds the offset of 10 given for the
  // input.
  EXPECT_EQ(F->ts_offset, -1500000 + 10);
  EXPECT_TRUE(Log.Contains("Correcting start time of Input #0 by 500000 us."));
  // G has no discontinuous format, so its container start is taken as it stands and its offset
  // stays 0.
  EXPECT_EQ(G->start_time_effective, 42);
  EXPECT_EQ(G->ts_offset, 0);
}

// ---------------------------------------------------------------------------

class OutputOverwrite : public TaskOptionParsing {
protected:
  // Puts a real, opened file into the task as input 0, because the check has to recognize an
  // output that leads to the same file on disk. The bytes are read beforehand so that a test can
  // prove the input was left alone.
  void SetUp() override
  {
    TaskOptionParsing::SetUp();
    TFixtureRecipe R = FixtureRecipe(TFixtureKind::Mp3Audio);
    R.Seconds = 0.5;
    Input = Fixtures.Write(R);
    Before = ReadAll(Input);
    AVFormatContext* C = nullptr;
    ASSERT_EQ(ff::avformat_open_input(&C, Input.c_str(), nullptr, nullptr), 0);
    auto F = std::make_unique<InputFile>();
    // The input takes over the opened context and closes it with the task.
    F->ctx.reset(C);
    F->task = &Task;
    Task.InputFiles.push_back(std::move(F));
  }
  static std::string ReadAll(const fs::path& P)
  {
    std::ifstream F(P, std::ios::binary);
    return {std::istreambuf_iterator<char>(F), {}};
  }
  TFixtureFolder Fixtures;
  fs::path Input;
  std::string Before;
};

TEST_F(OutputOverwrite, BothYesAndNoAreRefused)
{
  Task.FileOverwrite = 1;
  Task.NoFileOverwrite = 1;
  TLogCollector Log;
  TLogCapture Capture(Log, llError);
  // The contradiction is refused before the file matters: new.mp4 does not exist and still gives
  // the error.
  EXPECT_EQ(CheckOutputOverwrite(&Task, (Fixtures / "new.mp4").c_str()), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Error, both -y and -n supplied. Exiting."));
}

TEST_F(OutputOverwrite, NeverOverwriteRefusesAnExistingFile)
{
  const fs::path Other = Fixtures / "other.mp4";
  // The temporary stream is closed at the end of the statement, so the file exists with its
  // content when the check runs.
  std::ofstream(Other) << "x";
  TLogCollector Log;
  TLogCapture Capture(Log, llError);
  EXPECT_EQ(CheckOutputOverwrite(&Task, Other.c_str()), 0); // overwritten without asking
  Task.NoFileOverwrite = 1;
  EXPECT_EQ(CheckOutputOverwrite(&Task, Other.c_str()), AVERROR(EEXIST));
  EXPECT_TRUE(Log.Contains("File '" + Other.string() + "' already exists. Exiting."));
  // The refusal concerns existing files, so a new name passes, and so does a pipe, which is not a
  // file on disk.
  EXPECT_EQ(CheckOutputOverwrite(&Task, (Fixtures / "new.mp4").c_str()), 0);
  EXPECT_EQ(CheckOutputOverwrite(&Task, "pipe:1"), 0);
}

TEST_F(OutputOverwrite, TheInputUnderAnyOfItsNamesIsRefused)
{
  const fs::path Sym = Fixtures / "sym.mp3";
  const fs::path Hard = Fixtures / "hard.mp3";
  fs::create_symlink(Input, Sym);
  fs::create_hard_link(Input, Hard);
  // The extra dot makes the path differ as text while it leads to the same file, so comparing
  // strings would not be enough.
  const std::string Dotted = (Input.parent_path() / "." / Input.filename()).string();
  const std::string Names[] = {Input.string(), Dotted, Sym.string(), Hard.string(), "file:" + Input.string()};
  for (const std::string& Name : Names) {
    // Permission to overwrite makes no difference: with and without it, an output that is the
    // input is refused.
    for (int Yes : {0, 1}) {
      Task.FileOverwrite = Yes;
      TLogCollector Log;
      TLogCapture Capture(Log, llWarning);
      EXPECT_EQ(CheckOutputOverwrite(&Task, Name.c_str()), AVERROR(EINVAL)) << Name;
      EXPECT_TRUE(Log.Contains("Output " + Name + " same as Input #0 - exiting")) << Name;
      EXPECT_TRUE(Log.Contains("Cannot edit existing files in-place.")) << Name;
    }
  }
  // Ten refused checks later the input must still have its original bytes, which shows that none
  // of them opened it for writing.
  EXPECT_EQ(ReadAll(Input), Before);
}

} // namespace

// ---------------------------------------------------------------------------
// Argument strings as the program writes them, through the task and the
// input and output openers.

namespace {

// Runs complete argument strings through ParseOptions, which opens real inputs and outputs. There
// is no shared task: the tests build their own, since a task keeps its options and open files.
class TaskArguments : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(EncoderLibs); }

  static std::string ReadAll(const fs::path& P)
  {
    std::ifstream F(P, std::ios::binary);
    return {std::istreambuf_iterator<char>(F), {}};
  }
  static std::string Q(const fs::path& P) { return QuoteArg(P.string()); }

  // The stream count of a written file's container.
  static int StreamCount(const fs::path& P)
  {
    AVFormatContext* Ic = nullptr;
    if (ff::avformat_open_input(&Ic, P.c_str(), nullptr, nullptr) < 0)
      return -1;
    // Takes over the opened context, so it is closed when the function returns. The -1 above marks
    // a file that could not be opened.
    TInputContext Owner(Ic);
    return static_cast<int>(Ic->nb_streams);
  }

  TFixtureFolder Fixtures;
};

TEST_F(TaskArguments, NeverOverwriteKeepsAnExistingOutput)
{
  const fs::path In = Fixtures.Write(TFixtureKind::Mp3Audio);
  const fs::path Out = Fixtures / "out.mp3";
  std::ofstream(Out) << "keep me";
  TFFmpeg Task;
  TLogCollector Log;
  TLogCapture Capture(Log, llError);
  EXPECT_EQ(Task.ParseOptions("-n -i " + Q(In) + " -c copy " + Q(Out)), AVERROR(EEXIST));
  EXPECT_TRUE(Log.Contains("File '" + Out.string() + "' already exists. Exiting."));
  EXPECT_TRUE(Log.Contains("Error opening output files: File exists"));
  // Opening the output for writing would have emptied the file, so the intact text proves that the
  // refusal came first.
  EXPECT_EQ(ReadAll(Out), "keep me");

  TFFmpeg Both;
  EXPECT_EQ(Both.ParseOptions("-y -n -i " + Q(In) + " -c copy " + Q(Out)), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Error, both -y and -n supplied. Exiting."));
  EXPECT_EQ(ReadAll(Out), "keep me");
}

TEST_F(TaskArguments, AnOutputThatIsTheInputIsRefused)
{
  const fs::path In = Fixtures.Write(TFixtureKind::Mp3Audio);
  const std::string Before = ReadAll(In);
  fs::create_symlink(In, Fixtures / "link.mp3");
  fs::create_hard_link(In, Fixtures / "hard.mp3");
  const std::string Names[] = {In.string(), (In.parent_path() / "." / In.filename()).string(),
                               (Fixtures / "link.mp3").string(), (Fixtures / "hard.mp3").string()};
  for (const std::string& Name : Names) {
    // A fresh task for each name, so that input 0 is always the file just opened and the message
    // names the right number.
    TFFmpeg Task;
    TLogCollector Log;
    TLogCapture Capture(Log, llWarning);
    EXPECT_EQ(Task.ParseOptions("-i " + Q(In) + " -c copy -y " + QuoteArg(Name)), AVERROR(EINVAL)) << Name;
    EXPECT_TRUE(Log.Contains("same as Input #0 - exiting")) << Name;
    EXPECT_TRUE(Log.Contains("Cannot edit existing files in-place.")) << Name;
    EXPECT_EQ(ReadAll(In), Before) << Name;
  }
}

TEST_F(TaskArguments, OptionalMapsOfMissingStreamsAreIgnored)
{
  const fs::path In = Fixtures.Write(TFixtureKind::Mp3Audio);
  const fs::path Out = Fixtures / "out.mp3";
  {
    // The block destroys the first task and releases its output before the second task is given
    // the same path.
    TFFmpeg Task;
    TLogCollector Log;
    TLogCapture Capture(Log, llDebug);
    ASSERT_EQ(Task.ParseOptions("-i " + Q(In) + " -map 0:v? -map 0:a -c copy " + Q(Out)), 0);
    EXPECT_TRUE(Log.Contains("Stream map '0:v?' matches no streams; ignoring."));
    ASSERT_EQ(Task.OutputFiles.size(), 1u);
    EXPECT_EQ(Task.OutputFiles[0]->streams.size(), 1u);
  }
  TFFmpeg Task;
  TLogCollector Log;
  TLogCapture Capture(Log, llError);
  EXPECT_EQ(Task.ParseOptions("-i " + Q(In) + " -map 0:v -c copy " + Q(Out)), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Stream map '0:v' matches no streams."));
}

TEST_F(TaskArguments, ANegativeMapDropsTheStreamsItMatches)
{
  const fs::path In = Fixtures.Write(TFixtureKind::H264AacMkv);
  const fs::path Out = Fixtures / "video.mkv";
  TFFmpeg Task;
  // Mapping the whole file takes video and audio, and the negative map then disables the audio
  // entry. Disabled entries must not become output streams, so one video stream remains.
  ASSERT_EQ(Task.ParseOptions("-i " + Q(In) + " -map 0 -map -0:a -c copy " + Q(Out)), 0);
  ASSERT_EQ(Task.OutputFiles.size(), 1u);
  ASSERT_EQ(Task.OutputFiles[0]->streams.size(), 1u);
  EXPECT_EQ(Task.OutputFiles[0]->streams[0]->type, AVMEDIA_TYPE_VIDEO);
}

TEST_F(TaskArguments, TheJoinersGlobalOptionAfterAnInputOverwrites)
{
  const fs::path In = Fixtures.Write(TFixtureKind::Mp3Audio);
  const fs::path Out = Fixtures / "joined.mp3";
  std::ofstream(Out) << "old";
  TWatchdog Dog(60s, "stream copy run");
  TFFmpeg Task;
  // The overwrite option stands among the output's options but applies to the whole task. The
  // double space belongs to the test as well: it must not produce an empty argument that would be
  // taken for another file name.
  ASSERT_EQ(Task.ParseOptions("-i " + Q(In) + " -c copy -y  " + Q(Out)), 0);
  EXPECT_EQ(Task.FileOverwrite, 1);
  // The results are read directly afterwards, so the test relies on this call returning once the
  // run has ended.
  Task.Start(false);
  EXPECT_FALSE(Task.ExceptionCaught.load()) << Task.ExceptionText;
  EXPECT_EQ(StreamCount(Out), 1);
  // The old file held three bytes, so a larger size shows that it was really replaced.
  EXPECT_GT(fs::file_size(Out), 100u);
}

TEST_F(TaskArguments, TargetGuessesTheNormFromTheInput)
{
  const fs::path In = Fixtures.Write(TFixtureKind::Mpeg4Mp3Avi);
  TFFmpeg Task;
  TLogCollector Log;
  TLogCapture Capture(Log, llInfo);
  // The target name is invalid on purpose: the norm is guessed before the name is looked up, so
  // both messages must appear even though the parse fails.
  EXPECT_EQ(Task.ParseOptions("-i " + Q(In) + " -target foo " + Q(Fixtures / "out.mpg")), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Assuming PAL for target."));
  EXPECT_TRUE(Log.Contains("Unknown target: foo"));
}

// A DVD target on a 25 fps input runs as PAL: MPEG-2 video at 720x576.
TEST_F(TaskArguments, DvdTargetOnA25FpsInputWritesPalMpeg2)
{
  const fs::path In = Fixtures.Write(TFixtureKind::Mpeg4Mp3Avi);
  const fs::path Out = Fixtures / "dvd.mpg";
  TFFmpeg Task;
  TLogCollector Log;
  TLogCapture Capture(Log, llInfo);
  // The limit of one second keeps the encode short.
  ASSERT_EQ(Task.ParseOptions("-i " + Q(In) + " -target dvd -t 1 " + Q(Out)), 0) << Task.MessageText;
  EXPECT_TRUE(Log.Contains("Assuming PAL for target."));
  Task.Start(false);
  EXPECT_TRUE(Task.Finished.load());
  EXPECT_EQ(Task.GetRunError(), 0);

  AVFormatContext* Ic = nullptr;
  ASSERT_GE(ff::avformat_open_input(&Ic, Out.c_str(), nullptr, nullptr), 0);
  TInputContext Owner(Ic);
  // An MPEG program stream has no header that describes its streams in full, so packets must be
  // probed before the codec and the picture size can be read.
  ASSERT_GE(ff::avformat_find_stream_info(Ic, nullptr), 0);
  const int V = ff::av_find_best_stream(Ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  ASSERT_GE(V, 0);
  const AVCodecParameters* Par = Ic->streams[V]->codecpar;
  EXPECT_EQ(Par->codec_id, AV_CODEC_ID_MPEG2VIDEO);
  EXPECT_EQ(Par->width, 720);
  EXPECT_EQ(Par->height, 576);
}

} // namespace
