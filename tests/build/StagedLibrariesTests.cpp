// The staged libavcodec is the build with the external encoders we rely on.
#include <gtest/gtest.h>

#include "FFUTF8.h"

#include <dlfcn.h>
#include <string>

TEST(StagedLibraries, AvcodecConfigurationNamesExternalEncoders)
{
  const std::string Path = GetProgramFolder() + "LibAV/libavcodec.so.61";
  void* Handle = dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(Handle, nullptr) << dlerror();
  using TConfiguration = const char* (*)();
  auto Configuration = reinterpret_cast<TConfiguration>(dlsym(Handle, "avcodec_configuration"));
  ASSERT_NE(Configuration, nullptr);
  const std::string Text = Configuration();
  EXPECT_NE(Text.find("--enable-libx264"), std::string::npos) << Text;
  EXPECT_NE(Text.find("--enable-libmp3lame"), std::string::npos) << Text;
  EXPECT_NE(Text.find("--enable-shared"), std::string::npos) << Text;
  // Stays loaded, as the loader keeps the media libraries for the process.
}
