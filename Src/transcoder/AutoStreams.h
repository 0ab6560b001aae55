// The automatic choice of an output's picture and sound streams when the
// argument string maps none: which input stream a file of a given format
// takes. The output set-up maps by it, and the application asks it which
// streams a re-encoding of a source will take, so that both follow one rule.
#pragma once

#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

// What the choice weighs of one input stream.
struct TAutoStream {
  AVMediaType Type = AVMEDIA_TYPE_UNKNOWN;
  int Width = 0;
  int Height = 0;
  int Channels = 0;
  int Disposition = 0;
  int EventFlags = 0;
  bool Discarded = false; // discarded whole by the user: never taken
};
TAutoStream AutoStreamOf(const AVStream* St, bool Discarded = false);

// The streams of one input file, in their order.
using TAutoInput = std::vector<TAutoStream>;

struct TAutoChoice {
  int Input = -1; // -1: nothing taken
  int Stream = -1;
};

// The stream of Type (video or audio; any other takes nothing) that an
// output of the muxer Format named Url takes from Inputs. Each input offers
// its highest-scoring stream: the picture's area (an attached picture
// scores 1; a format that stores cover pictures takes only those) or the
// channel count, plus 100000000 when packets were read from it and 5000000
// when it is marked as the default. The default mark counts only within its
// file; across files the highest score wins, the first of equal ones.
// Nothing when the format stores no such stream.
TAutoChoice AutoStreamChoice(AVMediaType Type, const std::vector<TAutoInput>& Inputs, const AVOutputFormat* Format,
                             const char* Url);
