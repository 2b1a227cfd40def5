/*
 * oddfs: a volume in user space that passes everything through to a backing
 * folder, with modes that make it behave as an odd volume does. For the
 * end-to-end cases; runs as root in the sandbox.
 *
 *   oddfs [--mode MODE] BACKING MOUNTPOINT      (stays in the foreground)
 *
 * Modes:
 *   plain        pass everything through as it is
 *   few-blocks   every regular file reports a single 512-byte block
 *                whatever its length, and SEEK_DATA answers ENXIO from
 *                anywhere: a compressed file on APFS or HFS+ as a reader
 *                of its data fork sees it (its data lies elsewhere, the
 *                volume does not say where)
 *
 * Every operation first asks inject_fault(); a mode that makes an operation
 * fail (say, the Nth write with EIO or ENOSPC) belongs there, and nowhere
 * else: the operations themselves only pass through.
 */
#define FUSE_USE_VERSION 35
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

enum mode { MODE_PLAIN, MODE_FEW_BLOCKS };

static struct {
    int backing; /* the backing folder, opened once */
    enum mode mode;
} oddfs;

/* The operations inject_fault() tells apart. */
enum operation {
    OP_GETATTR, OP_READDIR, OP_OPEN, OP_CREATE, OP_READ, OP_WRITE, OP_RELEASE,
    OP_FSYNC, OP_MKDIR, OP_UNLINK, OP_RMDIR, OP_RENAME, OP_LINK, OP_SYMLINK,
    OP_READLINK, OP_CHMOD, OP_CHOWN, OP_TRUNCATE, OP_UTIMENS, OP_SETXATTR,
    OP_GETXATTR, OP_LISTXATTR, OP_REMOVEXATTR, OP_LSEEK, OP_STATFS,
};

/* 0, or the negative errno value operation |op| on |path| must fail with.
 * The place for fault modes (count the calls of one operation, fail the
 * Nth); no mode fails anything yet. */
static int inject_fault(enum operation op, const char *path)
{
    (void)op;
    (void)path;
    return 0;
}

#define FAULT_POINT(op, path)                   \
    do {                                        \
        int fault_ = inject_fault((op), (path)); \
        if (fault_ != 0)                        \
            return fault_;                      \
    } while (0)

/* The path below the backing folder: "/a/b" is "a/b", "/" is ".". */
static const char *relative(const char *path)
{
    while (*path == '/')
        path++;
    return *path == '\0' ? "." : path;
}

static int result(int value)
{
    return value < 0 ? -errno : value;
}

static int sized(ssize_t value)
{
    return value < 0 ? -errno : (int)value;
}

static void disguise(struct stat *status)
{
    if (oddfs.mode == MODE_FEW_BLOCKS && S_ISREG(status->st_mode) && status->st_size > 512)
        status->st_blocks = 1;
}

static int odd_getattr(const char *path, struct stat *status, struct fuse_file_info *file)
{
    FAULT_POINT(OP_GETATTR, path);
    int done = file != NULL ? fstat((int)file->fh, status)
                            : fstatat(oddfs.backing, relative(path), status, AT_SYMLINK_NOFOLLOW);
    if (done != 0)
        return -errno;
    disguise(status);
    return 0;
}

static int odd_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t offset,
                       struct fuse_file_info *file, enum fuse_readdir_flags flags)
{
    (void)offset;
    (void)file;
    (void)flags;
    FAULT_POINT(OP_READDIR, path);
    int fd = openat(oddfs.backing, relative(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    DIR *folder = fdopendir(fd);
    if (folder == NULL) {
        int error = errno;
        close(fd);
        return -error;
    }
    struct dirent *entry;
    while ((entry = readdir(folder)) != NULL) {
        struct stat status;
        memset(&status, 0, sizeof status);
        status.st_ino = entry->d_ino;
        status.st_mode = (mode_t)(DTTOIF(entry->d_type));
        if (fill(buffer, entry->d_name, &status, 0, 0) != 0)
            break;
    }
    closedir(folder);
    return 0;
}

static int odd_open(const char *path, struct fuse_file_info *file)
{
    FAULT_POINT(OP_OPEN, path);
    int fd = openat(oddfs.backing, relative(path), (file->flags & ~O_NOFOLLOW) | O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    file->fh = (uint64_t)fd;
    return 0;
}

static int odd_create(const char *path, mode_t mode, struct fuse_file_info *file)
{
    FAULT_POINT(OP_CREATE, path);
    int fd = openat(oddfs.backing, relative(path), file->flags | O_CREAT | O_NOFOLLOW, mode);
    if (fd < 0)
        return -errno;
    /* New entries are the caller's, as on a volume that keeps owners. */
    struct fuse_context *caller = fuse_get_context();
    if (fchown(fd, caller->uid, caller->gid) != 0) {
        int error = errno;
        close(fd);
        unlinkat(oddfs.backing, relative(path), 0);
        return -error;
    }
    file->fh = (uint64_t)fd;
    return 0;
}

static int odd_read(const char *path, char *buffer, size_t size, off_t offset,
                    struct fuse_file_info *file)
{
    FAULT_POINT(OP_READ, path);
    ssize_t count = pread((int)file->fh, buffer, size, offset);
    return count < 0 ? -errno : (int)count;
}

static int odd_write(const char *path, const char *buffer, size_t size, off_t offset,
                     struct fuse_file_info *file)
{
    FAULT_POINT(OP_WRITE, path);
    ssize_t count = pwrite((int)file->fh, buffer, size, offset);
    return count < 0 ? -errno : (int)count;
}

static int odd_release(const char *path, struct fuse_file_info *file)
{
    (void)path;
    close((int)file->fh);
    return 0;
}

static int odd_fsync(const char *path, int data_only, struct fuse_file_info *file)
{
    FAULT_POINT(OP_FSYNC, path);
    return result(data_only ? fdatasync((int)file->fh) : fsync((int)file->fh));
}

static int odd_mkdir(const char *path, mode_t mode)
{
    FAULT_POINT(OP_MKDIR, path);
    if (mkdirat(oddfs.backing, relative(path), mode) != 0)
        return -errno;
    struct fuse_context *caller = fuse_get_context();
    return result(fchownat(oddfs.backing, relative(path), caller->uid, caller->gid, AT_SYMLINK_NOFOLLOW));
}

static int odd_unlink(const char *path)
{
    FAULT_POINT(OP_UNLINK, path);
    return result(unlinkat(oddfs.backing, relative(path), 0));
}

static int odd_rmdir(const char *path)
{
    FAULT_POINT(OP_RMDIR, path);
    return result(unlinkat(oddfs.backing, relative(path), AT_REMOVEDIR));
}

static int odd_rename(const char *from, const char *to, unsigned int flags)
{
    FAULT_POINT(OP_RENAME, from);
    return result(renameat2(oddfs.backing, relative(from), oddfs.backing, relative(to), flags));
}

static int odd_link(const char *from, const char *to)
{
    FAULT_POINT(OP_LINK, from);
    return result(linkat(oddfs.backing, relative(from), oddfs.backing, relative(to), 0));
}

static int odd_symlink(const char *text, const char *path)
{
    FAULT_POINT(OP_SYMLINK, path);
    if (symlinkat(text, oddfs.backing, relative(path)) != 0)
        return -errno;
    struct fuse_context *caller = fuse_get_context();
    return result(fchownat(oddfs.backing, relative(path), caller->uid, caller->gid, AT_SYMLINK_NOFOLLOW));
}

static int odd_readlink(const char *path, char *buffer, size_t size)
{
    FAULT_POINT(OP_READLINK, path);
    ssize_t length = readlinkat(oddfs.backing, relative(path), buffer, size - 1);
    if (length < 0)
        return -errno;
    buffer[length] = '\0';
    return 0;
}

static int odd_chmod(const char *path, mode_t mode, struct fuse_file_info *file)
{
    FAULT_POINT(OP_CHMOD, path);
    if (file != NULL)
        return result(fchmod((int)file->fh, mode));
    return result(fchmodat(oddfs.backing, relative(path), mode, 0));
}

static int odd_chown(const char *path, uid_t user, gid_t group, struct fuse_file_info *file)
{
    FAULT_POINT(OP_CHOWN, path);
    if (file != NULL)
        return result(fchown((int)file->fh, user, group));
    return result(fchownat(oddfs.backing, relative(path), user, group, AT_SYMLINK_NOFOLLOW));
}

static int odd_truncate(const char *path, off_t length, struct fuse_file_info *file)
{
    FAULT_POINT(OP_TRUNCATE, path);
    if (file != NULL)
        return result(ftruncate((int)file->fh, length));
    int fd = openat(oddfs.backing, relative(path), O_WRONLY | O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    int done = result(ftruncate(fd, length));
    close(fd);
    return done;
}

static int odd_utimens(const char *path, const struct timespec times[2], struct fuse_file_info *file)
{
    FAULT_POINT(OP_UTIMENS, path);
    if (file != NULL)
        return result(futimens((int)file->fh, times));
    return result(utimensat(oddfs.backing, relative(path), times, AT_SYMLINK_NOFOLLOW));
}

/* Extended attributes through /proc/self/fd of an O_PATH descriptor would
 * miss links; the backing path is used, not followed. */
static int backing_path(const char *path, char *out, size_t size)
{
    int written = snprintf(out, size, "/proc/self/fd/%d/%s", oddfs.backing, relative(path));
    return written < 0 || (size_t)written >= size ? -ENAMETOOLONG : 0;
}

static int odd_setxattr(const char *path, const char *name, const char *value, size_t size, int flags)
{
    FAULT_POINT(OP_SETXATTR, path);
    char full[PATH_MAX];
    int error = backing_path(path, full, sizeof full);
    return error != 0 ? error : result(lsetxattr(full, name, value, size, flags));
}

static int odd_getxattr(const char *path, const char *name, char *value, size_t size)
{
    FAULT_POINT(OP_GETXATTR, path);
    char full[PATH_MAX];
    int error = backing_path(path, full, sizeof full);
    return error != 0 ? error : sized(lgetxattr(full, name, value, size));
}

static int odd_listxattr(const char *path, char *list, size_t size)
{
    FAULT_POINT(OP_LISTXATTR, path);
    char full[PATH_MAX];
    int error = backing_path(path, full, sizeof full);
    return error != 0 ? error : sized(llistxattr(full, list, size));
}

static int odd_removexattr(const char *path, const char *name)
{
    FAULT_POINT(OP_REMOVEXATTR, path);
    char full[PATH_MAX];
    int error = backing_path(path, full, sizeof full);
    return error != 0 ? error : result(lremovexattr(full, name));
}

static off_t odd_lseek(const char *path, off_t offset, int whence, struct fuse_file_info *file)
{
    FAULT_POINT(OP_LSEEK, path);
    if (oddfs.mode == MODE_FEW_BLOCKS && whence == SEEK_DATA)
        return -ENXIO;
    off_t position = lseek((int)file->fh, offset, whence);
    return position < 0 ? -errno : position;
}

static int odd_statfs(const char *path, struct statvfs *volume)
{
    FAULT_POINT(OP_STATFS, path);
    return result(fstatvfs(oddfs.backing, volume));
}

static void *odd_init(struct fuse_conn_info *connection, struct fuse_config *config)
{
    (void)connection;
    /* The backing folder's own inode numbers, and no caching that would
     * hide a change made through the backing folder. */
    config->use_ino = 1;
    config->attr_timeout = 0;
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    return NULL;
}

static const struct fuse_operations operations = {
    .init = odd_init,
    .getattr = odd_getattr,
    .readdir = odd_readdir,
    .open = odd_open,
    .create = odd_create,
    .read = odd_read,
    .write = odd_write,
    .release = odd_release,
    .fsync = odd_fsync,
    .mkdir = odd_mkdir,
    .unlink = odd_unlink,
    .rmdir = odd_rmdir,
    .rename = odd_rename,
    .link = odd_link,
    .symlink = odd_symlink,
    .readlink = odd_readlink,
    .chmod = odd_chmod,
    .chown = odd_chown,
    .truncate = odd_truncate,
    .utimens = odd_utimens,
    .setxattr = odd_setxattr,
    .getxattr = odd_getxattr,
    .listxattr = odd_listxattr,
    .removexattr = odd_removexattr,
    .lseek = odd_lseek,
    .statfs = odd_statfs,
};

static int usage(void)
{
    fprintf(stderr, "usage: oddfs [--mode plain|few-blocks] BACKING MOUNTPOINT\n");
    return 2;
}

int main(int argc, char *argv[])
{
    int next = 1;
    oddfs.mode = MODE_PLAIN;
    if (argc > next + 1 && strcmp(argv[next], "--mode") == 0) {
        if (strcmp(argv[next + 1], "few-blocks") == 0)
            oddfs.mode = MODE_FEW_BLOCKS;
        else if (strcmp(argv[next + 1], "plain") != 0)
            return usage();
        next += 2;
    }
    if (argc - next != 2)
        return usage();
    oddfs.backing = open(argv[next], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (oddfs.backing < 0) {
        perror(argv[next]);
        return 1;
    }
    /* Foreground, one thread, every user may enter, the kernel checks
     * permissions against the owners and modes shown. */
    char *fuse_arguments[] = {argv[0], "-f", "-s", "-o", "allow_other,default_permissions",
                              argv[next + 1], NULL};
    return fuse_main(6, fuse_arguments, &operations, NULL);
}
