/* The floor of a move across volumes: walk the source with getdents64, mkdir
 * each destination folder, copy each file in the kernel (copy_file_range,
 * sendfile where that is refused) and unlink it. Links are recreated.
 * With --via-temporary each file is written under a temporary name and
 * renamed over its target, the floor of a copy that never leaves a partial
 * file under the target's name.
 * usage: copy-floor [--via-temporary] SOURCE DESTINATION */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Moves a tree by copying and deleting, one entry at a time. copyFolder reads raw directory
   records, recurses into folders, recreates links itself and hands other entries to copyFile. The
   emptied source folders are left in place. Two flags are shared by the whole run: main sets
   viaTemporary before the walk, and copyFile sets useSendfile. The first error ends the process,
   leaving what was already moved at the destination. */
struct linux_dirent64 {
    unsigned long long d_ino;
    long long d_off;
    /* Length of the whole record in bytes, name and padding included; the walk steps by it. */
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

static void die(const char *what, const char *name)
{
    fprintf(stderr, "copy-floor: %s %s: %s\n", what, name, strerror(errno));
    exit(1);
}

/* Once set it stays set, so a refusal is met once and not again for every later file. */
static int useSendfile = 0;
static int viaTemporary = 0;

/* The source is unlinked last, after the copy has been closed without error and, if need be,
   renamed. */
static void copyFile(int source, int destination, const char *name)
{
    int from = openat(source, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (from < 0)
        die("open", name);
    struct stat status;
    if (fstat(from, &status) != 0)
        die("stat", name);
    /* One fixed name is enough, as files are copied one after another and the rename frees it. It
       lies in the destination folder, so the rename stays within one folder. */
    const char *written = viaTemporary ? ".copy-floor.tmp" : name;
    int to = openat(destination, written, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, status.st_mode & 07777);
    if (to < 0)
        die("create", name);
    for (;;) {
        ssize_t copied;
        if (!useSendfile) {
            /* Null offsets make the calls use and advance the descriptors' own positions, so
               sendfile carries on from wherever this call stopped. */
            copied = copy_file_range(from, NULL, to, NULL, 1 << 30, 0);
            if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS)) {
                useSendfile = 1;
                continue;
            }
        } else {
            copied = sendfile(to, from, NULL, 1 << 30);
        }
        if (copied < 0)
            die("copy", name);
        /* End of the source. An empty file gets here on the first successful call, its copy
           already created. */
        if (copied == 0)
            break;
    }
    close(from);
    if (close(to) != 0)
        die("close", name);
    if (viaTemporary && renameat(destination, written, destination, name) != 0)
        die("rename", name);
    if (unlinkat(source, name, 0) != 0)
        die("unlink", name);
}

/* Each level of nesting holds its own 64 KiB buffer on the stack and two more open descriptors. */
static void copyFolder(int source, int destination)
{
    char buffer[65536];
    for (;;) {
        long count = syscall(SYS_getdents64, source, buffer, sizeof buffer);
        if (count < 0)
            die("getdents64", "");
        if (count == 0)
            return;
        for (long offset = 0; offset < count;) {
            struct linux_dirent64 *entry = (struct linux_dirent64 *)(buffer + offset);
            /* Advanced before the entry is examined, so that continue moves on to the next record. */
            offset += entry->d_reclen;
            const char *name = entry->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
                continue;
            if (entry->d_type == DT_DIR) {
                if (mkdirat(destination, name, 0777) != 0 && errno != EEXIST)
                    die("mkdir", name);
                int from = openat(source, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                int to = openat(destination, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (from < 0 || to < 0)
                    die("open", name);
                copyFolder(from, to);
                close(from);
                close(to);
            } else if (entry->d_type == DT_LNK) {
                char target[4096];
                ssize_t length = readlinkat(source, name, target, sizeof target - 1);
                if (length < 0)
                    die("readlink", name);
                /* readlinkat adds no terminator; the size passed above keeps one byte free for it. */
                target[length] = '\0';
                if (symlinkat(target, destination, name) != 0 || unlinkat(source, name, 0) != 0)
                    die("symlink", name);
            } else {
                copyFile(source, destination, name);
            }
        }
    }
}

int main(int argc, char **argv)
{
    /* Shifts the arguments by one, so that SOURCE is argv[1] and DESTINATION argv[2] in both
       forms. */
    if (argc == 4 && strcmp(argv[1], "--via-temporary") == 0) {
        viaTemporary = 1;
        argv++;
        argc--;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: copy-floor [--via-temporary] SOURCE DESTINATION\n");
        return 2;
    }
    /* The result is not needed: an existing folder is fine, and if there is none the open below
       fails. */
    mkdir(argv[2], 0777);
    int source = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int destination = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (source < 0 || destination < 0)
        die("open", argv[1]);
    copyFolder(source, destination);
    return 0;
}
