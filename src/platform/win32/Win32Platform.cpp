// The Win32 backend of the platform layer: unbuffered file reads, VirtualAlloc regions, CryptoAPI hashing.
#include "platform/FileNames.h"
#include "platform/Platform.h"

#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <stdio.h>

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

namespace {

// ReadFile and CryptHashData count in DWORDs; larger spans go in pieces of this size, a multiple of any
// sector size.
constexpr std::size_t LargestPiece = std::size_t{1} << 30;

class Win32SequentialFile final : public SequentialFile {
public:
    explicit Win32SequentialFile(HANDLE handle) : handle_(handle) {}
    Win32SequentialFile(const Win32SequentialFile&) = delete;
    Win32SequentialFile& operator=(const Win32SequentialFile&) = delete;
    ~Win32SequentialFile() override { CloseHandle(handle_); }

    ReadOutcome readChunk(std::byte* chunk, std::size_t capacity) override
    {
        std::size_t filled = 0;
        while (filled < capacity) {
            DWORD wanted = static_cast<DWORD>(std::min(capacity - filled, LargestPiece));
            DWORD count = 0;
            if (!ReadFile(handle_, chunk + filled, wanted, &count, nullptr)) {
                return {.failed = true, .byteCount = 0};
            }
            filled += count;
            // Unbuffered reads fall short only at the end of the file, and a further read from that
            // unaligned position would be refused rather than return 0; so a short read that reached the end
            // finishes the chunk.
            if (count == 0 || (count < wanted && atEndOfFile())) {
                break;
            }
        }
        return {.failed = false, .byteCount = filled};
    }

private:
    bool atEndOfFile() const
    {
        LARGE_INTEGER size;
        LARGE_INTEGER position;
        LARGE_INTEGER noMove{};
        if (!GetFileSizeEx(handle_, &size) || !SetFilePointerEx(handle_, noMove, &position, FILE_CURRENT)) {
            return true;
        }
        return position.QuadPart >= size.QuadPart;
    }

    HANDLE handle_;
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
std::errc openFailureFor(const std::string& name, std::errc failure)
{
    if (failure == std::errc::permission_denied) {
        const DWORD attributes = GetFileAttributesA(name.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return std::errc::is_a_directory;
        }
    }
    return failure;
}

// Prepares nothing ahead (the default): its reads bypass the system's file cache, so there is no cache to
// warm ahead of a file's turn, and a file held open ahead would also lock it against writers for longer.
class Win32FileSource final : public FileSource {
public:
    OpenOutcome openSequential(const std::string& name) override
    {
        if (!systemCanTakeName(name)) {
            return {.failure = std::errc::no_such_file_or_directory};
        }
        // Without FILE_FLAG_BACKUP_SEMANTICS a directory is refused here, as it must be.
        HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_NO_BUFFERING, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return {.failure = openFailureFor(name, runtimeErrorFor(GetLastError()))};
        }
        return {.file = std::make_unique<Win32SequentialFile>(handle)};
    }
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
    std::FILE* stream = std::fopen(name.c_str(), "r");
    if (stream == nullptr) {
        return {.failure = openFailureFor(name, std::errc{errno})};
    }
    return {.stream = stream};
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
    // A stack size of 0 takes the default of the program's image, 1 MiB.
    std::uintptr_t started = _beginthreadex(nullptr, 0, runWorkerBody, thread.body_.get(), 0, nullptr);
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

void napBriefly(std::chrono::microseconds)
{
    // Sleep() rounds up to the timer tick, 1 to 15.6 ms: a "brief" nap would hold the pipeline up far longer
    // than the hand-offs it saves.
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

}  // namespace platform
