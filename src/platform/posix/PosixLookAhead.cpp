// Opening ahead and asking the kernel for a file's first bytes before the reader comes to it.
#include "platform/posix/PosixLookAhead.h"

#include "platform/posix/PageCacheResidency.h"
#include "platform/posix/PosixSequentialFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::posix {

PreparedFile prepareRegularFileAhead(const std::string& name, std::uint64_t bytesAhead, bool kernelMayDropBehind)
{
    // A C string would end at an embedded NUL and name a different file.
    if (name.find('\0') != std::string::npos) {
        return {};
    }
    struct stat named;
    if (stat(name.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) {
        return {};
    }
    // Should the name have become a FIFO since, O_NONBLOCK keeps the open from waiting for a writer.
    const int descriptor = openForReading(name.c_str(), O_NONBLOCK | O_NOCTTY);
    if (descriptor == -1) {
        const bool noDescriptors = errno == EMFILE || errno == ENFILE;
        return {.outcome = noDescriptors ? PrepareOutcome::NoDescriptorsLeft : PrepareOutcome::NotPrepared};
    }
    // Some filesystems (FUSE among them) see the open flags on every read: the file is read blocking, as one
    // opened at its turn.
    struct stat opened;
    if (fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode) || fcntl(descriptor, F_SETFL, 0) != 0) {
        close(descriptor);
        return {};
    }
    const OpenedFile file = describeOpenedFile(descriptor, opened, kernelMayDropBehind);
    // Taken before anything is asked for, so that the pages brought in ahead are known not to have been cached.
    ResidencySnapshot snapshot(descriptor, file.cachestatUsable, file.size);
    std::uint64_t requested = 0;
    if (snapshot.whole() != ResidencySnapshot::Whole::Cached) {
        requested = std::min(file.size, bytesAhead);
        posix_fadvise(descriptor, 0, static_cast<off_t>(requested), POSIX_FADV_WILLNEED);
    }
    return {.outcome = PrepareOutcome::Prepared,
            .file = makeSequentialFile(file, std::move(snapshot)),
            .bytesRequested = requested};
}

}  // namespace platform::posix
