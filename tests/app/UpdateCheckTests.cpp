// The update check: the reply, versions, sizes, and the HTTPS client against a
// local server with its own certificate authority.
#include "UpdateCheck.h"
#include "UpdateClient.h"

#include "HttpsTestServer.h"
#include "MyUtils.h"
#include "TempDir.h"
#include "UnitSettings.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// Checks the update feature from the server's reply to the verified file on disk. The first tests
// run plain functions over tables of cases: parsing the reply, comparing versions, formatting
// sizes, building addresses and checking signatures. The later ones run TUpdateClient against a
// local HTTPS server whose certificate authority the client is told to trust. Their fixture starts
// a transfer, handles pending messages until the final callback has run, and returns what the
// callbacks reported.
TEST(UpdateReply, Parsing)
{
  struct TCase {
    const char* Reply;
    bool Ok;
    const char* Version;
    const char* Address;
    const char* Name;
  };
  // A reply is a version, an address and optional notes, separated by bars. Surrounding spaces and
  // line ends are dropped, and the scheme may be in capitals. The last part of the address becomes
  // a local file name, so names that are empty, "." or ".." are refused.
  const TCase Cases[] = {
      {"6.9.0.0|https://h.example/x/setup.exe", true, "6.9.0.0", "https://h.example/x/setup.exe", "setup.exe"},
      {"6.9.0.0|https://h.example/x/setup.exe|notes here", true, "6.9.0.0", "https://h.example/x/setup.exe",
       "setup.exe"},
      {" 7.0|HTTPS://h.example/a.run\r\n", true, "7.0", "HTTPS://h.example/a.run", "a.run"},
      {"6.9.0.0 https://h.example/x/setup.exe", false, "", "", ""}, // no bar
      {"", false, "", "", ""},
      {"|https://h.example/x/setup.exe", false, "", "", ""},        // no version
      {"6.9.0.0|http://h.example/x/setup.exe", false, "", "", ""},  // plain HTTP
      {"6.9.0.0|ftp://h.example/x/setup.exe", false, "", "", ""},
      {"6.9.0.0|https://h.example/x/", false, "", "", ""},          // empty name
      {"6.9.0.0|https://h.example/x/.", false, "", "", ""},
      {"6.9.0.0|https://h.example/x/..", false, "", "", ""},
      {"6.9.0.0|https://h.example/x/setup.exe?a=1", false, "", "", ""}, // query
      {"6.9.0.0|https://h.example/x/setup.exe#top", false, "", "", ""},
      // The version is shown and compared: digits and dots only.
      {"9<img src=\"/dev/zero\">|https://h.example/x/setup.exe", false, "", "", ""},
      {"7.0 beta|https://h.example/x/setup.exe", false, "", "", ""},
      {"v7|https://h.example/x/setup.exe", false, "", "", ""},
      {"..|https://h.example/x/setup.exe", false, "", "", ""},
  };
  for (const TCase& C : Cases) {
    // The old contents make it visible whether a refused reply has changed the result.
    TUpdateInfo Info{"old", "old", "old"};
    EXPECT_EQ(ParseUpdateReply(C.Reply, Info), C.Ok) << C.Reply;
    if (C.Ok) {
      EXPECT_EQ(Info.LatestVersion, C.Version) << C.Reply;
      EXPECT_EQ(Info.DownloadAddress, C.Address) << C.Reply;
      EXPECT_EQ(Info.InstallerName, C.Name) << C.Reply;
    } else {
      EXPECT_EQ(Info.LatestVersion, "old") << C.Reply;
    }
  }
}

TEST(UpdateReply, InstallerNames)
{
  EXPECT_EQ(FileNameFromUrl("https://h/a/b/setup.exe"), "setup.exe");
  EXPECT_EQ(FileNameFromUrl("setup.exe"), "setup.exe");
  EXPECT_EQ(FileNameFromUrl("https://h/a/"), "");
  // The name has to stay a single plain file name, so a slash, a line break, the URL marks "?" and
  // "#", and the two special folder names are refused.
  for (const char* Bad : {"", ".", "..", "a?b", "a#b", "a\nb", "a/b"})
    EXPECT_FALSE(IsInstallerName(Bad)) << Bad;
  // Three dots are an ordinary name, and on Linux so is a name with a backslash.
  for (const char* Good : {"setup.exe", "...", "a b.run", "x\\y"})
    EXPECT_TRUE(IsInstallerName(Good)) << Good;
}

TEST(UpdateReply, VersionsCompareAsNumbers)
{
  struct TCase {
    const char* A;
    const char* B;
    int Sign;
  };
  // Parts compare as numbers, so 6.10 is newer than 6.9.9 and 06 equals 6. Missing parts count as
  // 0, which makes 6.8 equal to 6.8.0.0. The twenty-digit part does not fit in 64 bits and must
  // still count as large. Letters after a number decide between versions that are otherwise equal.
  const TCase Cases[] = {
      {"10.0.0.0", "6.8.0.0", 1}, {"6.9.0.0", "6.8.0.0", 1},  {"6.8.0.0", "6.8.0.0", 0},
      {"6.8", "6.8.0.0", 0},      {"6.8.0.1", "6.8", 1},      {"6.10", "6.9.9", 1},
      {"06.8", "6.8", 0},         {"6.7.9.9", "6.8.0.0", -1}, {"99999999999999999999.0", "6.8", 1},
      {"6.8.0.0b", "6.8.0.0", 1}, {"6.8.0.0a", "6.8.0.0b", -1},
  };
  for (const TCase& C : Cases) {
    const int R = CompareVersions(C.A, C.B);
    // Only the sign of the result matters, so a 5 or a 1 both become 1 here.
    EXPECT_EQ((R > 0) - (R < 0), C.Sign) << C.A << " vs " << C.B;
    // Swapping the arguments must give the opposite sign, or 0 again for equal versions.
    const int Back = CompareVersions(C.B, C.A);
    EXPECT_EQ((Back > 0) - (Back < 0), -C.Sign) << C.B << " vs " << C.A;
  }
}

// 2560 bytes are 2.5 KB and round to 2, while 1536 bytes are 1.5 KB and also round to 2. 1024512
// bytes are 1000.5 KB, which rounds to 1000 and so stays in kilobytes. 1025024 bytes are 1001 KB,
// and 1001 / 1024 gives 0.98 MB.
TEST(UpdateReply, DownloadSizes)
{
  // Kilobytes are rounded half to even; above 1000 KB the rounded
  // kilobytes show as megabytes.
  const std::pair<int64_t, const char*> Cases[] = {
      {0, "0 KB"},          {511, "0 KB"},          {512, "0 KB"},
      {1536, "2 KB"},       {2560, "2 KB"},         {1024000, "1000 KB"},
      {1024512, "1000 KB"}, {1025024, "0.98 MB"}, {1049600, "1.00 MB"},   {5 * 1048576 + 524288, "5.50 MB"},
      {1073741824, "1024.00 MB"},
  };
  for (const auto& [Bytes, Text] : Cases)
    EXPECT_EQ(FormatDownloadSize(Bytes), Text) << Bytes;
}

TEST(UpdateReply, EndpointsFromTheSettings)
{
  TAppSettings S;
  EXPECT_EQ(UpdateEndpoint(S), ""); // no host: no check
  S.UpdateHost = "updates.test:8443";
  S.UpdateHostCn = "cn.updates.test";
  S.LanguageName = "English";
  EXPECT_EQ(UpdateEndpoint(S), "https://updates.test:8443/upgrade/trimweld.asp?id=K7TZVQ2MPR4XNB8CHJ5DWS6GLE");
  S.UpdateProductId = "ABC";
  EXPECT_EQ(UpdateEndpoint(S), "https://updates.test:8443/upgrade/trimweld.asp?id=ABC");
  // The language chooses the server. The Chinese address uses its own host and page with a fixed
  // id, so the product id set above does not appear in it.
  S.LanguageName = "Chinese";
  EXPECT_EQ(UpdateEndpoint(S), "https://cn.updates.test/upgrade/upgrade-cn.asp?id=trimweld");
}

TEST(UpdateReply, SignatureCheck)
{
  TTempDir Dir;
  // Two separate key pairs: a signature made with one must not pass under the other.
  const TTestSigningKey Key, Other;
  const std::string Data = "installer bytes";
  const std::string File = (Dir / "setup.exe").string();
  std::ofstream(File, std::ios::binary) << Data;
  std::string Raw, OtherRaw;
  ASSERT_TRUE(DecodePublicKey(Key.PublicKeyBase64(), Raw));
  ASSERT_TRUE(DecodePublicKey(Other.PublicKeyBase64(), OtherRaw));
  std::string Error;
  // This is the one valid combination. Each call after it changes a single thing: the key, the
  // signed bytes, the signature or the file.
  EXPECT_TRUE(VerifyFileSignature(File, Key.Sign(Data), Raw, Error)) << Error;
  EXPECT_FALSE(VerifyFileSignature(File, Key.Sign(Data), OtherRaw, Error));
  EXPECT_FALSE(VerifyFileSignature(File, Key.Sign(Data + "x"), Raw, Error));
  EXPECT_FALSE(VerifyFileSignature(File, "", Raw, Error));
  EXPECT_FALSE(VerifyFileSignature((Dir / "missing").string(), Key.Sign(Data), Raw, Error));
  EXPECT_FALSE(DecodePublicKey("", Raw));
  EXPECT_FALSE(DecodePublicKey("not base64 at all!", Raw));
  // Four base64 characters decode to just three bytes, so this is valid base64 but not a key.
  EXPECT_FALSE(DecodePublicKey("AAAA", Raw)); // too short
}

// ---------------------------------------------------------------------------
// The client against the local server.

class UpdateClientTest : public ::testing::Test {
protected:
  struct TReply {
    bool Ok = false;
    std::string Body;
  };
  TReply Request(const std::string& Address, const std::string& CAFile)
  {
    TUpdateClient Client(CAFile);
    // Empty means no answer yet, which differs from an answer that reports failure.
    std::optional<TReply> Got;
    EXPECT_TRUE(Client.StartRequest(Address, [&](bool Ok, const std::string& Body) { Got = TReply{Ok, Body}; }));
    // The callback writes to a local variable, so the function must not move on before it has run.
    // On a timeout the client is destroyed on return and the caller gets a failed reply.
    EXPECT_TRUE(WaitWithPumping([&] { return Got.has_value(); }, 30000));
    return Got.value_or(TReply{});
  }
  struct TDownload {
    TDownloadResult Result = TDownloadResult::drFailed;
    std::string Reason;
    std::vector<std::pair<int64_t, int64_t>> Progress;
  };
  // Tune runs before the transfer starts, in time to change limits. OnProgress is handed the
  // client, so a test can act on it from inside the callback.
  TDownload Download(const std::string& Address, const std::string& PublicKey,
                     const std::function<void(TUpdateClient&)>& Tune = {},
                     const std::function<void(TUpdateClient&, int64_t)>& OnProgress = {})
  {
    TUpdateClient Client(Server.CAFile());
    if (Tune)
      Tune(Client);
    TDownload D;
    bool Done = false;
    EXPECT_TRUE(Client.StartDownload(
        Address, Path, PublicKey,
        [&](int64_t Now, int64_t Total) {
          D.Progress.emplace_back(Now, Total);
          if (OnProgress)
            OnProgress(Client, Now);
        },
        [&](TDownloadResult R, const std::string& Reason) {
          D.Result = R;
          D.Reason = Reason;
          Done = true;
        }));
    // Checked before any messages are handled, so the final callback has not run yet. Once it has,
    // the client must be free again.
    EXPECT_TRUE(Client.Busy());
    EXPECT_TRUE(WaitWithPumping([&] { return Done; }, 30000));
    EXPECT_FALSE(Client.Busy());
    return D;
  }

  // Declared first, so it is built before the server and destroyed after it. A hang while the
  // server starts or stops is covered too.
  TWatchdog Dog{90s, "update client test"};
  THttpsTestServer Server;
  TTempDir Dir;
  // Initialised from Dir, so it has to be declared after it.
  const std::string Path = (Dir / "setup.exe").string();
  const TTestSigningKey Key;
};

TEST_F(UpdateClientTest, RequestsOnlyOverTrustedHttps)
{
  Server.SetRoute("/upgrade/trimweld.asp", "6.9.0.0|" + Server.Url("/x/setup.exe"));
  const TReply Good = Request(Server.Url("/upgrade/trimweld.asp?id=ABC"), Server.CAFile());
  EXPECT_TRUE(Good.Ok);
  EXPECT_EQ(Good.Body, "6.9.0.0|" + Server.Url("/x/setup.exe"));
  ASSERT_FALSE(Server.Requests().empty());
  // The request is a POST, and the query reaches the server although the route was set without it.
  EXPECT_EQ(Server.Requests().back(), "POST /upgrade/trimweld.asp?id=ABC");

  // Another authority's server is not trusted.
  THttpsTestServer Stranger;
  Stranger.SetRoute("/upgrade/trimweld.asp", "6.9.0.0|x");
  // The client is given the first server's authority, which did not sign the stranger's
  // certificate.
  EXPECT_FALSE(Request(Stranger.Url("/upgrade/trimweld.asp"), Server.CAFile()).Ok);
  // The connection ends during the handshake, before the request with its id is sent.
  EXPECT_TRUE(Stranger.Requests().empty());
  // Plain HTTP is refused before anything is sent.
  EXPECT_FALSE(Request("http://" + Server.Host() + "/upgrade/trimweld.asp", Server.CAFile()).Ok);
  // A redirect may only lead to HTTPS.
  THttpsTestServer::TRoute Away;
  Away.Status = 302;
  Away.Location = "http://" + Server.Host() + "/plain";
  Server.SetRoute("/away", Away);
  Server.SetRoute("/plain", "6.9.0.0|x");
  EXPECT_FALSE(Request(Server.Url("/away"), Server.CAFile()).Ok);
  // The same redirect, now to an HTTPS address, is followed. The refusal above was therefore about
  // the target and not about redirects as such.
  Away.Location = Server.Url("/upgrade/trimweld.asp");
  Server.SetRoute("/away", Away);
  EXPECT_TRUE(Request(Server.Url("/away"), Server.CAFile()).Ok);
  // A missing page and a server that is down fail.
  EXPECT_FALSE(Request(Server.Url("/nothing"), Server.CAFile()).Ok);
  int DownPort;
  {
    THttpsTestServer Gone;
    // The port was in use a moment ago and is given up when the block ends, so nothing should be
    // listening there.
    DownPort = Gone.Port();
  }
  const TReply Down = Request("https://127.0.0.1:" + std::to_string(DownPort) + "/", Server.CAFile());
  EXPECT_FALSE(Down.Ok);
  EXPECT_EQ(Down.Body, "");
}

TEST_F(UpdateClientTest, VerifiedDownloadIsKept)
{
  const std::string Data(300000, 'i');
  Server.SetRoute("/x/setup.exe", Data);
  // The signature is fetched from the file's own address with ".sig" added.
  Server.SetRoute("/x/setup.exe.sig", Key.Sign(Data));
  // A file left from before must be replaced completely, not kept or added to.
  std::ofstream(Path) << "an older file";
  const TDownload D = Download(Server.Url("/x/setup.exe"), Key.PublicKeyBase64());
  EXPECT_EQ(D.Result, TDownloadResult::drOk) << D.Reason;
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Got;
  Got << In.rdbuf();
  EXPECT_EQ(Got.str(), Data);
  struct stat St {};
  ASSERT_EQ(stat(Path.c_str(), &St), 0);
  // Only the owner may read or write the downloaded installer.
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  ASSERT_FALSE(D.Progress.empty());
  // The last progress report must show the full size as both the amount received and the total.
  EXPECT_EQ(D.Progress.back().first, int64_t(Data.size()));
  EXPECT_EQ(D.Progress.back().second, int64_t(Data.size()));
  // The file was never started: nothing but GETs of the file and its
  // signature happened.
  const std::vector<std::string> Expected{"GET /x/setup.exe", "GET /x/setup.exe.sig"};
  EXPECT_EQ(Server.Requests(), Expected);
}

TEST_F(UpdateClientTest, UnverifiedDownloadsAreRemoved)
{
  const std::string Data = "installer";
  Server.SetRoute("/x/setup.exe", Data);
  const TTestSigningKey Other;
  struct TCase {
    const char* What;
    std::optional<std::string> Signature; // none: no .sig route
    std::string PublicKey;
  };
  // The file itself arrives intact in every case. Without a usable key even a correct signature is
  // no proof, so the last two cases end like the bad signatures.
  const TCase Cases[] = {
      {"bad signature", Other.Sign(Data), Key.PublicKeyBase64()},
      {"signature of other bytes", Key.Sign("other"), Key.PublicKeyBase64()},
      {"no signature", std::nullopt, Key.PublicKeyBase64()},
      {"no key", Key.Sign(Data), ""},
      {"garbled key", Key.Sign(Data), "garbage"},
  };
  for (const TCase& C : Cases) {
    // Routes stay set between cases, so the case without a signature has to put a 404 over the
    // signature left by the one before.
    if (C.Signature)
      Server.SetRoute("/x/setup.exe.sig", *C.Signature);
    else
      Server.SetRoute("/x/setup.exe.sig", THttpsTestServer::TRoute{404, "", "", 0, {}});
    const TDownload D = Download(Server.Url("/x/setup.exe"), C.PublicKey);
    // This is a result of its own, apart from drFailed, and it also covers a signature that could
    // not be fetched.
    EXPECT_EQ(D.Result, TDownloadResult::drNotVerified) << C.What;
    EXPECT_FALSE(fs::exists(Path)) << C.What;
  }
}

TEST_F(UpdateClientTest, FailedDownloadsLeaveNoFile)
{
  // Too large for the cap, a missing file, plain HTTP.
  Server.SetRoute("/x/big.exe", std::string(5000, 'b'));
  // The signature is correct, so only the cap of 4096 against 5000 bytes can make this download
  // fail.
  Server.SetRoute("/x/big.exe.sig", Key.Sign(std::string(5000, 'b')));
  TDownload D = Download(Server.Url("/x/big.exe"), Key.PublicKeyBase64(),
                         [](TUpdateClient& C) { C.MaxDownloadBytes = 4096; });
  EXPECT_EQ(D.Result, TDownloadResult::drFailed);
  EXPECT_FALSE(fs::exists(Path));
  D = Download(Server.Url("/x/none.exe"), Key.PublicKeyBase64());
  EXPECT_EQ(D.Result, TDownloadResult::drFailed);
  EXPECT_FALSE(fs::exists(Path));
  D = Download("http://" + Server.Host() + "/x/big.exe", Key.PublicKeyBase64());
  EXPECT_EQ(D.Result, TDownloadResult::drFailed);
  EXPECT_FALSE(fs::exists(Path));
}

TEST_F(UpdateClientTest, NeverWritesThroughALink)
{
  const std::string Data = "installer";
  Server.SetRoute("/x/setup.exe", Data);
  Server.SetRoute("/x/setup.exe.sig", Key.Sign(Data));
  // The link at the download path leads here. Writing through it would destroy this file's
  // contents.
  const fs::path Target = Dir / "victim";
  std::ofstream(Target) << "keep me";
  fs::create_symlink(Target, Path);
  const TDownload D = Download(Server.Url("/x/setup.exe"), Key.PublicKeyBase64());
  EXPECT_EQ(D.Result, TDownloadResult::drOk) << D.Reason;
  // The link itself has to give way to a real file.
  EXPECT_FALSE(fs::is_symlink(Path));
  std::ifstream In(Target);
  std::string Kept;
  std::getline(In, Kept);
  EXPECT_EQ(Kept, "keep me");
}

TEST_F(UpdateClientTest, CancelDuringTheDownload)
{
  THttpsTestServer::TRoute Slow;
  // 4 << 20 is 4194304 bytes, sent as 256 chunks of 16384. With 20 ms between them the transfer
  // lasts about five seconds, which leaves ample time to cancel.
  Slow.Body = std::string(4 << 20, 's');
  Slow.ChunkBytes = 16384;
  Slow.ChunkPause = 20ms;
  Server.SetRoute("/x/setup.exe", Slow);
  Server.SetRoute("/x/setup.exe.sig", Key.Sign(Slow.Body));
  const auto Start = std::chrono::steady_clock::now();
  const TDownload D = Download(Server.Url("/x/setup.exe"), Key.PublicKeyBase64(), {},
                               [](TUpdateClient& C, int64_t Now) {
                                 // Waiting for the first bytes makes sure the cancel meets a
                                 // transfer that is under way.
                                 if (Now > 0)
                                   C.Cancel();
                               });
  EXPECT_EQ(D.Result, TDownloadResult::drCancelled);
  EXPECT_FALSE(fs::exists(Path));
  EXPECT_LT(std::chrono::steady_clock::now() - Start, 20s);
}

TEST_F(UpdateClientTest, DestroyingTheClientEndsItsTransfer)
{
  THttpsTestServer::TRoute Slow;
  Slow.Body = std::string(4 << 20, 's');
  Slow.ChunkBytes = 16384;
  Slow.ChunkPause = 20ms;
  Server.SetRoute("/x/setup.exe", Slow);
  // Set by either callback, so a late progress report counts as much as a late result.
  bool Called = false;
  {
    TUpdateClient Client(Server.CAFile());
    ASSERT_TRUE(Client.StartDownload(
        Server.Url("/x/setup.exe"), Path, Key.PublicKeyBase64(), [&](int64_t, int64_t) { Called = true; },
        [&](TDownloadResult, const std::string&) { Called = true; }));
    EXPECT_FALSE(Client.StartRequest(Server.Url("/"), {})); // one transfer at a time
    // Sleeping lets the transfer run without handling messages, so reports may be waiting when the
    // client is destroyed.
    std::this_thread::sleep_for(200ms);
  }
  // A callback still queued would run here, after its client has gone.
  ProcessPendingMessages();
  EXPECT_FALSE(Called);
  // The part already received must be removed as well.
  EXPECT_FALSE(fs::exists(Path));
}

} // namespace
