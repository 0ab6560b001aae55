// Live preview of a task: the preview window (drawn by the application
// through a factory it registers, so the engine stays free of a GUI
// toolkit), and the owners of the audio preview's ring and wave player.
#pragma once

#include "Classes.h"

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
  // Sized to the bitmap on first use; Caption is the PTS as text.
  virtual void Draw(const TBitmap& ABitmap, const std::string& ACaption) = 0;
  // The user closed the window.
  virtual bool Closed() const = 0;
};
// Makes a stay-on-top tool window with the given client size.
using TPreviewWindowFactory = std::function<std::unique_ptr<TPreviewWindow>(int AWidth, int AHeight)>;
void SetPreviewWindowFactory(TPreviewWindowFactory AFactory);

class TPreviewer : public TObject {
public:
  TPreviewer();
  ~TPreviewer() override; // frees the window on the main thread
  std::string ClassName() const override { return "TPreviewer"; }

  // Unless closed, stores the picture and draws it on the main thread.
  // False once the user has closed the window.
  bool Show(TBitmap* ABitmap, int AFrameNumber, int64_t APTS);

  std::unique_ptr<TPreviewWindow> Window; // created on first drawing
  bool Closed = false;
  TBitmap* Bitmap = nullptr;
  int FrameNumber = 0;
  int64_t PTS = 0; // microseconds

private:
  void Draw(); // main thread
};

class TCustomFFmpeg;
// Pull routine of the wave player (refill thread): fills Buffer with Length
// bytes of preview audio of the task given as UserData.
void AudioPreviewPull(void* UserData, uint8_t* Buffer, int Length);
// Opens the wave player for the frame's parameters; false on failure.
struct AVFrame;
bool OpenAudioPreview(TCustomFFmpeg* Task, const AVFrame* Frame);
// Resamples the frame for the preview: Data/Size receive the bytes; 0 or a
// negative code.
int ResampleAudioPreview(TCustomFFmpeg* Task, const AVFrame* Frame, const uint8_t** Data, int* Size);
