/*
 * Turns queued packets into pictures, audio samples and bitmap subtitles, with one thread function
 * for each kind of stream. All three threads pull from DecoderDecodeFrame, which drains the codec
 * before feeding it another packet. Video and audio frames then pass through a filter graph that
 * is rebuilt whenever its input or filter text changes, and its output goes into the picture or
 * sample queue. Serial numbers tie the steps together: a seek gives the packet queue a new serial,
 * and whatever still carries the old one is dropped or cut short. The byte position of a packet
 * rides along in opaque_ref, so that a filtered frame can still tell where it came from.
 */
#include "PlayerDecode.h"

#include "FFUTF8.h"
#include "PlayerFilters.h"

#include <cmath>
#include <vector>

namespace {

// The byte position of a packet travels with it into the decoded frame.
int AttachPosition(AVPacket* Pkt)
{
  // A packet without data only drains the decoder and has no position. One that already has a
  // buffer is being sent again after EAGAIN and keeps it.
  if (!Pkt->data || Pkt->opaque_ref)
    return 0;
  Pkt->opaque_ref = ff::av_buffer_allocz(sizeof(int64_t));
  if (!Pkt->opaque_ref)
    return AVERROR(ENOMEM);
  *reinterpret_cast<int64_t*>(Pkt->opaque_ref->data) = Pkt->pos;
  return 0;
}

int64_t FramePosition(const AVFrame* Frame)
{
  // The size is checked before the cast, as opaque_ref is a general-purpose field. Without a
  // usable buffer the result is -1, FFmpeg's own value for an unknown position.
  if (Frame->opaque_ref && Frame->opaque_ref->size >= sizeof(int64_t))
    return *reinterpret_cast<const int64_t*>(Frame->opaque_ref->data);
  return -1;
}

std::string PixFmtName(int Format)
{
  const char* Name = ff::av_get_pix_fmt_name(static_cast<AVPixelFormat>(Format));
  // FFmpeg returns null for a format it does not know, and a std::string must not be built from
  // null.
  return Name ? Name : "none";
}

std::string SampleFmtName(int Format)
{
  const char* Name = ff::av_get_sample_fmt_name(static_cast<AVSampleFormat>(Format));
  return Name ? Name : "none";
}

std::string LayoutText(const AVChannelLayout* Layout)
{
  // Starts as an empty string, so that a failed describe call still leaves valid text to return.
  char Buf[1024] = "";
  ff::av_channel_layout_describe(Layout, Buf, sizeof(Buf));
  return Buf;
}

} // namespace

// Each pass first asks the codec for a finished frame and returns on success; only when the codec
// answers EAGAIN does it take one more packet and send it. Frame is used for video and audio, Sub
// for subtitles, so the caller may pass null for the other one.
int DecoderDecodeFrame(TPlayerEngine* Player, TStreamState* Is, TDecoderState& D, AVFrame* Frame, AVSubtitle* Sub)
{
  // A subtitle decoder has no case in the switch below. Ret is EAGAIN whenever it gets there, so
  // the drain loop ends after one pass and a packet is read.
  int Ret = AVERROR(EAGAIN);
  AVCodecContext* Avctx = D.Avctx.get();
  for (;;) {
    // After a seek the queue's serial is ahead of PktSerial, and frames still inside the codec
    // belong to the old place. Draining is skipped until a new packet has caused the flush below.
    if (D.Queue->Serial == D.PktSerial) {
      do {
        if (D.Queue->AbortRequest)
          return -1;
        switch (Avctx->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
          Ret = ff::avcodec_receive_frame(Avctx, Frame);
          if (Ret >= 0) {
            // -1 takes FFmpeg's best-effort timestamp and 0 the packet's decoding time; any other
            // value keeps the pts the decoder gave.
            const int Reorder = Player->Options().DecoderReorderPts;
            if (Reorder == -1)
              Frame->pts = Frame->best_effort_timestamp;
            else if (!Reorder)
              Frame->pts = Frame->pkt_dts;
          }
          break;
        case AVMEDIA_TYPE_AUDIO:
          Ret = ff::avcodec_receive_frame(Avctx, Frame);
          if (Ret >= 0) {
            // Audio time is counted in samples from here on. At 48000 Hz a pts of 500 in a 1/1000
            // time base becomes 24000; with 1024 samples NextPts is 25024, which the next frame
            // gets if it has no pts of its own.
            const AVRational Tb{1, Frame->sample_rate};
            if (Frame->pts != AV_NOPTS_VALUE)
              Frame->pts = ff::av_rescale_q(Frame->pts, Avctx->pkt_timebase, Tb);
            else if (D.NextPts != AV_NOPTS_VALUE)
              Frame->pts = ff::av_rescale_q(D.NextPts, D.NextPtsTb, Tb);
            if (Frame->pts != AV_NOPTS_VALUE) {
              D.NextPts = Frame->pts + Frame->nb_samples;
              D.NextPtsTb = Tb;
            }
          }
          break;
        default: break;
        }
        // The serial is stored in Finished to say which run of packets has ended. The flush takes
        // the codec out of its drained state, so that it accepts packets again after a later seek.
        if (Ret == AVERROR_EOF) {
          D.Finished = D.PktSerial;
          ff::avcodec_flush_buffers(Avctx);
          return 0;
        }
        if (Ret >= 0)
          return 1;
      } while (Ret != AVERROR(EAGAIN));
    }

    AVPacket* Pkt = D.Pkt.get();
    do {
      // Signalled before Get, which may block: whoever waits on this condition learns that the
      // queue has run dry.
      if (D.Queue->NbPackets == 0)
        D.EmptyQueueCond->notify_all();
      // A packet held back in an earlier pass is used again before a new one is taken from the
      // queue.
      if (D.PacketPending) {
        D.PacketPending = false;
      } else {
        const int OldSerial = D.PktSerial;
        if (D.Queue->Get(Pkt, true, &D.PktSerial) < 0)
          return -1;
        // A new serial means a jump in the stream. The codec's old state is discarded and the
        // predicted audio time goes back to the start values, or the first frames after the jump
        // would continue the old count. VideoThread reads FirstPacketAfterFlush to settle a seek.
        if (OldSerial != D.PktSerial) {
          ff::avcodec_flush_buffers(Avctx);
          Is->FirstPacketAfterFlush = true;
          D.Finished = 0;
          D.NextPts = D.StartPts;
          D.NextPtsTb = D.StartPtsTb;
        }
      }
      // Packets of an older serial are thrown away here, until one matches the queue's present
      // serial.
      if (D.Queue->Serial == D.PktSerial)
        break;
      ff::av_packet_unref(Pkt);
    } while (true);

    if (Avctx->codec_type == AVMEDIA_TYPE_SUBTITLE) {
      int GotFrame = 0;
      Ret = ff::avcodec_decode_subtitle2(Avctx, Sub, &GotFrame, Pkt);
      if (Ret < 0) {
        Ret = AVERROR(EAGAIN);
      } else {
        // A packet without data drains the subtitle decoder, one subtitle per call. While it still
        // yields something the packet is kept for another call; when it yields nothing, the result
        // is EOF. A packet with data but no subtitle gives EAGAIN, as does a decoding error, and
        // the loop reads on.
        if (GotFrame && !Pkt->data)
          D.PacketPending = true;
        Ret = GotFrame ? 0 : (Pkt->data ? AVERROR(EAGAIN) : AVERROR_EOF);
      }
      if (!D.PacketPending)
        ff::av_packet_unref(Pkt);
      if (Ret == 0)
        return 1;
      if (Ret == AVERROR_EOF) {
        D.Finished = D.PktSerial;
        return 0;
      }
    } else {
      if (AttachPosition(Pkt) < 0)
        return AVERROR(ENOMEM);
      // On EAGAIN the codec has not consumed the packet, so it stays in D.Pkt for the next pass.
      // After any other result it is released, and the loop goes back to draining.
      if (ff::avcodec_send_packet(Avctx, Pkt) == AVERROR(EAGAIN)) {
        AVLogText(Avctx, AV_LOG_ERROR,
                  "Receive_frame and send_packet both returned EAGAIN, which is an API violation.\n");
        D.PacketPending = true;
      } else {
        ff::av_packet_unref(Pkt);
      }
    }
    if (!D.PacketPending && !Is->EndReported)
      Player->PositionTick();
  }
}

// Adds the early drop to the decoding step: a picture that would be late anyway is discarded
// before the cost of filtering it.
int GetVideoFrame(TPlayerEngine* Player, TStreamState* Is, AVFrame* Frame)
{
  const int Got = DecoderDecodeFrame(Player, Is, Is->Viddec, Frame, nullptr);
  if (Got <= 0)
    return Got;
  // Seconds in the stream's time base. NAN marks a missing pts and switches off the drop test
  // below.
  const double Dpts = Frame->pts == AV_NOPTS_VALUE ? NAN : av_q2d(Is->VideoSt->time_base) * Frame->pts;
  Frame->sample_aspect_ratio = ff::av_guess_sample_aspect_ratio(Is->Ic.get(), Is->VideoSt, Frame);
  Is->CodedWidth = Frame->width;
  Is->CodedHeight = Frame->height;
  const int FrameDrop = Player->Options().FrameDrop;
  // A positive FrameDrop drops under any master clock, a negative one only when video is not the
  // master, and 0 never.
  if (FrameDrop > 0 || (FrameDrop && MasterSyncType(Is) != AV_SYNC_VIDEO_MASTER)) {
    if (!std::isnan(Dpts)) {
      const double Diff = Dpts - MasterClock(Is);
      // The time the last picture spent in the filters counts as lateness. With a picture at
      // 10.005 s, the master clock at 10.000 and a filter delay of 0.010, the result is -0.005 and
      // the picture goes. Differences beyond the threshold are taken as unrelated clocks. The
      // serials must match, and packets must be waiting, so that the last picture available is not
      // thrown away.
      if (!std::isnan(Diff) && std::fabs(Diff) < AV_NOSYNC_THRESHOLD && Diff - Is->FrameLastFilterDelay < 0 &&
          Is->Viddec.PktSerial == Is->Vidclk.Serial() && Is->Videoq.NbPackets) {
        Is->FrameDropsEarly++;
        ff::av_frame_unref(Frame);
        return 0;
      }
    }
  }
  return 1;
}

// Runs until decoding is aborted, a step fails or the application ends. Each picture may rebuild
// the graph, goes through it, and then moves the seek and open-paused states on.
void VideoThread(TPlayerEngine* Player, TStreamState* Is)
{
  TFramePtr Frame(ff::av_frame_alloc());
  if (!Frame) {
    LogWorker().Log(Player, llError, GetErrorTextUtf8Prefix("av_frame_alloc() failed", AVERROR(ENOMEM)));
    return;
  }
  TPlayerOptions& O = Player->Options();
  AVRational Tb = Is->VideoSt->time_base;
  AVRational FrameRate = ff::av_guess_frame_rate(Is->Ic.get(), Is->VideoSt, nullptr);
  // -2 is no pixel format, not even AV_PIX_FMT_NONE, which is -1. It makes the first picture build
  // a graph and keeps the change message from being logged for it.
  int LastW = 0, LastH = 0, LastFormat = -2, LastSerial = -1;
  std::string LastFilters;
  // What the graph was built for on the renderer's side: a renderer made
  // after the video thread stopped waiting for it brings its own.
  std::vector<int> LastPixelFormats;
  bool LastSoftware = false;
  AVFilterContext *Src = nullptr, *Sink = nullptr;
  try {
    while (!ApplicationTerminating) {
      int Ret = GetVideoFrame(Player, Is, Frame.get());
      if (Ret < 0) {
        // -1 is the ordinary abort and ends the thread without an error message.
        if (Ret != -1)
          LogWorker().LogFmt(Player, llError, "Error: get_video_frame() return %d", Ret);
        break;
      }
      if (!Ret)
        continue;
      Player->PrepareFrameFormats(Is);
      // One copy per picture, as PixelFormats() locks and copies. The comparison, the new graph
      // and LastPixelFormats thus see the same list, even if the renderer sets another meanwhile.
      std::vector<int> PixelFormats = Player->PixelFormats();
      const bool Software = Player->SoftwareRenderer;
      const bool FrameChanged = LastW != Frame->width || LastH != Frame->height || LastFormat != Frame->format;
      if (FrameChanged || LastFilters != Player->VideoFilters || PixelFormats != LastPixelFormats ||
          Software != LastSoftware) {
        if (LastFormat != -2 && (FrameChanged || LastFilters != Player->VideoFilters))
          LogWorker().LogFmt(Player, llInfo,
                             "Video frame changed from size:%dx%d format:%s serial:%d to size:%dx%d format:%s serial:%d",
                             LastW, LastH, PixFmtName(LastFormat).c_str(), LastSerial, Frame->width, Frame->height,
                             PixFmtName(Frame->format).c_str(), Is->Viddec.PktSerial);
        // Src and Sink belong to the old graph and are freed with it. Both failure paths below
        // leave the loop before the pointers are used again.
        Is->VGraph.reset(ff::avfilter_graph_alloc());
        if (!Is->VGraph) {
          LogWorker().Log(Player, llError, GetErrorTextUtf8Prefix("avfilter_graph_alloc() failed", AVERROR(ENOMEM)));
          break;
        }
        Is->VGraph->nb_threads = O.FilterThreads;
        TVideoFilterParams P;
        P.Frame = Frame.get();
        P.Stream = Is->VideoSt;
        P.FrameRate = FrameRate;
        P.PixelFormats = PixelFormats;
        P.ConvertColorspace = O.ConvertColorspace;
        P.AutoRotate = O.AutoRotate;
        P.SoftwareRenderer = Software;
        P.FilterText = Player->VideoFilters;
        P.SwsDict = Player->SwsDict();
        Ret = ConfigureVideoFilters(Is->VGraph.get(), P, Src, Sink);
        if (Ret < 0) {
          // Without a working graph no picture can be shown, so the stream is asked to close
          // before the error is reported.
          Player->RequestClose(Is);
          const std::string Msg = GetErrorTextUtf8Prefix("configure_video_filters() failed", Ret);
          LogWorker().Log(Player, llError, Msg);
          Player->DoError(errVideoFilters, Msg);
          break;
        }
        Is->InVideoFilter = Src;
        Is->OutVideoFilter = Sink;
        LastW = Frame->width;
        LastH = Frame->height;
        LastFormat = Frame->format;
        LastSerial = Is->Viddec.PktSerial;
        LastFilters = Player->VideoFilters;
        LastPixelFormats = std::move(PixelFormats);
        LastSoftware = Software;
        // Filters may change the frame rate, so the durations below come from the graph's output
        // rate and not from the stream's.
        FrameRate = ff::av_buffersink_get_frame_rate(Sink);
      }
      // The graph takes over the frame's reference and leaves Frame empty, which lets the loop
      // below reuse it for output.
      Ret = ff::av_buffersrc_add_frame(Src, Frame.get());
      if (Ret < 0)
        break;
      bool QueuedFirst = false;
      // One picture in may give none, one or several out, so the sink is read until it has no
      // more.
      while (Ret >= 0) {
        Is->FrameLastReturnedTime = RelativeTimeSeconds();
        Ret = ff::av_buffersink_get_frame_flags(Sink, Frame.get(), 0);
        if (Ret < 0) {
          if (Ret == AVERROR_EOF)
            Is->Viddec.Finished = Is->Viddec.PktSerial;
          // EAGAIN only means that the graph wants more input, and EOF has been noted. Ret is
          // cleared so that the check after the loop does not end the thread.
          Ret = 0;
          break;
        }
        const int64_t Pos = FramePosition(Frame.get());
        Is->FrameLastFilterDelay = RelativeTimeSeconds() - Is->FrameLastReturnedTime;
        // A value above one second is taken as a stall and not as filter cost; kept, it would make
        // GetVideoFrame drop pictures that are in time.
        if (std::fabs(Is->FrameLastFilterDelay) > 1.0)
          Is->FrameLastFilterDelay = 0;
        Tb = ff::av_buffersink_get_time_base(Sink);
        // One frame's length in seconds, the inverse of the rate: 25/1 gives 0.04. An unknown rate
        // gives 0.
        const double Duration = FrameRate.num && FrameRate.den ? av_q2d(AVRational{FrameRate.den, FrameRate.num}) : 0;
        const double Pts = Frame->pts == AV_NOPTS_VALUE ? NAN : Frame->pts * av_q2d(Tb);
        const bool First = Is->PicturesSinceSeek == 0;
        Ret = Player->QueuePicture(Is, Frame.get(), Is->Viddec.PktSerial, Pos, Duration, Pts);
        QueuedFirst = QueuedFirst || (First && Ret >= 0);
        ff::av_frame_unref(Frame.get());
        // A seek came in while pictures were being queued. What is left in the graph is from
        // before it and is not worth queueing.
        if (Is->Videoq.Serial != Is->Viddec.PktSerial)
          break;
      }
      if (Ret < 0)
        break;
      if (Is->SeekSettling && Is->FirstPacketAfterFlush) {
        Is->SeekSettling = false;
        // Only a paused seek's stage moves on; the refresh may have ended it.
        int Requested = 1;
        Is->SeekStage.compare_exchange_strong(Requested, 2);
        // A paused player shows the first picture of the seek: wake the
        // refresh, whatever the stage says.
        Player->RequestRefresh(Is);
      }
      // A picture decoded before the seek's flush is not the one the seek
      // waits for.
      if (Is->Viddec.PktSerial == Is->Videoq.Serial) {
        Player->FirstPictureEvent.SetEvent();
        // With a further seek request waiting, the player still counts as seeking.
        if (!Is->SeekReq)
          Player->Seeking = false;
      }
      // The refresh clears the countdown once a picture is on display; a
      // plain increment could bring it back.
      int Countdown = Is->OpenPausedCountdown;
      // Adds one unless the value is 0, which stays 0. Countdown keeps the value found before the
      // addition: finding 1 stores 2 and pauses below, and the next picture finds 2 and does not
      // pause again.
      while (Countdown != 0 && !Is->OpenPausedCountdown.compare_exchange_weak(Countdown, Countdown + 1)) {
      }
      if (Countdown == 1)
        Player->SetPlayState(psPause);
      // The first picture of an open or a seek is shown at once, not at the
      // play thread's next tick; only now, so that the countdown above has
      // counted it before the refresh ends it.
      if (QueuedFirst)
        Player->RequestRefresh(Is);
    }
  } catch (const std::exception& E) {
    LogWorker().Log(Player, llError, std::string("video_decoder: ") + E.what());
  }
  // Placed after the catch, so that the graph is also freed when an exception ended the loop.
  Is->VGraph.reset();
}

// Fills the parameters from the stream state and passes them to the overload that builds the
// graph. AudioFilterSrc must already describe the incoming frames.
int ConfigureAudioFilters(TPlayerEngine* Player, TStreamState* Is, const std::string& FilterText, bool ForceOutput)
{
  TAudioFilterParams P;
  P.SampleRate = Is->AudioFilterSrc.Freq;
  P.SampleFormat = Is->AudioFilterSrc.Fmt;
  P.Layout = &Is->AudioFilterSrc.ChLayout;
  P.FilterText = FilterText;
  P.SwrOpts = Player->SwrOpts();
  P.FilterThreads = Player->Options().FilterThreads;
  P.ForceOutput = ForceOutput;
  P.TargetLayout = &Is->AudioTgt.ChLayout;
  P.TargetRate = Is->AudioTgt.Freq;
  AVFilterContext *Src = nullptr, *Sink = nullptr;
  const int Ret = ::ConfigureAudioFilters(Is->AGraph, P, Src, Sink);
  // After a failure both pointers become null, so that none is left pointing into a graph that was
  // not completed.
  Is->InAudioFilter = Ret < 0 ? nullptr : Src;
  Is->OutAudioFilter = Ret < 0 ? nullptr : Sink;
  return Ret;
}

// Like the video thread, but the filtered samples go straight into the sample queue with their
// time, position and serial. The graph is rebuilt when format, layout, rate or filter text
// changes.
void AudioThread(TPlayerEngine* Player, TStreamState* Is)
{
  TFramePtr Frame(ff::av_frame_alloc());
  if (!Frame)
    return;
  int LastSerial = -1;
  std::string LastFilters;
  int Ret = 0;
  try {
    do {
      const int Got = DecoderDecodeFrame(Player, Is, Is->Auddec, Frame.get(), nullptr);
      if (Got < 0)
        break;
      // In a do-while, continue jumps to the condition. Ret still holds a value there that keeps
      // the loop running, so an ended decoder does not end the thread, and a later seek can bring
      // new packets.
      if (!Got)
        continue;
      const bool Changed = Frame->format != Is->AudioFilterSrc.Fmt ||
                           ff::av_channel_layout_compare(&Frame->ch_layout, &Is->AudioFilterSrc.ChLayout) != 0 ||
                           Frame->sample_rate != Is->AudioFilterSrc.Freq;
      if (Changed || LastFilters != Player->AudioFilters) {
        if (Changed)
          LogWorker().LogFmt(
              Player, llInfo,
              "Audio frame changed from rate:%d ch:%d fmt:%s layout:%s serial:%d to rate:%d ch:%d fmt:%s layout:%s "
              "serial:%d",
              Is->AudioFilterSrc.Freq, Is->AudioFilterSrc.ChLayout.nb_channels,
              SampleFmtName(Is->AudioFilterSrc.Fmt).c_str(), LayoutText(&Is->AudioFilterSrc.ChLayout).c_str(),
              LastSerial, Frame->sample_rate, Frame->ch_layout.nb_channels, SampleFmtName(Frame->format).c_str(),
              LayoutText(&Frame->ch_layout).c_str(), Is->Auddec.PktSerial);
        // The source description is updated first, because ConfigureAudioFilters reads the graph's
        // input parameters from it.
        Is->AudioFilterSrc.Fmt = static_cast<AVSampleFormat>(Frame->format);
        if ((Ret = ff::av_channel_layout_copy(&Is->AudioFilterSrc.ChLayout, &Frame->ch_layout)) < 0)
          break;
        Is->AudioFilterSrc.Freq = Frame->sample_rate;
        LastSerial = Is->Auddec.PktSerial;
        if ((Ret = ConfigureAudioFilters(Player, Is, Player->AudioFilters, true)) < 0)
          break;
        LastFilters = Player->AudioFilters;
      }
      if ((Ret = ff::av_buffersrc_add_frame(Is->InAudioFilter, Frame.get())) < 0)
        break;
      while (!ApplicationTerminating &&
             (Ret = ff::av_buffersink_get_frame_flags(Is->OutAudioFilter, Frame.get(), 0)) >= 0) {
        const int64_t Pos = FramePosition(Frame.get());
        const AVRational Tb = ff::av_buffersink_get_time_base(Is->OutAudioFilter);
        TQueuedFrame* Af = Is->Sampq.PeekWritable();
        if (!Af)
          return;
        Af->Pts = Frame->pts == AV_NOPTS_VALUE ? NAN : Frame->pts * av_q2d(Tb);
        Af->Pos = Pos;
        Af->Serial = Is->Auddec.PktSerial;
        // Length in seconds: 1024 samples at 48000 Hz are about 0.0213.
        Af->Duration = av_q2d(AVRational{Frame->nb_samples, Frame->sample_rate});
        // Moves the samples into the queue entry without copying and leaves Frame empty for the
        // next read. It comes after the fields above, which still read from Frame.
        ff::av_frame_move_ref(Af->Frame.get(), Frame.get());
        Is->Sampq.Push();
        if (Is->Audioq.Serial != Is->Auddec.PktSerial)
          break;
      }
      if (ApplicationTerminating)
        break;
      if (Ret == AVERROR_EOF)
        Is->Auddec.Finished = Is->Auddec.PktSerial;
    } while (Ret >= 0 || Ret == AVERROR(EAGAIN) || Ret == AVERROR_EOF);
  } catch (const std::exception& E) {
    LogWorker().Log(Player, llError, std::string("audio_decoder: ") + E.what());
  }
  Is->AGraph.reset();
}

// Decodes directly into a free queue entry. The entry counts as filled only after Push, so a pass
// that yields nothing usable takes a writable entry again without having queued anything.
void SubtitleThread(TPlayerEngine* Player, TStreamState* Is)
{
  try {
    for (;;) {
      TQueuedFrame* Sp = Is->Subpq.PeekWritable();
      if (!Sp)
        return;
      const int Got = DecoderDecodeFrame(Player, Is, Is->Subdec, nullptr, &Sp->Sub);
      if (Got < 0)
        return;
      // Format 0 stands for bitmap subtitles. Others are freed at once, since their entry is never
      // pushed.
      if (Got && Sp->Sub.format == 0) {
        // Subtitle times are in microseconds: 2500000 gives 2.5 seconds. A missing time becomes 0.
        Sp->Pts = Sp->Sub.pts != AV_NOPTS_VALUE ? Sp->Sub.pts / static_cast<double>(AV_TIME_BASE) : 0;
        Sp->Serial = Is->Subdec.PktSerial;
        Sp->Width = Is->Subdec.Avctx->width;
        Sp->Height = Is->Subdec.Avctx->height;
        // Entries are reused, so the mark left by an earlier subtitle has to be cleared before
        // Push hands the entry on.
        Sp->Uploaded = false;
        Is->Subpq.Push();
      } else if (Got) {
        ff::avsubtitle_free(&Sp->Sub);
      }
    }
  } catch (const std::exception& E) {
    LogWorker().Log(Player, llError, std::string("subtitle_decoder: ") + E.what());
  }
}
