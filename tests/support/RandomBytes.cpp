// Random test content from a seeded generator, and writing it to a file.
#include "RandomBytes.h"

#include <fstream>
#include <random>

std::vector<std::byte> randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::vector<std::byte> bytes(size);
    for (std::byte& value : bytes) {
        // The generator gives 32 bits a call and the cast keeps the low eight, so each byte costs
        // one call. A shorter result is therefore the beginning of a longer one from the same
        // seed.
        value = static_cast<std::byte>(generator());
    }
    return bytes;
}

std::string randomString(std::size_t size, unsigned seed)
{
    const std::vector<std::byte> bytes = randomBytes(size, seed);
    // The length is passed along because random bytes include NULs, which would otherwise end the
    // string early.
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void writeFile(const std::string& name, const std::vector<std::byte>& content)
{
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}
