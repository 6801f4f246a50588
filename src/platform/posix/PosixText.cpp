// The POSIX side of text in and out: the command line, list and checksum files and the standard streams, all bytes
// as they are.
#include "platform/Platform.h"

#include <cstdio>

namespace platform {

std::vector<std::string> commandLineArguments(int argumentCount, char** arguments)
{
    return std::vector<std::string>(arguments, arguments + argumentCount);
}

std::FILE* standardInputBytes()
{
    return stdin;
}

TextFileRules textFileRules()
{
    return {};
}

bool writeStandardStream(StandardStream stream, std::string_view text)
{
    std::FILE* file = stream == StandardStream::Output ? stdout : stderr;
    return std::fwrite(text.data(), 1, text.size(), file) == text.size();
}

bool flushStandardOutput()
{
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

}  // namespace platform
