// Opening ahead and asking the kernel for a file's first bytes before the reader comes to it.
#include "platform/posix/PosixLookAhead.h"

#include "platform/FileNames.h"
#include "platform/posix/LocalFilesystems.h"
#include "platform/posix/PageCacheLedger.h"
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
    // Only where looking at the name and opening it is a local filesystem's work: elsewhere either may wait
    // on a server, and the files before this one would wait with it. A symbolic link may lead anywhere.
    if (!systemCanTakeName(name) || !folderKnownLocal(name)) {
        return {};
    }
    struct stat named;
    if (lstat(name.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) {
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
    if (statusOfOpenFile(descriptor, opened) != 0 || !S_ISREG(opened.st_mode) || fcntl(descriptor, F_SETFL, 0) != 0) {
        close(descriptor);
        return {};
    }
    const OpenedFile file = describeOpenedFile(descriptor, opened, kernelMayDropBehind);
    noteOpenedInFolder(name, file.onLocalFilesystem);
    // Taken before anything is asked for, so that the pages brought in ahead are known not to have been cached.
    // A copy of the file that is open already (the same name earlier in the list, a hard link) has brought
    // pages in itself: its snapshot is the one that knows what was cached.
    std::shared_ptr<const ResidencySnapshot> snapshot = pageCacheLedger().snapshotOf(opened.st_dev, opened.st_ino);
    if (!snapshot) {
        snapshot = std::make_shared<const ResidencySnapshot>(descriptor, file.cachestatUsable, file.size);
    }
    const std::uint64_t requested =
        snapshot->whole() != ResidencySnapshot::Whole::Cached ? std::min(file.size, bytesAhead) : 0;
    return {.file = makePosixSequentialFile(file, std::move(snapshot), requested), .bytesRequested = requested};
}

}  // namespace platform::posix
