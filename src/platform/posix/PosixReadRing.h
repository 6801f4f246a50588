// The Linux ring of files in flight (io_uring), where the build has it and the system allows it.
#pragma once

#include "platform/Platform.h"

#include <cstddef>
#include <memory>

namespace platform::posix {

// Who drives a ring: the reader, which gets the next files of the list ready, or a worker, which gets its own
// batch's files ready out of their turn (FileSource::openWorkerRing).
enum class RingUser { Reader, Worker };

// A ring of `depth` files at most, or null when the build has no io_uring or the system refuses to set one up
// (a seccomp filter, kernel.io_uring_disabled, an old kernel, memory limits) or lacks an operation it needs.
std::unique_ptr<FileRing> openFileRing(std::size_t depth, bool kernelMayDropBehind, RingUser user);

// Whether the build has io_uring at all.
bool ringsBuiltIn();

}  // namespace platform::posix
