// The options dialog: its pages by caller, the fields it stores, and the
// update check and download against a local HTTPS server with its own
// certificate authority.
#include "ModalTestSupport.h"
#include "WindowTestSupport.h"

#include "HttpsTestServer.h"
#include "TempDir.h"
#include "UnitCutOption.h"
#include "UnitRapidtrimFunction.h"
#include "UnitSettings.h"
#include "Watchdog.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <algorithm>
#include <cctype>

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// Runs the options dialog modally and drives it from inside its own event loop. A test hands an
// action to Show, which arranges for it to run once the dialog is up, and the action clicks, waits
// and closes the dialog by its object names. What the dialog leaves behind is then read from the
// application settings, the recorded message boxes, the recorded folder requests, the server's
// request list and the disk. The settings are global, so SetUp writes the ones the tests rely on
// before each test, and TearDown must undo the hook and the environment variable it changed.
class OptionsDialogTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    WindowTestApp();
    DrainEngineQueueOnQt();
    // InstallerPath builds on Temp, so the variable has to be set before a download starts.
    setenv("TMPDIR", Temp.Path().c_str(), 1);
    TAppSettings& S = AppSettings();
    S.AppFolder = GetAppFolder();
    S.LanguageName = "English";
    S.OutputFolder = Out.Path().string();
    S.CustomName = "xxx";
    S.NameOneIdx = 0;
    S.NameTwoIdx = 0;
    S.CaptureImgFormat = 0;
    // Host, authority and key belong together: the client reaches Server, accepts its certificate
    // and takes signatures made with Key. A test breaks one of the three to see the matching
    // refusal.
    S.UpdateHost = Server.Host();
    S.UpdateCAFile = Server.CAFile();
    S.UpdatePublicKey = Key.PublicKeyBase64();
    // Records the request instead of opening a file manager. The lambda holds this fixture, so it
    // must not outlive the test.
    SetOptionsShowFolderHook([this](const std::string& File, const std::string& Folder) {
      Shown.emplace_back(File, Folder);
    });
  }
  void TearDown() override
  {
    SetOptionsShowFolderHook(nullptr);
    if (SavedTmpDir)
      setenv("TMPDIR", SavedTmpDir->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  // The action has to be queued first, because ShowOptions returns only when the dialog has
  // closed. For the same reason the action must end by closing the dialog. The result is true
  // after OK and false after Cancel or the close button; Ran catches a dialog that came and went
  // without the action.
  bool Show(int Kind, bool WithUpgrade, std::function<void(QWidget*)> Action)
  {
    bool Ran = false;
    WhenShown("FrmCutOption", [&, Action](QWidget* W) {
      Ran = true;
      Action(W);
    });
    const bool Ok = ShowOptions(Kind, WithUpgrade);
    EXPECT_TRUE(Ran);
    return Ok;
  }
  static void Click(QWidget* W, const char* Button) { QTest::mouseClick(Child<QWidget>(W, Button), Qt::LeftButton); }
  // Asks about the widget relative to the dialog, so each parent in between counts: a widget on a
  // tab page that is not the current one reads as not visible.
  static bool Visible(QWidget* W, const char* Name) { return Child<QWidget>(W, Name)->isVisibleTo(W); }
  static QString Text(QWidget* W, const char* Label) { return Child<QLabel>(W, Label)->text(); }
  // Object names of the tabs that are not hidden, in tab order, so a comparison checks the order
  // as well.
  static std::vector<std::string> Pages(QWidget* W)
  {
    auto* Tabs = Child<QTabWidget>(W, "RzPageControl1");
    std::vector<std::string> Names;
    for (int I = 0; I < Tabs->count(); ++I)
      if (Tabs->isTabVisible(I))
        Names.push_back(Tabs->widget(I)->objectName().toStdString());
    return Names;
  }
  // Presses Check and waits until the check has ended.
  void Check(QWidget* W)
  {
    // A failed check ends in a new box and a successful one fills in LabelVer2. Boxes are counted
    // from here, so earlier ones do not end the wait; the label must still read "N/A" when this is
    // called.
    const size_t BoxesBefore = Boxes.Calls.size();
    Click(W, "BtnCheck");
    EXPECT_TRUE(WaitUntil([&] { return Boxes.Calls.size() > BoxesBefore || Text(W, "LabelVer2") != "N/A"; }));
  }
  std::string InstallerPath() const { return (Temp / ("TMWD-" + std::to_string(getuid())) / "setup.exe").string(); }

  // Filled while the fixture is constructed, before SetUp overwrites the variable. The optional
  // keeps "not set" apart from "set but empty", which TearDown restores differently.
  const std::optional<std::string> SavedTmpDir =
      getenv("TMPDIR") ? std::optional<std::string>(getenv("TMPDIR")) : std::nullopt;
  // Declared ahead of the folders and the server, so it is destroyed after them and still stands
  // while they shut down.
  TWatchdog Dog{120s, "options dialog test"};
  TTempDir Temp;
  TTempDir Out;
  THttpsTestServer Server;
  TTestSigningKey Key;
  TBoxRecorder Boxes;
  // File and folder of each request; the file is empty when just the folder was asked for.
  std::vector<std::pair<std::string, std::string>> Shown;
};

TEST_F(OptionsDialogTest, PagesByCaller)
{
  using TPages = std::vector<std::string>;
  // Kind 0 gives output and capture, 1 output alone, 2 capture alone. WithUpgrade adds the upgrade
  // page, and TabSheetLug comes with it in English but not in Chinese.
  const std::tuple<int, bool, const char*, TPages> Cases[] = {
      {1, false, "English", {"TabSheetOutput"}},
      {0, true, "English", {"TabSheetOutput", "TabSheetCapture", "TabSheetLug", "TabSheetUpgrade"}},
      {0, false, "English", {"TabSheetOutput", "TabSheetCapture"}},
      {2, false, "English", {"TabSheetCapture"}},
      {0, true, "Chinese", {"TabSheetOutput", "TabSheetCapture", "TabSheetUpgrade"}},
  };
  for (const auto& [Kind, WithUpgrade, Language, Expected] : Cases) {
    AppSettings().LanguageName = Language;
    EXPECT_FALSE(Show(Kind, WithUpgrade, [&](QWidget* W) {
      EXPECT_EQ(Pages(W), Expected) << Kind << WithUpgrade << Language;
      Click(W, "BtnCancel");
    }));
  }
}

TEST_F(OptionsDialogTest, OkStoresTheFieldsAndChecksTheFolder)
{
  ASSERT_TRUE(Show(0, false, [&](QWidget* W) {
    EXPECT_EQ(Text(W, "LabelTitle"), "Options");
    EXPECT_EQ(Child<QLineEdit>(W, "EditFolder")->text().toStdString(), Out.Path().string());
    EXPECT_FALSE(Visible(W, "EditCustom"));
    // The example: the first entry's text, a 15-digit time stamp, ".mp4".
    const std::string Ex = Text(W, "LabelEx").toStdString();
    const std::string One = Child<QComboBox>(W, "ComboBoxOne")->currentText().toStdString();
    const std::string Head = "Ex : " + One + "-";
    ASSERT_EQ(Ex.size(), Head.size() + 15 + 4) << Ex;
    EXPECT_EQ(Ex.substr(0, Head.size()), Head);
    EXPECT_TRUE(std::all_of(Ex.begin() + long(Head.size()), Ex.end() - 4, ::isdigit)) << Ex;
    EXPECT_EQ(Ex.substr(Ex.size() - 4), ".mp4");
    Child<QComboBox>(W, "ComboBoxOne")->setCurrentIndex(1);
    EXPECT_TRUE(Visible(W, "EditCustom"));
    Child<QLineEdit>(W, "EditCustom")->setText("trip");
    Child<QComboBox>(W, "ComboBoxTwo")->setCurrentIndex(1);
    // Index 1 of the first box takes the custom text and index 1 of the second a four-digit
    // number: "trip" + "-" + "0001" + ".mp4".
    EXPECT_EQ(Text(W, "LabelEx"), "Ex : trip-0001.mp4");
    Child<QComboBox>(W, "ComboBoxFormat")->setCurrentIndex(1);
    // A folder that does not exist keeps the dialog open.
    Child<QLineEdit>(W, "EditFolder")->setText(" /no/such/folder ");
    Click(W, "BtnOk");
    ASSERT_EQ(Boxes.Calls.size(), 1u);
    // The path was typed with a space at each end; the message shows it trimmed.
    EXPECT_EQ(Boxes.Calls[0].Text, "/no/such/folder\nOutput folder does not exist.");
    EXPECT_TRUE(W->isVisible());
    Click(W, "BtnOpen");
    ASSERT_EQ(Boxes.Calls.size(), 2u);
    EXPECT_EQ(Boxes.Calls[1].Text, "Output folder does not exist.");
    Child<QLineEdit>(W, "EditFolder")->setText(QString::fromStdString(Out.Path().string()));
    // With a real folder this reaches the hook, and it makes the single entry checked in Shown
    // below; the earlier click ended in a box instead.
    Click(W, "BtnOpen");
    Click(W, "BtnOk");
  }));
  const TAppSettings& S = AppSettings();
  // The stored folder gains a closing slash, while the folder handed to the hook has none.
  EXPECT_EQ(S.OutputFolder, Out.Path().string() + "/");
  EXPECT_EQ(S.CustomName, "trip");
  EXPECT_EQ(S.NameOneIdx, 1);
  EXPECT_EQ(S.NameTwoIdx, 1);
  EXPECT_EQ(S.CaptureImgFormat, 1);
  ASSERT_EQ(Shown.size(), 1u);
  EXPECT_EQ(Shown[0].first, "");
  EXPECT_EQ(Shown[0].second, Out.Path().string());
  // Cancel stores nothing.
  EXPECT_FALSE(Show(0, false, [](QWidget* W) {
    Child<QLineEdit>(W, "EditCustom")->setText("other");
    Click(W, "BtnCancel");
  }));
  EXPECT_EQ(AppSettings().CustomName, "trip");
}

TEST_F(OptionsDialogTest, UpdateCheckReplies)
{
  THttpsTestServer Stranger; // its certificate comes from an authority the client does not trust
  // A well-formed, newer reply, so that the certificate alone can make this case fail.
  Stranger.SetRoute("/upgrade/trimweld.asp", "6.9.0.0|" + Stranger.Url("/x/setup.exe"));
  int DownPort;
  {
    // Gone takes a port and gives it up at the end of this block, which leaves a port number with
    // no server behind it.
    THttpsTestServer Gone;
    DownPort = Gone.Port();
  }
  struct TCase {
    std::string What;
    std::string Host;
    std::string Reply;
    std::string Version; // "" when the check fails
    bool Upgrade;
  };
  const std::string Address = Server.Url("/x/setup.exe");
  const TCase Cases[] = {
      {"newer", Server.Host(), "6.9.0.0|" + Address, "6.9.0.0", true},
      {"same", Server.Host(), "6.8.0.0|" + Address, "6.8.0.0", false},
      {"older", Server.Host(), "6.7.2.0|" + Address, "6.8.0.0", false},
      {"newer by number", Server.Host(), "10.0.0.0|" + Address + "|notes", "10.0.0.0", true},
      {"no bar", Server.Host(), "6.9.0.0 " + Address, "", false},
      {"plain http", Server.Host(), "6.9.0.0|http://" + Server.Host() + "/x/setup.exe", "", false},
      {"query", Server.Host(), "6.9.0.0|" + Address + "?x=1", "", false},
      {"server down", "127.0.0.1:" + std::to_string(DownPort), "", "", false},
      {"untrusted", Stranger.Host(), "", "", false},
      {"no host", "", "", "", false},
  };
  for (const TCase& C : Cases) {
    Server.SetRoute("/upgrade/trimweld.asp", C.Reply);
    AppSettings().UpdateHost = C.Host;
    // The box counts below start from zero in each case.
    Boxes.Calls.clear();
    EXPECT_FALSE(Show(0, true, [&](QWidget* W) {
      // Visible needs this page in front, or the upgrade button would read as hidden even when it
      // is offered.
      Child<QTabWidget>(W, "RzPageControl1")->setCurrentWidget(Child<QWidget>(W, "TabSheetUpgrade"));
      EXPECT_EQ(Text(W, "LabelVer1"), "6.8.0.0");
      EXPECT_EQ(Text(W, "LabelVer2"), "N/A");
      EXPECT_FALSE(Visible(W, "BtnUpgrade"));
      Check(W);
      EXPECT_EQ(Text(W, "LabelState"), "") << C.What;
      if (C.Version.empty()) {
        ASSERT_EQ(Boxes.Calls.size(), 1u) << C.What;
        EXPECT_EQ(Boxes.Calls[0].Text, "Unable to obtain information!") << C.What;
        EXPECT_TRUE(Visible(W, "BtnCheck")) << C.What;
        EXPECT_EQ(Text(W, "LabelVer2"), "N/A") << C.What;
      } else {
        EXPECT_TRUE(Boxes.Calls.empty()) << C.What;
        EXPECT_EQ(Text(W, "LabelVer2").toStdString(), C.Version) << C.What;
        EXPECT_FALSE(Visible(W, "BtnCheck")) << C.What;
      }
      EXPECT_EQ(Visible(W, "BtnUpgrade"), C.Upgrade) << C.What;
      EXPECT_EQ(Visible(W, "ProgressDL"), C.Upgrade) << C.What;
      Click(W, "BtnCancel");
    }));
  }
  // The connection fails at the certificate, before any request is sent.
  EXPECT_TRUE(Stranger.Requests().empty());
  ASSERT_FALSE(Server.Requests().empty());
  EXPECT_EQ(Server.Requests().front(), "POST /upgrade/trimweld.asp?id=K7TZVQ2MPR4XNB8CHJ5DWS6GLE");
}

TEST_F(OptionsDialogTest, VerifiedDownloadIsShownInItsFolderNeverStarted)
{
  // 200000 / 1024 is 195.3, hence the "195 KB" expected below.
  const std::string Data(200000, 'i');
  Server.SetRoute("/upgrade/trimweld.asp", "6.9.0.0|" + Server.Url("/x/setup.exe"));
  Server.SetRoute("/x/setup.exe", Data);
  Server.SetRoute("/x/setup.exe.sig", Key.Sign(Data));
  EXPECT_TRUE(Show(0, true, [&](QWidget* W) {
    Check(W);
    Click(W, "BtnUpgrade");
    EXPECT_FALSE(Visible(W, "BtnOk"));
    EXPECT_FALSE(Visible(W, "BtnCancel"));
    // A box ends the wait too, so a failed download shows up at once rather than by timeout.
    EXPECT_TRUE(WaitUntil([&] { return !Shown.empty() || !Boxes.Calls.empty(); }));
    EXPECT_TRUE(Boxes.Calls.empty());
    EXPECT_TRUE(Visible(W, "BtnOk"));
    EXPECT_TRUE(Visible(W, "BtnCancel"));
    EXPECT_FALSE(Visible(W, "BtnCancelDL"));
    EXPECT_EQ(Child<QProgressBar>(W, "ProgressDL")->value(), 1000);
    EXPECT_EQ(Text(W, "LabelByte"), "195 KB/195 KB");
    Click(W, "BtnOk");
  }));
  ASSERT_EQ(Shown.size(), 1u);
  EXPECT_EQ(Shown[0].first, InstallerPath());
  EXPECT_EQ(fs::file_size(InstallerPath()), Data.size());
  // Nothing ran it: the server saw the check, the file and its signature.
  const std::vector<std::string> Expected{"POST /upgrade/trimweld.asp?id=K7TZVQ2MPR4XNB8CHJ5DWS6GLE",
                                          "GET /x/setup.exe", "GET /x/setup.exe.sig"};
  EXPECT_EQ(Server.Requests(), Expected);
}

TEST_F(OptionsDialogTest, UnverifiedDownloadIsRemovedAndTheButtonsComeBack)
{
  const std::string Data = "installer";
  Server.SetRoute("/upgrade/trimweld.asp", "6.9.0.0|" + Server.Url("/x/setup.exe"));
  Server.SetRoute("/x/setup.exe", Data);
  const TTestSigningKey Other;
  // Two ways to fail: a signature over the right data by a key the client does not know, then no
  // signature at all, served as a 404. Both must end in the same message with the file gone.
  for (const std::string& Signature : {Other.Sign(Data), std::string()}) {
    if (Signature.empty())
      Server.SetRoute("/x/setup.exe.sig", THttpsTestServer::TRoute{404, "", "", 0, {}});
    else
      Server.SetRoute("/x/setup.exe.sig", Signature);
    Boxes.Calls.clear();
    EXPECT_FALSE(Show(0, true, [&](QWidget* W) {
      Check(W);
      Click(W, "BtnUpgrade");
      EXPECT_TRUE(WaitUntil([&] { return !Boxes.Calls.empty(); }));
      ASSERT_EQ(Boxes.Calls.size(), 1u);
      EXPECT_EQ(Boxes.Calls[0].Text, "Cannot run the installer!");
      EXPECT_TRUE(Visible(W, "BtnOk"));
      EXPECT_TRUE(Visible(W, "BtnCancel"));
      Click(W, "BtnCancel");
    }));
    EXPECT_FALSE(fs::exists(InstallerPath()));
  }
  EXPECT_TRUE(Shown.empty());
}

TEST_F(OptionsDialogTest, CancelDuringTheDownload)
{
  THttpsTestServer::TRoute Slow;
  // 8 MiB in chunks of 16 KiB are 512 chunks; with 20 ms after each, the transfer lasts about ten
  // seconds, long enough to act while it runs.
  Slow.Body = std::string(8 << 20, 's');
  Slow.ChunkBytes = 16384;
  Slow.ChunkPause = 20ms;
  Server.SetRoute("/upgrade/trimweld.asp", "6.9.0.0|" + Server.Url("/x/setup.exe"));
  Server.SetRoute("/x/setup.exe", Slow);
  // The signature is valid, so the missing file at the end comes from the cancel and not from a
  // failed verification.
  Server.SetRoute("/x/setup.exe.sig", Key.Sign(Slow.Body));
  EXPECT_FALSE(Show(0, true, [&](QWidget* W) {
    Check(W);
    auto* Tabs = Child<QTabWidget>(W, "RzPageControl1");
    Tabs->setCurrentWidget(Child<QWidget>(W, "TabSheetUpgrade"));
    Click(W, "BtnUpgrade");
    // Text in LabelByte shows that the transfer is under way.
    EXPECT_TRUE(WaitUntil([&] { return !Text(W, "LabelByte").isEmpty(); }));
    EXPECT_EQ(Text(W, "LabelState"), "Downloading...");
    // Locked while it runs: no page change, no closing.
    EXPECT_FALSE(Tabs->isTabEnabled(Tabs->indexOf(Child<QWidget>(W, "TabSheetOutput"))));
    Click(W, "BtnSysClose");
    EXPECT_TRUE(W->isVisible());
    // No to the question: it goes on.
    Boxes.Answers = {TMsgResult::No, TMsgResult::Yes};
    Click(W, "BtnCancelDL");
    ASSERT_EQ(Boxes.Calls.size(), 1u);
    EXPECT_EQ(Boxes.Calls[0].Text, "Are you sure you want to cancel?");
    EXPECT_TRUE(Visible(W, "BtnCancelDL"));
    Click(W, "BtnCancelDL");
    // The buttons change back within the click itself, before the download has reported its end.
    EXPECT_FALSE(Visible(W, "BtnCancelDL"));
    EXPECT_TRUE(Visible(W, "BtnOk"));
    // The third box: the question answered No, the question answered Yes, then the report that the
    // download ended. The upgrade button and the other pages are checked after it.
    EXPECT_TRUE(WaitUntil([&] { return Boxes.Calls.size() == 3; }));
    EXPECT_EQ(Boxes.Calls[2].Text, "Cannot download the file!");
    EXPECT_TRUE(Visible(W, "BtnUpgrade"));
    EXPECT_TRUE(Tabs->isTabEnabled(Tabs->indexOf(Child<QWidget>(W, "TabSheetOutput"))));
    // The same button that was ignored during the download now closes the dialog, which counts as
    // a cancel.
    Click(W, "BtnSysClose");
  }));
  EXPECT_FALSE(fs::exists(InstallerPath()));
  EXPECT_TRUE(Shown.empty());
}

} // namespace
