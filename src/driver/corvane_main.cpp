// corvane: SHA-1 digests of files.
#include "driver/Program.h"

int main(int argumentCount, char** arguments)
{
    return runProgram(Sha1Profile, argumentCount, arguments);
}
