/*
 * Runs one filter graph on its own thread. FilterThreadBody asks the scheduler for the input the
 * graph waits for, hands what arrives (frame, end marker, subtitle or command) to the graph, then
 * ReadFramesFromGraph pulls finished frames from the sinks and passes them on to the encoders. The
 * graph is configured once every input has a format, so frames may be queued before that, and it
 * is configured again when parameters change. For video, VideoSyncProcess decides how often a
 * picture goes out to fit the output's frame rate. Progress is shared in FilterGraphThread:
 * next_in steers the next receive, and eof_in and eof_out mark ended inputs and outputs.
 */
#include "FilterThread.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <string>

#include "FFApi.h"
#include "FFLogWorker.h"
#include "FFmpegHeader.h"
#include "FFUTF8.h"
#include "FFUtils.h"
#include "FilterGraphRecords.h"
#include "OutputRecords.h"
#include "Scheduler.h"
#include "TaskLink.h"
#include "TranscoderAssert.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

namespace {

constexpr int VSYNC_PASSTHROUGH = 0;
constexpr int VSYNC_CFR = 1;
constexpr int VSYNC_VFR = 2;
constexpr int VSYNC_VSCFR = 3;
constexpr int VSYNC_DROP = 4;

// A vsync_method of 0 or more is an explicit choice and wins. A negative one leaves the decision
// to is_cfr, and an output without a stream passes its pictures through.
int VsyncOf(const OutputFilter* Ofp)
{
  const OutputStream* Ost = Ofp->ost;
  if (!Ost)
    return VSYNC_PASSTHROUGH;
  if (Ost->vsync_method >= 0)
    return Ost->vsync_method;
  return Ost->is_cfr ? VSYNC_CFR : VSYNC_VFR;
}

TTaskLink* TaskOf(const FilterGraph* Fg) { return Fg->task; }

int OutputFrame(FilterGraph* Fg, FilterGraphThread* Fgt, OutputFilter* Ofp, AVFrame* Frame);

// Ends an output. When nothing has been sent yet, a frame without data but with the output's
// parameters goes first, so that the encoder can still be initialized from it. The null frame
// after it is the end marker.
int CloseOutput(FilterGraph* Fg, FilterGraphThread* Fgt, OutputFilter* Ofp)
{
  if (!Fgt->got_frame) {
    AVFrame* F = Fgt->frame.get();
    ff::av_frame_unref(F);
    F->time_base = Ofp->tb_out;
    F->format = Ofp->format;
    F->width = Ofp->width;
    F->height = Ofp->height;
    F->sample_aspect_ratio = Ofp->sample_aspect_ratio;
    F->sample_rate = Ofp->sample_rate;
    if (Ofp->ch_layout.nb_channels) {
      const int R = ff::av_channel_layout_copy(&F->ch_layout, &Ofp->ch_layout);
      if (R < 0)
        return R;
    }
    FrameOpaqueData* Fd = FrameDataOf(F);
    if (!Fd)
      return AVERROR(ENOMEM);
    Fd->frame_rate_filter = Ofp->fps.framerate;
    AVLogFmt(Ofp->ost, AV_LOG_WARNING, "No filtered frames for output stream, trying to initialize anyway.\n");
    const int R = SendFilteredFrame(Fg->sch, Fg->sch_idx, Ofp->index, F);
    if (R < 0) {
      ff::av_frame_unref(F);
      // EOF means the consumer is already gone, which is no error when closing.
      return R == AVERROR_EOF ? 0 : R;
    }
  }
  // Set before the end marker goes out, so that OutputStep and the final flush do not close the
  // output a second time.
  Fgt->eof_out[Ofp->index] = 1;
  const int R = SendFilteredFrame(Fg->sch, Fg->sch_idx, Ofp->index, nullptr);
  return R == AVERROR_EOF ? 0 : R;
}

// Sends one filtered frame, or with a null Frame the last repeats followed by the close. For video
// the first NbFramesPrev copies show the previous picture and the others the new one: with
// NbFrames 3 and NbFramesPrev 1 the encoder gets old, new, new. Audio goes out exactly once.
int OutputFrame(FilterGraph* Fg, FilterGraphThread* Fgt, OutputFilter* Ofp, AVFrame* Frame)
{
  AVFrame* FrameEnc = Fg->frame_enc.get();
  FPSConvContext& Fps = Ofp->fps;
  int64_t NbFrames = Frame ? 1 : 0;
  int64_t NbFramesPrev = 0;
  // At the end there is only something to repeat if a frame was sent before.
  if (Ofp->type == AVMEDIA_TYPE_VIDEO && (Frame || Fgt->got_frame))
    VideoSyncProcess(Ofp, Frame, &NbFrames, &NbFramesPrev);

  for (int64_t I = 0; I < NbFrames; ++I) {
    AVFrame* Src = nullptr;
    if (Ofp->type == AVMEDIA_TYPE_VIDEO) {
      if (I < NbFramesPrev && Fps.last_frame->buf[0])
        Src = Fps.last_frame.get();
      else
        Src = Frame;
      // At the end no new picture exists, so once the previous one is missing too there is nothing
      // left to send.
      if (!Src)
        break;
      // Each copy is a new reference, because one picture may go out several times with different
      // timestamps while the original stays as it is.
      const int R = ff::av_frame_ref(FrameEnc, Src);
      if (R < 0)
        return R;
      FrameEnc->pts = Ofp->next_pts;
      // The key flag of a dropped picture moves to the next one sent, so a forced or source key
      // frame is not lost with it.
      if (Fps.dropped_keyframe) {
        FrameEnc->flags |= AV_FRAME_FLAG_KEY;
        Fps.dropped_keyframe = 0;
      }
    } else {
      const int R = ff::av_frame_ref(FrameEnc, Frame);
      if (R < 0)
        return R;
      // Audio without a timestamp continues where the previous frame ended. The pts must be
      // converted before the next statement overwrites the time base it is counted in.
      FrameEnc->pts = FrameEnc->pts == AV_NOPTS_VALUE
                          ? Ofp->next_pts
                          : ff::av_rescale_q(FrameEnc->pts, FrameEnc->time_base, Ofp->tb_out) -
                                ff::av_rescale_q(Ofp->ts_offset, AV_TIME_BASE_Q, Ofp->tb_out);
      FrameEnc->time_base = Ofp->tb_out;
      // 1024 samples at 48000 Hz last 1024 ticks in a time base of 1/48000.
      FrameEnc->duration =
          ff::av_rescale_q(FrameEnc->nb_samples, AVRational{1, FrameEnc->sample_rate}, Ofp->tb_out);
      Ofp->next_pts = FrameEnc->pts + FrameEnc->duration;
    }

    const int R = SendFilteredFrame(Fg->sch, Fg->sch_idx, Ofp->index, FrameEnc);
    if (R < 0) {
      ff::av_frame_unref(FrameEnc);
      // Count a refusing output only once: ReadFramesFromGraph compares nb_outputs_done with the
      // number of outputs to see when nobody wants frames any more.
      if (!Fgt->eof_out[Ofp->index]) {
        Fgt->eof_out[Ofp->index] = 1;
        Fg->nb_outputs_done++;
      }
      return R == AVERROR_EOF ? 0 : R;
    }
    if (Ofp->type == AVMEDIA_TYPE_VIDEO) {
      Fps.frame_number++;
      Ofp->next_pts++;
      // The key flag belongs to the first copy of the new picture. Cleared here, neither its
      // further copies nor later repeats from last_frame become key frames.
      if (I == NbFramesPrev && Frame)
        Frame->flags &= ~AV_FRAME_FLAG_KEY;
    }
    Fgt->got_frame = 1;
  }

  if (Frame) {
    if (Ofp->type == AVMEDIA_TYPE_VIDEO) {
      // Kept even when no copy was sent, since a later gap may be filled with this picture. The
      // move leaves Frame empty, so the caller's unref does no harm.
      ff::av_frame_unref(Fps.last_frame.get());
      ff::av_frame_move_ref(Fps.last_frame.get(), Frame);
    }
    return 0;
  }
  return CloseOutput(Fg, Fgt, Ofp);
}

// Fixes the output's time base, and for video its frame rate, from the first frame; tb_out_locked
// keeps OutputStep from calling it again. In enc_timebase -1/0 asks for the time base stored in
// the frame's opaque data, -2/0 for that of the filtered frame, and a positive fraction is taken
// as it is. Otherwise audio uses 1/sample_rate and video the inverse of the frame rate.
int ChooseOutputTimeBase(OutputFilter* Ofp, AVFrame* Frame)
{
  OutputStream* Ost = Ofp->ost;
  AVRational Tb{0, 0};
  const AVRational Req = Ofp->enc_timebase;
  if (Req.num == -1 && Req.den == 0) {
    const FrameOpaqueData* Fd = Frame->opaque_ref ? reinterpret_cast<const FrameOpaqueData*>(Frame->opaque_ref->data)
                                                  : nullptr;
    if (!Fd || Fd->dec_tb.num <= 0 || Fd->dec_tb.den <= 0) {
      AVLogFmt(Ost, AV_LOG_ERROR, "Demuxing timebase not available - cannot use it for encoding\n");
      return AVERROR(EINVAL);
    }
    Tb = Fd->dec_tb;
  } else if (Req.num == -2 && Req.den == 0) {
    Tb = Frame->time_base;
  } else if (Req.num > 0 && Req.den > 0) {
    Tb = Req;
  }

  if (Ofp->type == AVMEDIA_TYPE_AUDIO) {
    Ofp->tb_out = (Tb.num > 0 && Tb.den > 0) ? Tb : AVRational{1, Frame->sample_rate};
    Ofp->tb_out_locked = 1;
    return 0;
  }

  // A rate set on the output wins over the one the sink reports.
  AVRational Fr = Ofp->fps.framerate;
  if (Fr.num <= 0 || Fr.den <= 0) {
    const AVRational SinkFr = ff::av_buffersink_get_frame_rate(Ofp->filter);
    if (SinkFr.num > 0 && SinkFr.den > 0)
      Fr = SinkFr;
  }
  const int Mode = VsyncOf(Ofp);
  if (Mode == VSYNC_CFR || Mode == VSYNC_VSCFR || (Ost && Ost->is_cfr)) {
    // The constant-rate modes count in pictures and cannot work without a rate, so 25 is assumed
    // when neither a rate nor a maximum is known.
    if ((Fr.num <= 0 || Fr.den <= 0) && (Ofp->fps.framerate_max.num <= 0 || Ofp->fps.framerate_max.den <= 0)) {
      Fr = AVRational{25, 1};
      AVLogFmt(Ost, AV_LOG_WARNING,
               "No information about the input framerate is available. Falling back to a default value of 25fps. "
               "Use the -r option if you want a different framerate.\n");
    }
    // An unknown rate of 0/0 yields NaN, for which the comparison is false; the test of the
    // denominator lets it take the maximum all the same.
    if (Ofp->fps.framerate_max.num > 0 && Ofp->fps.framerate_max.den > 0 &&
        (av_q2d(Fr) > av_q2d(Ofp->fps.framerate_max) || !Fr.den))
      Fr = Ofp->fps.framerate_max;
  }
  if (Fr.num > 0 && Fr.den > 0) {
    // Snap to the nearest rate the encoder supports, then limit numerator and denominator to
    // framerate_clip. The time base is derived after this, so it matches the final rate.
    if (Ofp->fps.framerate_supported) {
      const int Idx = ff::av_find_nearest_q_idx(Fr, Ofp->fps.framerate_supported);
      Fr = Ofp->fps.framerate_supported[Idx];
    }
    if (Ofp->fps.framerate_clip)
      ff::av_reduce(&Fr.num, &Fr.den, Fr.num, Fr.den, Ofp->fps.framerate_clip);
  }
  // One tick per picture: 30000/1001 fps gives 1001/30000. An explicit time base stays, and
  // without any rate the frame's own is the last resort.
  if (!(Tb.num > 0 && Tb.den > 0) && Fr.num > 0 && Fr.den > 0)
    Tb = av_inv_q(Fr);
  if (!(Tb.num > 0 && Tb.den > 0))
    Tb = Frame->time_base;
  Ofp->fps.framerate = Fr;
  Ofp->tb_out = Tb;
  Ofp->tb_out_locked = 1;
  return 0;
}

// 1 when the output has nothing more for now, 0 after a frame, or an error.
int OutputStep(FilterGraph* Fg, FilterGraphThread* Fgt, OutputFilter* Ofp)
{
  AVFrame* Frame = Fgt->frame.get();
  // NO_REQUEST takes only what the sink already holds. Asking the graph for more is left to
  // avfilter_graph_request_oldest in ReadFramesFromGraph.
  int R = ff::av_buffersink_get_frame_flags(Ofp->filter, Frame, AV_BUFFERSINK_FLAG_NO_REQUEST);
  // The first EOF of a sink flushes and closes the output. Returning 1 afterwards ends the
  // callers' loops, which run as long as they get 0.
  if (R == AVERROR_EOF && !Fgt->eof_out[Ofp->index]) {
    R = OutputFrame(Fg, Fgt, Ofp, nullptr);
    return R < 0 ? R : 1;
  }
  if (R == AVERROR(EAGAIN) || R == AVERROR_EOF)
    return 1;
  if (R < 0) {
    AVLogFmt(Fg, AV_LOG_WARNING, "Error in retrieving a frame from the filtergraph: %s\n", AVErr2Str(R).c_str());
    return R;
  }
  // The output is finished but its sink still delivers: discard the frame and return 0, so that
  // the caller goes on emptying the sink.
  if (Fgt->eof_out[Ofp->index]) {
    ff::av_frame_unref(Frame);
    return 0;
  }
  // Must come before ChooseOutputTimeBase and OutputFrame, which both count in the frame's time
  // base.
  Frame->time_base = ff::av_buffersink_get_time_base(Ofp->filter);
  TTaskLink* Task = TaskOf(Fg);
  if (Task && Task->DebugTs)
    AVLogFmt(Fg, AV_LOG_INFO, "filter_raw -> pts:%s pts_time:%s time_base:%d/%d\n", AVTs2Str(Frame->pts).c_str(),
             AVTs2TimeStr(Frame->pts, Frame->time_base).c_str(), Frame->time_base.num, Frame->time_base.den);

  if (!Ofp->tb_out_locked) {
    R = ChooseOutputTimeBase(Ofp, Frame);
    if (R < 0) {
      AVLogFmt(Ofp->ost, AV_LOG_ERROR, "Could not choose an output time base\n");
      ff::av_frame_unref(Frame);
      return R;
    }
  }

  FrameOpaqueData* Fd = FrameDataOf(Frame);
  if (!Fd) {
    ff::av_frame_unref(Frame);
    return AVERROR(ENOMEM);
  }
  Fd->wallclock[LATENCY_PROBE_FILTER_POST] = ff::av_gettime_relative();
  // Filters may have changed the samples, so the raw bit depth that came with the frame is kept
  // only for a graph marked is_meta.
  if (!Fg->is_meta)
    Fd->bits_per_raw_sample = 0;
  if (Ofp->type == AVMEDIA_TYPE_VIDEO) {
    // Assume one picture at the sink's rate when the duration is missing: 25 fps in a time base of
    // 1/12800 gives 512. VideoSyncProcess needs it to tell where the picture ends.
    if (!Frame->duration) {
      const AVRational Fr = ff::av_buffersink_get_frame_rate(Ofp->filter);
      if (Fr.num > 0 && Fr.den > 0)
        Frame->duration = ff::av_rescale_q(1, av_inv_q(Fr), Frame->time_base);
    }
    Fd->frame_rate_filter = Ofp->fps.framerate;
  }
  R = OutputFrame(Fg, Fgt, Ofp, Frame);
  ff::av_frame_unref(Frame);
  return R < 0 ? R : 0;
}

// The input the graph starves on most; -1 when every input has ended.
// An input the graph takes no more from (a trim past its end, a concat past
// its piece) is let go: its decoder and demuxer need not wait for their own
// end, and the graph never waits for it.
int ChooseInput(FilterGraph* Fg, FilterGraphThread* Fgt)
{
  int Best = -1;
  unsigned BestFailed = 0;
  for (auto& I : Fg->inputs) {
    if (Fgt->eof_in[I->index])
      continue;
    if (I->filter && ff::av_buffersrc_get_status(I->filter) < 0) {
      FinishFilterGraphInput(Fg->sch, Fg->sch_idx, I->index);
      continue;
    }
    // The strict comparison lets the first input win a tie, also when no request has failed yet.
    const unsigned Failed = ff::av_buffersrc_get_nb_failed_requests(I->filter);
    if (Best < 0 || Failed > BestFailed) {
      Best = I->index;
      BestFailed = Failed;
    }
  }
  return Best;
}

// Pulls frames until the graph needs input or the outputs are done. It returns 0 with next_in set
// to the input to wait for, or to the number of inputs when none in particular is needed.
// AVERROR_EOF means that there is nothing more to produce.
int ReadFramesFromGraph(FilterGraph* Fg, FilterGraphThread* Fgt)
{
  const int NbIn = static_cast<int>(Fg->inputs.size());
  if (!Fgt->graph) {
    // Without a graph the thread first has to learn the format of every input, so wait for the
    // first one that is still unknown and has not ended.
    for (auto& I : Fg->inputs) {
      if (I->format < 0 && !Fgt->eof_in[I->index]) {
        Fgt->next_in = I->index;
        return 0;
      }
    }
    AVLogFmt(Fg, AV_LOG_ERROR, "Filter graph cannot be configured: no input left to wait for\n");
    return AVERROR_BUG;
  }
  bool DidStep = false;
  while (Fg->nb_outputs_done < Fg->outputs.size()) {
    int R = ff::avfilter_graph_request_oldest(Fgt->graph.get());
    if (R == AVERROR(EAGAIN)) {
      Fgt->next_in = ChooseInput(Fg, Fgt);
      if (Fgt->next_in < 0) {
        // A source that was never closed: the graph would wait forever.
        AVLogFmt(Fg, AV_LOG_ERROR, "Filter graph waits for more input after every input ended\n");
        return AVERROR_BUG;
      }
      return 0;
    }
    if (R == AVERROR_EOF) {
      AVLogFmt(Fg, AV_LOG_VERBOSE, "Filtergraph returned EOF, finishing\n");
      // Drain what the sinks still hold before the outputs close. A failure
      // there (an encoder that cannot open) ends the run: closing the
      // output again would open that encoder a second time.
      for (auto& O : Fg->outputs) {
        // The empty body is intended: OutputStep returns 0 for each frame it handled and 1 when
        // the sink is empty.
        while ((R = OutputStep(Fg, Fgt, O.get())) == 0) {
        }
        if (R < 0)
          return R;
      }
      return AVERROR_EOF;
    }
    if (R < 0) {
      AVLogFmt(Fg, AV_LOG_ERROR, "Error requesting a frame from the filtergraph: %s\n", AVErr2Str(R).c_str());
      return R;
    }
    // One past the last input: the graph just produced something without needing input, so no
    // particular input is asked for.
    Fgt->next_in = NbIn;
    // A graph with sources of its own could run on without ever asking for input. Returning at the
    // second successful request lets the thread go back to the scheduler; what that request
    // produced stays in the sinks for a later call.
    if (Fg->have_sources && DidStep)
      return 0;
    DidStep = true;
    for (auto& O : Fg->outputs) {
      while ((R = OutputStep(Fg, Fgt, O.get())) == 0) {
      }
      if (R < 0)
        return R;
    }
  }
  // Reached when every output has been refused by its consumer.
  return AVERROR_EOF;
}

// Records a frame's parameters as those of the input, for configuring the graph and for comparing
// later frames. Audio counts in samples, a constant-rate video input in pictures of the forced
// rate, other video in the frame's own time base.
int InputParametersFromFrame(InputFilter* Ifp, const AVFrame* Frame)
{
  // Take the new reference before releasing the old one, so that a failure leaves the input's
  // context untouched.
  AVBufferRef* Hw = Frame->hw_frames_ctx ? ff::av_buffer_ref(Frame->hw_frames_ctx) : nullptr;
  if (Frame->hw_frames_ctx && !Hw)
    return AVERROR(ENOMEM);
  Ifp->hw_frames_ctx.reset(Hw);
  if (Ifp->type == AVMEDIA_TYPE_AUDIO)
    Ifp->time_base = AVRational{1, Frame->sample_rate};
  else if ((Ifp->opts.flags & IFILTER_FLAG_CFR) && Ifp->opts.framerate.num > 0)
    Ifp->time_base = av_inv_q(Ifp->opts.framerate);
  else
    Ifp->time_base = Frame->time_base;
  Ifp->format = Frame->format;
  Ifp->width = Frame->width;
  Ifp->height = Frame->height;
  Ifp->sample_aspect_ratio = Frame->sample_aspect_ratio;
  Ifp->color_space = Frame->colorspace;
  Ifp->color_range = Frame->color_range;
  Ifp->sample_rate = Frame->sample_rate;
  ff::av_channel_layout_uninit(&Ifp->ch_layout);
  if (Frame->ch_layout.nb_channels) {
    const int R = ff::av_channel_layout_copy(&Ifp->ch_layout, &Frame->ch_layout);
    if (R < 0)
      return R;
  }
  const AVFrameSideData* Sd = ff::av_frame_get_side_data(Frame, AV_FRAME_DATA_DISPLAYMATRIX);
  Ifp->displaymatrix_present = Sd != nullptr;
  if (Sd)
    std::memcpy(Ifp->displaymatrix, Sd->data, sizeof(Ifp->displaymatrix));
  // These are now the input's own values, which also lets BorrowSourceParameters hand them to
  // others.
  Ifp->params_from_frame = 1;
  Ifp->params_borrowed = 0;
  return 0;
}

// Whether a frame has the parameters that an input took from another input
// of its source (what InputParametersFromFrame would set).
bool FrameMatchesInput(const InputFilter* Ifp, const AVFrame* Frame)
{
  // Borrowing skips inputs with a hardware context, so a frame that has one cannot match borrowed
  // parameters.
  if (Frame->hw_frames_ctx || Ifp->format != Frame->format)
    return false;
  if (Ifp->type == AVMEDIA_TYPE_AUDIO)
    return Ifp->sample_rate == Frame->sample_rate && !ff::av_channel_layout_compare(&Ifp->ch_layout, &Frame->ch_layout) &&
           av_cmp_q(Ifp->time_base, AVRational{1, Frame->sample_rate}) == 0;
  // The same choice as in InputParametersFromFrame; comparing with the frame's plain time base
  // would report a difference on constant-rate inputs.
  const AVRational Tb = (Ifp->opts.flags & IFILTER_FLAG_CFR) && Ifp->opts.framerate.num > 0
                            ? av_inv_q(Ifp->opts.framerate)
                            : Frame->time_base;
  const AVFrameSideData* Sd = ff::av_frame_get_side_data(Frame, AV_FRAME_DATA_DISPLAYMATRIX);
  return Ifp->width == Frame->width && Ifp->height == Frame->height &&
         av_cmp_q(Ifp->sample_aspect_ratio, Frame->sample_aspect_ratio) == 0 &&
         Ifp->color_space == Frame->colorspace && Ifp->color_range == Frame->color_range &&
         av_cmp_q(Ifp->time_base, Tb) == 0 && (Sd != nullptr) == (Ifp->displaymatrix_present != 0) &&
         (!Sd || !std::memcmp(Sd->data, Ifp->displaymatrix, sizeof(Ifp->displaymatrix)));
}

// Inputs without parameters take those of an input that read the same
// stream of the same file the same way and has had a frame. A concat of
// many pieces of one file can then start on its first piece while the
// others are not even read: their decoders hold nothing until their turn.
int BorrowSourceParameters(FilterGraph* Fg)
{
  for (auto& I : Fg->inputs) {
    // Inputs that already have a format keep it. An empty source_key means there is no source to
    // compare with.
    if (I->format >= 0 || I->opts.source_key.empty() || I->type_src == AVMEDIA_TYPE_SUBTITLE)
      continue;
    for (auto& J : Fg->inputs) {
      // Only values from a real frame are lent, never borrowed ones, and a hardware context is not
      // shared.
      if (!J->params_from_frame || J->hw_frames_ctx || J->type != I->type || J->opts.source_key != I->opts.source_key)
        continue;
      I->format = J->format;
      I->width = J->width;
      I->height = J->height;
      I->sample_aspect_ratio = J->sample_aspect_ratio;
      I->color_space = J->color_space;
      I->color_range = J->color_range;
      I->sample_rate = J->sample_rate;
      I->time_base = J->time_base;
      ff::av_channel_layout_uninit(&I->ch_layout);
      const int R = ff::av_channel_layout_copy(&I->ch_layout, &J->ch_layout);
      if (R < 0) {
        // Back to unknown, so that a half-filled input does not pass for a configured one.
        I->format = -1;
        return R;
      }
      I->displaymatrix_present = J->displaymatrix_present;
      std::memcpy(I->displaymatrix, J->displaymatrix, sizeof(I->displaymatrix));
      // Makes SendFrameToGraph check the first frame of this input against what was borrowed.
      I->params_borrowed = 1;
      AVLogFmt(Fg, AV_LOG_VERBOSE, "Input %s takes the parameters of input %s (the same stream)\n",
               I->opts.name.c_str(), J->opts.name.c_str());
      break;
    }
  }
  return 0;
}

// Feeds one frame to its input. It compares the frame with the recorded parameters, queues it
// while another input is still unknown, configures the graph anew if needed, and then pushes the
// frame. AVERROR_EOF means that the input, or the whole graph, takes no more.
int SendFrameToGraph(FilterGraph* Fg, FilterGraphThread* Fgt, InputFilter* Ifp, AVFrame* Frame)
{
  enum { VIDEO_CHANGED = 1, AUDIO_CHANGED = 2, MATRIX_CHANGED = 4, HWACCEL_CHANGED = 8, BORROWED_CHANGED = 16 };
  int Need = 0;
  if (Ifp->type == AVMEDIA_TYPE_AUDIO) {
    if (Ifp->format != Frame->format || Ifp->sample_rate != Frame->sample_rate ||
        ff::av_channel_layout_compare(&Ifp->ch_layout, &Frame->ch_layout))
      Need |= AUDIO_CHANGED;
  } else {
    if (Ifp->format != Frame->format || Ifp->width != Frame->width || Ifp->height != Frame->height ||
        Ifp->color_space != Frame->colorspace || Ifp->color_range != Frame->color_range)
      Need |= VIDEO_CHANGED;
  }
  const AVFrameSideData* Sd = ff::av_frame_get_side_data(Frame, AV_FRAME_DATA_DISPLAYMATRIX);
  if (Sd) {
    if (!Ifp->displaymatrix_present || std::memcmp(Sd->data, Ifp->displaymatrix, sizeof(Ifp->displaymatrix)))
      Need |= MATRIX_CHANGED;
  } else if (Ifp->displaymatrix_present) {
    Need |= MATRIX_CHANGED;
  }
  // Without the reinit flag a running graph ignores changes of format, size or matrix. The
  // hardware and borrowing tests come after this line on purpose: they force a new configuration
  // whatever the flag says.
  if (!(Ifp->opts.flags & IFILTER_FLAG_REINIT) && Fgt->graph)
    Need = 0;
  // Two references to the same hardware context differ as pointers but share data, so it is data
  // that is compared.
  if (!!Ifp->hw_frames_ctx != !!Frame->hw_frames_ctx ||
      (Ifp->hw_frames_ctx && Ifp->hw_frames_ctx->data != Frame->hw_frames_ctx->data))
    Need |= HWACCEL_CHANGED;
  // The first own frame of an input that took another's parameters: the
  // graph was set up for what it should be; when it is not, the graph is
  // set up again from the frame, as without the borrowing.
  if (Ifp->params_borrowed) {
    // Cleared first, as the check is made only once per borrowing.
    Ifp->params_borrowed = 0;
    if (FrameMatchesInput(Ifp, Frame)) {
      Ifp->params_from_frame = 1;
    } else {
      AVLogFmt(Fg, AV_LOG_WARNING, "Input %s differs from the input whose parameters it took\n",
               Ifp->opts.name.c_str());
      Need |= BORROWED_CHANGED;
    }
  }

  int R = 0;
  if (Need) {
    R = InputParametersFromFrame(Ifp, Frame);
    if (R < 0)
      return R;
    // Now that this input is known, others reading the same source may become known too, which can
    // complete the set for the loop below.
    R = BorrowSourceParameters(Fg);
    if (R < 0)
      return R;
  }
  if (Need || !Fgt->graph) {
    // As long as one input has no format the graph cannot be built, so the frame waits in the
    // queue of its own input. The queue owns the new AVFrame; the caller's is left empty and can
    // be reused.
    for (auto& I : Fg->inputs) {
      if (I->format < 0) {
        AVFrame* Tmp = ff::av_frame_alloc();
        if (!Tmp)
          return AVERROR(ENOMEM);
        ff::av_frame_move_ref(Tmp, Frame);
        R = ff::av_fifo_write(Ifp->frame_queue.get(), &Tmp, 1);
        if (R < 0) {
          ff::av_frame_free(&Tmp);
          return R;
        }
        return 0;
      }
    }
    const bool Existed = Fgt->graph != nullptr;
    if (Existed) {
      // Take out what the old graph has finished before configuring replaces it.
      R = ReadFramesFromGraph(Fg, Fgt);
      if (R < 0)
        return R;
      std::string Reason;
      if (Need & AUDIO_CHANGED) {
        char Lay[128] = "";
        ff::av_channel_layout_describe(&Frame->ch_layout, Lay, sizeof(Lay));
        const char* SFmt = ff::av_get_sample_fmt_name(static_cast<AVSampleFormat>(Frame->format));
        char Buf[256];
        std::snprintf(Buf, sizeof(Buf), "audio parameters changed to %d Hz, %s, %s, ", Frame->sample_rate, Lay,
                      SFmt ? SFmt : "unknown");
        Reason += Buf;
      }
      if (Need & VIDEO_CHANGED) {
        const char* P = ff::av_get_pix_fmt_name(static_cast<AVPixelFormat>(Frame->format));
        const char* Rg = ff::av_color_range_name(Frame->color_range);
        const char* Cs = ff::av_color_space_name(Frame->colorspace);
        char Buf[256];
        std::snprintf(Buf, sizeof(Buf), "video parameters changed to %s(%s, %s), %dx%d, ", P ? P : "unknown",
                      Rg ? Rg : "unknown", Cs ? Cs : "unknown", Frame->width, Frame->height);
        Reason += Buf;
      }
      if (Need & MATRIX_CHANGED)
        Reason += "display matrix changed, ";
      if (Need & HWACCEL_CHANGED)
        Reason += "hwaccel changed, ";
      if (Need & BORROWED_CHANGED)
        Reason += "an input differs from the stream it was set up for, ";
      // Each reason ends in a comma and a space; cut the last pair.
      if (Reason.size() >= 2) {
        Reason.resize(Reason.size() - 2);
        AVLogFmt(Fg, AV_LOG_INFO, "Reconfiguring filter graph because %s\n", Reason.c_str());
      } else {
        AVLogFmt(Fg, AV_LOG_INFO, "Reconfiguring filter graph\n");
      }
    }
    R = Fg->configure(Fg, Fgt);
    if (R < 0) {
      AVLogFmt(Fg, AV_LOG_ERROR, "Error reinitializing filters!\n");
      return R;
    }
  }

  // After configuring, because the frame is converted to the input's current time base.
  PrepareFrameForInput(Ifp, Frame);
  FrameOpaqueData* Fd = FrameDataOf(Frame);
  if (!Fd)
    return AVERROR(ENOMEM);
  Fd->wallclock[LATENCY_PROBE_FILTER_PRE] = ff::av_gettime_relative();
  // PUSH runs the frame through the graph at once instead of leaving it in the source. EOF here
  // means that the graph closed this input, and FilterThreadBody then tells the scheduler.
  R = ff::av_buffersrc_add_frame_flags(Ifp->filter, Frame, AV_BUFFERSRC_FLAG_PUSH);
  if (R < 0) {
    ff::av_frame_unref(Frame);
    if (R != AVERROR_EOF)
      AVLogFmt(Fg, AV_LOG_ERROR, "Error while filtering: %s\n", AVErr2Str(R).c_str());
    return R;
  }
  return 0;
}

// Ends an input at Pts, counted in Tb. With a graph its source is closed. Without one, the end is
// only recorded, and an input that never had a frame takes its parameters from the fallback frame
// so that the graph can still be built.
int SendEofToGraph(FilterGraph* Fg, FilterGraphThread* Fgt, InputFilter* Ifp, int64_t Pts, AVRational Tb)
{
  // A repeated end marker is ignored, as the source must be closed only once here.
  if (Fgt->eof_in[Ifp->index])
    return 0;
  Fgt->eof_in[Ifp->index] = 1;
  Ifp->eof = 1;
  if (Ifp->filter) {
    // PASS_MINMAX keeps the extreme values, which stand for no real time, from being scaled.
    if (Pts != AV_NOPTS_VALUE && Tb.num > 0 && Ifp->time_base.num > 0)
      Pts = ff::av_rescale_q_rnd(Pts, Tb, Ifp->time_base,
                                 static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    const int R = ff::av_buffersrc_close(Ifp->filter, Pts, AV_BUFFERSRC_FLAG_PUSH);
    if (R < 0)
      return R;
    return 0;
  }
  if (Ifp->format < 0) {
    const AVFrame* Fb = Ifp->opts.fallback.get();
    if (Fb && Fb->format >= 0) {
      Ifp->format = Fb->format;
      Ifp->sample_rate = Fb->sample_rate;
      Ifp->width = Fb->width;
      Ifp->height = Fb->height;
      Ifp->sample_aspect_ratio = Fb->sample_aspect_ratio;
      Ifp->color_space = Fb->colorspace;
      Ifp->color_range = Fb->color_range;
      Ifp->time_base = Fb->time_base;
      ff::av_channel_layout_uninit(&Ifp->ch_layout);
      if (Fb->ch_layout.nb_channels) {
        const int R = ff::av_channel_layout_copy(&Ifp->ch_layout, &Fb->ch_layout);
        if (R < 0)
          return R;
      }
      // This may have been the last unknown input. If others are still missing, SendFrameToGraph
      // configures the graph when their frames arrive.
      bool All = true;
      for (auto& I : Fg->inputs)
        All &= I->format >= 0;
      if (All) {
        const int R = Fg->configure(Fg, Fgt);
        if (R < 0) {
          AVLogFmt(Fg, AV_LOG_ERROR, "Error initializing filters!\n");
          return R;
        }
      }
    }
  }
  // Neither a frame nor a fallback gave a format, so the graph could never be configured.
  if (Ifp->format < 0) {
    AVLogFmt(Fg, AV_LOG_ERROR, "Cannot determine format of input stream %s after EOF\n", Ifp->opts.name.c_str());
    return AVERROR_INVALIDDATA;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Sub2video

void Sub2VideoPush(InputFilter* Ifp, int64_t Pts)
{
  AVFrame* F = Ifp->sub2video.frame.get();
  Ifp->sub2video.last_pts = F->pts = Pts;
  if (!Ifp->filter)
    return;
  const int R = ff::av_buffersrc_add_frame_flags(Ifp->filter, F, AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH);
  if (R < 0 && R != AVERROR_EOF)
    AVLogFmt(Ifp->graph, AV_LOG_WARNING, "Error while add the frame to buffer source(%s).\n", AVErr2Str(R).c_str());
}

// Draws a subtitle onto a new canvas and pushes it at its start time. A null Sub gives a blank
// canvas with an open end, starting where the last subtitle ended or, while initialize is set, at
// the heartbeat.
void Sub2VideoUpdate(InputFilter* Ifp, int64_t HeartbeatPts, const AVSubtitle* Sub)
{
  AVFrame* F = Ifp->sub2video.frame.get();
  int64_t Start, End;
  if (Sub) {
    // The pts is in microseconds and the display times in milliseconds, hence the factor 1000: pts
    // 2000000 with a start of 500 is 2500000, or 2500 in a time base of 1/1000.
    Start = ff::av_rescale_q(Sub->pts + int64_t(Sub->start_display_time) * 1000, AV_TIME_BASE_Q, Ifp->time_base);
    End = ff::av_rescale_q(Sub->pts + int64_t(Sub->end_display_time) * 1000, AV_TIME_BASE_Q, Ifp->time_base);
  } else {
    Start = Ifp->sub2video.initialize ? HeartbeatPts : Ifp->sub2video.end_pts;
    End = INT64_MAX;
  }
  // A new buffer instead of clearing the old one, because the graph may still hold references to
  // the previous canvas.
  ff::av_frame_unref(F);
  F->width = Ifp->width;
  F->height = Ifp->height;
  F->format = Ifp->format;
  F->colorspace = static_cast<AVColorSpace>(Ifp->color_space);
  F->color_range = static_cast<AVColorRange>(Ifp->color_range);
  if (ff::av_frame_get_buffer(F, 0) < 0) {
    AVLogFmt(Ifp->graph, AV_LOG_ERROR, "Impossible to get a blank canvas.\n");
    return;
  }
  std::memset(F->data[0], 0, size_t(F->height) * F->linesize[0]);
  for (unsigned I = 0; Sub && I < Sub->num_rects; ++I) {
    const AVSubtitleRect* R = Sub->rects[I];
    if (R->type != SUBTITLE_BITMAP) {
      AVLogFmt(Ifp->graph, AV_LOG_WARNING, "sub2video: non-bitmap subtitle\n");
      continue;
    }
    // Rectangles are not clipped: one that sticks out would write beyond the canvas, so it is
    // skipped whole.
    if (R->x < 0 || R->y < 0 || R->x + R->w > F->width || R->y + R->h > F->height) {
      AVLogFmt(Ifp->graph, AV_LOG_WARNING, "sub2video: rectangle (%d %d %d %d) overflowing %d %d\n", R->x, R->y,
               R->w, R->h, F->width, F->height);
      continue;
    }
    // data[0] holds one palette index per pixel and data[1] the 32-bit colours. R->x is added
    // after the cast and so counts pixels, while the line offset counts bytes; the canvas must
    // therefore have four bytes per pixel.
    const auto* Pal = reinterpret_cast<const uint32_t*>(R->data[1]);
    for (int Y = 0; Y < R->h; ++Y) {
      const uint8_t* Src = R->data[0] + size_t(Y) * R->linesize[0];
      auto* Dst = reinterpret_cast<uint32_t*>(F->data[0] + size_t(R->y + Y) * F->linesize[0]) + R->x;
      for (int X = 0; X < R->w; ++X)
        Dst[X] = Pal[Src[X]];
    }
  }
  Sub2VideoPush(Ifp, Start);
  // Tells the heartbeat until when this canvas is to be repeated.
  Ifp->sub2video.end_pts = End;
  Ifp->sub2video.initialize = 0;
}

// Keeps the subtitle input moving while no new subtitle comes, so that the graph need not wait for
// it. For a heartbeat at 40 it works with 39: a subtitle lasting to 50 is pushed again at 39, one
// that ended at 30 is replaced by a blank canvas from 30 on. Times not after the last push are
// skipped, so timestamps only rise.
void Sub2VideoHeartbeat(InputFilter* Ifp, int64_t Pts, AVRational Tb)
{
  if (!Ifp->sub2video.frame)
    return;
  const int64_t Pts2 = ff::av_rescale_q(Pts, Tb, Ifp->time_base) - 1;
  if (Ifp->sub2video.last_pts != AV_NOPTS_VALUE && Pts2 <= Ifp->sub2video.last_pts)
    return;
  if (Pts2 >= Ifp->sub2video.end_pts || Ifp->sub2video.initialize)
    Sub2VideoUpdate(Ifp, Pts2 + 1, nullptr);
  else if (Ifp->sub2video.frame->buf[0])
    Sub2VideoPush(Ifp, Pts2);
}

// Executes a command at once when its time is negative, otherwise queues it for that time.
// Failures are only logged: a wrong command does not stop the run, and one that comes before the
// graph exists is dropped.
int SendCommand(FilterGraph* Fg, FilterGraphThread* Fgt, const FilterCommand* C)
{
  if (!Fgt->graph)
    return 0;
  if (C->time < 0) {
    char Reply[4096] = "";
    const int R = ff::avfilter_graph_send_command(Fgt->graph.get(), C->target, C->command, C->arg, Reply,
                                                  sizeof(Reply), C->all_filters ? 0 : AVFILTER_CMD_FLAG_ONE);
    AVLogFmt(Fg, AV_LOG_INFO, "Command reply for stream %d: ret:%d res:\n%s\n", Fg->index, R, Reply);
  } else if (C->all_filters) {
    const int R = ff::avfilter_graph_queue_command(Fgt->graph.get(), C->target, C->command, C->arg, 0, C->time);
    if (R < 0)
      AVLogFmt(Fg, AV_LOG_ERROR, "Queuing command failed with error %s\n", AVErr2Str(R).c_str());
  } else {
    AVLogFmt(Fg, AV_LOG_ERROR, "Queuing commands only on filters supporting the specific command is unsupported\n");
  }
  return 0;
}

// The thread's main loop: receive, feed, read, until the scheduler or the graph reports the end.
// Afterwards the outputs still open are flushed, and a real error is recorded in the task.
int FilterThreadBody(FilterGraph* Fg)
{
  FilterGraphThread Fgt;
  Fgt.frame.reset(ff::av_frame_alloc());
  if (!Fgt.frame)
    return AVERROR(ENOMEM);
  const auto NbIn = static_cast<uint32_t>(Fg->inputs.size());
  Fgt.eof_in.assign(NbIn, 0);
  Fgt.eof_out.assign(Fg->outputs.size(), 0);
  Fg->nb_outputs_done = 0;

  int R = 0;
  // Stays true for a graph without inputs, which is thus configured right away and runs from its
  // own sources.
  bool AllKnown = true;
  for (auto& I : Fg->inputs)
    AllKnown &= I->format >= 0;
  if (AllKnown) {
    R = Fg->configure(Fg, &Fgt);
    if (R < 0) {
      AVLogFmt(Fg, AV_LOG_ERROR, "Error configuring filter graph: %s\n", AVErr2Str(R).c_str());
      if (Fg->task)
        Fg->task->SetRunError(R, "Error configuring filter graph: " + AVErr2Str(R));
      return R;
    }
  }

  AVFrame* Frame = Fg->frame.get();
  for (;;) {
    // In goes both ways: it names the input waited for and comes back with the one that really
    // delivered.
    uint32_t In = static_cast<uint32_t>(Fgt.next_in);
    R = ReceiveForFilterGraph(Fg->sch, Fg->sch_idx, &In, Frame);
    if (R == AVERROR_EOF) {
      AVLogFmt(Fg, AV_LOG_VERBOSE, "Filtering thread received EOF\n");
      R = 0;
      break;
    }
    // Nothing arrived, which is allowed only if no particular input was asked for. The graph can
    // then go on without input.
    if (R == AVERROR(EAGAIN)) {
      TW_ASSERT("FilterThread", static_cast<uint32_t>(Fgt.next_in) == NbIn);
    } else {
      TW_ASSERT("FilterThread", R >= 0);
      // The index after the last input is the command channel; such a frame carries a
      // FilterCommand in its first buffer.
      if (In == NbIn) {
        TW_ASSERT("FilterThread", reinterpret_cast<intptr_t>(Frame->opaque) == FRAME_OPAQUE_SEND_COMMAND &&
                                      Frame->buf[0]);
        SendCommand(Fg, &Fgt, reinterpret_cast<const FilterCommand*>(Frame->buf[0]->data));
        ff::av_frame_unref(Frame);
        continue;
      }
      InputFilter* Ifp = Fg->inputs[In].get();
      // For subtitles a frame without a buffer may also be a heartbeat, so the opaque mark has to
      // be checked before it counts as the end.
      if (Ifp->type_src == AVMEDIA_TYPE_SUBTITLE) {
        const bool Heartbeat = reinterpret_cast<intptr_t>(Frame->opaque) == FRAME_OPAQUE_SUB_HEARTBEAT;
        R = Sub2VideoFrame(Ifp, (Frame->buf[0] || Heartbeat) ? Frame : nullptr, !Fgt.graph);
        if (!Frame->buf[0] && !Heartbeat)
          Fgt.eof_in[In] = 1;
      } else if (Frame->buf[0]) {
        R = SendFrameToGraph(Fg, &Fgt, Ifp, Frame);
      } else {
        // A frame without a buffer is the end marker; its pts and time base say where the stream
        // ends.
        R = SendEofToGraph(Fg, &Fgt, Ifp, Frame->pts, Frame->time_base);
      }
      ff::av_frame_unref(Frame);
      // One input being full is no failure: the scheduler is told to stop feeding it and the
      // others go on.
      if (R == AVERROR_EOF) {
        AVLogFmt(Fg, AV_LOG_VERBOSE, "Input %u no longer accepts new data\n", In);
        FinishFilterGraphInput(Fg->sch, Fg->sch_idx, In);
        continue;
      }
      if (R < 0)
        break;
    }
    R = ReadFramesFromGraph(Fg, &Fgt);
    if (R == AVERROR_EOF) {
      AVLogFmt(Fg, AV_LOG_VERBOSE, "All consumers returned EOF\n");
      R = 0;
      break;
    }
    if (R < 0) {
      AVLogFmt(Fg, AV_LOG_ERROR, "Error sending frames to consumers: %s\n", AVErr2Str(R).c_str());
      break;
    }
  }

  // A graph that was never configured (its decoder failed before the first
  // frame) has nothing to flush: its outputs know no format, and their
  // encoders learn of the end from the scheduler.
  if (R >= 0 && Fgt.graph) {
    for (auto& O : Fg->outputs) {
      if (Fgt.eof_out[O->index])
        continue;
      // Whatever the sink still holds goes out before the end. A failure
      // there (an encoder that cannot open) ends the run: closing the
      // output again would open that encoder a second time.
      int S;
      while ((S = OutputStep(Fg, &Fgt, O.get())) == 0) {
      }
      if (S < 0) {
        R = S;
        break;
      }
      // OutputStep closes the output itself when the sink reports its end.
      if (Fgt.eof_out[O->index])
        continue;
      // The sink has not ended, so flush the last repeats and close the output from here.
      const int E = OutputFrame(Fg, &Fgt, O.get(), nullptr);
      if (E < 0) {
        R = E;
        break;
      }
    }
  }
  // AVERROR_EXIT is a requested stop, and the end of data is success; neither is recorded as the
  // task's error.
  if (R < 0 && R != AVERROR_EOF && Fg->task && R != AVERROR_EXIT)
    Fg->task->SetRunError(R, std::string(Fg->log_name) + ": " + AVErr2Str(R));
  return R == AVERROR_EOF ? 0 : R;
}

} // namespace

// Handles the three things a subtitle input can get: a null Frame is the end, one without a buffer
// a heartbeat, and one with a buffer carries an AVSubtitle. With Buffer set they are queued
// instead, since no graph exists to take them.
int Sub2VideoFrame(InputFilter* Ifp, AVFrame* Frame, bool Buffer)
{
  // The end is kept: configuring the graph closes the source (again, for
  // every graph built after it).
  if (!Frame)
    Ifp->eof = 1;
  if (Buffer) {
    if (!Frame)
      return 0;
    AVFrame* Tmp = ff::av_frame_alloc();
    if (!Tmp)
      return AVERROR(ENOMEM);
    // The content moves into a frame the queue owns, as the caller reuses its own.
    ff::av_frame_move_ref(Tmp, Frame);
    const int R = ff::av_fifo_write(Ifp->frame_queue.get(), &Tmp, 1);
    if (R < 0)
      ff::av_frame_free(&Tmp);
    return R;
  }
  if (!Frame) {
    // A subtitle with a finite end is still on the canvas: push a blank one at that end, so that
    // it does not stay on the picture. An end of INT64_MAX means that the canvas is already blank.
    if (Ifp->sub2video.end_pts != AV_NOPTS_VALUE && Ifp->sub2video.end_pts < INT64_MAX)
      Sub2VideoUpdate(Ifp, INT64_MAX, nullptr);
    return Ifp->filter ? ff::av_buffersrc_add_frame(Ifp->filter, nullptr) : 0;
  }
  if (!Frame->buf[0]) {
    Sub2VideoHeartbeat(Ifp, Frame->pts, Frame->time_base);
    return 0;
  }
  // The canvas follows the subtitle's size when one is given. It must be set before the update,
  // which allocates the canvas from it.
  if (Frame->width && Frame->height) {
    Ifp->width = Frame->width;
    Ifp->height = Frame->height;
  }
  Sub2VideoUpdate(Ifp, 0, reinterpret_cast<const AVSubtitle*>(Frame->buf[0]->data));
  return 0;
}

// Converts the frame's pts to TbDst, less Start (in microseconds), and stores it rounded in the
// frame. The return value is the same time with its fraction, which VideoSyncProcess needs to
// judge how far a picture lies off the grid. A frame without a pts stays unchanged, and
// double(AV_NOPTS_VALUE) is returned.
double AdjustPtsToEncoderTimeBase(void* LogCtx, int DebugTs, AVFrame* Frame, AVRational TbDst, int64_t Start)
{
  double FloatPts = double(AV_NOPTS_VALUE);
  if (!Frame || Frame->pts == AV_NOPTS_VALUE) {
    if (DebugTs)
      AVLogFmt(LogCtx, AV_LOG_INFO, "filter -> pts:%s pts_time:%s exact:%f time_base:%d/%d\n",
               Frame ? AVTs2Str(Frame->pts).c_str() : "NULL", Frame ? "NOPTS" : "NULL", FloatPts, TbDst.num,
               TbDst.den);
    return FloatPts;
  }
  AVRational Tb = TbDst;
  const AVRational FilterTb = Frame->time_base;
  // Extra bits give the fraction without overflowing the 32-bit denominator. For 1/25 Log2 is 4
  // and Extra is held at 16, a denominator of 1638400; for 1/90000 they are 16 and 13, giving
  // 737280000.
  int Log2 = 0;
  for (int D = Tb.den; D > 1; D >>= 1)
    ++Log2;
  const int Extra = std::clamp(29 - Log2, 0, 16);
  Tb.den <<= Extra;
  FloatPts = double(ff::av_rescale_q(Frame->pts, FilterTb, Tb)) - double(ff::av_rescale_q(Start, AV_TIME_BASE_Q, Tb));
  FloatPts /= double(int64_t(1) << Extra);
  // Moves a fractional value slightly away from zero, so that exact halves round the same way each
  // time: 0.5 becomes about 0.5000076.
  if (FloatPts != std::llrint(FloatPts))
    FloatPts += FloatPts > 0 ? 1.0 / 131072 : -1.0 / 131072;
  Frame->pts = ff::av_rescale_q(Frame->pts, FilterTb, TbDst) - ff::av_rescale_q(Start, AV_TIME_BASE_Q, TbDst);
  Frame->time_base = TbDst;
  if (DebugTs)
    AVLogFmt(LogCtx, AV_LOG_INFO, "filter -> pts:%s pts_time:%s exact:%f time_base:%d/%d\n",
             AVTs2Str(Frame->pts).c_str(), AVTs2TimeStr(Frame->pts, TbDst).c_str(), FloatPts, TbDst.num, TbDst.den);
  return FloatPts;
}

// Decides how many pictures go out for this one (NbFrames) and how many of them, counted from the
// first, repeat the previous picture (NbFramesPrev). It also sets next_pts and keeps the counts of
// duplicates and drops.
void VideoSyncProcess(OutputFilter* Ofp, AVFrame* Frame, int64_t* NbFrames, int64_t* NbFramesPrev)
{
  FPSConvContext& Fps = Ofp->fps;
  OutputStream* Ost = Ofp->ost;
  TTaskLink* Task = Ofp->graph ? Ofp->graph->task : nullptr;
  const int Mode = VsyncOf(Ofp);

  if (!Frame) {
    // At the end the last picture is repeated as often as was usual lately: a history of 1, 0, 1
    // gives one repeat.
    const int64_t* H = Fps.frames_prev_hist;
    *NbFrames = *NbFramesPrev = Median3Int64(H[0], H[1], H[2]);
  } else {
    double Duration = 0;
    // In output ticks: 512 at 1/12800 is 1.0 at 1/25.
    if (Frame->duration)
      Duration = Frame->duration * av_q2d(Frame->time_base) / av_q2d(Ofp->tb_out);
    double SyncIpts = AdjustPtsToEncoderTimeBase(Ofp->graph, Task ? Task->DebugTs : 0, Frame, Ofp->tb_out,
                                                 Ofp->ts_offset);
    if (Ofp->next_pts == AV_NOPTS_VALUE)
      Ofp->next_pts = 0;
    // Pictures lying half a tick or more after the grid (a start between two
    // pictures, or sound that begins a fraction of a picture before the
    // video) would each be rounded one tick late: the first picture would be
    // repeated and the last one pushed onto the length limit. The grid
    // follows the first picture instead.
    if (Frame->pts != AV_NOPTS_VALUE && Mode != VSYNC_PASSTHROUGH && Mode != VSYNC_DROP) {
      // Determined once. A first picture at 3.7 gives a phase of 0.7 and then counts as 3.0; one
      // at 3.3 gives 0 and stays.
      if (Fps.grid_phase < 0) {
        const double Phase = SyncIpts - std::floor(SyncIpts);
        Fps.grid_phase = SyncIpts > 0 && Phase >= 0.5 ? Phase : 0;
      }
      SyncIpts -= Fps.grid_phase;
    }
    // Delta0 is how far the picture starts after the next free tick, Delta how far it ends after
    // it. A picture that fits exactly has 0 and its duration.
    double Delta0 = SyncIpts - double(Ofp->next_pts);
    double Delta = Delta0 + Duration;
    *NbFramesPrev = 0;
    *NbFrames = 1;

    // The picture starts too early but reaches past the next tick, so only its early part is cut
    // off. With next_pts 10, a start of 9.7 and a duration of 1, it now starts at 10 and lasts
    // 0.7; Delta stays 0.7.
    if (Delta0 < 0 && Delta > 0 && Mode != VSYNC_PASSTHROUGH && Mode != VSYNC_DROP) {
      if (Delta0 < -0.6)
        AVLogFmt(Ost, AV_LOG_VERBOSE, "Past duration %f too large\n", -Delta0);
      else
        AVLogFmt(Ost, AV_LOG_DEBUG, "Clipping frame in rate conversion by %f\n", -Delta0);
      SyncIpts = double(Ofp->next_pts);
      Duration += Delta0;
      Delta0 = 0;
    }

    switch (Mode) {
    case VSYNC_VSCFR:
      // Move the output's start to the first picture instead of filling the gap before it, then go
      // on as for a constant rate.
      if (Fps.frame_number == 0 && Delta0 >= 0.5) {
        AVLogFmt(Ost, AV_LOG_DEBUG, "Not duplicating %d initial frames\n", static_cast<int>(std::llrint(Delta0)));
        Delta = Duration;
        Delta0 = 0;
        Ofp->next_pts = std::llrint(SyncIpts);
      }
      [[fallthrough]];
    case VSYNC_CFR: {
      const double Thr = Task ? Task->FrameDropThreshold : 0.0;
      // A picture ending clearly before the next tick is dropped. Between -1.1 and 1.1 it goes out
      // once, so small jitter neither drops nor repeats anything.
      if (Thr != 0 && Delta < Thr && Fps.frame_number)
        *NbFrames = 0;
      else if (Delta < -1.1)
        *NbFrames = 0;
      else if (Delta > 1.1) {
        *NbFrames = std::llrint(Delta);
        // With next_pts 10, a start of 12 and a duration of 1, Delta0 is 2 and Delta 3: three
        // pictures go out, the first of them (2 - 0.6, rounded to 1) being the previous one.
        if (Delta0 > 1.1)
          *NbFramesPrev = std::llrint(Delta0 - 0.6);
      }
      Frame->duration = 1;
      break;
    }
    case VSYNC_VFR:
      // Gaps may stay, so nothing is repeated: a later picture takes its own time. One close to
      // the last keeps next_pts, which avoids giving two pictures the same timestamp.
      if (Delta <= -0.6)
        *NbFrames = 0;
      else if (Delta > 0.6)
        Ofp->next_pts = std::llrint(SyncIpts);
      Frame->duration = std::llrint(Duration);
      break;
    default: // passthrough, drop
      Ofp->next_pts = std::llrint(SyncIpts);
      Frame->duration = std::llrint(Duration);
      break;
    }
  }

  std::memmove(Fps.frames_prev_hist + 1, Fps.frames_prev_hist, sizeof(Fps.frames_prev_hist[0]) * 2);
  Fps.frames_prev_hist[0] = *NbFramesPrev;

  // A picture held back last time counts as dropped only now, when it is clear that it is not used
  // as a repeat either.
  if (*NbFramesPrev == 0 && Fps.last_dropped) {
    Ofp->nb_frames_drop++;
    if (Task)
      Task->DupDropSeen = true;
    AVLogFmt(Ost, AV_LOG_VERBOSE, "*** dropping frame %" PRId64 " at ts %" PRId64 "\n", Fps.frame_number,
             Fps.last_frame ? Fps.last_frame->pts : AV_NOPTS_VALUE);
  }
  // Base is the number of pictures shown for the first time: the one held back before, if it goes
  // out now, and the new one. Of 3 pictures with 1 previous, 2 are duplicates, or only 1 if the
  // previous had been held back.
  const int64_t Base = (*NbFramesPrev && Fps.last_dropped ? 1 : 0) + (*NbFrames > *NbFramesPrev ? 1 : 0);
  if (*NbFrames > Base) {
    const double DtsErr = Task ? Task->DtsErrorThreshold : 108000.0;
    // A huge jump in the timestamps would flood the encoder with copies; beyond the limit the
    // picture is left out instead.
    if (*NbFrames > DtsErr * 30) {
      AVLogFmt(Ost, AV_LOG_ERROR, "%" PRId64 " frame duplication too large, skipping\n", *NbFrames - 1);
      Ofp->nb_frames_drop++;
      *NbFrames = 0;
      return;
    }
    if (Task)
      Task->DupDropSeen = true;
    const uint64_t Old = Ofp->nb_frames_dup.fetch_add(*NbFrames - Base);
    AVLogFmt(Ost, AV_LOG_VERBOSE, "*** %" PRId64 " dup!\n", *NbFrames - 1);
    // Each warning raises the next threshold tenfold, 1000, 10000 and so on, to keep the log
    // short.
    if (Old > uint64_t(Fps.dup_warning)) {
      AVLogFmt(Ost, AV_LOG_WARNING, "More than %" PRId64 " frames duplicated\n", Fps.dup_warning);
      Fps.dup_warning *= 10;
    }
  }
  // True when no copy of the new picture goes out. Its key flag is remembered until OutputFrame
  // sends the next picture.
  Fps.last_dropped = *NbFrames == *NbFramesPrev && Frame;
  Fps.dropped_keyframe |= Fps.last_dropped && (Frame->flags & AV_FRAME_FLAG_KEY);
}

// Thread entry; Arg is the FilterGraph. Exceptions must not leave the thread function, so they end
// as an error code.
int FilterThreadProc(void* Arg)
{
  auto* Fg = static_cast<FilterGraph*>(Arg);
  try {
    return FilterThreadBody(Fg);
  } catch (...) {
    return AVERROR_BUG;
  }
}

// Brings a frame to the time base of its input before it is pushed: pts 3600 at 1/90000 becomes 1
// for an input at 1/25. Nothing is converted while either time base is unknown.
void PrepareFrameForInput(InputFilter* Ifp, AVFrame* Frame)
{
  if (Frame->time_base.num > 0 && Ifp->time_base.num > 0) {
    Frame->pts = ff::av_rescale_q(Frame->pts, Frame->time_base, Ifp->time_base);
    Frame->duration = ff::av_rescale_q(Frame->duration, Frame->time_base, Ifp->time_base);
    Frame->time_base = Ifp->time_base;
  }
  // A picture the graph turned upright must not be turned again by a player.
  if (Ifp->displaymatrix_applied)
    ff::av_frame_remove_side_data(Frame, AV_FRAME_DATA_DISPLAYMATRIX);
}
