// The page cache as tests set it up and check it: residency of whole files, dropping them, loading ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pagecache {

std::uint64_t systemPageSize();

// The number of the file's pages held in the page cache now, or nothing when the file cannot be opened or
// the system cannot tell. Reads nothing of the file.
std::optional<std::uint64_t> residentPageCount(const std::string& name);

// Writes the file's dirty pages back and drops all its pages from the page cache; false on failure.
bool dropFromPageCache(const std::string& name);

// Reads the byte range through the page cache without read-ahead, so that exactly its pages become resident.
bool loadIntoPageCache(const std::string& name, std::uint64_t offset, std::uint64_t length);

// How many times anything on the machine has dropped the whole page cache (drop_caches) since boot.
std::uint64_t wholeCacheDrops();

}  // namespace pagecache
