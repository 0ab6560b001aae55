// The encoding-settings dialog: the caller's values selected, the lists by
// format, the frame-size rules and the H.264 size check.
#include "ModalTestSupport.h"
#include "WindowTestSupport.h"

#include "UnitMyEncode.h"
#include "UnitRapidtrimFunction.h"
#include "UnitSettings.h"

#include <QComboBox>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Each test hands Show a format and a set of fields. Show runs the real dialog with
// ShowEncodingSettings while a callback finds controls by object name, checks them and presses a
// button. The dialog writes its result back into the caller's format and fields, so a test checks
// twice: inside the callback for what is displayed, and after Show for what is returned. The
// application settings are shared by all tests, so a test that changes more than SetUp sets has to
// put it back itself.
class EncodingDialogTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    WindowTestApp();
    AppSettings().AppFolder = GetAppFolder();
    AppSettings().LanguageName = "English";
  }
  // This runs once per test, not per Show, so a test with several Show calls makes them with no
  // release in between.
  void TearDown() override { ReleaseEncodingSettings(); }

  static TEncodingFields AutoFields(const std::string& FrameSize)
  {
    // Extension is left as constructed, because the dialog fills it in from the format. The frame
    // size is the one parameter, since its text decides between a preset and "Custom".
    TEncodingFields F;
    F.VideoCodec = F.VideoBitRate = F.VideoFrameRate = F.AudioCodec = F.AudioBitRate = F.SampleRate = F.Channels =
        "Auto";
    F.FrameSize = FrameSize;
    return F;
  }
  // Shows the dialog; Action runs on it (and presses Ok or Cancel).
  bool Show(std::string& Format, TEncodingFields& Fields, std::function<void(QWidget*)> Action)
  {
    // Without this flag a dialog that never appeared would pass quietly, as all the expectations
    // inside Action would simply not run.
    bool Ran = false;
    // The callback has to be registered first: ShowEncodingSettings returns only once the dialog
    // has closed. That also keeps the references captured here valid while Action runs.
    WhenShown("FrmMyEncode", [&, Action](QWidget* W) {
      Ran = true;
      Action(W);
    });
    const bool Ok = ShowEncodingSettings(1920, 1080, 25, Format, Fields);
    EXPECT_TRUE(Ran);
    return Ok;
  }
  static void Click(QWidget* W, const char* Button) { QTest::mouseClick(Child<QWidget>(W, Button), Qt::LeftButton); }
  static QComboBox* List(QWidget* W, const char* Name) { return Child<QComboBox>(W, Name); }
  static void Choose(QWidget* W, const char* Name, const char* Text)
  {
    QComboBox* C = List(W, Name);
    const int I = C->findText(Text);
    // A text that is not in the list gives -1 and fails here. The assertion returns from Choose
    // alone, so the caller's lambda goes on with the old selection.
    ASSERT_GE(I, 0) << Name << " has no " << Text;
    C->setCurrentIndex(I);
  }

  TBoxRecorder Boxes;
};

TEST_F(EncodingDialogTest, TheFirstEntryIsNotSetWhateverItsTranslation)
{
  // A translation of "Auto" that is also a codec's name: the first entry is
  // still "not set", and the codec further down is that codec.
  AppSettings().MS_Auto = "H.264";
  std::string Format = "MP4 - MP4 Video";
  TEncodingFields F = AutoFields("1280x720");
  // Every field now holds the same text as the translated first entry, so comparing texts cannot
  // tell "not set" from a codec.
  F.VideoCodec = F.VideoBitRate = F.VideoFrameRate = F.AudioCodec = F.AudioBitRate = F.SampleRate = F.Channels =
      "H.264";
  const bool Ok = Show(Format, F, [](QWidget* W) {
    QComboBox* Codecs = List(W, "ComboBoxEncoder");
    EXPECT_EQ(Codecs->itemText(0), "H.264");
    EXPECT_EQ(Codecs->itemText(1), "H.264");
    // Selected by index, because Choose looks for the text and would stop at entry 0, which reads
    // the same.
    Codecs->setCurrentIndex(1);
    List(W, "ComboBoxAudioEncoder")->setCurrentIndex(0);
    Click(W, "BtnOk");
  });
  // Restored before the assertion, which would leave the test on failure and hand the changed text
  // to later tests.
  AppSettings().MS_Auto = "Auto";
  ASSERT_TRUE(Ok);
  // Entry 1 returns the codec with its part after the bar, entry 0 only the bare "not set" text.
  EXPECT_EQ(F.VideoCodec, "H.264|libx264");
  EXPECT_EQ(F.AudioCodec, "H.264");
}

TEST_F(EncodingDialogTest, PresetSizeAndAutoCodecs)
{
  // A value with a bar and nothing behind it has to select the first entry too, and both spellings
  // come back as plain "Auto".
  for (const char* Codec : {"Auto", "Auto|"}) {
    std::string Format = "MP4 - MP4 Video";
    TEncodingFields F = AutoFields("1280x720");
    F.VideoCodec = F.AudioCodec = Codec;
    const bool Ok = Show(Format, F, [](QWidget* W) {
      EXPECT_EQ(List(W, "ComboBoxFormat")->currentText(), "MP4 - MP4 Video");
      EXPECT_EQ(List(W, "ComboBoxEncoder")->currentText(), "Auto");
      EXPECT_EQ(List(W, "ComboBoxAudioEncoder")->currentText(), "Auto");
      EXPECT_EQ(List(W, "ComboBoxFrameSize")->currentText(), "1280x720");
      // A preset locks the edits but still shows its size in them.
      EXPECT_FALSE(Child<QSpinBox>(W, "EditW")->isEnabled());
      EXPECT_EQ(Child<QSpinBox>(W, "EditW")->value(), 1280);
      EXPECT_EQ(Child<QSpinBox>(W, "EditH")->value(), 720);
      EXPECT_EQ(List(W, "ComboBoxVideoBitRate")->count(), 30);
      EXPECT_EQ(List(W, "ComboBoxFrameSize")->count(), 22);
      EXPECT_EQ(List(W, "ComboBoxFormat")->maxVisibleItems(), 16);
      Click(W, "BtnOk");
    });
    ASSERT_TRUE(Ok) << Codec;
    EXPECT_EQ(Format, "MP4 - MP4 Video");
    EXPECT_EQ(F.Extension, ".mp4");
    EXPECT_EQ(F.FrameSize, "1280x720");
    EXPECT_EQ(F.VideoCodec, "Auto");
    EXPECT_EQ(F.AudioCodec, "Auto");
    EXPECT_EQ(F.VideoBitRate, "Auto");
    EXPECT_EQ(F.Channels, "Auto");
  }
}

TEST_F(EncodingDialogTest, CustomSizesComeBackAsTheyWereOrEven)
{
  // In is the caller's frame size, EditW and EditH are what the edits then show, and Out is what
  // Ok returns. Odd numbers go down to the next even one: 1367x769 returns as 1366x768.
  struct TCase {
    const char* In;
    int EditW, EditH;
    const char* Out;
  };
  const TCase Cases[] = {
      {"1366x768", 1366, 768, "1366x768"},
      {"160x120", 320, 240, "160x120"}, // a small source passes through unchanged
      {"Auto", 320, 240, "320x240"},    // no "x": the edits' minimum
      {"1367x769", 1367, 769, "1366x768"},
  };
  for (const TCase& C : Cases) {
    std::string Format = "MKV - MKV Video";
    TEncodingFields F = AutoFields(C.In);
    ASSERT_TRUE(Show(Format, F, [&](QWidget* W) {
      EXPECT_EQ(List(W, "ComboBoxFrameSize")->currentIndex(), 0) << C.In;
      EXPECT_EQ(List(W, "ComboBoxFrameSize")->currentText(), "Custom");
      EXPECT_TRUE(Child<QSpinBox>(W, "EditW")->isEnabled());
      // For 160x120 the edits show 320x240 and yet 160x120 is returned, so an untouched size must
      // come from the caller's value, not from the edits.
      EXPECT_EQ(Child<QSpinBox>(W, "EditW")->value(), C.EditW) << C.In;
      EXPECT_EQ(Child<QSpinBox>(W, "EditH")->value(), C.EditH) << C.In;
      Click(W, "BtnOk");
    }));
    EXPECT_EQ(F.FrameSize, C.Out) << C.In;
  }
  // A size typed into the edits is what comes back.
  std::string Format = "MKV - MKV Video";
  // The size has to be a custom one, since a preset would leave the edits disabled.
  TEncodingFields F = AutoFields("1366x768");
  ASSERT_TRUE(Show(Format, F, [](QWidget* W) {
    Child<QSpinBox>(W, "EditW")->setValue(1001);
    Child<QSpinBox>(W, "EditH")->setValue(601);
    Click(W, "BtnOk");
  }));
  EXPECT_EQ(F.FrameSize, "1000x600");
}

TEST_F(EncodingDialogTest, H264RefusesSizesAboveFullHd)
{
  std::string Format = "MP4 - MP4 Video";
  TEncodingFields F = AutoFields("2560x1440");
  const bool Ok = Show(Format, F, [this](QWidget* W) {
    Choose(W, "ComboBoxEncoder", "H.264");
    Click(W, "BtnOk");
    // The count is asserted before the first call is read, as the list could be empty.
    ASSERT_EQ(Boxes.Calls.size(), 1u);
    EXPECT_EQ(Boxes.Calls[0].Text, "The maximum size supported by H.264 is 1920x1080");
    EXPECT_EQ(Boxes.Calls[0].Caption, "Information");
    EXPECT_EQ(Boxes.Calls[0].Icon, TMsgIcon::Question);
    EXPECT_TRUE(W->isVisible()); // the dialog stays
    // The offscreen platform may report no focus widget at all, which is accepted as well.
    EXPECT_TRUE(List(W, "ComboBoxEncoder")->hasFocus() || !QApplication::focusWidget());
    // A preset is never refused.
    Choose(W, "ComboBoxFrameSize", "1920x1080");
    Click(W, "BtnOk");
  });
  ASSERT_TRUE(Ok);
  // Still one box, so the second Ok was taken without a message.
  EXPECT_EQ(Boxes.Calls.size(), 1u);
  EXPECT_EQ(F.FrameSize, "1920x1080");
  EXPECT_EQ(F.VideoCodec, VideoCodecEntry("MP4 - MP4 Video", "H.264"));
  EXPECT_EQ(LeftOfBar(F.VideoCodec), "H.264");
}

TEST_F(EncodingDialogTest, FormatChangeKeepsOnlyCodecsStillOffered)
{
  std::string Format = "MP4 - MP4 Video";
  TEncodingFields F = AutoFields("640x480");
  F.VideoCodec = VideoCodecEntry(Format, "H.264");
  F.AudioCodec = AudioCodecEntry(Format, "MP3");
  F.VideoFrameRate = "25";
  ASSERT_TRUE(Show(Format, F, [](QWidget* W) {
    EXPECT_EQ(List(W, "ComboBoxEncoder")->currentText(), "H.264");
    Choose(W, "ComboBoxFormat", "WEBM - WebM Video");
    // WebM does not offer H.264, so the selection falls back to the first entry.
    EXPECT_EQ(List(W, "ComboBoxEncoder")->currentText(), "Auto");
    EXPECT_EQ(List(W, "ComboBoxEncoder")->count(), 3); // Auto, VP8, VP9
    EXPECT_EQ(List(W, "ComboBoxAudioEncoder")->currentText(), "Auto");
    EXPECT_EQ(List(W, "ComboBoxFrameRate")->currentText(), "25"); // still offered
    Choose(W, "ComboBoxFormat", "MP4 - MP4 Video");
    // The dropped codec is not remembered: going back to MP4, which does offer it, still shows
    // "Auto".
    EXPECT_EQ(List(W, "ComboBoxEncoder")->currentText(), "Auto");
    Choose(W, "ComboBoxFormat", "WEBM - WebM Video");
    Click(W, "BtnOk");
  }));
  EXPECT_EQ(Format, "WEBM - WebM Video");
  EXPECT_EQ(F.Extension, ".webm");
  EXPECT_EQ(F.VideoCodec, "Auto");
  EXPECT_EQ(F.VideoFrameRate, "25");

  // The next call is for another format: its codecs are offered before the
  // caller's codec is selected.
  Format = "MKV - MKV Video";
  F.VideoCodec = VideoCodecEntry(Format, "VP9");
  ASSERT_TRUE(Show(Format, F, [](QWidget* W) {
    EXPECT_EQ(List(W, "ComboBoxEncoder")->currentText(), "VP9");
    Click(W, "BtnOk");
  }));
  EXPECT_EQ(F.VideoCodec, VideoCodecEntry("MKV - MKV Video", "VP9"));
}

TEST_F(EncodingDialogTest, CancelChangesNothing)
{
  std::string Format = "AVI - AVI Movie";
  TEncodingFields F = AutoFields("1366x768");
  // No format has this extension, so any write by a cancelled dialog would show.
  F.Extension = "unchanged";
  const TEncodingFields Before = F;
  const bool Ok = Show(Format, F, [](QWidget* W) {
    Choose(W, "ComboBoxFormat", "MOV - QuickTime");
    Choose(W, "ComboBoxAudioChannel", "Mono");
    Child<QSpinBox>(W, "EditW")->setValue(800);
    Click(W, "BtnCancel");
  });
  EXPECT_FALSE(Ok);
  EXPECT_EQ(Format, "AVI - AVI Movie");
  EXPECT_EQ(F.Extension, Before.Extension);
  EXPECT_EQ(F.FrameSize, Before.FrameSize);
  EXPECT_EQ(F.Channels, Before.Channels);
  // The close button cancels too.
  EXPECT_FALSE(Show(Format, F, [](QWidget* W) { Click(W, "BtnSysClose"); }));
}

TEST_F(EncodingDialogTest, UnknownValuesFallBackToTheFirstEntries)
{
  std::string Format = "nothing of ours";
  TEncodingFields F = AutoFields("1280x720");
  // This bit rate is not in the list and comes back as "Auto", while the sample rate below is
  // offered and survives: each field falls back by itself.
  F.VideoBitRate = "12345";
  F.SampleRate = "44100";
  ASSERT_TRUE(Show(Format, F, [](QWidget* W) {
    EXPECT_EQ(List(W, "ComboBoxFormat")->currentText(), "AVI - AVI Movie");
    EXPECT_EQ(List(W, "ComboBoxVideoBitRate")->currentIndex(), 0);
    EXPECT_EQ(List(W, "ComboBoxAudioSR")->currentText(), "44100");
    Click(W, "BtnOk");
  }));
  EXPECT_EQ(Format, "AVI - AVI Movie");
  EXPECT_EQ(F.VideoBitRate, "Auto");
  EXPECT_EQ(F.SampleRate, "44100");
}

} // namespace
