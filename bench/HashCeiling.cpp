// Measures how fast the hash service digests data already in memory: the ceiling for any file's digest rate.
#include "platform/Platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t BufferSize = 2 * 1024 * 1024;

std::vector<std::byte> patternBuffer()
{
    std::vector<std::byte> buffer(BufferSize);
    for (std::size_t index = 0; index < buffer.size(); ++index) {
        buffer[index] = static_cast<std::byte>(index * 131 + 7);
    }
    return buffer;
}

// Digests `totalBytes` of `buffer` fed 2 MiB at a time; false on failure.
bool digestRepeatedly(platform::HashProvider& provider, platform::HashAlgorithm algorithm,
                      const std::vector<std::byte>& buffer, std::size_t totalBytes)
{
    std::unique_ptr<platform::HashObject> hash = provider.createHash();
    for (std::size_t done = 0; hash && done < totalBytes; done += BufferSize) {
        if (!hash->append(buffer.data(), BufferSize)) {
            return false;
        }
    }
    std::uint8_t digest[20];
    return hash && hash->finish(digest, algorithm == platform::HashAlgorithm::Sha1 ? 20 : 16);
}

// Seconds for `threads` threads, each with a provider and a buffer of its own, to digest `totalBytes` each at
// the same time, or a negative value on failure. One thread runs on the calling thread, none started.
double secondsToDigest(platform::HashAlgorithm algorithm, std::size_t totalBytes, unsigned threads)
{
    std::vector<std::unique_ptr<platform::HashProvider>> providers;
    std::vector<std::vector<std::byte>> buffers;
    for (unsigned index = 0; index < threads; ++index) {
        providers.push_back(platform::systemHashService().acquireProvider(algorithm));
        if (!providers.back()) {
            return -1;
        }
        buffers.push_back(patternBuffer());
    }
    std::vector<char> succeeded(threads, 0);
    auto work = [&](unsigned index) {
        succeeded[index] = digestRepeatedly(*providers[index], algorithm, buffers[index], totalBytes);
    };
    const auto start = std::chrono::steady_clock::now();
    if (threads == 1) {
        work(0);
    } else {
        std::vector<std::thread> workers;
        for (unsigned index = 0; index < threads; ++index) {
            workers.emplace_back(work, index);
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const char done : succeeded) {
        if (!done) {
            return -1;
        }
    }
    return seconds;
}

}  // namespace

// `hash_ceiling [MEGABYTES [THREADS [ALGORITHM]]]` prints one line per algorithm (each, or the one named): its
// name, the bytes digested over all threads and the seconds it took.
int main(int argumentCount, char** arguments)
{
    const std::size_t megabytes = argumentCount > 1 ? std::strtoul(arguments[1], nullptr, 10) : 1024;
    const unsigned long threads = argumentCount > 2 ? std::strtoul(arguments[2], nullptr, 10) : 1;
    if (threads == 0 || threads > 1024) {
        std::fprintf(stderr, "hash_ceiling: THREADS must be between 1 and 1024\n");
        return 2;
    }
    const std::size_t totalBytes = (megabytes * 1024 * 1024 + BufferSize - 1) / BufferSize * BufferSize;
    const struct {
        const char* name;
        platform::HashAlgorithm algorithm;
    } algorithms[] = {{"sha1", platform::HashAlgorithm::Sha1}, {"md5", platform::HashAlgorithm::Md5}};
    const char* only = argumentCount > 3 ? arguments[3] : nullptr;
    for (const auto& entry : algorithms) {
        if (only != nullptr && std::strcmp(only, entry.name) != 0) {
            continue;
        }
        const double seconds = secondsToDigest(entry.algorithm, totalBytes, static_cast<unsigned>(threads));
        if (seconds < 0) {
            std::fprintf(stderr, "hash_ceiling: the hash service failed for %s\n", entry.name);
            return 1;
        }
        std::printf("%s %zu %.6f\n", entry.name, totalBytes * threads, seconds);
    }
    return 0;
}
