// Reading one opened file in chunks on POSIX, keeping the page cache as the file found it.
#pragma once

#include "platform/Platform.h"

#include <cstdint>
#include <memory>
#include <sys/types.h>

namespace platform::posix {

// What the file source knows about a file when it opens it.
struct OpenedFile {
    int descriptor;
    dev_t device;
    std::uint64_t size;
    // Pipes and character devices have no file positions to read at: they are read in order, uncached.
    bool positional;
    bool cachestatUsable;
    bool askKernelToDropBehind;
};

// Takes ownership of the descriptor.
std::unique_ptr<SequentialFile> makeSequentialFile(const OpenedFile& file);

// open(2) for reading, retried when a signal interrupts it; -1 on failure with errno set.
int openForReading(const char* name);

}  // namespace platform::posix
