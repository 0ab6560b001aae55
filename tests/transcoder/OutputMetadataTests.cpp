/*
 * Checks what an output file takes over from its input and from the options: metadata, chapters,
 * programs and stream groups. A rig builds one input with known tags and one output whose two
 * streams point at the input's streams, then the tests call the copying and option functions
 * directly and read the muxer context. Nothing is decoded or written, so the results depend only
 * on the rig's length, start time and option lists. Each test pairs accepted settings with ones
 * that must be refused.
 */
#include "FFmpegTask.h"
#include "InputFile.h"
#include "LogCollector.h"
#include "Muxer.h"
#include "OutputFile.h"
#include "OutputMetadata.h"
#include "OutputStream.h"
#include "TaskOptions.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

namespace {

// Appends a string value with its specifier to a per-stream list.
void AddSpecValue(TSpecValueList& List, const char* Spec, const char* Value)
{
  List.Kind = okString;
  // Grown by one element and checked before Items is replaced, so a failed allocation does not
  // lose the old array.
  auto* Grown = static_cast<TSpecValue*>(ff::av_realloc_array(List.Items, List.Count + 1, sizeof(TSpecValue)));
  ASSERT_NE(Grown, nullptr);
  List.Items = Grown;
  List.Items[List.Count].Specifier = ff::av_strdup(Spec);
  List.Items[List.Count].Value.Str = ff::av_strdup(Value);
  // Raised last, once the new element is filled, because the reallocation leaves its contents
  // undefined.
  List.Count++;
}

// One input with metadata, a chapter and two streams; one output of the
// given length and start whose streams copy (or encode) them.
struct TMetaRig {
  TFFmpeg Task;
  FileOptions O;
  OutputFile* Of = nullptr;

  // INT64_MAX stands for no length limit and AV_NOPTS_VALUE for no start time. EncodeSecond turns
  // the second output stream from copied into encoded.
  TMetaRig(int64_t RecordingTime, int64_t StartTime, bool EncodeSecond = false)
  {
    auto In = std::make_unique<InputFile>();
    In->ctx.reset(ff::avformat_alloc_context());
    AVFormatContext* Ic = In->ctx.get();
    ff::av_dict_set(&Ic->metadata, "title", "Holiday", 0);
    ff::av_dict_set(&Ic->metadata, "duration", "60", 0);
    ff::av_dict_set(&Ic->metadata, "creation_time", "2020-01-01T00:00:00Z", 0);
    ff::av_dict_set(&Ic->metadata, "product_name", "Phone", 0);
    // The chapter array and the chapter come from the av allocator because the format context
    // frees both itself.
    Ic->chapters = static_cast<AVChapter**>(ff::av_mallocz(sizeof(AVChapter*)));
    Ic->chapters[0] = static_cast<AVChapter*>(ff::av_mallocz(sizeof(AVChapter)));
    Ic->nb_chapters = 1;
    *Ic->chapters[0] = AVChapter{};
    Ic->chapters[0]->time_base = AVRational{1, 1000};
    Ic->chapters[0]->start = 0;
    // In units of 1/1000 second, so the chapter covers the first 60 seconds.
    Ic->chapters[0]->end = 60000;
    ff::av_dict_set(&Ic->chapters[0]->metadata, "title", "Whole", 0);
    for (int I = 0; I < 2; I++) {
      AVStream* St = ff::avformat_new_stream(Ic, nullptr);
      // Two tags per stream: the encoder name, which must go when the stream is encoded again, and
      // the language, which must stay in both cases.
      ff::av_dict_set(&St->metadata, "encoder", "OldEnc", 0);
      ff::av_dict_set(&St->metadata, "language", "eng", 0);
      auto Ist = std::make_unique<InputStream>();
      Ist->st = St;
      // A raw pointer back to the input; it stays valid when the unique_ptr is moved into the
      // task, since the object itself does not move.
      Ist->file = In.get();
      Ist->index = I;
      In->streams.push_back(std::move(Ist));
    }
    Task.InputFiles.push_back(std::move(In));

    Task.OutputFiles.push_back(std::make_unique<OutputFile>());
    Of = Task.OutputFiles.back().get();
    Of->task = &Task;
    Of->recording_time = RecordingTime;
    Of->start_time = StartTime;
    AVFormatContext* Oc = nullptr;
    EXPECT_GE(ff::avformat_alloc_output_context2(&Oc, nullptr, "matroska", "meta.mkv"), 0);
    Of->fc.reset(Oc);
    Of->format = Oc->oformat;
    for (int I = 0; I < 2; I++) {
      Of->streams.push_back(std::make_unique<OutputStream>());
      OutputStream* Ost = Of->streams.back().get();
      Ost->file = Of;
      Ost->index = I;
      Ost->st = ff::avformat_new_stream(Oc, nullptr);
      Ost->ist = Task.InputFiles[0]->streams[I].get();
      // The encoder context, allocated without a codec, is the only thing that sets an encoded
      // stream apart from a copied one in this rig.
      if (EncodeSecond && I == 1)
        Ost->enc_ctx.reset(ff::avcodec_alloc_context3(nullptr));
    }
  }
  ~TMetaRig()
  {
    // Outputs go first because their streams hold raw pointers into the input files.
    for (auto& F : Task.OutputFiles)
      FreeOutputFile(F);
    for (auto& F : Task.InputFiles)
      CloseInputFile(F);
  }
  AVFormatContext* Oc() { return Of->fc.get(); }
};

// Gives a marker text for an absent key, so a removed tag can be told from one with an empty
// value.
std::string Meta(const AVDictionary* D, const char* Key)
{
  const AVDictionaryEntry* E = ff::av_dict_get(D, Key, nullptr, 0);
  return E ? E->value : "<none>";
}

class OutputMetadata : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(EncoderLibs); }
};

TEST_F(OutputMetadata, ALimitedCutDropsDurationAndCreationTimeAndCopiedStreamsKeepTheirEncoder)
{
  TMetaRig R(10 * AV_TIME_BASE, AV_NOPTS_VALUE, /*EncodeSecond=*/true);
  ASSERT_EQ(CopyMetadataAndChapters(R.Of, &R.O), 0);
  const AVDictionary* G = R.Oc()->metadata;
  EXPECT_EQ(Meta(G, "title"), "Holiday");
  EXPECT_EQ(Meta(G, "duration"), "<none>");
  EXPECT_EQ(Meta(G, "creation_time"), "<none>");
  EXPECT_EQ(Meta(G, "product_name"), "<none>");
  EXPECT_EQ(Meta(R.Oc()->streams[0]->metadata, "encoder"), "OldEnc"); // copied
  EXPECT_EQ(Meta(R.Oc()->streams[1]->metadata, "encoder"), "<none>"); // encoded
  EXPECT_EQ(Meta(R.Oc()->streams[1]->metadata, "language"), "eng");

  // The counterpart without a limit: duration survives here, so its loss above comes from the
  // 10-second cut.
  TMetaRig Unlimited(INT64_MAX, AV_NOPTS_VALUE);
  ASSERT_EQ(CopyMetadataAndChapters(Unlimited.Of, &Unlimited.O), 0);
  EXPECT_EQ(Meta(Unlimited.Oc()->metadata, "duration"), "60");
}

TEST_F(OutputMetadata, ChaptersAreClippedToTheOutputRange)
{
  // The output covers seconds 30 to 40 of a chapter lasting from 0 to 60. Clipped and shifted by
  // the start time it becomes 0 to 10 seconds, which is 10000 in the chapter's 1/1000 time base.
  TMetaRig R(10 * AV_TIME_BASE, 30 * AV_TIME_BASE);
  ASSERT_EQ(CopyMetadataAndChapters(R.Of, &R.O), 0);
  ASSERT_EQ(R.Oc()->nb_chapters, 1u);
  const AVChapter* Ch = R.Oc()->chapters[0];
  EXPECT_EQ(Ch->start, 0);
  EXPECT_EQ(Ch->end, 10000);
  EXPECT_EQ(Meta(Ch->metadata, "title"), "Whole");

  TMetaRig NoChapters(INT64_MAX, AV_NOPTS_VALUE);
  NoChapters.O.map_chapters = -1;
  ASSERT_EQ(CopyMetadataAndChapters(NoChapters.Of, &NoChapters.O), 0);
  EXPECT_EQ(NoChapters.Oc()->nb_chapters, 0u);

  TMetaRig Bad(INT64_MAX, AV_NOPTS_VALUE);
  // The rig has a single input, index 0, so 5 names no file and is an error, unlike -1, which
  // turns chapters off.
  Bad.O.map_chapters = 5;
  EXPECT_EQ(CopyMetadataAndChapters(Bad.Of, &Bad.O), AVERROR(EINVAL));
}

TEST_F(OutputMetadata, MapMetadataMinusOneCopiesNothing)
{
  TMetaRig R(INT64_MAX, AV_NOPTS_VALUE);
  // One entry with an empty specifier turns off the automatic copy for the file, its streams and
  // its chapters alike.
  AddSpecValue(R.O.map_metadata, "", "-1");
  ASSERT_EQ(CopyMetadataAndChapters(R.Of, &R.O), 0);
  EXPECT_EQ(ff::av_dict_count(R.Oc()->metadata), 0);
  EXPECT_EQ(ff::av_dict_count(R.Oc()->streams[0]->metadata), 0);
  ASSERT_EQ(R.Oc()->nb_chapters, 1u); // chapters come, without their metadata
  EXPECT_EQ(ff::av_dict_count(R.Oc()->chapters[0]->metadata), 0);

  TMetaRig Bad(INT64_MAX, AV_NOPTS_VALUE);
  AddSpecValue(Bad.O.map_metadata, "", "3");
  EXPECT_EQ(CopyMetadataAndChapters(Bad.Of, &Bad.O), AVERROR(EINVAL));
}

TEST_F(OutputMetadata, MetadataOptionsSetRemoveAndRefuse)
{
  struct TCase {
    const char* Spec;
    const char* Value;
    int Ret;
  };
  // An empty specifier and "g" both address the file, and "s:0" a single stream. A value without a
  // name before the equals sign's place, a chapter or program index that does not exist and an
  // unknown letter are refused. An empty value such as "title=" removes the tag.
  const TCase Cases[] = {
      {"", "artist=Me", 0},          {"g", "title=", 0},         {"s:0", "language=ger", 0},
      {"", "no equals sign", AVERROR(EINVAL)}, {"c:4", "title=x", AVERROR(EINVAL)},
      {"p:0", "title=x", AVERROR(EINVAL)},     {"x", "title=x", AVERROR(EINVAL)},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Spec) + " " + C.Value);
    TMetaRig R(INT64_MAX, AV_NOPTS_VALUE);
    // The copy comes first so that "title=" has a title to remove and "language=ger" an "eng" to
    // replace.
    ASSERT_EQ(CopyMetadataAndChapters(R.Of, &R.O), 0);
    AddSpecValue(R.O.metadata, C.Spec, C.Value);
    EXPECT_EQ(ApplyMetadataOptions(R.Of, R.Oc(), &R.O), C.Ret);
    if (C.Ret == 0 && std::string(C.Value) == "artist=Me") {
      EXPECT_EQ(Meta(R.Oc()->metadata, "artist"), "Me");
    }
    if (C.Ret == 0 && std::string(C.Value) == "title=") {
      EXPECT_EQ(Meta(R.Oc()->metadata, "title"), "<none>");
    }
    if (C.Ret == 0 && std::string(C.Spec) == "s:0") {
      EXPECT_EQ(Meta(R.Oc()->streams[0]->metadata, "language"), "ger");
      EXPECT_EQ(Meta(R.Oc()->streams[1]->metadata, "language"), "eng");
    }
  }
}

TEST_F(OutputMetadata, ProgramsTakeTheirNumberTitleAndStreams)
{
  TMetaRig R(INT64_MAX, AV_NOPTS_VALUE);
  // The number is read as hexadecimal here, 0x10 being 16. The second program gives none and gets
  // 2, its position counted from one.
  AddSpecValue(R.O.program, "", "program_num=0x10:title=Main:st=0:st=1");
  AddSpecValue(R.O.program, "", "st=1");
  ASSERT_EQ(AddPrograms(R.Of, &R.O), 0);
  ASSERT_EQ(R.Oc()->nb_programs, 2u);
  EXPECT_EQ(R.Oc()->programs[0]->id, 16);
  EXPECT_EQ(Meta(R.Oc()->programs[0]->metadata, "title"), "Main");
  EXPECT_EQ(R.Oc()->programs[0]->nb_stream_indexes, 2u);
  EXPECT_EQ(R.Oc()->programs[1]->id, 2);

  TMetaRig Bad(INT64_MAX, AV_NOPTS_VALUE);
  AddSpecValue(Bad.O.program, "", "colour=blue");
  EXPECT_EQ(AddPrograms(Bad.Of, &Bad.O), AVERROR(EINVAL));
}

TEST_F(OutputMetadata, AMixPresentationItemWithoutSubmixFails)
{
  TMetaRig R(INT64_MAX, AV_NOPTS_VALUE);
  AddSpecValue(R.O.stream_group, "", "type=iamf_mix_presentation,element=stg=0");
  EXPECT_EQ(AddStreamGroups(R.Of, &R.O), AVERROR(EINVAL));

  struct TCase {
    const char* Spec;
    int Ret;
  };
  const TCase Refused[] = {
      {"st=0", AVERROR(EINVAL)},                       // no type
      {"type=nonsense", AVERROR(EINVAL)},              // unknown type
      {"type=iamf_audio_element:st=9", AVERROR(EINVAL)}, // no such stream
  };
  for (const auto& C : Refused) {
    SCOPED_TRACE(C.Spec);
    // A new rig for each row, so that nothing left by a refused group can affect the next one.
    TMetaRig G(INT64_MAX, AV_NOPTS_VALUE);
    AddSpecValue(G.O.stream_group, "", C.Spec);
    EXPECT_EQ(AddStreamGroups(G.Of, &G.O), C.Ret);
  }
}

} // namespace
