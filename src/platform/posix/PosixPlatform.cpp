// The POSIX backend of the platform layer: direct file reads, mmap regions, libcrypto hashing.
#include "platform/Platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

void MemoryRegion::releaseRegion(std::byte* base, std::size_t size)
{
    if (base != nullptr) {
        munmap(base, size);
    }
}

MemoryRegion commitRegion(std::size_t bytes)
{
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        return {};
    }
    return MemoryRegion(static_cast<std::byte*>(base), bytes);
}

namespace {

class PosixSequentialFile final : public SequentialFile {
public:
    PosixSequentialFile(int descriptor, bool direct) : descriptor_(descriptor), direct_(direct) {}
    PosixSequentialFile(const PosixSequentialFile&) = delete;
    PosixSequentialFile& operator=(const PosixSequentialFile&) = delete;
    ~PosixSequentialFile() override { close(descriptor_); }

    ReadOutcome readChunk(std::byte* chunk, std::size_t capacity) override
    {
        std::size_t filled = 0;
        while (filled < capacity) {
            ssize_t count = read(descriptor_, chunk + filled, capacity - filled);
            if (count > 0) {
                filled += static_cast<std::size_t>(count);
                continue;
            }
            if (count == 0) {
                break;
            }
            if (errno == EINTR) {
                continue;
            }
            // Some filesystems accept O_DIRECT at open and refuse it at the first read; and after a short
            // direct read the position is no longer block-aligned. Either way the rest is read buffered.
            if (errno == EINVAL && direct_ && dropDirectMode()) {
                continue;
            }
            return {.failed = true, .byteCount = 0};
        }
        return {.failed = false, .byteCount = filled};
    }

private:
    bool dropDirectMode()
    {
        int flags = fcntl(descriptor_, F_GETFL);
        if (flags == -1 || fcntl(descriptor_, F_SETFL, flags & ~O_DIRECT) == -1) {
            return false;
        }
        direct_ = false;
        return true;
    }

    int descriptor_;
    bool direct_;
};

int openForReading(const char* name)
{
    int descriptor;
    do {
        descriptor = open(name, O_RDONLY | O_CLOEXEC);
    } while (descriptor == -1 && errno == EINTR);
    return descriptor;
}

// Direct reading is asked for only after the open, on a regular file: an open that a filesystem refuses
// for O_DIRECT would already have met a FIFO's writer, who then writes to no reader or closes before the
// plain open that follows, and that open waits for ever.
bool enableDirectReads(int descriptor)
{
    int flags = fcntl(descriptor, F_GETFL);
    return flags != -1 && fcntl(descriptor, F_SETFL, flags | O_DIRECT) == 0;
}

class PosixFileSource final : public FileSource {
public:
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
        // Filesystems without direct I/O (procfs, older tmpfs) refuse it here; those files are read buffered.
        bool direct = S_ISREG(status.st_mode) && enableDirectReads(descriptor);
        return std::make_unique<PosixSequentialFile>(descriptor, direct);
    }
};

class LibcryptoHashObject final : public HashObject {
public:
    explicit LibcryptoHashObject(EVP_MD_CTX* context) : context_(context) {}
    LibcryptoHashObject(const LibcryptoHashObject&) = delete;
    LibcryptoHashObject& operator=(const LibcryptoHashObject&) = delete;
    ~LibcryptoHashObject() override { EVP_MD_CTX_free(context_); }

    bool append(const std::byte* data, std::size_t byteCount) override
    {
        return EVP_DigestUpdate(context_, data, byteCount) == 1;
    }

    bool finish(std::uint8_t* digest, std::size_t length) override
    {
        unsigned char full[EVP_MAX_MD_SIZE];
        unsigned int fullLength = 0;
        if (EVP_DigestFinal_ex(context_, full, &fullLength) != 1 || fullLength != length) {
            return false;
        }
        std::memcpy(digest, full, length);
        return true;
    }

private:
    EVP_MD_CTX* context_;
};

class LibcryptoHashProvider final : public HashProvider {
public:
    explicit LibcryptoHashProvider(EVP_MD* algorithm) : algorithm_(algorithm) {}
    LibcryptoHashProvider(const LibcryptoHashProvider&) = delete;
    LibcryptoHashProvider& operator=(const LibcryptoHashProvider&) = delete;
    ~LibcryptoHashProvider() override { EVP_MD_free(algorithm_); }

    std::unique_ptr<HashObject> createHash() override
    {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        if (context == nullptr) {
            return nullptr;
        }
        if (EVP_DigestInit_ex2(context, algorithm_, nullptr) != 1) {
            EVP_MD_CTX_free(context);
            return nullptr;
        }
        return std::make_unique<LibcryptoHashObject>(context);
    }

private:
    // Fetched once per provider, so that per-file hash objects skip the algorithm lookup.
    EVP_MD* algorithm_;
};

class LibcryptoHashService final : public HashService {
public:
    std::unique_ptr<HashProvider> acquireProvider(HashAlgorithm algorithm) override
    {
        const char* algorithmName = algorithm == HashAlgorithm::Sha1 ? "SHA1" : "MD5";
        EVP_MD* fetched = EVP_MD_fetch(nullptr, algorithmName, nullptr);
        if (fetched == nullptr) {
            return nullptr;
        }
        return std::make_unique<LibcryptoHashProvider>(fetched);
    }
};

}  // namespace

FileSource& systemFileSource()
{
    static PosixFileSource source;
    return source;
}

HashService& systemHashService()
{
    static LibcryptoHashService service;
    return service;
}

bool standardOutputIsTerminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

void setStandardOutputBinary()
{
    // POSIX streams never translate line ends.
}

}  // namespace platform
