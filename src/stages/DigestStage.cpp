// Hashing of chunks in file order, verdicts against expected digests.
#include "stages/DigestStage.h"

#include "pipeline/Diagnostics.h"

#include <cstring>

namespace {

FileResult finishFile(NameRecord& file, const DigestProfile& profile)
{
    FileResult result{.file = &file};
    if (!file.hashObject->finish(result.digest.data(), profile.digestLength)) {
        // Without its digest the file must never print a digest line or "OK".
        writeDiagnostic(profile, "CryptGetHashParam() failed\n");
        result = FileResult::readFailure(&file);
    } else if (file.hasExpected()) {
        result.mismatch = std::memcmp(result.digest.data(), file.expected->data(), profile.digestLength) != 0;
    }
    file.hashObject.reset();
    return result;
}

}  // namespace

void digestMain(WorkQueues& queues, ChunkPool& pool, const DigestProfile& profile, platform::HashService& hashes)
{
    std::unique_ptr<platform::HashProvider> provider = hashes.acquireProvider(profile.algorithmId);
    if (!provider) {
        endWithFatalError(profile, FatalError::HashContext);
    }
    for (;;) {
        ChunkJob job = queues.popJob();
        if (job.endOfInput) {
            queues.pushResult(FileResult::endMarker());
            return;
        }
        NameRecord& file = *job.file;
        if (job.openFailed) {
            queues.pushResult(FileResult::cannotOpen(&file, job.openFailure));
            continue;
        }
        if (job.readFailed) {
            pool.releaseChunk(job.chunk);
            file.hashObject.reset();
            queues.pushResult(FileResult::readFailure(&file));
            continue;
        }
        if (!file.hashObject) {
            file.hashObject = provider->createHash();
            if (!file.hashObject) {
                endWithFatalError(profile, FatalError::HashCreate);
            }
        }
        if (job.byteCount != 0 && !file.hashObject->append(job.chunk->address, job.byteCount)) {
            endWithFatalError(profile, FatalError::HashData);
        }
        queues.countHashedBytes(job.byteCount);
        pool.releaseChunk(job.chunk);
        if (job.lastChunk) {
            queues.pushResult(finishFile(file, profile));
        }
    }
}
