// The Win32 backend of the platform layer: unbuffered file reads, VirtualAlloc regions, CryptoAPI hashing, and
// names, the command line and the console in UTF-16.
#include "platform/FileNames.h"
#include "platform/Platform.h"
#include "platform/Utf8.h"

#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <stdio.h>
#include <utility>
#include <vector>

namespace platform {

void MemoryRegion::releaseRegion(std::byte* base, std::size_t)
{
    if (base != nullptr) {
        VirtualFree(base, 0, MEM_RELEASE);
    }
}

MemoryRegion commitRegion(std::size_t bytes)
{
    void* base = VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (base == nullptr) {
        return {};
    }
    return MemoryRegion(static_cast<std::byte*>(base), bytes);
}

std::size_t memoryPageSize()
{
    // Asked for every piece lent and every file sized: once is enough.
    static const std::size_t size = [] {
        SYSTEM_INFO system;
        GetSystemInfo(&system);
        return static_cast<std::size_t>(system.dwPageSize);
    }();
    return size;
}

namespace {

// ReadFile and CryptHashData count in DWORDs; larger spans go in pieces of this size, a multiple of any
// sector size.
constexpr std::size_t LargestPiece = std::size_t{1} << 30;

// The code page of the system's own narrow text, which old list and checksum files are written in. Under the
// UTF-8 active code page the programs declare, GetACP() says UTF-8; the system's locale still knows the old one.
UINT systemAnsiCodePage()
{
    static const UINT page = [] {
        DWORD number = 0;
        if (GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
                           reinterpret_cast<LPWSTR>(&number), sizeof number / sizeof(wchar_t)) == 0) {
            return GetACP();
        }
        return static_cast<UINT>(number);
    }();
    return page;
}

// The length of the UTF-8 sequence at the start of `text`, or 0 where none starts there. A surrogate's own three
// bytes count as one, as utf8FromWide writes a lone one.
std::size_t utf8SequenceLength(std::string_view text)
{
    const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    const auto continues = [&](std::size_t index) { return index < text.size() && (byte(index) & 0xc0) == 0x80; };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
        return continues(1) ? 2 : 0;
    }
    if (lead >= 0xe0 && lead <= 0xef) {
        const bool second = continues(1) && (lead != 0xe0 || byte(1) >= 0xa0);
        return second && continues(2) ? 3 : 0;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        const bool second = continues(1) && (lead != 0xf0 || byte(1) >= 0x90) && (lead != 0xf4 || byte(1) < 0x90);
        return second && continues(2) && continues(3) ? 4 : 0;
    }
    return 0;
}

bool isUtf8(std::string_view text)
{
    for (std::size_t index = 0; index < text.size();) {
        const std::size_t length = utf8SequenceLength(text.substr(index));
        if (length == 0) {
            return false;
        }
        index += length;
    }
    return true;
}

// `text` in UTF-16, read as UTF-8 (see utf8SequenceLength); false, with `wide` undefined, where it is not that.
bool wideFromUtf8(std::string_view text, std::wstring& wide)
{
    wide.clear();
    wide.reserve(text.size());
    for (std::size_t index = 0; index < text.size();) {
        const std::size_t length = utf8SequenceLength(text.substr(index));
        if (length == 0) {
            return false;
        }
        const auto byte = [&](std::size_t offset) { return static_cast<std::uint32_t>(
                                                        static_cast<unsigned char>(text[index + offset])); };
        std::uint32_t code = 0;
        switch (length) {
        case 1: code = byte(0); break;
        case 2: code = ((byte(0) & 0x1f) << 6) | (byte(1) & 0x3f); break;
        case 3: code = ((byte(0) & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f); break;
        default:
            code = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3f) << 12) | ((byte(2) & 0x3f) << 6) | (byte(3) & 0x3f);
            break;
        }
        if (code >= 0x10000) {
            wide.push_back(static_cast<wchar_t>(0xd800 + ((code - 0x10000) >> 10)));
            wide.push_back(static_cast<wchar_t>(0xdc00 + ((code - 0x10000) & 0x3ff)));
        } else {
            wide.push_back(static_cast<wchar_t>(code));
        }
        index += length;
    }
    return true;
}

// `wide` as UTF-8; a surrogate without its partner as its own three bytes, so that every name the system can
// hold comes back as it was (wideFromUtf8).
std::string utf8FromWide(std::wstring_view wide)
{
    std::string text;
    text.reserve(wide.size() * 3);
    for (std::size_t index = 0; index < wide.size(); ++index) {
        std::uint32_t code = static_cast<std::uint16_t>(wide[index]);
        if (code >= 0xd800 && code <= 0xdbff && index + 1 < wide.size()) {
            const std::uint32_t low = static_cast<std::uint16_t>(wide[index + 1]);
            if (low >= 0xdc00 && low <= 0xdfff) {
                code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                ++index;
            }
        }
        appendUtf8(text, code);
    }
    return text;
}

// The wide form a name is opened by: its UTF-8, or, for bytes that are not UTF-8 (a list or checksum file written
// in the system's code page), that code page's reading of them, each character as it is, never a "best fit". False
// for a name the system cannot take whole, or bytes that are neither.
bool wideName(const std::string& name, std::wstring& wide)
{
    if (!systemCanTakeName(name)) {
        return false;
    }
    if (wideFromUtf8(name, wide)) {
        return true;
    }
    const UINT page = systemAnsiCodePage();
    if (page == 0 || page == CP_UTF8 || name.size() > 0x7fffffff) {
        return false;
    }
    const int size = static_cast<int>(name.size());
    const int length = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, name.data(), size, nullptr, 0);
    if (length <= 0) {
        return false;
    }
    wide.resize(static_cast<std::size_t>(length));
    return MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, name.data(), size, wide.data(), length) == length;
}

class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept
    {
        OwnedHandle taken(std::move(other));
        std::swap(handle_, taken.handle_);
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle()
    {
        if (handle_ != nullptr) {
            CloseHandle(handle_);
        }
    }

    HANDLE get() const { return handle_; }

private:
    HANDLE handle_ = nullptr;
};

OVERLAPPED requestAt(std::uint64_t offset)
{
    OVERLAPPED request{};
    request.Offset = static_cast<DWORD>(offset);
    request.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return request;
}

// How an overlapped read that was handed to the system came out: the bytes it placed, 0 at the end of the file,
// or nothing when it failed. Without an event of its own the request is signalled through its file's handle,
// which is sound while each handle has one read at a time in flight, as every handle here has.
std::optional<DWORD> overlappedOutcome(HANDLE file, OVERLAPPED& request, bool wait)
{
    DWORD count = 0;
    if (GetOverlappedResult(file, &request, &count, wait ? TRUE : FALSE)) {
        return count;
    }
    return GetLastError() == ERROR_HANDLE_EOF ? std::optional<DWORD>{0} : std::nullopt;
}

enum class ReadStart : std::uint8_t { InFlight, AtEndOfFile, Failed };

// Hands an overlapped read of `wanted` bytes at `request`'s offset to the system. A read the system completes
// at once still completes its request, so it is collected as one in flight.
ReadStart startOverlappedRead(HANDLE file, std::byte* buffer, DWORD wanted, OVERLAPPED& request)
{
    if (ReadFile(file, buffer, wanted, nullptr, &request)) {
        return ReadStart::InFlight;
    }
    switch (GetLastError()) {
    case ERROR_IO_PENDING:
        return ReadStart::InFlight;
    case ERROR_HANDLE_EOF:
        return ReadStart::AtEndOfFile;
    default:
        return ReadStart::Failed;
    }
}

enum class ShortRead : std::uint8_t { EndOfFile, Shrunk, ReadsOn };

// What a read that placed fewer bytes than asked means, with `offset` just after them. Unbuffered reads fall
// short only at the end of the file, and a further read from that unaligned position would be refused rather
// than return 0: a short read that reached the end ends the file. Ending before the size the file had when
// opened, it has shrunk while being read.
ShortRead afterShortRead(HANDLE file, std::uint64_t offset, DWORD count, std::optional<std::uint64_t> sizeAtOpen)
{
    LARGE_INTEGER size;
    if (count != 0 && GetFileSizeEx(file, &size) && offset < static_cast<std::uint64_t>(size.QuadPart)) {
        return ShortRead::ReadsOn;
    }
    return sizeAtOpen && offset < *sizeAtOpen ? ShortRead::Shrunk : ShortRead::EndOfFile;
}

std::optional<std::uint64_t> sizeOf(HANDLE file)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

// Reads a file from `offset` on: through its file pointer when it was opened for plain reads, or at the offset
// kept here, which each overlapped read must name, when it was opened for overlapped reads.
class Win32SequentialFile final : public SequentialFile {
public:
    Win32SequentialFile(OwnedHandle handle, bool overlapped, std::uint64_t offset, std::optional<std::uint64_t> size)
        : handle_(std::move(handle)), overlapped_(overlapped), offset_(offset), sizeAtOpen_(size)
    {
    }

    ReadOutcome readChunk(std::byte* chunk, std::size_t capacity) override
    {
        std::size_t filled = 0;
        while (filled < capacity) {
            const DWORD wanted = static_cast<DWORD>(std::min(capacity - filled, LargestPiece));
            const std::optional<DWORD> count = readPiece(chunk + filled, wanted);
            if (!count) {
                return {.failed = true, .byteCount = 0};
            }
            filled += *count;
            offset_ += *count;
            if (*count < wanted) {
                const ShortRead meaning = afterShortRead(handle_.get(), offset_, *count, sizeAtOpen_);
                if (meaning == ShortRead::Shrunk) {
                    return {.failed = true, .byteCount = 0};
                }
                if (meaning == ShortRead::EndOfFile) {
                    break;
                }
            }
        }
        return {.failed = false, .byteCount = filled};
    }

    std::optional<std::uint64_t> sizeAtOpen() const override { return sizeAtOpen_; }

private:
    std::optional<DWORD> readPiece(std::byte* buffer, DWORD wanted)
    {
        if (!overlapped_) {
            DWORD count = 0;
            return ReadFile(handle_.get(), buffer, wanted, &count, nullptr) ? std::optional<DWORD>{count}
                                                                            : std::nullopt;
        }
        OVERLAPPED request = requestAt(offset_);
        switch (startOverlappedRead(handle_.get(), buffer, wanted, request)) {
        case ReadStart::InFlight:
            return overlappedOutcome(handle_.get(), request, true);
        case ReadStart::AtEndOfFile:
            return 0;
        case ReadStart::Failed:
            break;
        }
        return std::nullopt;
    }

    OwnedHandle handle_;
    bool overlapped_;
    std::uint64_t offset_;
    std::optional<std::uint64_t> sizeAtOpen_;
};

// The C runtime's error number for a system error, as the runtime itself maps them when its own calls fail.
std::errc runtimeErrorFor(DWORD error)
{
    if (error >= ERROR_WRITE_PROTECT && error <= ERROR_SHARING_BUFFER_EXCEEDED) {
        return std::errc::permission_denied;
    }
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_NO_MORE_FILES:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
        return std::errc::no_such_file_or_directory;
    case ERROR_TOO_MANY_OPEN_FILES:
        return std::errc::too_many_files_open;
    case ERROR_ACCESS_DENIED:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_FAIL_I24:
    case ERROR_DRIVE_LOCKED:
    case ERROR_SEEK_ON_DEVICE:
    case ERROR_NOT_LOCKED:
    case ERROR_LOCK_FAILED:
        return std::errc::permission_denied;
    case ERROR_ARENA_TRASHED:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_INVALID_BLOCK:
    case ERROR_NOT_ENOUGH_QUOTA:
        return std::errc::not_enough_memory;
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_TARGET_HANDLE:
    case ERROR_DIRECT_ACCESS_HANDLE:
        return std::errc::bad_file_descriptor;
    case ERROR_NO_PROC_SLOTS:
    case ERROR_MAX_THRDS_REACHED:
    case ERROR_NESTING_NOT_ALLOWED:
        return std::errc::resource_unavailable_try_again;
    case ERROR_BROKEN_PIPE:
        return std::errc::broken_pipe;
    case ERROR_DISK_FULL:
        return std::errc::no_space_on_device;
    default:
        return std::errc::invalid_argument;
    }
}

// Windows refuses to open a folder as a file with "access denied"; the user is told what it is instead.
std::errc openFailureFor(const std::wstring& name, std::errc failure)
{
    if (failure == std::errc::permission_denied) {
        const DWORD attributes = GetFileAttributesW(name.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return std::errc::is_a_directory;
        }
    }
    return failure;
}

// Opens an existing file for reading past the system's file cache, shared with other readers only. Without
// FILE_FLAG_BACKUP_SEMANTICS a directory is refused, as it must be.
HANDLE openUnbuffered(const std::wstring& name, DWORD moreFlags)
{
    return CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_NO_BUFFERING | moreFlags, nullptr);
}

// Many files' first reads in flight at once: each file is looked at and opened for overlapped, unbuffered reads
// when it is started, and its first read handed to the system as soon as it has its piece. Reads complete in
// any order and are collected as they come; a wait is for the oldest read in flight, the one the reader needs
// first. The look and the open happen in the caller's thread.
class Win32FileRing final : public FileRing {
public:
    explicit Win32FileRing(std::size_t depth) : slots_(depth) {}
    Win32FileRing(const Win32FileRing&) = delete;
    Win32FileRing& operator=(const Win32FileRing&) = delete;
    // A read in flight would write into a piece that goes away with its owner.
    ~Win32FileRing() override
    {
        for (const std::uint32_t index : inFlight_) {
            Slot& slot = slots_[index];
            CancelIoEx(slot.handle.get(), &slot.request);
            overlappedOutcome(slot.handle.get(), slot.request, true);
        }
    }

    std::size_t depth() const override { return slots_.size(); }

    void start(std::uint32_t index, std::string_view name) override
    {
        Slot& slot = slots_[index];
        slot = Slot{};
        name_.assign(name);
        if (!onLocalDisk(name_) || !wideName(name_, wideName_)) {
            events_.push_back({.slot = index, .progress = Progress::NotPrepared});
            return;
        }
        // Folders, devices, pipes and missing names are opened at their turn, so that what they come to is
        // found and told there; a name behind a reparse point too, as what it leads to is not known here.
        WIN32_FILE_ATTRIBUTE_DATA look{};
        constexpr DWORD OpenedAtTurn = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT;
        if (!GetFileAttributesExW(wideName_.c_str(), GetFileExInfoStandard, &look) ||
            (look.dwFileAttributes & OpenedAtTurn) != 0) {
            events_.push_back({.slot = index, .progress = Progress::NotPrepared});
            return;
        }
        HANDLE file = openUnbuffered(wideName_, FILE_FLAG_OVERLAPPED);
        if (file == INVALID_HANDLE_VALUE) {
            events_.push_back({.slot = index,
                               .progress = GetLastError() == ERROR_TOO_MANY_OPEN_FILES ? Progress::NoDescriptorsLeft
                                                                                      : Progress::NotPrepared});
            return;
        }
        OwnedHandle handle(file);
        // The name may have become a device or pipe between the look and the open (a folder does not open), or
        // another file of another size: the look's size only sizes the first piece, and the first read tells the
        // opened file's.
        if (GetFileType(file) != FILE_TYPE_DISK || !sectorFitsPages(file, wideName_)) {
            events_.push_back({.slot = index, .progress = Progress::NotPrepared});
            return;
        }
        slot.handle = std::move(handle);
        slot.size = (std::uint64_t{look.nFileSizeHigh} << 32) | look.nFileSizeLow;
        events_.push_back({.slot = index, .progress = Progress::Looked, .size = slot.size});
    }

    // The piece is whole pages, so a whole number of sectors: it is read whole, as unbuffered reads must be,
    // which also shows a file that has grown since its look.
    void readFirstPiece(std::uint32_t index, std::byte* piece, std::size_t capacity) override
    {
        Slot& slot = slots_[index];
        slot.capacity = static_cast<DWORD>(std::min(capacity, LargestPiece));
        slot.request = requestAt(0);
        switch (startOverlappedRead(slot.handle.get(), piece, slot.capacity, slot.request)) {
        case ReadStart::InFlight:
            inFlight_.push_back(index);
            return;
        case ReadStart::AtEndOfFile:
            firstReadDone(index, 0);
            return;
        case ReadStart::Failed:
            firstReadDone(index, std::nullopt);
            return;
        }
    }

    void collect(bool wait, std::vector<Event>& events) override
    {
        collectCompleted();
        if (wait && events_.empty() && !inFlight_.empty()) {
            const std::uint32_t oldest = inFlight_.front();
            inFlight_.erase(inFlight_.begin());
            Slot& slot = slots_[oldest];
            firstReadDone(oldest, overlappedOutcome(slot.handle.get(), slot.request, true));
            collectCompleted();
        }
        events.insert(events.end(), events_.begin(), events_.end());
        events_.clear();
    }

    // Each read is handed to the system as it is asked for.
    void submitNow() override {}

    std::unique_ptr<SequentialFile> take(std::uint32_t index) override
    {
        Slot& slot = slots_[index];
        return std::make_unique<Win32SequentialFile>(std::move(slot.handle), true, slot.bytesRead, slot.size);
    }

    void giveUp(std::uint32_t index) override
    {
        Slot& slot = slots_[index];
        std::erase_if(events_, [index](const Event& event) { return event.slot == index; });
        if (std::find(inFlight_.begin(), inFlight_.end(), index) != inFlight_.end()) {
            slot.givenUp = true;
            CancelIoEx(slot.handle.get(), &slot.request);
            return;
        }
        slot.handle = OwnedHandle{};
        events_.push_back({.slot = index, .progress = Progress::NotPrepared});
    }

private:
    struct Slot {
        OwnedHandle handle{};
        std::uint64_t size = 0;
        OVERLAPPED request{};
        DWORD capacity = 0;
        std::uint64_t bytesRead = 0;
        bool givenUp = false;
    };

    // Without waiting: HasOverlappedIoCompleted reads the request's status, which the system sets on completion.
    void collectCompleted()
    {
        std::erase_if(inFlight_, [this](std::uint32_t index) {
            Slot& slot = slots_[index];
            if (!HasOverlappedIoCompleted(&slot.request)) {
                return false;
            }
            firstReadDone(index, overlappedOutcome(slot.handle.get(), slot.request, false));
            return true;
        });
    }

    // `count` is nothing when the read failed. The file opened, shared with readers only, cannot have changed
    // since its open; but it may be another than the look saw, the name having gone to another file in between.
    // So a read shorter than its piece reached the end of the file opened, which is its size, and only a file
    // that fills its piece, a large one mostly, is asked its size: under wine every question costs a request to
    // its server.
    void firstReadDone(std::uint32_t index, std::optional<DWORD> count)
    {
        Slot& slot = slots_[index];
        if (slot.givenUp) {
            slot.handle = OwnedHandle{};
            events_.push_back({.slot = index, .progress = Progress::NotPrepared});
            return;
        }
        const bool endOfFile = count && *count < slot.capacity;
        if (endOfFile) {
            slot.size = *count;
        } else if (count) {
            slot.size = sizeOf(slot.handle.get()).value_or(slot.size);
        }
        slot.bytesRead = count.value_or(0);
        events_.push_back({.slot = index,
                           .progress = Progress::FirstRead,
                           .size = slot.size,
                           .read = {.failed = !count, .byteCount = slot.bytesRead},
                           .endOfFile = endOfFile});
    }

    // Files are looked at and opened ahead in the reader's own thread, so a file whose look or open waits for a
    // server that does not answer would hold back the files before it: only names on local disks are started,
    // and the rest (network shares, UNC names, drives of unknown kind) are opened at their turn. The name's
    // first characters are ASCII here, the same in UTF-8 and in any code page.
    bool onLocalDisk(const std::string& name)
    {
        const auto isSlash = [](char c) { return c == '\\' || c == '/'; };
        char drive = 0;
        if (name.size() >= 2 && name[1] == ':') {
            drive = name[0];
        } else if (name.size() >= 2 && isSlash(name[0]) && isSlash(name[1])) {
            return false;
        } else {
            drive = currentDrive();
        }
        if (drive >= 'a' && drive <= 'z') {
            drive = static_cast<char>(drive - 'a' + 'A');
        }
        if (drive < 'A' || drive > 'Z') {
            return false;
        }
        std::optional<bool>& local = localByDrive_[drive - 'A'];
        if (!local) {
            const wchar_t root[] = {static_cast<wchar_t>(drive), L':', L'\\', L'\0'};
            const UINT kind = GetDriveTypeW(root);
            local = kind == DRIVE_FIXED || kind == DRIVE_REMOVABLE || kind == DRIVE_RAMDISK;
        }
        return *local;
    }

    // The drive letter of the working directory, which the programs never change; 0 for a UNC one.
    char currentDrive()
    {
        if (!currentDrive_) {
            wchar_t directory[MAX_PATH + 1] = {};
            const DWORD length = GetCurrentDirectoryW(MAX_PATH + 1, directory);
            const bool lettered = length >= 2 && length <= MAX_PATH && directory[1] == L':' && directory[0] < 0x80;
            currentDrive_ = lettered ? static_cast<char>(directory[0]) : 0;
        }
        return *currentDrive_;
    }

    // Unbuffered reads come in whole sectors at sector-aligned offsets into sector-aligned memory; pieces are
    // page-aligned and whole pages, which suits every volume whose sector is no larger than a page.
    bool sectorFitsPages(HANDLE file, const std::wstring& name)
    {
        const DWORD sector = sectorSizeOf(file, name);
        return sector != 0 && memoryPageSize() % sector == 0;
    }

    // 0 where it cannot be found.
    DWORD sectorSizeOf(HANDLE file, const std::wstring& name)
    {
        FILE_STORAGE_INFO storage{};
        if (storageInfoOffered_) {
            if (GetFileInformationByHandleEx(file, FileStorageInfo, &storage, sizeof storage)) {
                return std::max(storage.LogicalBytesPerSector, storage.PhysicalBytesPerSectorForPerformance);
            }
            // Asked once: wine, which lacks it, says so on standard error every time.
            const DWORD refusal = GetLastError();
            storageInfoOffered_ = refusal != ERROR_CALL_NOT_IMPLEMENTED && refusal != ERROR_INVALID_PARAMETER;
        }
        // Before Windows 8, and under wine, which lack FileStorageInfo: the volume's, asked of its root once.
        root_.resize(std::max<std::size_t>(name.size() + 2, MAX_PATH + 1));
        if (!GetVolumePathNameW(name.c_str(), root_.data(), static_cast<DWORD>(root_.size()))) {
            return 0;
        }
        const std::wstring_view root(root_.data());
        for (const auto& [known, sector] : sectorByVolume_) {
            if (known == root) {
                return sector;
            }
        }
        DWORD sectorsPerCluster = 0;
        DWORD sector = 0;
        DWORD freeClusters = 0;
        DWORD clusters = 0;
        if (!GetDiskFreeSpaceW(root_.data(), &sectorsPerCluster, &sector, &freeClusters, &clusters)) {
            return 0;
        }
        sectorByVolume_.emplace_back(std::wstring(root), sector);
        return sector;
    }

    std::vector<Slot> slots_;
    // Slots whose first read is in flight, oldest first.
    std::vector<std::uint32_t> inFlight_;
    // Events that came without a wait, handed out at the next collect.
    std::vector<Event> events_;
    // The name of the file being started, and its wide form.
    std::string name_;
    std::wstring wideName_;
    bool storageInfoOffered_ = true;
    std::optional<bool> localByDrive_[26];
    std::optional<char> currentDrive_;
    std::vector<wchar_t> root_;
    // By the root of the volume, where the file's own storage information is not to be had.
    std::vector<std::pair<std::wstring, DWORD>> sectorByVolume_;
};

// Prepares nothing one file at a time (the default): its reads bypass the system's file cache, so there is no
// cache to warm ahead of a file's turn; the gain is in many reads in flight at once, which the ring gives.
class Win32FileSource final : public FileSource {
public:
    std::unique_ptr<FileRing> openRing(std::size_t depth) override { return std::make_unique<Win32FileRing>(depth); }

    OpenOutcome openSequential(const std::string& name) override
    {
        if (!wideName(name, wideName_)) {
            return {.failure = std::errc::no_such_file_or_directory};
        }
        HANDLE handle = openUnbuffered(wideName_, 0);
        if (handle == INVALID_HANDLE_VALUE) {
            return {.failure = openFailureFor(wideName_, runtimeErrorFor(GetLastError()))};
        }
        OwnedHandle owned(handle);
        const std::optional<std::uint64_t> size = sizeOf(handle);
        return {.file = std::make_unique<Win32SequentialFile>(std::move(owned), false, 0, size)};
    }

private:
    // Kept for every name opened (by the reader's thread alone), so that an open allocates nothing for it.
    std::wstring wideName_;
};

class CryptoApiHashObject final : public HashObject {
public:
    explicit CryptoApiHashObject(HCRYPTHASH hash) : hash_(hash) {}
    CryptoApiHashObject(const CryptoApiHashObject&) = delete;
    CryptoApiHashObject& operator=(const CryptoApiHashObject&) = delete;
    ~CryptoApiHashObject() override { CryptDestroyHash(hash_); }

    bool append(const std::byte* data, std::size_t byteCount) override
    {
        while (byteCount > 0) {
            DWORD piece = static_cast<DWORD>(std::min(byteCount, LargestPiece));
            if (!CryptHashData(hash_, reinterpret_cast<const BYTE*>(data), piece, 0)) {
                return false;
            }
            data += piece;
            byteCount -= piece;
        }
        return true;
    }

    bool finish(std::uint8_t* digest, std::size_t length) override
    {
        DWORD written = static_cast<DWORD>(length);
        return CryptGetHashParam(hash_, HP_HASHVAL, digest, &written, 0) && written == length;
    }

private:
    HCRYPTHASH hash_;
};

class CryptoApiHashProvider final : public HashProvider {
public:
    CryptoApiHashProvider(HCRYPTPROV provider, ALG_ID algorithm) : provider_(provider), algorithm_(algorithm) {}
    CryptoApiHashProvider(const CryptoApiHashProvider&) = delete;
    CryptoApiHashProvider& operator=(const CryptoApiHashProvider&) = delete;
    // Every hash object of this provider is destroyed before it: they live only while one file is hashed.
    ~CryptoApiHashProvider() override { CryptReleaseContext(provider_, 0); }

    std::unique_ptr<HashObject> createHash() override
    {
        HCRYPTHASH hash = 0;
        if (!CryptCreateHash(provider_, algorithm_, 0, 0, &hash)) {
            return nullptr;
        }
        return std::make_unique<CryptoApiHashObject>(hash);
    }

private:
    HCRYPTPROV provider_;
    ALG_ID algorithm_;
};

class CryptoApiHashService final : public HashService {
public:
    std::unique_ptr<HashProvider> acquireProvider(HashAlgorithm algorithm) override
    {
        HCRYPTPROV provider = 0;
        if (!CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
            return nullptr;
        }
        return std::make_unique<CryptoApiHashProvider>(provider, static_cast<ALG_ID>(algorithm));
    }
};

static_assert(static_cast<ALG_ID>(HashAlgorithm::Sha1) == CALG_SHA1);
static_assert(static_cast<ALG_ID>(HashAlgorithm::Md5) == CALG_MD5);

}  // namespace

FileSource& systemFileSource()
{
    static Win32FileSource source;
    return source;
}

TextInput openTextInput(const std::string& name)
{
    std::wstring wide;
    if (!wideName(name, wide)) {
        return {.failure = std::errc::no_such_file_or_directory};
    }
    std::FILE* stream = _wfopen(wide.c_str(), L"rb");
    if (stream == nullptr) {
        return {.failure = openFailureFor(wide, std::errc{errno})};
    }
    return {.stream = stream};
}

std::FILE* standardInputBytes()
{
    _setmode(_fileno(stdin), _O_BINARY);
    return stdin;
}

TextFileRules textFileRules()
{
    return {.carriageReturnLineFeedIsLineFeed = true, .controlZEndsText = true};
}

namespace {

// Splits the command line as the C runtime does: the program's name ends at the closing quote when it begins with
// one, else at the first blank; every later argument ends at a blank outside quotes. 2n backslashes before a quote
// stand for n and the quote opens or closes a quoted part, 2n + 1 for n and a quote; "" inside quotes is one
// quote; other backslashes are themselves.
std::vector<std::wstring> splitCommandLine(const wchar_t* line)
{
    std::vector<std::wstring> arguments;
    const auto isBlank = [](wchar_t character) { return character == L' ' || character == L'\t'; };
    std::wstring argument;
    const wchar_t* at = line;
    if (*at == L'"') {
        for (++at; *at != L'\0' && *at != L'"'; ++at) {
            argument.push_back(*at);
        }
        if (*at == L'"') {
            ++at;
        }
    } else {
        for (; *at != L'\0' && !isBlank(*at); ++at) {
            argument.push_back(*at);
        }
    }
    arguments.push_back(argument);
    for (;;) {
        while (isBlank(*at)) {
            ++at;
        }
        if (*at == L'\0') {
            return arguments;
        }
        argument.clear();
        bool quoted = false;
        for (;;) {
            std::size_t backslashes = 0;
            for (; *at == L'\\'; ++at) {
                ++backslashes;
            }
            if (*at == L'"') {
                argument.append(backslashes / 2, L'\\');
                if (backslashes % 2 == 1) {
                    argument.push_back(L'"');
                } else if (quoted && at[1] == L'"') {
                    argument.push_back(L'"');
                    ++at;
                } else {
                    quoted = !quoted;
                }
                ++at;
                continue;
            }
            argument.append(backslashes, L'\\');
            if (*at == L'\0' || (!quoted && isBlank(*at))) {
                break;
            }
            argument.push_back(*at);
            ++at;
        }
        arguments.push_back(argument);
    }
}

}  // namespace

std::vector<std::string> commandLineArguments(int, char**)
{
    // The narrow arguments are the wide ones turned into the process's code page, where characters it lacks
    // become look-alikes ("best fit") that may name another file: they are never used.
    std::vector<std::string> arguments;
    for (const std::wstring& argument : splitCommandLine(GetCommandLineW())) {
        arguments.push_back(utf8FromWide(argument));
    }
    return arguments;
}

HashService& systemHashService()
{
    static CryptoApiHashService service;
    return service;
}

namespace {

unsigned __stdcall runWorkerBody(void* body)
{
    (*static_cast<std::function<void()>*>(body))();
    return 0;
}

}  // namespace

WorkerThread startWorkerThread(std::function<void()> body)
{
    WorkerThread thread;
    thread.body_ = std::make_unique<std::function<void()>>(std::move(body));
    // The size reserved, not committed: pages are committed as the stack grows, as for the image's default.
    std::uintptr_t started = _beginthreadex(nullptr, static_cast<unsigned>(WorkerThreadStackBytes), runWorkerBody,
                                            thread.body_.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (started == 0) {
        return {};
    }
    thread.handle_ = started;
    return thread;
}

void WorkerThread::waitAndRelease(std::uintptr_t handle)
{
    WaitForSingleObject(reinterpret_cast<HANDLE>(handle), INFINITE);
    CloseHandle(reinterpret_cast<HANDLE>(handle));
}

std::size_t usableProcessorCount()
{
    // The process's affinity within its processor group; a process runs in one group unless it asks for more.
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    std::size_t count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) != 0) {
        for (; processMask != 0; processMask &= processMask - 1) {
            ++count;
        }
    }
    if (count == 0) {
        count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    }
    return count > 0 ? count : 1;
}

namespace {

HANDLE handleOf(StandardStream stream)
{
    return GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

}  // namespace

bool isTerminal(StandardStream stream)
{
    // _isatty() is true for any character device, the null device included; only a console answers
    // GetConsoleMode(). Its mode is only read: switching on virtual-terminal processing would change how the
    // bytes written are shown.
    DWORD mode = 0;
    return GetConsoleMode(handleOf(stream), &mode) != 0;
}

bool standardStreamsShareTerminal()
{
    // A process has at most one console, so two console handles are the same one.
    return isTerminal(StandardStream::Output) && isTerminal(StandardStream::Error);
}

int standardErrorColumns()
{
    // Lines wrap at the width of the screen buffer, which may be wider than the window shows.
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(handleOf(StandardStream::Error), &info)) {
        return 0;
    }
    return info.dwSize.X;
}

void setStandardOutputBinary()
{
    _setmode(_fileno(stdout), _O_BINARY);
}

namespace {

std::atomic<bool> consoleOutputFailed{false};

// Characters of text given to the console at a time, on the stack: a message written when memory has run out
// must not need any.
constexpr int ConsolePiece = 1024;

bool writeConsoleUnits(HANDLE console, const wchar_t* units, DWORD count)
{
    while (count > 0) {
        DWORD written = 0;
        if (!WriteConsoleW(console, units, count, &written, nullptr) || written == 0) {
            return false;
        }
        units += written;
        count -= written;
    }
    return true;
}

// Where the next piece of `text` may end, at most `limit` bytes on, without cutting a character in two: a UTF-8
// sequence, or a lead byte and its trail in a code page of two-byte characters.
std::size_t pieceEnd(std::string_view text, std::size_t start, std::size_t limit, UINT page)
{
    std::size_t end = start;
    while (end < text.size() && end - start < limit) {
        std::size_t length = 1;
        if (page == CP_UTF8) {
            length = std::max<std::size_t>(1, utf8SequenceLength(text.substr(end)));
        } else if (IsDBCSLeadByteEx(page, static_cast<BYTE>(text[end])) && end + 1 < text.size()) {
            length = 2;
        }
        if (end + length - start > limit && end > start) {
            break;
        }
        end += length;
    }
    return end;
}

// The console shows characters, not bytes: the text is turned into UTF-16 (from UTF-8, or the system's ANSI code
// page where it is not UTF-8, as the name it shows was read), a line feed ending a line as the C runtime's text
// mode ended it before, with a carriage return.
bool writeConsole(HANDLE console, std::string_view text)
{
    const UINT systemPage = systemAnsiCodePage();
    const UINT page = isUtf8(text) || systemPage == 0 ? CP_UTF8 : systemPage;
    wchar_t units[ConsolePiece];
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t lineEnd = std::min(text.find('\n', start), text.size());
        while (start < lineEnd) {
            const std::size_t end = pieceEnd(text.substr(0, lineEnd), start, ConsolePiece / 2, page);
            const int count = MultiByteToWideChar(page, 0, text.data() + start, static_cast<int>(end - start), units,
                                                  ConsolePiece);
            if (count <= 0 || !writeConsoleUnits(console, units, static_cast<DWORD>(count))) {
                return false;
            }
            start = end;
        }
        if (lineEnd < text.size()) {
            if (!writeConsoleUnits(console, L"\r\n", 2)) {
                return false;
            }
            start = lineEnd + 1;
        }
    }
    return true;
}

}  // namespace

bool writeStandardStream(StandardStream stream, std::string_view text)
{
    static const bool onConsole[] = {isTerminal(StandardStream::Output), isTerminal(StandardStream::Error)};
    std::FILE* file = stream == StandardStream::Output ? stdout : stderr;
    if (!onConsole[stream == StandardStream::Output ? 0 : 1]) {
        return std::fwrite(text.data(), 1, text.size(), file) == text.size();
    }
    std::fflush(file);
    if (!writeConsole(handleOf(stream), text)) {
        if (stream == StandardStream::Output) {
            consoleOutputFailed = true;
        }
        return false;
    }
    return true;
}

bool flushStandardOutput()
{
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 && !consoleOutputFailed;
}

}  // namespace platform
