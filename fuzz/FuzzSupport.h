// Set-up shared by the fuzz targets: the staged media libraries, a scratch
// folder as the working folder, a log hub that formats every line but shows
// none, and the process-wide settings an option string may change, put back
// after every input so that one input never changes how the next one runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Loads Set from bin/LibAV beside the program; aborts when it cannot.
void FuzzLoadLibraries(uint16_t Set);

// Creates a fresh folder under $TMPDIR (or /tmp) once, removed at exit, and
// returns its path.
const std::string& FuzzScratchFolder();

// Makes the scratch folder the working folder. Called from the first input,
// not at start-up: libFuzzer's -jobs parent never runs an input and writes
// its job logs into its own working folder. Corpus and artifact paths given
// to libFuzzer must be absolute (tools/fuzz.sh makes them so).
void FuzzEnterScratchFolder();

// Every line still goes through the hub's composition, into a handler that
// drops it. Sanitizer and libFuzzer reports go to standard error as usual.
void FuzzQuietLog();

// Log level and flags, allocation limit, CPU flags and count back to their
// start values; an open report file is cut short when it grows large.
void FuzzResetProcessState();

// The start-up every target shares: the quiet log, Set loaded, and the
// process state at its start values.
void FuzzStartUp(uint16_t Set);

// LoadFile options of the decoder targets: only the file protocol; pictures
// of up to 320x240 pixels. A damaged header that declares a huge picture
// would make the decoders allocate and clear megabytes of tables for every
// input; past the limit they refuse the picture, as they do any oversized
// one.
inline constexpr const char* FuzzDecoderOpenOptions = "-protocol_whitelist file -max_pixels 76800";

// The input up to its first zero byte.
std::string FuzzText(const uint8_t* Data, size_t Size);

// True when Text names something outside the scratch folder that a reading
// option could open: devices, process files, URLs, parent folders. Such
// inputs are skipped so that a run reads nothing it should not.
bool FuzzReachesOutside(const std::string& Text);

// The stricter test for an argument string that runs as a task in the
// scratch folder: besides the above, any path that starts at the root (a "/"
// after anything but a name character), a protocol prefix ("http:",
// "subfile,", quotes and backslashes ignored), the name of a capture or
// playback device or of a filter that listens on a socket, and a bare "-"
// (standard input or output). Everything else a task names is relative to
// the scratch folder.
bool FuzzTaskReachesOutside(const std::string& Text);

// True when an argument list asks for a catalogue (formats, codecs, ...) or
// the help of no particular item: megabytes of fixed text per input.
bool FuzzShowsCatalogue(const std::vector<std::string>& Args);

// The arguments the splitter makes of Text.
std::vector<std::string> FuzzSplit(const std::string& Text);

// Empties the scratch folder and writes Files (name, bytes) into it.
void FuzzResetScratchFolder(const std::vector<std::pair<std::string, std::string>>& Files);

// Writes Bytes to File; aborts when it cannot.
void FuzzWriteFile(const std::string& File, const uint8_t* Data, size_t Size);
