// Measures how fast the hash service digests data already in memory: the ceiling for any file's digest rate.
#include "platform/Platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr std::size_t BufferSize = 2 * 1024 * 1024;

// Seconds to digest `totalBytes` of a 2 MiB buffer fed 2 MiB at a time, or a negative value on failure.
double secondsToDigest(platform::HashAlgorithm algorithm, std::size_t totalBytes)
{
    std::vector<std::byte> buffer(BufferSize);
    for (std::size_t index = 0; index < buffer.size(); ++index) {
        buffer[index] = static_cast<std::byte>(index * 131 + 7);
    }
    std::unique_ptr<platform::HashProvider> provider = platform::systemHashService().acquireProvider(algorithm);
    if (!provider) {
        return -1;
    }
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<platform::HashObject> hash = provider->createHash();
    for (std::size_t done = 0; hash && done < totalBytes; done += BufferSize) {
        if (!hash->append(buffer.data(), BufferSize)) {
            return -1;
        }
    }
    std::uint8_t digest[20];
    if (!hash || !hash->finish(digest, algorithm == platform::HashAlgorithm::Sha1 ? 20 : 16)) {
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Prints one line per algorithm: its name, the bytes digested and the seconds it took.
int main(int argumentCount, char** arguments)
{
    const std::size_t megabytes = argumentCount > 1 ? std::strtoul(arguments[1], nullptr, 10) : 1024;
    const std::size_t totalBytes = (megabytes * 1024 * 1024 + BufferSize - 1) / BufferSize * BufferSize;
    const struct {
        const char* name;
        platform::HashAlgorithm algorithm;
    } algorithms[] = {{"sha1", platform::HashAlgorithm::Sha1}, {"md5", platform::HashAlgorithm::Md5}};
    for (const auto& entry : algorithms) {
        const double seconds = secondsToDigest(entry.algorithm, totalBytes);
        if (seconds < 0) {
            std::fprintf(stderr, "hash_ceiling: the hash service failed for %s\n", entry.name);
            return 1;
        }
        std::printf("%s %zu %.6f\n", entry.name, totalBytes, seconds);
    }
    return 0;
}
