// Bitmap subtitles on the player's display, read back from the renderer.
#include "PlayerComponentSupport.h"
#include "TestMedia.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <cstring>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Builds a Matroska file of black video with two timed bitmap subtitles, plays it at twice its
// size and reads pixels back to see that a line shown only by the first subtitle goes when the
// second takes over. The file writer gets each subtitle packet from the encoding helper and muxes
// both before it copies the video packets. The test then waits for the two screen states in
// playing order, judging each by single pixels against the white and black thresholds.
constexpr int Width = 320, Height = 240;

struct TLine {
  int Y; // top row; every line is 200 x 20 pixels from x = 60
};

// A white bitmap subtitle of the given lines, shown from Start to End
// seconds; false when the encoder refuses it.
bool EncodeSubtitle(AVCodecContext* Enc, const std::vector<TLine>& Lines, double Start, double End, AVPacket* Pkt)
{
  // Both vectors get their full size here, since the rectangles keep raw pointers into Pixels and
  // RectPtrs points into Rects; growing either later would leave those pointers dangling.
  std::vector<std::vector<uint8_t>> Pixels(Lines.size());
  std::vector<AVSubtitleRect> Rects(Lines.size());
  std::vector<AVSubtitleRect*> RectPtrs;
  static const uint32_t Palette[4] = {0x00000000, 0xFFFFFFFF, 0xFF000000, 0xFF808080};
  for (size_t I = 0; I < Lines.size(); I++) {
    AVSubtitleRect& R = Rects[I];
    R = AVSubtitleRect{};
    R.type = SUBTITLE_BITMAP;
    R.x = 60;
    R.y = Lines[I].Y;
    R.w = 200;
    R.h = 20;
    R.nb_colors = 4;
    // Every pixel is palette index 1, the opaque white entry, so a line is a solid white bar.
    Pixels[I].assign(static_cast<size_t>(R.w * R.h), 1);
    R.data[0] = Pixels[I].data();
    R.linesize[0] = R.w;
    R.data[1] = reinterpret_cast<uint8_t*>(const_cast<uint32_t*>(Palette));
    R.linesize[1] = 4 * 4;
    RectPtrs.push_back(&R);
  }
  AVSubtitle Sub{};
  Sub.num_rects = static_cast<unsigned>(RectPtrs.size());
  Sub.rects = RectPtrs.data();
  Sub.pts = std::llround(Start * AV_TIME_BASE);
  Sub.start_display_time = 0;
  // Display times are milliseconds counted from pts: 0.2 to 2.0 seconds gives 1800.
  Sub.end_display_time = static_cast<uint32_t>(std::lround((End - Start) * 1000));
  std::vector<uint8_t> Buf(1 << 20);
  const int Size = ff::avcodec_encode_subtitle(Enc, Buf.data(), static_cast<int>(Buf.size()), &Sub);
  if (Size <= 0 || ff::av_new_packet(Pkt, Size) < 0)
    return false;
  std::memcpy(Pkt->data, Buf.data(), static_cast<size_t>(Size));
  // Packet times are in milliseconds, the 1/1000 base the caller rescales from: a start of 0.2
  // becomes 200.
  Pkt->pts = Pkt->dts = std::llround(Start * 1000);
  Pkt->duration = std::llround((End - Start) * 1000);
  Pkt->flags |= AV_PKT_FLAG_KEY;
  return true;
}

// Black pictures with two subtitles: two lines for [0.2, 2), then the lower
// line alone for [2, 4).
fs::path WriteSubtitledFile(TFixtureFolder& Folder)
{
  TFixtureRecipe R = PlayerRecipe("black", 4.0, 25, false);
  R.Format = "matroska";
  R.Extension = "mkv";
  R.Width = Width;
  R.Height = Height;
  R.SolidYuv = std::array<uint8_t, 3>{16, 128, 128};
  const fs::path Video = Folder.Write(R);
  const fs::path Out = Folder / "subtitled.mkv";

  TInputContext In = OpenMediaInput(Video.string());
  EXPECT_TRUE(In);
  const AVCodec* Codec = ff::avcodec_find_encoder(AV_CODEC_ID_DVD_SUBTITLE);
  EXPECT_NE(Codec, nullptr);
  TCodecContext Enc(ff::avcodec_alloc_context3(Codec));
  Enc->width = Width;
  Enc->height = Height;
  Enc->time_base = AVRational{1, 1000};
  EXPECT_GE(ff::avcodec_open2(Enc.get(), Codec, nullptr), 0);

  AVFormatContext* Oc = nullptr;
  EXPECT_GE(ff::avformat_alloc_output_context2(&Oc, nullptr, "matroska", Out.c_str()), 0);
  TOutputContext Own(Oc);
  AVStream* Vs = ff::avformat_new_stream(Oc, nullptr);
  ff::avcodec_parameters_copy(Vs->codecpar, In->streams[0]->codecpar);
  // A zero tag lets the muxer pick its own instead of carrying over one from the input container.
  Vs->codecpar->codec_tag = 0;
  Vs->time_base = In->streams[0]->time_base;
  AVStream* Ss = ff::avformat_new_stream(Oc, nullptr);
  ff::avcodec_parameters_from_context(Ss->codecpar, Enc.get());
  Ss->time_base = AVRational{1, 1000};
  EXPECT_GE(ff::avio_open(&Oc->pb, Out.c_str(), AVIO_FLAG_WRITE), 0);
  EXPECT_GE(ff::avformat_write_header(Oc, nullptr), 0);

  TPacketPtr Pkt(ff::av_packet_alloc());
  // The line at 180 is in both subtitles and the second starts just as the first ends, so only the
  // line at 40 should vanish.
  const struct {
    std::vector<TLine> Lines;
    double Start, End;
  } Subs[] = {{{{40}, {180}}, 0.2, 2.0}, {{{180}}, 2.0, 4.0}};
  for (const auto& S : Subs) {
    EXPECT_TRUE(EncodeSubtitle(Enc.get(), S.Lines, S.Start, S.End, Pkt.get()));
    Pkt->stream_index = Ss->index;
    // Writing the header may have changed the stream's time base, so the packet is rescaled to the
    // one now in force.
    ff::av_packet_rescale_ts(Pkt.get(), AVRational{1, 1000}, Ss->time_base);
    EXPECT_GE(ff::av_interleaved_write_frame(Oc, Pkt.get()), 0);
  }
  while (ff::av_read_frame(In.get(), Pkt.get()) >= 0) {
    ff::av_packet_rescale_ts(Pkt.get(), In->streams[0]->time_base, Vs->time_base);
    Pkt->stream_index = Vs->index;
    EXPECT_GE(ff::av_interleaved_write_frame(Oc, Pkt.get()), 0);
  }
  // Writes out packets still held for interleaving, so it must come before the file is closed.
  EXPECT_GE(ff::av_write_trailer(Oc), 0);
  ff::avio_closep(&Oc->pb);
  return Out;
}

bool IsWhite(uint32_t Argb)
{
  return ((Argb >> 16) & 0xFF) > 200 && ((Argb >> 8) & 0xFF) > 200 && (Argb & 0xFF) > 200;
}

bool IsBlack(uint32_t Argb)
{
  return ((Argb >> 16) & 0xFF) < 40 && ((Argb >> 8) & 0xFF) < 40 && (Argb & 0xFF) < 40;
}

} // namespace

// The display is twice the picture: a line at row Y of the picture covers
// rows 2Y .. 2Y + 39 of the display, columns 120 .. 519.
TEST(PlayerSubtitles, AnExpiredSubtitlesLinesLeaveTheScreen)
{
  TWatchdog Dog(120s, "AnExpiredSubtitlesLinesLeaveTheScreen");
  TFixtureFolder Folder;
  TPlayerHarness H;
  const fs::path File = WriteSubtitledFile(Folder);
  ASSERT_TRUE(H.P().Open(File.string(), 0, " -x 640 -y 480")) << H.P().LastError();
  auto Shows = [&](int Upper, int Lower) {
    TPlayerHarness::TPixels Px;
    if (!H.ReadPixels(Px) || Px.Width != 640 || Px.Height != 480)
      return false;
    auto Line = [&](int Y, int Want) {
      // Samples the middle of a line: Y = 40 covers display rows 80 to 119, and this reads row
      // 100.
      const uint32_t P = Px.At(320, 2 * Y + 20);
      return Want ? IsWhite(P) : IsBlack(P);
    };
    // Row 240 lies between the two lines and must stay black, so an all-white display does not
    // pass.
    return Line(40, Upper) && Line(180, Lower) && IsBlack(Px.At(320, 240));
  };
  // Seeing both lines first gives the next wait its meaning: the upper line was there and has
  // gone.
  EXPECT_TRUE(TPlayerHarness::PumpUntil([&] { return Shows(1, 1); }, 30s)) << "both lines of the first subtitle";
  EXPECT_TRUE(TPlayerHarness::PumpUntil([&] { return Shows(0, 1); }, 30s)) << "the second subtitle alone";
  H.P().Stop(true);
}
