/*
 * Maps format, codec and container names to the encoders, writers and extensions that go with
 * them, and supplies helpers for folders, number and time texts, and skin pictures. A format's and
 * a codec's display names are looked up in the tables and become an entry "name|encoder", which
 * LeftOfBar and RightOfBar take apart again. A source file's codec goes another way: its text is
 * compared with keys built from FFmpeg's codec descriptors, so SourceEncoderFor finds nothing
 * until the codec library is loaded. Malformed numbers count as 0 instead of raising an error. The
 * tables are constant; the state kept between calls is a random generator per thread and the
 * one-time registration of the skin resources.
 */
#include "UnitRapidtrimFunction.h"

#include "FFApi.h"
#include "FFLoad.h"
#include "FFUTF8.h"
#include "FFUtils.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QStandardPaths>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

// ---------------------------------------------------------------------------
// Tables

const std::array<TOutputFormat, 8> OutputFormats{{
    {"avi", ".avi", "AVI - AVI Movie", "mpeg4", "libmp3lame"},
    {"flv", ".flv", "FLV - Flash Video", "flv", "libmp3lame"},
    {"mkv", ".mkv", "MKV - MKV Video", "libx264", "libvorbis"},
    {"mov", ".mov", "MOV - QuickTime", "libx264", "libmp3lame"},
    {"mp4", ".mp4", "MP4 - MP4 Video", "libx264", "libmp3lame"},
    {"mpg", ".mpeg", "MPG - MPEG Movie", "mpeg1video", "mp2"},
    {"wmv", ".wmv", "WMV - Windows Media Video", "wmv2", "libmp3lame"},
    {"webm", ".webm", "WEBM - WebM Video", "libvpx", "libvorbis"},
}};

// Display name, then encoder name. CodecEntry searches this table in both directions, so both
// columns must stay free of duplicates: the first match wins.
const std::array<TCodecRow, 14> VideoCodecs{{
    {"H.263", "h263"},
    {"H.264", "libx264"},
    {"H.265", "libx265"},
    {"XviD", "libxvid"},
    {"MPEG4", "mpeg4"},
    {"Sorenson H.263", "flv"},
    {"Media Video 7", "wmv1"},
    {"Media Video 8", "wmv2"},
    {"MPEG-1 video", "mpeg1video"},
    {"MPEG-2 video", "mpeg2video"},
    {"Rv10", "rv10"},
    {"Rv20", "rv20"},
    {"VP8", "libvpx"},
    {"VP9", "libvpx-vp9"},
}};

const std::array<TCodecRow, 9> AudioCodecs{{
    {"AAC", "aac"},
    {"AC3", "ac3"},
    {"MP2", "mp2"},
    {"MP3", "libmp3lame"},
    {"OPUS", "libopus"},
    {"VORBIS", "libvorbis"},
    {"FLAC", "flac"},
    {"WMAV1", "wmav1"},
    {"WMAV2", "wmav2"},
}};

// The codec names here must be spelled exactly as in VideoCodecs and AudioCodecs. CodecEntry does
// not report a name it cannot find, it falls back to the format's default encoder.
const std::array<TFormatCodecs, 8> FormatCodecChoices{{
    {"mp4", {"H.264", "H.265", "MPEG4", "XviD"}, {"AAC", "MP3"}},
    {"flv", {"H.264", "Sorenson H.263"}, {"MP3"}},
    {"mkv", {"H.264", "H.265", "VP8", "VP9", "XviD"}, {"AAC", "FLAC", "MP3", "OPUS", "VORBIS"}},
    {"webm", {"VP8", "VP9"}, {"OPUS", "VORBIS"}},
    {"wmv", {"Media Video 7", "Media Video 8"}, {"MP3", "WMAV1", "WMAV2"}},
    {"mpg", {"MPEG-1 video", "MPEG-2 video"}, {"AC3", "MP2", "MP3"}},
    {"avi", {"H.264", "H.265", "MPEG4", "XviD"}, {"AC3", "MP3"}},
    {"mov", {"H.264", "H.265", "MPEG4", "XviD"}, {"AAC", "MP3"}},
}};

// The key is compared exactly, letter case included. The result points into the constant table, so
// it stays valid and must not be freed; null for an unknown key.
const TFormatCodecs* FindFormatCodecs(const std::string& FormatKey)
{
  for (const auto& Row : FormatCodecChoices)
    if (FormatKey == Row.FormatKey)
      return &Row;
  return nullptr;
}

const std::array<int, 6> FrameRates{10, 12, 15, 20, 25, 30};

const std::array<TFrameSize, 21> FrameSizes{{
    {320, 240}, {352, 288}, {400, 240}, {400, 300}, {480, 272}, {480, 320},  {480, 360},
    {512, 288}, {512, 384}, {576, 432}, {640, 360}, {640, 480}, {720, 480},  {720, 576},
    {800, 480}, {800, 600}, {960, 540}, {960, 640}, {1024, 768}, {1280, 720}, {1920, 1080},
}};

const std::array<const char*, 9> AudioBitRates{"16", "32", "48", "64", "96", "128", "160", "192", "320"};
const std::array<const char*, 9> SampleRates{"8000",  "11025", "12000", "16000", "22050",
                                             "24000", "32000", "44100", "48000"};
const std::array<const char*, 2> ChannelNames{"Mono", "Stereo"};

// First FFmpeg's codec descriptor name, then the encoder name where the row gives a separate one,
// as with "h264" and "libx264". The array size must equal the number of rows: too large a number
// compiles, but leaves blank rows at the end that the loop in SourceEncoderFor would visit too.
const std::array<TSourceCodecRow, 170> SourceCodecs{{
    // video
    {"a64_multi", "a64multi"},
    {"a64_multi5", "a64multi5"},
    {"alias_pix", nullptr},
    {"amv", nullptr},
    {"apng", nullptr},
    {"asv1", nullptr},
    {"asv2", nullptr},
    {"av1", "libaom-av1"},
    {"avrp", nullptr},
    {"bitpacked", nullptr},
    {"bmp", nullptr},
    {"cavs", "libxavs"},
    {"cfhd", nullptr},
    {"cinepak", nullptr},
    {"cljr", nullptr},
    {"dirac", "vc2"},
    {"dnxhd", nullptr},
    {"dpx", nullptr},
    {"dvvideo", nullptr},
    {"dxv", nullptr},
    {"exr", nullptr},
    {"ffv1", nullptr},
    {"ffvhuff", nullptr},
    {"fits", nullptr},
    {"flashsv", nullptr},
    {"flashsv2", nullptr},
    {"flv1", "flv"},
    {"gif", nullptr},
    {"h261", nullptr},
    {"h263", nullptr},
    {"h263p", nullptr},
    {"h264", "libx264"},
    {"hdr", nullptr},
    {"hevc", "libx265"},
    {"huffyuv", nullptr},
    {"jpeg2000", nullptr},
    {"jpegls", nullptr},
    {"ljpeg", nullptr},
    {"magicyuv", nullptr},
    {"mjpeg", nullptr},
    {"mpeg1video", nullptr},
    {"mpeg2video", nullptr},
    {"mpeg4", nullptr},
    {"msmpeg4v2", nullptr},
    {"msmpeg4v3", "msmpeg4"},
    {"msrle", nullptr},
    {"msvideo1", nullptr},
    {"pam", nullptr},
    {"pbm", nullptr},
    {"pcx", nullptr},
    {"pfm", nullptr},
    {"pgm", nullptr},
    {"pgmyuv", nullptr},
    {"phm", nullptr},
    {"png", nullptr},
    {"ppm", nullptr},
    {"prores", nullptr},
    {"qoi", nullptr},
    {"qtrle", nullptr},
    {"r10k", nullptr},
    {"r210", nullptr},
    {"rawvideo", nullptr},
    {"roq", "roqvideo"},
    {"rpza", nullptr},
    {"rv10", nullptr},
    {"rv20", nullptr},
    {"sgi", nullptr},
    {"smc", nullptr},
    {"snow", nullptr},
    {"speedhq", nullptr},
    {"sunrast", nullptr},
    {"svq1", nullptr},
    {"targa", nullptr},
    {"theora", "libtheora"},
    {"tiff", nullptr},
    {"utvideo", nullptr},
    {"v210", nullptr},
    {"v308", nullptr},
    {"v408", nullptr},
    {"v410", nullptr},
    {"vbn", nullptr},
    {"vnull", nullptr},
    {"vp8", "libvpx"},
    {"vp9", "libvpx-vp9"},
    {"wbmp", nullptr},
    {"wmv1", nullptr},
    {"wmv2", nullptr},
    {"wrapped_avframe", nullptr},
    {"xbm", nullptr},
    {"xface", nullptr},
    {"xwd", nullptr},
    {"y41p", nullptr},
    {"yuv4", nullptr},
    {"zlib", nullptr},
    {"zmbv", nullptr},
    // audio
    {"aac", nullptr},
    {"ac3", nullptr},
    {"adpcm_adx", nullptr},
    {"adpcm_argo", nullptr},
    {"adpcm_g722", "g722"},
    {"adpcm_g726", "g726"},
    {"adpcm_g726le", "g726le"},
    {"adpcm_ima_alp", nullptr},
    {"adpcm_ima_amv", nullptr},
    {"adpcm_ima_apm", nullptr},
    {"adpcm_ima_qt", nullptr},
    {"adpcm_ima_ssi", nullptr},
    {"adpcm_ima_wav", nullptr},
    {"adpcm_ima_ws", nullptr},
    {"adpcm_ms", nullptr},
    {"adpcm_swf", nullptr},
    {"adpcm_yamaha", nullptr},
    {"alac", nullptr},
    {"amr_nb", "libopencore_amrnb"},
    {"amr_wb", "libvo_amrwbenc"},
    {"anull", nullptr},
    {"aptx", nullptr},
    {"aptx_hd", nullptr},
    {"comfortnoise", nullptr},
    {"dfpwm", nullptr},
    {"eac3", nullptr},
    {"flac", nullptr},
    {"g723_1", nullptr},
    {"gsm", "libgsm"},
    {"gsm_ms", "libgsm_ms"},
    {"ilbc", "libilbc"},
    {"mp2", nullptr},
    {"mp3", "libmp3lame"},
    {"nellymoser", nullptr},
    {"opus", "libopus"},
    {"pcm_alaw", nullptr},
    {"pcm_bluray", nullptr},
    {"pcm_dvd", nullptr},
    {"pcm_f32be", nullptr},
    {"pcm_f32le", nullptr},
    {"pcm_f64be", nullptr},
    {"pcm_f64le", nullptr},
    {"pcm_mulaw", nullptr},
    {"pcm_s16be", nullptr},
    {"pcm_s16be_planar", nullptr},
    {"pcm_s16le", nullptr},
    {"pcm_s16le_planar", nullptr},
    {"pcm_s24be", nullptr},
    {"pcm_s24daud", nullptr},
    {"pcm_s24le", nullptr},
    {"pcm_s24le_planar", nullptr},
    {"pcm_s32be", nullptr},
    {"pcm_s32le", nullptr},
    {"pcm_s32le_planar", nullptr},
    {"pcm_s64be", nullptr},
    {"pcm_s64le", nullptr},
    {"pcm_s8", nullptr},
    {"pcm_s8_planar", nullptr},
    {"pcm_u16be", nullptr},
    {"pcm_u16le", nullptr},
    {"pcm_u24be", nullptr},
    {"pcm_u24le", nullptr},
    {"pcm_u32be", nullptr},
    {"pcm_u32le", nullptr},
    {"pcm_u8", nullptr},
    {"pcm_vidc", nullptr},
    {"ra_144", "real_144"},
    {"roq_dpcm", nullptr},
    {"sbc", nullptr},
    {"speex", "libspeex"},
    {"tta", nullptr},
    {"vorbis", "libvorbis"},
    {"wavpack", nullptr},
    {"wmav1", nullptr},
    {"wmav2", nullptr},
}};

// Builds "name(long name)", or the bare name when the descriptor has no long name. Empty when the
// codec library is not loaded or does not know the codec; SourceEncoderFor skips such rows.
std::string SourceCodecKey(const TSourceCodecRow& Row)
{
  if (!FFLoader().IsLoaded(liAVCodec))
    return "";
  const AVCodecDescriptor* Desc = ff::avcodec_descriptor_get_by_name(Row.Codec);
  if (!Desc)
    return "";
  std::string Key = Desc->name;
  if (Desc->long_name && *Desc->long_name)
    Key += std::string("(") + Desc->long_name + ")";
  return Key;
}

namespace {

// Changes A to Z only and ignores the locale, so the bytes of UTF-8 characters pass through
// unaltered.
std::string LowerAscii(std::string Text)
{
  for (char& C : Text)
    if (C >= 'A' && C <= 'Z')
      C = char(C - 'A' + 'a');
  return Text;
}

// A whole decimal integer with an optional "-"; nothing else.
template <class T> bool ReadDecimal(const std::string& Text, T& Value)
{
  const char* First = Text.data();
  const char* Last = First + Text.size();
  // from_chars accepts neither leading blanks nor a "+", and it leaves Value alone on failure or
  // overflow. The test of Ptr rejects trailing characters: "12a" would otherwise read as 12.
  const auto [Ptr, Ec] = std::from_chars(First, Last, Value);
  return Ec == std::errc() && Ptr == Last && First != Last;
}

// Text that is malformed, empty or out of range for T gives 0 and cannot be told from a real "0".
// A negative number passes through.
template <class T> T DecimalOrZero(const std::string& Text)
{
  T Value = 0;
  return ReadDecimal(Text, Value) ? Value : 0;
}

std::string Part(const std::string& Text, size_t Pos, size_t Count)
{
  // substr throws when Pos lies beyond the end. With this test a time text cut short, such as
  // "00:01", yields empty parts, which then count as 0.
  return Pos < Text.size() ? Text.substr(Pos, Count) : std::string();
}

std::string WithoutTrailingSlash(std::string Folder)
{
  // The size test keeps the root folder "/" from becoming an empty text.
  while (Folder.size() > 1 && Folder.back() == '/')
    Folder.pop_back();
  return Folder;
}

} // namespace

// ---------------------------------------------------------------------------
// Folders and files

std::string GetAppFolder()
{
  return GetProgramFolder();
}

bool IsFolderWritable(const std::string& Folder)
{
  struct stat St;
  if (Folder.empty() || ::stat(Folder.c_str(), &St) != 0 || !S_ISDIR(St.st_mode))
    return false;
  // Creating a file there needs write and search permission, for the ids the
  // program runs with; a read-only mount refuses too.
  return ::faccessat(AT_FDCWD, Folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// "Personal" asks for the documents folder; when that does not exist, and for other names, the
// home folder is the answer. HOME goes first, and Qt's own idea of the home folder serves when
// HOME is unset or names no folder.
std::string GetShellFolder(const std::string& Name)
{
  if (Name == "Personal") {
    const QString Docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!Docs.isEmpty() && DirectoryExists(Docs.toStdString()))
      return WithoutTrailingSlash(Docs.toStdString());
  }
  std::string Home = GetEnvUtf8("HOME").value_or("");
  if (Home.empty() || !DirectoryExists(Home))
    Home = QDir::homePath().toStdString();
  return WithoutTrailingSlash(Home);
}

std::string GetTempFolder(const std::string& Fallback)
{
  std::string Temp = GetEnvUtf8("TMPDIR").value_or("");
  // A relative TMPDIR is refused because its meaning would change with the current folder.
  if (Temp.empty() || Temp[0] != '/' || !DirectoryExists(Temp))
    Temp = "/tmp";
  // Fallback is taken without a check that it exists; GetWorkFolder creates the folder before
  // using it. It also appends its own folder name directly to the result, so the delimiter at the
  // end is required.
  if (!DirectoryExists(Temp))
    Temp = Fallback;
  return IncludeTrailingPathDelimiter(Temp);
}

std::string RandomDigitsName(int Count, const std::string& Suffix)
{
  // One generator per thread, seeded at its first use there, so concurrent calls need no lock.
  // Names can repeat; nothing here checks whether one is already taken.
  thread_local std::mt19937 Generator{std::random_device{}()};
  std::uniform_int_distribution<int> Digit(0, 9);
  std::string Digits;
  for (int I = 0; I < Count; ++I)
    Digits += char('0' + Digit(Generator));
  return Digits + Suffix;
}

// Inside single quotes a quote cannot be escaped, so each one closes the quoting, adds an escaped
// quote and opens it again: it's.mp4 becomes it'\''s.mp4. The caller must put the enclosing quotes
// around the result.
std::string QuoteConcatPath(const std::string& Path)
{
  return ReplaceAll(Path, "'", "'\\''");
}

// ---------------------------------------------------------------------------
// Texts

std::string GroupThousands(int64_t N)
{
  // Negating in unsigned arithmetic gives the right magnitude even for the smallest int64_t, whose
  // positive counterpart does not fit the signed type.
  uint64_t U = N < 0 ? uint64_t(0) - uint64_t(N) : uint64_t(N);
  // Each group has three digits, the leading one included: 5 gives "005". For 1234567 the text
  // grows from "567" to "234,567" to "001,234,567".
  std::string Text = FormatText("%.3u", unsigned(U % 1000));
  while (U / 1000 > 0) {
    U /= 1000;
    Text = FormatText("%.3u", unsigned(U % 1000)) + "," + Text;
  }
  return N < 0 ? "-" + Text : Text;
}

std::string FormatMicroTime(int64_t T)
{
  // AV_NOPTS_VALUE is the smallest int64_t, so this test must precede the one for zero and below,
  // which would show an unknown time as 00:00:00.000.
  if (T == AV_NOPTS_VALUE || T == std::numeric_limits<int64_t>::max())
    return "N/A";
  if (T <= 0)
    return "00:00:00.000";
  return MicroSecondsToText(T);
}

// Reads "HH:MM:SS.mmm" by position from the first colon; hours may have any number of digits, the
// other parts have fixed places, and the separators after the first are not checked. Text without
// a colon gives 0.
int64_t ParseMicroTime(const std::string& Text)
{
  const size_t P = Text.find(':');
  if (P == std::string::npos)
    return 0;
  const int64_t Hours = DecimalOrZero<int64_t>(Text.substr(0, P));
  const int64_t Minutes = DecimalOrZero<int64_t>(Part(Text, P + 1, 2));
  const int64_t Seconds = DecimalOrZero<int64_t>(Part(Text, P + 4, 2));
  const int64_t Milli = DecimalOrZero<int64_t>(Part(Text, P + 7, 3));
  int64_t Result = 0;
  // Hours beyond the range are as malformed as letters.
  if (__builtin_mul_overflow(Hours, int64_t(3600000000), &Result))
    Result = 0;
  // 5000 microseconds come off each parsed time: "00:01:02.500" gives 60000000 + 2000000 + 500000
  // - 5000 = 62495000, and "00:00:00.000" gives -5000. Callers must therefore expect a value below
  // zero.
  const int64_t Rest = Minutes * 60000000 + Seconds * 1000000 + Milli * 1000 - 5000;
  // The sum can overflow even where the product fitted: 2562047788 hours leave room for less than
  // 55 seconds more. The hours are then dropped, as for an overflowing product.
  if (__builtin_add_overflow(Result, Rest, &Result))
    Result = Rest;
  return Result;
}

// Limits only the tens digits of minutes and seconds to 5, which keeps both below 60:
// "00:75:99.000" becomes "00:55:59.000". Hours and milliseconds stay as they are, and text without
// a colon becomes the zero time.
std::string ClampTimeText(const std::string& Text)
{
  const size_t P = Text.find(':');
  if (P == std::string::npos)
    return "00:00:00.000";
  std::string Result = Text;
  for (const size_t I : {P + 1, P + 4})
    if (I < Result.size() && Result[I] > '5' && Result[I] <= '9')
      Result[I] = '5';
  return Result;
}

std::string ReplaceAll(const std::string& Text, const std::string& Pattern, const std::string& Replacement)
{
  // An empty pattern would be found again and again at the same position, and the loop below would
  // not end.
  if (Pattern.empty())
    return Text;
  std::string Result;
  size_t From = 0;
  // The search goes on behind the match in the source text, so inserted text is not searched
  // again. QuoteConcatPath depends on this, as its replacement contains the pattern itself.
  for (size_t At; (At = Text.find(Pattern, From)) != std::string::npos; From = At + Pattern.size())
    Result.append(Text, From, At - From).append(Replacement);
  return Result.append(Text, From);
}

// Works in a single pass, so a placeholder inside an inserted text stays as it is. With One "2%"
// and Two "9", "1% of 2%" becomes "2% of 9"; two replacements in a row would give "9 of 9".
std::string ReplacePlaceholders(const std::string& Text, const std::string& One, const std::string& Two)
{
  std::string Result;
  for (size_t I = 0; I < Text.size();) {
    if ((Text[I] == '1' || Text[I] == '2') && I + 1 < Text.size() && Text[I + 1] == '%') {
      Result += Text[I] == '1' ? One : Two;
      I += 2;
    } else {
      Result += Text[I++];
    }
  }
  return Result;
}

// Splits at the first separator only and puts the rest first: "a|b|c" gives "b|c", then "a".
// Without a separator the whole text is the single entry, so callers must check the count. Text
// must not be an element of List, which is emptied before Text is read.
void SplitFromEnd(const std::string& Text, const std::string& Separator, TStringList& List)
{
  List.clear();
  const size_t At = Separator.empty() ? std::string::npos : Text.find(Separator);
  if (At == std::string::npos) {
    List.push_back(Text);
    return;
  }
  List.push_back(Text.substr(At + Separator.size()));
  List.push_back(Text.substr(0, At));
}

// Keeps empty pieces in the middle but drops one at the end: "a,,b," gives "a", "" and "b", and an
// empty text gives no entries. An empty separator yields the text whole. Here too Text must not be
// an element of List.
void SplitText(const std::string& Text, const std::string& Separator, TStringList& List)
{
  List.clear();
  size_t From = 0;
  if (!Separator.empty())
    for (size_t At; (At = Text.find(Separator, From)) != std::string::npos; From = At + Separator.size())
      List.push_back(Text.substr(From, At - From));
  if (From < Text.size())
    List.push_back(Text.substr(From));
}

// ---------------------------------------------------------------------------
// Lookups

namespace {

const TOutputFormat* FindFormatByDisplay(const std::string& Display)
{
  for (const auto& Row : OutputFormats)
    if (Display == Row.DisplayName)
      return &Row;
  return nullptr;
}

// Default is a member pointer that picks the video or the audio default of a format, so one search
// serves both tables. A known codec name decides alone, whether or not the format offers that
// codec; the format matters only when the codec name is unknown.
template <size_t N>
std::string CodecEntry(const std::array<TCodecRow, N>& Codecs, const std::string& FormatDisplay,
                       const std::string& CodecDisplay, const char* TOutputFormat::*Default)
{
  std::string Encoder;
  for (const auto& Row : Codecs)
    if (CodecDisplay == Row.DisplayName) {
      Encoder = Row.Encoder;
      break;
    }
  if (Encoder.empty())
    if (const TOutputFormat* Format = FindFormatByDisplay(FormatDisplay))
      Encoder = Format->*Default;
  // Searches back from the encoder, because a default taken from the format has no display name
  // yet: an unknown codec with "MP4 - MP4 Video" gives "H.264|libx264" for video. An encoder that
  // is not in the table comes back without a bar, and when format and codec are both unknown the
  // result is empty.
  if (!Encoder.empty())
    for (const auto& Row : Codecs)
      if (Encoder == Row.Encoder)
        return std::string(Row.DisplayName) + "|" + Encoder;
  return Encoder;
}

} // namespace

std::string FormatExtension(const std::string& Display)
{
  const TOutputFormat* Format = FindFormatByDisplay(Display);
  return Format ? Format->Extension : "";
}

std::string VideoCodecEntry(const std::string& FormatDisplay, const std::string& CodecDisplay)
{
  return CodecEntry(VideoCodecs, FormatDisplay, CodecDisplay, &TOutputFormat::VideoEncoder);
}

std::string AudioCodecEntry(const std::string& FormatDisplay, const std::string& CodecDisplay)
{
  return CodecEntry(AudioCodecs, FormatDisplay, CodecDisplay, &TOutputFormat::AudioEncoder);
}

// CodecText must be a whole key as SourceCodecKey builds it, long name included; only ASCII letter
// case may differ.
std::string SourceEncoderFor(const std::string& CodecText)
{
  const std::string Wanted = LowerAscii(CodecText);
  for (const auto& Row : SourceCodecs) {
    const std::string Key = SourceCodecKey(Row);
    // The test for an empty key keeps an empty CodecText from matching a codec the library does
    // not know. It also means that the library calls below run only once the library is loaded.
    if (Key.empty() || LowerAscii(Key) != Wanted)
      continue;
    const char* Encoder = Row.EncoderName();
    if (ff::avcodec_find_encoder_by_name(Encoder))
      return Encoder;
    // The build lacks the usual encoder: the library's own first choice for
    // the codec, if it has one.
    const AVCodecDescriptor* Desc = ff::avcodec_descriptor_get_by_name(Row.Codec);
    const AVCodec* Codec = Desc ? ff::avcodec_find_encoder(Desc->id) : nullptr;
    // When the library has no encoder for the codec at all, the usual name is returned regardless.
    // A result that is not empty therefore does not prove that the encoder can be opened.
    return Codec ? Codec->name : Encoder;
  }
  return "";
}

namespace {

// Readers by one of their names, the writer that makes such files and its
// usual extension.
struct TCopyContainerRow {
  const char* Demuxer;
  const char* Muxer;
  const char* Extension;
};
// The first row whose reader name fits decides. Reader and writer names can differ, as with "aac"
// and "adts", so a new row needs both.
constexpr TCopyContainerRow CopyContainerRows[] = {
    {"mpegts", "mpegts", ".ts"},   {"avi", "avi", ".avi"},        {"flv", "flv", ".flv"},
    {"asf", "asf", ".wmv"},        {"mpeg", "mpeg", ".mpg"},      {"ogg", "ogg", ".ogg"},
    {"mp3", "mp3", ".mp3"},        {"wav", "wav", ".wav"},        {"aac", "adts", ".aac"},
    {"flac", "flac", ".flac"},     {"mxf", "mxf", ".mxf"},        {"dv", "dv", ".dv"},
    {"rm", "rm", ".rm"},           {"h264", "h264", ".h264"},     {"hevc", "hevc", ".hevc"},
    {"m4v", "m4v", ".m4v"},        {"mpegvideo", "mpeg2video", ".m2v"}, {"nut", "nut", ".nut"},
};
constexpr const char* ReadersWithoutWriter[] = {"nsv", "avisynth"};

// FFmpeg names some readers with a list such as "matroska,webm"; this cuts it at the commas and
// drops empty names, so that callers compare whole names and not parts of them.
std::vector<std::string> DemuxerNames(const std::string& Demuxer)
{
  std::vector<std::string> Names;
  size_t At = 0;
  while (At <= Demuxer.size()) {
    // Without a further comma the end of the text closes the last name; At then moves past the
    // size and the loop stops.
    const size_t Comma = std::min(Demuxer.find(',', At), Demuxer.size());
    if (Comma > At)
      Names.push_back(Demuxer.substr(At, Comma - At));
    At = Comma + 1;
  }
  return Names;
}

} // namespace

// False means only that the reader is not in the short list above; CopyContainerFor may still have
// no container for it.
bool ReaderWithoutWriter(const std::string& Demuxer)
{
  for (const std::string& Name : DemuxerNames(Demuxer))
    for (const char* R : ReadersWithoutWriter)
      if (Name == R)
        return true;
  return false;
}

// Picks the writer and extension for copying streams without encoding them again. SourceExtension
// includes its dot, in any letter case. The special cases come before the table because their
// reader name alone does not settle the container; an empty result means none is known.
TCopyContainer CopyContainerFor(const std::string& Demuxer, const std::string& SourceExtension, bool WebCodecs)
{
  const std::string Ext = LowerAscii(SourceExtension);
  const std::vector<std::string> Names = DemuxerNames(Demuxer);
  const auto Named = [&Names](const char* N) { return std::find(Names.begin(), Names.end(), N) != Names.end(); };
  if (Named("mov")) {
    if (Ext == ".mov" || Ext == ".qt")
      return {"mov", ".mov"};
    // The writer is named like the extension without its dot: ".3gp" gives "3gp".
    if (Ext == ".3gp" || Ext == ".3g2")
      return {Ext.substr(1), Ext};
    return {"mp4", ".mp4"};
  }
  // Matroska and WebM files share one reader, so the caller's WebCodecs decides between them.
  if (Named("matroska"))
    return WebCodecs ? TCopyContainer{"webm", ".webm"} : TCopyContainer{"matroska", ".mkv"};
  // Must precede the table, whose "mpeg" row would turn a .vob source into .mpg.
  if (Named("mpeg") && Ext == ".vob")
    return {"vob", ".vob"};
  for (const auto& Row : CopyContainerRows)
    if (Named(Row.Demuxer))
      return {Row.Muxer, Row.Extension};
  return {};
}

// For "H.264|libx264" this gives "H.264" and RightOfBar "libx264". Without a bar both return the
// whole text, so a plain name works in either place.
std::string LeftOfBar(const std::string& T)
{
  const size_t At = T.find('|');
  return At == std::string::npos ? T : T.substr(0, At);
}

std::string RightOfBar(const std::string& T)
{
  const size_t At = T.find('|');
  return At == std::string::npos ? T : T.substr(At + 1);
}

// "640x480" gives 640 and 480. Each side must be a bare number: "640 x 480" gives 0 and 0, and
// "640x" gives 640 and 0, so callers must check both values before use.
void ParseFrameSize(const std::string& T, int& Width, int& Height)
{
  Width = 0;
  Height = 0;
  const size_t At = T.find('x');
  if (At == std::string::npos)
    return;
  Width = DecimalOrZero<int>(T.substr(0, At));
  Height = DecimalOrZero<int>(T.substr(At + 1));
}

// A quadratic curve that rises slowly at the low end, meant for P from 0 to 128: 64 gives 64 *
// (0.45 + 0.1) = 35.2, thus 35, and 128 gives 128. Larger values are held at 128.
int VolumeFromSlider(int P)
{
  // lrint rounds halves to even in the default rounding mode.
  const long V = std::lrint(P * (P * 0.9 / 128 + 0.1));
  return int(std::clamp(V, 0L, 128L));
}


// ---------------------------------------------------------------------------
// Skin pictures

// The resources live in a static library: they are registered by hand.
static void InitSkinResources()
{
  static const bool Done = [] {
    // Qt requires this macro outside any namespace, which is why the function is static at file
    // level. The static variable around it makes the registration run once, even with several
    // threads.
    Q_INIT_RESOURCE(skin);
    return true;
  }();
  (void)Done;
}

void LoadResourceBitmap(QImage& Bitmap, const std::string& Name)
{
  InitSkinResources();
  QImage Loaded(QString::fromStdString(":/skin/" + Name + ".png"));
  // Thrown before Bitmap is assigned, so the caller's picture survives a missing resource.
  if (Loaded.isNull())
    throw std::runtime_error("Resource " + Name + " not found.");
  Bitmap = Loaded.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// Draws the skin at W by H pixels with its corners unscaled, 40 pixels square at the top and 20 at
// the bottom, and stretches the edges and the centre between them. Below 80 by 60 pixels the
// corners overlap. A size of zero or less gives a null image, a null skin a transparent one.
QImage DrawSkinPicture(const QImage& Skin, int W, int H)
{
  QImage Image(std::max(W, 0), std::max(H, 0), QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, and the skin's translucent parts are blended over what is
  // there, so it must be cleared first.
  Image.fill(Qt::transparent);
  if (Image.isNull() || Skin.isNull())
    return Image;
  const int w = Skin.width();
  const int h = Skin.height();
  // Rectangles as left, top, right, bottom (right and bottom excluded).
  auto R = [](int L, int T, int Rt, int B) { return QRect(L, T, Rt - L, B - T); };
  QPainter Painter(&Image);
  Painter.setRenderHint(QPainter::SmoothPixmapTransform);
  Painter.drawImage(R(0, 0, 40, 40), Skin, R(0, 0, 40, 40));
  Painter.drawImage(R(W - 40, 0, W, 40), Skin, R(w - 40, 0, w, 40));
  // Twenty skin columns, 41 to 60, are stretched over the whole gap between the top corners: at W
  // = 500 they cover 420 pixels.
  Painter.drawImage(R(40, 0, W - 40, 40), Skin, R(41, 0, 61, 40));
  Painter.drawImage(R(0, H - 20, 20, H), Skin, R(0, h - 20, 20, h));
  Painter.drawImage(R(W - 20, H - 20, W, H), Skin, R(w - 20, h - 20, w, h));
  Painter.drawImage(R(0, 40, 20, H - 20), Skin, R(0, 40, 20, 80));
  Painter.drawImage(R(W - 20, 40, W, H - 20), Skin, R(w - 20, 40, w, 80));
  Painter.drawImage(R(20, H - 20, W - 20, H), Skin, R(20, h - 20, w - 20, h));
  // The centre goes through a strip one edge high first, so that a skin's
  // vertical gradient reaches the window whatever its height.
  if (w > 40 && h > 60) {
    // A skin of 200 by 300 gives a centre of 160 by 220, squeezed here to 160 by 40 and then
    // stretched to the target. The size test above keeps the copied area from being empty.
    const QImage Strip = Skin.copy(R(20, 40, w - 20, h - 20))
                             .scaled(w - 40, 40, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    Painter.drawImage(R(20, 40, W - 20, H - 20), Strip);
  }
  return Image;
}

// Loads and converts the resource anew at each call; a caller that draws one skin at many sizes
// can keep the picture and use DrawSkinPicture. Image stays unchanged when loading throws.
void DrawSkinFrame(QImage& Image, int Width, int Height, const std::string& Name)
{
  QImage Skin;
  LoadResourceBitmap(Skin, Name);
  Image = DrawSkinPicture(Skin, Width, Height);
}
