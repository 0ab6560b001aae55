// Picture geometry and texture formats of the player's video output: where a
// picture goes inside the display area, the default window size, and which
// SDL texture format carries which FFmpeg pixel format.
#pragma once

#include <SDL2/SDL_blendmode.h>
#include <SDL2/SDL_pixels.h>
#include <SDL2/SDL_rect.h>
#include <SDL2/SDL_surface.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include <cstdint>
#include <vector>

// Rectangle of a Width x Height picture with sample aspect SampleAspect,
// centred in the display area; AspectOverride > 0 forces that display aspect.
SDL_Rect CalculateDisplayRect(int Left, int Top, int DisplayWidth, int DisplayHeight, int PictureWidth,
                              int PictureHeight, AVRational SampleAspect, double AspectOverride = 0.0);

// The window size for a picture when the screen size is ScreenWidth x
// ScreenHeight (0: not set).
void DefaultWindowSize(int ScreenWidth, int ScreenHeight, int PictureWidth, int PictureHeight, AVRational SampleAspect,
                       int& Width, int& Height);

// AspectRatio as the display uses it: below 0 fills the display (its own
// width over height, when known); otherwise max(AspectRatio, 0).
double DisplayAspect(double AspectRatio, int DisplayWidth, int DisplayHeight);

struct TTextureFormatEntry {
  AVPixelFormat Format;
  uint32_t TextureFormat;
};

// FFmpeg pixel format -> SDL texture format, in order of preference; the
// last row is none -> unknown.
extern const TTextureFormatEntry TextureFormatTable[20];

struct TTextureFormat {
  uint32_t TextureFormat = SDL_PIXELFORMAT_UNKNOWN;
  SDL_BlendMode Blend = SDL_BLENDMODE_NONE;
};
TTextureFormat TextureFormatOf(int Format);

// The FFmpeg formats a renderer with these texture formats can show, in the
// renderer's order (formats without a row skipped), ended by AV_PIX_FMT_NONE.
std::vector<int> RendererPixelFormats(const uint32_t* TextureFormats, int Count);

// The formats the video filter graph may hand on: the renderer's, and the
// decoders' usual YUV420P first when the renderer has no texture for it
// (the software renderer): such pictures go through our own scaler into a
// texture of the window's format (see ConvertedTexture).
std::vector<int> DisplayPixelFormats(const uint32_t* TextureFormats, int Count);

// True when a renderer with these texture formats takes SDL format Format
// as it is.
bool RendererTakes(const uint32_t* TextureFormats, int Count, uint32_t Format);

// The texture a picture the renderer cannot take is scaled into: the
// window's own format when the table has a row for it (so that drawing it is
// a plain copy), else ARGB8888; and the FFmpeg format the scaler writes.
struct TConvertedTexture {
  uint32_t TextureFormat = SDL_PIXELFORMAT_ARGB8888;
  AVPixelFormat Format = AV_PIX_FMT_BGRA;
};
TConvertedTexture ConvertedTexture(uint32_t WindowFormat);

// The size such a picture is scaled to: the rectangle it is drawn into, but
// never larger than the picture (enlarging is left to the renderer).
void ConvertedSize(int PictureWidth, int PictureHeight, const SDL_Rect& Rect, int& Width, int& Height);

// The scaler's colour details for a YUV picture, read as the renderer's YUV
// conversion mode would read it (YuvConversionModeOf): the coefficient table
// (SWS_CS_*) and whether the source is full range.
void ScalerColourDetails(AVColorRange Range, AVColorSpace Space, int& ColourSpace, bool& FullRange);

// The YUV conversion mode (SDL_YUV_CONVERSION_*) for a picture.
int YuvConversionModeOf(int Format, AVColorRange Range, AVColorSpace Space);
