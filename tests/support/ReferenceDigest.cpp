// The reference digests, through libcrypto's EVP interface.
#include "ReferenceDigest.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace {

const EVP_MD* digestOf(platform::HashAlgorithm algorithm)
{
    // Any algorithm other than Sha1 is taken as MD5.
    return algorithm == platform::HashAlgorithm::Sha1 ? EVP_sha1() : EVP_md5();
}

EVP_MD_CTX* contextOf(void* context)
{
    return static_cast<EVP_MD_CTX*>(context);
}

}  // namespace

ReferenceDigest::ReferenceDigest(platform::HashAlgorithm algorithm) : context_(EVP_MD_CTX_new()), algorithm_(algorithm)
{
    // Allocation is checked first, so that the initialisation never gets a null context. A failure
    // ends the test program, since no digest could be compared.
    if (context_ == nullptr || EVP_DigestInit_ex(contextOf(context_), digestOf(algorithm_), nullptr) != 1) {
        std::abort();
    }
}

ReferenceDigest::~ReferenceDigest()
{
    EVP_MD_CTX_free(contextOf(context_));
}

void ReferenceDigest::append(const std::byte* data, std::size_t count)
{
    if (EVP_DigestUpdate(contextOf(context_), data, count) != 1) {
        std::abort();
    }
}

std::vector<std::uint8_t> ReferenceDigest::finish()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finalising closes the computation, so the context must be initialised again before it can
    // take more data. `length` receives the bytes written, 20 for SHA-1 and 16 for MD5.
    if (EVP_DigestFinal_ex(contextOf(context_), digest, &length) != 1 ||
        EVP_DigestInit_ex(contextOf(context_), digestOf(algorithm_), nullptr) != 1) {
        std::abort();
    }
    return std::vector<std::uint8_t>(digest, digest + length);
}
