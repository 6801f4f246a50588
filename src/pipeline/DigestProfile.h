// The compile-time constants that tell the two programs apart: name, algorithm and the lengths that follow.
#pragma once

#include "platform/Platform.h"

#include <cstddef>
#include <string_view>

// The longest digest of any profile; records reserve this much and use `digestLength` of it.
inline constexpr std::size_t MaxDigestLength = 20;

// The shortest checksum line that names a file, counted as read, is the digits, a name of one character and the
// line feed. Shorter lines are reported without being parsed, so a last line of the digits and a one-character
// name with no line feed is reported too. The manual page takes this number from here.
inline constexpr std::size_t ChecksumLineBeyondDigits = 2;

struct DigestProfile {
    std::string_view toolName;
    platform::HashAlgorithm algorithmId;
    std::size_t digestLength;
    std::string_view algorithmLabel;
    // The algorithm's name as messages give it.
    std::string_view algorithmName;

    constexpr std::size_t hexLength() const { return 2 * digestLength; }
    constexpr std::size_t minChecksumLine() const { return hexLength() + ChecksumLineBeyondDigits; }
    // The size the checksum reader's line buffer starts at, grown for longer lines: the digits, " *", a name of
    // 260 characters (the Windows path limit), CR LF and the terminator a C string of that line needs.
    constexpr std::size_t checksumLineBuffer() const { return hexLength() + 265; }
};

inline constexpr DigestProfile Sha1Profile{"corvane", platform::HashAlgorithm::Sha1, 20, "SHA1", "SHA-1"};
inline constexpr DigestProfile Md5Profile{"tildry", platform::HashAlgorithm::Md5, 16, "MD5", "MD5"};

static_assert(Sha1Profile.digestLength <= MaxDigestLength && Md5Profile.digestLength <= MaxDigestLength);
