// What the device gives small reads: `device_reads FILE COUNT DEPTH` times COUNT random 4 KiB O_DIRECT reads
// over FILE with DEPTH of them in flight through io_uring, and prints the seconds taken.
#include <liburing.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Keeps a fixed number of direct reads in flight and times them from just before the first is
// prepared until the last completes. Each read owns a slot, a 4 KiB piece of one shared mapping,
// and its slot number travels through the ring as user data. The first loop fills the slots; after
// that each completion passes its slot to the next read, until COUNT are submitted and the rest
// drain.
int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: device_reads FILE COUNT DEPTH\n");
        return 2;
    }
    constexpr unsigned ReadSize = 4096;
    const unsigned count = static_cast<unsigned>(std::atoi(argv[2]));
    const unsigned depth = static_cast<unsigned>(std::atoi(argv[3]));
    const int file = open(argv[1], O_RDONLY | O_DIRECT);
    struct stat status;
    if (file < 0 || fstat(file, &status) != 0 || status.st_size < ReadSize || depth == 0) {
        std::perror("device_reads");
        return 1;
    }
    // O_DIRECT needs aligned memory, which a page-aligned mapping gives; a slot per read in flight
    // keeps two reads from sharing a buffer.
    void* buffers = mmap(nullptr, std::size_t{depth} * ReadSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    io_uring ring;
    if (buffers == MAP_FAILED || io_uring_queue_init(depth, &ring, 0) != 0) {
        std::fprintf(stderr, "device_reads: no io_uring here\n");
        return 1;
    }
    // The fixed seed makes runs over a file of the same size draw the same offsets.
    std::mt19937_64 random(1);
    // A partial last block is left out, so a 10000-byte file gives 2 blocks, at offsets 0 and
    // 4096.
    const std::uint64_t blocks = static_cast<std::uint64_t>(status.st_size) / ReadSize;
    auto submitOne = [&](unsigned slot) {
        io_uring_sqe* request = io_uring_get_sqe(&ring);
        io_uring_prep_read(request, file, static_cast<char*>(buffers) + std::size_t{slot} * ReadSize, ReadSize,
                           (random() % blocks) * ReadSize);
        io_uring_sqe_set_data64(request, slot);
    };
    const auto start = std::chrono::steady_clock::now();
    unsigned submitted = 0;
    unsigned done = 0;
    for (; submitted < depth && submitted < count; ++submitted) {
        submitOne(submitted);
    }
    io_uring_submit(&ring);
    while (done < count) {
        io_uring_cqe* completion;
        if (io_uring_wait_cqe(&ring, &completion) != 0 || completion->res != static_cast<int>(ReadSize)) {
            std::fprintf(stderr, "device_reads: a read failed\n");
            return 1;
        }
        // Copied out first, because the kernel may reuse the entry once it is marked seen.
        const unsigned slot = static_cast<unsigned>(completion->user_data);
        io_uring_cqe_seen(&ring, completion);
        ++done;
        if (submitted < count) {
            submitOne(slot);
            ++submitted;
            io_uring_submit(&ring);
        }
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", seconds.count());
    io_uring_queue_exit(&ring);
    return 0;
}
