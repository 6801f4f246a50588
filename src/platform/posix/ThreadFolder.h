// The folder a thread opens names in, kept open, so that opening its names one after another walks only the last
// part of each.
#pragma once

#include <string>

namespace platform::posix {

// Where to look at or open a name from: a descriptor of its folder and the part of the name after it, or the
// working folder (AT_FDCWD) and the whole name where the name has no folder part or its folder does not open.
struct NameInFolder {
    int folder;
    const char* leaf;
};

// The calling thread's descriptor (O_PATH) of the folder `name` is in, opened at the first name of that folder
// since the thread last let go of it or asked about another folder: a folder renamed or replaced since then is
// still the one opened. `leaf` points into `name`.
NameInFolder nameInThreadFolder(const std::string& name);

// Closes the calling thread's descriptor of a folder, if it keeps one.
void letGoOfThreadFolder();

}  // namespace platform::posix
