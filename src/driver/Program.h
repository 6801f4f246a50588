// The entry point shared by both programs: command line, run sequence, exit status.
#pragma once

#include "pipeline/DigestProfile.h"

// Runs one program with the given profile and returns its process exit status.
int runProgram(const DigestProfile& profile, int argumentCount, char** arguments);
