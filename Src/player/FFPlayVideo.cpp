// The player's video output: the refresh step of the play thread, the SDL
// window on the host and its renderer, texture uploads, the picture queue
// with the application's hooks, and the audio visualisation.
#include "FFPlay.h"

#include "FFUTF8.h"
#include "PlayerDisplay.h"
#include "PlayerHostDrops.h"
#include "PlayerVisual.h"
#include "SDLLoader.h"

#include <cmath>
#include <cstring>
#include <thread>

namespace {

// SDL functions are reached through pointers that may be null, so an error raised before
// SDL_GetError was found yields an empty text instead of a call through a null pointer.
const char* SdlErrorText() { return sdl::SDL_GetError ? sdl::SDL_GetError() : ""; }

// Zeroes the areas an uploaded subtitle drew into the subtitle texture (its
// rectangles were clamped to the texture when they were uploaded).
void ClearSubtitleRects(SDL_Texture* Texture, const TQueuedFrame* Sp)
{
  if (!Texture)
    return;
  for (unsigned I = 0; I < Sp->Sub.num_rects; ++I) {
    const AVSubtitleRect* R = Sp->Sub.rects[I];
    if (R->w <= 0 || R->h <= 0)
      continue;
    SDL_Rect Area{R->x, R->y, R->w, R->h};
    uint8_t* Pixels = nullptr;
    int Pitch = 0;
    // SDL_LockTexture returns 0 on success, so a nonzero result skips this rectangle. Pixels then
    // points at the rectangle's top left corner while Pitch spans a texture row, which is why the
    // rows are cleared one by one: a 100 pixel wide area clears 400 bytes per row.
    if (sdl::SDL_LockTexture(Texture, &Area, reinterpret_cast<void**>(&Pixels), &Pitch))
      continue;
    for (int Y = 0; Y < R->h; ++Y, Pixels += Pitch)
      std::memset(Pixels, 0, static_cast<size_t>(R->w) * 4);
    sdl::SDL_UnlockTexture(Texture);
  }
}

} // namespace

// ---------------------------------------------------------------------------
// Refresh (play thread, under the player lock)

void TCustomPlayer::VideoRefresh(TStreamState* Is, double& RemainingTime)
{
  // ForceRefresh is left set on this path, so a redraw asked for while the handle changes is still
  // pending at the next call.
  if (FChangingHandle)
    return;
  // Settle latches the flag for the rest of this call: once it has been seen set, unpaused
  // pictures that have a successor are dropped, even if the flag is cleared meanwhile.
  bool Settle = Is->SeekSettling;
  if (!Is->Paused && MasterSyncType(Is) == AV_SYNC_EXTERNAL_CLOCK && Is->Realtime)
    CheckExternalClockSpeed(Is);
  const bool Display = !FOptions.DisplayDisable;
  if (Display && Is->ShowMode != SHOW_MODE_VIDEO && Is->AudioSt) {
    const double Time = RelativeTimeSeconds();
    const double Interval = FOptions.RdftInterval();
    if (Is->ForceRefresh || Is->LastVisTime + Interval < Time) {
      VideoDisplay(Is);
      Is->LastVisTime = Time;
    }
    // Shortens the caller's sleep to the moment the next visualisation step is due. With
    // LastVisTime 10.00, an interval of 0.02 and Time 10.005, nothing is drawn and RemainingTime
    // is at most 0.015.
    RemainingTime = std::min(RemainingTime, Is->LastVisTime + Interval - Time);
  }
  if (Is->VideoSt) {
    // Each pass judges the next queued picture: continue discards it and tries the one after,
    // break ends the search with a picture shown, one not yet due, or an empty queue.
    for (;;) {
      Settle = Settle || Is->SeekSettling;
      if (Is->Pictq.Remaining() == 0) {
        // The video thread waits for the renderer's formats before its
        // first picture: make the renderer now.
        if (Display && Is->ForceRefresh && !FRenderer)
          VideoDisplay(Is);
        break;
      }
      TQueuedFrame* LastVp = Is->Pictq.PeekLast();
      TQueuedFrame* Vp = Is->Pictq.Peek();
      // Decoded before a seek: never shown, nor does it take the place of
      // the picture on display, which a redraw (paused, until the seek's
      // picture comes) shows again.
      if (Vp->Serial != Is->Videoq.Serial) {
        Is->Pictq.PassOver();
        continue;
      }
      // Skipped before any timing is done, so pictures passed over by KeyFrameOnly move neither
      // FrameTimer nor the video clock.
      const bool NotKey = KeyFrameOnly && Vp->Frame && !(Vp->Frame->flags & AV_FRAME_FLAG_KEY);
      if (NotKey) {
        Is->Pictq.Next();
        continue;
      }
      // A new serial means a seek lies between the two pictures. Restarting the timer keeps the
      // time spent on the seek from counting as lateness.
      if (LastVp->Serial != Vp->Serial)
        Is->FrameTimer = RelativeTimeSeconds();
      // Paused, the picture on display stays; the first one a seek brings
      // (a new serial) replaces it.
      if (Is->Paused && Is->OpenPausedCountdown == 0 && Is->Pictq.RIndexShown && LastVp->Serial == Vp->Serial) {
        // The clock (and so the position) keeps the time of the picture on
        // display, not of the one after it.
        std::lock_guard L(Is->Pictq.Mutex);
        if (!std::isnan(LastVp->Pts))
          UpdateVideoPTS(Is, LastVp->Pts, LastVp->Serial);
        break;
      }
      // LastDuration is how long the picture on display should last by the timestamps;
      // ComputeTargetDelay turns it into the delay used here to follow the master clock.
      const double LastDuration = QueuedFrameDuration(Is, LastVp, Vp);
      const double Delay = ComputeTargetDelay(LastDuration, Is);
      const double Time = RelativeTimeSeconds();
      // Not due yet. With FrameTimer 20.00, Delay 0.04 and Time 20.03, the picture stays queued
      // and RemainingTime becomes at most 0.01.
      if (Time < Is->FrameTimer + Delay) {
        RemainingTime = std::min(Is->FrameTimer + Delay - Time, RemainingTime);
        break;
      }
      // The timer moves by the delay, not to the present time, so a refresh that comes 3 ms late
      // does not push back the pictures after it. If it lags by more than AV_SYNC_THRESHOLD_MAX it
      // is set to now, or a long run of pictures would be rushed through to catch up.
      Is->FrameTimer += Delay;
      if (Delay > 0 && Time - Is->FrameTimer > AV_SYNC_THRESHOLD_MAX)
        Is->FrameTimer = Time;
      {
        std::lock_guard L(Is->Pictq.Mutex);
        if (!std::isnan(Vp->Pts))
          UpdateVideoPTS(Is, Vp->Pts, Vp->Serial);
      }
      // Dropping needs a successor in the queue, so the last queued picture is shown however late
      // it is.
      if (Is->Pictq.Remaining() > 1) {
        TQueuedFrame* NextVp = Is->Pictq.PeekNext();
        const double Duration = QueuedFrameDuration(Is, Vp, NextVp);
        // A positive FrameDrop drops late pictures under each sync type, a negative one only while
        // video is not the master, and zero none; Settle drops regardless. With FrameTimer 20.04
        // and Duration 0.04, a picture counts as late once Time passes 20.08.
        const int FrameDrop = FOptions.FrameDrop;
        // Paused, the first picture after a seek is the one to show, however
        // late the refresh comes.
        if (!Is->Paused &&
            (Settle || ((FrameDrop > 0 || (FrameDrop && MasterSyncType(Is) != AV_SYNC_VIDEO_MASTER)) &&
                        Time > Is->FrameTimer + Duration && !Is->CaptureDevice))) {
          Is->FrameDropsLate++;
          Is->Pictq.Next();
          continue;
        }
      }
      if (Is->SubtitleSt) {
        // Retires subtitles from the front of the queue: those of an older serial, those past
        // their own end, and those whose successor has started. Display times are milliseconds
        // relative to Pts, so Pts 12.0 with an end of 2500 goes once the video clock passes 14.5.
        while (Is->Subpq.Remaining() > 0) {
          TQueuedFrame* Sp = Is->Subpq.Peek();
          TQueuedFrame* Sp2 = Is->Subpq.Remaining() > 1 ? Is->Subpq.PeekNext() : nullptr;
          const double VideoPts = Is->Vidclk.Values().Pts;
          if (Sp->Serial != Is->Subtitleq.Serial || VideoPts > Sp->Pts + Sp->Sub.end_display_time / 1000.0 ||
              (Sp2 && VideoPts > Sp2->Pts + Sp2->Sub.start_display_time / 1000.0)) {
            // Its lines would otherwise stay under the next subtitle's.
            if (Sp->Uploaded)
              ClearSubtitleRects(Is->SubTexture, Sp);
            Is->Subpq.Next();
          } else {
            break;
          }
        }
      }
      // This makes Vp the picture on display, the one VideoImageDisplay fetches with PeekLast. It
      // has to come before the drawing below, which ForceRefresh then lets through.
      Is->Pictq.Next();
      // Cleared before the pause is made, so the request holds for a single picture.
      if (Is->PauseAfterShow && !Is->Paused) {
        Is->PauseAfterShow = 0;
        bool Paused = false;
        ToggleStreamPause(OpenCount(), true, Paused);
      }
      Is->ForceRefresh = true;
      break;
    }
    if (Is->Pictq.RIndexShown) {
      // A seek's stage ends once a picture of its own serial is on display,
      // not with the picture shown before it; a newer request keeps its own.
      int Stage = Is->SeekStage;
      // The exchange clears only the stage value read just above. If another thread stores a new
      // stage in between, the exchange fails and the new stage stays.
      if (Stage != 0 && !Is->SeekReq && Is->Pictq.PeekLast()->Serial == Is->Videoq.Serial)
        Is->SeekStage.compare_exchange_strong(Stage, 0);
      // Shown before the video thread counted it: the paused state of the
      // open is reported here, once, or it would never be.
      if (Is->OpenPausedCountdown.exchange(0) == 1)
        SetPlayState(psPause);
    }
    if (Display && Is->ForceRefresh && Is->ShowMode == SHOW_MODE_VIDEO && Is->Pictq.RIndexShown)
      VideoDisplay(Is);
  }
  PositionTick();
  Is->ForceRefresh = false;
}

// ---------------------------------------------------------------------------
// Window and renderer (play thread)

void TCustomPlayer::VideoDisplay(TStreamState* Is)
{
  // The lock is tried, not waited for: if another thread is busy with the renderer, this draw is
  // skipped and the play thread goes on.
  if (FChangingHandle || !FRendererLock.TryEnter())
    return;
  // TryEnter gives no guard object, so this one releases the lock on each return below.
  struct TLeave {
    TMyCriticalSection& L;
    ~TLeave() { L.Leave(); }
  } Leave{FRendererLock};
  if (!FWindow || !FRenderer) {
    if (VideoOpen(Is) < 0)
      return;
  } else if (!FSdlOwnsWindow) {
    // The host's window may have a new size (resize notice).
    int W = 0, H = 0;
    sdl::SDL_GetWindowSize(FWindow, &W, &H);
    if (Is->Width > 0 && Is->Height > 0 && (W != Is->Width || H != Is->Height)) {
      sdl::SDL_SetWindowSize(FWindow, Is->Width, Is->Height);
      DestroyTextures(Is);
      // The native path of VideoImageDisplay trusts Uploaded alone. Without this reset, a redraw
      // of the same picture, as when paused, would copy from the texture just destroyed.
      if (TQueuedFrame* Last = Is->Pictq.LastUploaded.load())
        Last->Uploaded = false;
    }
  }
  sdl::SDL_SetRenderDrawColor(FRenderer, 0, 0, 0, 255);
  if (Is->AudioSt && Is->ShowMode != SHOW_MODE_VIDEO) {
    sdl::SDL_RenderClear(FRenderer);
    VideoAudioDisplay(Is);
  } else if (Is->VideoSt) {
    VideoImageDisplay(Is);
  } else {
    sdl::SDL_RenderClear(FRenderer);
  }
  std::lock_guard Draw(FDrawLock);
  sdl::SDL_RenderPresent(FRenderer);
}

// Gets a window and renderer ready and records their size in Is. ScreenWidth and ScreenHeight win
// when they are at least 1, otherwise the size kept by SetDefaultWindowSize is used; for a host
// window CreateWindowAndRenderer replaces both with the window's real size. Returns -1 without
// closing the stream while the handle changes or the host is detached, but a failed creation also
// requests a close.
int TCustomPlayer::VideoOpen(TStreamState* Is)
{
  if (FChangingHandle || FHostDetached)
    return -1;
  // VideoDisplay already holds this lock when it calls here, so the lock must be one that the same
  // thread can enter twice.
  std::lock_guard L(FRendererLock);
  // A release that was put off is carried out here, on the thread about to create the new window.
  // The exchange takes the request so that it is served once.
  if (FRendererReleasePending.exchange(false))
    DestroyWindowAndRenderer();
  int W = ScreenWidth >= 1 ? ScreenWidth.load() : FDefaultWidth.load();
  int H = ScreenHeight >= 1 ? ScreenHeight.load() : FDefaultHeight.load();
  if (!CreateWindowAndRenderer(W, H)) {
    // The callers still hold the state: close through the play loop.
    RequestClose(Is);
    return -1;
  }
  Is->Width = W;
  Is->Height = H;
  return 0;
}

// Width and Height go in as the wanted size and come out as the real one when the window belongs
// to the host. An existing window is kept, and an existing renderer with it; only what is missing
// gets made. On failure the error is reported and no window is left behind.
bool TCustomPlayer::CreateWindowAndRenderer(int& Width, int& Height)
{
  if (FWindow) {
    if (FSdlOwnsWindow)
      sdl::SDL_SetWindowSize(FWindow, Width, Height);
    else
      sdl::SDL_GetWindowSize(FWindow, &Width, &Height);
    if (FRenderer)
      return true;
  }
  // SDL takes the host's drop declaration away when it attaches, and again
  // while it makes the renderer: it is put back once both are done.
  const THostDropDeclaration Drops(FWindow && FSdlOwnsWindow ? 0 : FHost.load());
  if (!FWindow) {
    // Dropped files stay with the host.
    for (uint32_t Type : {SDL_DROPFILE, SDL_DROPTEXT, SDL_DROPBEGIN, SDL_DROPCOMPLETE})
      sdl::SDL_EventState(Type, SDL_DISABLE);
    // Creating and destroying windows is done under the loader's WindowLock throughout this code,
    // so players on different threads do not do it at the same time.
    std::lock_guard Windows(SDLLoader().WindowLock());
    if (const uintptr_t Host = FHost) {
      FWindow = sdl::SDL_CreateWindowFrom(reinterpret_cast<const void*>(Host));
      if (FWindow) {
        FSdlOwnsWindow = false;
        sdl::SDL_GetWindowSize(FWindow, &Width, &Height);
      }
    } else {
      const std::string Title = "Trimweld player - " + FileName();
      FWindow = sdl::SDL_CreateWindow(Title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, Width, Height,
                                      SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_INPUT_FOCUS |
                                          SDL_WINDOW_ALLOW_HIGHDPI |
                                          (FOptions.FullScreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0));
      // The flag decides later whether a window is resized to suit the player or its size is taken
      // from the host, and whether ReleaseRenderer destroys it.
      FSdlOwnsWindow = FWindow != nullptr;
    }
  }
  if (!FWindow) {
    ReportError(FormatText("Could not create SDL window: %s", SdlErrorText()), true);
    return false;
  }
  SdlWindowID = sdl::SDL_GetWindowID(FWindow);
  // SDL reads this hint when a texture is created, so it has to be set before the first
  // ReallocTexture.
  sdl::SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
  FRenderer = sdl::SDL_CreateRenderer(FWindow, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
  if (!FRenderer) {
    LogWorker().LogFmt(this, llWarning, "Failed to initialize a hardware accelerated renderer: %s", SdlErrorText());
    // Without flags SDL may choose any driver it has, the software one included.
    FRenderer = sdl::SDL_CreateRenderer(FWindow, -1, 0);
  }
  Drops.Restore(FWindow);
  if (!FRenderer) {
    ReportError(FormatText("Could not create SDL renderer: %s", SdlErrorText()), true);
    // A window without a renderer is of no use, so all window state is reset and the next attempt
    // starts from nothing.
    std::lock_guard Windows(SDLLoader().WindowLock());
    sdl::SDL_DestroyWindow(FWindow);
    FWindow = nullptr;
    FSdlOwnsWindow = false;
    SdlWindowID = 0;
    return false;
  }
  const bool HaveInfo = sdl::SDL_GetRendererInfo(FRenderer, &FRendererInfo) == 0;
  if (HaveInfo) {
    LogWorker().LogFmt(this, llInfo, "Current render driver: %s, max width: %d, max height: %d, formats: %d -> %s",
                       FRendererInfo.name, FRendererInfo.max_texture_width, FRendererInfo.max_texture_height,
                       static_cast<int>(FRendererInfo.num_texture_formats),
                       TSDLLoader::TextureFormatNames(FRendererInfo).c_str());
  }
  // SoftwareRenderer follows the driver hint, not the driver SDL picked; VideoImageDisplay looks
  // at the flags in FRendererInfo for the actual one.
  const char* Hint = sdl::SDL_GetHint(SDL_HINT_RENDER_DRIVER);
  FRenderDriverHint = Hint ? Hint : "";
  SoftwareRenderer = FRenderDriverHint == "software";
  // The count last: the video thread takes the formats and the software
  // flag once it is known.
  if (HaveInfo && FRendererInfo.num_texture_formats) {
    SetPixelFormats(
        DisplayPixelFormats(FRendererInfo.texture_formats, static_cast<int>(FRendererInfo.num_texture_formats)));
    {
      // The count is stored under the lock that PrepareFrameFormats waits with, so it cannot
      // change between the waiter's test and its sleep, which would lose the wake-up.
      std::lock_guard L(FFormatsLock);
      FRendererFormatCount = static_cast<int>(FRendererInfo.num_texture_formats);
    }
    FFormatsKnown.notify_all();
  }
  return true;
}

// Nulls the pointers so that ReallocTexture makes new textures. The Uploaded flags of queued
// pictures are not touched; a caller that keeps showing a picture has to reset its flag, as
// VideoDisplay does.
void TCustomPlayer::DestroyTextures(TStreamState* Is)
{
  for (SDL_Texture** T : {&Is->VisTexture, &Is->SubTexture, &Is->VidTexture})
    if (*T) {
      sdl::SDL_DestroyTexture(*T);
      *T = nullptr;
    }
}

// Both callers here hold FRendererLock; this method does not take it itself. The format count
// drops to zero before the renderer goes, so the video thread does not take it for a ready one,
// and the renderer is destroyed before its window.
void TCustomPlayer::DestroyWindowAndRenderer()
{
  FRendererReleasePending = false;
  if (FRenderer) {
    FRendererFormatCount = 0;
    sdl::SDL_DestroyRenderer(FRenderer);
    FRenderer = nullptr;
  }
  if (FWindow) {
    std::lock_guard Windows(SDLLoader().WindowLock());
    sdl::SDL_DestroyWindow(FWindow);
    FWindow = nullptr;
  }
  FSdlOwnsWindow = false;
  SdlWindowID = 0;
}

// Gives up the renderer and, in the cases below, the window too. With Clear the window is painted
// black first, so the last picture does not stay on a host window that is kept.
void TCustomPlayer::ReleaseRenderer(bool Clear)
{
  std::lock_guard L(FRendererLock);
  if (FRenderer) {
    FRendererFormatCount = 0;
    if (Clear) {
      sdl::SDL_SetRenderDrawColor(FRenderer, 0, 0, 0, 255);
      sdl::SDL_RenderClear(FRenderer);
      std::lock_guard Draw(FDrawLock);
      sdl::SDL_RenderPresent(FRenderer);
    }
    sdl::SDL_DestroyRenderer(FRenderer);
    FRenderer = nullptr;
  }
  // The next open makes a new renderer on its own play thread; a window of
  // the software renderer goes with it.
  if (FWindow && (FRenderDriverHint == "software" || FSdlOwnsWindow))
    DestroyWindowAndRenderer();
  FRendererReleasePending = false;
}

// Run before pictures are prepared, to wait until the play thread has made a renderer and its
// formats are known. The wait lasts about a second at most (100 slices of 10 ms). If it ends
// without formats, FFormatsWaitedOut lets later calls return at once.
void TCustomPlayer::PrepareFrameFormats(TStreamState* Is)
{
  if (FRendererFormatCount > 0 || FFormatsWaitedOut)
    return;
  // With an empty picture queue VideoRefresh makes the renderer only when ForceRefresh is set, so
  // the flag must precede the request.
  Is->ForceRefresh = true;
  RequestRefresh(Is);
  // Woken as soon as the play thread has the formats; an abort is seen
  // within a slice.
  std::unique_lock L(FFormatsLock);
  for (int I = 0; I < 100 && FRendererFormatCount == 0 && !Is->AbortRequest; ++I)
    FFormatsKnown.wait_for(L, std::chrono::milliseconds(10), [this] { return FRendererFormatCount > 0; });
  if (FRendererFormatCount == 0)
    FFormatsWaitedOut = true;
}

void TCustomPlayer::SetDefaultWindowSize(int Width, int Height, AVRational Sar)
{
  int W = 0, H = 0;
  DefaultWindowSize(ScreenWidth, ScreenHeight, Width, Height, Sar, W, H);
  FDefaultWidth = W;
  FDefaultHeight = H;
}

// ---------------------------------------------------------------------------
// Pictures

int TCustomPlayer::ReallocTexture(SDL_Texture** Texture, uint32_t NewFormat, int NewWidth, int NewHeight,
                                  SDL_BlendMode Blend, bool Clear)
{
  uint32_t Format = 0;
  int Access = 0, W = 0, H = 0;
  // A texture of the same size and format is kept with its contents; a failed query counts as a
  // mismatch. Blend and Clear take effect only on creation, which is why old subtitle areas have
  // to be wiped by ClearSubtitleRects.
  if (!*Texture || sdl::SDL_QueryTexture(*Texture, &Format, &Access, &W, &H) < 0 || NewWidth != W ||
      NewHeight != H || NewFormat != Format) {
    if (*Texture)
      sdl::SDL_DestroyTexture(*Texture);
    *Texture = sdl::SDL_CreateTexture(FRenderer, NewFormat, SDL_TEXTUREACCESS_STREAMING, NewWidth, NewHeight);
    if (!*Texture)
      return -1;
    if (sdl::SDL_SetTextureBlendMode(*Texture, Blend) < 0)
      return -1;
    if (Clear) {
      void* Pixels = nullptr;
      int Pitch = 0;
      if (sdl::SDL_LockTexture(*Texture, nullptr, &Pixels, &Pitch) < 0)
        return -1;
      std::memset(Pixels, 0, static_cast<size_t>(Pitch) * NewHeight);
      sdl::SDL_UnlockTexture(*Texture);
    }
    LogWorker().LogFmt(this, llInfo, "Created %dx%d texture with %s.", NewWidth, NewHeight,
                       sdl::SDL_GetPixelFormatName(NewFormat));
  }
  return 0;
}

// Copies the frame into a texture of its own format, without scaling. Bottom-up frames land upside
// down in the texture, and the caller sets FlipV to turn them when drawing.
int TCustomPlayer::UploadTexture(SDL_Texture** Tex, AVFrame* Frame)
{
  TTextureFormat T = TextureFormatOf(Frame->format);
  if (T.TextureFormat == SDL_PIXELFORMAT_UNKNOWN)
    T.TextureFormat = SDL_PIXELFORMAT_ARGB8888;
  if (ReallocTexture(Tex, T.TextureFormat, Frame->width, Frame->height, T.Blend, false) < 0)
    return -1;
  if (T.TextureFormat == SDL_PIXELFORMAT_IYUV) {
    const int* L = Frame->linesize;
    if (L[0] > 0 && L[1] > 0 && L[2] > 0)
      return sdl::SDL_UpdateYUVTexture(*Tex, nullptr, Frame->data[0], L[0], Frame->data[1], L[1], Frame->data[2], L[2]);
    if (L[0] < 0 && L[1] < 0 && L[2] < 0) {
      // With a negative linesize data points at the top row, which lies last in memory, but SDL
      // wants the lowest address and a positive pitch. For 1080 rows at -1920 the start moves back
      // by 1920 * 1079 bytes and the pitch becomes 1920. Chroma rows round up, so 1081 luma rows
      // have 541.
      const int ChromaRows = (Frame->height + 1) / 2;
      return sdl::SDL_UpdateYUVTexture(*Tex, nullptr, Frame->data[0] + L[0] * (Frame->height - 1), -L[0],
                                       Frame->data[1] + L[1] * (ChromaRows - 1), -L[1],
                                       Frame->data[2] + L[2] * (ChromaRows - 1), -L[2]);
    }
    LogWorker().Log(this, llError, "Mixed negative and positive linesizes are not supported.");
    return -1;
  }
  if (Frame->linesize[0] < 0)
    return sdl::SDL_UpdateTexture(*Tex, nullptr, Frame->data[0] + Frame->linesize[0] * (Frame->height - 1),
                                  -Frame->linesize[0]);
  return sdl::SDL_UpdateTexture(*Tex, nullptr, Frame->data[0], Frame->linesize[0]);
}

// Scales and converts the frame straight into VidTexture at the drawn size. The scaler context is
// kept between pictures and set up again only when a size, a format or a colour detail in
// TVidConvert differs.
int TCustomPlayer::UploadConverted(TStreamState* Is, const AVFrame* Frame, int Width, int Height)
{
  const TConvertedTexture T = ConvertedTexture(sdl::SDL_GetWindowPixelFormat(FWindow));
  if (ReallocTexture(&Is->VidTexture, T.TextureFormat, Width, Height, SDL_BLENDMODE_NONE, false) < 0)
    return -1;
  TStreamState::TVidConvert C;
  C.SrcW = Frame->width;
  C.SrcH = Frame->height;
  C.SrcFormat = Frame->format;
  C.DstW = Width;
  C.DstH = Height;
  C.DstFormat = T.Format;
  ScalerColourDetails(Frame->color_range, Frame->colorspace, C.ColourSpace, C.FullRange);
  if (!Is->VidConvertCtx || !(C == Is->VidConvert)) {
    // The key is blanked first and stored again only after the setup has succeeded, so a failed
    // setup does not leave the old key behind.
    Is->VidConvert = TStreamState::TVidConvert{};
    // sws_getCachedContext reuses or frees the context it is given, so ownership is released to it
    // and the returned context taken over.
    Is->VidConvertCtx.reset(ff::sws_getCachedContext(Is->VidConvertCtx.release(), C.SrcW, C.SrcH,
                                                     static_cast<AVPixelFormat>(C.SrcFormat), C.DstW, C.DstH, T.Format,
                                                     SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!Is->VidConvertCtx) {
      LogWorker().Log(this, llError, "Cannot initialize the conversion context");
      return -1;
    }
    // The scaler takes contrast and saturation in 16.16 fixed point, so 1 << 16 means 1.0 and,
    // with brightness 0, the picture is unaltered. The 1 before them asks for full-range output.
    const AVPixFmtDescriptor* D = ff::av_pix_fmt_desc_get(static_cast<AVPixelFormat>(C.SrcFormat));
    // RGB sources have no coefficients to set; the scaler says so and keeps its own.
    if (D && !(D->flags & AV_PIX_FMT_FLAG_RGB))
      ff::sws_setColorspaceDetails(Is->VidConvertCtx.get(), ff::sws_getCoefficients(C.ColourSpace), C.FullRange ? 1 : 0,
                                   ff::sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    Is->VidConvert = C;
  }
  // The scaler reads arrays of up to four planes; SDL fills in the first entry only, and the
  // others stay zero.
  uint8_t* Pixels[4] = {};
  int Pitch[4] = {};
  if (sdl::SDL_LockTexture(Is->VidTexture, nullptr, reinterpret_cast<void**>(Pixels), Pitch) < 0)
    return -1;
  ff::sws_scale(Is->VidConvertCtx.get(), Frame->data, Frame->linesize, 0, Frame->height, Pixels, Pitch);
  sdl::SDL_UnlockTexture(Is->VidTexture);
  return 0;
}

// Picks the YUV matrix and range for the given frame, or automatic for null. SDL holds this
// setting for the whole process, so VideoImageDisplay goes back to automatic after drawing and
// when an upload fails. The function is optional in the loaded SDL.
void TCustomPlayer::SetYuvConversionMode(const AVFrame* Frame)
{
  if (!sdl::SDL_SetYUVConversionMode)
    return;
  const int Mode = Frame ? YuvConversionModeOf(Frame->format, Frame->color_range, Frame->colorspace)
                         : SDL_YUV_CONVERSION_AUTOMATIC;
  sdl::SDL_SetYUVConversionMode(static_cast<SDL_YUV_CONVERSION_MODE>(Mode));
}

// Fills with the renderer's current draw colour. Empty sizes are skipped, so ClearAround can pass
// bars that do not exist.
void TCustomPlayer::FillRectangle(int X, int Y, int W, int H)
{
  if (!W || !H)
    return;
  SDL_Rect R{X, Y, W, H};
  sdl::SDL_RenderFillRect(FRenderer, &R);
}

// Tells whether the front subtitle is to be drawn over Vp, and uploads it the first time it is.
// The start is compared with the picture's own Pts: a subtitle at 12.0 with a start of 500 ms
// appears from 12.5 on. A failed setup leaves Uploaded false, so the next draw tries again.
void TCustomPlayer::SubtitleDisplay(TStreamState* Is, TQueuedFrame* Vp, bool& HasSub)
{
  HasSub = false;
  if (!Is->SubtitleSt || Is->Subpq.Remaining() <= 0)
    return;
  TQueuedFrame* Sp = Is->Subpq.Peek();
  if (Vp->Pts < Sp->Pts + Sp->Sub.start_display_time / 1000.0)
    return;
  if (!Sp->Uploaded) {
    // A subtitle that brings no canvas size is laid out on the size of the picture.
    if (!Sp->Width || !Sp->Height) {
      Sp->Width = Vp->Width;
      Sp->Height = Vp->Height;
    }
    if (ReallocTexture(&Is->SubTexture, SDL_PIXELFORMAT_ARGB8888, Sp->Width, Sp->Height, SDL_BLENDMODE_BLEND, true) <
        0)
      return;
    for (unsigned I = 0; I < Sp->Sub.num_rects; ++I) {
      AVSubtitleRect* R = Sp->Sub.rects[I];
      // The clamped values are written back to the rectangle, so ClearSubtitleRects later wipes
      // the same area. Position comes before size: on a 720 wide canvas x 700 with w 50 becomes w
      // 20.
      R->x = std::clamp(R->x, 0, Sp->Width);
      R->y = std::clamp(R->y, 0, Sp->Height);
      R->w = std::clamp(R->w, 0, Sp->Width - R->x);
      R->h = std::clamp(R->h, 0, Sp->Height - R->y);
      if (!R->w || !R->h)
        continue;
      // Source and target sizes are equal, so this only expands the palette. BGRA names the byte
      // order in memory, which is SDL's ARGB8888 on a little-endian machine.
      Is->SubConvertCtx.reset(ff::sws_getCachedContext(Is->SubConvertCtx.release(), R->w, R->h, AV_PIX_FMT_PAL8, R->w,
                                                       R->h, AV_PIX_FMT_BGRA, 0, nullptr, nullptr, nullptr));
      if (!Is->SubConvertCtx) {
        LogWorker().Log(this, llFatal, "Cannot initialize the conversion context");
        return;
      }
      SDL_Rect Area{R->x, R->y, R->w, R->h};
      uint8_t* Pixels[4] = {};
      int Pitch[4] = {};
      if (!sdl::SDL_LockTexture(Is->SubTexture, &Area, reinterpret_cast<void**>(Pixels), Pitch)) {
        ff::sws_scale(Is->SubConvertCtx.get(), R->data, R->linesize, 0, R->h, Pixels, Pitch);
        sdl::SDL_UnlockTexture(Is->SubTexture);
      }
    }
    Sp->Uploaded = true;
  }
  HasSub = true;
}

// Paints the four bars around the picture and leaves its area alone. For a 1280x720 output and a
// picture 960 wide at x 160, the top and bottom bars are empty and the side bars are 160 wide
// each. If the output size is unknown or the picture reaches outside it, everything is cleared.
void TCustomPlayer::ClearAround(const SDL_Rect& Rect)
{
  int W = 0, H = 0;
  if (sdl::SDL_GetRendererOutputSize(FRenderer, &W, &H) < 0 || Rect.x < 0 || Rect.y < 0 || Rect.x + Rect.w > W ||
      Rect.y + Rect.h > H) {
    sdl::SDL_RenderClear(FRenderer);
    return;
  }
  FillRectangle(0, 0, W, Rect.y);
  FillRectangle(0, Rect.y + Rect.h, W, H - Rect.y - Rect.h);
  FillRectangle(0, Rect.y, Rect.x, Rect.h);
  FillRectangle(Rect.x + Rect.w, Rect.y, W - Rect.x - Rect.w, Rect.h);
}

// Draws the picture on display with its subtitle. Pixels are uploaded once per picture and reused
// for redraws, either in the frame's own format or, where the renderer does not take that, through
// UploadConverted. Relies on VideoDisplay having set the draw colour to black.
void TCustomPlayer::VideoImageDisplay(TStreamState* Is)
{
  // The background goes first; where an opaque picture covers it, the
  // software renderer is spared clearing what the picture overwrites.
  bool Cleared = false;
  auto Clear = [&] {
    if (!Cleared)
      sdl::SDL_RenderClear(FRenderer);
    Cleared = true;
  };
  // Before the first picture is shown, that entry is the video thread's.
  if (!Is->Pictq.RIndexShown)
    return Clear();
  TQueuedFrame* Vp = Is->Pictq.PeekLast();
  if (!Vp->Width || !Vp->Height)
    return Clear();
  bool HasSub = false;
  SubtitleDisplay(Is, Vp, HasSub);
  const SDL_Rect Rect = CalculateDisplayRect(Is->Xleft, Is->Ytop, Is->Width, Is->Height, Vp->Width, Vp->Height, Vp->Sar,
                                             DisplayAspect(FAspectRatio, Is->Width, Is->Height));
  bool Opaque = false;
  {
    // QueuePicture fills an entry under the same lock, so the frame cannot be replaced while it is
    // being read.
    std::lock_guard L(Vp->FrameLock);
    if (!Vp->Frame || !Vp->Frame->data[0])
      return Clear();
    SetYuvConversionMode(Vp->Frame.get());
    const TTextureFormat Native = TextureFormatOf(Vp->Frame->format);
    if (!RendererTakes(FRendererInfo.texture_formats, static_cast<int>(FRendererInfo.num_texture_formats),
                       Native.TextureFormat)) {
      // Scaled by us straight into the texture, at the size it is drawn: no
      // conversion by SDL at every draw and no copy of a converted picture.
      int W = 0, H = 0;
      ConvertedSize(Vp->Width, Vp->Height, Rect, W, H);
      // A converted picture is tied to its drawn size, so it is converted again when the window
      // changes, for example from 640x360 to 1280x720 while paused.
      if (!Vp->Uploaded || !Is->VidTexture || Is->VidConvert.DstW != W || Is->VidConvert.DstH != H) {
        if (UploadConverted(Is, Vp->Frame.get(), W, H) < 0) {
          SetYuvConversionMode(nullptr);
          return Clear();
        }
        Vp->Uploaded = true;
        // Remembers whose pixels the texture holds, so that VideoDisplay can have them uploaded
        // again after it destroys the textures.
        Is->Pictq.LastUploaded = Vp;
        Vp->FlipV = false; // the scaler reads bottom-up pictures upright
      }
      Opaque = true;
    } else {
      if (!Vp->Uploaded) {
        if (UploadTexture(&Is->VidTexture, Vp->Frame.get()) < 0) {
          SetYuvConversionMode(nullptr);
          return Clear();
        }
        Vp->Uploaded = true;
        Is->Pictq.LastUploaded = Vp;
        Vp->FlipV = Vp->Frame->linesize[0] < 0;
      }
      // A format that blends lets the background show through, so it needs the full clear.
      Opaque = Native.Blend == SDL_BLENDMODE_NONE;
    }
  }
  if (Opaque && (FRendererInfo.flags & SDL_RENDERER_SOFTWARE))
    ClearAround(Rect);
  else
    Clear();
  // Runs between the background and the picture, so whatever the handler draws inside Rect ends up
  // beneath the picture.
  if (OnVideoRender)
    OnVideoRender(this);
  sdl::SDL_RenderCopyEx(FRenderer, Is->VidTexture, nullptr, &Rect, 0, nullptr,
                        Vp->FlipV ? SDL_FLIP_VERTICAL : SDL_FLIP_NONE);
  SetYuvConversionMode(nullptr);
  if (HasSub)
    sdl::SDL_RenderCopy(FRenderer, Is->SubTexture, nullptr, &Rect);
}

void TCustomPlayer::VideoAudioDisplay(TStreamState* Is)
{
  if (Is->Height < 5 || Is->ShowMode == SHOW_MODE_NONE)
    return;
  // The audio callback writes the ring and the chunk state.
  struct TAudioLock {
    SDL_AudioDeviceID Device;
    explicit TAudioLock(SDL_AudioDeviceID D) : Device(D)
    {
      // While the device is locked SDL does not run its callback, so the samples stay put until
      // this method returns. A device of 0 means there is nothing to lock.
      if (Device)
        sdl::SDL_LockAudioDevice(Device);
    }
    ~TAudioLock()
    {
      if (Device)
        sdl::SDL_UnlockAudioDevice(Device);
    }
  } AudioLock(AudioDeviceID);
  const int Bits = SpectrumBits(Is->Height);
  // The transform covers 2 * Freqs samples: Bits 9 gives 256 frequencies from 512 samples.
  const int Freqs = 1 << (Bits - 1);
  const int Channels = std::max(Is->AudioTgt.ChLayout.nb_channels, 1);
  const bool Waves = Is->ShowMode == SHOW_MODE_WAVES;
  int Start;
  // Paused, the previous start is used again, so redraws show the same samples.
  if (Is->Paused) {
    Start = Is->LastIStart;
  } else {
    const int Used = Waves ? Is->Width : 2 * Freqs;
    int64_t Age = 0;
    // Age is the time since the last audio callback, counted in samples: 10 ms at 48000 Hz makes
    // 480. It lets the start follow what is being heard between callbacks.
    if (const int64_t Callback = AudioCallbackTime; Callback)
      Age = (ff::av_gettime_relative() - Callback) * Is->AudioTgt.Freq / 1000000;
    Start = VisualStartIndex(Is->SampleArrayIndex, Channels, Used, Is->AudioWriteBufSize, Age);
    if (Waves)
      Start = FindWaveTrigger(Is->SampleArray.data(), Start, Channels);
    Is->LastIStart = Start;
  }
  if (Waves) {
    sdl::SDL_SetRenderDrawColor(FRenderer, 255, 255, 255, 255);
    DrawWaves(
        Is->SampleArray.data(), Start, Channels, Is->Xleft, Is->Ytop, Is->Width, Is->Height,
        [this](int X, int Y, int W, int H) { FillRectangle(X, Y, W, H); },
        [this](int X, int Y, int W, int H) {
          // The colour is not set back to white, so the waves have to be drawn before this
          // callback is first used.
          sdl::SDL_SetRenderDrawColor(FRenderer, 0, 0, 255, 255);
          FillRectangle(X, Y, W, H);
        });
    return;
  }
  // The texture keeps the columns of earlier calls, and each call renders one more; it is blanked
  // only when it is made anew.
  if (ReallocTexture(&Is->VisTexture, SDL_PIXELFORMAT_ARGB8888, Is->Width, Is->Height, SDL_BLENDMODE_NONE, true) < 0)
    return;
  // At the right edge drawing starts over at the left, overwriting the oldest columns.
  if (Is->Xpos >= Is->Width)
    Is->Xpos = 0;
  const TSpectrumRefs Refs{Is->RdftCtx, Is->RdftFn, Is->RdftBits, Is->RealData, Is->RdftData};
  if (!SpectrumPrepare(Refs, Bits)) {
    LogWorker().Log(this, llError, "Failed to initialize RDFT, switching to waves display");
    // Nothing more is drawn this time; the next visualisation step draws waves.
    Is->ShowMode = SHOW_MODE_WAVES;
    return;
  }
  SDL_Rect Column{Is->Xpos, 0, 1, Is->Height};
  void* Pixels = nullptr;
  int Pitch = 0;
  if (!sdl::SDL_LockTexture(Is->VisTexture, &Column, &Pixels, &Pitch)) {
    SpectrumColumn(Refs, Is->SampleArray.data(), Start, Channels, static_cast<uint8_t*>(Pixels), Pitch, Is->Height);
    sdl::SDL_UnlockTexture(Is->VisTexture);
  }
  sdl::SDL_RenderCopy(FRenderer, Is->VisTexture, nullptr, nullptr);
  // Paused, the position stays, so redraws write the same column again instead of filling the
  // texture with copies.
  if (!Is->Paused)
    Is->Xpos++;
}

// ---------------------------------------------------------------------------
// Picture queue and hooks (video decoding thread)

void TCustomPlayer::DoVideoHook(AVFrame* Frame, double Pts, TStreamState* Is)
{
  if (!VideoHook || !OnVideoHook)
    return;
  // The handler works on a converted RGB copy, and the frame is changed only if it leaves Update
  // true. When a conversion to RGB fails or the handler throws a standard exception, the picture
  // is queued as it was decoded.
  if (!FHookConverter.ToRGB(Frame->data, Frame->linesize, true, Frame->height, Frame->width,
                            static_cast<AVPixelFormat>(Frame->format))) {
    LogWorker().Log(this, llError, FHookConverter.LastError());
    return;
  }
  bool Update = true;
  try {
    OnVideoHook(this, &FHookConverter.Bitmap(), PictureTime(Pts, Is), Update);
  } catch (const std::exception& E) {
    LogWorker().Log(this, llError, std::string("Error occurs OnVideoHook: ") + E.what());
    return;
  }
  if (!Update)
    return;
  // The frame may share its buffers with reference frames of the decoder.
  if (ff::av_frame_make_writable(Frame) < 0)
    return;
  FHookConverter.BitmapToBuffer();
  if (!FHookConverter.FromRGB(Frame->data, Frame->linesize, Frame->height, Frame->width,
                              static_cast<AVPixelFormat>(Frame->format)))
    LogWorker().Log(this, llError, FHookConverter.LastError());
}

void TCustomPlayer::DoFrameHook(AVFrame* Frame, double Pts, TStreamState* Is)
{
  if (!FrameHook || !OnFrameHook)
    return;
  // The handler gets pointers to the frame's own planes and may write to them, so buffers shared
  // with the decoder are copied first.
  if (ff::av_frame_make_writable(Frame) < 0)
    return;
  TAVPicture Picture{};
  for (int I = 0; I < 3; ++I) {
    Picture.data[I] = Frame->data[I];
    Picture.linesize[I] = Frame->linesize[I];
  }
  try {
    OnFrameHook(this, &Picture, static_cast<AVPixelFormat>(Frame->format), Frame->width, Frame->height,
                PictureTime(Pts, Is));
  } catch (const std::exception& E) {
    LogWorker().Log(this, llError, std::string("Error occurs OnFrameHook: ") + E.what());
  }
}

// Runs the hooks, then moves the picture into a free queue entry. The hooks come before the entry
// is taken, so application code runs without FrameLock held. Returns -1 if no entry can be had, in
// which case Frame still holds its picture; on success Frame is left empty.
int TCustomPlayer::QueuePicture(TStreamState* Is, AVFrame* Frame, int Serial, int64_t BytePos, double Duration,
                                double Pts)
{
  DoVideoHook(Frame, Pts, Is);
  DoFrameHook(Frame, Pts, Is);
  TQueuedFrame* Vp = Is->Pictq.PeekWritable();
  if (!Vp)
    return -1;
  {
    std::lock_guard L(Vp->FrameLock);
    Vp->Sar = Frame->sample_aspect_ratio;
    // Entries are reused, and a flag left from the previous picture would make the display draw
    // the old texture.
    Vp->Uploaded = false;
    Vp->Width = Frame->width;
    Vp->Height = Frame->height;
    Vp->Format = Frame->format;
    FrameWidth = Frame->width;
    FrameHeight = Frame->height;
    Vp->Pts = Pts;
    Vp->Duration = Duration;
    Vp->Pos = BytePos;
    Vp->Serial = Serial;
    SetDefaultWindowSize(Vp->Width, Vp->Height, Vp->Sar);
    // Has to stay after the reads above: moving the reference resets Frame, including its size and
    // format.
    ff::av_frame_move_ref(Vp->Frame.get(), Frame);
  }
  // Pushed once the entry is complete, since from here on the play thread may show it.
  Is->Pictq.Push();
  // The refresh sleeps up to its rate between looks; a picture that the
  // display may be waiting for (the first of an open or of a seek, one
  // behind pictures of before a seek) is looked at now.
  if (Is->Pictq.Remaining() == 1 || Is->Paused || Is->SeekStage != 0)
    FEventQueue.Wake();
  Is->PicturesSinceSeek++;
  return 0;
}
