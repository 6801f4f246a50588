// The POSIX backend's fallback file source, for its tests: the path taken where the kernel cannot drop pages behind reads.
#pragma once

#include "platform/Platform.h"

namespace platform::posix {

// The system file source as it works where the kernel cannot drop pages behind a read (before Linux 6.14, or
// a filesystem without that support): residency snapshot at open, pages absent then dropped after each chunk.
FileSource& fileSourceWithoutKernelDropBehind();

}  // namespace platform::posix
