/*
 * Turns the frames that the scheduler delivers for one output stream into encoded packets and
 * hands those back to the scheduler. EncoderThreadProc runs the loop: a frame passes through
 * EncodeOutputFrame, which applies the recording limit, keyframe forcing and the task's hooks, and
 * then through EncodeFrame, which submits it and drains the packets; subtitles branch off to
 * DoSubtitleOut. OpenEncoder must succeed before a frame reaches the codec, because it fills the
 * codec context from that frame and prepares the muxer's stream. The steps share the OutputStream
 * with its codec context and counters, and the EncoderStage record, whose opened flag decides how
 * the end of input is treated.
 */
#include "EncoderStage.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "FFApi.h"
#include "FFLogWorker.h"
#include "FFmpegHeader.h"
#include "FFUtils.h"
#include "HWDevices.h"
#include "CmdUtils.h"
#include "DecoderRecord.h"
#include "InputRecords.h"
#include "Muxer.h"
#include "OutputRecords.h"
#include "Scheduler.h"
#include "TaskLink.h"
#include "TranscoderAssert.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

namespace {

// A stream without a task drops the failure silently, so callers still have to return the code
// themselves.
void RecordFailure(OutputStream* Ost, int Code, const std::string& Text)
{
  if (TTaskLink* Task = TaskOfOutputStream(Ost))
    Task->SetRunError(Code, Text);
}

// Tries the frames context of the input first, then any device of the task whose type the codec
// lists. Finding neither is no error: 0 is returned with both context fields untouched, and a
// software encoder goes on that way. It must run before avcodec_open2, which reads those fields.
int HwDeviceSetupForEncode(OutputStream* Ost, AVBufferRef* FramesRef)
{
  AVCodecContext* Enc = Ost->enc_ctx.get();
  const AVCodec* Codec = Enc->codec;
  if (FramesRef) {
    const auto* Fc = reinterpret_cast<const AVHWFramesContext*>(FramesRef->data);
    // The frames context is usable only if its format is the one the encoder will be opened with,
    // so OpenEncoder has to set pix_fmt before calling here.
    if (Fc->format == Enc->pix_fmt) {
      for (int I = 0;; ++I) {
        const AVCodecHWConfig* Cfg = ff::avcodec_get_hw_config(Codec, I);
        if (!Cfg)
          break;
        if ((Cfg->methods & AV_CODEC_HW_CONFIG_METHOD_HW_FRAMES_CTX) && Cfg->pix_fmt == Enc->pix_fmt) {
          // The encoder gets a reference of its own; the caller's FramesRef still belongs to the
          // frame.
          Enc->hw_frames_ctx = ff::av_buffer_ref(FramesRef);
          if (!Enc->hw_frames_ctx)
            return AVERROR(ENOMEM);
          AVLogFmt(Ost, AV_LOG_VERBOSE, "Using input frames context (format %s) with %s encoder.\n",
                   ff::av_get_pix_fmt_name(Enc->pix_fmt), Codec->name);
          return 0;
        }
      }
    }
  }
  TTaskLink* Task = TaskOfOutputStream(Ost);
  if (!Task)
    return 0;
  // The codec's own order of configurations decides: the first one whose device type exists in the
  // task wins.
  for (int I = 0;; ++I) {
    const AVCodecHWConfig* Cfg = ff::avcodec_get_hw_config(Codec, I);
    if (!Cfg)
      break;
    if (!(Cfg->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
      continue;
    HWDevice* Dev = FindHWDeviceByType(Task, Cfg->device_type);
    if (!Dev)
      continue;
    Enc->hw_device_ctx = ff::av_buffer_ref(Dev->device.get());
    if (!Enc->hw_device_ctx)
      return AVERROR(ENOMEM);
    AVLogFmt(Ost, AV_LOG_VERBOSE, "Using device %s (type %s) with %s encoder.\n", Dev->name.c_str(),
             ff::av_hwdevice_get_type_name(Dev->type), Codec->name);
    return 0;
  }
  return 0;
}

// Tells OpenEncoder whether to leave the library version out of the "encoder" tag. For "fflags"
// the mere presence of the option counts, whatever its value.
bool BitExact(const OutputStream* Ost)
{
  if (Ost->bitexact || (Ost->file && Ost->file->bitexact))
    return true;
  const AVCodecContext* Enc = Ost->enc_ctx.get();
  return Enc && ((Enc->flags & AV_CODEC_FLAG_BITEXACT) ||
                 ff::av_dict_get(Ost->encoder_opts.Get(), "fflags", nullptr, 0) != nullptr);
}

// Copies the input stream's coded side data (except CPB properties) into
// the parameters the muxer takes.
int CopyInputSideData(OutputStream* Ost, AVCodecParameters* Par)
{
  InputStream* Ist = Ost->ist;
  if (!Ist || !Ist->st)
    return 0;
  const AVCodecParameters* In = Ist->st->codecpar;
  for (int I = 0; I < In->nb_coded_side_data; ++I) {
    const AVPacketSideData* Sd = &In->coded_side_data[I];
    // CPB properties describe the rate control buffer of the input's bitstream and do not hold for
    // the newly encoded one.
    if (Sd->type == AV_PKT_DATA_CPB_PROPERTIES)
      continue;
    // The new entry is allocated inside Par, which owns and later frees it; only the bytes are
    // copied from the input.
    AVPacketSideData* Dst =
        ff::av_packet_side_data_new(&Par->coded_side_data, &Par->nb_coded_side_data, Sd->type, Sd->size, 0);
    if (!Dst)
      return AVERROR(ENOMEM);
    std::memcpy(Dst->data, Sd->data, Sd->size);
    // With autorotate on, the copied matrix is overwritten with a rotation of 0, so the output
    // does not announce the input's rotation. The size test covers the nine 32-bit values that are
    // written.
    if (Sd->type == AV_PKT_DATA_DISPLAYMATRIX && Ist->autorotate && Sd->size >= 9 * 4)
      ff::av_display_rotation_set(reinterpret_cast<int32_t*>(Dst->data), 0);
  }
  return 0;
}

// Asks three sources in turn: the list of times, the expression, the source's own key flag. It is
// an else-if chain, so a frame hit by a listed time does not evaluate the expression and is not
// counted in its n. The call advances this state, so it must be made once per frame.
int ForcedKeyframe(OutputStream* Ost, const AVFrame* Frame)
{
  KeyframeForceCtx& Kf = Ost->kf;
  const AVRational Tb = Frame->time_base;
  // The first timestamp becomes zero for the expression's t, while listed times are compared with
  // the absolute pts. With a time base of 1/25 and ref_pts 50, pts 75 gives t = 1.0.
  if (Kf.ref_pts == AV_NOPTS_VALUE)
    Kf.ref_pts = Frame->pts;
  const double PtsTime = (Frame->pts - Kf.ref_pts) * av_q2d(Tb);
  bool Hit = false;
  // Only the entry at index is looked at, so the list has to be ascending. At most one entry is
  // used up per frame: with times of 1.00 s and 1.01 s at 25 fps, the frame at 1.00 takes the
  // first and the frame at 1.04 the second.
  if (Kf.index < static_cast<int32_t>(Kf.pts.size()) &&
      ff::av_compare_ts(Frame->pts, Tb, Kf.pts[Kf.index], AV_TIME_BASE_Q) >= 0) {
    Kf.index++;
    Hit = true;
  } else if (Kf.pexpr) {
    double* V = Kf.expr_const_values; // n, n_forced, prev_forced_n, prev_forced_t, t
    V[4] = PtsTime;
    const double Res = ff::av_expr_eval(Kf.pexpr, V, nullptr);
    AVLogFmt(Ost, AV_LOG_TRACE, "force_key_frame: n:%f n_forced:%f prev_forced_n:%f t:%f prev_forced_t:%f -> res:%f\n",
             V[0], V[1], V[2], V[4], V[3], Res);
    // n is raised before a hit is stored, hence the minus 1 below: a hit on the frame with n = 48
    // leaves n at 49 and prev_forced_n at 48. The expression saw the values from before this
    // update.
    V[0] += 1;
    if (Res) {
      V[2] = V[0] - 1;
      V[3] = V[4];
      V[1] += 1;
      Hit = true;
    }
  } else if (Kf.type == KF_FORCE_SOURCE && (Frame->flags & AV_FRAME_FLAG_KEY)) {
    Hit = true;
  }
  if (Hit)
    AVLogFmt(Ost, AV_LOG_DEBUG, "Forced keyframe at time %f\n", PtsTime);
  return Hit;
}

// Publishes the packet's quality for other readers and, if the task names a statistics file,
// appends one line to it. A file that can't be opened gives -1, which EncodeFrame passes on as an
// encoding error.
int UpdateVideoStats(OutputStream* Ost, const AVPacket* Pkt, bool WriteVstats)
{
  EncoderStage* E = Ost->enc.get();
  AVCodecContext* Enc = Ost->enc_ctx.get();
  size_t SdSize = 0;
  const uint8_t* Sd = ff::av_packet_get_side_data(Pkt, AV_PKT_DATA_QUALITY_STATS, &SdSize);
  // The first four bytes hold the quality in little-endian order, scaled by FF_QP2LAMBDA (118):
  // bytes EC 00 00 00 are 236 and print as q= 2.0. Without side data the quality is -1.
  const int Quality = Sd ? static_cast<int>(Sd[0] | Sd[1] << 8 | Sd[2] << 16 | uint32_t(Sd[3]) << 24) : -1;
  const int PictType = Sd ? int(Sd[4]) : int(AV_PICTURE_TYPE_NONE);
  Ost->quality.store(Quality);

  double Psnr = -1;
  // Byte 5 counts the error values that follow from offset 8, so one value needs at least 16
  // bytes. The squared error sum is divided by the picture area times the peak 255 squared: a
  // result of 0.001 gives 30 dB. Psnr stays at -1, and is not printed, when there is no value.
  if ((Enc->flags & AV_CODEC_FLAG_PSNR) && Sd && Sd[5] && SdSize >= 16) {
    uint64_t Err = 0;
    std::memcpy(&Err, Sd + 8, sizeof(Err));
    const double Scaled = double(Err) / (double(Enc->width) * Enc->height * 255.0 * 255.0);
    if (Scaled >= 0 && Scaled <= 1)
      Psnr = -10.0 * std::log10(Scaled);
  }
  if (!WriteVstats)
    return 0;
  TTaskLink* Task = TaskOfOutputStream(Ost);
  if (!Task || Task->VStatsFilename.empty())
    return 0;
  // The lock covers both the opening on first use and the whole line, because the encoder threads
  // of one task share the file and their partial prints would mix.
  std::lock_guard<std::mutex> Lock(Task->VStatsLock);
  if (!Task->VStatsFile) {
    Task->VStatsFile = std::fopen(Task->VStatsFilename.c_str(), "w");
    if (!Task->VStatsFile) {
      AVLogFmt(Ost, AV_LOG_ERROR, "fopen() failed with %s\n", std::strerror(errno));
      return -1;
    }
  }
  FILE* Vf = Task->VStatsFile;
  // EncodeFrame raises packets_encoded and data_size only after this call, so the first line reads
  // frame 0 and s_size leaves out the current packet.
  const uint64_t N = E->packets_encoded;
  if (Task->VStatsVersion <= 1)
    std::fprintf(Vf, "frame= %5d q= %2.1f ", static_cast<int>(N), Quality / double(FF_QP2LAMBDA));
  else
    std::fprintf(Vf, "out= %2d st= %2d frame= %5d q= %2.1f ", Ost->file ? Ost->file->index : 0, Ost->index,
                 static_cast<int>(N), Quality / double(FF_QP2LAMBDA));
  if (Psnr >= 0)
    std::fprintf(Vf, "PSNR= %6.2f ", Psnr);
  std::fprintf(Vf, "f_size= %6d ", Pkt->size);
  // The lower bound keeps a zero or negative dts, common at the start of a stream, from spoiling
  // the division for the average bitrate.
  double Ti = Pkt->dts * av_q2d(Pkt->time_base);
  if (Ti < 0.01)
    Ti = 0.01;
  // The packet is taken to last one tick of the encoder's time base: 5000 bytes at 1/25 are 40000
  // bits in 0.04 s, or 1000 kbits/s.
  const double Br = Pkt->size * 8 / av_q2d(Enc->time_base) / 1000.0;
  const double AvgBr = double(E->data_size) * 8 / Ti / 1000.0;
  std::fprintf(Vf, "s_size= %8.0fKiB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ", E->data_size / 1024.0, Ti,
               Br, AvgBr);
  std::fprintf(Vf, "type= %c\n", ff::av_get_picture_type_char(static_cast<AVPictureType>(PictType)));
  return 0;
}

// Submits one frame and sends on every packet the encoder has ready. A null Frame starts the final
// drain. With a frame the normal result is 0, once the encoder wants more input; a drain ends with
// AVERROR_EOF, which callers must not take for a failure.
int EncodeFrame(OutputStream* Ost, AVFrame* Frame, AVPacket* Pkt)
{
  EncoderStage* E = Ost->enc.get();
  AVCodecContext* Enc = Ost->enc_ctx.get();
  TTaskLink* Task = TaskOfOutputStream(Ost);
  const char* TypeDesc = ff::av_get_media_type_string(Enc->codec_type);
  const bool DebugTs = Task && Task->DebugTs;

  if (Frame) {
    if (FrameOpaqueData* Fd = FrameDataOf(Frame))
      Fd->wallclock[LATENCY_PROBE_ENC_PRE] = ff::av_gettime_relative();
    if (Ost->enc_stats_pre.io)
      EncStatsWrite(Ost, &Ost->enc_stats_pre, Frame, nullptr, Ost->frames_encoded);
    Ost->frames_encoded++;
    Ost->samples_encoded += Frame->nb_samples;
    if (DebugTs)
      AVLogFmt(Ost, AV_LOG_INFO, "encoder <- type:%s frame_pts:%s frame_pts_time:%s time_base:%d/%d\n", TypeDesc,
               AVTs2Str(Frame->pts).c_str(), AVTs2TimeStr(Frame->pts, Frame->time_base).c_str(), Enc->time_base.num,
               Enc->time_base.den);
    // A change of aspect ratio in the frames is followed while encoding, unless the stream has a
    // fixed frame_aspect_ratio.
    if (Frame->sample_aspect_ratio.num && !Ost->frame_aspect_ratio.num)
      Enc->sample_aspect_ratio = Frame->sample_aspect_ratio;
  }

  int R = ff::avcodec_send_frame(Enc, Frame);
  // AVERROR_EOF on a null frame means the encoder is already draining; the loop below then ends
  // with the same code.
  if (R < 0 && !(R == AVERROR_EOF && !Frame)) {
    AVLogFmt(Ost, AV_LOG_ERROR, "Error submitting %s frame to the encoder %s\n", TypeDesc, AVErr2Str(R).c_str());
    return R;
  }

  for (;;) {
    ff::av_packet_unref(Pkt);
    R = ff::avcodec_receive_packet(Enc, Pkt);
    if (Ost->logfile && Enc->stats_out)
      std::fprintf(Ost->logfile, "%s", Enc->stats_out);
    if (R == AVERROR(EAGAIN)) {
      // EAGAIN asks for more input. An encoder that is draining must give packets or EOF instead,
      // so it is expected only when a frame was submitted.
      TW_ASSERT("EncoderStage", Frame != nullptr);
      return 0;
    }
    if (R < 0) {
      if (R != AVERROR_EOF)
        AVLogFmt(Ost, AV_LOG_ERROR, "%s encoding failed\n", TypeDesc);
      return R;
    }
    Pkt->time_base = Enc->time_base;
    FrameOpaqueData* Fd = PacketDataOf(Pkt);
    if (!Fd)
      return AVERROR(ENOMEM);
    Fd->wallclock[LATENCY_PROBE_ENC_POST] = ff::av_gettime_relative();
    // Parameters are dropped from every packet and attached only to the first, and only after
    // EncoderLoopback has asked for them. They are taken here because the encoder is open and its
    // context complete.
    ff::avcodec_parameters_free(&Fd->par_enc);
    if (E->attach_par && E->packets_encoded == 0) {
      Fd->par_enc = ff::avcodec_parameters_alloc();
      if (!Fd->par_enc)
        return AVERROR(ENOMEM);
      R = ff::avcodec_parameters_from_context(Fd->par_enc, Enc);
      if (R < 0)
        return R;
    }
    Pkt->flags |= AV_PKT_FLAG_TRUSTED;
    if (Enc->codec_type == AVMEDIA_TYPE_VIDEO) {
      R = UpdateVideoStats(Ost, Pkt, true);
      if (R < 0)
        return R;
    }
    if (Ost->enc_stats_post.io)
      EncStatsWrite(Ost, &Ost->enc_stats_post, nullptr, Pkt, E->packets_encoded);
    if (DebugTs)
      AVLogFmt(Ost, AV_LOG_INFO,
               "encoder -> type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%sduration:%s "
               "duration_time:%s\n",
               TypeDesc, AVTs2Str(Pkt->pts).c_str(), AVTs2TimeStr(Pkt->pts, Pkt->time_base).c_str(),
               AVTs2Str(Pkt->dts).c_str(), AVTs2TimeStr(Pkt->dts, Pkt->time_base).c_str(),
               AVTs2Str(Pkt->duration).c_str(), AVTs2TimeStr(Pkt->duration, Pkt->time_base).c_str());
    E->data_size += Pkt->size;
    E->packets_encoded++;
    R = SendEncodedPacket(E->sch, E->sch_idx, Pkt);
    if (R < 0) {
      ff::av_packet_unref(Pkt);
      return R;
    }
  }
}

// Writes one subtitle as one or more packets. Times in Sub->pts and the file's limits are in
// microseconds, the display times in milliseconds. A subtitle from before the file's start time is
// dropped with 0; one at or past the recording time gives AVERROR_EOF, which ends the thread's
// loop.
int DoSubtitleOut(OutputStream* Ost, const AVSubtitle* Sub, AVPacket* Pkt)
{
  EncoderStage* E = Ost->enc.get();
  AVCodecContext* Enc = Ost->enc_ctx.get();
  OutputFile* Of = Ost->file;
  TTaskLink* Task = TaskOfOutputStream(Ost);
  if (Sub->pts == AV_NOPTS_VALUE) {
    AVLogFmt(Ost, AV_LOG_ERROR, "Subtitle packets must have a pts\n");
    // A missing pts only skips this subtitle unless the task is set to exit on errors.
    return Task && Task->ExitOnError ? AVERROR(EINVAL) : 0;
  }
  if (Of && Of->start_time != AV_NOPTS_VALUE && Sub->pts < Of->start_time)
    return 0;
  // DVB needs one packet to show the subtitle and one to clear it, ASS gets one per rectangle, and
  // other codecs put everything into one.
  const int Nb = Enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE ? 2 : (Enc->codec_id == AV_CODEC_ID_ASS ? int(Sub->num_rects) : 1);
  for (int I = 0; I < Nb; ++I) {
    // Each round starts from a fresh shallow copy, so the time shifts below do not add up and Sub
    // stays unchanged. The rectangles still belong to Sub.
    AVSubtitle Local = *Sub;
    if (Of && Of->recording_time != INT64_MAX &&
        ff::av_compare_ts(Sub->pts, AV_TIME_BASE_Q, Of->recording_time, AV_TIME_BASE_Q) >= 0)
      return AVERROR_EOF;
    // avcodec_encode_subtitle writes into a buffer supplied by the caller and can't enlarge it, so
    // a generous 1 MiB is allocated and cut to the real size afterwards.
    int R = ff::av_new_packet(Pkt, 1 << 20);
    if (R < 0)
      return AVERROR(ENOMEM);
    // The start offset moves into the pts, so that display starts at 0. A pts of 10 s with display
    // from 500 to 2500 ms becomes a pts of 10.5 s with display from 0 to 2000 ms.
    Local.pts += ff::av_rescale_q(Sub->start_display_time, AVRational{1, 1000}, AV_TIME_BASE_Q);
    Local.end_display_time -= Sub->start_display_time;
    Local.start_display_time = 0;
    if (Enc->codec_id == AV_CODEC_ID_ASS) {
      Local.num_rects = 1;
      Local.rects = Sub->rects + I;
    } else if (I == 1) {
      // The second DVB packet has no rectangles, which clears the screen.
      Local.num_rects = 0;
    }
    const int Size = ff::avcodec_encode_subtitle(Enc, Pkt->data, Pkt->size, &Local);
    if (Size < 0) {
      AVLogFmt(Ost, AV_LOG_FATAL, "Subtitle encoding failed\n");
      return Size;
    }
    ff::av_shrink_packet(Pkt, Size);
    Pkt->time_base = AV_TIME_BASE_Q;
    Pkt->pts = Local.pts;
    Pkt->duration = ff::av_rescale_q(Local.end_display_time, AVRational{1, 1000}, Pkt->time_base);
    // The showing packet keeps its pts because the start is now 0, and the clearing one moves to
    // the end: 10.5 s and 12.5 s in the example above.
    if (Enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE)
      Pkt->pts += ff::av_rescale_q(I == 0 ? Local.start_display_time : Local.end_display_time, AVRational{1, 1000},
                                   Pkt->time_base);
    Pkt->dts = Pkt->pts;
    Ost->frames_encoded++;
    E->data_size += Pkt->size;
    E->packets_encoded++;
    R = SendEncodedPacket(E->sch, E->sch_idx, Pkt);
    if (R < 0) {
      ff::av_packet_unref(Pkt);
      return R;
    }
  }
  return 0;
}

// Prepares a frame by media type before EncodeFrame takes it. A null frame skips the preparation
// and drains the encoder, except for subtitles, where null or an empty subtitle is ignored with 0.
// A subtitle travels as an AVSubtitle in the frame's first buffer.
int EncodeOutputFrame(OutputStream* Ost, AVFrame* Frame, AVPacket* Pkt)
{
  AVCodecContext* Enc = Ost->enc_ctx.get();
  TTaskLink* Task = TaskOfOutputStream(Ost);
  OutputFile* Of = Ost->file;

  if (Ost->type == AVMEDIA_TYPE_SUBTITLE) {
    const AVSubtitle* Sub = Frame && Frame->buf[0] ? reinterpret_cast<const AVSubtitle*>(Frame->buf[0]->data) : nullptr;
    return Sub && Sub->num_rects ? DoSubtitleOut(Ost, Sub, Pkt) : 0;
  }

  if (Frame) {
    // The limit is exclusive: a frame exactly at the recording time is already refused.
    // AVERROR_EOF makes the thread stop reading and drain. Frames without a pts can't be compared
    // and pass.
    if (Of && Of->recording_time != INT64_MAX && Frame->pts != AV_NOPTS_VALUE &&
        ff::av_compare_ts(Frame->pts, Frame->time_base, Of->recording_time, AV_TIME_BASE_Q) >= 0)
      return AVERROR_EOF;
    const int64_t PtsUs = Frame->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                                       : ff::av_rescale_q(Frame->pts, Frame->time_base, AV_TIME_BASE_Q);
    if (Ost->type == AVMEDIA_TYPE_VIDEO) {
      Frame->quality = Enc->global_quality;
      // AV_PICTURE_TYPE_NONE clears whatever type the frame arrived with, leaving the choice to
      // the encoder.
      Frame->pict_type = ForcedKeyframe(Ost, Frame) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
      // A negative value means no override, and the frame keeps its own field order.
      if (Ost->top_field_first >= 0) {
        if (Ost->top_field_first)
          Frame->flags |= AV_FRAME_FLAG_TOP_FIELD_FIRST;
        else
          Frame->flags &= ~AV_FRAME_FLAG_TOP_FIELD_FIRST;
      }
      if (Task) {
        bool Converted = false;
        // EncodeFrame raises frames_encoded later, so adding 1 gives this frame's number counted
        // from 1.
        const int Num = static_cast<int>(Ost->frames_encoded + 1);
        // The hooks give the frame a picture of its own before they draw,
        // so duplicated frames sharing the stored last frame stay intact.
        Task->RunOutputHooks(Frame, Enc, PtsUs, Num, Converted);
        Task->DoPreview(Frame, Enc, Converted, PtsUs, Num);
      }
    } else if (Ost->type == AVMEDIA_TYPE_AUDIO) {
      // The frame is dropped but 0 is returned, so the stream goes on with the next frame that
      // fits.
      if (!(Enc->codec->capabilities & AV_CODEC_CAP_PARAM_CHANGE) &&
          Enc->ch_layout.nb_channels != Frame->ch_layout.nb_channels) {
        AVLogFmt(Ost, AV_LOG_ERROR, "Audio channel count changed and encoder does not support parameter changes\n");
        return 0;
      }
      if (Task) {
        Task->RunAudioOutputHook(Frame, PtsUs);
        // Called for every frame: switching the preview off closes the player.
        Task->DoAudioPreview(Ost, Frame);
      }
    }
  }
  return EncodeFrame(Ost, Frame, Pkt);
}

// Receives, encodes and finally drains. The loop itself never opens an audio or video encoder:
// OpenEncoder must have run with a frame by the time ReceiveForEncoder returns one. Other types
// need no frame for their parameters and are opened here at once.
int EncoderThreadBody(OutputStream* Ost)
{
  EncoderStage* E = Ost->enc.get();
  TFramePtr Frame(ff::av_frame_alloc());
  TPacketPtr Pkt(ff::av_packet_alloc());
  if (!Frame || !Pkt)
    return AVERROR(ENOMEM);
  int R = 0;
  if (Ost->type != AVMEDIA_TYPE_AUDIO && Ost->type != AVMEDIA_TYPE_VIDEO) {
    R = OpenEncoder(Ost, nullptr);
    if (R < 0)
      return R;
  }
  for (;;) {
    R = ReceiveForEncoder(E->sch, E->sch_idx, Frame.get());
    if (R == AVERROR_EOF) {
      AVLogFmt(Ost, AV_LOG_VERBOSE, "Encoder thread received EOF\n");
      // An end of input is normal only if the encoder was opened. If not, no frame ever supplied
      // parameters and there is no valid output, so the task fails.
      if (E->opened) {
        R = 0;
        break;
      }
      AVLogFmt(Ost, AV_LOG_ERROR, "Could not open encoder before EOF\n");
      RecordFailure(Ost, AVERROR(EINVAL), "Could not open encoder before EOF");
      return AVERROR(EINVAL);
    }
    if (R < 0) {
      AVLogFmt(Ost, AV_LOG_ERROR, "Error receiving a frame for encoding: %s\n", AVErr2Str(R).c_str());
      return R;
    }
    R = EncodeOutputFrame(Ost, Frame.get(), Pkt.get());
    // Frame and packet are reused for the whole run, so their contents are released on every path,
    // errors included.
    ff::av_frame_unref(Frame.get());
    ff::av_packet_unref(Pkt.get());
    if (R == AVERROR_EOF) {
      AVLogFmt(Ost, AV_LOG_VERBOSE, "Encoder returned EOF, finishing\n");
      break;
    }
    if (R < 0) {
      AVLogFmt(Ost, AV_LOG_ERROR, "Error encoding a frame: %s\n", AVErr2Str(R).c_str());
      break;
    }
  }
  // Encoders may hold back packets for delayed frames, so they are drained after a normal end and
  // after the recording limit, but not after an error. Subtitles are encoded by a direct call that
  // leaves nothing pending.
  if ((R == 0 || R == AVERROR_EOF) && E->opened && Ost->type != AVMEDIA_TYPE_SUBTITLE) {
    R = EncodeOutputFrame(Ost, nullptr, Pkt.get());
    if (R < 0 && R != AVERROR_EOF)
      AVLogFmt(Ost, AV_LOG_ERROR, "Error flushing encoder: %s\n", AVErr2Str(R).c_str());
  }
  // EOF is how a drain succeeds, so it must not reach the caller as an error.
  if (R == AVERROR_EOF)
    R = 0;
  // AVERROR_EXIT stands for a requested stop and is returned without being recorded as the task's
  // failure.
  if (R < 0 && R != AVERROR_EXIT)
    RecordFailure(Ost, R, std::string(Ost->log_name) + ": " + AVErr2Str(R));
  return R;
}

} // namespace

// The text is built once under call_once, since several encoder threads may ask at the same time,
// and the pointer stays valid for the whole run. The version is packed as major, minor and micro:
// 0x010203 gives "Lavc1.2.3".
const char* EncoderLibraryIdent()
{
  static char Ident[32];
  static std::once_flag Once;
  std::call_once(Once, [] {
    const unsigned V = ff::avcodec_version();
    std::snprintf(Ident, sizeof(Ident), "Lavc%u.%u.%u", V >> 16, (V >> 8) & 0xFF, V & 0xFF);
  });
  return Ident;
}

// Running out of memory becomes a return code instead of an exception, with *Enc left null. The
// record starts unopened and is released with FreeEncoder.
int AllocEncoder(EncoderStage** Enc, const AVCodec* Codec, Scheduler* Sch, int SchIdx)
{
  (void)Codec;
  *Enc = new (std::nothrow) EncoderStage();
  if (!*Enc)
    return AVERROR(ENOMEM);
  (*Enc)->sch = Sch;
  (*Enc)->sch_idx = SchIdx;
  return 0;
}

// Fills the codec context, sets up options and hardware, opens the codec, then passes its
// parameters to the muxer side; each step needs the ones before it. Returns a negative code on
// failure, the samples per frame for audio encoders with a fixed frame size, and otherwise 0. Once
// opened, a further call does nothing and returns 0.
int OpenEncoder(void* Arg, const AVFrame* Frame)
{
  auto* Ost = static_cast<OutputStream*>(Arg);
  EncoderStage* E = Ost->enc.get();
  AVCodecContext* Enc = Ost->enc_ctx.get();
  const AVCodec* Codec = Enc->codec;
  if (E->opened)
    return 0;

  // What a failed input upstream can leave: no frame, or one without the
  // picture or sound parameters. The task fails; the process goes on.
  auto Refuse = [Ost](const char* Why) {
    const std::string Text = std::string("Cannot open the encoder: ") + Why;
    AVLogFmt(Ost, AV_LOG_ERROR, "%s\n", Text.c_str());
    RecordFailure(Ost, AVERROR(EINVAL), Text);
    return AVERROR(EINVAL);
  };
  const FrameOpaqueData* Fd = nullptr;
  if (!Frame) {
    if (Ost->type == AVMEDIA_TYPE_AUDIO || Ost->type == AVMEDIA_TYPE_VIDEO)
      return Refuse("no frame gave its parameters");
  } else {
    // The attached data supplies the frame rate and the raw sample depth used below, which the
    // frame has no fields for.
    if (!Frame->opaque_ref)
      return Refuse("the frame carries no stream data");
    Fd = reinterpret_cast<const FrameOpaqueData*>(Frame->opaque_ref->data);
  }

  if (Ost->st && !ff::av_dict_get(Ost->st->metadata, "encoder", nullptr, 0)) {
    // The bit-exact form omits the version, so that the tag does not differ between library
    // versions. A tag already present is kept.
    const std::string Tag = BitExact(Ost) ? std::string("Lavc ") + Codec->name
                                          : std::string(EncoderLibraryIdent()) + " " + Codec->name;
    ff::av_dict_set(&Ost->st->metadata, "encoder", Tag.c_str(), AV_DICT_DONT_OVERWRITE);
  }

  if (Ost->type == AVMEDIA_TYPE_AUDIO || Ost->type == AVMEDIA_TYPE_VIDEO) {
    // The encoder counts in the frames' own time base, and EncodeFrame later stamps the packets
    // with it.
    Enc->time_base = Frame->time_base;
    Enc->framerate = Fd->frame_rate_filter;
    if (Ost->st)
      Ost->st->avg_frame_rate = Fd->frame_rate_filter;
  }

  switch (Enc->codec_type) {
  case AVMEDIA_TYPE_AUDIO: {
    if (Frame->format == AV_SAMPLE_FMT_NONE || Frame->sample_rate <= 0 || Frame->ch_layout.nb_channels <= 0)
      return Refuse("the sound's format is unknown");
    Enc->sample_fmt = static_cast<AVSampleFormat>(Frame->format);
    Enc->sample_rate = Frame->sample_rate;
    const int R = ff::av_channel_layout_copy(&Enc->ch_layout, &Frame->ch_layout);
    if (R < 0)
      return R;
    // Without an explicit setting the source's depth is used, limited by what the sample format
    // can hold: a 24-bit source in 16-bit samples gives min(24, 2 << 3) = 16.
    if (Ost->bits_per_raw_sample)
      Enc->bits_per_raw_sample = Ost->bits_per_raw_sample;
    else
      Enc->bits_per_raw_sample =
          std::min(Fd->bits_per_raw_sample, ff::av_get_bytes_per_sample(Enc->sample_fmt) << 3);
    break;
  }
  case AVMEDIA_TYPE_VIDEO: {
    if (Frame->format == AV_PIX_FMT_NONE || Frame->width <= 0 || Frame->height <= 0)
      return Refuse("the picture's format is unknown");
    Enc->width = Frame->width;
    Enc->height = Frame->height;
    // frame_aspect_ratio describes the whole picture, the codec wants the shape of a pixel: 16:9
    // at 720x576 gives 16/9 * 576/720 = 64/45.
    Enc->sample_aspect_ratio =
        Ost->frame_aspect_ratio.num
            ? ff::av_mul_q(Ost->frame_aspect_ratio, AVRational{Enc->height, Enc->width})
            : Frame->sample_aspect_ratio;
    if (Ost->st)
      Ost->st->sample_aspect_ratio = Enc->sample_aspect_ratio;
    Enc->pix_fmt = static_cast<AVPixelFormat>(Frame->format);
    const AVPixFmtDescriptor* Desc = ff::av_pix_fmt_desc_get(Enc->pix_fmt);
    if (Ost->bits_per_raw_sample)
      Enc->bits_per_raw_sample = Ost->bits_per_raw_sample;
    else
      Enc->bits_per_raw_sample = std::min(Fd->bits_per_raw_sample, Desc ? Desc->comp[0].depth : 8);
    Enc->color_range = Frame->color_range;
    Enc->color_primaries = Frame->color_primaries;
    Enc->color_trc = Frame->color_trc;
    Enc->colorspace = Frame->colorspace;
    Enc->chroma_sample_location = Frame->chroma_location;
    // The encoder reads this side data when it opens, so it has to be in place before then. The
    // flag makes a later entry replace an earlier one of the same type.
    for (int I = 0; I < Frame->nb_side_data; ++I) {
      const int R = ff::av_frame_side_data_clone(&Enc->decoded_side_data, &Enc->nb_decoded_side_data,
                                                 Frame->side_data[I], AV_FRAME_SIDE_DATA_FLAG_UNIQUE);
      if (R < 0) {
        AVLogFmt(Ost, AV_LOG_ERROR, "failed to configure video encoder: %s!\n", AVErr2Str(R).c_str());
        return R;
      }
    }
    const bool Interlaced = Frame->flags & AV_FRAME_FLAG_INTERLACED;
    // Any one of these signals selects interlaced coding; an explicit top_field_first also
    // overrides the field order given by the frame.
    if ((Enc->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME)) || Interlaced ||
        Ost->top_field_first >= 0) {
      const bool Top = Ost->top_field_first >= 0 ? Ost->top_field_first != 0
                                                 : (Frame->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST) != 0;
      if (Codec->id == AV_CODEC_ID_MJPEG)
        Enc->field_order = Top ? AV_FIELD_TT : AV_FIELD_BB;
      else
        Enc->field_order = Top ? AV_FIELD_TB : AV_FIELD_BT;
    } else {
      Enc->field_order = AV_FIELD_PROGRESSIVE;
    }
    break;
  }
  case AVMEDIA_TYPE_SUBTITLE: {
    if (Ost->enc_timebase.num)
      AVLogFmt(Ost, AV_LOG_WARNING, "-enc_time_base not supported for subtitles, ignoring\n");
    Enc->time_base = AV_TIME_BASE_Q;
    InputStream* Ist = Ost->ist;
    // No frame brings a size for subtitles, so an unset canvas size is taken from the decoder.
    if (!Enc->width && Ist && Ist->decoder && Ist->decoder->CodecContext) {
      Enc->width = Ist->decoder->CodecContext->width;
      Enc->height = Ist->decoder->CodecContext->height;
    }
    if (Ist && Ist->decoder && Ist->decoder->subtitle_header_size > 0) {
      const int Size = Ist->decoder->subtitle_header_size;
      // The extra zeroed byte keeps the header terminated for codecs that read it as text. It is
      // allocated with the library's allocator because the codec context takes ownership.
      Enc->subtitle_header = static_cast<uint8_t*>(ff::av_mallocz(Size + 1));
      if (!Enc->subtitle_header)
        return AVERROR(ENOMEM);
      std::memcpy(Enc->subtitle_header, Ist->decoder->subtitle_header, Size);
      Enc->subtitle_header_size = Size;
    }
    break;
  }
  default:
    throw FFmpegException("invalid codec_type of output stream");
  }

  AVDictionary** Opts = Ost->encoder_opts.Address();
  // For mjpeg a user's thread count is overwritten; for other codecs "auto" is set only if none
  // was given.
  if (std::strcmp(Codec->name, "mjpeg") == 0)
    ff::av_dict_set(Opts, "threads", "1", 0);
  else if (!ff::av_dict_get(*Opts, "threads", nullptr, 0))
    ff::av_dict_set(Opts, "threads", "auto", 0);
  if (Codec->capabilities & AV_CODEC_CAP_ENCODER_REORDERED_OPAQUE) {
    // copy_opaque makes the encoder carry a frame's attached data over to its packet. The plus
    // sign adds the flag, and AV_DICT_MULTIKEY keeps the user's own "flags" entry beside it.
    const int R = ff::av_dict_set(Opts, "flags", "+copy_opaque", AV_DICT_MULTIKEY);
    if (R < 0)
      return R;
  }
  ff::av_dict_set(Opts, "flags", "+frame_duration", AV_DICT_MULTIKEY);

  int R = HwDeviceSetupForEncode(Ost, Frame ? Frame->hw_frames_ctx : nullptr);
  if (R < 0) {
    AVLogFmt(Ost, AV_LOG_ERROR, "Encoding hardware device setup failed: %s\n", AVErr2Str(R).c_str());
    RecordFailure(Ost, R, "Encoding hardware device setup failed: " + AVErr2Str(R));
    return R;
  }

  R = ff::avcodec_open2(Enc, Codec, Opts);
  if (R < 0) {
    if (R != AVERROR_EXPERIMENTAL)
      AVLogFmt(Ost, AV_LOG_ERROR,
               "Error while opening encoder - maybe incorrect parameters such as bit_rate, rate, width or height.\n");
    RecordFailure(Ost, R,
                  "Error while opening encoder - maybe incorrect parameters such as bit_rate, rate, width or height. (" +
                      AVErr2Str(R) + ")");
    return R;
  }
  E->opened = 1;
  // avcodec_open2 removes the options it recognises, so an entry still here was not known to the
  // encoder. The error text names the first one.
  if (const AVDictionaryEntry* Left = ff::av_dict_iterate(*Opts, nullptr)) {
    const std::string Key = Left->key;
    R = CheckUnusedOptions(*Opts);
    if (R < 0) {
      RecordFailure(Ost, R, "Option " + Key + " not found.");
      return R;
    }
  }

  if (Enc->bit_rate && Enc->bit_rate < 1000 && Enc->codec_id != AV_CODEC_ID_CODEC2)
    AVLogFmt(Ost, AV_LOG_WARNING,
             "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s\n");

  if (!Ost->par_in) {
    Ost->par_in.reset(ff::avcodec_parameters_alloc());
    if (!Ost->par_in)
      return AVERROR(ENOMEM);
  }
  // This must follow the opening, because the encoder may complete its context, such as the
  // extradata, only then.
  R = ff::avcodec_parameters_from_context(Ost->par_in.get(), Enc);
  if (R < 0) {
    AVLogFmt(Ost, AV_LOG_FATAL, "Error initializing the output stream codec context.\n");
    return R;
  }
  R = CopyInputSideData(Ost, Ost->par_in.get());
  if (R < 0)
    return R;

  // The encoder's time base is only a default for the stream; a valid one set earlier is kept.
  if (Ost->st && (Ost->st->time_base.num <= 0 || Ost->st->time_base.den <= 0))
    ff::av_reduce(&Ost->st->time_base.num, &Ost->st->time_base.den, Enc->time_base.num, Enc->time_base.den,
                  INT32_MAX);

  // Without a muxing context (a stage run on its own) there is nothing to prepare.
  if (Ost->file && Ost->file->fc) {
    R = InitMuxStream(Ost->file, Ost);
    if (R < 0) {
      RecordFailure(Ost, R, "Could not prepare the output stream: " + AVErr2Str(R));
      return R;
    }
  }

  if (Enc->codec_type == AVMEDIA_TYPE_AUDIO && !(Codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
    return Enc->frame_size;
  return 0;
}

// Must be called before the first packet is encoded, since EncodeFrame attaches the parameters
// only while packets_encoded is 0.
int EncoderLoopback(EncoderStage* Enc)
{
  Enc->attach_par = 1;
  return Enc->sch_idx;
}

// No exception may leave a thread procedure, so each one becomes AVERROR_BUG; only those derived
// from std::exception have a text to log and record.
int EncoderThreadProc(void* Arg)
{
  auto* Ost = static_cast<OutputStream*>(Arg);
  try {
    return EncoderThreadBody(Ost);
  } catch (const std::exception& Ex) {
    AVLogFmt(Ost, AV_LOG_ERROR, "%s\n", Ex.what());
    RecordFailure(Ost, AVERROR_BUG, Ex.what());
    return AVERROR_BUG;
  } catch (...) {
    return AVERROR_BUG;
  }
}

