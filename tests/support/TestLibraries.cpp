/*
 * Loads the requested libraries from LibAV; a failed assertion leaves only this function, not the
 * calling test.
 */
#include "TestLibraries.h"

#include "FFUTF8.h"

#include <gtest/gtest.h>

void LoadTestLibraries(TLibraryIds Set)
{
  auto& Loader = FFLoader();
  Loader.SetLibraryPath(GetProgramFolder() + "LibAV");
  ASSERT_TRUE(Loader.LoadLibraries(Set)) << Loader.GetLastError();
}
