/*
 * A volume that fails on cue, for the fault cases (cases/faults.sh): a FUSE
 * pass-through of a folder (libfuse 3, single-threaded, no kernel caching
 * of names or attributes, inode numbers passed through) that makes the
 * N-th operation of a given kind fail with a given error, as a disk that
 * goes bad or fills up does, and can log every operation it serves.
 *
 * usage: faultfs [--fail KIND:N[+]:ERRNO] [--log FILE] SOURCE MOUNTPOINT
 *   KIND   an operation (getattr, readlink, mkdir, unlink, rmdir, symlink,
 *          rename, link, chmod, chown, truncate, open, create, read, write,
 *          statfs, fsync, fsyncdir, opendir, readdir, utimens), or "change"
 *          for any operation that changes the volume, or "any"
 *   N      the first operation of that kind to fail (1-based); with "+",
 *          it and every later one (a volume that stays full)
 *   ERRNO  EIO, ENOSPC, EDQUOT, EROFS or a number
 *   --log  one line per operation served: its kind, its number among the
 *          operations of that kind and the path (for choosing N)
 * Runs in the foreground until it is unmounted.
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

enum { kKinds = 24 };
static const char *const kKindNames[kKinds] = {
    "getattr", "readlink", "mkdir",  "unlink", "rmdir",   "symlink", "rename",   "link",
    "chmod",   "chown",    "truncate", "open", "create",  "read",    "write",    "statfs",
    "fsync",   "fsyncdir", "opendir", "readdir", "utimens", "release", "releasedir", "flush"};
/* The kinds that change the volume. */
static const int kChanging[kKinds] = {0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0,
                                      1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 0, 0};

static int source = -1;
static unsigned long counts[kKinds];
static unsigned long changes, everything;
static const char *failKind;
static unsigned long failAt;
static int failOnwards, failError;
static FILE *logFile;

/* The path below the source folder; "." for the volume itself. */
static const char *relative(const char *path)
{
    while (*path == '/')
        ++path;
    return *path ? path : ".";
}

static int kindIndex(const char *name)
{
    for (int i = 0; i < kKinds; ++i)
        if (strcmp(kKindNames[i], name) == 0)
            return i;
    return -1;
}

/* Counts the operation; nonzero (a negative errno) when it must fail. */
static int count(int kind, const char *path)
{
    const unsigned long number = ++counts[kind];
    ++everything;
    if (kChanging[kind])
        ++changes;
    if (logFile) {
        fprintf(logFile, "%s %lu %s\n", kKindNames[kind], number, path);
        fflush(logFile);
    }
    if (!failKind)
        return 0;
    unsigned long reached;
    if (strcmp(failKind, "any") == 0)
        reached = everything;
    else if (strcmp(failKind, "change") == 0) {
        if (!kChanging[kind])
            return 0;
        reached = changes;
    } else if (strcmp(failKind, kKindNames[kind]) == 0)
        reached = number;
    else
        return 0;
    if (reached == failAt || (failOnwards && reached > failAt))
        return -failError;
    return 0;
}

#define COUNT(kind, path)                                   \
    do {                                                    \
        const int injected = count(kindIndex(kind), (path)); \
        if (injected)                                       \
            return injected;                                \
    } while (0)

static int result(int value)
{
    return value < 0 ? -errno : value;
}

static void *initialise(struct fuse_conn_info *connection, struct fuse_config *config)
{
    (void)connection;
    config->use_ino = 1;
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->hard_remove = 1;
    config->nullpath_ok = 0;
    return NULL;
}

static int doGetattr(const char *path, struct stat *status, struct fuse_file_info *file)
{
    COUNT("getattr", path);
    if (file)
        return result(fstat((int)file->fh, status));
    return result(fstatat(source, relative(path), status, AT_SYMLINK_NOFOLLOW));
}

static int doReadlink(const char *path, char *buffer, size_t size)
{
    COUNT("readlink", path);
    const ssize_t length = readlinkat(source, relative(path), buffer, size - 1);
    if (length < 0)
        return -errno;
    buffer[length] = '\0';
    return 0;
}

static int doMkdir(const char *path, mode_t mode)
{
    COUNT("mkdir", path);
    return result(mkdirat(source, relative(path), mode));
}

static int doUnlink(const char *path)
{
    COUNT("unlink", path);
    return result(unlinkat(source, relative(path), 0));
}

static int doRmdir(const char *path)
{
    COUNT("rmdir", path);
    return result(unlinkat(source, relative(path), AT_REMOVEDIR));
}

static int doSymlink(const char *text, const char *path)
{
    COUNT("symlink", path);
    return result(symlinkat(text, source, relative(path)));
}

static int doRename(const char *from, const char *to, unsigned int flags)
{
    COUNT("rename", from);
    return result(renameat2(source, relative(from), source, relative(to), flags));
}

static int doLink(const char *from, const char *to)
{
    COUNT("link", to);
    return result(linkat(source, relative(from), source, relative(to), 0));
}

static int doChmod(const char *path, mode_t mode, struct fuse_file_info *file)
{
    COUNT("chmod", path);
    if (file)
        return result(fchmod((int)file->fh, mode));
    return result(fchmodat(source, relative(path), mode, 0));
}

static int doChown(const char *path, uid_t owner, gid_t group, struct fuse_file_info *file)
{
    COUNT("chown", path);
    if (file)
        return result(fchown((int)file->fh, owner, group));
    return result(fchownat(source, relative(path), owner, group, AT_SYMLINK_NOFOLLOW));
}

static int doTruncate(const char *path, off_t size, struct fuse_file_info *file)
{
    COUNT("truncate", path);
    if (file)
        return result(ftruncate((int)file->fh, size));
    const int fd = openat(source, relative(path), O_WRONLY | O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    const int value = result(ftruncate(fd, size));
    close(fd);
    return value;
}

static int doUtimens(const char *path, const struct timespec times[2], struct fuse_file_info *file)
{
    COUNT("utimens", path);
    if (file)
        return result(futimens((int)file->fh, times));
    return result(utimensat(source, relative(path), times, AT_SYMLINK_NOFOLLOW));
}

static int doOpen(const char *path, struct fuse_file_info *file)
{
    COUNT("open", path);
    const int fd = openat(source, relative(path), file->flags | O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    file->fh = (uint64_t)fd;
    return 0;
}

static int doCreate(const char *path, mode_t mode, struct fuse_file_info *file)
{
    COUNT("create", path);
    const int fd = openat(source, relative(path), file->flags | O_NOFOLLOW, mode);
    if (fd < 0)
        return -errno;
    file->fh = (uint64_t)fd;
    return 0;
}

static int doRead(const char *path, char *buffer, size_t size, off_t offset,
                  struct fuse_file_info *file)
{
    COUNT("read", path ? path : "?");
    const ssize_t done = pread((int)file->fh, buffer, size, offset);
    return done < 0 ? -errno : (int)done;
}

static int doWrite(const char *path, const char *buffer, size_t size, off_t offset,
                   struct fuse_file_info *file)
{
    COUNT("write", path ? path : "?");
    const ssize_t done = pwrite((int)file->fh, buffer, size, offset);
    return done < 0 ? -errno : (int)done;
}

static int doStatfs(const char *path, struct statvfs *status)
{
    COUNT("statfs", path);
    return result(fstatvfs(source, status));
}

static int doFlush(const char *path, struct fuse_file_info *file)
{
    COUNT("flush", path ? path : "?");
    (void)file;
    return 0;
}

static int doRelease(const char *path, struct fuse_file_info *file)
{
    count(kindIndex("release"), path ? path : "?");
    close((int)file->fh);
    return 0;
}

static int doFsync(const char *path, int dataOnly, struct fuse_file_info *file)
{
    COUNT("fsync", path ? path : "?");
    return result(dataOnly ? fdatasync((int)file->fh) : fsync((int)file->fh));
}

static int doOpendir(const char *path, struct fuse_file_info *file)
{
    COUNT("opendir", path);
    const int fd = openat(source, relative(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    DIR *folder = fdopendir(fd);
    if (!folder) {
        const int error = errno;
        close(fd);
        return -error;
    }
    file->fh = (uint64_t)(uintptr_t)folder;
    return 0;
}

static int doReaddir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t offset,
                     struct fuse_file_info *file, enum fuse_readdir_flags flags)
{
    (void)offset;
    (void)flags;
    COUNT("readdir", path ? path : "?");
    DIR *folder = (DIR *)(uintptr_t)file->fh;
    rewinddir(folder);
    errno = 0;
    for (struct dirent *entry; (entry = readdir(folder)) != NULL; errno = 0) {
        struct stat status;
        memset(&status, 0, sizeof status);
        status.st_ino = entry->d_ino;
        status.st_mode = (mode_t)(DTTOIF(entry->d_type));
        if (fill(buffer, entry->d_name, &status, 0, 0))
            break;
    }
    return -errno;
}

static int doReleasedir(const char *path, struct fuse_file_info *file)
{
    count(kindIndex("releasedir"), path ? path : "?");
    closedir((DIR *)(uintptr_t)file->fh);
    return 0;
}

static int doFsyncdir(const char *path, int dataOnly, struct fuse_file_info *file)
{
    COUNT("fsyncdir", path ? path : "?");
    const int fd = dirfd((DIR *)(uintptr_t)file->fh);
    return result(dataOnly ? fdatasync(fd) : fsync(fd));
}

static const struct fuse_operations kOperations = {
    .init = initialise,
    .getattr = doGetattr,
    .readlink = doReadlink,
    .mkdir = doMkdir,
    .unlink = doUnlink,
    .rmdir = doRmdir,
    .symlink = doSymlink,
    .rename = doRename,
    .link = doLink,
    .chmod = doChmod,
    .chown = doChown,
    .truncate = doTruncate,
    .utimens = doUtimens,
    .open = doOpen,
    .create = doCreate,
    .read = doRead,
    .write = doWrite,
    .statfs = doStatfs,
    .flush = doFlush,
    .release = doRelease,
    .fsync = doFsync,
    .opendir = doOpendir,
    .readdir = doReaddir,
    .releasedir = doReleasedir,
    .fsyncdir = doFsyncdir,
};

static int parseError(const char *text)
{
    static const struct {
        const char *name;
        int value;
    } kErrors[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EROFS", EROFS}};
    for (size_t i = 0; i < sizeof kErrors / sizeof kErrors[0]; ++i)
        if (strcmp(kErrors[i].name, text) == 0)
            return kErrors[i].value;
    const long value = strtol(text, NULL, 10);
    return value > 0 && value < 4096 ? (int)value : 0;
}

/* KIND:N[+]:ERRNO */
static int parseFailure(char *text)
{
    char *number = strchr(text, ':');
    char *error = number ? strchr(number + 1, ':') : NULL;
    if (!error)
        return 0;
    *number++ = '\0';
    *error++ = '\0';
    failKind = text;
    if (kindIndex(failKind) < 0 && strcmp(failKind, "any") != 0 && strcmp(failKind, "change") != 0)
        return 0;
    char *end;
    failAt = strtoul(number, &end, 10);
    failOnwards = *end == '+';
    failError = parseError(error);
    return failAt > 0 && failError > 0 && (*end == '\0' || (*end == '+' && end[1] == '\0'));
}

static void usage(void)
{
    fprintf(stderr, "usage: faultfs [--fail KIND:N[+]:ERRNO] [--log FILE] SOURCE MOUNTPOINT\n");
    exit(2);
}

int main(int argc, char *argv[])
{
    int index = 1;
    for (; index < argc && strncmp(argv[index], "--", 2) == 0; index += 2) {
        if (index + 1 >= argc)
            usage();
        if (strcmp(argv[index], "--fail") == 0) {
            if (!parseFailure(argv[index + 1]))
                usage();
        } else if (strcmp(argv[index], "--log") == 0) {
            logFile = fopen(argv[index + 1], "a");
            if (!logFile) {
                perror(argv[index + 1]);
                return 1;
            }
        } else
            usage();
    }
    if (argc - index != 2)
        usage();
    source = open(argv[index], O_RDONLY | O_DIRECTORY);
    if (source < 0) {
        perror(argv[index]);
        return 1;
    }
    char *fuseArguments[] = {argv[0], "-f", "-s", "-o", "fsname=faultfs,allow_other",
                             argv[index + 1], NULL};
    umask(0);
    return fuse_main(6, fuseArguments, &kOperations, NULL);
}
