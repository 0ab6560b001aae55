// Live preview of a task: the preview window (drawn by the application
// through a factory it registers, so the engine stays free of a GUI
// toolkit), and the owners of the audio preview's ring and wave player.
#pragma once

#include "Classes.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TBitmap;
class TCircularBuffer;
class TWavePlayer;

// Owners of the audio-preview objects, defined where their units are known.
struct TCircularBufferDelete {
  void operator()(TCircularBuffer* P) const;
};
struct TWavePlayerDelete {
  void operator()(TWavePlayer* P) const;
};

// A preview window; all calls are made on the main thread.
class TPreviewWindow {
public:
  virtual ~TPreviewWindow() = default;
  // Draws the bitmap at the top left; ACaption is the PTS as text.
  virtual void Draw(const TBitmap& ABitmap, const std::string& ACaption) = 0;
  // The user closed the window.
  virtual bool Closed() const = 0;
};
// Makes and shows a stay-on-top tool window with the given client size; the
// application registers it (none: no window preview). Main thread.
using TPreviewWindowFactory = std::function<std::unique_ptr<TPreviewWindow>(int AWidth, int AHeight)>;
void SetPreviewWindowFactory(TPreviewWindowFactory AFactory);

class TPreviewer : public TObject {
public:
  TPreviewer();
  // Frees the window on the main thread: at once there, else handed over
  // without waiting (the caller may hold the task's lock).
  ~TPreviewer() override;
  std::string ClassName() const override { return "TPreviewer"; }

  // Unless closed, stores the picture and draws it on the main thread,
  // waiting for the drawing. False once the user has closed the window.
  bool Show(TBitmap* ABitmap, int AFrameNumber, int64_t APTS);

  std::unique_ptr<TPreviewWindow> Window; // created on first drawing
  std::atomic<bool> Closed{false};
  TBitmap* Bitmap = nullptr;
  int FrameNumber = 0;
  int64_t PTS = 0; // microseconds

private:
  void Draw(); // main thread
};

class TCustomFFmpeg;
// Pull routine of the wave player (refill thread): fills Buffer with Length
// bytes of preview audio of the task given as UserData; silence once the
// task stops, ends, turns the audio preview off, or its ring is aborted or
// drained at the end of data.
void AudioPreviewPull(void* UserData, uint8_t* Buffer, int Length);
// Opens the wave player for the frame's parameters; false on failure.
struct AVFrame;
bool OpenAudioPreview(TCustomFFmpeg* Task, const AVFrame* Frame);
// Resamples the frame for the preview: Data/Size receive the bytes; 0 or a
// negative code.
int ResampleAudioPreview(TCustomFFmpeg* Task, const AVFrame* Frame, const uint8_t** Data, int* Size);
