/*
 * Picks which input stream feeds an output's picture or sound. AutoStreamOf copies the needed
 * facts out of an AVStream into a plain record, and AutoStreamChoice scores such records in two
 * rounds: first within each input, then between the winners of the inputs. No state is kept
 * between calls.
 */
#include "AutoStreams.h"

#include "FFApi.h"

#include <cstdint>

namespace {

// The bonuses share one scale with the picture area. A default 1280x720 stream scores 921600 +
// 5000000 and beats a plain 1920x1080 one at 2073600, but loses to a plain 3840x2160 one at
// 8294400.
constexpr int64_t ReadBonus = 100000000;
constexpr int64_t DefaultBonus = 5000000;

bool Marked(int Flags, int Flag) { return (Flags & Flag) != 0; }

} // namespace

TAutoStream AutoStreamOf(const AVStream* St, bool Discarded)
{
  TAutoStream S;
  const AVCodecParameters* P = St->codecpar;
  S.Type = P->codec_type;
  S.Width = P->width;
  S.Height = P->height;
  S.Channels = P->ch_layout.nb_channels;
  S.Disposition = St->disposition;
  S.EventFlags = St->event_flags;
  S.Discarded = Discarded;
  return S;
}

TAutoChoice AutoStreamChoice(AVMediaType Type, const std::vector<TAutoInput>& Inputs, const AVOutputFormat* Format,
                             const char* Url)
{
  TAutoChoice Best;
  if ((Type != AVMEDIA_TYPE_VIDEO && Type != AVMEDIA_TYPE_AUDIO) || !Format ||
      ff::av_guess_codec(Format, nullptr, Url, nullptr, Type) == AV_CODEC_ID_NONE)
    return Best;
  const bool Video = Type == AVMEDIA_TYPE_VIDEO;
  // A format that stores cover pictures takes nothing else for its pictures.
  const bool Covers =
      Video && ff::avformat_query_codec(Format, Format->video_codec, 0) == int(MKTAG('A', 'P', 'I', 'C'));
  int64_t BestScore = 0;
  for (size_t F = 0; F < Inputs.size(); ++F) {
    int FileBest = -1;
    int64_t FileBestScore = 0;
    for (size_t I = 0; I < Inputs[F].size(); ++I) {
      const TAutoStream& S = Inputs[F][I];
      if (S.Discarded || S.Type != Type)
        continue;
      const bool Cover = Video && Marked(S.Disposition, AV_DISPOSITION_ATTACHED_PIC);
      if (Covers && !Cover)
        continue;
      int64_t Score = (Video ? int64_t(S.Width) * S.Height : S.Channels) +
                      ReadBonus * Marked(S.EventFlags, AVSTREAM_EVENT_FLAG_NEW_PACKETS) +
                      DefaultBonus * Marked(S.Disposition, AV_DISPOSITION_DEFAULT);
      // This replaces the whole score, bonuses included, so a cover wins only where nothing else
      // scores above 1.
      if (Cover && !Covers)
        Score = 1;
      // Strictly greater keeps the first of equal streams, and a stream scoring 0 is not taken.
      if (Score > FileBestScore) {
        FileBestScore = Score;
        FileBest = int(I);
      }
    }
    if (FileBest < 0)
      continue;
    const TAutoStream& S = Inputs[F][FileBest];
    const bool Cover = Video && Marked(S.Disposition, AV_DISPOSITION_ATTACHED_PIC);
    // Takes back the bonus added above. A cover scored as 1 never had it, so subtracting there
    // would make it negative.
    if (Covers || !Cover)
      FileBestScore -= DefaultBonus * Marked(S.Disposition, AV_DISPOSITION_DEFAULT);
    if (FileBestScore > BestScore) {
      BestScore = FileBestScore;
      Best = {int(F), FileBest};
    }
  }
  return Best;
}
