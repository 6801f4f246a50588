// The POSIX file source: opens files by name and hands them to the chunk reader with what it needs to know.
#include "platform/Platform.h"

#include "platform/posix/PageCacheResidency.h"
#include "platform/posix/PosixPageCache.h"
#include "platform/posix/PosixSequentialFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

using posix::cachestatSeesFileData;
using posix::dontCacheRefusals;
using posix::makeSequentialFile;
using posix::OpenedFile;
using posix::openForReading;
using posix::sizesDescribeContent;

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
        return makeSequentialFile(OpenedFile{
            .descriptor = descriptor,
            .device = status.st_dev,
            // Pipes, devices and generated files report no useful size: they are read until a read returns
            // nothing. Otherwise reaching the end before this size means the file shrank while it was read.
            .size = S_ISREG(status.st_mode) && sizesDescribeContent(descriptor, status.st_dev)
                        ? static_cast<std::uint64_t>(status.st_size)
                        : 0,
            .positional = S_ISREG(status.st_mode) || S_ISBLK(status.st_mode),
            .cachestatUsable = cachestatSeesFileData(descriptor, status.st_dev),
            .askKernelToDropBehind = kernelMayDropBehind_ && !dontCacheRefusals().refusedOn(status.st_dev),
        });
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
