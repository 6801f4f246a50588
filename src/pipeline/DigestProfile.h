// The compile-time constants that tell the two programs apart: name, algorithm and the lengths that follow.
#pragma once

#include "platform/Platform.h"

#include <cstddef>
#include <string_view>

// The longest digest of any profile; records reserve this much and use `digestLength` of it.
inline constexpr std::size_t MaxDigestLength = 20;

struct DigestProfile {
    std::string_view toolName;
    platform::HashAlgorithm algorithmId;
    std::size_t digestLength;
    std::string_view algorithmLabel;
    // The algorithm's name as messages give it.
    std::string_view algorithmName;

    constexpr std::size_t hexLength() const { return 2 * digestLength; }
    constexpr std::size_t minChecksumLine() const { return hexLength() + 2; }
    constexpr std::size_t checksumLineBuffer() const { return hexLength() + 265; }
};

inline constexpr DigestProfile Sha1Profile{"corvane", platform::HashAlgorithm::Sha1, 20, "SHA1", "SHA-1"};
inline constexpr DigestProfile Md5Profile{"tildry", platform::HashAlgorithm::Md5, 16, "MD5", "MD5"};

static_assert(Sha1Profile.digestLength <= MaxDigestLength && Md5Profile.digestLength <= MaxDigestLength);
