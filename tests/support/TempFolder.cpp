// The per-test folder: named after the test and the process, so that tests run side by side never share one.
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

namespace {

std::string testName()
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    // The test info is null while no test runs.
    std::string name = test ? std::string(test->test_suite_name()) + "-" + test->name() : "no-test";
    for (char& character : name) {
        // Parameterised tests have slashes in their names, which would turn one folder into nested
        // ones.
        if (character == '/') {
            character = '-';
        }
    }
    return name;
}

}  // namespace

TempFolder::TempFolder(const std::filesystem::path& parent)
{
    // Tells apart several folders made by one test in one process.
    static std::atomic<int> made{0};
    path_ = parent / ("test-" + testName() + "-" + std::to_string(getpid()) + "-" + std::to_string(made++));
    // Process numbers recur, so an earlier run may have left a folder of this name.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder()
{
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::optional<std::filesystem::path> memoryFolder()
{
    const std::filesystem::path shared = "/dev/shm";
    std::error_code error;
    if (!std::filesystem::is_directory(shared, error)) {
        return std::nullopt;
    }
    return shared;
}
