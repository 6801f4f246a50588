// Reading one opened file in chunks on POSIX, keeping the page cache as the file found it.
#pragma once

#include "platform/Platform.h"
#include "platform/posix/PageCacheResidency.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <sys/stat.h>
#include <sys/types.h>

namespace platform::posix {

// What the file source knows about a file when it opens it.
struct OpenedFile {
    int descriptor;
    dev_t device;
    ino_t inode;
    std::uint64_t size;
    // The size is the file's own (st_size), so it can be looked up again.
    bool sizeFromStatus;
    // Pipes and character devices have no file positions to read at: they are read in order, uncached.
    bool positional;
    bool cachestatUsable;
    bool askKernelToDropBehind;
    // Its filesystem is local: opening a file beside it never waits on a server.
    bool onLocalFilesystem;
    // Its filesystem reads uncached data for the ring without a kernel worker thread per read.
    bool readsWithoutKernelWorkers;
    // A regular file's version at open.
    std::optional<FileVersion> version;
};

// The version of a regular file from its status; nothing for anything else.
std::optional<FileVersion> versionFromStatus(const struct stat& status);

// A file read in chunks whose first read the ring may do, into the caller's memory from the start of the file,
// the caller reading on afterwards. It is in the page-cache ledger from the start, so that a signal during that
// read still gives back what the read brought in.
class RingReadFile : public SequentialFile {
public:
    // Around the first read, of `length` bytes at most: reads that may bring pages in happen only in between.
    // A first read that ends before the size the file had at open, where the file now ends, finds a file cut
    // short before its reading began: it is read as it is then.
    virtual void beginFirstRead(std::size_t length) = 0;
    virtual void endFirstRead(ReadOutcome outcome) = 0;
    // Whether that read must carry RWF_DONTCACHE.
    virtual bool dropsBehindItself() const = 0;
    // The first read was refused its RWF_DONTCACHE, before anything was read: it goes the snapshot's way.
    virtual void readWithSnapshotInstead() = 0;
};

// Takes ownership of the descriptor and enters the file in the page-cache ledger until it is closed. It reads
// from the start, or on from where a first read elsewhere ended. A file whose residency was taken before
// anything of it was asked for ahead, or by an earlier copy of it still open, brings that snapshot: the pages it
// shows absent are dropped after every chunk, on either read path, since the kernel's own drop-behind keeps the
// pages it finds cached, those asked for ahead among them. Such a file, prepared ahead of its turn, that ends
// before the size it had then is looked at again: when it ends where its size now says, it was cut short before
// its turn and is read as it is then.
// `bytesToAskAhead` of its first bytes are asked for at once, without waiting for them; a file closed before
// they are read waits for them, so that what it brought in can be given back.
std::unique_ptr<RingReadFile> makePosixSequentialFile(
    const OpenedFile& file, std::shared_ptr<const ResidencySnapshot> earlierSnapshot = {},
    std::uint64_t bytesToAskAhead = 0);

// Whether the first read of `file`, when none of its pages are cached, may go past the page cache (O_DIRECT): a
// file of at most 1 MiB on a filesystem that reads it straight from its device, so that no page is brought in to
// be copied out and dropped again. Larger files keep the kernel's read-ahead for the reads after the first.
bool firstReadMayGoDirect(const OpenedFile& file);

// FileSource::readFirstPiecesTogether for files this backend opened: direct reads of the small uncached ones
// asked for at once through the system's asynchronous reads, every other file read by its readChunk.
std::size_t readFirstPiecesTogether(std::span<FirstPieceRead> reads);

// What a file opened as `descriptor` and described by `status` is, for reading it: its size, whether it can be
// read at positions, which page-cache strategy applies.
OpenedFile describeOpenedFile(int descriptor, const struct stat& status, bool kernelMayDropBehind);

// open(2) for reading, with `moreFlags` besides, retried when a signal interrupts it; -1 on failure with errno
// set.
int openForReading(const char* name, int moreFlags = 0);
// The same, of `leaf` in the folder of descriptor `folder` (or AT_FDCWD).
int openForReadingIn(int folder, const char* leaf, int moreFlags);

// fstat(2) of an open descriptor: 0, or -1 with errno set.
int statusOfOpenFile(int descriptor, struct stat& status);

}  // namespace platform::posix
