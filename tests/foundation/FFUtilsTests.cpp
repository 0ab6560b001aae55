/*
 * Checks the media helper functions against tables of literal inputs and expected results: time
 * and name texts, dictionary lookups, tag packing, unaligned reads, picture buffers, and the
 * registry of the program's own demuxers. Cases that call the media libraries through ff:: use the
 * fixture, which loads them first; the rest run as plain tests. The registry cases share
 * process-wide state: a format registered by address stays findable by name, and the custom class
 * then exposes that format's private options to the library's option search.
 */
#include "FFApi.h"
#include "TestMedia.h"
#include "FFUtils.h"
#include "LogCollector.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace {

class TFFUtils : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(EncoderLibs); }
};

using TContext = TTestFormatContext;

} // namespace

// ---------------------------------------------------------------------------
// Times

TEST(MicroSecondsToText, RoundsByFiveMillisecondsAndTruncates)
{
  // The value gets 5000 us added and is then cut, not rounded, to milliseconds: 3723456789 becomes
  // 3723461789, which reads 01:02:03.461. For a negative time the addition goes to the magnitude,
  // so -1500000 gives 1.505 behind the sign. INT64_MAX - 5000 is the last value the addition fits
  // into, and it ends in the same text as INT64_MAX itself.
  const struct {
    int64_t Us;
    const char* Text;
  } Cases[] = {
      {3723456789, "01:02:03.461"},
      {AV_NOPTS_VALUE, "N/A"},
      {90000000000, "25:00:00.005"}, // hours are not wrapped
      {0, "00:00:00.005"},
      {994999, "00:00:00.999"},
      {995000, "00:00:01.000"},
      {59999999, "00:01:00.004"},
      {INT64_MAX, "2562047788:00:54.775"}, // nothing added at the top
      {INT64_MAX - 5000, "2562047788:00:54.775"},
      {-1500000, "-00:00:01.505"}, // a sign, never "-" inside the fields
  };
  for (const auto& C : Cases)
    EXPECT_EQ(MicroSecondsToText(C.Us), C.Text) << C.Us;
}

TEST(FrameDurationUs, RateToMicroseconds)
{
  // The duration is 1000000 * den / num, cut to whole microseconds: 30000/1001 gives 33366.67 and
  // so 33366. A zero on either side or a negative rate falls back to 40000, the duration at 25
  // frames per second.
  const struct {
    AVRational Rate;
    int64_t Us;
  } Cases[] = {
      {{30000, 1001}, 33366}, {{0, 0}, 40000}, {{25, 1}, 40000},  {{60, 1}, 16666},
      {{0, 1}, 40000},        {{1, 0}, 40000}, {{-25, 1}, 40000}, {{24000, 1001}, 41708},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(FrameDurationUs(C.Rate), C.Us) << C.Rate.num << "/" << C.Rate.den;
}

TEST_F(TFFUtils, TimestampToTextRescalesToMicroseconds)
{
  // 90000 ticks of 1/90000 s are 1000000 us, and the text adds the same 5 ms as
  // MicroSecondsToText, hence .005 on a whole second.
  EXPECT_EQ(TimestampToText(90000, {1, 90000}), "00:00:01.005");
  EXPECT_EQ(TimestampToText(3723456789, {1, 1000000}), "01:02:03.461");
  EXPECT_EQ(TimestampToText(AV_NOPTS_VALUE, {1, 90000}), "N/A");
  EXPECT_EQ(TimestampToText(48000 * 61, {1, 48000}), "00:01:01.005");
  // A zero numerator scales any timestamp to 0 us, which still prints as a time; a zero
  // denominator in the next case cannot be divided by and gives N/A.
  EXPECT_EQ(TimestampToText(100, {0, 1}), "00:00:00.005");
  EXPECT_EQ(TimestampToText(100, {1, 0}), "N/A"); // no usable time base
}

// ---------------------------------------------------------------------------
// Names and texts

TEST(MediaAndPictureTypeNames, CoverEveryValue)
{
  // The table is shifted by one because the media types start at -1: T = -1 reads Media[0]. The
  // last entry, T = 5, lies one past the attachment type and must fall back to Unknown.
  const char* const Media[] = {"Unknown", "Video", "Audio", "Data", "Subtitle", "Attachment", "Unknown"};
  for (int T = -1; T <= 5; ++T)
    EXPECT_EQ(MediaTypeName(T), Media[T + 1]) << T;
  // Picture types start at 0, so no shift is needed here; 8 is one past the last type.
  const char* const Pictures[] = {"Unknown",          "Intra",           "Predicted",
                                  "Bi-dir predicted", "S(GMC)-VOP MPEG4", "Switching Intra",
                                  "Switching Predicted", "BI type",       "Unknown"};
  for (int T = 0; T <= 8; ++T)
    EXPECT_EQ(PictureTypeName(T), Pictures[T]) << T;
}

TEST_F(TFFUtils, CodecNameText)
{
  TContext Ctx;
  AVStream* H264 = Ctx.AddStream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264);
  EXPECT_EQ(GetCodecNameText(H264->codecpar, false, true), "h264(H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10)");
  EXPECT_EQ(GetCodecNameText(H264->codecpar, true, false), "h264");
  // A stream without a codec and a null parameter pointer must give the same text, so callers need
  // no null check of their own.
  AVStream* None = Ctx.AddStream(AVMEDIA_TYPE_UNKNOWN, AV_CODEC_ID_NONE);
  EXPECT_EQ(GetCodecNameText(None->codecpar, false, true), "none");
  EXPECT_EQ(GetCodecNameText(nullptr, false, true), "none");
}

TEST_F(TFFUtils, CodecNameTextOfAnUnlistedId)
{
  TLogCollector Collector;
  // The capture must be in place before the name is asked for, since the warning is logged during
  // that call.
  TLogCapture Capture(Collector, llWarning);
  // This is the precondition of the case: if the loaded library had a descriptor for this id, the
  // fallback text and the warning would not be reached.
  ASSERT_EQ(ff::avcodec_descriptor_get(AV_CODEC_ID_PROBE), nullptr);
  TContext Ctx;
  AVStream* St = Ctx.AddStream(AVMEDIA_TYPE_DATA, AV_CODEC_ID_PROBE);
  EXPECT_EQ(GetCodecNameText(St->codecpar, false, true), "unknown_codec");
  EXPECT_TRUE(Collector.Contains("Codec 0x19000 is not in the full list."));
}

TEST_F(TFFUtils, DictGetStr)
{
  // The first av_dict_set allocates the dictionary through this pointer, so it must start as null
  // and be released with av_dict_free at the end.
  AVDictionary* Dict = nullptr;
  ff::av_dict_set(&Dict, "title", "Caf\xC3\xA9 \xE6\x98\xA0", 0);
  // A second key that begins with the first one: a lookup by prefix would find an entry for "titl"
  // below instead of the default.
  ff::av_dict_set(&Dict, "titles", "other", 0);
  EXPECT_EQ(DictGetStr(Dict, "title", true, "-"), "Caf\xC3\xA9 \xE6\x98\xA0"); // never narrowed
  EXPECT_EQ(DictGetStr(Dict, "title", false, "-"), "Caf\xC3\xA9 \xE6\x98\xA0");
  EXPECT_EQ(DictGetStr(Dict, "titl", false, "-"), "-"); // whole keys only
  EXPECT_EQ(DictGetStr(Dict, "artist", false, "none"), "none");
  EXPECT_EQ(DictGetStr(nullptr, "title", false, "x"), "x");
  EXPECT_EQ(DictGetStr(Dict, nullptr, false, "x"), "x");
  ff::av_dict_free(&Dict);
}

TEST_F(TFFUtils, HeaderHelperTexts)
{
  EXPECT_EQ(AVErr2Str(AVERROR(ENOENT)), "No such file or directory");
  EXPECT_EQ(AVErr2Str(AVERROR_EOF), "End of file");
  EXPECT_EQ(AVTs2Str(AV_NOPTS_VALUE), "NOPTS");
  EXPECT_EQ(AVTs2Str(-42), "-42");
  EXPECT_EQ(AVTs2Str(INT64_MAX), "9223372036854775807");
  EXPECT_EQ(AVTs2TimeStr(AV_NOPTS_VALUE, {1, 90000}), "NOPTS");
  // 135000 ticks of 1/90000 s are 1.5 s; the text is plain seconds, without the 5 ms that
  // TimestampToText adds.
  EXPECT_EQ(AVTs2TimeStr(135000, {1, 90000}), "1.5");
  EXPECT_EQ(AVTs2TimeStr(0, {1, 1000}), "0");
  EXPECT_EQ(AVFourCC2Str(MakeTag('a', 'v', 'c', '1')), "avc1");
  // A byte that is not printable appears as its decimal value in brackets, so a zero byte does not
  // end the text early.
  EXPECT_EQ(AVFourCC2Str(MakeTag('m', 'p', '4', 0)), "mp4[0]");
}

// ---------------------------------------------------------------------------
// Binary helpers and pictures

TEST(BinaryHelpers, TagsUnalignedReadsAndErrorSigns)
{
  EXPECT_EQ(MakeTag('R', 'I', 'F', 'F'), 0x46464952u);
  // A top byte with its high bit set must stay an unsigned value and must not spread into other
  // bits.
  EXPECT_EQ(MakeTag(0xFF, 0, 0, 0x80), 0x800000FFu);

  // With the array aligned to 8, offsets 1 and 5 are certain to be misaligned for the 4-byte and
  // 8-byte values. They occupy bytes 1 to 4 and 5 to 12, so they do not overlap.
  alignas(8) uint8_t Bytes[16] = {};
  const int32_t I32 = -123456789;
  const int64_t I64 = 0x0123456789ABCDEFLL;
  std::memcpy(Bytes + 1, &I32, sizeof I32);
  std::memcpy(Bytes + 5, &I64, sizeof I64);
  EXPECT_EQ(ReadUnalignedInt(Bytes + 1), I32);
  EXPECT_EQ(ReadUnalignedInt64(Bytes + 5), I64);

  // Positive codes are negated and negative ones stay as they are. INT_MIN matters because it has
  // no positive counterpart, so flipping its sign would overflow.
  const int Codes[][2] = {{0, 0}, {-22, -22}, {22, -22}, {1, -1}, {INT_MIN, INT_MIN}};
  for (const auto& C : Codes)
    EXPECT_EQ(NegErrorCode(C[0]), C[1]) << C[0];
}

TEST_F(TFFUtils, PictureHelpers)
{
  EXPECT_EQ(GetImageBufferSize(AV_PIX_FMT_YUV420P, 854, 480), 854 * 480 * 3 / 2);
  // A row of 854 * 3 = 2562 bytes is not a multiple of 4, so this exact product shows that rows
  // are not padded.
  EXPECT_EQ(GetImageBufferSize(AV_PIX_FMT_BGR24, 854, 480), 854 * 480 * 3); // alignment 1
  EXPECT_LT(GetImageBufferSize(AV_PIX_FMT_YUV420P, 0, 0), 0);

  // Odd sizes make the chroma planes round up: 35 luma bytes plus two planes of 4 x 3 give 59
  // bytes.
  const int W = 7, H = 5;
  std::vector<uint8_t> Src(GetImageBufferSize(AV_PIX_FMT_YUV420P, W, H)), Dst(Src.size(), 0);
  // None of these 59 values is 0, so a byte that CopyImage skipped would differ from the zeroed
  // destination.
  for (size_t I = 0; I < Src.size(); ++I)
    Src[I] = static_cast<uint8_t>(I * 7 + 1);
  TAVPicture SrcPic{}, DstPic{};
  ASSERT_EQ(FillImageArrays(&SrcPic, Src.data(), AV_PIX_FMT_YUV420P, W, H), static_cast<int>(Src.size()));
  ASSERT_EQ(FillImageArrays(&DstPic, Dst.data(), AV_PIX_FMT_YUV420P, W, H), static_cast<int>(Dst.size()));
  EXPECT_EQ(SrcPic.linesize[0], W);
  EXPECT_EQ(SrcPic.linesize[1], (W + 1) / 2);
  CopyImage(&DstPic, &SrcPic, AV_PIX_FMT_YUV420P, W, H);
  EXPECT_EQ(Dst, Src);
}

// ---------------------------------------------------------------------------
// Own formats

namespace {

// The class pointer has to be the first field, because the option functions read an object's class
// from its first bytes.
struct TPrivate {
  const AVClass* Class;
  int JoinId;
};

// The row with a null name ends the table; the option search stops there.
const AVOption PrivateOptions[] = {
    {"join_id", "identity of the joined source", offsetof(TPrivate, JoinId), AV_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX,
     AV_OPT_FLAG_DECODING_PARAM, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass PrivateClass = [] {
  AVClass C{};
  C.class_name = "ownfmt demuxer";
  C.option = PrivateOptions;
  C.version = LIBAVUTIL_VERSION_INT;
  return C;
}();

// The format keeps the name pointer itself, so the text must outlive it, as the string literals
// passed here do.
AVInputFormat MakeFormat(const char* Name, const AVClass* Private)
{
  AVInputFormat F{};
  F.name = Name;
  F.long_name = Name;
  F.priv_class = Private;
  return F;
}

} // namespace

TEST(OwnFormats, OneEntryPerFormatAndExactNames)
{
  const AVInputFormat Join = MakeFormat("ffjoin", &PrivateClass);
  const AVInputFormat Other = MakeFormat("ffother", nullptr);
  // The registry must be empty at this point; the indexes 0 and 1 expected below depend on it too.
  EXPECT_EQ(FindOwnDemuxer("ffjoin"), nullptr);
  EXPECT_EQ(RegisterOwnDemuxer(&Join), 0);
  EXPECT_EQ(RegisterOwnDemuxer(&Join), 0);
  EXPECT_EQ(RegisterOwnDemuxer(&Other), 1);
  // Registering a known format again returns its old index instead of adding an entry, even after
  // another format has followed.
  EXPECT_EQ(RegisterOwnDemuxer(&Join), 0);
  EXPECT_LT(RegisterOwnDemuxer(nullptr), 0);

  EXPECT_EQ(FindOwnDemuxer("ffjoin"), &Join);
  EXPECT_EQ(FindOwnDemuxer("ffother"), &Other);
  // The cast gives the null entry the same type as the literals; without it the list's element
  // type could not be deduced.
  for (const char* Miss : {"FFJOIN", "ffjoin ", "ffjoi", "", static_cast<const char*>(nullptr)})
    EXPECT_EQ(FindOwnDemuxer(Miss), nullptr) << (Miss ? Miss : "(null)");
  // Only demuxers are ever registered.
  EXPECT_EQ(FindOwnMuxer("ffjoin"), nullptr);
  EXPECT_EQ(FindOwnMuxer(nullptr), nullptr);
}

TEST(OwnFormats, CustomClassDescriptor)
{
  const AVClass* C = GetCustomFormatClass();
  ASSERT_NE(C, nullptr);
  EXPECT_STREQ(C->class_name, "CustomFormatContext");
  EXPECT_EQ(C->option, nullptr);
  EXPECT_EQ(C->version, AV_VERSION_INT(59, 8, 100));
  EXPECT_EQ(C->category, AV_CLASS_CATEGORY_MUXER);
  EXPECT_EQ(GetCustomFormatClass(), C);
}

TEST(OwnFormats, ClassIterationWalksOwnPrivateClasses)
{
  const AVClass* C = GetCustomFormatClass();
  void* Iter = nullptr;
  EXPECT_EQ(C->child_class_iterate(&Iter), nullptr); // nothing registered

  // A format without a private class is registered first, so the walk has to pass over it to reach
  // PrivateClass.
  const AVInputFormat NoClass = MakeFormat("plain", nullptr);
  const AVInputFormat Join = MakeFormat("ffjoin", &PrivateClass);
  RegisterOwnDemuxer(&NoClass);
  RegisterOwnDemuxer(&Join);
  // The iterator is the walk's whole position, so null starts a new walk from the first format.
  Iter = nullptr;
  EXPECT_EQ(C->child_class_iterate(&Iter), &PrivateClass);
  EXPECT_EQ(C->child_class_iterate(&Iter), nullptr);
  EXPECT_EQ(C->child_class_iterate(&Iter), nullptr); // stays at the end
}

TEST_F(TFFUtils, CustomClassReachesPrivateOptionsOfOwnFormats)
{
  const AVInputFormat Join = MakeFormat("ffjoin", &PrivateClass);
  RegisterOwnDemuxer(&Join);
  // The option search expects a pointer to something that begins with a class pointer, hence
  // &Custom rather than Custom in the calls below.
  const AVClass* Custom = GetCustomFormatClass();

  // On a fake object: the class alone.
  EXPECT_NE(ff::av_opt_find(&Custom, "join_id", nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ),
            nullptr);
  // The custom class has no options of its own, so the name can be found only by descending into
  // the child classes.
  EXPECT_EQ(ff::av_opt_find(&Custom, "join_id", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ), nullptr);

  // On a context whose input format is ours.
  TContext Ctx;
  // The class is replaced on a context the library allocated, so the old pointer is kept to be put
  // back at the end.
  const AVClass* Saved = Ctx.P->av_class;
  TPrivate Private{&PrivateClass, 7};
  Ctx.P->av_class = Custom;
  Ctx.P->iformat = &Join;
  Ctx.P->priv_data = &Private;
  EXPECT_STREQ(Custom->item_name(Ctx.P), "ffjoin");
  EXPECT_EQ(Custom->get_category(Ctx.P), AV_CLASS_CATEGORY_DEMUXER);
  EXPECT_EQ(Custom->child_next(Ctx.P, nullptr), &Private);
  EXPECT_EQ(Custom->child_next(Ctx.P, &Private), nullptr); // no I/O context
  // No fake-object flag this time: the search goes through child_next to Private and reads the
  // class from its first field.
  EXPECT_NE(ff::av_opt_find(Ctx.P, "join_id", nullptr, 0, AV_OPT_SEARCH_CHILDREN), nullptr);

  // Without a format.
  Ctx.P->iformat = nullptr;
  EXPECT_STREQ(Custom->item_name(Ctx.P), "NULL");
  EXPECT_EQ(Custom->get_category(Ctx.P), AV_CLASS_CATEGORY_MUXER);
  // priv_data is still set here, so the result shows that the private data is reported only while
  // a format is set.
  EXPECT_EQ(Custom->child_next(Ctx.P, nullptr), nullptr);

  // The context is freed as the library's own again.
  Ctx.P->priv_data = nullptr;
  // Private lives on the stack, so both fields have to be reset before Ctx is destroyed.
  Ctx.P->av_class = Saved;
}
