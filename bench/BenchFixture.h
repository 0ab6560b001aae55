// The media file a benchmark works on, written by the test fixture writer.
#pragma once

#include "MediaFixture.h"
#include "FFUTF8.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

// Writes Recipe's file into Dir and prints its size and how long writing
// took; its path, or empty after printing why it could not be written.
inline std::string WriteBenchFile(const TFixtureRecipe& Recipe, const std::filesystem::path& Dir)
{
  const auto Start = std::chrono::steady_clock::now();
  const std::filesystem::path File = Dir / Recipe.FileName();
  try {
    WriteFixture(Recipe, File);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "cannot write the benchmark file: %s\n", E.what());
    return {};
  }
  std::printf("wrote %s (%lld bytes) in %.1f s\n", File.c_str(),
              static_cast<long long>(GetFileSizeByName(File.string())),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count());
  return File.string();
}
