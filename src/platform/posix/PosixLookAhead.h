// Getting a regular file ready ahead of its turn on POSIX: opened, its residency taken, its first bytes asked for.
#pragma once

#include "platform/Platform.h"

#include <cstdint>
#include <string>

namespace platform::posix {

// Prepares `name` when it is a regular file: looks at it by name first, so that nothing else is ever opened
// ahead (a FIFO would block, a device may act on open or close), opens it without blocking and checks it
// again once open, takes its residency, then asks for at most `bytesAhead` of its first bytes when some of
// them are not cached. Whatever fails makes it NotPrepared, but for a descriptor limit.
PreparedFile prepareRegularFileAhead(const std::string& name, std::uint64_t bytesAhead, bool kernelMayDropBehind);

}  // namespace platform::posix
