// Reproducible random content for test files: the same size and seed give the same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

std::vector<std::byte> randomBytes(std::size_t size, unsigned seed);

// The same bytes as a string, for tests that compare text-like content.
std::string randomString(std::size_t size, unsigned seed);

// Writes `content` to the file `name`, replacing what it held.
void writeFile(const std::string& name, const std::vector<std::byte>& content);
