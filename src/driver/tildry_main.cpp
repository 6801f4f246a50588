// tildry: MD5 digests of files.
#include "driver/Program.h"

int main(int argumentCount, char** arguments)
{
    return runProgram(Md5Profile, argumentCount, arguments);
}
