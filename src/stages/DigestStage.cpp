// Hashing of chunks in file order, files read on by workers of their own, verdicts against expected digests.
#include "stages/DigestStage.h"

#include "pipeline/Diagnostics.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

FileResult finishFile(NameRecord& file, platform::HashObject& hash, const DigestProfile& profile)
{
    FileResult result{.file = &file};
    if (!hash.finish(result.digest.data(), profile.digestLength)) {
        // Without its digest the file must never print a digest line or "OK".
        writeDiagnostic(profile, "CryptGetHashParam() failed\n");
        result = FileResult::readFailure(&file);
    } else if (file.hasExpected()) {
        result.mismatch = std::memcmp(result.digest.data(), file.expected->data(), profile.digestLength) != 0;
    }
    return result;
}

void append(platform::HashObject& hash, const std::byte* data, std::size_t byteCount, WorkQueues& queues,
            const DigestProfile& profile)
{
    if (byteCount != 0 && !hash.append(data, byteCount)) {
        endWithFatalError(profile, FatalError::HashData);
    }
    queues.countHashedBytes(byteCount);
}

// Hashes the job's first piece, gives it back, then reads the rest of its file into `buffer` chunk by chunk and
// hashes that too: every byte of the file on this thread, in order, the data read on the core that hashes it.
FileResult hashFileReadOn(const ChunkJob& job, platform::HashProvider& provider, std::byte* buffer,
                          WorkQueues& queues, ChunkPool& pool, const DigestProfile& profile)
{
    std::unique_ptr<FileToReadOn> readOn(job.readOn);
    NameRecord& file = *job.file;
    std::unique_ptr<platform::HashObject> hash = provider.createHash();
    if (!hash) {
        endWithFatalError(profile, FatalError::HashCreate);
    }
    append(*hash, job.chunk->address, job.byteCount, queues, profile);
    pool.releaseChunk(job.chunk);
    FileResult result;
    for (;;) {
        const platform::ReadOutcome outcome = readOn->file().readChunk(buffer, ChunkSize);
        if (outcome.failed) {
            result = FileResult::readFailure(&file);
            break;
        }
        append(*hash, buffer, outcome.byteCount, queues, profile);
        if (outcome.byteCount < ChunkSize) {
            result = finishFile(file, *hash, profile);
            break;
        }
    }
    return result;
}

// A file handed to a worker to be read on and hashed, and the result it came to.
struct ReadOnTask {
    ChunkJob job;
    FileResult result{};
    // Under the workers' lock once handed to them.
    bool done = false;
};

// The workers that read files on past their first piece and hash them, one file each at a time, each with a
// read-on buffer of the pool and a hash provider of its own. A worker is started only when a file waits and
// every worker running is busy, up to one per read-on buffer.
class ReadOnWorkers {
public:
    ReadOnWorkers(WorkQueues& queues, ChunkPool& pool, const DigestProfile& profile, platform::HashService& hashes)
        : queues_(queues), pool_(pool), profile_(profile), hashes_(hashes)
    {
    }
    ReadOnWorkers(const ReadOnWorkers&) = delete;
    ReadOnWorkers& operator=(const ReadOnWorkers&) = delete;
    ~ReadOnWorkers() { stop(); }

    // Hands `task` to a worker; false when none runs and none can be started (no memory for its stack): the
    // caller then hashes it itself, with the first read-on buffer, which no worker has.
    bool hand(const std::shared_ptr<ReadOnTask>& task)
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(task);
        if (idle_ < waiting_.size() && workers_.size() < pool_.readOnBuffers().size()) {
            std::byte* buffer = pool_.readOnBuffers()[workers_.size()];
            if (platform::WorkerThread worker = platform::startWorkerThread([this, buffer] { work(buffer); })) {
                workers_.push_back(std::move(worker));
            }
        }
        if (workers_.empty()) {
            waiting_.pop_back();
            return false;
        }
        wake_.notify_one();
        return true;
    }

    bool finished(const ReadOnTask& task)
    {
        std::lock_guard lock(mutex_);
        return task.done;
    }

    // Lets the workers end once nothing waits for them, and waits for them.
    void stop()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        workers_.clear();
    }

private:
    void work(std::byte* buffer)
    {
        std::unique_ptr<platform::HashProvider> provider = hashes_.acquireProvider(profile_.algorithmId);
        if (!provider) {
            endWithFatalError(profile_, FatalError::HashContext);
        }
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            --idle_;
            if (waiting_.empty()) {
                return;
            }
            std::shared_ptr<ReadOnTask> task = std::move(waiting_.front());
            waiting_.pop_front();
            lock.unlock();
            FileResult result = hashFileReadOn(task->job, *provider, buffer, queues_, pool_, profile_);
            lock.lock();
            task->result = result;
            task->done = true;
            lock.unlock();
            // The digest stage waits on its jobs: this tells it that a result may be next in order.
            queues_.pushJob(ChunkJob::readOnFinishedMarker());
            lock.lock();
        }
    }

    WorkQueues& queues_;
    ChunkPool& pool_;
    const DigestProfile& profile_;
    platform::HashService& hashes_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<ReadOnTask>> waiting_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<platform::WorkerThread> workers_;
};

// Results in work-list order: a result behind a file still being read on by a worker waits here for it.
class ResultsInOrder {
public:
    ResultsInOrder(WorkQueues& queues, ReadOnWorkers& workers) : queues_(queues), workers_(workers) {}

    void deliver(const FileResult& result)
    {
        if (waiting_.empty()) {
            queues_.pushResult(result);
        } else {
            waiting_.push_back({.result = result});
        }
    }

    void deliverWhenFinished(std::shared_ptr<ReadOnTask> task) { waiting_.push_back({.task = std::move(task)}); }

    // Hands on the results at the front that are finished.
    void handOnFinished()
    {
        while (!waiting_.empty() && (!waiting_.front().task || workers_.finished(*waiting_.front().task))) {
            const Waiting& front = waiting_.front();
            queues_.pushResult(front.task ? front.task->result : front.result);
            waiting_.pop_front();
        }
    }

    bool empty() const { return waiting_.empty(); }

private:
    struct Waiting {
        FileResult result{};
        // Null when `result` is the result.
        std::shared_ptr<ReadOnTask> task{};
    };

    WorkQueues& queues_;
    ReadOnWorkers& workers_;
    std::deque<Waiting> waiting_;
};

}  // namespace

void digestMain(WorkQueues& queues, ChunkPool& pool, const DigestProfile& profile, platform::HashService& hashes)
{
    std::unique_ptr<platform::HashProvider> provider = hashes.acquireProvider(profile.algorithmId);
    if (!provider) {
        endWithFatalError(profile, FatalError::HashContext);
    }
    ReadOnWorkers workers(queues, pool, profile, hashes);
    ResultsInOrder results(queues, workers);
    for (bool ended = false;;) {
        ChunkJob job = queues.popJob();
        if (job.endOfInput) {
            ended = true;
        } else if (job.readOnFinished) {
            // Only the order of results is at stake.
        } else if (job.openFailed) {
            results.deliver(FileResult::cannotOpen(job.file, job.openFailure));
        } else if (job.readOn != nullptr) {
            auto task = std::make_shared<ReadOnTask>(ReadOnTask{.job = job});
            if (!workers.hand(task)) {
                task->result = hashFileReadOn(job, *provider, pool.readOnBuffers().front(), queues, pool, profile);
                task->done = true;
            }
            results.deliverWhenFinished(std::move(task));
        } else if (job.readFailed) {
            pool.releaseChunk(job.chunk);
            job.file->hashObject.reset();
            results.deliver(FileResult::readFailure(job.file));
        } else {
            NameRecord& file = *job.file;
            if (!file.hashObject) {
                file.hashObject = provider->createHash();
                if (!file.hashObject) {
                    endWithFatalError(profile, FatalError::HashCreate);
                }
            }
            append(*file.hashObject, job.chunk->address, job.byteCount, queues, profile);
            pool.releaseChunk(job.chunk);
            if (job.lastChunk) {
                const FileResult result = finishFile(file, *file.hashObject, profile);
                file.hashObject.reset();
                results.deliver(result);
            }
        }
        results.handOnFinished();
        if (ended && results.empty()) {
            workers.stop();
            queues.pushResult(FileResult::endMarker());
            return;
        }
    }
}
