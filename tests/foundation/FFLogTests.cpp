/*
 * Checks that TFFLogger is a single, short-lived front for the shared log hub: its settings stay
 * behind in the hub for the next logger, while its destructor removes a handler only if that
 * logger set it. The remaining tests cover the seek flag helpers and the one-time masking of
 * floating-point exceptions.
 */
#include "FFBaseComponent.h"
#include "FFLog.h"
#include "LogCollector.h"

#include <gtest/gtest.h>

#include <cfenv>

namespace {

class TWindow : public TComponent {
public:
  std::string ClassName() const override { return "TFrmTest"; }
};

} // namespace

TEST(FFLogger, OnlyOneAtATimeAndSettingsOutliveIt)
{
  TWindow Window;
  auto First = std::make_unique<TFFLogger>(&Window);
  EXPECT_EQ(First->Owner(), &Window);
  try {
    // The constructor throws, so Second never comes to exist and First stays usable below.
    TFFLogger Second;
    FAIL() << "a second logger was created";
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(), "Allow creating only one instance of TFFLogger.");
  }
  First->SetLogLevel(llDebug);
  First->SetLogFile("/tmp/Cut.log");
  First->SetLogWithTime(false);
  First.reset();

  TFFLogger Next; // works once the first is gone, and sees what it left
  EXPECT_EQ(Next.LogLevel(), llDebug);
  EXPECT_EQ(Next.LogFile(), "/tmp/Cut.log");
  EXPECT_FALSE(Next.LogWithTime());
  EXPECT_TRUE(Next.Active());
  EXPECT_EQ(Next.Version, std::string("10.5a"));
  EXPECT_EQ(Next.ReadTimeout(), 30000);
  EXPECT_EQ(Next.WriteTimeout(), 30000);
}

TEST(FFLogger, DestructorTakesBackOnlyItsOwnHandler)
{
  auto& Hub = LogWorker();
  {
    TFFLogger Logger;
    Logger.SetOnLog([](TObject*, uint32_t, TLogLevel, const std::string&) {});
    EXPECT_TRUE(Hub.OnLog());
  }
  EXPECT_FALSE(Hub.OnLog()); // its owner is gone
  EXPECT_TRUE(Hub.Muted());

  TLogCollector Other;
  {
    TFFLogger Logger; // never set OnLog
    Hub.SetOnLog(Other.Handler());
  }
  EXPECT_TRUE(Hub.OnLog()); // someone else's handler stays
  {
    TFFLogger Logger;
    Logger.SetOnLog([](TObject*, uint32_t, TLogLevel, const std::string&) {});
    Hub.SetOnLog(Other.Handler()); // replaced by someone else meanwhile
  }
  EXPECT_TRUE(Hub.OnLog());
  Hub.SetOnLog(nullptr);
}

TEST(SeekFlags, LowestFlagAndLowBits)
{
  // Only the lowest set bit is returned: 6 is binary 110, which gives 2, and 0x13 is 10011, which
  // gives 1. SeekFlagsToInt keeps the low four bits, so 0x1F becomes 15.
  EXPECT_EQ(FirstSeekFlag(6), 2);
  EXPECT_EQ(FirstSeekFlag(0), 0);
  EXPECT_EQ(FirstSeekFlag(8), 8);
  EXPECT_EQ(FirstSeekFlag(0x13), 1);
  EXPECT_EQ(SeekFlagsToInt(0x1F), 15);
  EXPECT_EQ(SeekFlagsToInt(0xF0), 0);
}

TEST(MaskFPUExceptions, OnlyTheFirstCallActs)
{
  std::fesetround(FE_UPWARD);
  MaskFPUExceptions();
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
  EXPECT_EQ(fegetexcept(), 0); // every exception masked
  // A mode the first call would have replaced. That it survives the second call shows that the
  // call did nothing.
  std::fesetround(FE_DOWNWARD);
  MaskFPUExceptions();
  EXPECT_EQ(std::fegetround(), FE_DOWNWARD);
  std::fesetround(FE_TONEAREST);
}
