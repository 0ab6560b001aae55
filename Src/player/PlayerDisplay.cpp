/*
 * Works out where a picture goes on the screen and in which pixel format it gets there. The
 * geometry functions fit a picture's aspect into an area, and the default window size comes from
 * the same calculation. The format functions all search one table that pairs FFmpeg formats with
 * SDL texture formats, in either direction. For pictures the renderer cannot take, the last
 * functions choose the texture, size and colour settings for scaling them first. Nothing here
 * keeps state, so results depend on the arguments alone.
 */
#include "PlayerDisplay.h"

#include "FFApi.h"

#include <SDL2/SDL_video.h>
#include <libswscale/swscale.h>

#include <algorithm>
#include <cmath>

namespace {

// Clears the lowest bit, which rounds down: 563 becomes 562.
int64_t MakeEven(int64_t Value) { return Value & ~int64_t(1); }

int64_t ScaleRounded(int64_t Value, int64_t Num, int64_t Den)
{
  return std::llround(static_cast<double>(Value) * static_cast<double>(Num) / static_cast<double>(Den));
}

} // namespace

// Tries the full height first and falls back to the full width if that is too wide. For 1920x1080
// with square pixels in a 1000x1000 area, the width would be 1778, so it becomes 1000; the height
// is 562.5, rounded to 563 and made even as 562, and the picture starts 219 below Top.
SDL_Rect CalculateDisplayRect(int Left, int Top, int DisplayWidth, int DisplayHeight, int PictureWidth,
                              int PictureHeight, AVRational SampleAspect, double AspectOverride)
{
  AVRational Aspect;
  if (AspectOverride > 0) {
    Aspect = ff::av_d2q(AspectOverride, 4096);
  } else {
    AVRational Sar = SampleAspect;
    // A sample aspect of 0 means unknown in FFmpeg, so the pixels are taken as square.
    if (Sar.den == 0 || av_cmp_q(Sar, AVRational{0, 1}) <= 0)
      Sar = AVRational{1, 1};
    Aspect = ff::av_mul_q(Sar, AVRational{PictureWidth, std::max(PictureHeight, 1)});
  }
  // Catches sizes such as a picture width of 0 and keeps the divisions below from dividing by
  // zero.
  if (Aspect.num <= 0 || Aspect.den <= 0)
    Aspect = AVRational{1, 1};
  // 64-bit, so that large sizes times a large numerator cannot overflow.
  int64_t Height = DisplayHeight;
  int64_t Width = MakeEven(ScaleRounded(Height, Aspect.num, Aspect.den));
  if (Width > DisplayWidth) {
    Width = DisplayWidth;
    Height = MakeEven(ScaleRounded(Width, Aspect.den, Aspect.num));
  }
  SDL_Rect R;
  R.x = Left + static_cast<int>((DisplayWidth - Width) / 2);
  R.y = Top + static_cast<int>((DisplayHeight - Height) / 2);
  R.w = static_cast<int>(std::max<int64_t>(Width, 1));
  R.h = static_cast<int>(std::max<int64_t>(Height, 1));
  return R;
}

void DefaultWindowSize(int ScreenWidth, int ScreenHeight, int PictureWidth, int PictureHeight, AVRational SampleAspect,
                       int& Width, int& Height)
{
  int MaxWidth = ScreenWidth > 0 ? ScreenWidth : 32767;
  int MaxHeight = ScreenHeight > 0 ? ScreenHeight : 32767;
  // With no screen size set, the picture's own height is the limit, which gives its natural size:
  // 720x576 with a sample aspect of 16:15 becomes 768x576. If one side is set, the other is
  // practically unlimited.
  if (MaxWidth == 32767 && MaxHeight == 32767)
    MaxHeight = PictureHeight;
  const SDL_Rect R = CalculateDisplayRect(0, 0, MaxWidth, MaxHeight, PictureWidth, PictureHeight, SampleAspect);
  Width = R.w;
  Height = R.h;
}

double DisplayAspect(double AspectRatio, int DisplayWidth, int DisplayHeight)
{
  if (!(AspectRatio >= 0) && DisplayWidth > 0 && DisplayHeight > 0)
    return static_cast<double>(DisplayWidth) / DisplayHeight;
  // A negative ratio with an unknown display size ends as 0, which CalculateDisplayRect takes as
  // no override.
  return std::max(AspectRatio, 0.0);
}

// FFmpeg names 8-bit channels in byte order, SDL's packed names go from the high bits down. On a
// little-endian machine BGRA bytes are therefore ARGB8888, and the names in a row look reversed.
const TTextureFormatEntry TextureFormatTable[20] = {
    {AV_PIX_FMT_YUV420P, SDL_PIXELFORMAT_IYUV},       {AV_PIX_FMT_RGB8, SDL_PIXELFORMAT_RGB332},
    {AV_PIX_FMT_RGB444LE, SDL_PIXELFORMAT_RGB444},    {AV_PIX_FMT_RGB555LE, SDL_PIXELFORMAT_RGB555},
    {AV_PIX_FMT_BGR555LE, SDL_PIXELFORMAT_BGR555},    {AV_PIX_FMT_RGB565LE, SDL_PIXELFORMAT_RGB565},
    {AV_PIX_FMT_BGR565LE, SDL_PIXELFORMAT_BGR565},    {AV_PIX_FMT_RGB24, SDL_PIXELFORMAT_RGB24},
    {AV_PIX_FMT_BGR24, SDL_PIXELFORMAT_BGR24},        {AV_PIX_FMT_BGR0, SDL_PIXELFORMAT_RGB888},
    {AV_PIX_FMT_RGB0, SDL_PIXELFORMAT_BGR888},        {AV_PIX_FMT_0BGR, SDL_PIXELFORMAT_RGBX8888},
    {AV_PIX_FMT_0RGB, SDL_PIXELFORMAT_BGRX8888},      {AV_PIX_FMT_BGRA, SDL_PIXELFORMAT_ARGB8888},
    {AV_PIX_FMT_ABGR, SDL_PIXELFORMAT_RGBA8888},      {AV_PIX_FMT_RGBA, SDL_PIXELFORMAT_ABGR8888},
    {AV_PIX_FMT_ARGB, SDL_PIXELFORMAT_BGRA8888},      {AV_PIX_FMT_YUYV422, SDL_PIXELFORMAT_YUY2},
    {AV_PIX_FMT_UYVY422, SDL_PIXELFORMAT_UYVY},       {AV_PIX_FMT_NONE, SDL_PIXELFORMAT_UNKNOWN},
};

// A format without a row keeps SDL_PIXELFORMAT_UNKNOWN. Blending is switched on only for the four
// formats with an alpha channel.
TTextureFormat TextureFormatOf(int Format)
{
  TTextureFormat Result;
  if (Format == AV_PIX_FMT_ARGB || Format == AV_PIX_FMT_RGBA || Format == AV_PIX_FMT_ABGR ||
      Format == AV_PIX_FMT_BGRA)
    Result.Blend = SDL_BLENDMODE_BLEND;
  for (const TTextureFormatEntry& E : TextureFormatTable)
    if (E.Format != AV_PIX_FMT_NONE && E.Format == Format) {
      Result.TextureFormat = E.TextureFormat;
      break;
    }
  return Result;
}

std::vector<int> RendererPixelFormats(const uint32_t* TextureFormats, int Count)
{
  std::vector<int> List;
  for (int I = 0; I < Count; ++I)
    for (const TTextureFormatEntry& E : TextureFormatTable)
      if (E.Format != AV_PIX_FMT_NONE && E.TextureFormat == TextureFormats[I]) {
        List.push_back(E.Format);
        break;
      }
  List.push_back(AV_PIX_FMT_NONE);
  return List;
}

int YuvConversionModeOf(int Format, AVColorRange Range, AVColorSpace Space)
{
  if (Format == AV_PIX_FMT_YUV420P || Format == AV_PIX_FMT_YUYV422 || Format == AV_PIX_FMT_UYVY422) {
    // Full range is decided before the colour space, as SDL has a single full-range mode.
    if (Range == AVCOL_RANGE_JPEG)
      return SDL_YUV_CONVERSION_JPEG;
    if (Space == AVCOL_SPC_BT709)
      return SDL_YUV_CONVERSION_BT709;
    // Untagged pictures as the scaler reads them, whatever their size.
    if (Space == AVCOL_SPC_BT470BG || Space == AVCOL_SPC_SMPTE170M || Space == AVCOL_SPC_UNSPECIFIED)
      return SDL_YUV_CONVERSION_BT601;
  }
  return SDL_YUV_CONVERSION_AUTOMATIC;
}

std::vector<int> DisplayPixelFormats(const uint32_t* TextureFormats, int Count)
{
  std::vector<int> List = RendererPixelFormats(TextureFormats, Count);
  if (std::find(List.begin(), List.end(), AV_PIX_FMT_YUV420P) == List.end())
    List.insert(List.begin(), AV_PIX_FMT_YUV420P);
  return List;
}

bool RendererTakes(const uint32_t* TextureFormats, int Count, uint32_t Format)
{
  // Unknown is refused first, because TextureFormatOf returns it for formats that have no texture.
  return Format != SDL_PIXELFORMAT_UNKNOWN &&
         std::find(TextureFormats, TextureFormats + Count, Format) != TextureFormats + Count;
}

TConvertedTexture ConvertedTexture(uint32_t WindowFormat)
{
  TConvertedTexture T;
  // BGRA bytes are XRGB8888 with an opaque X: the scaler's fastest output.
  if (WindowFormat == SDL_PIXELFORMAT_RGB888) {
    T.TextureFormat = SDL_PIXELFORMAT_RGB888;
    return T;
  }
  // The scaler writes an opaque alpha; the texture is drawn without blending.
  for (const TTextureFormatEntry& E : TextureFormatTable)
    if (E.Format != AV_PIX_FMT_NONE && E.TextureFormat == WindowFormat && !SDL_ISPIXELFORMAT_FOURCC(WindowFormat)) {
      T.TextureFormat = E.TextureFormat;
      T.Format = E.Format;
      break;
    }
  return T;
}

// Each side is limited on its own: 1920x1080 drawn into 1280x720 is scaled to 1280x720, but stays
// 1920x1080 for a 3840x2160 rectangle. The minimum of 1 keeps the size valid.
void ConvertedSize(int PictureWidth, int PictureHeight, const SDL_Rect& Rect, int& Width, int& Height)
{
  Width = std::max(1, std::min(PictureWidth, Rect.w));
  Height = std::max(1, std::min(PictureHeight, Rect.h));
}

void ScalerColourDetails(AVColorRange Range, AVColorSpace Space, int& ColourSpace, bool& FullRange)
{
  FullRange = Range == AVCOL_RANGE_JPEG;
  // Full range goes with the BT.601 table even for BT.709 pictures, since SDL's JPEG mode uses
  // those coefficients.
  ColourSpace = !FullRange && Space == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_ITU601;
}
