/*
 * Builds the entry lists of the encoding settings from the format and codec tables, and turns the
 * texts shown back into keys and sizes. FormatKeyOf leads from a display name to the key by which
 * the codec lists are looked up. Apart from FormatChoices, each list starts with a text the caller
 * passes in, so index 0, the fallback of SelectOrFirstIndex, is the automatic or custom choice.
 */
#include "EncodingChoices.h"

#include "UnitRapidtrimFunction.h"

TChoiceList FormatChoices()
{
  TChoiceList L;
  for (const TOutputFormat& F : OutputFormats)
    L.push_back(F.DisplayName);
  return L;
}

std::string FormatKeyOf(const std::string& Display)
{
  for (const TOutputFormat& F : OutputFormats)
    if (Display == F.DisplayName)
      return F.Key;
  return "";
}

namespace {

// A null Entries stands for an unknown format key and leaves First alone in the list.
TChoiceList WithFirst(const std::string& First, const std::vector<const char*>* Entries)
{
  TChoiceList L{First};
  if (Entries)
    L.insert(L.end(), Entries->begin(), Entries->end());
  return L;
}

template <class Array>
TChoiceList WithFirstAll(const std::string& First, const Array& Entries)
{
  TChoiceList L{First};
  for (const auto& E : Entries)
    L.push_back(E);
  return L;
}

} // namespace

TChoiceList VideoCodecChoices(const std::string& Key, const std::string& AutoText)
{
  const TFormatCodecs* C = FindFormatCodecs(Key);
  return WithFirst(AutoText, C ? &C->Video : nullptr);
}

TChoiceList AudioCodecChoices(const std::string& Key, const std::string& AutoText)
{
  const TFormatCodecs* C = FindFormatCodecs(Key);
  return WithFirst(AutoText, C ? &C->Audio : nullptr);
}

TChoiceList VideoBitRateChoices(const std::string& AutoText)
{
  TChoiceList L{AutoText};
  // Both ends are included, which gives 29 rates after the automatic entry.
  for (int R = 200; R <= 3000; R += 100)
    L.push_back(std::to_string(R));
  return L;
}

TChoiceList FrameRateChoices(const std::string& AutoText)
{
  TChoiceList L{AutoText};
  for (int R : FrameRates)
    L.push_back(std::to_string(R));
  return L;
}

TChoiceList FrameSizeChoices(const std::string& CustomText)
{
  TChoiceList L{CustomText};
  for (const TFrameSize& S : FrameSizes)
    L.push_back(std::to_string(S.Width) + "x" + std::to_string(S.Height));
  return L;
}

TChoiceList AudioBitRateChoices(const std::string& AutoText)
{
  return WithFirstAll(AutoText, AudioBitRates);
}

TChoiceList SampleRateChoices(const std::string& AutoText)
{
  return WithFirstAll(AutoText, SampleRates);
}

TChoiceList ChannelChoices(const std::string& AutoText)
{
  return WithFirstAll(AutoText, ChannelNames);
}

int SelectOrFirstIndex(const TChoiceList& List, const std::string& Text)
{
  // The comparison is exact, letter case included. An empty list gives 0 as well.
  for (size_t I = 0; I < List.size(); ++I)
    if (List[I] == Text)
      return int(I);
  return 0;
}

void CustomSizeOf(const std::string& FrameSize, int& Width, int& Height)
{
  ParseFrameSize(FrameSize, Width, Height);
  // Each side is replaced on its own: a width of 0 with a height of 480 becomes 320 x 480.
  if (Width <= 0)
    Width = MinCustomWidth;
  if (Height <= 0)
    Height = MinCustomHeight;
}

std::string CustomFrameSizeText(int Width, int Height)
{
  // Clearing the lowest bit rounds down to even: 1921 becomes 1920, 1080 stays.
  return std::to_string(Width & ~1) + "x" + std::to_string(Height & ~1);
}

bool H264SizeRefused(const std::string& VideoCodecText, int Width, int Height)
{
  // One side over its limit is enough: 1920x1080 passes, 1080x1920 is refused for its height.
  return VideoCodecText == "H.264" && (Width > 1920 || Height > 1080);
}
