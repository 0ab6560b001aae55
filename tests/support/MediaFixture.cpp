/*
 * Generates small media files whose pictures carry their number as a black-and-white grid, unless
 * a solid colour is asked for, and whose sound is a steady tone; then decodes files and reports
 * which numbers, times and tone came back. A recipe says what to encode. The writer adds the
 * streams, writes the header, feeds pictures, sound and cues in time order, flushes the encoders
 * and ends with the trailer, an order the muxer requires. The reader goes the other way, from
 * packets through the decoders to the grid reader and the tone meter.
 */
#include "MediaFixture.h"

#include "TestMedia.h"
#include "FFLoad.h"

extern "C" {
#include <libavutil/display.h>
}

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The pattern

namespace {

// The grid is 8 cells wide and 6 high: a marker row, two rows with the 16 bits of the number, two
// rows with the same bits inverted, and a second marker row.
constexpr int GridCols = 8;
constexpr int GridRows = 6;
constexpr int PatternBits = 16;
// Both marker rows begin and end white, so the four corner cells mark the
// pattern's extent inside dark padding; neither row is the other's or its
// own mirror image, so a wrong orientation never reads as valid.
constexpr uint8_t TopMarker[GridCols] = {1, 0, 1, 1, 0, 1, 0, 1};
constexpr uint8_t BottomMarker[GridCols] = {1, 1, 0, 0, 1, 0, 1, 1};
constexpr uint8_t BlackLevel = 16;
constexpr uint8_t WhiteLevel = 235;
// A cell's mean must be clearly dark or clearly bright to count.
constexpr double DarkBelow = 88.0;
// A mean from 88 to 168 counts as neither, and ReadGrid then gives up on that orientation. The
// drawn levels 16 and 235 lie 72 and 67 away from these limits, which leaves room for coding loss.
constexpr double BrightAbove = 168.0;
constexpr uint8_t BrightPixel = 128;

// Tells the colour of one cell; the marker rows ignore Number. The highest bit comes first: row 1
// column 0 shows bit 15 and row 2 column 7 shows bit 0, so number 5 is white at columns 5 and 7 of
// row 2. Rows 3 and 4 invert rows 1 and 2, so each column has two white data cells whatever the
// number, and FindPattern finds bright pixels in all columns.
bool CellIsWhite(int Row, int Col, int Number)
{
  if (Row == 0)
    return TopMarker[Col];
  if (Row == GridRows - 1)
    return BottomMarker[Col];
  const bool Complement = Row >= 3;
  const int Bit = PatternBits - 1 - ((Complement ? Row - 3 : Row - 1) * GridCols + Col);
  const bool Set = (Number >> Bit) & 1;
  return Complement ? !Set : Set;
}

struct TRect {
  int X, Y, W, H;
};

// The extent of the pattern: rows and columns that cross a corner cell hold
// at least a third of bright pixels, padding and ringing next to nothing.
bool FindPattern(const uint8_t* Luma, ptrdiff_t Stride, int Width, int Height, TRect& R)
{
  std::vector<int> Cols(Width, 0), Rows(Height, 0);
  for (int Y = 0; Y < Height; ++Y) {
    const uint8_t* Line = Luma + Y * Stride;
    for (int X = 0; X < Width; ++X)
      if (Line[X] > BrightPixel) {
        ++Cols[X];
        ++Rows[Y];
      }
  }
  // Takes the first and last entry above a quarter of the largest count. Gaps between them do not
  // matter, so an all-black data row does no harm. If a fully white row counts 320, a marker row
  // with five white cells of eight counts 200 and passes the limit of 80. A picture without bright
  // pixels has Max 0 and fails.
  auto Span = [](const std::vector<int>& Counts, int& First, int& Size) {
    const int Max = *std::max_element(Counts.begin(), Counts.end());
    if (Max == 0)
      return false;
    int Last = -1;
    First = -1;
    for (int I = 0; I < static_cast<int>(Counts.size()); ++I)
      if (Counts[I] * 4 > Max) {
        if (First < 0)
          First = I;
        Last = I;
      }
    Size = Last - First + 1;
    return true;
  };
  if (!Span(Cols, R.X, R.W) || !Span(Rows, R.Y, R.H))
    return false;
  // In a smaller box a cell would be less than one pixel wide or high.
  return R.W >= GridCols && R.H >= GridRows;
}

// Reads the grid as if the upright pattern had been turned Quarter x 90
// degrees clockwise; -1 when the cells are not a valid pattern that way.
int ReadGrid(const uint8_t* Luma, ptrdiff_t Stride, const TRect& R, int Quarter)
{
  // Maps a point of the upright grid, given as fractions of its width and height, to its place in
  // the turned picture. For one quarter turn the top left (0, 0) goes to (1, 0), the top right.
  auto Turn = [Quarter](double U, double V) -> std::pair<double, double> {
    switch (Quarter) {
    case 1:
      return {1 - V, U};
    case 2:
      return {1 - U, 1 - V};
    case 3:
      return {V, 1 - U};
    default:
      return {U, V};
    }
  };
  int Number = 0;
  for (int Row = 0; Row < GridRows; ++Row)
    for (int Col = 0; Col < GridCols; ++Col) {
      // The middle half of the cell, away from edge ringing.
      auto [U0, V0] = Turn((Col + 0.25) / GridCols, (Row + 0.25) / GridRows);
      auto [U1, V1] = Turn((Col + 0.75) / GridCols, (Row + 0.75) / GridRows);
      // A turn can swap the two corners, hence min and max. In an upright box 320 wide, column 0
      // is 40 pixels wide and is sampled from x = 10 to 29. X1 and Y1 lie at least one past X0 and
      // Y0, so the mean below cannot divide by zero.
      const int X0 = R.X + static_cast<int>(std::floor(std::min(U0, U1) * R.W));
      const int X1 = std::max(X0 + 1, R.X + static_cast<int>(std::ceil(std::max(U0, U1) * R.W)));
      const int Y0 = R.Y + static_cast<int>(std::floor(std::min(V0, V1) * R.H));
      const int Y1 = std::max(Y0 + 1, R.Y + static_cast<int>(std::ceil(std::max(V0, V1) * R.H)));
      int64_t Sum = 0;
      for (int Y = Y0; Y < Y1; ++Y)
        for (int X = X0; X < X1; ++X)
          Sum += Luma[Y * Stride + X];
      const double Mean = static_cast<double>(Sum) / ((X1 - X0) * (Y1 - Y0));
      bool White;
      if (Mean < DarkBelow)
        White = false;
      else if (Mean > BrightAbove)
        White = true;
      else
        return -1;
      // The markers do not depend on the number, so 0 will do here. Rows 1 and 2 build Number, and
      // as rows are visited from the top it is complete when rows 3 and 4 are compared with it.
      // One flipped data cell thus rejects the reading instead of giving a wrong number.
      if (Row == 0 || Row == GridRows - 1) {
        if (White != CellIsWhite(Row, Col, 0))
          return -1;
      } else if (Row <= 2) {
        if (White)
          Number |= 1 << (PatternBits - 1 - ((Row - 1) * GridCols + Col));
      } else if (White != CellIsWhite(Row, Col, Number)) {
        return -1;
      }
    }
  return Number;
}

// Accepts formats whose data[0] holds one 8-bit luma byte per pixel, which the grid reader can use
// as it is. Other formats, such as RGB or 10-bit ones, are first converted to grey.
bool LumaIsFirstPlane(int Format)
{
  switch (Format) {
  case AV_PIX_FMT_YUV420P:
  case AV_PIX_FMT_YUVJ420P:
  case AV_PIX_FMT_YUV422P:
  case AV_PIX_FMT_YUVJ422P:
  case AV_PIX_FMT_YUV444P:
  case AV_PIX_FMT_YUVJ444P:
  case AV_PIX_FMT_YUV440P:
  case AV_PIX_FMT_YUVJ440P:
  case AV_PIX_FMT_YUV410P:
  case AV_PIX_FMT_YUV411P:
  case AV_PIX_FMT_YUVJ411P:
  case AV_PIX_FMT_YUVA420P:
  case AV_PIX_FMT_YUVA422P:
  case AV_PIX_FMT_YUVA444P:
  case AV_PIX_FMT_GRAY8:
  case AV_PIX_FMT_NV12:
  case AV_PIX_FMT_NV21:
  case AV_PIX_FMT_NV16:
  case AV_PIX_FMT_NV24:
    return true;
  default:
    return false;
  }
}

} // namespace

void DrawFramePattern(uint8_t* Luma, int Stride, int Width, int Height, int Number)
{
  // Only the low 16 bits fit into the grid, so 65536 draws the same picture as 0.
  Number &= (1 << PatternBits) - 1;
  for (int Y = 0; Y < Height; ++Y) {
    const int Row = Y * GridRows / Height;
    uint8_t* Line = Luma + static_cast<ptrdiff_t>(Y) * Stride;
    for (int X = 0; X < Width; ++X)
      Line[X] = CellIsWhite(Row, X * GridCols / Width, Number) ? WhiteLevel : BlackLevel;
  }
}

// Finds the grid, then tries the four orientations, upright first, and returns the number from the
// first that passes the marker and complement checks. Otherwise the result is -1. A solid picture
// also gives -1: either no pixel is above 128, or all cells are alike and the markers do not
// match.
int ReadFramePattern(const uint8_t* Luma, int Stride, int Width, int Height)
{
  TRect R;
  if (Width <= 0 || Height <= 0 || !FindPattern(Luma, Stride, Width, Height, R))
    return -1;
  for (int Quarter = 0; Quarter < 4; ++Quarter) {
    const int Number = ReadGrid(Luma, Stride, R, Quarter);
    if (Number >= 0)
      return Number;
  }
  return -1;
}

int ReadFramePattern(const AVFrame* Picture)
{
  if (!Picture || Picture->width <= 0 || Picture->height <= 0)
    return -1;
  if (LumaIsFirstPlane(Picture->format))
    return ReadFramePattern(Picture->data[0], Picture->linesize[0], Picture->width, Picture->height);
  const int W = Picture->width, H = Picture->height;
  // Only the format changes, not the size, so the grid keeps its place. Gray has no padding
  // between rows, hence a stride of W.
  TSwsContextPtr Sws(ff::sws_getContext(W, H, static_cast<AVPixelFormat>(Picture->format), W, H, AV_PIX_FMT_GRAY8,
                                        SWS_POINT, nullptr, nullptr, nullptr));
  if (!Sws)
    return -1;
  std::vector<uint8_t> Gray(static_cast<size_t>(W) * H);
  uint8_t* Dst[4] = {Gray.data(), nullptr, nullptr, nullptr};
  int DstStride[4] = {W, 0, 0, 0};
  // sws_scale returns the number of rows it wrote; after a short result the rest of Gray would
  // still be zero and read as black.
  if (ff::sws_scale(Sws.get(), Picture->data, Picture->linesize, 0, H, Dst, DstStride) != H)
    return -1;
  return ReadFramePattern(Gray.data(), W, W, H);
}

// Gives the numbers First, First + 1 and so on, to compare with what was read back: FrameRange(3,
// 10) is 10, 11, 12. A negative Count gives an empty list; without the max it would turn into a
// huge vector size.
std::vector<int> FrameRange(int Count, int First)
{
  std::vector<int> R(std::max(Count, 0));
  for (int I = 0; I < Count; ++I)
    R[I] = First + I;
  return R;
}

// ---------------------------------------------------------------------------
// Kinds

int TFixtureRecipe::FrameCount() const
{
  // Explicit picture times win over Seconds, with one picture per entry. Otherwise the product is
  // rounded: 2 s at 30000/1001 is 59.94, so 60 pictures.
  if (!PictureTimesMs.empty())
    return static_cast<int>(PictureTimesMs.size());
  return static_cast<int>(std::lround(Seconds * av_q2d(FrameRate)));
}

// The tail makes the sound longer than the pictures: 2 s with a tail of 0.5 s at 48000 Hz is
// 120000 samples. AudioLeadSeconds is not part of the sum; it moves the first timestamp in
// AddAudio.
int64_t TFixtureRecipe::SampleCount() const
{
  return std::llround((Seconds + AudioTailSeconds) * SampleRate);
}

std::string FixtureKindName(TFixtureKind Kind)
{
  switch (Kind) {
  case TFixtureKind::H264AacMp4:
    return "H264AacMp4";
  case TFixtureKind::H264AacMkv:
    return "H264AacMkv";
  case TFixtureKind::Mpeg4Mp3Avi:
    return "Mpeg4Mp3Avi";
  case TFixtureKind::Vp9OpusWebm:
    return "Vp9OpusWebm";
  case TFixtureKind::Mp3Audio:
    return "Mp3Audio";
  case TFixtureKind::H264Rotated90:
    return "H264Rotated90";
  case TFixtureKind::H264LateStart:
    return "H264LateStart";
  case TFixtureKind::H264AacTs:
    return "H264AacTs";
  case TFixtureKind::H264Mp3TsLate:
    return "H264Mp3TsLate";
  case TFixtureKind::H264TsSparseKeys:
    return "H264TsSparseKeys";
  case TFixtureKind::H264AacTsOpenGop:
    return "H264AacTsOpenGop";
  case TFixtureKind::Mpeg2Mp2TsOpenGop:
    return "Mpeg2Mp2TsOpenGop";
  case TFixtureKind::Mpeg2Mp2PsOpenGop:
    return "Mpeg2Mp2PsOpenGop";
  case TFixtureKind::H264AacTsInterlaced:
    return "H264AacTsInterlaced";
  case TFixtureKind::Mpeg2Mp2TsInterlaced:
    return "Mpeg2Mp2TsInterlaced";
  }
  return "Unknown";
}

// Starts from the defaults of TFixtureRecipe and changes what the kind needs. Options must fit the
// encoder and format chosen beside them, because the writer throws on an option that is not taken.
TFixtureRecipe FixtureRecipe(TFixtureKind Kind)
{
  TFixtureRecipe S;
  S.Name = FixtureKindName(Kind);
  const std::vector<std::pair<std::string, std::string>> X264 = {{"preset", "ultrafast"}};
  // The base of the H.264 kinds. It must run before the other settings of a case, since it
  // overwrites format, encoders, video options and B-frame count.
  auto H264Aac = [&](const std::string& Format, const std::string& Extension) {
    S.Format = Format;
    S.Extension = Extension;
    S.VideoEncoder = "libx264";
    S.VideoOptions = X264;
    S.BFrames = 2;
    S.AudioEncoder = "aac";
  };
  switch (Kind) {
  case TFixtureKind::H264AacMp4:
    H264Aac("mp4", "mp4");
    break;
  case TFixtureKind::H264AacMkv:
    H264Aac("matroska", "mkv");
    break;
  case TFixtureKind::Mpeg4Mp3Avi:
    S.Format = S.Extension = "avi";
    S.VideoEncoder = "mpeg4";
    S.AudioEncoder = "libmp3lame";
    break;
  case TFixtureKind::Vp9OpusWebm:
    S.Format = S.Extension = "webm";
    S.VideoEncoder = "libvpx-vp9";
    S.VideoOptions = {{"deadline", "realtime"}, {"cpu-used", "8"}};
    S.AudioEncoder = "libopus";
    break;
  case TFixtureKind::Mp3Audio:
    S.Format = S.Extension = "mp3";
    S.AudioEncoder = "libmp3lame";
    S.SampleRate = 44100;
    break;
  case TFixtureKind::H264Rotated90:
    H264Aac("mp4", "mp4");
    S.Rotation = 90.0;
    break;
  case TFixtureKind::H264LateStart:
    H264Aac("matroska", "mkv");
    S.StartSeconds = 10.0;
    break;
  case TFixtureKind::H264AacTs:
  case TFixtureKind::H264Mp3TsLate:
  case TFixtureKind::H264TsSparseKeys:
  case TFixtureKind::H264AacTsOpenGop:
  case TFixtureKind::Mpeg2Mp2TsOpenGop:
  case TFixtureKind::Mpeg2Mp2PsOpenGop:
  case TFixtureKind::H264AacTsInterlaced:
  case TFixtureKind::Mpeg2Mp2TsInterlaced:
    // These kinds all start as H.264 with AAC in a transport stream, and the blocks below replace
    // parts of that. Their order matters: the MPEG-2 block clears video options that were set just
    // before it.
    H264Aac("mpegts", "ts");
    // At 25 pictures a second, 50 means a key frame every 2 s and 250 one every 10 s.
    S.Gop = Kind == TFixtureKind::H264TsSparseKeys ? 250 : 50;
    // Key frames only at the fixed interval; no mux delay, so that the
    // timestamps are the pictures' own.
    S.VideoOptions.push_back(
        {"x264-params", Kind == TFixtureKind::H264AacTsOpenGop ? "scenecut=0:open-gop=1" : "scenecut=0"});
    S.FormatOptions = {{"max_delay", "0"}};
    // A second key frame, and the group before it.
    if (Kind != TFixtureKind::H264AacTs && Kind != TFixtureKind::H264Mp3TsLate &&
        Kind != TFixtureKind::H264TsSparseKeys)
      S.Seconds = 4.0;
    // Without the closed-group flag this encoder codes the B-frames before
    // a key frame after it, referring across it.
    if (Kind == TFixtureKind::Mpeg2Mp2TsOpenGop || Kind == TFixtureKind::Mpeg2Mp2PsOpenGop ||
        Kind == TFixtureKind::Mpeg2Mp2TsInterlaced) {
      // The B-frames and the key-frame interval stay. The x264 options must go, because mpeg2video
      // does not know them and OpenEncoder would throw.
      S.VideoEncoder = "mpeg2video";
      S.VideoOptions.clear();
      S.AudioEncoder = "mp2";
    }
    // A program stream as a disc's writer leaves it: most packets carry no
    // time.
    if (Kind == TFixtureKind::Mpeg2Mp2PsOpenGop) {
      S.Format = "mpeg";
      S.Extension = "mpg";
      S.FormatOptions.clear();
    }
    if (Kind == TFixtureKind::H264AacTsInterlaced || Kind == TFixtureKind::Mpeg2Mp2TsInterlaced) {
      S.Width = 720;
      S.Height = 576;
      S.Interlaced = true;
      // Two groups a second, as TV sends MPEG-2.
      if (Kind == TFixtureKind::Mpeg2Mp2TsInterlaced)
        S.Gop = 12;
    }
    if (Kind == TFixtureKind::H264Mp3TsLate) {
      // Without B-frames the packets come in display order. Both streams begin at one hour; at 25
      // pictures a second the first picture then has timestamp 90000 in units of 1/25 s.
      S.BFrames = 0;
      S.AudioEncoder = "libmp3lame";
      S.SampleRate = 44100;
      S.StartSeconds = 3600.0;
    }
    break;
  }
  return S;
}

// ---------------------------------------------------------------------------
// Writer

namespace {

// FFmpeg reports failure as a negative number; zero and positive results pass.
void Check(int Ret, const std::string& What)
{
  if (Ret < 0)
    throw std::runtime_error(What + ": " + AVErr2Str(Ret));
}

// Opens the encoder with Options; an option it does not take is an error,
// so that a misspelt option cannot pass unnoticed.
void OpenEncoder(AVCodecContext* C, const std::vector<std::pair<std::string, std::string>>& Options,
                 const std::string& Name)
{
  TDictionary Opts;
  for (auto& [K, V] : Options)
    Opts.Set(K, V);
  Check(ff::avcodec_open2(C, C->codec, Opts.Address()), "cannot open encoder " + Name);
  // avcodec_open2 removes the options it recognises from the dictionary, so an entry that is still
  // there was not taken.
  if (const AVDictionaryEntry* E = ff::av_dict_get(Opts.Get(), "", nullptr, AV_DICT_IGNORE_SUFFIX))
    throw std::runtime_error("encoder " + Name + " does not take option " + E->key);
}

// Copies the list of values the encoder accepts. T must be the element type that belongs to What,
// as the void pointer is cast unchecked: AVPixelFormat for pixel formats, int for sample rates. An
// empty result means that the query failed or that no limit is stated; the callers then go on with
// a default format or the recipe's rate.
template <typename T>
std::vector<T> Supported(const AVCodec* Codec, AVCodecConfig What)
{
  const void* List = nullptr;
  int Count = 0;
  if (ff::avcodec_get_supported_config(nullptr, Codec, What, 0, &List, &Count) < 0 || !List)
    return {};
  auto Items = static_cast<const T*>(List);
  return std::vector<T>(Items, Items + Count);
}

// The state of one encoded stream. A null Codec marks a stream the recipe does not ask for. Next
// and Total share a unit, pictures for video and samples per channel for sound; Next also passes
// over dropped pictures, so it is the picture's number. Sound uses Frame alone. For video, Frame
// and Sws stay empty when the encoder takes yuv420p.
struct TOutStream {
  AVStream* Stream = nullptr;
  TCodecContext Codec;
  TFramePtr Frame;   // what the encoder takes
  TFramePtr Picture; // yuv420p drawing, converted when the encoder wants another format
  TSwsContextPtr Sws;
  int64_t Next = 0; // frames or samples sent
  int64_t Total = 0;
  int64_t Offset = 0; // first timestamp, in the encoder's time base
  std::vector<int64_t> Times; // each picture's time after Offset; empty: its number
  std::optional<std::array<uint8_t, 3>> SolidYuv;
  int ForcedKeyEvery = 0;
  bool Interlaced = false;
};

// The type check catches a name that exists but is of the wrong kind, such as an audio encoder
// named for the video.
const AVCodec* FindEncoder(const std::string& Name, AVMediaType Type)
{
  const AVCodec* Codec = ff::avcodec_find_encoder_by_name(Name.c_str());
  if (!Codec || Codec->type != Type)
    throw std::runtime_error("no encoder " + Name);
  return Codec;
}

TFramePtr NewFrame()
{
  TFramePtr F(ff::av_frame_alloc());
  if (!F)
    throw std::runtime_error("out of memory");
  return F;
}

// The encoder's settings must be complete before OpenEncoder, and the stream's parameters are
// copied after it, because opening can add header data that the container needs.
void AddVideo(AVFormatContext* Out, const TFixtureRecipe& Recipe, TOutStream& S)
{
  const AVCodec* Codec = FindEncoder(Recipe.VideoEncoder, AVMEDIA_TYPE_VIDEO);
  S.Codec.reset(ff::avcodec_alloc_context3(Codec));
  if (!S.Codec)
    throw std::runtime_error("out of memory");
  AVCodecContext* C = S.Codec.get();
  C->width = Recipe.Width;
  C->height = Recipe.Height;
  const bool OwnTimes = !Recipe.PictureTimesMs.empty();
  // A recipe's own picture times are in milliseconds, so with 1/1000 s as the unit they serve as
  // timestamps unchanged. Otherwise one unit is one picture, 1/25 s at 25 a second, and the
  // picture's number is its timestamp.
  C->time_base = OwnTimes ? AVRational{1, 1000} : av_inv_q(Recipe.FrameRate);
  C->framerate = Recipe.FrameRate;
  C->gop_size = Recipe.Gop;
  C->max_b_frames = Recipe.BFrames;
  C->sample_aspect_ratio = AVRational{1, 1};
  C->thread_count = 1;
  if (Recipe.Interlaced) {
    C->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
    C->field_order = AV_FIELD_TT;
  }
  const auto Formats = Supported<AVPixelFormat>(Codec, AV_CODEC_CONFIG_PIX_FORMAT);
  // Prefers yuv420p, in which the pictures are drawn. If the encoder lists formats without it, the
  // first one is taken and the pictures are converted through Sws.
  C->pix_fmt = Formats.empty() || std::find(Formats.begin(), Formats.end(), AV_PIX_FMT_YUV420P) != Formats.end()
                   ? AV_PIX_FMT_YUV420P
                   : Formats.front();
  // Some containers keep the codec's headers once in the file header instead of in the stream; the
  // encoder has to know this before it is opened.
  if (Out->oformat->flags & AVFMT_GLOBALHEADER)
    C->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  OpenEncoder(C, Recipe.VideoOptions, Recipe.VideoEncoder);

  S.Stream = ff::avformat_new_stream(Out, nullptr);
  if (!S.Stream)
    throw std::runtime_error("cannot add the video stream");
  // Only a proposal: the muxer may choose another time base when the header is written, which is
  // why Encode rescales each packet.
  S.Stream->time_base = C->time_base;
  S.Stream->avg_frame_rate = Recipe.FrameRate;
  Check(ff::avcodec_parameters_from_context(S.Stream->codecpar, C), "video stream parameters");
  // Tests whether an angle is set, not its value, so 0 also writes a matrix. The pixels are drawn
  // upright all the same; only this matrix of nine 32-bit numbers tells a player to turn them.
  if (Recipe.Rotation) {
    AVCodecParameters* Par = S.Stream->codecpar;
    AVPacketSideData* Side = ff::av_packet_side_data_new(&Par->coded_side_data, &Par->nb_coded_side_data,
                                                         AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t), 0);
    if (!Side)
      throw std::runtime_error("cannot add the display matrix");
    // Set takes the clockwise angle; av_display_rotation_get reads it back
    // negated, as FFmpeg's matrix angles count counter-clockwise.
    ff::av_display_rotation_set(reinterpret_cast<int32_t*>(Side->data), *Recipe.Rotation);
  }

  S.Total = Recipe.FrameCount();
  // A start of 10 s is 250 units of 1/25 s, or 10000 when the recipe brings its own times in
  // milliseconds.
  S.Offset = std::llround(Recipe.StartSeconds / av_q2d(C->time_base));
  S.Times = Recipe.PictureTimesMs;
  S.SolidYuv = Recipe.SolidYuv;
  S.ForcedKeyEvery = Recipe.ForcedKeyEvery;
  S.Interlaced = Recipe.Interlaced;
  S.Picture = NewFrame();
  S.Picture->format = AV_PIX_FMT_YUV420P;
  S.Picture->width = C->width;
  S.Picture->height = C->height;
  Check(ff::av_frame_get_buffer(S.Picture.get(), 0), "picture buffer");
  // A second frame exists only when the encoder needs another format. SendPicture takes a set Sws
  // as the sign to convert and to send Frame instead of Picture.
  if (C->pix_fmt != AV_PIX_FMT_YUV420P) {
    S.Frame = NewFrame();
    S.Frame->format = C->pix_fmt;
    S.Frame->width = C->width;
    S.Frame->height = C->height;
    Check(ff::av_frame_get_buffer(S.Frame.get(), 0), "picture buffer");
    S.Sws.reset(ff::sws_getContext(C->width, C->height, AV_PIX_FMT_YUV420P, C->width, C->height, C->pix_fmt,
                                   SWS_POINT, nullptr, nullptr, nullptr));
    if (!S.Sws)
      throw std::runtime_error("no conversion to the encoder's pixel format");
  }
}

void AddAudio(AVFormatContext* Out, const TFixtureRecipe& Recipe, TOutStream& S)
{
  const AVCodec* Codec = FindEncoder(Recipe.AudioEncoder, AVMEDIA_TYPE_AUDIO);
  S.Codec.reset(ff::avcodec_alloc_context3(Codec));
  if (!S.Codec)
    throw std::runtime_error("out of memory");
  AVCodecContext* C = S.Codec.get();
  // Nothing here resamples, so a rate missing from the encoder's list has to stop the writer. An
  // empty list refuses nothing.
  const auto Rates = Supported<int>(Codec, AV_CODEC_CONFIG_SAMPLE_RATE);
  if (!Rates.empty() && std::find(Rates.begin(), Rates.end(), Recipe.SampleRate) == Rates.end())
    throw std::runtime_error("encoder " + Recipe.AudioEncoder + " does not take " + std::to_string(Recipe.SampleRate) +
                             " Hz");
  const auto Formats = Supported<AVSampleFormat>(Codec, AV_CODEC_CONFIG_SAMPLE_FORMAT);
  // The encoder's first listed format is used. StoreSample must be able to write it, otherwise it
  // throws at the first sample.
  C->sample_fmt = Formats.empty() ? AV_SAMPLE_FMT_FLTP : Formats.front();
  C->sample_rate = Recipe.SampleRate;
  if (Recipe.ChannelLayout.empty())
    ff::av_channel_layout_default(&C->ch_layout, Recipe.Channels);
  else
    Check(ff::av_channel_layout_from_string(&C->ch_layout, Recipe.ChannelLayout.c_str()),
          "channel layout " + Recipe.ChannelLayout);
  // One unit is one sample, so a sound frame's timestamp is the number of its first sample plus
  // Offset.
  C->time_base = AVRational{1, Recipe.SampleRate};
  C->thread_count = 1;
  if (Out->oformat->flags & AVFMT_GLOBALHEADER)
    C->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  OpenEncoder(C, Recipe.AudioOptions, Recipe.AudioEncoder);

  S.Stream = ff::avformat_new_stream(Out, nullptr);
  if (!S.Stream)
    throw std::runtime_error("cannot add the audio stream");
  S.Stream->time_base = C->time_base;
  Check(ff::avcodec_parameters_from_context(S.Stream->codecpar, C), "audio stream parameters");

  S.Total = Recipe.SampleCount();
  // A lead puts the sound ahead of the pictures: with a start of 0 and a lead of 0.1 s at 48000
  // Hz, the first timestamp is -4800.
  S.Offset = std::llround((Recipe.StartSeconds - Recipe.AudioLeadSeconds) * Recipe.SampleRate);
  S.Frame = NewFrame();
  S.Frame->format = C->sample_fmt;
  S.Frame->sample_rate = C->sample_rate;
  Check(ff::av_channel_layout_copy(&S.Frame->ch_layout, &C->ch_layout), "channel layout");
  // frame_size is filled in by opening the encoder, so this has to follow OpenEncoder. An encoder
  // with a fixed frame size gets frames of that size; the others get 1024 samples.
  const bool AnySize = (Codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) || C->frame_size <= 0;
  S.Frame->nb_samples = AnySize ? 1024 : C->frame_size;
  Check(ff::av_frame_get_buffer(S.Frame.get(), 0), "sound buffer");
}

// Writes Value, from -1 to 1, in the frame's own sample format. Integer formats scale and round:
// 0.5 becomes 192 in U8 and 16384 in S16.
void StoreSample(AVFrame* F, int Channel, int Index, double Value)
{
  const int Channels = F->ch_layout.nb_channels;
  const auto Format = static_cast<AVSampleFormat>(F->format);
  // In FFmpeg's enumeration the planar formats start at U8P, but the interleaved S64 also comes
  // after it and has to be excepted.
  const bool Planar = Format >= AV_SAMPLE_FMT_U8P && Format != AV_SAMPLE_FMT_S64;
  uint8_t* Base = Planar ? F->extended_data[Channel] : F->extended_data[0];
  // Planar sound has an array for each channel, interleaved sound shares one: in stereo, sample 10
  // of channel 1 is at 10 * 2 + 1 = 21.
  const int At = Planar ? Index : Index * Channels + Channel;
  switch (Format) {
  case AV_SAMPLE_FMT_U8:
  case AV_SAMPLE_FMT_U8P:
    Base[At] = static_cast<uint8_t>(std::lround(128 + Value * 127));
    break;
  case AV_SAMPLE_FMT_S16:
  case AV_SAMPLE_FMT_S16P:
    reinterpret_cast<int16_t*>(Base)[At] = static_cast<int16_t>(std::lround(Value * 32767));
    break;
  case AV_SAMPLE_FMT_S32:
  case AV_SAMPLE_FMT_S32P:
    reinterpret_cast<int32_t*>(Base)[At] = static_cast<int32_t>(std::llround(Value * 2147483647.0));
    break;
  case AV_SAMPLE_FMT_FLT:
  case AV_SAMPLE_FMT_FLTP:
    reinterpret_cast<float*>(Base)[At] = static_cast<float>(Value);
    break;
  case AV_SAMPLE_FMT_DBL:
  case AV_SAMPLE_FMT_DBLP:
    reinterpret_cast<double*>(Base)[At] = Value;
    break;
  default:
    throw std::runtime_error("unsupported sample format");
  }
}

// Sends Frame (null: the end) and writes every packet the encoder returns.
void Encode(AVFormatContext* Out, TOutStream& S, AVFrame* Frame, AVPacket* Pkt)
{
  // The loop empties the encoder after each frame, so that it has room for the next one; otherwise
  // avcodec_send_frame could answer EAGAIN, which Check turns into an exception. With B-frames one
  // call may write no packet and a later one several.
  Check(ff::avcodec_send_frame(S.Codec.get(), Frame), "encoding");
  for (;;) {
    const int Ret = ff::avcodec_receive_packet(S.Codec.get(), Pkt);
    if (Ret == AVERROR(EAGAIN) || Ret == AVERROR_EOF)
      return;
    Check(Ret, "encoding");
    // The encoder counts in its own units and the muxer in the stream's: timestamp 1 in units of
    // 1/25 s becomes 3600 on a clock of 1/90000 s.
    ff::av_packet_rescale_ts(Pkt, S.Codec->time_base, S.Stream->time_base);
    Pkt->stream_index = S.Stream->index;
    // The muxer takes over the packet's reference and leaves Pkt blank, so the same packet serves
    // the next round.
    Check(ff::av_interleaved_write_frame(Out, Pkt), "writing a packet");
  }
}

void SendPicture(AVFormatContext* Out, TOutStream& S, AVPacket* Pkt)
{
  AVFrame* P = S.Picture.get();
  // The encoder may still hold the buffer of an earlier picture; drawing into it directly would
  // change a picture that is not yet coded.
  Check(ff::av_frame_make_writable(P), "picture buffer");
  if (S.SolidYuv) {
    for (int Y = 0; Y < P->height; ++Y)
      std::fill_n(P->data[0] + static_cast<ptrdiff_t>(Y) * P->linesize[0], P->width, (*S.SolidYuv)[0]);
  } else {
    DrawFramePattern(P->data[0], P->linesize[0], P->width, P->height, static_cast<int>(S.Next));
  }
  // The chroma planes of yuv420p have half the size, rounded up: 5 luma lines have 3 chroma lines.
  // The value 128 means no colour, so the grid stays grey.
  for (int Plane = 1; Plane <= 2; ++Plane)
    for (int Y = 0; Y < (P->height + 1) / 2; ++Y)
      std::fill_n(P->data[Plane] + static_cast<ptrdiff_t>(Y) * P->linesize[Plane], (P->width + 1) / 2,
                  S.SolidYuv ? (*S.SolidYuv)[Plane] : uint8_t{128});
  AVFrame* Sent = P;
  if (S.Sws) {
    Sent = S.Frame.get();
    Check(ff::av_frame_make_writable(Sent), "picture buffer");
    ff::sws_scale(S.Sws.get(), P->data, P->linesize, 0, P->height, Sent->data, Sent->linesize);
  }
  // With an offset of 250, picture 3 gets timestamp 253. A recipe's own times are looked up by the
  // picture's number, so a dropped picture still uses up its entry.
  Sent->pts = S.Offset + (S.Times.empty() ? S.Next : S.Times[static_cast<size_t>(S.Next)]);
  Sent->pict_type =
      S.ForcedKeyEvery > 0 && S.Next % S.ForcedKeyEvery == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (S.Interlaced)
    Sent->flags |= AV_FRAME_FLAG_INTERLACED | AV_FRAME_FLAG_TOP_FIELD_FIRST;
  ++S.Next;
  Encode(Out, S, Sent, Pkt);
}

void SendSound(AVFormatContext* Out, TOutStream& S, double ToneHz, AVPacket* Pkt)
{
  AVFrame* F = S.Frame.get();
  Check(ff::av_frame_make_writable(F), "sound buffer");
  const int Size = F->nb_samples;
  // A short last frame when the encoder allows one; otherwise the tone runs on.
  const bool SmallLast = S.Codec->codec->capabilities &
                         (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
  // With 96000 samples in frames of 1152, 83 full frames hold 95616. The last frame then has 384
  // samples when a short one is allowed; otherwise it has 1152, and the sound ends 768 samples
  // late.
  const int Count = SmallLast ? static_cast<int>(std::min<int64_t>(Size, S.Total - S.Next)) : Size;
  F->nb_samples = Count;
  const double Step = 2 * std::numbers::pi * ToneHz / S.Codec->sample_rate;
  for (int I = 0; I < Count; ++I) {
    // The phase follows the running sample number, so the tone passes from frame to frame without
    // a jump that would disturb the reader's crossing count. Its peak of 0.5 lies well above the
    // reader's limits of 0.05 and 0.1.
    const double V = 0.5 * std::sin(Step * static_cast<double>(S.Next + I));
    for (int Ch = 0; Ch < F->ch_layout.nb_channels; ++Ch)
      StoreSample(F, Ch, I, V);
  }
  F->pts = S.Offset + S.Next;
  S.Next += Count;
  Encode(Out, S, F, Pkt);
  // Back to the full size: the frame is reused, and the next call takes its size from nb_samples.
  F->nb_samples = Size;
}

// The text subtitle stream: packets written as they are, on a millisecond
// clock.
struct TSubtitleOut {
  AVStream* Stream = nullptr;
  int Next = 0;
  int Total = 0;
  // Both in seconds; SendCue turns them into milliseconds.
  double Every = 1.0;
  double Start = 0.0;
};

void AddSubtitles(AVFormatContext* Out, const TFixtureRecipe& Recipe, TSubtitleOut& S)
{
  const AVCodecDescriptor* Desc = ff::avcodec_descriptor_get_by_name(Recipe.SubtitleCodec.c_str());
  // The cues go into packets as plain text without an encoder, so a bitmap subtitle codec is
  // refused.
  if (!Desc || Desc->type != AVMEDIA_TYPE_SUBTITLE || !(Desc->props & AV_CODEC_PROP_TEXT_SUB))
    throw std::runtime_error("no text subtitle codec " + Recipe.SubtitleCodec);
  if (Recipe.SubtitleEverySeconds <= 0)
    throw std::runtime_error("subtitle cues need a positive interval");
  S.Stream = ff::avformat_new_stream(Out, nullptr);
  if (!S.Stream)
    throw std::runtime_error("cannot add the subtitle stream");
  S.Stream->time_base = AVRational{1, 1000};
  S.Stream->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
  S.Stream->codecpar->codec_id = Desc->id;
  S.Every = Recipe.SubtitleEverySeconds;
  S.Start = Recipe.StartSeconds;
  // Rounds up, so a last partial interval also gets a cue: 2.5 s with one cue a second gives cues
  // 0, 1 and 2. The small subtraction keeps a quotient that rounding left a hair above a whole
  // number from adding one more.
  S.Total = static_cast<int>(std::ceil(Recipe.Seconds / S.Every - 1e-9));
}

void SendCue(AVFormatContext* Out, TSubtitleOut& S, AVPacket* Pkt)
{
  const std::string Text = "Cue " + std::to_string(S.Next);
  Check(ff::av_new_packet(Pkt, static_cast<int>(Text.size())), "subtitle packet");
  std::copy(Text.begin(), Text.end(), Pkt->data);
  // Stream time base as set; the muxer may change it at the header.
  const AVRational Ms{1, 1000};
  // Cue 3, with one cue a second and a start of 10 s, is at 13000 ms. Cues are not reordered, so
  // decoding and presentation time are the same.
  Pkt->pts = Pkt->dts = ff::av_rescale_q(std::llround((S.Start + S.Next * S.Every) * 1000), Ms, S.Stream->time_base);
  // Every * 500 is half the interval in milliseconds, so each cue ends before the next begins.
  Pkt->duration = ff::av_rescale_q(std::llround(S.Every * 500), Ms, S.Stream->time_base);
  Pkt->flags |= AV_PKT_FLAG_KEY;
  Pkt->stream_index = S.Stream->index;
  ++S.Next;
  Check(ff::av_interleaved_write_frame(Out, Pkt), "writing a subtitle packet");
}

// The main loop skips such a picture but still counts it. Dropping picture 3 gives 0, 1, 2, 4 with
// a gap in time, not a shift of the later pictures.
bool Dropped(const TFixtureRecipe& Recipe, int64_t Picture)
{
  const auto& D = Recipe.DroppedPictures;
  return std::find(D.begin(), D.end(), Picture) != D.end();
}

} // namespace

void WriteFixture(const TFixtureRecipe& Recipe, const fs::path& File)
{
  FFLoader().CheckLoaded(EncoderLibs);
  if (Recipe.VideoEncoder.empty() && Recipe.AudioEncoder.empty())
    throw std::runtime_error("a fixture needs a video or an audio encoder");
  AVFormatContext* Raw = nullptr;
  Check(ff::avformat_alloc_output_context2(&Raw, nullptr, Recipe.Format.c_str(), File.c_str()),
        "no output format " + Recipe.Format);
  TOutputContext Out(Raw);

  TOutStream Video, Audio;
  // Streams are numbered in the order they are added, so SoundFirst decides whether sound or video
  // comes first in the file. They must all exist before the header is written.
  if (!Recipe.AudioEncoder.empty() && Recipe.SoundFirst)
    AddAudio(Out.get(), Recipe, Audio);
  if (!Recipe.VideoEncoder.empty())
    AddVideo(Out.get(), Recipe, Video);
  if (!Recipe.AudioEncoder.empty() && !Recipe.SoundFirst)
    AddAudio(Out.get(), Recipe, Audio);
  TSubtitleOut Cues;
  if (!Recipe.SubtitleCodec.empty())
    AddSubtitles(Out.get(), Recipe, Cues);

  // Formats with AVFMT_NOFILE handle their output themselves and need no open file in pb.
  if (!(Out->oformat->flags & AVFMT_NOFILE))
    Check(ff::avio_open(&Out->pb, File.c_str(), AVIO_FLAG_WRITE), "cannot create " + File.string());
  TDictionary Opts;
  // AVI counts frames: moving every stream later for the sound's priming
  // samples would leave a gap after the first picture.
  if (Recipe.Format == "avi")
    Opts.Set("avoid_negative_ts", "disabled");
  for (auto& [K, V] : Recipe.FormatOptions)
    Opts.Set(K, V);
  Check(ff::avformat_write_header(Out.get(), Opts.Address()), "writing the header of " + File.string());
  // As with the encoders, an option still in the dictionary after the header was not taken.
  if (const AVDictionaryEntry* E = ff::av_dict_get(Opts.Get(), "", nullptr, AV_DICT_IGNORE_SUFFIX))
    throw std::runtime_error("format " + Recipe.Format + " does not take option " + E->key);

  TPacketPtr Pkt(ff::av_packet_alloc());
  if (!Pkt)
    throw std::runtime_error("out of memory");
  // Both streams in time order, so that the muxer interleaves little.
  const double Rate = av_q2d(Recipe.FrameRate);
  // Stands for a stream that is absent or finished. Infinity loses against the time of a stream
  // that still has something to send, and when all three are at infinity the loop ends.
  constexpr double Never = std::numeric_limits<double>::infinity();
  for (;;) {
    // These times leave out the start and the sound's lead, which only enter the timestamps; the
    // streams are thus compared as if each began at 0.
    const double VideoAt =
        Video.Codec && Video.Next < Video.Total
            ? (Video.Times.empty() ? Video.Next / Rate : Video.Times[static_cast<size_t>(Video.Next)] / 1000.0)
            : Never;
    const double AudioAt =
        Audio.Codec && Audio.Next < Audio.Total ? static_cast<double>(Audio.Next) / Recipe.SampleRate : Never;
    const double CueAt = Cues.Next < Cues.Total ? Cues.Next * Cues.Every : Never;
    if (VideoAt == Never && AudioAt == Never && CueAt == Never)
      break;
    // A cue goes out only when it is earlier than both others, and a picture goes before sound of
    // the same time. At 25 pictures a second and 1024 samples a frame at 48000 Hz, the order is
    // picture 0, sound at 0 and 0.021 s, then picture 1 at 0.04 s.
    if (CueAt < VideoAt && CueAt < AudioAt)
      SendCue(Out.get(), Cues, Pkt.get());
    else if (VideoAt <= AudioAt && Dropped(Recipe, Video.Next))
      ++Video.Next;
    else if (VideoAt <= AudioAt)
      SendPicture(Out.get(), Video, Pkt.get());
    else
      SendSound(Out.get(), Audio, Recipe.ToneHz, Pkt.get());
  }
  // A null frame tells the encoder that no more will come, and it returns the packets it held
  // back. They must be written before the trailer.
  for (TOutStream* S : {&Video, &Audio})
    if (S->Codec)
      Encode(Out.get(), *S, nullptr, Pkt.get());
  Check(ff::av_write_trailer(Out.get()), "writing the trailer of " + File.string());
}

// ---------------------------------------------------------------------------
// Reader

namespace {

// Reads one sample of the first channel, scaled to about -1 to 1, so 16384 in S16 is 0.5 again.
// One channel is enough for these files, as the writer puts the same tone into each. A format not
// listed counts as silence.
double SampleAt(const AVFrame* F, int Index)
{
  const auto Format = static_cast<AVSampleFormat>(F->format);
  const bool Planar = Format >= AV_SAMPLE_FMT_U8P && Format != AV_SAMPLE_FMT_S64;
  const uint8_t* Base = F->extended_data[0];
  const int At = Planar ? Index : Index * F->ch_layout.nb_channels;
  switch (Format) {
  case AV_SAMPLE_FMT_U8:
  case AV_SAMPLE_FMT_U8P:
    return (Base[At] - 128) / 128.0;
  case AV_SAMPLE_FMT_S16:
  case AV_SAMPLE_FMT_S16P:
    return reinterpret_cast<const int16_t*>(Base)[At] / 32768.0;
  case AV_SAMPLE_FMT_S32:
  case AV_SAMPLE_FMT_S32P:
    return reinterpret_cast<const int32_t*>(Base)[At] / 2147483648.0;
  case AV_SAMPLE_FMT_S64:
  case AV_SAMPLE_FMT_S64P:
    return static_cast<double>(reinterpret_cast<const int64_t*>(Base)[At]) / 9223372036854775808.0;
  case AV_SAMPLE_FMT_FLT:
  case AV_SAMPLE_FMT_FLTP:
    return reinterpret_cast<const float*>(Base)[At];
  case AV_SAMPLE_FMT_DBL:
  case AV_SAMPLE_FMT_DBLP:
    return reinterpret_cast<const double*>(Base)[At];
  default:
    return 0.0;
  }
}

// Counts upward zero crossings with some hysteresis, so that silence and
// coding noise around zero count for nothing.
class TToneMeter {
public:
  // A value above 0.05 counts only after one below -0.05, so each period counts once, and a tone
  // that starts by rising is first counted in its second period. Values in between change nothing
  // but the position, which runs on across frames.
  void Add(double V)
  {
    if (V > Level && FLow) {
      FLow = false;
      if (FCrossings++ == 0)
        FFirst = FAt;
      FLast = FAt;
    } else if (V < -Level) {
      FLow = true;
    }
    ++FAt;
  }
  double Hz(int SampleRate) const
  {
    // Crossings enclose one period fewer than their number: three at samples 100, 200 and 300 at
    // 48000 Hz give 2 * 48000 / 200 = 480 Hz. With fewer than two there is no full period to
    // measure, and the result is 0.
    if (FCrossings < 2 || FLast == FFirst)
      return 0.0;
    return (FCrossings - 1) * static_cast<double>(SampleRate) / static_cast<double>(FLast - FFirst);
  }

private:
  static constexpr double Level = 0.05;
  bool FLow = false;
  int64_t FCrossings = 0, FFirst = 0, FLast = 0, FAt = 0;
};

// An Index of -1 means that no such stream was found; it matches no packet, and Codec stays null.
struct TInStream {
  int Index = -1;
  AVStream* Stream = nullptr;
  TCodecContext Codec;
};

void OpenDecoder(AVFormatContext* In, int Index, TInStream& S)
{
  S.Index = Index;
  S.Stream = In->streams[Index];
  const AVCodec* Codec = ff::avcodec_find_decoder(S.Stream->codecpar->codec_id);
  if (!Codec)
    throw std::runtime_error(std::string("no decoder for stream ") + std::to_string(Index));
  S.Codec.reset(ff::avcodec_alloc_context3(Codec));
  if (!S.Codec)
    throw std::runtime_error("out of memory");
  Check(ff::avcodec_parameters_to_context(S.Codec.get(), S.Stream->codecpar), "decoder parameters");
  // Tells the decoder the unit of the packets' times. The reader later multiplies frame timestamps
  // by the same time base to get seconds.
  S.Codec->pkt_timebase = S.Stream->time_base;
  S.Codec->thread_count = 1;
  Check(ff::avcodec_open2(S.Codec.get(), Codec, nullptr), "cannot open the decoder");
}

} // namespace

TFixtureReadBack ReadFixture(const fs::path& File)
{
  FFLoader().CheckLoaded(DecoderLibs);
  std::string Error;
  TInputContext In = OpenMediaInput(File.string(), &Error);
  if (!In)
    throw std::runtime_error(Error);

  TInStream Video, Audio;
  for (unsigned I = 0; I < In->nb_streams; ++I) {
    const AVStream* St = In->streams[I];
    const AVMediaType Type = St->codecpar->codec_type;
    // The first stream of each type is taken and later ones are ignored. Cover art is also stored
    // as a video stream and would otherwise be mistaken for the film.
    if (Type == AVMEDIA_TYPE_VIDEO && Video.Index < 0 && !(St->disposition & AV_DISPOSITION_ATTACHED_PIC))
      OpenDecoder(In.get(), I, Video);
    else if (Type == AVMEDIA_TYPE_AUDIO && Audio.Index < 0)
      OpenDecoder(In.get(), I, Audio);
  }
  if (Video.Index < 0 && Audio.Index < 0)
    throw std::runtime_error("no video or audio stream in " + File.string());

  TFixtureReadBack R;
  TToneMeter Tone;
  TFramePtr Frame = NewFrame();
  TPacketPtr Pkt(ff::av_packet_alloc());
  if (!Pkt)
    throw std::runtime_error("out of memory");

  // Takes frames until the decoder wants more input or has reached its end. Both decoders share
  // Frame, as only one is drained at a time.
  auto Drain = [&](TInStream& S) {
    for (;;) {
      const int Ret = ff::avcodec_receive_frame(S.Codec.get(), Frame.get());
      if (Ret == AVERROR(EAGAIN) || Ret == AVERROR_EOF)
        return;
      Check(Ret, "decoding " + File.string());
      if (&S == &Video) {
        // Each decoded picture adds an entry even if its grid is unreadable (-1) or its time
        // unknown (NaN), so Frames, FrameTimes and Coding match by index.
        R.Frames.push_back(ReadFramePattern(Frame.get()));
        const int64_t Ts = Frame->best_effort_timestamp;
        R.FrameTimes.push_back(Ts == AV_NOPTS_VALUE ? std::nan("") : Ts * av_q2d(S.Stream->time_base));
        R.Width = Frame->width;
        R.Height = Frame->height;
        R.Coding += !(Frame->flags & AV_FRAME_FLAG_INTERLACED)        ? 'p'
                    : (Frame->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST) ? 't'
                                                                      : 'b';
      } else {
        // Holds only until samples have been counted, so the start comes from the first sound; the
        // test must stay ahead of the addition below.
        if (R.AudioSamples == 0 && Frame->best_effort_timestamp != AV_NOPTS_VALUE)
          R.SoundStart = Frame->best_effort_timestamp * av_q2d(S.Stream->time_base);
        R.AudioSamples += Frame->nb_samples;
        R.SampleRate = Frame->sample_rate;
        R.Channels = Frame->ch_layout.nb_channels;
        for (int I = 0; I < Frame->nb_samples; ++I) {
          const double V = SampleAt(Frame.get(), I);
          Tone.Add(V);
          // AudioSamples already includes this frame, so its size is taken off again: sample 10 of
          // the third frame of 1024 is 3072 - 1024 + 10 = 2058. A negative value means that none
          // was found yet.
          if (R.FirstLoudSample < 0 && std::fabs(V) > 0.1)
            R.FirstLoudSample = R.AudioSamples - Frame->nb_samples + I;
        }
      }
      ff::av_frame_unref(Frame.get());
    }
  };
  auto Send = [&](TInStream& S, const AVPacket* P) {
    const int Ret = ff::avcodec_send_packet(S.Codec.get(), P);
    // A damaged packet costs its frame, which the frame list shows.
    if (Ret == AVERROR_INVALIDDATA)
      ++R.DecodeErrors;
    else
      Check(Ret, "decoding " + File.string());
    Drain(S);
  };

  for (;;) {
    const int Ret = ff::av_read_frame(In.get(), Pkt.get());
    if (Ret == AVERROR_EOF)
      break;
    Check(Ret, "reading " + File.string());
    if (Pkt->stream_index == Video.Index)
      Send(Video, Pkt.get());
    else if (Pkt->stream_index == Audio.Index)
      Send(Audio, Pkt.get());
    // Packets of streams that are not decoded are released here too, before the next read reuses
    // Pkt.
    ff::av_packet_unref(Pkt.get());
  }
  // Decoders hold back pictures for reordering; without the null packet the last ones would be
  // missing. The tone is computed after this, when all samples are in.
  for (TInStream* S : {&Video, &Audio})
    if (S->Codec)
      Send(*S, nullptr);
  R.ToneHz = Tone.Hz(R.SampleRate);
  return R;
}

TSubtitleReadBack ReadSubtitles(const fs::path& File)
{
  FFLoader().CheckLoaded(DecoderLibs);
  std::string Error;
  TInputContext In = OpenMediaInput(File.string(), &Error);
  if (!In)
    throw std::runtime_error(Error);
  TSubtitleReadBack R;
  int Index = -1;
  // Stops at the first subtitle stream; others in the file are not read.
  for (unsigned I = 0; I < In->nb_streams && Index < 0; ++I)
    if (In->streams[I]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE) {
      Index = static_cast<int>(I);
      R.Codec = ff::avcodec_get_name(In->streams[I]->codecpar->codec_id);
    }
  // Unlike ReadFixture, which throws when it finds no stream, this returns a result without cues.
  if (Index < 0)
    return R;
  const AVRational Tb = In->streams[Index]->time_base;
  TPacketPtr Pkt(ff::av_packet_alloc());
  if (!Pkt)
    throw std::runtime_error("out of memory");
  for (;;) {
    const int Ret = ff::av_read_frame(In.get(), Pkt.get());
    if (Ret == AVERROR_EOF)
      break;
    Check(Ret, "reading " + File.string());
    // No decoder is involved, so Texts holds the payload as the demuxer delivers it, with an
    // explicit size because it need not end in a zero. The time falls back from pts to dts and
    // then to NaN. The three lists get one entry per packet and match by index.
    if (Pkt->stream_index == Index) {
      const int64_t Ts = Pkt->pts != AV_NOPTS_VALUE ? Pkt->pts : Pkt->dts;
      R.Starts.push_back(Ts == AV_NOPTS_VALUE ? std::nan("") : Ts * av_q2d(Tb));
      R.Durations.push_back(Pkt->duration * av_q2d(Tb));
      R.Texts.emplace_back(reinterpret_cast<const char*>(Pkt->data), static_cast<size_t>(Pkt->size));
    }
    ff::av_packet_unref(Pkt.get());
  }
  return R;
}

// ---------------------------------------------------------------------------
// Folder

fs::path TFixtureFolder::Write(TFixtureKind Kind)
{
  return Write(FixtureRecipe(Kind));
}

fs::path TFixtureFolder::Write(const TFixtureRecipe& Recipe)
{
  return Write(Recipe, Recipe.FileName());
}

// The other overloads end here. The path is returned only after WriteFixture has finished the
// file; if that throws, the caller gets the exception and no path.
fs::path TFixtureFolder::Write(const TFixtureRecipe& Recipe, const std::string& FileName)
{
  const fs::path File = FDir / FileName;
  WriteFixture(Recipe, File);
  return File;
}
