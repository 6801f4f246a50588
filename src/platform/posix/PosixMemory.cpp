// The POSIX memory regions: anonymous private mappings, page-aligned by construction.
#include "platform/Platform.h"

#include <sys/mman.h>
#include <unistd.h>

namespace platform {

// Takes zero-filled memory straight from the kernel with mmap and gives it back with munmap, which
// needs the mapped size again.
void MemoryRegion::releaseRegion(std::byte* base, std::size_t size)
{
    if (base != nullptr) {
        munmap(base, size);
    }
}

MemoryRegion commitRegion(std::size_t bytes)
{
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, not null; a request for zero bytes fails this way too.
    if (base == MAP_FAILED) {
        return {};
    }
    return MemoryRegion(static_cast<std::byte*>(base), bytes);
}

std::size_t memoryPageSize()
{
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace platform
