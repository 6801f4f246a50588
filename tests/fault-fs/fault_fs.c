// A read-only FUSE file system for fault tests: serves a directory or a single file (an image, say) and makes
// chosen files fail in chosen ways, as real file systems and disks do.
//
//   fault_fs SOURCE MOUNTPOINT [options] [-f] [-o fuse-options]
//
// SOURCE is a directory, served as the root, or a regular file, served as the root's only entry under its own
// name. NAME below is a path from the root without its leading slash ("disk.img", "sub/file").
//   --bad NAME:OFFSET:LENGTH  reads that touch the byte range fail with EIO
//   --nonseekable NAME        opened without file positions: pread fails with ESPIPE, read() works
//   --direct NAME             every read goes to this server (no page cache), so the log sees each one
//   --size NAME:BYTES         report this size, whatever the data holds: bigger than the data is a file that
//                             ends early; smaller is one that has grown since its size was taken
//   --gate-open NAME:PATH     an open of the file waits until PATH exists, as a network file system's may
//   --gate-read NAME:PATH     every read of the file waits until PATH exists
//   --log FILE                append "read NAME OFFSET LENGTH RESULT" for every read to FILE, and
//                             "open NAME 0 0 0" when an open of it begins
//   --entry-timeout SECONDS   how long the kernel may keep a name's entry after a look (default 0); with
//                             entries kept, as FUSE keeps them by default, an open right after a look goes
//                             straight to the server from the opening thread
// Options may be repeated. The file system is read-only; attributes are not cached, so a changed source shows.
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <pthread.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

enum { MaxRules = 64 };
enum { Bad, Nonseekable, Direct, Size, GateOpen, GateRead };

struct Rule {
    char name[PATH_MAX];
    int kind;
    uint64_t offset;
    uint64_t length;
    char gate[PATH_MAX];
};

static struct Rule rules[MaxRules];
static int ruleCount;
static char source[PATH_MAX];
static int sourceIsFile;
static const char* sourceName;
static FILE* logFile;
static double entryTimeout;
static pthread_mutex_t logMutex = PTHREAD_MUTEX_INITIALIZER;

static const struct Rule* findRule(const char* path, int kind, const struct Rule* after)
{
    int start = after == NULL ? 0 : (int)(after - rules) + 1;
    for (int index = start; index < ruleCount; ++index) {
        if (rules[index].kind == kind && strcmp(rules[index].name, path + 1) == 0) {
            return &rules[index];
        }
    }
    return NULL;
}

// The source path that serves `path`, or -1 when there is none.
static int backingPath(const char* path, char* backing)
{
    if (sourceIsFile) {
        if (strcmp(path, "/") == 0) {
            return -1;
        }
        if (strcmp(path + 1, sourceName) != 0) {
            return -1;
        }
        snprintf(backing, PATH_MAX, "%s", source);
        return 0;
    }
    if (snprintf(backing, PATH_MAX, "%s%s", source, path) >= PATH_MAX) {
        return -1;
    }
    return 0;
}

static int faultGetattr(const char* path, struct stat* status, struct fuse_file_info* info)
{
    (void)info;
    char backing[PATH_MAX];
    if (sourceIsFile && strcmp(path, "/") == 0) {
        memset(status, 0, sizeof *status);
        status->st_mode = S_IFDIR | 0555;
        status->st_nlink = 2;
        return 0;
    }
    if (backingPath(path, backing) != 0) {
        return -ENOENT;
    }
    if (lstat(backing, status) != 0) {
        return -errno;
    }
    status->st_mode &= ~(mode_t)0222;
    const struct Rule* size = findRule(path, Size, NULL);
    if (size != NULL) {
        status->st_size = (off_t)size->length;
    }
    return 0;
}

static int faultReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                        struct fuse_file_info* info, enum fuse_readdir_flags flags)
{
    (void)offset;
    (void)info;
    (void)flags;
    fill(buffer, ".", NULL, 0, 0);
    fill(buffer, "..", NULL, 0, 0);
    if (sourceIsFile) {
        if (strcmp(path, "/") != 0) {
            return -ENOENT;
        }
        fill(buffer, sourceName, NULL, 0, 0);
        return 0;
    }
    char backing[PATH_MAX];
    if (backingPath(path, backing) != 0) {
        return -ENOENT;
    }
    DIR* directory = opendir(backing);
    if (directory == NULL) {
        return -errno;
    }
    for (struct dirent* entry; (entry = readdir(directory)) != NULL;) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            fill(buffer, entry->d_name, NULL, 0, 0);
        }
    }
    closedir(directory);
    return 0;
}

static void logOperation(const char* operation, const char* path, long long offset, size_t length, int result)
{
    if (logFile != NULL) {
        pthread_mutex_lock(&logMutex);
        fprintf(logFile, "%s %s %lld %zu %d\n", operation, path + 1, offset, length, result);
        fflush(logFile);
        pthread_mutex_unlock(&logMutex);
    }
}

static void waitAtGate(const char* path, int kind)
{
    const struct Rule* gate = findRule(path, kind, NULL);
    while (gate != NULL && access(gate->gate, F_OK) != 0) {
        usleep(10000);
    }
}

static int faultOpen(const char* path, struct fuse_file_info* info)
{
    logOperation("open", path, 0, 0, 0);
    waitAtGate(path, GateOpen);
    if ((info->flags & O_ACCMODE) != O_RDONLY) {
        return -EROFS;
    }
    char backing[PATH_MAX];
    if (backingPath(path, backing) != 0) {
        return -ENOENT;
    }
    int descriptor = open(backing, O_RDONLY);
    if (descriptor == -1) {
        return -errno;
    }
    info->fh = (uint64_t)descriptor;
    info->nonseekable = findRule(path, Nonseekable, NULL) != NULL;
    info->direct_io = findRule(path, Direct, NULL) != NULL;
    // The page cache of a file outlives its opens, as on a local file system, so that tests can set it up.
    info->keep_cache = !info->direct_io;
    return 0;
}

static int faultRead(const char* path, char* buffer, size_t length, off_t offset, struct fuse_file_info* info)
{
    waitAtGate(path, GateRead);
    int result;
    const struct Rule* bad = NULL;
    while ((bad = findRule(path, Bad, bad)) != NULL) {
        if ((uint64_t)offset < bad->offset + bad->length && bad->offset < (uint64_t)offset + length) {
            break;
        }
    }
    if (bad != NULL) {
        result = -EIO;
    } else {
        // A file that ends early ends at its data; one that has grown serves its data beyond the size reported.
        ssize_t count = pread((int)info->fh, buffer, length, offset);
        result = count < 0 ? -errno : (int)count;
    }
    logOperation("read", path, (long long)offset, length, result);
    return result;
}

static int faultRelease(const char* path, struct fuse_file_info* info)
{
    (void)path;
    close((int)info->fh);
    return 0;
}

static void* faultInit(struct fuse_conn_info* connection, struct fuse_config* config)
{
    (void)connection;
    // Sizes and contents are read from the source at every look, so a test may change them under a mount.
    config->attr_timeout = 0;
    config->entry_timeout = entryTimeout;
    config->negative_timeout = 0;
    config->use_ino = 1;
    return NULL;
}

static const struct fuse_operations operations = {
    .getattr = faultGetattr,
    .readdir = faultReaddir,
    .open = faultOpen,
    .read = faultRead,
    .release = faultRelease,
    .init = faultInit,
};

static int addRule(int kind, const char* argument)
{
    if (ruleCount == MaxRules) {
        fprintf(stderr, "fault_fs: too many options\n");
        return -1;
    }
    struct Rule* rule = &rules[ruleCount];
    memset(rule, 0, sizeof *rule);
    rule->kind = kind;
    const char* colon = strchr(argument, ':');
    size_t nameLength = colon == NULL ? strlen(argument) : (size_t)(colon - argument);
    if (nameLength >= sizeof rule->name) {
        return -1;
    }
    memcpy(rule->name, argument, nameLength);
    if (kind == Bad) {
        if (colon == NULL || sscanf(colon + 1, "%" SCNu64 ":%" SCNu64, &rule->offset, &rule->length) != 2) {
            fprintf(stderr, "fault_fs: --bad NAME:OFFSET:LENGTH, not %s\n", argument);
            return -1;
        }
    } else if (kind == GateOpen || kind == GateRead) {
        if (colon == NULL || strlen(colon + 1) >= sizeof rule->gate) {
            fprintf(stderr, "fault_fs: --gate-open or --gate-read NAME:PATH, not %s\n", argument);
            return -1;
        }
        strcpy(rule->gate, colon + 1);
    } else if (kind == Size) {
        if (colon == NULL || sscanf(colon + 1, "%" SCNu64, &rule->length) != 1) {
            fprintf(stderr, "fault_fs: --size NAME:BYTES, not %s\n", argument);
            return -1;
        }
    }
    ++ruleCount;
    return 0;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: fault_fs SOURCE MOUNTPOINT [--bad NAME:OFFSET:LENGTH] [--nonseekable NAME] "
                        "[--direct NAME] [--size NAME:BYTES] [--gate-open NAME:PATH] [--gate-read NAME:PATH] "
                        "[--log FILE] [--entry-timeout SECONDS] [fuse options]\n");
        return 2;
    }
    if (realpath(argv[1], source) == NULL) {
        perror(argv[1]);
        return 2;
    }
    struct stat status;
    if (stat(source, &status) != 0) {
        perror(source);
        return 2;
    }
    sourceIsFile = S_ISREG(status.st_mode);
    sourceName = strrchr(source, '/') + 1;

    char** fuseArguments = calloc((size_t)argc + 1, sizeof *fuseArguments);
    int fuseCount = 0;
    fuseArguments[fuseCount++] = argv[0];
    for (int index = 2; index < argc; ++index) {
        const char* option = argv[index];
        const char* value = index + 1 < argc ? argv[index + 1] : NULL;
        int kind = strcmp(option, "--bad") == 0           ? Bad
                   : strcmp(option, "--nonseekable") == 0 ? Nonseekable
                   : strcmp(option, "--direct") == 0      ? Direct
                   : strcmp(option, "--size") == 0        ? Size
                   : strcmp(option, "--gate-open") == 0   ? GateOpen
                   : strcmp(option, "--gate-read") == 0   ? GateRead
                                                          : -1;
        if (strcmp(option, "--entry-timeout") == 0) {
            char* end = NULL;
            entryTimeout = value == NULL ? -1 : strtod(value, &end);
            if (value == NULL || *end != '\0' || entryTimeout < 0) {
                fprintf(stderr, "fault_fs: --entry-timeout SECONDS, not %s\n", value == NULL ? "nothing" : value);
                return 2;
            }
            ++index;
            continue;
        }
        if (kind >= 0 || strcmp(option, "--log") == 0) {
            if (value == NULL) {
                fprintf(stderr, "fault_fs: %s needs a value\n", option);
                return 2;
            }
            if (kind >= 0 && addRule(kind, value) != 0) {
                return 2;
            }
            if (kind < 0 && (logFile = fopen(value, "a")) == NULL) {
                perror(value);
                return 2;
            }
            ++index;
            continue;
        }
        fuseArguments[fuseCount++] = argv[index];
    }
    return fuse_main(fuseCount, fuseArguments, &operations, NULL);
}
