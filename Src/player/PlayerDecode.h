// The player's decoding threads: the shared decoding step, the video thread
// (early drop, the video filter graph, the picture queue), the audio thread
// (the audio filter graph, the sample queue) and the subtitle thread.
#pragma once

#include "PlayerEngine.h"

// 1 a frame or subtitle, 0 the decoder has ended, -1 aborted, AVERROR(ENOMEM).
int DecoderDecodeFrame(TPlayerEngine* Player, TStreamState* Is, TDecoderState& D, AVFrame* Frame, AVSubtitle* Sub);
// 1 a picture to filter, 0 none (dropped or ended), -1 aborted.
int GetVideoFrame(TPlayerEngine* Player, TStreamState* Is, AVFrame* Frame);

void VideoThread(TPlayerEngine* Player, TStreamState* Is);
void AudioThread(TPlayerEngine* Player, TStreamState* Is);
// The body of the subtitle thread (bitmap subtitles into the queue).
void SubtitleThread(TPlayerEngine* Player, TStreamState* Is);

// The stream's audio graph from its filter source parameters; with
// ForceOutput, to the device's layout and rate.
int ConfigureAudioFilters(TPlayerEngine* Player, TStreamState* Is, const std::string& FilterText, bool ForceOutput);
