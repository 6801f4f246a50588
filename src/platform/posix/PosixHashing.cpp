// The POSIX hash service: OpenSSL's libcrypto, one fetched algorithm per provider.
#include "platform/Platform.h"

#include <cstring>
#include <openssl/evp.h>

namespace platform {

namespace {

// Computes SHA-1 and MD5 digests through libcrypto's EVP interface. The service fetches an
// algorithm by name and hands it to a provider, which owns it and starts a fresh context for each
// hash object. A hash object feeds data into its context until finish takes the digest; after
// that, restart must come before more data is appended. Failures in libcrypto come back as null or
// false.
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
        // libcrypto writes the digest at its full size whatever `length` says, so it lands first
        // in a buffer that fits every algorithm. Asking for 16 bytes of a 20-byte SHA-1 digest
        // thus returns false and leaves `digest` untouched.
        unsigned char full[EVP_MAX_MD_SIZE];
        unsigned int fullLength = 0;
        if (EVP_DigestFinal_ex(context_, full, &fullLength) != 1 || fullLength != length) {
            return false;
        }
        std::memcpy(digest, full, length);
        return true;
    }

    // The context keeps its algorithm and its state's memory.
    bool restart() override { return EVP_DigestInit_ex2(context_, nullptr, nullptr) == 1; }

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
            // No hash object owns the context yet, so a failed start has to free it here.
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
        // Every value other than Sha1 selects MD5.
        const char* algorithmName = algorithm == HashAlgorithm::Sha1 ? "SHA1" : "MD5";
        EVP_MD* fetched = EVP_MD_fetch(nullptr, algorithmName, nullptr);
        if (fetched == nullptr) {
            return nullptr;
        }
        return std::make_unique<LibcryptoHashProvider>(fetched);
    }
};

}  // namespace

HashService& systemHashService()
{
    static LibcryptoHashService service;
    return service;
}

}  // namespace platform
