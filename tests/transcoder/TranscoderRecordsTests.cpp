/*
 * Pins down the starting values and the memory layout of the transcoder's records. The fixture
 * loads the encoder libraries before each test, which then builds records on the stack and reads
 * their fields; no task is run. The layout checks come in two parts: static_assert settles at
 * build time where the first member lies, while the run-time part follows the class pointer to its
 * name.
 */
#include "DecoderStage.h"
#include "FFmpegTask.h"
#include "FilterGraph.h"
#include "InputFile.h"
#include "OutputFile.h"
#include "OutputStream.h"
#include "TaskOptions.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

class TranscoderRecords : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(EncoderLibs); }
};

TEST_F(TranscoderRecords, TaskStartsWithItsDefaults)
{
  TFFmpeg Task;
  EXPECT_EQ(Task.StatsPeriod, 500000);
  EXPECT_EQ(Task.PreviewInterval, 100000);
  EXPECT_EQ(Task.ReadTimeout.load(), 30000);
  EXPECT_EQ(Task.WriteTimeout.load(), 30000);
  EXPECT_EQ(Task.ReadStartTime.load(), INT64_MAX);
  EXPECT_EQ(Task.WriteStartTime.load(), INT64_MAX);
  EXPECT_EQ(Task.InputDuration, -1);
  EXPECT_EQ(Task.TotalDuration.load(), -1);
  EXPECT_EQ(Task.PauseState.load(), -1);
  EXPECT_EQ(Task.VideoSyncMethod, -1);
  EXPECT_EQ(Task.CopyTb, -1);
  EXPECT_EQ(Task.PrintStats, -1);
  EXPECT_EQ(Task.LastReportTime, -1);
  EXPECT_EQ(Task.FirstReport, 1);
  EXPECT_EQ(Task.CopyTsFirstPts, AV_NOPTS_VALUE);
  EXPECT_FLOAT_EQ(Task.DtsDeltaThreshold, 10.0f);
  EXPECT_FLOAT_EQ(Task.DtsErrorThreshold, 108000.0f);
  // Two thirds has no exact float form, so the float fields are compared within a few units in the
  // last place.
  EXPECT_FLOAT_EQ(Task.MaxErrorRate, 2.0f / 3.0f);
  EXPECT_EQ(Task.VStatsVersion, 2);
  EXPECT_EQ(Task.AutoConversionFilters, 1);
  EXPECT_FALSE(Task.StopRequested.load());
  EXPECT_FALSE(Task.Running.load());
  EXPECT_EQ(Task.Sched, nullptr);
  // Both interrupt records name the task.
  EXPECT_EQ(Task.ReadInterrupt.opaque, static_cast<void*>(static_cast<TBaseFFmpeg*>(&Task)));
  // The cast to the base comes before the one to void*: opaque holds the address of the
  // TBaseFFmpeg part, which need not be that of the whole TFFmpeg, and a void* comparison adjusts
  // nothing.
  EXPECT_EQ(Task.WriteInterrupt.opaque, static_cast<void*>(static_cast<TBaseFFmpeg*>(&Task)));
  EXPECT_NE(Task.ReadInterrupt.callback, nullptr);
  EXPECT_NE(Task.WriteInterrupt.callback, nullptr);
}

TEST_F(TranscoderRecords, FileOptionsStartWithTheirDefaultsAndNameTheTask)
{
  TFFmpeg Task;
  FileOptions O;
  InitFileOptions(&Task, O);
  EXPECT_EQ(TaskOfContext(&O), &Task);
  EXPECT_NE(O.Head.ShowHelp, nullptr);
  EXPECT_EQ(O.ss, AV_NOPTS_VALUE);
  EXPECT_EQ(O.sseof, AV_NOPTS_VALUE);
  EXPECT_EQ(O.accurate_seek, 1);
  EXPECT_EQ(O.isync, -1);
  EXPECT_EQ(O.find_stream_info, 1);
  EXPECT_EQ(O.thread_queue_size, 0);
  EXPECT_EQ(O.map_chapters, INT32_MAX);
  EXPECT_EQ(O.t, INT64_MAX);
  EXPECT_EQ(O.to, INT64_MAX);
  EXPECT_EQ(O.fs, INT64_MAX);
  EXPECT_FLOAT_EQ(O.muxdelay, 0.7f);
  EXPECT_FLOAT_EQ(O.muxpreload, 0.0f);
  EXPECT_FLOAT_EQ(O.shortest_buf_duration, 10.0f);
  EXPECT_EQ(O.codec_names.Count, 0);
  UninitFileOptions(&Task, O);
}

// The library logs against these records through their first member.
template <class T> void ExpectLogClass(const char* Name)
{
  // offsetof is only sure to work on standard-layout types, so the next check leans on this one. A
  // virtual method added to a record would stop the build here.
  static_assert(std::is_standard_layout_v<T>);
  static_assert(offsetof(T, Class) == 0);
  T Rec;
  // A failed ASSERT leaves only this helper: the dereferences below are skipped, and the caller
  // goes on to the next record.
  ASSERT_NE(Rec.Class, nullptr) << Name;
  EXPECT_STREQ(Rec.Class->class_name, Name);
  ASSERT_NE(Rec.Class->item_name, nullptr);
}

TEST_F(TranscoderRecords, LoggedRecordsCarryTheirClassFirst)
{
  ExpectLogClass<InputFile>("InputFile");
  ExpectLogClass<InputStream>("InputStream");
  ExpectLogClass<OutputFile>("OutputFile");
  ExpectLogClass<OutputStream>("OutputStream");
  ExpectLogClass<FilterGraph>("FilterGraph");
  ExpectLogClass<Decoder>("Decoder");
  static_assert(std::is_standard_layout_v<FileOptions> && offsetof(FileOptions, Head) == 0);
}

TEST_F(TranscoderRecords, LogNamesComeFromTheRecord)
{
  OutputFile Of;
  std::strcpy(Of.log_name, "out#0/mp4");
  EXPECT_STREQ(Of.Class->item_name(&Of), "out#0/mp4");
  Decoder Dec;
  std::strcpy(Dec.LogName, "dec:h264");
  EXPECT_STREQ(Dec.Class->item_name(&Dec), "dec:h264");
}

} // namespace
