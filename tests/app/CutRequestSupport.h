// The request the cutter window makes for a file: its facts read by the
// decoder, the rows' key frames found for the mode, every encoding field
// left to the program.
#pragma once

#include "CutRunner.h"
#include "FFDecode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

inline TCutRequest CutRequestFor(const std::filesystem::path& File, TCutMode Mode, std::vector<TCutRow> Rows,
                                 const std::filesystem::path& OutFolder, const std::filesystem::path& WorkFolder)
{
  TZAVidivir D;
  EXPECT_TRUE(D.LoadFile(File.string())) << D.LastErrMsg();
  TCutRequest R;
  R.Source = ReadCutSource(D);
  R.Rows = std::move(Rows);
  FindRowKeyFrames(D, Mode, R.Rows);
  R.Mode = Mode;
  R.Fields = {".mp4", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto", "Auto"};
  R.OutputFolder = OutFolder.string();
  R.WorkFolder = WorkFolder.string() + "/";
  return R;
}
