// Inputs the decode fuzz target (fuzz/) found faults with, kept as regular
// cases: each damaged file is held here as bytes and decoded as the target
// does.
#include "FFDecode.h"
#include "LogCollector.h"
#include "TempDir.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

namespace {

std::string FromHex(const char* Hex)
{
  std::string Bytes;
  for (const char* P = Hex; P[0] && P[1]; P += 2)
    Bytes += static_cast<char>(std::stoi(std::string(P, 2), nullptr, 16));
  return Bytes;
}

class DecodeFuzzRegression : public ::testing::Test {
protected:
  void SetUp() override { LoadTestLibraries(EncoderLibs); }

  std::string Write(const std::string& Bytes)
  {
    const std::string File = (Dir / "input").string();
    std::ofstream(File, std::ios::binary) << Bytes;
    return File;
  }

  TLogCollector Log;
  TLogCapture Capture{Log, llInfo};
  TTempDir Dir;
};

// A damaged NUT file with an FFV1 stream whose pixel format the probe does
// not learn: the pictures that decode (after seeks) keep their own format. The filter sink used
// to be asked for "no format" and crashed while the graph was configured.
const char* const UnknownStreamPixelFormat =
    "6e75742f6d756c74696d6564696120636f6e7461696e6572004e4d7a561f5f04ad5f030281ff7f02018390000182f700c000060000000000"
    "01a000020101280100290021019f7f20029f7f7b280300010129000102000201010121020178c00006000000000001060300000104000001"
    "b602fffa02fffb02fffc02fffda0be07484e5311405bf2f9db1800000446465631000e83900000000040300000008e24e5024e5311405bf2"
    "f9db3a010104acf10000010e82f700000022120012000000000024150bb800f0000000000000000000000000000000000000000082f70001"
    "014b4398824e49ab68b596ba781f000000000107656e636f646572020c4c61766636312e372e3130333f291ab34e49ab68b596ba781c0100"
    "0000010c725f6672cc9cc3494f272668525274a7cf0b3332665264e4c9c8509278649998664329c33292794d0e79ca60538e4e4be4adeeca"
    "456908e0008145eecae9e103b0008107f4c75731a9e8e97710017c70fda2086bb56a6d0016578001f5dfdb60003cdddccccc4ffffc000ef7"
    "733310000ebb777774033bbbbb745e40e0007bfffd0726fe8724ffff9814fffffe004dffffffffffffff302dfffffc40abfff8001f0728fe"
    "0007ffffff8003d257ffffffcfffffffffe7effffffffbfffffffff87600002beeedddd00ceeeeeee00ceeeeeeeeeeedddd00ceeeeeee00b"
    "eeeeeee00beeeeeee00beeeeeeebffffff0029ff21c8bfffc8720ff23beff7fe5057fc002108824120508a0982d2c4623234e3479c265949"
    "2282c1408881110280882082108208821024042108240908444490b1494b4c8c8e8e3db6cd9e363c66c6d8e0681881a3db8c8d69aa2c5912"
    "9f3e82cb00004e58dd672f23e64e19819601031309813c0501030901000000005489fb81008532bc3870a4f93669a4b66d977b4b494ff24c"
    "93219243090a109242432130921990c9267329cf32fa1696a5d53bfd3994c9c9864926430984309242132124c30864cc3272785972fca6f7"
    "759139e593330cc861990c90c842643098124249098613086492c99e197a7ca769a95cbb3e5393393921249249494c94cc9499493c330c98"
    "61c30a667219264c39393270d0f39e594cfd299a1c2933934930e4a643990c992661990a4924e494939932985279964a4cb93f9cca70f332"
    "4e0530ce193c3324924c3985327261cc9cc3494f272668525274a7cf0b3332665264e4c9c8509278649998664332fa1696a5d53bfd3994c9"
    "c9864926430984309242132124c30864cc3272785972fca6f7759139e593330cc861990c90c842643098124249098613086492c99e197a7c"
    "a769a95cbb3e5393393921249249494c94cc9499493c330c9861c30a667219264c39393270d0f39e594cfd299a1c2933934930e4a643990c"
    "992661990a4924e494939932985279964a4cb93f9cca70f3324e0530ce193c3324924c3985327261cc9cc3494f272668525274a7cf0b3332"
    "665264e4c9c8509278649998664329c33292794d0e79ca60538e4e4be4adeeca456908e0008145eecae9e103b0008107f4c75731a9e8e977"
    "10017c70fda2086bb56a6d0016578001f5dfdb60003cdddccccc4ffffc000ef7733310000ebb777774033bbbbb74033bbbbbba7fffffe001"
    "a95e40e0007bfffd0726fe8724ffff9814fffffe004dffffffffffffff302dfffffc40abfff8001f0728fe0007ffe0681881a3db8c8d69aa"
    "2c59129f3e82cb00004e58dd672f23e64e19819601031309813c05010309010000000000000022588532bc665264e4c9c850927864999866"
    "4329c33292794d0e79ca60538e4e4be4adeeca456908e0008145eecae9e103b0008107f4c75731a9e8e97710017c70fda2086bb56a6d0016"
    "578001f5dfdb60003cdddccccc4ffffc000ef7733310000ebb777774033bbbbb74033bbbbbba7fffffe001a95e40e0002a2a2a2a2a2a2a2a"
    "20535441525420534352495054202a2a2a2a2a2a2a2aabfff8001f0728fe0007ffe0681881a3db8c8d69aa2c59129f3e82cb00004e58dd67"
    "2f23e64e19819601031309813c05010309010000000000000022588532bc7a7ca769a95cbb3e5393393921249249494c94cc9499493c330c"
    "9861c30a667219264c39393270d0f39e594cfd299a1c2933934930e4a643990c992661990a4924e494939932985279964a4cb93f9cca70f3"
    "324e0530ce193c3324924c3985327261cc9cc3494f272668525274a7cf0b3332665264e4c9c8509278649998664332fa1696a5d53bfd3994"
    "c9c9864926430984309242132124c30864cc3272785972fca6f7759139e593330cc861990c90c842643098124249098613086492c99e197a"
    "7ca769a95cbb3e5393393921249249494c94cc9499493c330c9861c30a667219264c39393270d0f39e594cfd299a1c2933934930e4a64399"
    "0c992661990a4924e494939932985279964a4cb93f9cca70f3324e0530ce193c3324924c3985327261cc9cc3494f272668525274a7cf0b33"
    "32665264e4c9c8509278649998664329c33292794d0e79ca60538e4e4be4adeeca456908e0008145eecae9e103b0008107f4c75731a9e8e9"
    "7710017c70fda2086bb56a6d0016578001f5dfdb60003cdddccccc4ffffc000ef7733310000ebb777774033bbbbb74033bbbbbba7fffffe0"
    "01a95e40e0007bfffd0726fe8724ffff9814fffffe004dffffffffffffff302dfffffc40abfff8001f0728fe0007ffe0681881a3db8c8d69"
    "aa2c59129f3e82cb00004e58dd672f23e64e19819601031309813c05010309010000000000000022588532bc665264e4c9c8509278649998"
    "664329c33292794d0e79ca60538e4e4be4adeeca456908e0008145eecae9e103b0008107f4c75731a9e8e97710017c70fda2086bb56a6d00"
    "16578001f5dfdb60003cdddccccc4ffffc000ef7733310000ebb777774033bbbbb74033bbbbbba7fffffe0736b69705f636c6561722a2a2a"
    "2a20535441525420534352495054202a2a2a2a2a2a2a2aabfff8001f0728fe0007ffe0681881a3db8c8d69aa2c59129f3e82cb00004e58dd"
    "672f23e64e19819601031309813c05010309010000000000000022588532bc";

// A WAV header claiming 536,870,913 Hz: converting that to 8 kHz made the
// resampler build a 1.6 GB filter for seconds before a sample came out.
const char* const AbsurdSampleRate =
    "52494646464b000057415645666d742010000000010001000100002000000069020010004c4953541a000000494e464f495346540d000000"
    "4c61766633312e372e313033000064617461004b0000ffffffff0000af0308f00200790000000000000006961e004000c2";

} // namespace

TEST_F(DecodeFuzzRegression, AnAbsurdSampleRateIsRefusedAtOnce)
{
  TWatchdog Watchdog(std::chrono::seconds(60), "absurd sample rate");
  TZAVidivir D;
  ASSERT_TRUE(D.LoadFile(Write(FromHex(AbsurdSampleRate)), "-protocol_whitelist file")) << D.LastErrMsg();
  ASSERT_GE(D.SelectAudioStream(), 0) << D.LastErrMsg();
  D.SetOutputSampleRate(8000);
  EXPECT_EQ(D.DecodeVideoOrAudio(2), 2);
  EXPECT_EQ(D.LastErrMsg(), "Audio sample rate 536870913 Hz cannot be converted to 8000 Hz");
}

TEST_F(DecodeFuzzRegression, PicturesOfAStreamWithoutAProbedPixelFormatKeepTheirOwn)
{
  TWatchdog Watchdog(std::chrono::seconds(60), "damaged NUT file");
  TZAVidivir D;
  ASSERT_TRUE(D.LoadFile(Write(FromHex(UnknownStreamPixelFormat)), "-protocol_whitelist file")) << D.LastErrMsg();
  const int Index = D.SelectVideoStream();
  ASSERT_GE(Index, 0) << D.LastErrMsg();
  ASSERT_EQ(D.FormatContext()->streams[Index]->codecpar->format, AV_PIX_FMT_NONE);
  // Its first packet does not decode; from the middle of the file on the
  // packets do.
  EXPECT_FALSE(D.Decode());
  ASSERT_TRUE(D.Seek(2, D.FileSize() / 2)) << D.LastErrMsg(); // by byte position
  ASSERT_TRUE(D.Decode()) << D.LastErrMsg();
  EXPECT_EQ(D.PixelFormat(), AV_PIX_FMT_YUV420P);
  EXPECT_EQ(D.FrameWidth(), 64);
  EXPECT_EQ(D.FrameHeight(), 48);
}
