// The POSIX file source: opens files by name and hands them to the chunk reader with what it needs to know.
#include "platform/FileNames.h"
#include "platform/Platform.h"

#include "platform/posix/LocalFilesystems.h"
#include "platform/posix/PageCacheLedger.h"
#include "platform/posix/PosixLookAhead.h"
#include "platform/posix/PosixPageCache.h"
#include "platform/posix/PosixReadRing.h"
#include "platform/posix/PosixSequentialFile.h"

#include <cerrno>
#include <cstdio>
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

    OpenOutcome openSequential(const std::string& name) override
    {
        if (!systemCanTakeName(name)) {
            return {.failure = std::errc::no_such_file_or_directory};
        }
        int descriptor = openForReading(name.c_str());
        if (descriptor == -1) {
            return {.failure = std::errc{errno}};
        }
        struct stat status;
        if (fstat(descriptor, &status) != 0) {
            const std::errc failure{errno};
            close(descriptor);
            return {.failure = failure};
        }
        if (S_ISDIR(status.st_mode)) {
            close(descriptor);
            return {.failure = std::errc::is_a_directory};
        }
        posix::noteOpenedFile(descriptor, status.st_dev, name);
        // A copy of the file still open (prepared ahead under another name, say) knows what was cached.
        return {.file = makeSequentialFile(describeOpenedFile(descriptor, status, kernelMayDropBehind_),
                                           posix::pageCacheLedger().snapshotOf(status.st_dev, status.st_ino))};
    }

    PreparedFile prepareAhead(const std::string& name, std::uint64_t bytesAhead) override
    {
        return posix::prepareRegularFileAhead(name, bytesAhead, kernelMayDropBehind_);
    }

    std::unique_ptr<FileRing> openRing(std::size_t depth) override
    {
        return posix::openFileRing(depth, kernelMayDropBehind_);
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

TextInput openTextInput(const std::string& name)
{
    std::FILE* stream = std::fopen(name.c_str(), "r");
    if (stream == nullptr) {
        return {.failure = std::errc{errno}};
    }
    // fopen takes a directory; its first read would fail, and the user should hear why.
    struct stat status;
    if (fstat(fileno(stream), &status) == 0 && S_ISDIR(status.st_mode)) {
        std::fclose(stream);
        return {.failure = std::errc::is_a_directory};
    }
    return {.stream = stream};
}

}  // namespace platform
