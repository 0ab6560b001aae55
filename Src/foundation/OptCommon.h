// The option rows every option table starts with: help, version and
// listings, log level and report, and the library tuning options. Their
// output goes to the log hub as raw records, never to a console. Also the
// version banner and the report file.
#pragma once

#include "CmdUtils.h"

#include <cstdio>
#include <string>
#include <vector>

inline constexpr int CommonOptionCount = 28;

// Appends the common rows to Table (the caller then adds its own rows and
// the end row).
void InitCommonOptions(std::vector<TCmdOption>& Table);

int ShowHelpTopic(void* Ctx, const char* Opt, const char* Arg);
int ShowListing(void* Ctx, const char* Opt, const char* Arg);
int OptLogLevel(void* Ctx, const char* Opt, const char* Arg);
int OptReport(void* Ctx, const char* Opt, const char* Arg);
int OptMaxAlloc(void* Ctx, const char* Opt, const char* Arg);
int OptCpuFlags(void* Ctx, const char* Opt, const char* Arg);
int OptCpuCount(void* Ctx, const char* Opt, const char* Arg);

// Opens the report (once per process) with Settings in FFREPORT's form, or
// none. File receives the open report.
int InitReport(const char* Settings, std::FILE** File);
// Writes one argument to the report, shell-quoted where needed.
void DumpArgument(std::FILE* File, const char* Text);

// The lines of a listing option ("codecs", "filters", "version" ...).
std::vector<std::string> ListingLines(const std::string& Name, const char* Arg);

// Logs the banner. This unit hands it to the loader as its notice that the
// FFmpeg libraries are loaded, so it is logged once per process.
void ShowBanner();
// The banner's lines: with the per-library configurations for the banner,
// without them for the "version" listing.
std::vector<std::string> BannerLines(bool WithConfigurations);
