// Digests computed straight from OpenSSL's libcrypto, independent of the programs' hash service, for tests to
// compare against.
#pragma once

#include "platform/Platform.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class ReferenceDigest {
public:
    explicit ReferenceDigest(platform::HashAlgorithm algorithm);
    ReferenceDigest(const ReferenceDigest&) = delete;
    ReferenceDigest& operator=(const ReferenceDigest&) = delete;
    ~ReferenceDigest();

    void append(const std::byte* data, std::size_t count);
    // The digest of everything appended; the object starts over empty afterwards.
    std::vector<std::uint8_t> finish();

private:
    void* context_;
    platform::HashAlgorithm algorithm_;
};
