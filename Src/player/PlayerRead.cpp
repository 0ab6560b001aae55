/*
 * Opens an input, demuxes it on a reader thread into the audio, video and subtitle packet queues,
 * and takes it all down again. StreamOpen starts the thread, which opens the input and its
 * decoders and then loops over pause changes, seeks, full queues and reads. OpenResult tells a
 * waiting opener how it went: 0 while opening, 1 once open, -1 and then -2 after a failure. Other
 * threads steer the loop through flags in TStreamState; WaitMutex guards the seek values and
 * ContinueReadThread wakes the loop. StreamClose joins the reader before it stops the decoders and
 * frees what they share.
 */
#include "PlayerRead.h"

#include "AudioOutput.h"
#include "FFUTF8.h"
#include "FFUtils.h"
#include "PlayerDecode.h"
#include "SDLLoader.h"
#include "SoundTouchApi.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <thread>
#include <vector>

namespace {

// A limit in bytes for the three packet queues together: 15 * 1024 * 1024 = 15728640.
constexpr int MAX_QUEUE_SIZE = 15 * 1024 * 1024;
// The test against it is strict, so a queue needs at least 26 packets to count as filled.
constexpr int MIN_FRAMES = 25;

// FFmpeg returns null for a type it has no name for, and the result is printed with %s.
const char* MediaTypeName(int Type)
{
  const char* Name = ff::av_get_media_type_string(static_cast<AVMediaType>(Type));
  return Name ? Name : "unknown";
}

// Seeks the input. Time seeks of files without an index step back to a key
// frame at or before the target, as everywhere in the engine. Each seek of
// that search is timed on its own: on slow media the search as a whole may
// take longer than one blocking call may.
int SeekInput(TPlayerEngine* Player, TStreamState* Is, int64_t Min, int64_t Target, int64_t Max, int Flags)
{
  AVFormatContext* Ic = Is->Ic.get();
  // Compared again after the search: a changed count means that one of its reads was interrupted,
  // even when the last seek reported success.
  const uint64_t Interrupts = Player->Interrupts;
  Player->StampRead();
  // Interrupted before it began (a cancel, the player's end): no seek.
  if (Ic->interrupt_callback.callback && Ic->interrupt_callback.callback(Ic->interrupt_callback.opaque))
    return AVERROR_EXIT;
  // Byte, any-frame and frame-number seeks, and inputs without an open video stream, go to the
  // library with the caller's bounds. The search below works from Target alone and uses neither
  // Min, Max nor Flags.
  if ((Flags & (AVSEEK_FLAG_BYTE | AVSEEK_FLAG_ANY | AVSEEK_FLAG_FRAME)) || Is->VideoStream < 0)
    return ff::avformat_seek_file(Ic, -1, Min, Target, Max, Flags);
  const int Ret = SeekToKeyFrameAtOrBefore(Ic, Target, Is->VideoStream, MicroSecondTimeBase, [&](int64_t Ts) {
    // Ts is also the upper bound of the seek, so a step asks for a position at or before it.
    Player->StampRead();
    return ff::avformat_seek_file(Ic, -1, INT64_MIN, Ts, Ts, 0);
  });
  // An interrupted search ended wherever its last read or seek stopped.
  return Ret >= 0 && Player->Interrupts != Interrupts ? AVERROR_EXIT : Ret;
}

// What the reader has queued of each stream: after a seek that an
// interrupt cut short, it takes the input back there and goes on.
struct TQueuedUpTo {
  // The decoding time (else presentation time) of each stream's last queued
  // packet, in its own time base; AV_NOPTS_VALUE: none.
  std::vector<int64_t> Last;
  // Packets at or before these times are queued already (after a return).
  std::vector<int64_t> Skip;

  // Decoding times grow in the order packets are queued; presentation times may jump back and
  // forth between reordered frames.
  static int64_t TimeOf(const AVPacket* Pkt) { return Pkt->dts != AV_NOPTS_VALUE ? Pkt->dts : Pkt->pts; }
  void Queued(const AVPacket* Pkt)
  {
    // The vectors grow on demand to the highest stream index seen, both to the same size. A packet
    // without any time leaves the stream's last known time in place.
    const auto I = static_cast<size_t>(Pkt->stream_index);
    if (I >= Last.size()) {
      Last.resize(I + 1, AV_NOPTS_VALUE);
      Skip.resize(I + 1, AV_NOPTS_VALUE);
    }
    if (TimeOf(Pkt) != AV_NOPTS_VALUE)
      Last[I] = TimeOf(Pkt);
  }
  // A packet queued before the return; the first one after it ends the
  // skipping of its stream.
  bool Again(const AVPacket* Pkt)
  {
    const auto I = static_cast<size_t>(Pkt->stream_index);
    // A packet without a time is let through, since nothing shows whether it was queued before.
    if (I >= Skip.size() || Skip[I] == AV_NOPTS_VALUE || TimeOf(Pkt) == AV_NOPTS_VALUE)
      return false;
    // With Skip at 5000 and the input back at 4600, packets up to and including 5000 are dropped;
    // the one at 5040 is kept and ends the skipping.
    if (TimeOf(Pkt) <= Skip[I])
      return true;
    Skip[I] = AV_NOPTS_VALUE;
    return false;
  }
};

// Takes the input back to what the reader had queued before a seek that an
// interrupt cut short: the interrupted read left the I/O context failed and
// the demuxer wherever the search stopped, while the queues (not flushed)
// still hold the packets up to there. Lands on a key frame at or before the
// earliest stream's last packet and skips what is queued already.
int ReturnAfterFailedSeek(TPlayerEngine* Player, TStreamState* Is, TQueuedUpTo& Queued)
{
  AVFormatContext* Ic = Is->Ic.get();
  // Both marks stick to the I/O context, so without clearing them the seek below could fail on the
  // old error.
  if (Ic->pb) {
    Ic->pb->error = 0;
    Ic->pb->eof_reached = 0;
  }
  // The earlier of the two last queued times, in microseconds: video queued up to 10.0 s and audio
  // up to 9.6 s give 9600000. Starting at the later one would leave a gap in the other stream.
  int64_t Target = INT64_MAX;
  // Subtitles do not count for the target, as the last packet of such a sparse stream may lie far
  // back; what they have queued is still skipped.
  for (const int Index : {Is->VideoStream.load(), Is->AudioStream.load()})
    if (Index >= 0 && static_cast<size_t>(Index) < Queued.Last.size() && Queued.Last[Index] != AV_NOPTS_VALUE)
      Target = std::min(Target, ff::av_rescale_q(Queued.Last[Index], Ic->streams[Index]->time_base, AV_TIME_BASE_Q));
  // Nothing with a time has been queued yet, so reading starts over from the beginning of the
  // input.
  if (Target == INT64_MAX)
    Target = Ic->start_time != AV_NOPTS_VALUE ? Ic->start_time : 0;
  LogWorker().LogFmt(Player, llInfo, "%s: reading on from %0.3f", Is->Filename.c_str(),
                     static_cast<double>(Target) / 1000000);
  const int Ret = SeekInput(Player, Is, INT64_MIN, Target, Target, 0);
  // Set only after a successful return, for all streams at once. Last stays, so another failed
  // seek can come back here again.
  if (Ret >= 0)
    Queued.Skip = Queued.Last;
  return Ret;
}

void ReadLoopBody(TPlayerEngine* Player, TStreamState* Is);

} // namespace

// Judged by the demuxer's name or, when there is an I/O context, by the start of the URL.
// OpenInput lifts the queue limit for such inputs unless the option was set.
bool IsRealtime(const AVFormatContext* S)
{
  const char* Name = S->iformat ? S->iformat->name : "";
  if (!std::strcmp(Name, "rtp") || !std::strcmp(Name, "rtsp") || !std::strcmp(Name, "sdp"))
    return true;
  return S->pb && S->url && (!std::strncmp(S->url, "rtp:", 4) || !std::strncmp(S->url, "udp:", 4));
}

// A stream that is not open, is being aborted or is a cover picture counts as filled, so it does
// not keep the reader going. Others need more than MIN_FRAMES packets and, where the duration is
// known, over one second of them: at a time base of 1/90000, 180000 ticks are 2 s and pass, 45000
// are 0.5 s and do not. The index is tested first because St is null for a closed stream.
bool HasEnoughPackets(const AVStream* St, int StreamIndex, TPacketQueue& Queue)
{
  return StreamIndex < 0 || Queue.AbortRequest || (St->disposition & AV_DISPOSITION_ATTACHED_PIC) ||
         (Queue.NbPackets > MIN_FRAMES && (!Queue.Duration || av_q2d(St->time_base) * Queue.Duration > 1.0));
}

// Tells devices by the category of the demuxer's private class; a null format or one without a
// class is no device. ReadLoop reports no end of play for devices.
bool IsCaptureFormat(const AVInputFormat* Format)
{
  if (!Format || !Format->priv_class)
    return false;
  switch (Format->priv_class->category) {
  case AV_CLASS_CATEGORY_DEVICE_VIDEO_INPUT:
  case AV_CLASS_CATEGORY_DEVICE_AUDIO_INPUT:
  case AV_CLASS_CATEGORY_DEVICE_INPUT:
    return true;
  default:
    return false;
  }
}

// With Wait the call returns once the input is open or has failed. Without it, true means only
// that the reader has started, and the outcome shows later in OpenResult.
bool StreamOpen(TPlayerEngine* Player, const std::string& FileName, const AVInputFormat* IFormat, bool Wait,
                bool Paused)
{
  if (Player->StreamState()) {
    // One left behind by an application's end: freed under the player lock,
    // as every close frees one.
    if (!Player->LockPlayerPumping([] { return ApplicationTerminating.load(); }))
      return false;
    // The player's pointer is cleared before the delete, so that StreamState() does not hand out a
    // freed stream.
    TStreamState* Old = Player->StreamState();
    Player->SetStreamState(nullptr);
    delete Old;
    Player->UnlockPlayer();
  }
  auto Is = std::make_unique<TStreamState>();
  Is->Owner = Player;
  // -1 stands for "no stream", since 0 is a valid stream index. The Last fields keep the index of
  // a stream after it has been closed.
  Is->LastVideoStream = Is->VideoStream = -1;
  Is->LastAudioStream = Is->AudioStream = -1;
  Is->LastSubtitleStream = Is->SubtitleStream = -1;
  // Fail and StreamClose clear this again before the stream is freed.
  Player->InterruptState = Is.get();
  if (Paused) {
    Is->Paused = true;
    Is->OpenPausedCountdown = 1;
  }
  if (Player->KeyFrameOnly)
    Is->PauseAfterShow = 1;
  // Full UTF-8, never cut.
  Is->Filename = FileName;
  Is->FilenameUtf8 = FileName;
  Is->IFormat = IFormat;
  Is->Xleft = Is->Ytop = 0;

  // Closes a stream at whatever point its setup stopped; the memory itself goes when Is leaves
  // scope.
  auto Fail = [&] {
    Player->InterruptState = nullptr;
    StreamClose(Player, Is.get());
    return false;
  };
  // The chain stops at the first failure, so StreamClose has to cope with queues that were not
  // initialised. The frame queues are tied to the packet queue they are decoded from.
  if (Is->Pictq.Init(&Is->Videoq, VIDEO_PICTURE_QUEUE_SIZE, true) < 0 ||
      Is->Subpq.Init(&Is->Subtitleq, SUBPICTURE_QUEUE_SIZE, false) < 0 ||
      Is->Sampq.Init(&Is->Audioq, SAMPLE_QUEUE_SIZE, true) < 0 || Is->Videoq.Init() < 0 || Is->Audioq.Init() < 0 ||
      Is->Subtitleq.Init() < 0)
    return Fail();
  // The video and audio clocks get the address of their queue's serial, which ties them to its
  // flushes; the external clock has no queue.
  InitClock(Is->Vidclk, &Is->Videoq.Serial);
  InitClock(Is->Audclk, &Is->Audioq.Serial);
  InitClock(Is->Extclk, nullptr);
  // An open paused keeps its clocks standing until the first resume.
  SetClockPaused(Is->Vidclk, Paused);
  SetClockPaused(Is->Audclk, Paused);
  SetClockPaused(Is->Extclk, Paused);
  Is->AudioClockSerial = -1;
  Is->RequestedPitch = 1.0f;
  Is->AvSyncType = Player->RequestedSyncType.load();
  // Read once, so the three clocks start at the same speed even if it is changed meanwhile.
  const double Speed = Player->PlaybackSpeed;
  SetClockSpeedDirect(Is->Extclk, Speed);
  SetClockSpeedDirect(Is->Vidclk, Speed);
  SetClockSpeedDirect(Is->Audclk, Speed);
  Is->OpenerWaits = Wait;
  // An opener that does not wait makes no hand-over, so the reader must not wait for one.
  Is->InputHandedOver = !Wait;

  // The thread and the waits below use the plain pointer, because Is gives up ownership when the
  // stream goes to the player.
  TStreamState* Raw = Is.get();
  // std::thread reports a failed start by throwing system_error.
  try {
    Is->ReadTid = std::thread([Player, Raw] {
      pthread_setname_np(pthread_self(), "read_thread");
      ReadLoopBody(Player, Raw);
    });
  } catch (const std::system_error& E) {
    LogWorker().Log(Player, llFatal, std::string("SDL_CreateThread(): ") + E.what());
    return Fail();
  }
  if (!Wait) {
    Player->SetStreamState(Is.release());
    return true;
  }
  const bool OnMain = IsMainThread();
  if (OnMain)
    Player->OpenerState = Raw;
  // The reader leaves 0 either for 1 at the end of OpenInput or for -1 in ReadLoopBody.
  WaitWithPumping([Raw] { return Raw->OpenResult != 0; });
  if (Raw->OpenResult == 1) {
    if (OnMain)
      Player->OpenerState = nullptr;
    Player->SetStreamState(Is.release());
    return true;
  }
  // The failure report has started once the result leaves -1.
  WaitWithPumping([Raw] { return Raw->OpenResult != -1; });
  if (OnMain)
    Player->OpenerState = nullptr;
  return Fail();
}

// Tries a failed seek a second time with the direction flag turned round, unless an interrupt
// caused the failure.
int StreamSeekInput(TPlayerEngine* Player, TStreamState* Is, int64_t Min, int64_t Target, int64_t Max, int Flags)
{
  const uint64_t Interrupts = Player->Interrupts;
  const int Ret = SeekInput(Player, Is, Min, Target, Max, Flags);
  if (Ret >= 0)
    return Ret;
  // After an interrupt the input is left with its error set and wherever the
  // interrupted call stopped: a second try would read nothing and could
  // "succeed" without a seek.
  if (Ret == AVERROR_EXIT || Player->Interrupts != Interrupts)
    return AVERROR_EXIT;
  // The exclusive or turns a backward seek into a forward one and the reverse. It matters for
  // seeks that go straight to the library; the key frame search does not look at the flag.
  return SeekInput(Player, Is, Min, Target, Max, Flags ^ AVSEEK_FLAG_BACKWARD);
}

// Ends the wait between opening and reading in ReadLoop. The flag changes under the mutex so that
// it cannot slip in between the reader's check and its sleep.
void StreamHandOver(TStreamState* Is)
{
  {
    std::lock_guard L(Is->WaitMutex);
    Is->InputHandedOver = true;
  }
  Is->ContinueReadThread.notify_all();
}

// Must not run on the reader thread, which it joins. The caller still owns Is and frees it
// afterwards.
void StreamClose(TPlayerEngine* Player, TStreamState* Is)
{
  // Set before the wake-up and the join: the read loop ends only when it sees the flag or fails by
  // itself.
  Is->AbortRequest = true;
  Is->ContinueReadThread.notify_all();
  if (Is->ReadTid.joinable())
    Is->ReadTid.join();
  // Every decoding thread ends before a component clears the stream fields:
  // the video thread's position notices read the audio stream's too.
  DecoderAbort(Is->Viddec, Is->Pictq);
  DecoderAbort(Is->Subdec, Is->Subpq);
  DecoderAbort(Is->Auddec, Is->Sampq);
  // The components go before Ic, because StreamComponentClose looks the stream up there and does
  // nothing without it.
  if (Is->AudioStream >= 0)
    StreamComponentClose(Player, Is, Is->AudioStream);
  if (Is->VideoStream >= 0)
    StreamComponentClose(Player, Is, Is->VideoStream);
  if (Is->SubtitleStream >= 0)
    StreamComponentClose(Player, Is, Is->SubtitleStream);
  if (Player->InterruptState == Is)
    Player->InterruptState = nullptr;
  // By now the reader and the decoding threads have ended, so nothing started here still uses the
  // input or the queues.
  Is->Ic.reset();
  Is->Videoq.Destroy();
  Is->Audioq.Destroy();
  Is->Subtitleq.Destroy();
  Is->Pictq.Destroy();
  Is->Sampq.Destroy();
  Is->Subpq.Destroy();
  Is->SubConvertCtx.reset();
  // Textures belong to the renderer's thread: the video output destroys them.
}

void StreamSeek(TPlayerEngine* Player, TStreamState* Is, int SeekFlags, bool Wait, int64_t Rel, int64_t Target)
{
  // A pending request wins: the new one is dropped, and with Wait set the call still returns at
  // once.
  if (Is->SeekReq)
    return;
  Player->Seeking = true;
  {
    // The reader copies these values under the same mutex, so it cannot mix two requests. The
    // event is reset before SeekReq is set; the other way round, the reset could wipe out the
    // reader's signal for this very seek.
    std::lock_guard L(Is->WaitMutex);
    Is->SeekPos = Target;
    Is->SeekRel = Rel;
    Is->SeekFlags = SeekFlags;
    Player->SeekDoneEvent.ResetEvent();
    Is->SeekReq = true;
  }
  // After the request: the refresh ends a stage only when no request is
  // pending, so it cannot end this one on the picture shown before it.
  Is->SeekStage = Is->Paused ? 1 : 0;
  Is->ContinueReadThread.notify_all();
  // A seek after the end of play puts the player back into the playing state.
  if (Player->PlayState == psEnd)
    Player->SetPlayState(psPlay);
  // The count is taken now, so that the wait can tell this open from a later one.
  if (Wait)
    StreamSeekWait(Player, Player->OpenCount());
}

void StreamSeekWait(TPlayerEngine* Player, uint64_t Opens)
{
  // The stream may close meanwhile (a stop, a failed reader, an open from a
  // handler run by the wait): it is then freed and its events are never set
  // again. It is used only under the player lock, while it is still the
  // stream of open Opens.
  const auto Gone = [Player, Opens] {
    return ApplicationTerminating || !Player->StreamState() || Player->OpenCount() != Opens;
  };
  // Both events are polled with a zero time-out, so the condition can also watch for the stream
  // going away.
  WaitWithPumping([&] { return Player->SeekDoneEvent.WaitFor(0) == TWaitResult::wrSignaled || Gone(); });
  bool HasVideo = false;
  {
    // Use is false once the stream has gone or another open has replaced it; HasVideo then stays
    // false and the second wait is left out.
    TStreamUse Use(*Player, Opens);
    HasVideo = Use && Use->VideoSt;
  }
  // The seek is done when the reader has flushed the queues, but the new picture comes later. A
  // failed seek sets this event as well, so the wait ends then too.
  if (HasVideo)
    WaitWithPumping([&] { return Player->FirstPictureEvent.WaitFor(0) == TWaitResult::wrSignaled || Gone(); });
}

// Opens a decoder for one stream and starts its thread; returns 0 or a negative error. Avctx owns
// the codec context until DecoderInit takes it, so earlier returns free it.
int StreamComponentOpen(TPlayerEngine* Player, TStreamState* Is, int StreamIndex)
{
  AVFormatContext* Ic = Is->Ic.get();
  TPlayerOptions& O = Player->Options();
  if (StreamIndex < 0 || StreamIndex >= static_cast<int>(Ic->nb_streams))
    return -1;
  AVStream* St = Ic->streams[StreamIndex];
  TCodecContext Avctx(ff::avcodec_alloc_context3(nullptr));
  if (!Avctx)
    return AVERROR(ENOMEM);
  int Ret = ff::avcodec_parameters_to_context(Avctx.get(), St->codecpar);
  if (Ret < 0)
    return Ret;
  // Tells the decoder the unit of the packets' timestamps, which the codec parameters do not
  // carry.
  Avctx->pkt_timebase = St->time_base;
  if (Avctx->codec_type == AVMEDIA_TYPE_SUBTITLE) {
    const AVCodecDescriptor* Desc = ff::avcodec_descriptor_get(Avctx->codec_id);
    if (Desc && !(Desc->props & AV_CODEC_PROP_BITMAP_SUB))
      LogWorker().Log(Player, llError, "Only bitmap based subtitles supported.");
  }
  const AVCodec* Codec = ff::avcodec_find_decoder(Avctx->codec_id);
  const char* ForcedName = nullptr;
  switch (Avctx->codec_type) {
  case AVMEDIA_TYPE_AUDIO:
    // Noted before the decoder is known to work, so the index is kept even if the open fails
    // further on.
    Is->LastAudioStream = StreamIndex;
    ForcedName = O.AudioCodecName;
    break;
  case AVMEDIA_TYPE_SUBTITLE:
    Is->LastSubtitleStream = StreamIndex;
    ForcedName = O.SubtitleCodecName;
    break;
  case AVMEDIA_TYPE_VIDEO:
    Is->LastVideoStream = StreamIndex;
    ForcedName = O.VideoCodecName;
    break;
  default: break;
  }
  // A forced name replaces the default decoder even when it is not found, so a wrong name ends in
  // an error and not in another decoder.
  if (ForcedName)
    Codec = ff::avcodec_find_decoder_by_name(ForcedName);
  if (!Codec) {
    if (ForcedName)
      Player->ReportError(FormatText("No codec could be found with name '%s'", ForcedName), true);
    else
      Player->ReportError(FormatText("No decoder could be found for codec %s", ff::avcodec_get_name(Avctx->codec_id)),
                          true);
    return AVERROR(EINVAL);
  }
  // A forced decoder may be for another codec than the stream declares, and avcodec_open2 refuses
  // a context whose id differs.
  Avctx->codec_id = Codec->id;
  int LowRes = O.LowRes;
  // A request for 3 from a decoder that supports 2 becomes 2; with a maximum of 0 the option has
  // no effect.
  if (LowRes > Codec->max_lowres) {
    LogWorker().LogFmt(Player, llWarning, "The maximum value for lowres supported by the decoder is %d",
                       Codec->max_lowres);
    LowRes = Codec->max_lowres;
  }
  Avctx->lowres = LowRes;
  if (O.Fast)
    Avctx->flags2 |= AV_CODEC_FLAG2_FAST;

  AVDictionary* RawOpts = nullptr;
  Ret = FilterCodecOptions(Player->CodecOpts(), Avctx->codec_id, Ic, St, Codec, &RawOpts);
  // Takes the dictionary over before Ret is checked, so it is freed on the error path as well.
  TDictionary Opts(RawOpts);
  if (Ret < 0) {
    Player->ReportError(GetErrorText(Ret), true);
    return Ret;
  }
  // A thread count given by the user is kept.
  if (!ff::av_dict_get(Opts.Get(), "threads", nullptr, 0))
    Opts.Set("threads", "auto");
  if (LowRes)
    Opts.Set("lowres", std::to_string(LowRes));
  // AV_DICT_MULTIKEY adds a second "flags" entry instead of replacing one the user gave. The flag
  // makes the decoder pass a packet's opaque data on to its frames.
  Opts.Set("flags", "+copy_opaque", AV_DICT_MULTIKEY);
  if ((Ret = ff::avcodec_open2(Avctx.get(), Codec, Opts.Address())) < 0) {
    Player->ReportError("avcodec_open2() failed.", true);
    return Ret;
  }
  // avcodec_open2 removes the options it used, so whatever is left was not known to the decoder
  // and fails the open.
  if (const AVDictionaryEntry* E = ff::av_dict_iterate(Opts.Get(), nullptr)) {
    Player->ReportError(FormatText("Option %s not found.", E->key), true);
    return AVERROR_OPTION_NOT_FOUND;
  }
  // EndOfInput sends null packets only while Eof is false; a stream opened after the end of the
  // input would otherwise not get one.
  Is->Eof = false;
  // OpenInput and StreamComponentClose set the stream to be discarded; this makes the demuxer
  // deliver its packets again.
  St->discard = AVDISCARD_DEFAULT;

  switch (Avctx->codec_type) {
  case AVMEDIA_TYPE_AUDIO: {
    Is->AudioFilterSrc.Freq = Avctx->sample_rate;
    if ((Ret = ff::av_channel_layout_copy(&Is->AudioFilterSrc.ChLayout, &Avctx->ch_layout)) < 0)
      return Ret;
    Is->AudioFilterSrc.Fmt = Avctx->sample_fmt;
    // The filter graph comes before the device, because the sink's rate and layout decide what
    // AudioOpen is asked for.
    if ((Ret = ConfigureAudioFilters(Player, Is, "", false)) < 0)
      return Ret;
    AVFilterContext* Sink = Is->OutAudioFilter;
    const int SampleRate = ff::av_buffersink_get_sample_rate(Sink);
    AVChannelLayout Layout{};
    if ((Ret = ff::av_buffersink_get_ch_layout(Sink, &Layout)) < 0)
      return Ret;
    // The lock covers just this call, and the result is checked after the unlock, so a failure
    // cannot leave it held.
    SDLLoader().Lock();
    Ret = AudioOpen(Player, Is, &Layout, SampleRate, &Is->AudioTgt);
    SDLLoader().Unlock();
    ff::av_channel_layout_uninit(&Layout);
    if (Ret < 0) {
      Is->AGraph.reset();
      return Ret;
    }
    // On success AudioOpen returns the size of the device buffer in bytes.
    Is->AudioHwBufSize = Ret;
    Is->AudioSrc.Assign(Is->AudioTgt);
    Is->AudioBufSize = 0;
    Is->AudioBufIndex = 0;
    // The factor that, applied AUDIO_DIFF_AVG_NB times, brings a value down to 1 percent; for a
    // count of 20 it would be about 0.794.
    Is->AudioDiffAvgCoef = std::exp(std::log(0.01) / AUDIO_DIFF_AVG_NB);
    Is->AudioDiffAvgCount = 0;
    // The length of the device buffer in seconds: 8192 bytes at 176400 bytes per second give about
    // 0.046.
    Is->AudioDiffThreshold = static_cast<double>(Is->AudioHwBufSize) / Is->AudioTgt.BytesPerSec;
    Is->AudioSt = St;
    Is->AudioStream = StreamIndex;
    Is->AudioStartTime =
        St->start_time == AV_NOPTS_VALUE ? -1 : ff::av_rescale_q(St->start_time, St->time_base, MicroSecondTimeBase);
    if ((Ret = DecoderInit(Is->Auddec, std::move(Avctx), &Is->Audioq, &Is->ContinueReadThread)) < 0)
      return Ret;
    // The packets of such formats carry no usable times, so the decoder is given the stream's
    // start to count from.
    if (Ic->iformat->flags & AVFMT_NOTIMESTAMPS) {
      Is->Auddec.StartPts = St->start_time;
      Is->Auddec.StartPtsTb = St->time_base;
    }
    if ((Ret = DecoderStart(Is->Auddec, [Player, Is] { AudioThread(Player, Is); }, "audio_decoder", Is)) < 0)
      return Ret;
    // SDL opens a device paused. It starts here, once the decoding thread that feeds it is
    // running.
    sdl::SDL_PauseAudioDevice(Player->AudioDeviceID, 0);
    break;
  }
  case AVMEDIA_TYPE_VIDEO:
    Is->VideoSt = St;
    Is->VideoStream = StreamIndex;
    // Read before Avctx is moved into the decoder, after which it is empty.
    Is->CodedWidth = Avctx->width;
    Is->CodedHeight = Avctx->height;
    if ((Ret = DecoderInit(Is->Viddec, std::move(Avctx), &Is->Videoq, &Is->ContinueReadThread)) < 0)
      return Ret;
    if ((Ret = DecoderStart(Is->Viddec, [Player, Is] { VideoThread(Player, Is); }, "video_decoder", Is)) < 0)
      return Ret;
    // Makes the reader queue the cover picture, if the stream is one.
    Is->QueueAttachmentsReq = true;
    break;
  case AVMEDIA_TYPE_SUBTITLE:
    Is->SubtitleSt = St;
    Is->SubtitleStream = StreamIndex;
    if ((Ret = DecoderInit(Is->Subdec, std::move(Avctx), &Is->Subtitleq, &Is->ContinueReadThread)) < 0)
      return Ret;
    if ((Ret = DecoderStart(Is->Subdec, [Player, Is] { Player->RunSubtitleDecoder(Is); }, "subtitle_decoder", Is)) <
        0)
      return Ret;
    break;
  default: break;
  }
  return 0;
}

// Stops one stream's decoder and frees what belongs to it. The stream fields are cleared at the
// end, after the decoding thread has gone. An index out of range, or a missing input, is ignored.
void StreamComponentClose(TPlayerEngine* Player, TStreamState* Is, int StreamIndex)
{
  AVFormatContext* Ic = Is->Ic.get();
  if (!Ic || StreamIndex < 0 || StreamIndex >= static_cast<int>(Ic->nb_streams))
    return;
  AVCodecParameters* Par = Ic->streams[StreamIndex]->codecpar;
  switch (Par->codec_type) {
  case AVMEDIA_TYPE_AUDIO:
    DecoderAbort(Is->Auddec, Is->Sampq);
    // The exchange lets one caller close the device. SDL does not return from the close while the
    // audio callback runs, so the buffers below can be freed after it.
    if (const SDL_AudioDeviceID Device = Player->AudioDeviceID.exchange(0))
      sdl::SDL_CloseAudioDevice(Device);
    DecoderDestroy(Is->Auddec);
    Is->SwrCtx.reset();
    ff::av_freep(&Is->AudioBuf1);
    Is->AudioBuf1Size = 0;
    ff::av_freep(&Is->TempoBuf);
    Is->TempoBufSize = 0;
    Is->AudioBuf = nullptr;
    // The SoundTouch functions are pointers, and a null one means there is nothing to call.
    if (Is->SoundTouch && st::soundtouch_destroyInstance)
      st::soundtouch_destroyInstance(Is->SoundTouch);
    Is->SoundTouch = nullptr;
    if (Is->RdftCtx)
      ff::av_tx_uninit(&Is->RdftCtx);
    Is->RdftCtx = nullptr;
    Is->RdftBits = 0;
    Is->RealData.clear();
    Is->RdftData.clear();
    break;
  case AVMEDIA_TYPE_VIDEO:
    DecoderAbort(Is->Viddec, Is->Pictq);
    DecoderDestroy(Is->Viddec);
    break;
  case AVMEDIA_TYPE_SUBTITLE:
    DecoderAbort(Is->Subdec, Is->Subpq);
    DecoderDestroy(Is->Subdec);
    break;
  default: break;
  }
  // The demuxer then drops this stream's packets until it is opened again.
  Ic->streams[StreamIndex]->discard = AVDISCARD_ALL;
  switch (Par->codec_type) {
  case AVMEDIA_TYPE_AUDIO:
    Is->AudioSt = nullptr;
    Is->AudioStream = -1;
    Is->AudioStartTime = -1;
    break;
  case AVMEDIA_TYPE_VIDEO:
    Is->VideoSt = nullptr;
    Is->VideoStream = -1;
    break;
  case AVMEDIA_TYPE_SUBTITLE:
    Is->SubtitleSt = nullptr;
    Is->SubtitleStream = -1;
    break;
  default: break;
  }
}

namespace {

// 0, or -1 (the failure is reported).
int OpenInput(TPlayerEngine* Player, TStreamState* Is)
{
  TPlayerOptions& O = Player->Options();
  Is->Eof = false;
  AVFormatContext* Raw = ff::avformat_alloc_context();
  if (!Raw) {
    LogWorker().Log(Player, llFatal, "Could not allocate context.");
    return AVERROR(ENOMEM);
  }
  if (O.OwnInputFormat) {
    // The options are freed under the old class before it is replaced, and the defaults are set
    // under the new one; each step relies on the class the context has at that moment.
    ff::av_opt_free(Raw);
    Raw->av_class = GetCustomFormatClass();
    ff::av_opt_set_defaults(Raw);
  }
  // Set before the input is opened, so that a blocking open can be interrupted too.
  Raw->interrupt_callback.callback = TPlayerEngine::DecodeInterrupt;
  Raw->interrupt_callback.opaque = Player;
  AVDictionary** FormatOpts = Player->FormatOptsAddress();
  bool ScanAllPmtsSet = false;
  // Added only when the user gave no value, and taken out again after the open, so that it is not
  // listed below as an unknown option.
  if (!ff::av_dict_get(*FormatOpts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
    ff::av_dict_set(FormatOpts, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    ScanAllPmtsSet = true;
  }
  Player->StampRead();
  // On failure FFmpeg frees the context itself, so Raw needs no cleanup here.
  int Ret = ff::avformat_open_input(&Raw, Is->FilenameUtf8.c_str(), Is->IFormat, FormatOpts);
  if (Ret < 0) {
    Player->ReportError(GetErrorTextPrefix(Is->Filename, Ret), true);
    return -1;
  }
  Is->Ic.reset(Raw);
  if (Is->AbortRequest)
    return -1;
  if (ScanAllPmtsSet)
    ff::av_dict_set(FormatOpts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
  // What the demuxer did not use is still in the dictionary. It is only logged, unlike a decoder's
  // unknown option, which fails that stream.
  for (const AVDictionaryEntry* E = nullptr; (E = ff::av_dict_iterate(*FormatOpts, E));)
    LogWorker().LogFmt(Player, llError, "Option %s not found, ignored.", E->key);
  AVFormatContext* Ic = Is->Ic.get();
  if (O.GenPts)
    Ic->flags |= AVFMT_FLAG_GENPTS;

  if (O.FindStreamInfo) {
    Player->StampRead();
    AVDictionary** StreamOpts = nullptr;
    // The probing may add streams, while StreamOpts has one dictionary for each stream there was
    // before it.
    const unsigned OrigStreams = Ic->nb_streams;
    if (SetupFindStreamInfoOpts(Ic, Player->CodecOpts(), &StreamOpts) < 0) {
      AVLogText(nullptr, AV_LOG_ERROR, "Error setting up avformat_find_stream_info() options\n");
      return -1;
    }
    auto FreeOpts = [&] {
      if (StreamOpts) {
        for (unsigned I = 0; I < OrigStreams; ++I)
          ff::av_dict_free(&StreamOpts[I]);
        ff::av_freep(&StreamOpts);
      }
    };
    if (Is->AbortRequest) {
      FreeOpts();
      return -1;
    }
    Player->DoBeforeFindStreamInfo(Ic);
    Player->StampRead();
    Ret = ff::avformat_find_stream_info(Ic, StreamOpts);
    FreeOpts();
    if (Ret < 0) {
      Player->ReportError(Is->Filename + ": could not find codec parameters", true);
      return -1;
    }
    if (Is->AbortRequest)
      return -1;
  }
  // The probing may have read up to the end, and that mark would pass for the end of the input in
  // the read loop.
  if (Ic->pb) {
    Ic->pb->eof_reached = 0;
    Ic->pb->error = 0;
  }
  // Formats that cannot seek by bytes get 0. Those with jumping timestamps get 1, except ogg; so
  // an MPEG transport stream is sought by bytes and an MP4 file by time.
  if (O.SeekByBytes < 0)
    O.SeekByBytes = (Ic->iformat->flags & AVFMT_NO_BYTE_SEEK)                                       ? 0
                    : (Ic->iformat->flags & AVFMT_TS_DISCONT) && std::strcmp("ogg", Ic->iformat->name) ? 1
                                                                                                       : 0;
  // The longest frame duration to believe, in seconds; formats with jumping timestamps get the
  // tighter limit.
  Is->MaxFrameDuration = (Ic->iformat->flags & AVFMT_TS_DISCONT) ? 10.0 : 3600.0;
  Is->ImageSequence = !std::strcmp(Ic->iformat->name, "image2");
  Is->CaptureDevice = IsCaptureFormat(Ic->iformat);
  Is->InputStartTime = Ic->start_time;
  Is->InputDuration = Ic->duration != AV_NOPTS_VALUE ? Ic->duration : -1;

  if (O.StartTime != AV_NOPTS_VALUE) {
    // The option counts from the start of the input: 30 s in a file that starts at 1.4 s seeks to
    // 31.4 s. A failed seek is logged and play starts where the input stands.
    int64_t Target = O.StartTime;
    if (Ic->start_time != AV_NOPTS_VALUE)
      Target += Ic->start_time;
    Player->StampRead();
    if (ff::avformat_seek_file(Ic, -1, INT64_MIN, Target, INT64_MAX, 0) < 0)
      LogWorker().LogFmt(Player, llWarning, "%s: could not seek to position %0.3f", Is->Filename.c_str(),
                         static_cast<double>(Target) / 1000000);
  }
  Is->Realtime = IsRealtime(Ic);
  ff::av_dump_format(Ic, 0, Is->Filename.c_str(), 0);

  int StIndex[AVMEDIA_TYPE_NB];
  std::fill(std::begin(StIndex), std::end(StIndex), -1);
  for (unsigned I = 0; I < Ic->nb_streams; ++I) {
    AVStream* St = Ic->streams[I];
    const AVMediaType Type = St->codecpar->codec_type;
    // Nothing is delivered until StreamComponentOpen turns a stream on. For each type, the first
    // stream that matches the specifier is taken.
    St->discard = AVDISCARD_ALL;
    if (Type >= 0 && Type < AVMEDIA_TYPE_NB && O.WantedStreamSpec[Type] && StIndex[Type] == -1)
      if (ff::avformat_match_stream_specifier(Ic, St, O.WantedStreamSpec[Type]) > 0)
        StIndex[Type] = static_cast<int>(I);
  }
  for (int Type = 0; Type < AVMEDIA_TYPE_NB; ++Type)
    if (O.WantedStreamSpec[Type] && StIndex[Type] == -1) {
      LogWorker().LogFmt(Player, llError, "Stream specifier %s does not match any %s stream",
                         O.WantedStreamSpec[Type], MediaTypeName(Type));
      // No stream has this index, so av_find_best_stream returns an error instead of choosing one
      // the user did not ask for.
      StIndex[Type] = INT_MAX;
    }
  // Video comes first because the audio choice prefers a stream related to it, and subtitles one
  // related to the audio, or to the video when there is no audio.
  if (!O.VideoDisable)
    StIndex[AVMEDIA_TYPE_VIDEO] =
        ff::av_find_best_stream(Ic, AVMEDIA_TYPE_VIDEO, StIndex[AVMEDIA_TYPE_VIDEO], -1, nullptr, 0);
  if (!O.AudioDisable)
    StIndex[AVMEDIA_TYPE_AUDIO] = ff::av_find_best_stream(Ic, AVMEDIA_TYPE_AUDIO, StIndex[AVMEDIA_TYPE_AUDIO],
                                                          StIndex[AVMEDIA_TYPE_VIDEO], nullptr, 0);
  if (!O.VideoDisable && !O.SubtitleDisable)
    StIndex[AVMEDIA_TYPE_SUBTITLE] = ff::av_find_best_stream(
        Ic, AVMEDIA_TYPE_SUBTITLE, StIndex[AVMEDIA_TYPE_SUBTITLE],
        StIndex[AVMEDIA_TYPE_AUDIO] >= 0 ? StIndex[AVMEDIA_TYPE_AUDIO] : StIndex[AVMEDIA_TYPE_VIDEO], nullptr, 0);

  Is->ShowMode = Player->RequestedShowMode.load();
  if (StIndex[AVMEDIA_TYPE_VIDEO] >= 0) {
    AVStream* St = Ic->streams[StIndex[AVMEDIA_TYPE_VIDEO]];
    if (St->codecpar->width)
      Player->SetDefaultWindowSize(St->codecpar->width, St->codecpar->height,
                                   ff::av_guess_sample_aspect_ratio(Ic, St, nullptr));
  }
  // The result is not looked at: the check of the stream indexes below decides whether anything
  // can be played.
  if (StIndex[AVMEDIA_TYPE_AUDIO] >= 0)
    StreamComponentOpen(Player, Is, StIndex[AVMEDIA_TYPE_AUDIO]);
  // Stays negative without a video stream, so an unset show mode becomes waves then, as it does
  // when the video decoder fails.
  Ret = -1;
  if (StIndex[AVMEDIA_TYPE_VIDEO] >= 0)
    Ret = StreamComponentOpen(Player, Is, StIndex[AVMEDIA_TYPE_VIDEO]);
  if (Is->ShowMode == SHOW_MODE_NONE_SET)
    Is->ShowMode = Ret >= 0 ? SHOW_MODE_VIDEO : SHOW_MODE_WAVES;
  if (StIndex[AVMEDIA_TYPE_SUBTITLE] >= 0)
    StreamComponentOpen(Player, Is, StIndex[AVMEDIA_TYPE_SUBTITLE]);

  // One of the two is enough to play; subtitles alone are not.
  if (Is->VideoStream < 0 && Is->AudioStream < 0) {
    std::string Msg;
    if (O.AudioDisable)
      Msg = "There is no video stream to play while audio disabled.";
    else if (O.DisplayDisable)
      Msg = "There is no audio stream to play while display disabled.";
    else if (O.VideoDisable)
      Msg = "There is no audio stream to play while video disabled.";
    else
      Msg = "Failed to open file \"" + Is->Filename + "\" or configure filtergraph";
    Player->SetLastError(Msg);
    LogWorker().Log(Player, llFatal, Msg);
    return -1;
  }
  // Only the automatic -1 is replaced; an explicit 0 keeps the queue limit for realtime input too.
  if (O.InfiniteBuffer < 0 && Is->Realtime)
    O.InfiniteBuffer = 1;
  Player->FirstPictureEvent.SetEvent();
  // Set after the rest is ready, because a waiting opener goes on as soon as it sees the 1.
  Is->OpenResult = 1;
  WakePumpingWaits();
  return 0;
}

// Runs on each pass while the input stays at its end. The null packets, which make the decoders
// give out their last frames, go out once; the other steps repeat.
void EndOfInput(TStreamState* Is, AVPacket* Pkt)
{
  if (!Is->Eof) {
    if (Is->VideoStream >= 0)
      Is->Videoq.PutNullPacket(Pkt, Is->VideoStream);
    if (Is->AudioStream >= 0)
      Is->Audioq.PutNullPacket(Pkt, Is->AudioStream);
    if (Is->SubtitleStream >= 0)
      Is->Subtitleq.PutNullPacket(Pkt, Is->SubtitleStream);
    Is->Eof = true;
  }
  // An empty packet queue at the end means that no more audio is coming; the signal wakes whoever
  // waits on the sample queue so that it can see this.
  if (Is->AudioStream >= 0 && Is->Audioq.NbPackets == 0) {
    Is->Audioq.Finished = true;
    Is->Sampq.Signal();
  }
  if (!Is->ImageSequence && !Is->EofLogged.exchange(true))
    LogWorker().LogFmt(Is->Owner, llInfo, "reach end of file: %s", Is->Filename.c_str());
  // Cleared so that the next read tries the input again and does not fail on the old error.
  if (Is->Ic->pb)
    Is->Ic->pb->error = 0;
}

// The flags are checked under the mutex, so a seek requested just before is not slept over.
// AbortRequest is set without the mutex, but a missed wake-up costs 10 ms at most.
void WaitForMore(TStreamState* Is)
{
  std::unique_lock L(Is->WaitMutex);
  if (!Is->SeekReq && !Is->AbortRequest)
    Is->ContinueReadThread.wait_for(L, std::chrono::milliseconds(10));
}

// The reading ends on an I/O error or an interrupted read too: Failure
// then holds the error code (0 when the loop ended for a close).
int ReadLoop(TPlayerEngine* Player, TStreamState* Is, int& Failure)
{
  TPacketPtr Pkt(ff::av_packet_alloc());
  if (!Pkt) {
    LogWorker().Log(Player, llFatal, "Could not allocate packet.");
    return AVERROR(ENOMEM);
  }
  int Ret = OpenInput(Player, Is);
  if (Ret < 0)
    return Ret;
  {
    // The opener binds the player's decoder, which reads the streams and the
    // I/O context, before anything demuxes the input.
    std::unique_lock L(Is->WaitMutex);
    while (!Is->InputHandedOver && !Is->AbortRequest && !ApplicationTerminating)
      Is->ContinueReadThread.wait_for(L, std::chrono::milliseconds(10));
  }
  AVFormatContext* Ic = Is->Ic.get();
  TPlayerOptions& O = Player->Options();
  TQueuedUpTo Queued;
  while (!Is->AbortRequest) {
    // Passes on changes only, so that a network source gets one pause or play command for each
    // switch.
    if (Is->Paused != Is->LastPaused) {
      Is->LastPaused = Is->Paused;
      if (Is->Paused)
        Is->ReadPauseReturn = ff::av_read_pause(Ic);
      else
        ff::av_read_play(Ic);
    }
    // These network inputs are not read while paused. Because of the continue, a seek requested
    // meanwhile is served after the resume.
    if (Is->Paused && (!std::strcmp(Ic->iformat->name, "rtsp") ||
                       (Ic->pb && !std::strncmp(Is->FilenameUtf8.c_str(), "mmsh:", 5)))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (Is->SeekReq) {
      int64_t Target, Rel;
      int Flags;
      {
        // Copied under the lock, since StreamSeek writes the three values together under it.
        std::lock_guard L(Is->WaitMutex);
        Target = Is->SeekPos;
        Rel = Is->SeekRel;
        Flags = Is->SeekFlags;
      }
      // Keeps a relative seek from landing back where it began. Going 10 s forward from 20 s,
      // Target is 30000000 and Rel 10000000, so Min is 20000002; going 10 s back, Max is 19999998.
      // With Rel 0 both sides are open.
      const int64_t Min = Rel > 0 ? Target - Rel + 2 : INT64_MIN;
      const int64_t Max = Rel < 0 ? Target - Rel - 2 : INT64_MAX;
      Ret = StreamSeekInput(Player, Is, Min, Target, Max, Flags);
      if (Ret < 0) {
        Player->ReportError(Is->Filename + ": error while seeking");
        // Cut short by the read time-out: playback goes on where it was. A
        // close or a cancel ends the reading anyway.
        if (Ret == AVERROR_EXIT && !Is->AbortRequest && !ApplicationTerminating && Player->ReadStamp != 0)
          ReturnAfterFailedSeek(Player, Is, Queued);
        Is->SeekStage = 0;
        // No new picture will come from this seek, so a caller in StreamSeekWait has to be let go
        // here.
        if (Is->VideoSt)
          Player->FirstPictureEvent.SetEvent();
      } else {
        // The queues are flushed below, so what was recorded of them no longer holds.
        Queued = TQueuedUpTo();
        // Before the flush: the video thread must see it with the first
        // packet of the new serial.
        Is->SeekSettling = true;
        Is->AudioChunkMarker = -1;
        if (Is->AudioStream >= 0)
          Is->Audioq.Flush();
        if (Is->SubtitleStream >= 0)
          Is->Subtitleq.Flush();
        if (Is->VideoStream >= 0) {
          Is->FirstPacketAfterFlush = false;
          Is->Videoq.Flush();
          Player->FirstPictureEvent.ResetEvent();
        }
        // The target of a byte seek is a file position and not a time, so the external clock
        // becomes unknown.
        if (Flags & AVSEEK_FLAG_BYTE)
          SetClock(Is->Extclk, NAN, 0);
        else
          SetClock(Is->Extclk, Target / 1000000.0, 0);
        Is->PicturesSinceSeek = 0;
      }
      // Arms the one-time messages and the end report again, after a failed seek as well.
      Is->EofLogged = false;
      Is->ReadErrorLogged = false;
      Is->EndReported = false;
      Is->SeekSettling = true;
      {
        // Cleared before the event is set: a caller that seeks again right after its wait would
        // otherwise find the old request pending and have its own dropped.
        std::lock_guard L(Is->WaitMutex);
        Is->SeekReq = false;
      }
      Player->SeekDoneEvent.SetEvent();
      // The refresh drops the pictures of before the seek, so that the
      // video thread can queue the new ones even while paused.
      Player->RequestRefresh(Is);
      // Without video no picture will come to end the seeking state.
      if (!Is->VideoSt)
        Player->Seeking = false;
      // The flush has thrown the cover picture away, so it is queued again.
      Is->QueueAttachmentsReq = true;
      Is->Eof = false;
    }
    if (Is->QueueAttachmentsReq) {
      if (Is->VideoSt && (Is->VideoSt->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        // A new reference, as the stream keeps its own. The null packet after it makes the decoder
        // give the picture out without waiting for more input.
        if ((Ret = ff::av_packet_ref(Pkt.get(), &Is->VideoSt->attached_pic)) < 0)
          return Ret;
        Is->Videoq.Put(Pkt.get());
        Is->Videoq.PutNullPacket(Pkt.get(), Is->VideoStream);
      }
      Is->QueueAttachmentsReq = false;
    }
    // Both -1 and 0 keep the limit. The reader rests when the queues hold too many bytes together,
    // or when each open stream has enough.
    if (O.InfiniteBuffer < 1 &&
        (Is->Audioq.Size + Is->Videoq.Size + Is->Subtitleq.Size > MAX_QUEUE_SIZE ||
         (HasEnoughPackets(Is->AudioSt, Is->AudioStream, Is->Audioq) &&
          HasEnoughPackets(Is->VideoSt, Is->VideoStream, Is->Videoq) &&
          HasEnoughPackets(Is->SubtitleSt, Is->SubtitleStream, Is->Subtitleq)))) {
      WaitForMore(Is);
      continue;
    }
    // The end of play, not of reading: each open stream's decoder must have finished the current
    // serial and its frames must be used up. After a seek the serial is a new one, so an earlier
    // finish does not count.
    if (!Is->Paused && !Is->CaptureDevice && !Is->EndReported &&
        (!Is->AudioSt || (Is->Auddec.Finished == Is->Audioq.Serial && Is->Sampq.Remaining() == 0)) &&
        (!Is->VideoSt || (Is->Viddec.Finished == Is->Videoq.Serial && Is->Pictq.Remaining() == 0))) {
      // Set before the end action runs, and cleared by a seek, so the end is reported once for
      // each time it is reached.
      Is->EndReported = true;
      Player->SetPlayState(psEnd);
      if (Player->EndAction != 5)
        Player->RunEndAction();
    }
    Is->Reading = true;
    // Each read gets a new stamp, so the time-out measures a single call.
    Player->StampRead();
    Ret = ff::av_read_frame(Ic, Pkt.get());
    Is->Reading = false;
    // Checked before the result, because a read that succeeded has left a packet to free.
    if (Is->AbortRequest) {
      ff::av_packet_unref(Pkt.get());
      break;
    }
    if (Ret < 0) {
      // No picture may follow a failed read, so waits for the first one are released.
      if (Is->VideoSt)
        Player->FirstPictureEvent.SetEvent();
      const bool IoEof = Ic->pb && ff::avio_feof(Ic->pb);
      // A failed or interrupted read of the I/O context ends the reading,
      // also when the demuxer took it for the end of the input.
      const int IoError = Ic->pb ? Ic->pb->error : 0;
      // "Try again" and the plain end of the input are not failures; both are dealt with below.
      const bool IoFailed = IoError < 0 && IoError != AVERROR(EAGAIN) && IoError != AVERROR_EOF;
      if (Ret == AVERROR_EXIT || IoFailed) {
        Failure = IoFailed ? IoError : Ret;
        // A stamp of 0 marks a cancel by the player, which is not reported as an error.
        if (Player->ReadStamp != 0 && !Is->ReadErrorLogged.exchange(true))
          Player->ReportError(GetErrorTextPrefix("error while reading file " + Is->Filename, Failure));
        break;
      }
      if (Ret == AVERROR_EOF || Ret == AVERROR(EPIPE)) {
        EndOfInput(Is, Pkt.get());
      } else if (Ret == AVERROR(EAGAIN) || (Ic->pb && Ic->pb->error == AVERROR(EAGAIN))) {
        // No data yet: the I/O marks are cleared, or they would be taken for the end or an error
        // on the next pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (Ic->pb) {
          Ic->pb->eof_reached = 0;
          Ic->pb->error = 0;
        }
        continue;
      } else if (IoEof) {
        EndOfInput(Is, Pkt.get());
      } else {
        if (!Is->ImageSequence && !Is->ReadErrorLogged.exchange(true))
          Player->ReportError(GetErrorTextPrefix("error while reading file " + Is->Filename, Ret));
        if (Ret == -1)
          EndOfInput(Is, Pkt.get());
      }
      // The loop goes on after the end or a passing error, so a seek can start the reading again.
      WaitForMore(Is);
      continue;
    }
    Is->Eof = false;
    const int Index = Pkt->stream_index;
    if (Queued.Again(Pkt.get())) {
      ff::av_packet_unref(Pkt.get());
      continue;
    }
    // Recorded before the packet goes into its queue, as its times are read from it here.
    if (Index == Is->AudioStream || Index == Is->VideoStream || Index == Is->SubtitleStream)
      Queued.Queued(Pkt.get());
    // Pkt is used again for the next read without being freed, so Put has to leave it empty. Cover
    // pictures are left out here because they are queued on request above.
    if (Index == Is->AudioStream)
      Is->Audioq.Put(Pkt.get());
    else if (Index == Is->VideoStream && !(Is->VideoSt->disposition & AV_DISPOSITION_ATTACHED_PIC))
      Is->Videoq.Put(Pkt.get());
    else if (Index == Is->SubtitleStream)
      Is->Subtitleq.Put(Pkt.get());
    else
      ff::av_packet_unref(Pkt.get());
  }
  Is->SeekStage = 0;
  // The player's own aborts (a close, a cancel, the application's end) are
  // no failure of the input.
  if (Is->AbortRequest || ApplicationTerminating || Player->ReadStamp == 0)
    Failure = 0;
  Player->ReadStamp = INT64_MAX;
  return Failure;
}

// The body of the reader thread: runs the loop and turns the way it ended into a result for the
// opener or a close of the player.
void ReadLoopBody(TPlayerEngine* Player, TStreamState* Is)
{
  int Ret;
  int Failure = 0;
  // An exception that left a thread function would end the whole process.
  try {
    Ret = ReadLoop(Player, Is, Failure);
  } catch (const std::exception& E) {
    LogWorker().Log(Player, llFatal, std::string("read_thread: ") + E.what());
    Ret = -1;
  }
  // Changes the result only while it is still 0, so a reader that fails after a successful open
  // keeps the 1.
  int Expected = 0;
  Is->OpenResult.compare_exchange_strong(Expected, -1);
  Player->ReadStamp = INT64_MAX;
  // Later calls on the input, such as closing it, then run without the player's interrupt check.
  if (Is->Ic)
    Is->Ic->interrupt_callback = AVIOInterruptCB{nullptr, nullptr};
  // A return of 0 means the reading ended for a close or a cancel, so there is nothing to report.
  if (Ret != 0 && Is->OpenResult == 1) {
    // As a decoder failure: the stream closes and the error is reported, so
    // that no later seek waits for a reader that has gone.
    Player->RequestClose(Is);
    if (Failure)
      Player->DoError(errUnknow, GetErrorTextPrefix("error while reading file " + Is->Filename, Failure));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Reached when the input did not open. The -2 lets StreamOpen go on to StreamClose, whose join
  // still waits for the rest of this function.
  if (Is->OpenResult == -1) {
    Is->OpenResult = -2;
    Player->StartFailThread();
  }
  WakePumpingWaits();
}

} // namespace
