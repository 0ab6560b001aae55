// Which names the windows may hand to a reader.
#pragma once

#include <string>

// False for a local path that names no regular file (a named pipe, a
// device, a folder, nothing at all): the file protocol's open of a pipe or a
// device can block for good, out of reach of any read time-out or stop.
// Addresses ("scheme://...") are left to the readers.
bool OpenableLocalPath(const std::string& Name);
