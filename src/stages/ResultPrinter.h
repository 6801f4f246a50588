// The main thread's loop once the workers run: prints one line per finished file and the verification summary.
#pragma once

#include "pipeline/DigestProfile.h"
#include "pipeline/ExitStatus.h"
#include "pipeline/WorkQueues.h"

// Takes every result up to the end marker, prints it to standard output (digest and verdict lines) or
// standard error (failures outside verification), and releases its record. A run that verified anything
// ends with the summary warnings. The status says whether any file failed to open or read, or mismatched;
// whether standard output could be written is the caller's to check.
ExitStatus printResults(WorkQueues& queues, const DigestProfile& profile);
