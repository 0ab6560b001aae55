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

// The YUV conversion mode (SDL_YUV_CONVERSION_*) for a picture.
int YuvConversionModeOf(int Format, AVColorRange Range, AVColorSpace Space);
