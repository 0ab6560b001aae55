// The player's reading thread: opens the input, selects and opens the
// streams, then reads packets into the queues; seeks, pauses network inputs,
// detects the end. Also the closing of a stream state and of one stream.
#pragma once

#include "PlayerEngine.h"

// Creates the stream state and its reading thread. With Wait, returns once
// the thread has opened the input (true; the player holds the state) or
// failed (false; the state is gone, the failure is being reported).
bool StreamOpen(TPlayerEngine* Player, const std::string& FileName, const AVInputFormat* IFormat, bool Wait,
                bool Paused);
// Lets the reading thread of an open that waited go on to demux.
void StreamHandOver(TStreamState* Is);
// Stops the reading and decoding threads and frees what the state holds;
// the caller deletes the state.
void StreamClose(TPlayerEngine* Player, TStreamState* Is);
// Flags as SeekFlagsToInt gives them (1 backward, 2 byte, 4 any, 8 frame).
void StreamSeek(TPlayerEngine* Player, TStreamState* Is, int SeekFlags, bool Wait, int64_t Rel, int64_t Target);
// The reader's seek of the input (Min and Max as for avformat_seek_file),
// tried once more with the backward flag inverted: 0 or more on success; a
// search for a key frame that the interrupt callback cut short failed.
int StreamSeekInput(TPlayerEngine* Player, TStreamState* Is, int64_t Min, int64_t Target, int64_t Max, int Flags);
// Waits for the requested seek and, with video, its first picture; returns
// early once the stream of open Opens (OpenCount) has closed or another has
// replaced it.
void StreamSeekWait(TPlayerEngine* Player, uint64_t Opens);
int StreamComponentOpen(TPlayerEngine* Player, TStreamState* Is, int StreamIndex);
void StreamComponentClose(TPlayerEngine* Player, TStreamState* Is, int StreamIndex);

bool IsRealtime(const AVFormatContext* S);
bool HasEnoughPackets(const AVStream* St, int StreamIndex, TPacketQueue& Queue);
// A capture input (a device demuxer: video or audio capture).
bool IsCaptureFormat(const AVInputFormat* Format);
