/*
 * Keeps the data record that travels in the opaque_ref buffer of frames and packets, and adds
 * small move and option dictionary helpers. The three record accessors all go through
 * FrameDataEnsure, which keeps, creates or privately copies the record. AllocFrameData ties a free
 * callback to the buffer, so the encoder parameters inside go with the last reference.
 */
#include "FFmpegHeader.h"

#include "FFApi.h"
#include "FFLogWorker.h"

#include <cerrno>
#include <cstring>
#include <limits>

namespace {

void FreeFrameData(void* /*Opaque*/, uint8_t* Data)
{
  auto* FD = reinterpret_cast<FrameOpaqueData*>(Data);
  ff::avcodec_parameters_free(&FD->par_enc);
  ff::av_free(Data);
}

} // namespace

AVBufferRef* AllocFrameData(size_t Size)
{
  // The zero fill leaves par_enc null, which FrameDataReset and the free callback both rely on
  // when they pass it to avcodec_parameters_free.
  auto* FD = static_cast<FrameOpaqueData*>(ff::av_mallocz(Size));
  if (!FD)
    return nullptr;
  AVBufferRef* Ref = ff::av_buffer_create(reinterpret_cast<uint8_t*>(FD), Size, FreeFrameData, nullptr, 0);
  if (!Ref)
    ff::av_free(FD);
  return Ref;
}

void FrameDataReset(FrameOpaqueData* FD)
{
  // Freed before the assignment below, which overwrites the pointer to it.
  ff::avcodec_parameters_free(&FD->par_enc);
  *FD = FrameOpaqueData{};
  FD->dec_frame_num = std::numeric_limits<int64_t>::max();
  FD->dec_pts = AV_NOPTS_VALUE;
  for (int64_t& Probe : FD->wallclock)
    Probe = std::numeric_limits<int64_t>::min();
}

int FrameDataEnsure(AVBufferRef** Ref, bool Writable)
{
  AVBufferRef* Src = *Ref;
  // A buffer counts as writable while it has a single reference, so an unshared record is handed
  // out without a copy.
  if (Src && (!Writable || ff::av_buffer_is_writable(Src)))
    return 0;

  *Ref = AllocFrameData(sizeof(FrameOpaqueData));
  if (!*Ref) {
    ff::av_buffer_unref(&Src);
    return AVERROR(ENOMEM);
  }
  auto* FD = reinterpret_cast<FrameOpaqueData*>((*Ref)->data);

  if (Src) {
    const auto* Old = reinterpret_cast<const FrameOpaqueData*>(Src->data);
    std::memcpy(FD, Old, sizeof(FrameOpaqueData));
    // The byte copy also took the old record's pointer. It is cleared at once, because the error
    // path unreferences the new buffer and would otherwise free parameters that the shared record
    // still owns.
    FD->par_enc = nullptr;
    if (Old->par_enc) {
      FD->par_enc = ff::avcodec_parameters_alloc();
      const int Ret = FD->par_enc ? ff::avcodec_parameters_copy(FD->par_enc, Old->par_enc) : AVERROR(ENOMEM);
      if (Ret < 0) {
        ff::av_buffer_unref(Ref);
        ff::av_buffer_unref(&Src);
        return Ret;
      }
    }
    ff::av_buffer_unref(&Src);
  } else
    FrameDataReset(FD);
  return 0;
}

FrameOpaqueData* FrameDataOf(AVFrame* Frame)
{
  if (FrameDataEnsure(&Frame->opaque_ref, true) < 0)
    return nullptr;
  return reinterpret_cast<FrameOpaqueData*>(Frame->opaque_ref->data);
}

const FrameOpaqueData* FrameDataOfConst(AVFrame* Frame)
{
  if (FrameDataEnsure(&Frame->opaque_ref, false) < 0)
    return nullptr;
  return reinterpret_cast<const FrameOpaqueData*>(Frame->opaque_ref->data);
}

FrameOpaqueData* PacketDataOf(AVPacket* Packet)
{
  if (FrameDataEnsure(&Packet->opaque_ref, true) < 0)
    return nullptr;
  return reinterpret_cast<FrameOpaqueData*>(Packet->opaque_ref->data);
}

void PacketMove(void* Dst, void* Src) { ff::av_packet_move_ref(static_cast<AVPacket*>(Dst), static_cast<AVPacket*>(Src)); }

void FrameMove(void* Dst, void* Src) { ff::av_frame_move_ref(static_cast<AVFrame*>(Dst), static_cast<AVFrame*>(Src)); }

void RemoveDictKeys(AVDictionary** Dict, const AVDictionary* Other)
{
  // Setting a key to a null value deletes it. Dict changes during the walk, so Other must be a
  // different dictionary.
  const AVDictionaryEntry* E = nullptr;
  while ((E = ff::av_dict_iterate(Other, E)))
    ff::av_dict_set(Dict, E->key, nullptr, AV_DICT_MATCH_CASE);
}

int CheckUnusedOptions(const AVDictionary* Dict)
{
  const AVDictionaryEntry* E = ff::av_dict_iterate(Dict, nullptr);
  if (E) {
    // The line feed ends the library log line.
    AVLogFmt(nullptr, AV_LOG_FATAL, "Option %s not found.\n", E->key);
    return AVERROR_OPTION_NOT_FOUND;
  }
  return 0;
}
