// Which folders are known to be on a local filesystem, whose looks and opens never wait on a server: learnt from
// files opened there, so that nothing is opened ahead by name where an open may block.
#pragma once

#include <string_view>

namespace platform::posix {

// The folder `name` is in: its text up to and with the last '/', or nothing for the working folder.
std::string_view folderOf(std::string_view name);

// Notes that a file named `name` was opened, on a local filesystem or not: the folder the name is in is known
// local, or known not to be, from now on.
void noteOpenedInFolder(std::string_view name, bool onLocalFilesystem);

// Whether the folder `name` is in (its text up to the last '/', or the working folder) is known to be on a local
// filesystem, so that looking at the name and opening it is that filesystem's work: remembered from a file opened
// there, or, for a folder in a folder known local, learnt from a look at it that never asks a server. Any thread.
bool folderKnownLocal(std::string_view name);

}  // namespace platform::posix
