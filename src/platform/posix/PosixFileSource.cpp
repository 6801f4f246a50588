// The POSIX file source: opens files by name and hands them to the chunk reader with what it needs to know.
#include "platform/FileNames.h"
#include "platform/Platform.h"

#include "platform/posix/FileSourceWithoutKernelDropBehind.h"
#include "platform/posix/FolderListings.h"
#include "platform/posix/LocalFilesystems.h"
#include "platform/posix/PageCacheLedger.h"
#include "platform/posix/PosixLookAhead.h"
#include "platform/posix/PosixReadRing.h"
#include "platform/posix/PosixSequentialFile.h"
#include "platform/posix/ProcessorPlacement.h"
#include "platform/posix/ThreadFolder.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

using posix::describeOpenedFile;
using posix::makePosixSequentialFile;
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
        if (posix::statusOfOpenFile(descriptor, status) != 0) {
            const std::errc failure{errno};
            close(descriptor);
            return {.failure = failure};
        }
        if (S_ISDIR(status.st_mode)) {
            close(descriptor);
            return {.failure = std::errc::is_a_directory};
        }
        const posix::OpenedFile file = describeOpenedFile(descriptor, status, kernelMayDropBehind_);
        posix::noteOpenedInFolder(name, file.onLocalFilesystem);
        return {.file = sequentialFileFor(file)};
    }

    bool opensOutOfTurn() const override { return true; }

    std::unique_ptr<SequentialFile> openOutOfTurn(const std::string& name) override
    {
        // Only where looking at the name and opening it is a local filesystem's work; a symbolic link may lead
        // anywhere.
        if (!mayOpenOutOfTurn(name)) {
            return nullptr;
        }
        // Names of one folder come one after another: each is looked at and opened in the thread's folder.
        const posix::NameInFolder inFolder = posix::nameInThreadFolder(name);
        // A FIFO or a device is opened at its turn only: the name is looked at first, unless its folder's listing
        // said it was a regular file.
        if (!posix::listedAsRegularFile(name)) {
            struct stat named;
            if (fstatat(inFolder.folder, inFolder.leaf, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) {
                return nullptr;
            }
        }
        // Should the name have become a FIFO or a link since, O_NONBLOCK keeps the open from waiting for a writer
        // and O_NOFOLLOW from going anywhere else. On a local filesystem they change nothing for the reads of a
        // regular file.
        const int descriptor =
            posix::openForReadingIn(inFolder.folder, inFolder.leaf, O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
        if (descriptor == -1) {
            return nullptr;
        }
        struct stat status;
        if (posix::statusOfOpenFile(descriptor, status) != 0 || !S_ISREG(status.st_mode)) {
            close(descriptor);
            return nullptr;
        }
        // A file bound over the name from another filesystem is that filesystem's. Its folder is known local
        // already, and this file tells nothing more.
        const posix::OpenedFile file = describeOpenedFile(descriptor, status, kernelMayDropBehind_);
        if (!file.onLocalFilesystem) {
            close(descriptor);
            return nullptr;
        }
        return sequentialFileFor(file);
    }

    std::size_t readFirstPiecesTogether(std::span<FirstPieceRead> reads) override
    {
        return posix::readFirstPiecesTogether(reads);
    }

    bool mayOpenOutOfTurn(std::string_view name) override
    {
        return systemCanTakeName(name) && posix::folderKnownLocal(name);
    }

    void letGoOfOpenedFolder() override { posix::letGoOfThreadFolder(); }

    void letGoOfProcessor() override { posix::letThreadMoveFreely(); }

    bool giveThreadOwnDescriptors() override
    {
        // The folder's descriptor would stay behind in the process's table.
        posix::letGoOfThreadFolder();
        return posix::pageCacheLedger().giveThreadOwnDescriptors();
    }

    std::optional<FileVersion> versionOf(const std::string& name) override
    {
        struct stat status;
        if (!systemCanTakeName(name) || lstat(name.c_str(), &status) != 0) {
            return std::nullopt;
        }
        return posix::versionFromStatus(status);
    }

    PreparedFile prepareAhead(const std::string& name, std::uint64_t bytesAhead) override
    {
        return posix::prepareRegularFileAhead(name, bytesAhead, kernelMayDropBehind_);
    }

    std::unique_ptr<FileRing> openRing(std::size_t depth) override
    {
        return posix::openFileRing(depth, kernelMayDropBehind_, posix::RingUser::Reader);
    }

    // Asked by the reader once its own ring is set up, which shows that the system sets rings up here.
    bool offersWorkerRings() override { return posix::ringsBuiltIn(); }

    std::unique_ptr<FileRing> openWorkerRing(std::size_t depth) override
    {
        return posix::openFileRing(depth, kernelMayDropBehind_, posix::RingUser::Worker);
    }

private:
    static std::unique_ptr<SequentialFile> sequentialFileFor(const posix::OpenedFile& file)
    {
        // A copy of the file still open (prepared ahead under another name, say) knows what was cached.
        return makePosixSequentialFile(file, posix::pageCacheLedger().snapshotOf(file.device, file.inode));
    }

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

namespace {

// A list or checksum file read by the same rule as the files hashed, through the chunk reads: what it brings
// into the page cache leaves again, signals included. stdio reads it through this cookie a page at a time.
struct TextInputReads {
    std::unique_ptr<SequentialFile> file;
    std::byte* page = nullptr;
    std::size_t pageSize = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    bool ended = false;

    ~TextInputReads() { std::free(page); }
};

ssize_t readTextInput(void* cookie, char* into, std::size_t size)
{
    auto& reads = *static_cast<TextInputReads*>(cookie);
    if (reads.start == reads.end && !reads.ended) {
        const ReadOutcome outcome = reads.file->readChunk(reads.page, reads.pageSize);
        if (outcome.failed) {
            errno = EIO;
            return -1;
        }
        reads.start = 0;
        reads.end = outcome.byteCount;
        reads.ended = outcome.byteCount < reads.pageSize;
    }
    const std::size_t count = std::min(size, reads.end - reads.start);
    std::memcpy(into, reads.page + reads.start, count);
    reads.start += count;
    return static_cast<ssize_t>(count);
}

int closeTextInput(void* cookie)
{
    delete static_cast<TextInputReads*>(cookie);
    return 0;
}

}  // namespace

TextInput openTextInput(const std::string& name)
{
    OpenOutcome opened = systemFileSource().openSequential(name);
    if (!opened.file) {
        return {.failure = opened.failure};
    }
    auto reads = std::make_unique<TextInputReads>();
    reads->file = std::move(opened.file);
    reads->pageSize = memoryPageSize();
    reads->page = static_cast<std::byte*>(std::aligned_alloc(reads->pageSize, reads->pageSize));
    if (reads->page == nullptr) {
        return {.failure = std::errc::not_enough_memory};
    }
    std::FILE* stream = fopencookie(reads.get(), "r", {.read = readTextInput, .write = nullptr, .seek = nullptr,
                                                       .close = closeTextInput});
    if (stream == nullptr) {
        return {.failure = std::errc::not_enough_memory};
    }
    reads.release();
    return {.stream = stream};
}

}  // namespace platform
