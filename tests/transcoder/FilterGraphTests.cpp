/*
 * Tests how filter graphs are created, bound to streams and rebuilt during a run. Creation parses
 * a description and lists its open inputs and outputs; binding then resolves their labels against
 * the task, which is where an unknown file or decoder is reported. Failures are checked by return
 * code and by the logged text, so a TLogCapture has to be in place before the call. The last case
 * sends pictures through a whole pipeline.
 */
#include "LogCollector.h"
#include "StagePipeline.h"
#include "TestLibraries.h"

#include <gtest/gtest.h>

namespace {

class FilterGraphTest : public ::testing::Test {
protected:
  // Runs before each test body, so the libraries are loaded by the time a body builds its TFFmpeg.
  void SetUp() override { LoadTestLibraries(EncoderLibs); }
};

TEST_F(FilterGraphTest, SimpleGraphMustHaveOneInputAndOneOutput)
{
  TLogCollector Log;
  TLogCapture Capture(Log, llInfo);
  TFFmpeg Task;
  OutputFile Of;
  OutputStream Ost;
  Ost.file = &Of;
  Ost.type = AVMEDIA_TYPE_VIDEO;
  InputStream Ist;
  // Without an argument split has two outputs, which gives the 1 input and 2 outputs of the
  // message.
  EXPECT_EQ(CreateSimpleFilterGraph(&Task, &Ist, &Ost, -1, nullptr, "split"), AVERROR(EINVAL));
  EXPECT_TRUE(Log.Contains("Simple filtergraph 'split' was expected to have exactly 1 input and 1 output. However, it "
                           "had 1 input(s) and 2 output(s). Please adjust, or use a complex filtergraph "
                           "(-filter_complex) instead."));
  // A refused graph must not stay attached to the stream.
  EXPECT_EQ(Ost.filter, nullptr);
}

TEST_F(FilterGraphTest, ComplexGraphBindingFailures)
{
  struct TCase {
    const char* Desc;
    const char* Message;
  };
  // The first graph needs no input, but nobody takes [a] and [b]. The other two name a decoder and
  // a file that the empty task does not have.
  const TCase Cases[] = {
      {"testsrc,split[a][b]", "has an unconnected output"},
      {"[dec:3]null[out]", "Invalid decoder index 3 in filtergraph description [dec:3]null[out]"},
      {"[5:v]null[out]", "Invalid file index 5 in filtergraph description [5:v]null[out]."},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Desc);
    // Made anew for each case, so a line logged by one case cannot satisfy the next.
    TLogCollector Log;
    TLogCapture Capture(Log, llInfo);
    TFFmpeg Task;
    FilterGraph* Fg = nullptr;
    // Creation succeeds even for these descriptions, since labels are not looked up until the
    // graph is bound.
    ASSERT_EQ(CreateFilterGraph(&Task, &Fg, C.Desc, nullptr), 0);
    EXPECT_EQ(BindFilterGraph(&Task, Fg), AVERROR(EINVAL));
    EXPECT_TRUE(Log.Contains(C.Message));
  }
}

TEST_F(FilterGraphTest, InputsAndOutputsAreNamedByTheirLinks)
{
  TFFmpeg Task;
  FilterGraph* Fg = nullptr;
  // Two separate chains, one video and one audio, so the type of each input must come from its own
  // filter.
  ASSERT_EQ(CreateFilterGraph(&Task, &Fg, "[in]scale=32:32[out];[a]anull[b]", nullptr), 0);
  ASSERT_EQ(Fg->inputs.size(), 2u);
  ASSERT_EQ(Fg->outputs.size(), 2u);
  // The name joins the filter and its pad, while the label from the brackets is kept apart in
  // linklabel.
  EXPECT_EQ(Fg->inputs[0]->name, "scale:default");
  EXPECT_EQ(Fg->inputs[0]->linklabel, "in");
  EXPECT_EQ(Fg->inputs[0]->type, AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(Fg->inputs[1]->type, AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(Fg->outputs[0]->linklabel, "out");
  EXPECT_STREQ(Fg->log_name, "fc#0");
  EXPECT_EQ(Fg->have_sources, 0);
  FilterGraph* Src = nullptr;
  ASSERT_EQ(CreateFilterGraph(&Task, &Src, "testsrc", nullptr), 0);
  // testsrc produces pictures without an input, whereas both chains above begin with an open one.
  EXPECT_EQ(Src->have_sources, 1);
  // Graphs are numbered per task from 0: the first was fc#0, so this one is 1.
  EXPECT_EQ(Src->index, 1);
}

// A picture size that changes mid-stream rebuilds the graph, which says why,
// and the run completes with every picture scaled to the output size.
TEST_F(FilterGraphTest, SizeChangeReconfiguresTheGraph)
{
  TLogCollector Log;
  TLogCapture Capture(Log, llInfo);
  TStagePipeline P;
  // The returned source is handed to the second call, so both sizes arrive in one stream: five
  // pictures of 64x48, then five of 128x96. All ten must be encoded.
  const int Src = AddMjpegSource(P, 64, 48, 5, 0, true);
  AddMjpegSource(P, 128, 96, 5, 5, true, Src);
  TStageOutput O;
  O.Encoder = "rawvideo";
  O.Vsync = 0;
  // Equal to the first size, so it is the larger pictures that need scaling down.
  O.Width = 64;
  O.Height = 48;
  ASSERT_EQ(P.Build({O}), 0);
  ASSERT_EQ(P.Run(), 0);
  EXPECT_EQ(P.Encoded.size(), 10u);
  EXPECT_TRUE(Log.Contains("Reconfiguring filter graph because video parameters changed to yuvj420p(pc, "));
  EXPECT_TRUE(Log.Contains("128x96"));
}

} // namespace
