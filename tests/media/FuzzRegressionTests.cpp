// Inputs the decode fuzz target (fuzz/) found faults with, kept as regular
// cases: each damaged file is held here as bytes and decoded as the target
// does.
#include "FFDecode.h"
#include "FFUtils.h"
#include "LogCollector.h"
#include "TempDir.h"
#include "TestMedia.h"
#include "TestLibraries.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

namespace {

// Turns a string of hex digits into the bytes it spells, two digits to a byte, so the damaged
// files can sit in the source as plain text. The result is a std::string used as a byte buffer: it
// may hold zero bytes, so take its length from size() and never from a terminating zero.
std::string FromHex(const char* Hex)
{
  std::string Bytes;
  // P[1] is read only when P[0] is not the terminator, so the loop never looks past the end, and a
  // single digit left over is dropped. For "ff00" the first pass parses "ff" to 255 and appends
  // the byte 0xff, the second parses "00" and appends a zero byte, giving two bytes. An empty
  // string gives no bytes. std::stoi throws when a pair does not start with a number, so a space
  // or line break pasted into the digits would end the test with an exception.
  for (const char* P = Hex; P[0] && P[1]; P += 2)
    Bytes += static_cast<char>(std::stoi(std::string(P, 2), nullptr, 16));
  return Bytes;
}

// googletest builds a new object of this class for each test, so the log, the directory and the
// input file are never shared between cases. A test body writes its bytes to disk through Write,
// opens the path it gets back and drives the decoder from there. The decoders are locals of the
// test bodies, so they are gone before the members here are destroyed.
class DecodeFuzzRegression : public ::testing::Test {
protected:
  // Runs before each test body, so the libraries are requested before a decoder is created or an
  // ff:: function is called.
  void SetUp() override { LoadTestLibraries(EncoderLibs); }

  // Puts the bytes into a file in the test's own directory and returns its path, because the code
  // under test opens its input by name. The file name is fixed, so a second call in the same test
  // replaces the first file; a test that needs two inputs at once would need two names.
  std::string Write(const std::string& Bytes)
  {
    // The name has no extension, so it gives no hint of the container and the format has to be
    // found from the content, as suits damaged data.
    const std::string File = (Dir / "input").string();
    // Binary mode keeps bytes with the value of a line feed from being translated on Windows. The
    // stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before the path is handed to a reader.
    std::ofstream(File, std::ios::binary) << Bytes;
    return File;
  }

  // Must stay above Capture, which is constructed with a reference to it. Members are built in the
  // order of declaration and destroyed in reverse, so the log exists for as long as the capture
  // does.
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

// A damaged WebM whose frame rate makes a frame 11 microseconds long while
// its pictures lie hours in: the search for the previous key frame stepped
// back one such frame per seek, every seek landing on the same spot, until
// its half-minute limit ran out.
const char* const MicrosecondFrames =
    "1a45df1010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010"
    "10101010101010101010101010101010101010101010101010101011101010101010101010101010101010101010101010101010101010a3"
    "9f4286810142f7810142f2810442f381084282847765626d4287810442858102185380670100000000000d35114d9b74ba4dbb8b53ab8415"
    "49a96653ac81a14dbb8b53ab841654ae6b53ac81d64dbb8c53ab841254c36753ac82017f4dbb8c53ab841c53bb6b53ac820d0cec01000000"
    "0000005900000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000001549a966b02ad7b1830f42404d808c4c617666"
    "36312e372e31303357418c4c61766636312e372e313033448988406a0000000000001654ae6b40a3ae0100000000000035d7810173c588bb"
    "3b6fe1b0ad89209c810022b59c83756e648881008685565f56503983810123e3838402625a00c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1"
    "c1c1c1c1c1e086b08140ba8130ae010000000000005cd7810273c588675693adc74781a19c810022b59c83756e648881008686415f4f5055"
    "5356aa83632ea056bb8404c4b400838102e1919f8101b58840e77000000000006264811063a2934f707573486561640101380180bb000000"
    "00001254c367408c73739f63c08067c89945a387454e434f44455244878c4c61766636312e372e3130337373b263c08b63c588bb3b6fe1b0"
    "ad892067c8a145a3884455524154494f4e44879330303a30303a30302e323030303030303030007373b2630f00000088675693adc74781a1"
    "67c8a145a3884455524154494f4e44879330303a30303a30302e323038303030303030001f43b6754af5e78100a3413082000080f8b54641"
    "6b30ad4735b3e0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffff474100370750000015187e00000001e0000080c00a31ffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "000001e0000080c00a310001a8c111000170810000000109f000000001419a2100fa3c081f020de040cfe0474101370140000001c000b780"
    "80052100016541fff14c4015fffc00f832acf5420ea5dbfbfff4ff9ffcbf7cefef6bf793e27338f1249cbc52492416d62aea8ae15b346f16"
    "775661c1c992e551bfb5191b1635529f96f71efddf7e5bdc7ccbbef7ee1786db7bf77de1b8554a4d12a949a25529344ebd8dc76371d8dc76"
    "371d8dc75c552954a552954a552954a6b559ad566b5598e7d289289289289289289289289289289289289289289289289289289289289289"
    "2892892892892847010138b000ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffff9a28a28a28a380474101390140000001c000da8080052100017441fff14c401a5ffc00fa"
    "33acf4d6311f4641d0905bcffe3fedfe3ff9fd66a4bab92af372549dc910ed488279a7a236152b9e8d80c27993961762c94d3d6170dda7a5"
    "769ed5beefdd277edf762e93bf6fbbf6170d85c36639966386cc732c2e1b31ccb31c350d150d150d15b6dd6db750d13cc140c140c1574d74"
    "d74d74d74d74d74d74d74d74d74d74db7db7db7db7db7db7db7db7db7db7db7db7db7db7db7cf3cf3cf3cf3cf3cf3c4701013a8d00ffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "fffffffffffffffffffffffffffffffffffffffffffffffffff3cf3cf3cf3cf3cf3cf3cf3cf3cf3cf3cf3cf3cf3cf3cf3cf3cf3cf3cf3cf3"
    "cf3cf3cf3cf3cf3cf3cf3f4741013b0140000001c000cd8080052100018341fff14c4018bffc00f0352cd534210b4241d09074a41d0b9f7f"
    "d3ffaff3ffb7ef4eb38f12249244c251ee922161736b1c89b9e014bbd5b81a32e904a213b9598573601ede1ef30ccf0987787b787bc261eb"
    "94620e20e20e20e20e20e20e20e20e20e20e20e20e20e20e20e20e20e20e20e20e20e20e20e20e20e20e20e20e20e20e20e20e20e20e20e2"
    "0e20e0606060606060606060606060606060606060606060606060607fbfdb4701013c9a00ffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffcf3cf3cf3cf3cf3cf3cf3cf3cf3cf3cf3cf3cf3cf3cf3cf3cf3cf3cf704741013d01"
    "40000001c000d08080052100019241fff14c40191ffc00e8352cf1144e8483a220e91f3dffc7fe3fd3fefede7dff5372492491e2448a3ea4"
    "4805e5ca121e5c8be5c371dc1eb227a3683b415c805bda0c1f7fee76fda6bf59afd663da5bda164164164164164164164164164164164164"
    "16416436416416436c36416436c36c36c36436c36c36c36c36c3641641641640606060606060606060606060606060606060606060606060"
    "6060606060606060606060606060604701013e9700ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffff6060606060606064d34d34d34d34d34d34d34d35145145145145145145145147474000120000b00d0001c100000001f0002ab104b2"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff47"
    "5000120002b0170001c10000e100f0001be100f0000fe101f0002f44b99bffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffff4741013f0140000001c000c5808005210001a141fff14c4017bffc0116552dd4ad0b0b5e57"
    "afff8bfdffcdf3f1757ba93552b591f75bbb492492248083e01085148499a42957215ad90c0e20840884259d2f46759ac105c0210e2109d3"
    "484c9440e5203090930c830b580fa6c988c4d092673133109881f6bc777c7db32603ea1da9c594c2c6767dafabf1bcae3dcb0b2671f79e89"
    "c62c04c9d9f3bdaf2bb1ab0985931188c4461804db79fdaf2b9f561309cb24e34504223b36f3ed47010130a200ffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffd596808c1a34686b9e79e72a845d9444201a"
    "aaaa87474101310140000001c0010e808005210001b041fff14c4020dffc013c99b2d342d662a6bbb1837954c3584b8a49438a71dd9657ab"
    "49b1d6956317ceb590d811f2b90da3162caecf914a9a56ccdc8590f97bf730d76f48e04a68d9933339fab3e9de0482bd9a226fc500000000"
    "0000000000000772e2b1315d0693c19dfc0964c71203d30a56f304032d3033798202a306281fb2dc28ad14e2d4a1dec70f538b91f41556b1"
    "967e42246f79bde9ddede0e5e294b5cf64b0f343ad3555a5f0552b1be1994b7fbcae7898558bb7380f6f04bf9c3156c48322e336f1f0c12f"
    "3e92aa8fc2692c4e1fa19b46828b7b9da1a147d5b1618cb574b55ff2371e1822a35213a256776519f064baac75a28400cdfe601c53bb6ba4"
    "bb90b38100b78bf78101f1820211f0820136bb90b38178b78bf78101f1820211f0820691";

// A damaged MPEG-TS file whose pictures lie a day in while the video
// decoder never finds a key frame before them: every step back of the
// search for the previous key frame sought through the whole file again,
// over a thousand seeks per search until the time limit.
const char* const EndlessKeyFrameSearch =
    "00474101324140ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffff000001c00070808005214d3fb381fff340c40915585a2401df000070b00a8606c81e8607b89e860ee8"
    "79461f78320617b8e80653891c07d48ab86656d108a0e1ce0c09901f8c10d04d8c0a100b4c06a0164c03300e0c00300640401cceffefffff"
    "fffffffffffdeace33224410c605e09b604005c02047410035751009a7f3887e00ffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff000001e00000808005214d3fce210000000109f00000000141"
    "9a203e84724500014148a000282914000505228000a0a487c07000141400013f900013bc0001345e80474101334040ffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff0000"
    "01c00071808005214d3fc5dffff342c40e0cf05624007ff824031803a008180e002b9f4889521c882a0e370b065389ab3f72bb9bffd1ffff"
    "ffafffffffffa2d6f5760a2000130d94d20080b180000398038009980de0311f3b6a7e9c84340a3689069385abc0928bbaffd3ffffffabff"
    "ffffffa6de47410036771009a7fa907e00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff6ffffffff"
    "ffffffffffffffffffffffffffffffffff000001e00000808005214d3fea410000000109f000000001419a4010a102301c000536000052f0"
    "00052000005023887c0700014d900014bd00014810001409e8474101344140ffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff000001c00070808005214d3fd83dfff340"
    "c4360d30562400f7f840b75a092100030f24c73002017300300830074014301b806f3e58173838f07c0c6a120aa6735181e57731ffd1ffff"
    "ffafffffffffa2d6f5560a20001310d4ba3005016300200930070017301b407a3e35d95d38d89004690e0b266b474101354040ffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff000001c00071808005214d3f"
    "ea9bfff342c45c0d70562400f7f840528a4c5dcbff4ffffffeaffffffffe9a4c762e040018c0020048c03400a0c02d020cc0d20f54c03d0a"
    "1cc3b50c24c4b21a10c6cc06b0eedc4b50c6ef0b6cc2020a90c1b60498c12202e0c031020c4805218003c1c0299800c00034cf4740001200"
    "00b00d0001c100000001f0002ab104b2ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffff6d6178ffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffff6174696f3d312e33302061713d470100344b00ffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff300080"
    "00000165888400e8980e00021d80ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff474100370750000015187e00000001"
    "e0000080c00a3100018ca111000154610000000109f000000001674d400aeca23d80880000030008000003019078912cb00000000168ce0f"
    "c8000001658882000ea2603800093030303039659659659659470101369100ffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffff6596596596596596596596503030303030303039659659659658a28a28a28a28a28a28a28a2e474100398c1000001c207e"
    "00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffff000001e0000080c00a310001a8c111000170810000000109f000000001419a2100fa"
    "3c081f020de040cfe0474101370140000001c000b780800521000165";

} // namespace

// The file itself opens and its audio stream can be selected; the refusal is expected only once
// decoding needs the conversion to the output rate. The test therefore checks two things: that the
// decode call reports the failure, and that the message names both rates.
TEST_F(DecodeFuzzRegression, AnAbsurdSampleRateIsRefusedAtOnce)
{
  // Declared before the decoder so that it is destroyed after it: its lifetime spans loading,
  // decoding and the decoder's own cleanup. The other tests keep the same order.
  TWatchdog Watchdog(std::chrono::seconds(60), "absurd sample rate");
  TZAVidivir D;
  // ASSERT is used for the setup steps because it leaves the test at once, while the checks on the
  // result use EXPECT so that all of them are reported. The option limits FFmpeg to its file
  // protocol, so whatever the damaged bytes contain cannot make it open a network address.
  ASSERT_TRUE(D.LoadFile(Write(FromHex(AbsurdSampleRate)), "-protocol_whitelist file")) << D.LastErrMsg();
  ASSERT_GE(D.SelectAudioStream(), 0) << D.LastErrMsg();
  // Set before the first decode call, since it is the pair of input rate and output rate that is
  // refused. Without an output rate of 8000 the message expected below could not arise.
  D.SetOutputSampleRate(8000);
  EXPECT_EQ(D.DecodeVideoOrAudio(2), 2);
  // The whole text is compared, so a change in the wording of this message has to be made here as
  // well. The first number is the rate claimed by the header, passed on unchanged, and the second
  // is the rate set above.
  EXPECT_EQ(D.LastErrMsg(), "Audio sample rate 536870913 Hz cannot be converted to 8000 Hz");
}

// Follows one decoder through a failed decode, a seek and a successful decode. The picture's
// format and size are read only after the successful decode, because the stream parameters have no
// pixel format to offer.
TEST_F(DecodeFuzzRegression, PicturesOfAStreamWithoutAProbedPixelFormatKeepTheirOwn)
{
  TWatchdog Watchdog(std::chrono::seconds(60), "damaged NUT file");
  TZAVidivir D;
  ASSERT_TRUE(D.LoadFile(Write(FromHex(UnknownStreamPixelFormat)), "-protocol_whitelist file")) << D.LastErrMsg();
  const int Index = D.SelectVideoStream();
  // The index is used to subscript the stream array in the next check, so a negative result has to
  // end the test here.
  ASSERT_GE(Index, 0) << D.LastErrMsg();
  // This is the precondition of the case. If probing did learn a pixel format, the test would
  // still run but would no longer reach the path it was written for, so it stops here instead of
  // passing for the wrong reason.
  ASSERT_EQ(D.FormatContext()->streams[Index]->codecpar->format, AV_PIX_FMT_NONE);
  // Its first packet does not decode; from the middle of the file on the
  // packets do.
  EXPECT_FALSE(D.Decode());
  // Half the file size is a byte offset and not a time, which is why this call passes 2 where the
  // other tests pass 0 or 1 together with a duration. A seek by bytes does not depend on the
  // timestamps of the damaged file.
  ASSERT_TRUE(D.Seek(2, D.FileSize() / 2)) << D.LastErrMsg(); // by byte position
  ASSERT_TRUE(D.Decode()) << D.LastErrMsg();
  // The format must now come from the decoded picture itself, as the stream still had
  // AV_PIX_FMT_NONE when it was checked above. Width and height are compared too, to show that a
  // real picture arrived.
  EXPECT_EQ(D.PixelFormat(), AV_PIX_FMT_YUV420P);
  EXPECT_EQ(D.FrameWidth(), 64);
  EXPECT_EQ(D.FrameHeight(), 48);
}

// Runs the backward searches from two places, first after a few decoded pictures and then from
// about the middle. Each search may succeed or fail, since the file is damaged; what it may not do
// is fail by running out of time.
TEST_F(DecodeFuzzRegression, APreviousKeyFrameSearchOverMicrosecondFramesReachesTheStart)
{
  TWatchdog Watchdog(std::chrono::seconds(120), "microsecond frames");
  TZAVidivir D;
  ASSERT_TRUE(D.LoadFile(Write(FromHex(MicrosecondFrames)), "-protocol_whitelist file")) << D.LastErrMsg();
  ASSERT_GE(D.SelectVideoStream(), 0) << D.LastErrMsg();
  // Guards the property that made the search slow. At 11 microseconds a frame, going back one hour
  // in steps of one frame would take 3,600,000,000 / 11, or about 327 million steps. If the frame
  // rate were read differently and this no longer held, the rest of the test would prove nothing.
  ASSERT_LT(FrameDurationUs(D.FrameRate()), 100);
  // Decodes at most six pictures and stops at the first failure. The number reached does not
  // matter; the loop only moves the decoder forward so that there is something to search back
  // over.
  for (int I = 0; I < 6 && D.Decode(); ++I) {
  }
  // The search ends at the file's start, not at its time limit.
  if (!D.DecodePreviousKeyFrame()) {
    // The word "within" is how the time limit's message is told from other failures; npos means it
    // is absent. If that message is reworded, this check and the two below must follow, or they
    // would pass without testing anything.
    EXPECT_EQ(D.LastErrMsg().find("within"), std::string::npos) << D.LastErrMsg();
  }
  // FFmpeg gives the duration in microseconds, so half of it aims at the middle of the file. The
  // results of this call and the next two are ignored on purpose: any of them may fail on damaged
  // data, and they serve only to put the decoder in a different state before the searches.
  D.Seek(0, D.FormatContext()->duration / 2);
  D.Decode();
  D.DecodeNextKeyFrame();
  // The search for the previous frame is held to the same rule, and it leaves the decoder wherever
  // it ended. The key frame search after it starts from that place.
  if (!D.DecodePreviousFrame()) {
    EXPECT_EQ(D.LastErrMsg().find("within"), std::string::npos) << D.LastErrMsg();
  }
  if (!D.DecodePreviousKeyFrame()) {
    EXPECT_EQ(D.LastErrMsg().find("within"), std::string::npos) << D.LastErrMsg();
  }
}

// Counts seeks instead of measuring time, so the result does not depend on the speed of the
// machine. The same file is tried through the decoder's two backward searches and then through
// SeekToKeyFrameAtOrBefore on a separately opened input.
TEST_F(DecodeFuzzRegression, KeyFrameSearchesInADamagedFileMakeBoundedSeeks)
{
  TWatchdog Watchdog(std::chrono::seconds(120), "damaged MPEG-TS file");
  // The path is kept in a variable because the file is opened twice, by the decoder here and by
  // OpenMediaInput further down.
  const std::string File = Write(FromHex(EndlessKeyFrameSearch));
  TZAVidivir D;
  ASSERT_TRUE(D.LoadFile(File, "-protocol_whitelist file")) << D.LastErrMsg();
  // Damaged bytes could be taken for another container, and then the seeks counted below would be
  // those of a different demuxer.
  ASSERT_EQ(std::string(D.FormatContext()->iformat->name), "mpegts");
  ASSERT_GE(D.SelectVideoStream(), 0) << D.LastErrMsg();
  const AVFormatContext* C = D.FormatContext();
  // FFmpeg marks an unknown duration with a negative value. The fallback is AV_TIME_BASE, one
  // second, which makes the two seek targets below 1,000,000 and 500,000 microseconds.
  const int64_t Duration = C->duration > 0 ? C->duration : AV_TIME_BASE;
  // One search is a round or two of a few seeks each on any file with key
  // frames; a search that finds none gives up after a few dozen.
  const uint64_t SearchSeeks = 64;
  // Runs one search and checks how many seeks it added. The counter is read just before Step is
  // called, so the positioning seek in the loop below is not charged to the search. What labels
  // any failure reported from inside, as the same lines serve several searches.
  const auto Searches = [&](const char* What, auto Step, uint64_t Bound) {
    SCOPED_TRACE(What);
    const uint64_t Before = D.SeekCalls();
    if (!Step()) {
      // rfind with position 0 can match only at the very start, so it returns 0 when the message
      // begins with this text and npos otherwise. A search may fail, but only with this error; the
      // details after the prefix are left open.
      EXPECT_EQ(D.LastErrMsg().rfind("Could not seek to the previous key-frame. ", 0), 0u) << D.LastErrMsg();
    }
    // Checked whether the search succeeded or not, because a success that took a thousand seeks
    // would be as wrong as a failure that did.
    EXPECT_LE(D.SeekCalls() - Before, Bound);
  };
  // Starts once from the end and once from the middle, so the searches have different amounts of
  // file behind them. The results of the seek and the decode are ignored, as either may fail here.
  // The second search of each round goes on from where the first left the decoder and is allowed 2
  // * 64 = 128 seeks.
  for (const int64_t At : {Duration, Duration / 2}) {
    D.Seek(1, At);
    D.Decode();
    Searches("previous key frame", [&] { return D.DecodePreviousKeyFrame(); }, SearchSeeks);
    // Up to two searches and decoding forward.
    Searches("previous frame", [&] { return D.DecodePreviousFrame(); }, 2 * SearchSeeks);
  }

  // The same search of the transcoder's input seek.
  TInputContext Input = OpenMediaInput(File);
  // This input has its own context, so its read position is independent of the decoder that still
  // has the same file open.
  ASSERT_TRUE(Input);
  const int Video = FirstVideoStream(Input.get());
  ASSERT_GE(Video, 0);
  int Seeks = 0;
  // The duration is a length, so the start time is added to get a timestamp in the middle of the
  // file; MPEG-TS timestamps need not begin at zero. The search must return 0 on this file too,
  // and it does its seeking through the callback, which lets the test count the calls.
  EXPECT_EQ(SeekToKeyFrameAtOrBefore(Input.get(), Input->start_time + Duration / 2, Video, MicroSecondTimeBase,
                                     [&](int64_t Ts) {
                                       ++Seeks;
                                       // Stream index -1 makes FFmpeg read the timestamps in
                                       // microseconds, which matches the time base passed to the
                                       // search. With Ts as both target and upper limit and no
                                       // lower limit, the seek may land at or before Ts but not
                                       // after it.
                                       return ff::avformat_seek_file(Input.get(), -1, INT64_MIN, Ts, Ts, 0);
                                     }),
            0);
  // Compared with the named limit and not with the 64 used above, so this check follows the
  // constant if it is changed.
  EXPECT_LE(Seeks, MaxKeyFrameSearchSeeks);
}
