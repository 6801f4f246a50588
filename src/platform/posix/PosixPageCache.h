// The POSIX backend's page-cache tools for its tests: residency of whole files, and its fallback file source.
#pragma once

#include "platform/Platform.h"

#include <cstdint>
#include <optional>
#include <string>

namespace platform::posix {

std::uint64_t systemPageSize();

// The number of the file's pages held in the page cache now, or nothing when the file cannot be opened or
// the system cannot tell. Reads nothing of the file.
std::optional<std::uint64_t> residentPageCount(const std::string& name);

// Writes the file's dirty pages back and drops all its pages from the page cache; false on failure.
bool dropFromPageCache(const std::string& name);

// Reads the byte range through the page cache without read-ahead, so that exactly its pages become resident.
bool loadIntoPageCache(const std::string& name, std::uint64_t offset, std::uint64_t length);

// The system file source as it works where the kernel cannot drop pages behind a read (before Linux 6.14, or
// a filesystem without that support): residency snapshot at open, pages absent then dropped after each chunk.
FileSource& fileSourceWithoutKernelDropBehind();

}  // namespace platform::posix
