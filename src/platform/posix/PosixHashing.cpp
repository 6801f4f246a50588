// The POSIX hash service: OpenSSL's libcrypto, through its calls for each algorithm.
#include "platform/Platform.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// The digest contexts (EVP) free and allocate their state at every restart on OpenSSL 3.0: for many small files
// that is an allocation per file, in the one arena every worker shares, which took about 5 % of the CPU of a run
// over cached small files. The calls for each algorithm keep their state in place; libcrypto still offers them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/sha.h>

namespace platform {

namespace {

template <typename Context, int (*Start)(Context*), int (*Add)(Context*, const void*, std::size_t),
          int (*End)(unsigned char*, Context*), std::size_t DigestLength>
class LibcryptoHashObject final : public HashObject {
public:
    LibcryptoHashObject() = default;
    LibcryptoHashObject(const LibcryptoHashObject&) = delete;
    LibcryptoHashObject& operator=(const LibcryptoHashObject&) = delete;

    bool start() { return Start(&context_) == 1; }

    bool append(const std::byte* data, std::size_t byteCount) override
    {
        return Add(&context_, data, byteCount) == 1;
    }

    bool finish(std::uint8_t* digest, std::size_t length) override
    {
        return length == DigestLength && End(digest, &context_) == 1;
    }

    bool restart() override { return start(); }

private:
    Context context_{};
};

using Sha1Object = LibcryptoHashObject<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final, SHA_DIGEST_LENGTH>;
using Md5Object = LibcryptoHashObject<MD5_CTX, MD5_Init, MD5_Update, MD5_Final, MD5_DIGEST_LENGTH>;

template <typename Object>
class LibcryptoHashProvider final : public HashProvider {
public:
    std::unique_ptr<HashObject> createHash() override
    {
        auto hash = std::make_unique<Object>();
        if (!hash->start()) {
            return nullptr;
        }
        return hash;
    }
};

class LibcryptoHashService final : public HashService {
public:
    std::unique_ptr<HashProvider> acquireProvider(HashAlgorithm algorithm) override
    {
        if (algorithm == HashAlgorithm::Sha1) {
            return std::make_unique<LibcryptoHashProvider<Sha1Object>>();
        }
        return std::make_unique<LibcryptoHashProvider<Md5Object>>();
    }
};

}  // namespace

HashService& systemHashService()
{
    static LibcryptoHashService service;
    return service;
}

}  // namespace platform
