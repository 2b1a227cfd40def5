/* The physical floor of a same-volume move: walk the source with getdents64,
 * mkdir each destination folder not made yet, rename each file. Nothing else:
 * no stat, no removal of the emptied source folders.
 * usage: floor-mover SOURCE DESTINATION */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Moves a tree by renaming its entries one by one, creating folders at the destination as it meets
   them. main opens both roots, and moveFolder reads raw directory records and calls itself for
   each subfolder with a matching pair of descriptors. The first error ends the process, with the
   entries renamed so far staying moved. */
struct linux_dirent64 {
    unsigned long long d_ino;
    long long d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

static void die(const char *what, const char *name)
{
    fprintf(stderr, "floor-mover: %s %s: %s\n", what, name, strerror(errno));
    exit(1);
}

static void moveFolder(int source, int destination)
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
            /* Steps over the whole record before its name is checked, so that skipping "." and
               ".." still advances. */
            offset += entry->d_reclen;
            const char *name = entry->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
                continue;
            if (entry->d_type == DT_DIR) {
                /* A folder that already exists is merged into: its other entries stay, while a
                   file of the same name is replaced by the rename. */
                if (mkdirat(destination, name, 0777) != 0 && errno != EEXIST)
                    die("mkdir", name);
                int from = openat(source, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                int to = openat(destination, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (from < 0 || to < 0)
                    die("open", name);
                moveFolder(from, to);
                close(from);
                close(to);
            } else if (renameat(source, name, destination, name) != 0) {
                /* Reached too when the two folders lie on different file systems, since a rename
                   cannot cross them. */
                die("rename", name);
            }
        }
    }
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: floor-mover SOURCE DESTINATION\n");
        return 2;
    }
    /* May fail because the folder exists; the open below decides whether it can be used. */
    mkdir(argv[2], 0777);
    int source = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int destination = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (source < 0 || destination < 0)
        die("open", argv[1]);
    moveFolder(source, destination);
    return 0;
}
