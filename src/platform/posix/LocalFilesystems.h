// Which devices and folders are known to be served by a local filesystem, whose looks and opens never wait on
// a server: learnt from files opened on them, so that nothing is ever opened ahead where an open may block.
#pragma once

#include <string_view>
#include <sys/types.h>

namespace platform::posix {

// Notes what the filesystem of the open `descriptor` (on `device`, named `name`) is: from now on the device,
// and the folder the name is in, are known local or known not to be.
void noteOpenedFile(int descriptor, dev_t device, std::string_view name);

// Whether a file on `device` is known to be on a local filesystem (ext4, xfs, btrfs, tmpfs, ...). A device no
// file was opened on yet is not known local. Any thread.
bool deviceKnownLocal(dev_t device);

// Whether the folder `name` is in (its text before the last '/', or the working folder) is known to be on a
// local filesystem, so that looking at the name and opening it is the local filesystem's work. Any thread.
bool folderKnownLocal(std::string_view name);

}  // namespace platform::posix
