// The Windows command line as the programs take it, against the C runtime's own split of it (wine in the Windows
// leg): each command line of a table is given to a child process, which compares the two; exits non-zero when any
// differs.
#include "platform/Platform.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

extern "C" int __wgetmainargs(int* count, wchar_t*** arguments, wchar_t*** environment, int expandWildcards,
                              void* startInfo);

namespace {

std::string utf8Of(const wchar_t* wide)
{
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length > 0 ? length - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), length, nullptr, nullptr);
    return text;
}

// The child's side: the programs' arguments must be the C runtime's, turned into UTF-8.
int compareOwnArguments(int count, char** narrow)
{
    int wideCount = 0;
    wchar_t** wide = nullptr;
    wchar_t** environment = nullptr;
    int startInfo = 0;
    __wgetmainargs(&wideCount, &wide, &environment, 0, &startInfo);
    const std::vector<std::string> taken = platform::commandLineArguments(count, narrow);
    bool same = taken.size() == static_cast<std::size_t>(wideCount);
    for (int index = 0; same && index < wideCount; ++index) {
        same = taken[static_cast<std::size_t>(index)] == utf8Of(wide[index]);
    }
    if (!same) {
        std::printf("    the runtime's:");
        for (int index = 0; index < wideCount; ++index) {
            std::printf(" [%s]", utf8Of(wide[index]).c_str());
        }
        std::printf("\n    taken:        ");
        for (const std::string& argument : taken) {
            std::printf(" [%s]", argument.c_str());
        }
        std::printf("\n");
    }
    std::fflush(stdout);
    return same ? 0 : 1;
}

// What follows the program's own name on each command line given to the child.
const std::vector<std::wstring> CommandLines = {
    L"plain words",
    L"  blanks\tand\t tabs  ",
    L"\"quoted words\" \"\" empty",
    L"a\\b c\\\\d \\e\\",
    L"\\\"quote \\\\\"half quoted\" \\\\\\\"three",
    L"\"a\"\"b\" \"c\"\"\"d e\"",
    L"in\"side\"out \"end",
    L"\uff41.txt \u03a9mega\u00a0\u00fc.bin \u6d4b\u8bd5 \U0001F600 caf\u00e9",
    L"-c \"C:\\Program Files\\sums.sha1\" trailing\\\\",
};

int runChildren()
{
    wchar_t program[MAX_PATH + 1] = {};
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    int failed = 0;
    std::vector<std::wstring> lines;
    for (const std::wstring& rest : CommandLines) {
        lines.push_back(L"\"" + std::wstring(program) + L"\" --compare " + rest);
    }
    // The program's own name, unquoted and quoted with blanks after it.
    lines.push_back(L"name-only --compare x");
    for (std::wstring& line : lines) {
        STARTUPINFOW start{};
        start.cb = sizeof start;
        PROCESS_INFORMATION child{};
        if (!CreateProcessW(program, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child)) {
            std::printf("FAILED starting a child for %s\n", utf8Of(line.c_str()).c_str());
            ++failed;
            continue;
        }
        DWORD status = 1;
        if (WaitForSingleObject(child.hProcess, 30000) != WAIT_OBJECT_0) {
            TerminateProcess(child.hProcess, 1);
        }
        GetExitCodeProcess(child.hProcess, &status);
        CloseHandle(child.hProcess);
        CloseHandle(child.hThread);
        std::printf("%s %s\n", status == 0 ? "ok    " : "FAILED", utf8Of(line.c_str()).c_str());
        failed += status == 0 ? 0 : 1;
    }
    std::printf("win32 command line: %d passed, %d failed\n", static_cast<int>(lines.size()) - failed, failed);
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int count, char** arguments)
{
    std::fflush(stdout);
    const std::vector<std::string> taken = platform::commandLineArguments(count, arguments);
    if (taken.size() > 1 && taken[1] == "--compare") {
        return compareOwnArguments(count, arguments);
    }
    return runChildren();
}
