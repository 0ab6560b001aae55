// A decode -> filter -> encode pipeline built by hand on the scheduler, for
// the stage tests: packets come from a list (read from a fixture or made by
// the test), encoded packets are collected and can be written into a file
// afterwards on the test's thread.
#pragma once

#include "DecoderStage.h"
#include "EncoderStage.h"
#include "FFApi.h"
#include "FFmpegHeader.h"
#include "FFmpegTask.h"
#include "FilterGraph.h"
#include "InputFile.h"
#include "OutputFile.h"
#include "OutputStream.h"
#include "Scheduler.h"
#include "Watchdog.h"
#include "MediaFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavformat/avformat.h>
}

// One input stream of the pipeline. AddSource fills Par, Tb and FrameRate; DecFlags and HwAccel
// keep their defaults unless a test changes them, which it must do before Build copies them into
// the decoder's settings. Par stays owned here while Build passes a raw pointer to it.
struct TStageSource {
  TCodecParametersPtr Par;
  AVRational Tb{1, 1000};
  AVRational FrameRate{0, 1};
  int32_t DecFlags = 0;
  int32_t HwAccel = HWACCEL_NONE;
  AVFrameSideData* Matrix = nullptr; // unused
  // Holds meaningful values only while HasMatrix is true; ReadFile copies all nine from the
  // stream's display matrix side data.
  int32_t DisplayMatrix[9] = {};
  bool HasMatrix = false;
};

// One encoded stream. Source is an index into the pipeline's Sources, and that source's codec type
// decides which fields count: size, frame rate, Vsync and forced key frames for video, sample rate
// and channels for audio.
struct TStageOutput {
  std::string Encoder;
  // Build turns the default into "anull" for an audio stream, since "null" passes pictures only.
  std::string Filter = "null";
  int Source = 0;
  std::vector<std::pair<std::string, std::string>> Options;
  int Width = 0, Height = 0;
  AVRational FrameRate{0, 0};
  int Vsync = 1; // cfr
  int SampleRate = 0;
  int Channels = 0;
  // Zero leaves the encoder context's own default.
  int64_t BitRate = 0;
  std::vector<int64_t> ForcedKeyFramesUs;
};

// Call order: fill the sources and packets with ReadFile or with AddSource and AddPacket, then
// Build, Run and WriteFile. Both nodes keep a pointer to this object and the scheduler is given
// the nodes' addresses, so a pipeline must stay where it was constructed.
class TStagePipeline {
public:
  TStagePipeline();
  ~TStagePipeline();

  // Every packet of the file's best video and audio streams (in file order);
  // the sources are 0 (video) and 1 (audio) when present.
  void ReadFile(const std::filesystem::path& File, bool Video = true, bool Audio = true);
  // Returns the new source's index, the number that AddPacket and TStageOutput::Source expect.
  int AddSource(TCodecParametersPtr Par, AVRational Tb, AVRational FrameRate);
  void AddPacket(int Source, TPacketPtr Pkt);

  // Builds decoders, graphs, encoders and the collecting muxer. Trim (input
  // side, microseconds) and the output limit apply to every stream.
  // Answers the first build error (0 when all went well).
  int Build(const std::vector<TStageOutput>& Outputs, int64_t TrimStartUs = AV_NOPTS_VALUE,
            int64_t RecordingTimeUs = INT64_MAX, const std::string& Muxer = "mp4");
  // Runs to the end: StopScheduler's answer.
  int Run(std::chrono::seconds Limit = std::chrono::seconds(120));
  // Writes the collected packets into File with the muxer given to Build.
  void WriteFile(const std::filesystem::path& File);

  TFFmpeg Task;
  Scheduler* Sch = nullptr;
  std::vector<TStageSource> Sources;
  // Kept unchanged through a run, because DemuxProc sends clones.
  std::vector<std::pair<int, TPacketPtr>> Packets; // (source, packet)
  std::vector<std::unique_ptr<Decoder>> Decoders;
  // One per source, at the same index as in Sources. Build hands each to its decoder's creation
  // and later references it as the fallback of every filter input fed by that source.
  std::vector<TFramePtr> ParamFrames;
  std::unique_ptr<OutputFile> Of;
  // Encoded packets in arrival order: (output stream, packet).
  std::vector<std::pair<int, TPacketPtr>> Encoded;
  std::string MuxerName;

  // Node stages (class first).
  struct TNode {
    // Must stay the first member: FFmpeg's logging finds the AVClass by reading a pointer at the
    // very start of the object it is given.
    const AVClass* Class;
    TStagePipeline* Owner;
  };
  TNode DemuxNode{nullptr, this};
  TNode MuxNode{nullptr, this};
  int DemuxIdx = -1;
  int MuxIdx = -1;
  int64_t ShiftUs = 0; // subtracted from every packet's timestamps (an input seek)
};


namespace StagePipelineDetail {

inline const char* NodeName(void*) { return "test-node"; }
inline const AVClass NodeClass = [] {
  AVClass C{};
  C.class_name = "TestNode";
  C.item_name = NodeName;
  C.version = LIBAVUTIL_VERSION_INT;
  return C;
}();

// The demuxer's thread body: replays Packets in list order through SendDemuxedPacket, and ends
// when the list runs out, when every source has been refused further packets, or on an error.
inline int DemuxProc(void* Stage)
{
  auto* P = static_cast<TStagePipeline::TNode*>(Stage)->Owner;
  std::vector<bool> Done(P->Sources.size(), false);
  size_t Left = P->Sources.size();
  for (auto& [Src, Pkt] : P->Packets) {
    // A source that answered end of file takes no more packets, while the others go on being
    // served.
    if (Done[Src])
      continue;
    // The clone shares the data but has its own timestamps and stream index, so the changes below
    // do not reach the stored packet.
    TPacketPtr Copy(ff::av_packet_clone(Pkt.get()));
    if (!Copy)
      return AVERROR(ENOMEM);
    Copy->stream_index = Src;
    if (P->ShiftUs) {
      // The shift is converted to the packet's own time base: 4400000 microseconds at 1/90000 are
      // 396000 ticks, so a packet stamped 396000 becomes 0 and earlier ones become negative.
      const int64_t Off = ff::av_rescale_q(P->ShiftUs, AV_TIME_BASE_Q, Copy->time_base);
      // A missing timestamp is a marker, not a time; subtracting from it would make it look like a
      // real, absurd value.
      if (Copy->pts != AV_NOPTS_VALUE)
        Copy->pts -= Off;
      if (Copy->dts != AV_NOPTS_VALUE)
        Copy->dts -= Off;
    }
    // Three outcomes matter: AVERROR_EXIT ends the whole demuxer without an error, AVERROR_EOF
    // ends only this source, and any other negative value is returned as a failure.
    const int R = SendDemuxedPacket(P->Sch, P->DemuxIdx, Copy.get(), 0);
    if (R == AVERROR_EXIT)
      return 0;
    if (R == AVERROR_EOF) {
      Done[Src] = true;
      if (--Left == 0)
        return 0;
    } else if (R < 0) {
      return R;
    }
  }
  return 0;
}

inline int MuxHeader(void*) { return 0; }

// The muxer's thread body: instead of writing a file it appends each received packet to Encoded,
// from where WriteFile takes them once the run is over.
inline int MuxProc(void* Stage)
{
  auto* P = static_cast<TStagePipeline::TNode*>(Stage)->Owner;
  for (;;) {
    TPacketPtr Pkt(ff::av_packet_alloc());
    const int R = ReceiveForMuxer(P->Sch, P->MuxIdx, Pkt.get());
    // Tested before R, because a negative stream index means that no stream is left, whereas an
    // error with a valid index only skips this round.
    if (Pkt->stream_index < 0)
      return 0;
    if (R < 0)
      continue;
    const int S = Pkt->stream_index;
    P->Encoded.emplace_back(S, std::move(Pkt));
  }
}

} // namespace StagePipelineDetail
using namespace StagePipelineDetail;

inline TStagePipeline::TStagePipeline()
{
  // Set here because NodeClass is defined after the class, whose member initialisers leave the
  // pointer null.
  DemuxNode.Class = &NodeClass;
  MuxNode.Class = &NodeClass;
  SchTaskLink Link;
  Link.Task = &Task;
  Sch = CreateScheduler(Link);
  Of = std::make_unique<OutputFile>();
  Of->task = &Task;
  Of->sch = Sch;
}

inline TStagePipeline::~TStagePipeline()
{
  // The scheduler goes first, since its nodes were given raw pointers to the decoders, output
  // streams and nodes held here. The filter graphs and decoders follow while Task is still alive.
  FreeScheduler(&Sch);
  Task.FilterGraphs.clear();
  Decoders.clear();
}

inline void TStagePipeline::ReadFile(const std::filesystem::path& File, bool Video, bool Audio)
{
  AVFormatContext* Raw = nullptr;
  if (ff::avformat_open_input(&Raw, File.c_str(), nullptr, nullptr) < 0)
    throw std::runtime_error("cannot open " + File.string());
  // Takes ownership only after a successful open; a failed avformat_open_input has already freed
  // the context itself.
  TInputContext Ctx(Raw);
  ff::avformat_find_stream_info(Raw, nullptr);
  // Maps a stream index of the file to a source index; -1 marks streams whose packets are dropped.
  std::vector<int> Map(Raw->nb_streams, -1);
  const int V = Video ? ff::av_find_best_stream(Raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) : -1;
  const int A = Audio ? ff::av_find_best_stream(Raw, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) : -1;
  // Video is added before audio, so in an empty pipeline it gets source 0. Without a video stream,
  // or with Video false, the audio becomes source 0 instead.
  for (int S : {V, A}) {
    if (S < 0)
      continue;
    AVStream* St = Raw->streams[S];
    TCodecParametersPtr Par(ff::avcodec_parameters_alloc());
    ff::avcodec_parameters_copy(Par.get(), St->codecpar);
    Map[S] = AddSource(std::move(Par), St->time_base, St->avg_frame_rate);
    const AVPacketSideData* Sd = ff::av_packet_side_data_get(St->codecpar->coded_side_data,
                                                             St->codecpar->nb_coded_side_data,
                                                             AV_PKT_DATA_DISPLAYMATRIX);
    if (Sd) {
      std::memcpy(Sources[Map[S]].DisplayMatrix, Sd->data, sizeof(int32_t) * 9);
      Sources[Map[S]].HasMatrix = true;
    }
  }
  TPacketPtr Pkt(ff::av_packet_alloc());
  while (ff::av_read_frame(Raw, Pkt.get()) >= 0) {
    const int Src = Map[Pkt->stream_index];
    if (Src >= 0) {
      Pkt->time_base = Raw->streams[Pkt->stream_index]->time_base;
      // A new reference is stored because Pkt itself is emptied and reused for the next read.
      AddPacket(Src, TPacketPtr(ff::av_packet_clone(Pkt.get())));
    }
    ff::av_packet_unref(Pkt.get());
  }
}

inline int TStagePipeline::AddSource(TCodecParametersPtr Par, AVRational Tb, AVRational FrameRate)
{
  TStageSource S;
  S.Par = std::move(Par);
  S.Tb = Tb;
  S.FrameRate = FrameRate;
  Sources.push_back(std::move(S));
  return static_cast<int>(Sources.size() - 1);
}

inline void TStagePipeline::AddPacket(int Source, TPacketPtr Pkt)
{
  // Only the label is set, nothing is rescaled: the packet's timestamps must already count in the
  // source's time base.
  Pkt->time_base = Sources[Source].Tb;
  Packets.emplace_back(Source, std::move(Pkt));
}

// Wires the graph from the input towards the output: demuxer and decoders, the muxer node, then
// for each output its encoder, filter graph and mux stream. An error returns at once and leaves
// the pipeline partly built, so Run should follow only an answer of 0.
inline int TStagePipeline::Build(const std::vector<TStageOutput>& Outputs, int64_t TrimStartUs, int64_t RecordingTimeUs,
                          const std::string& Muxer)
{
  MuxerName = Muxer;
  if (TrimStartUs != AV_NOPTS_VALUE) {
    // As an accurate input seek: timestamps start at the seek point, and
    // everything before it is trimmed.
    ShiftUs = TrimStartUs;
    // With the timestamps shifted, the trim point is zero: for a start of 4.4 s a frame from 4.36
    // s arrives at -0.04 s and is cut, and the one from 4.4 s arrives at 0 and stays. Without a
    // start, neither shift nor trim is applied.
    TrimStartUs = 0;
  }
  const AVOutputFormat* OFmt = ff::av_guess_format(Muxer.c_str(), nullptr, nullptr);
  DemuxIdx = AddDemuxerNode(Sch, DemuxProc, &DemuxNode);
  if (DemuxIdx < 0)
    return DemuxIdx;
  std::vector<int> DecIdx;
  for (size_t I = 0; I < Sources.size(); ++I) {
    const int S = AddDemuxStreamNode(Sch, DemuxIdx);
    if (S < 0)
      return S;
    TStageSource& Src = Sources[I];
    DecoderSettings Ds;
    Ds.codec = ff::avcodec_find_decoder(Src.Par->codec_id);
    Ds.par = Src.Par.get();
    Ds.time_base = Src.Tb;
    Ds.framerate = Src.FrameRate;
    Ds.flags = Src.DecFlags;
    Ds.hwaccel_id = Src.HwAccel;
    ParamFrames.emplace_back(ff::av_frame_alloc());
    Decoder* D = nullptr;
    AVDictionary* Opts = nullptr;
    // A non-negative answer is the decoder's node index, used below to connect it to the demuxer
    // and later to the filter graphs.
    const int R = CreateInputStreamDecoder(&Task, &D, Sch, ParamFrames.back().get(), &Ds, &Opts);
    ff::av_dict_free(&Opts);
    if (R < 0)
      return R;
    Decoders.emplace_back(D);
    DecIdx.push_back(R);
    const int C = ConnectNodes(Sch, DemuxStreamRef(DemuxIdx, S), DecoderRef(R));
    if (C < 0)
      return C;
  }

  Of->recording_time = RecordingTimeUs;
  Of->format = OFmt;
  MuxIdx = AddMuxerNode(Sch, MuxProc, MuxHeader, &MuxNode, 0, 0);
  if (MuxIdx < 0)
    return MuxIdx;

  for (size_t I = 0; I < Outputs.size(); ++I) {
    const TStageOutput& O = Outputs[I];
    const TStageSource& Src = Sources[O.Source];
    Of->streams.push_back(std::make_unique<OutputStream>());
    OutputStream* Ost = Of->streams.back().get();
    Ost->file = Of.get();
    Ost->index = static_cast<int32_t>(I);
    Ost->type = Src.Par->codec_type;
    std::snprintf(Ost->log_name, sizeof(Ost->log_name), "%cost#0:%d/%s",
                  Ost->type == AVMEDIA_TYPE_VIDEO ? 'v' : 'a', Ost->index, O.Encoder.c_str());
    const AVCodec* Codec = ff::avcodec_find_encoder_by_name(O.Encoder.c_str());
    if (!Codec)
      return AVERROR_ENCODER_NOT_FOUND;
    Ost->enc_ctx.reset(ff::avcodec_alloc_context3(Codec));
    AVCodecContext* Enc = Ost->enc_ctx.get();
    // Formats with this flag, mp4 among them, keep codec headers outside the packets. The encoder
    // must know this before it is opened.
    if (OFmt && (OFmt->flags & AVFMT_GLOBALHEADER))
      Enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    for (auto& [K, V] : O.Options)
      Ost->encoder_opts.Set(K, V);
    if (O.BitRate)
      Enc->bit_rate = O.BitRate;
    if (Ost->type == AVMEDIA_TYPE_VIDEO) {
      Enc->width = O.Width;
      Enc->height = O.Height;
      Ost->frame_rate = O.FrameRate;
      Ost->vsync_method = O.Vsync;
      Ost->is_cfr = O.Vsync == 1 || O.Vsync == 3;
      Ost->kf.pts = O.ForcedKeyFramesUs;
    } else {
      Enc->sample_rate = O.SampleRate;
      if (O.Channels)
        ff::av_channel_layout_default(&Enc->ch_layout, O.Channels);
    }
    const int EncIdx = AddEncoderNode(Sch, EncoderThreadProc, Ost, OpenEncoder);
    if (EncIdx < 0)
      return EncIdx;
    Ost->sch_idx_enc = EncIdx;
    EncoderStage* E = nullptr;
    int R = AllocEncoder(&E, Codec, Sch, EncIdx);
    if (R < 0)
      return R;
    Ost->enc.reset(E);
    // An audio encoder without this capability needs frames of a fixed sample count, so its frames
    // pass through a sync queue; video and variable-size audio encoders get none.
    if (Ost->type == AVMEDIA_TYPE_AUDIO && !(Codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE)) {
      const int Slot = AddSyncQueueNode(Sch, Ost, 0);
      if (Slot < 0)
        return Slot;
      R = AddSyncQueueEncoder(Sch, Slot, EncIdx, 1, INT64_MAX);
      if (R < 0)
        return R;
    }

    FilterGraph* Fg = nullptr;
    R = CreateFilterGraph(&Task, &Fg, Ost->type == AVMEDIA_TYPE_AUDIO && O.Filter == "null" ? "anull" : O.Filter, Sch);
    if (R < 0)
      return R;
    Fg->is_simple = 1;
    std::snprintf(Fg->log_name, sizeof(Fg->log_name), "%cf#0:%d", Ost->type == AVMEDIA_TYPE_VIDEO ? 'v' : 'a',
                  Ost->index);
    InputFilter* Ifp = Fg->inputs[0].get();
    Ifp->bound = 1;
    Ifp->type_src = Ifp->type;
    Ifp->opts.name = "0:" + std::to_string(O.Source);
    Ifp->opts.flags = IFILTER_FLAG_AUTOROTATE | IFILTER_FLAG_REINIT;
    Ifp->opts.trim_start_us = TrimStartUs;
    // Each input has its own frame carrying the source's decoder parameters, so several outputs
    // can use the same source without sharing one frame object.
    Ifp->opts.fallback.reset(ff::av_frame_alloc());
    ff::av_frame_ref(Ifp->opts.fallback.get(), ParamFrames[O.Source].get());
    Ifp->opts.fallback->format = ParamFrames[O.Source]->format;
    R = ConnectNodes(Sch, DecoderRef(DecIdx[O.Source]), FilterInputRef(Fg->sch_idx, 0));
    if (R < 0)
      return R;
    R = BindOutputFilter(&Task, Fg->outputs[0].get(), Ost, EncIdx);
    if (R < 0)
      return R;
    Ost->filter = Fg->outputs[0].get();

    const int Ms = AddMuxStreamNode(Sch, MuxIdx);
    if (Ms < 0)
      return Ms;
    Ost->sch_idx = Ms;
    R = ConnectNodes(Sch, EncoderRef(EncIdx), MuxStreamRef(MuxIdx, Ms));
    if (R < 0)
      return R;
  }
  // A separate loop, so that no stream is reported ready before all of them have been added and
  // connected. It counts on mux stream indexes following the order of Outputs.
  for (size_t I = 0; I < Outputs.size(); ++I) {
    const int R = MuxStreamReady(Sch, MuxIdx, static_cast<uint32_t>(I));
    if (R < 0)
      return R;
  }
  return 0;
}

inline int TStagePipeline::Run(std::chrono::seconds Limit)
{
  // Covers both the waiting loop, which has no limit of its own, and the stop.
  TWatchdog Dog(std::chrono::duration_cast<std::chrono::milliseconds>(Limit), "stage pipeline run");
  int R = StartScheduler(Sch);
  if (R < 0)
    return R;
  while (!WaitScheduler(Sch, 100000, nullptr)) {
  }
  return StopScheduler(Sch, nullptr);
}

inline void TStagePipeline::WriteFile(const std::filesystem::path& File)
{
  AVFormatContext* Raw = nullptr;
  if (ff::avformat_alloc_output_context2(&Raw, nullptr, MuxerName.c_str(), File.c_str()) < 0)
    throw std::runtime_error("cannot make the output context");
  TOutputContext Ctx(Raw);
  // Streams are created in the order of Of->streams, so the stream number stored with each packet
  // in Encoded also selects the right stream here.
  for (auto& O : Of->streams) {
    AVStream* St = ff::avformat_new_stream(Raw, nullptr);
    ff::avcodec_parameters_copy(St->codecpar, O->par_in.get());
    St->time_base = O->enc_ctx->time_base;
  }
  if (ff::avio_open(&Raw->pb, File.c_str(), AVIO_FLAG_WRITE) < 0)
    throw std::runtime_error("cannot open " + File.string());
  if (ff::avformat_write_header(Raw, nullptr) < 0)
    throw std::runtime_error("cannot write the header");
  for (auto& [S, Pkt] : Encoded) {
    TPacketPtr Copy(ff::av_packet_clone(Pkt.get()));
    Copy->stream_index = S;
    // Rescaled only after the header is written, because the muxer may replace the time base
    // requested above. If 1/25 became 1/12800, a timestamp of 3 would turn into 1536.
    ff::av_packet_rescale_ts(Copy.get(), Copy->time_base, Raw->streams[S]->time_base);
    // Packets of different streams were collected in arrival order; this call buffers them and
    // writes them ordered by decoding time.
    if (ff::av_interleaved_write_frame(Raw, Copy.get()) < 0)
      throw std::runtime_error("cannot write a packet");
  }
  ff::av_write_trailer(Raw);
}

// Count MJPEG pictures of the given size carrying the numbers First... as a
// new source; without timestamps when Stamped is false. Answers the source.
inline int AddMjpegSource(TStagePipeline& P, int Width, int Height, int Count, int First, bool Stamped,
                          int Source = -1)
{
  const AVCodec* C = ff::avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  TCodecContext Enc(ff::avcodec_alloc_context3(C));
  Enc->width = Width;
  Enc->height = Height;
  Enc->pix_fmt = AV_PIX_FMT_YUVJ420P;
  Enc->time_base = {1, 25};
  if (ff::avcodec_open2(Enc.get(), C, nullptr) < 0)
    throw std::runtime_error("mjpeg encoder");
  // Passing an existing source appends to it and leaves its parameters alone, so a second call
  // with another Width and Height makes the picture size change in mid-stream.
  if (Source < 0) {
    TCodecParametersPtr Par(ff::avcodec_parameters_alloc());
    ff::avcodec_parameters_from_context(Par.get(), Enc.get());
    Source = P.AddSource(std::move(Par), {1, 25}, {25, 1});
  }
  TFramePtr F(ff::av_frame_alloc());
  F->width = Width;
  F->height = Height;
  F->format = AV_PIX_FMT_YUVJ420P;
  ff::av_frame_get_buffer(F.get(), 0);
  for (int I = 0; I < Count; ++I) {
    // The encoder may still hold a reference to the previous picture's buffers; drawing into them
    // without this could alter that picture.
    ff::av_frame_make_writable(F.get());
    // 128 is neutral chroma, leaving the picture grey. In 4:2:0 the two chroma planes have half as
    // many rows as the luma plane.
    std::memset(F->data[1], 128, size_t(F->linesize[1]) * Height / 2);
    std::memset(F->data[2], 128, size_t(F->linesize[2]) * Height / 2);
    DrawFramePattern(F->data[0], F->linesize[0], Width, Height, First + I);
    // The timestamp equals the number drawn into the picture: First 10 and Count 3 give 10, 11 and
    // 12.
    F->pts = First + I;
    ff::avcodec_send_frame(Enc.get(), F.get());
    TPacketPtr Pkt(ff::av_packet_alloc());
    // MJPEG codes each picture on its own, so the packet is expected right after its frame is
    // sent.
    if (ff::avcodec_receive_packet(Enc.get(), Pkt.get()) < 0)
      throw std::runtime_error("mjpeg packet");
    // Cleared only after encoding, so the encoder still gets rising timestamps; the drawn number
    // remains the way to tell the pictures apart.
    if (!Stamped)
      Pkt->pts = Pkt->dts = AV_NOPTS_VALUE;
    // One tick is one picture, 40 ms, in the 1/25 time base of a source made here. With an
    // existing source, AddPacket makes the ticks count in that source's time base.
    Pkt->duration = Stamped ? 1 : 0;
    P.AddPacket(Source, std::move(Pkt));
  }
  return Source;
}
