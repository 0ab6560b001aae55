// The choice lists of the encoding-settings dialog and its frame-size rules.
// AutoText and CustomText are the current translations of "Auto" and
// "Custom".
#pragma once

#include <string>
#include <vector>

using TChoiceList = std::vector<std::string>;

// The eight output formats by display name, in table order.
TChoiceList FormatChoices();
// The format's key ("mp4"); "" for an unknown display name.
std::string FormatKeyOf(const std::string& Display);
// Auto, then the codecs the format key offers (Auto alone for an unknown
// key).
TChoiceList VideoCodecChoices(const std::string& Key, const std::string& AutoText);
TChoiceList AudioCodecChoices(const std::string& Key, const std::string& AutoText);
// Auto, then 200 to 3000 kbit/s in steps of 100.
TChoiceList VideoBitRateChoices(const std::string& AutoText);
TChoiceList FrameRateChoices(const std::string& AutoText);
// Custom, then the preset sizes as "WxH".
TChoiceList FrameSizeChoices(const std::string& CustomText);
TChoiceList AudioBitRateChoices(const std::string& AutoText);
TChoiceList SampleRateChoices(const std::string& AutoText);
TChoiceList ChannelChoices(const std::string& AutoText);
// Index of Text in List, else 0 (the first entry).
int SelectOrFirstIndex(const TChoiceList& List, const std::string& Text);

// The custom size edits' ranges.
inline constexpr int MinCustomWidth = 320;
inline constexpr int MaxCustomWidth = 3840;
inline constexpr int MinCustomHeight = 240;
inline constexpr int MaxCustomHeight = 2160;

// The custom size a caller's frame size gives: its numbers as they are (a
// small source size passes through); the edits' minimum for a text without
// "x" or a part that is not a positive number.
void CustomSizeOf(const std::string& FrameSize, int& Width, int& Height);
// "WxH" of a custom size, each number rounded down to even (the encoders'
// 4:2:0 formats need even sizes).
std::string CustomFrameSizeText(int Width, int Height);
// H.264 is refused above 1920x1080.
bool H264SizeRefused(const std::string& VideoCodecText, int Width, int Height);
