/*
 * Builds output files in memory and calls three setup steps on them directly: creating sync
 * queues, validating encoder options and opening encoder statistics files. A small rig links task,
 * file, streams and muxer context by hand, without inputs or a running task, and releases them in
 * its destructor. Where a return code cannot tell two outcomes apart, the captured log does.
 */
#include "FFmpegTask.h"
#include "LogCollector.h"
#include "Muxer.h"
#include "OutputFile.h"
#include "OutputStream.h"
#include "TaskOptions.h"
#include "TempDir.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace {

// An output file with the given stream types, all in stream copy.
struct TFileRig {
  TFFmpeg Task;
  OutputFile* Of = nullptr;

  explicit TFileRig(std::initializer_list<AVMediaType> Types)
  {
    Task.OutputFiles.push_back(std::make_unique<OutputFile>());
    // The vector holds pointers, so this address stays valid even if the vector grows.
    Of = Task.OutputFiles.back().get();
    Of->task = &Task;
    AVFormatContext* Oc = nullptr;
    EXPECT_GE(ff::avformat_alloc_output_context2(&Oc, nullptr, "matroska", "rig.mkv"), 0);
    // The file owns the context from here on; Oc is only borrowed below to read the format and add
    // streams.
    Of->fc.reset(Oc);
    Of->format = Oc->oformat;
    for (AVMediaType T : Types) {
      Of->streams.push_back(std::make_unique<OutputStream>());
      OutputStream* Ost = Of->streams.back().get();
      Ost->file = Of;
      Ost->type = T;
      // Taken after the push, so the first stream gets 0, the same index that libavformat gives
      // the stream created just below.
      Ost->index = int(Of->streams.size() - 1);
      Ost->st = ff::avformat_new_stream(Oc, nullptr);
    }
  }
  ~TFileRig()
  {
    // A destructor body runs before the members are destroyed, so the files are released while
    // Task still exists.
    for (auto& F : Task.OutputFiles)
      FreeOutputFile(F);
  }
};

class OutputFileUnit : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(EncoderLibs); }
};

TEST_F(OutputFileUnit, SyncQueueOnlyWhenShortestOrAFrameLimitAsksForIt)
{
  {
    TFileRig R({AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO});
    ASSERT_EQ(SetupOutputSyncQueues(R.Of, R.Of->fc.get(), 10 * AV_TIME_BASE, 0), 0);
    EXPECT_EQ(R.Of->sq_mux, nullptr); // a plain copy cut needs none
    // An index of -1 marks a stream that belongs to no queue.
    EXPECT_EQ(R.Of->streams[0]->sq_idx_mux, -1);
  }
  {
    TFileRig R({AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_ATTACHMENT});
    ASSERT_EQ(SetupOutputSyncQueues(R.Of, R.Of->fc.get(), 10 * AV_TIME_BASE, 1), 0);
    ASSERT_NE(R.Of->sq_mux, nullptr);
    EXPECT_NE(R.Of->sq_pkt, nullptr);
    EXPECT_EQ(R.Of->streams[0]->sq_idx_mux, 0);
    EXPECT_EQ(R.Of->streams[1]->sq_idx_mux, 1);
    EXPECT_EQ(R.Of->streams[2]->sq_idx_mux, -1); // attachments are not interleaved
  }
  {
    TFileRig R({AVMEDIA_TYPE_AUDIO});
    // One stream with a frame limit is enough to get a queue, although the last argument is 0 as
    // in the first block.
    R.Of->streams[0]->max_frames = 10;
    ASSERT_EQ(SetupOutputSyncQueues(R.Of, R.Of->fc.get(), 10 * AV_TIME_BASE, 0), 0);
    EXPECT_NE(R.Of->sq_mux, nullptr);
  }
}

TEST_F(OutputFileUnit, UnusedCodecOptionsWarnAndDecodingOnlyOptionsFail)
{
  struct TCase {
    const char* Key;
    const char* Value;
    int Ret;
    const char* Text;
  };
  {
    // The cases below rely on "b:v" being looked up as "b". Checking that first makes a failure
    // there point to the stripping and not to the validation.
    TDictionary Probe;
    Probe.Set("b:v", "1");
    TDictionary Stripped(StripOptionSpecifiers(Probe.Get()));
    ASSERT_NE(ff::av_dict_get(Stripped.Get(), "b", nullptr, 0), nullptr) << "specifiers are not stripped";
  }
  // Three outcomes: a known option that no stream used succeeds with a warning, gop_timecode
  // succeeds without one, and a decoding option is an error. A null Text means that the
  // unused-option warning must be absent.
  const TCase Cases[] = {
      {"b:v", "1000k", 0, "Codec AVOption b (set bitrate (in bits/s)) has not been used for any stream."},
      {"gop_timecode", "00:00:00:00", 0, nullptr},
      {"skip_frame", "nokey", AVERROR(EINVAL), "is not an encoding option."},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Key);
    TLogCollector Log;
    TLogCapture Capture(Log, llWarning);
    TFileRig R({AVMEDIA_TYPE_VIDEO});
    TDictionary Opts;
    Opts.Set(C.Key, C.Value);
    EXPECT_EQ(ValidateEncoderOptions(R.Of, Opts.Get()), C.Ret);
    if (C.Text)
      EXPECT_TRUE(Log.Contains(C.Text)) << C.Text;
    else
      EXPECT_FALSE(Log.Contains("Codec AVOption"));
  }
  // An option a stream used is no warning.
  TLogCollector Log;
  TLogCapture Capture(Log, llWarning);
  TFileRig R({AVMEDIA_TYPE_VIDEO});
  // The stream holds the option as "b" and the file options as "b:v"; they must still count as the
  // same option.
  R.Of->streams[0]->encoder_opts.Set("b", "1000k");
  TDictionary Opts;
  Opts.Set("b:v", "1000k");
  EXPECT_EQ(ValidateEncoderOptions(R.Of, Opts.Get()), 0);
  EXPECT_FALSE(Log.Contains("Codec AVOption"));
}

TEST_F(OutputFileUnit, StatisticsFilesSharedByPathShareOneLock)
{
  TTempDir Dir;
  const std::string Path = (Dir / "stats.txt").string();
  TFileRig R({AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO});
  OutputStream* A = R.Of->streams[0].get();
  OutputStream* B = R.Of->streams[1].get();
  ASSERT_EQ(EncStatsInit(A, &A->enc_stats_post, 0, Path.c_str(), "{fidx} {sidx} {n} {t}"), 0);
  // A backslash makes a brace literal, while a bare pair encloses a field name. The format reads
  // n=\{{n}\} {key} once C++ has dropped its own escapes, which gives two literal pieces and two
  // fields.
  ASSERT_EQ(EncStatsInit(B, &B->enc_stats_post, 0, Path.c_str(), "n=\\{{n}\\} {key}"), 0);
  EXPECT_EQ(R.Task.EncStatsFiles.size(), 1u);
  EXPECT_EQ(A->enc_stats_post.file, B->enc_stats_post.file);
  EXPECT_EQ(A->enc_stats_post.io, B->enc_stats_post.io);
  ASSERT_EQ(B->enc_stats_post.components.size(), 4u); // "n={", n, "} ", key
  EXPECT_EQ(B->enc_stats_post.components[0].str, "n={");
  EXPECT_EQ(B->enc_stats_post.components[1].type, ENC_STATS_FRAME_NUM);
  {
    auto Held = LockEncStats(&A->enc_stats_post);
    // The other stream's writer waits for the same lock.
    EXPECT_FALSE(B->enc_stats_post.file->lock.try_lock());
  }

  struct TCase {
    int Pre;
    const char* Fmt;
  };
  // The first two formats are well formed but pair a field with a Pre value it is refused for; the
  // others have an unclosed brace, an empty name and an unknown name.
  const TCase Refused[] = {{1, "{dts}"}, {0, "{samp}"}, {0, "{n"}, {0, "{}"}, {0, "{nosuch}"}};
  for (const auto& C : Refused) {
    SCOPED_TRACE(C.Fmt);
    EXPECT_EQ(EncStatsInit(A, &A->enc_stats_pre, C.Pre, Path.c_str(), C.Fmt), AVERROR(EINVAL));
  }
}

} // namespace
