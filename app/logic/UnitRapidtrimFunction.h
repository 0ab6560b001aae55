// The routines every window of the application shares (program and temporary
// folders, time texts, message placeholders, text splitting, table lookups,
// skin drawing, concat-list quoting, the volume curve) and the constant tables
// of output formats and codecs. Nothing here keeps state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class QImage;

using TStringList = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Tables

struct TOutputFormat {
  const char* Key;         // what the encoding dialog chooses its codec lists by
  const char* Extension;   // with its dot
  const char* DisplayName;
  const char* VideoEncoder; // defaults
  const char* AudioEncoder;
};
extern const std::array<TOutputFormat, 8> OutputFormats;

struct TCodecRow {
  const char* DisplayName;
  const char* Encoder;
};
extern const std::array<TCodecRow, 14> VideoCodecs;
extern const std::array<TCodecRow, 9> AudioCodecs;

// The codecs the encoding dialog offers for a format, by display name.
struct TFormatCodecs {
  const char* FormatKey;
  std::vector<const char*> Video;
  std::vector<const char*> Audio;
};
extern const std::array<TFormatCodecs, 8> FormatCodecChoices;
// Null for an unknown key.
const TFormatCodecs* FindFormatCodecs(const std::string& FormatKey);

struct TFrameSize {
  int Width;
  int Height;
};
extern const std::array<int, 6> FrameRates;
extern const std::array<TFrameSize, 21> FrameSizes;
extern const std::array<const char*, 9> AudioBitRates; // kbit/s
extern const std::array<const char*, 9> SampleRates;   // Hz
extern const std::array<const char*, 2> ChannelNames;

// The source codec table: a codec by its descriptor name and the first
// encoder for it (null: the encoder has the codec's own name). 95 video
// codecs, then 75 audio codecs.
struct TSourceCodecRow {
  const char* Codec;
  const char* FirstEncoder;
  const char* EncoderName() const { return FirstEncoder ? FirstEncoder : Codec; }
};
extern const std::array<TSourceCodecRow, 170> SourceCodecs;

// The key the decoder reports for the row's codec, "name(long name)", from the
// loaded libavcodec's descriptor; "" when the libraries are not loaded or
// know no such codec.
std::string SourceCodecKey(const TSourceCodecRow& Row);

// ---------------------------------------------------------------------------
// Folders and files

// The program's folder with a trailing "/".
std::string GetAppFolder();
// Folder exists, is a folder, and the effective ids may create files in it.
bool IsFolderWritable(const std::string& Folder);
// A folder of the user's desktop: "Personal" is the documents folder; the
// home folder when the desktop names none or it does not exist. No trailing
// separator.
std::string GetShellFolder(const std::string& Name);
// $TMPDIR (an absolute path), else /tmp; Fallback when neither is a folder.
// With a trailing "/".
std::string GetTempFolder(const std::string& Fallback);
// Count random decimal digits followed by Suffix.
std::string RandomDigitsName(int Count, const std::string& Suffix);
// Path ready to stand between single quotes in a concat list.
std::string QuoteConcatPath(const std::string& Path);

// ---------------------------------------------------------------------------
// Texts

// Thousands in groups of three digits, the leading group too: 5 -> "005".
std::string GroupThousands(int64_t N);
// "hh:mm:ss.zzz" with a lead of 5 ms, hours not wrapped. A negative time is
// shown as 0, the unknown values (either end of the range) as "N/A".
std::string FormatMicroTime(int64_t T);
// Inverse of FormatMicroTime: "00:00:00.000" reads as -5000; 0 without ":".
int64_t ParseMicroTime(const std::string& Text);
// Tens of minutes and tens of seconds above 5 become 5.
std::string ClampTimeText(const std::string& Text);
// Every occurrence of Pattern, in one pass from the left.
std::string ReplaceAll(const std::string& Text, const std::string& Pattern, const std::string& Replacement);
// The message placeholders "1%" and "2%" replaced in one pass from the left,
// so that a "1%" value followed by "%" never forms a "2%" of its own.
std::string ReplacePlaceholders(const std::string& Text, const std::string& One, const std::string& Two);
// Splits once at the first Separator: the text after it, then the text
// before it; or Text alone.
void SplitFromEnd(const std::string& Text, const std::string& Separator, TStringList& List);
// Splits at every Separator; an empty last part is not added.
void SplitText(const std::string& Text, const std::string& Separator, TStringList& List);

// ---------------------------------------------------------------------------
// Lookups

// Extension of the output format with that display name, or "".
std::string FormatExtension(const std::string& Display);
// "display name|encoder" of a video (audio) codec, falling back to the
// format's default encoder; the encoder alone when no codec row has it.
std::string VideoCodecEntry(const std::string& FormatDisplay, const std::string& CodecDisplay);
std::string AudioCodecEntry(const std::string& FormatDisplay, const std::string& CodecDisplay);
// The first encoder for a source codec text "name(long name)", ignoring
// case; "" when no row matches. When the loaded library lacks the row's
// first encoder, the first one it has for the codec.
std::string SourceEncoderFor(const std::string& CodecText);
// The container a stream copy of a source is written in: the writer for the
// source's reader and that writer's usual extension (with its dot). Demuxer:
// the reader's short name ("mov,mp4,m4a,3gp,3g2,mj2"); SourceExtension: the
// source's, with its dot, or empty; WebCodecs: every stream's codec is one
// the web flavour of Matroska takes. An empty Muxer: the table knows no
// writer for the reader (the caller may still find one of the same name).
struct TCopyContainer {
  std::string Muxer;
  std::string Extension;
};
TCopyContainer CopyContainerFor(const std::string& Demuxer, const std::string& SourceExtension, bool WebCodecs);
// Readers whose files no writer can make: their sources get no stream copy.
bool ReaderWithoutWriter(const std::string& Demuxer);
// The text before, after the first "|"; the text itself without one.
std::string LeftOfBar(const std::string& T);
std::string RightOfBar(const std::string& T);
// "WxH" with a lower-case "x"; 0 for a part that is not a decimal number.
void ParseFrameSize(const std::string& T, int& Width, int& Height);
// Player volume for a volume slider position 0..128.
int VolumeFromSlider(int P);

// ---------------------------------------------------------------------------
// Skin pictures (the program's built-in resources)

// The picture Name; throws std::runtime_error when there is none.
void LoadResourceBitmap(QImage& Bitmap, const std::string& Name);
// Draws the skin Name into Image, sized Width x Height: corners as they are,
// edges and centre stretched.
void DrawSkinFrame(QImage& Image, int Width, int Height, const std::string& Name);
// The nine-piece drawing itself, from a loaded skin.
QImage DrawSkinPicture(const QImage& Skin, int Width, int Height);
