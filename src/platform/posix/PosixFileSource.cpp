// The POSIX file source: opens files by name and hands them to the chunk reader with what it needs to know.
#include "platform/Platform.h"

#include "platform/posix/PageCacheLedger.h"
#include "platform/posix/PosixLookAhead.h"
#include "platform/posix/PosixPageCache.h"
#include "platform/posix/PosixSequentialFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

using posix::describeOpenedFile;
using posix::makeSequentialFile;
using posix::openForReading;

class PosixFileSource final : public FileSource {
public:
    explicit PosixFileSource(bool kernelMayDropBehind) : kernelMayDropBehind_(kernelMayDropBehind) {}

    std::unique_ptr<SequentialFile> openSequential(const std::string& name) override
    {
        // A C string would end at an embedded NUL and name a different file.
        if (name.find('\0') != std::string::npos) {
            return nullptr;
        }
        int descriptor = openForReading(name.c_str());
        if (descriptor == -1) {
            return nullptr;
        }
        struct stat status;
        if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
            close(descriptor);
            return nullptr;
        }
        // A copy of the file still open (prepared ahead under another name, say) knows what was cached.
        return makeSequentialFile(describeOpenedFile(descriptor, status, kernelMayDropBehind_),
                                  posix::pageCacheLedger().snapshotOf(status.st_dev, status.st_ino));
    }

    PreparedFile prepareAhead(const std::string& name, std::uint64_t bytesAhead) override
    {
        return posix::prepareRegularFileAhead(name, bytesAhead, kernelMayDropBehind_);
    }

private:
    bool kernelMayDropBehind_;
};

}  // namespace

namespace posix {

FileSource& fileSourceWithoutKernelDropBehind()
{
    static PosixFileSource source(false);
    return source;
}

}  // namespace posix

FileSource& systemFileSource()
{
    static PosixFileSource source(true);
    return source;
}

}  // namespace platform
