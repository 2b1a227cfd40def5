/*
 * The hostile local user of the end-to-end attack cases: run as an
 * unprivileged uid inside the sandbox while the tool works as root in folders
 * that user may write, it changes those folders as fast as it can.
 *
 *   attacker [--for SECONDS] [--stop FILE] [--after FILE] ACTION...
 *
 * Actions, all done once per round, rounds repeated until the time is up or
 * the stop file exists:
 *   exchange A B   flips the names A and B with renameat2(RENAME_EXCHANGE):
 *                  with B a symbolic link, the folder A becomes the link and
 *                  back, and neither name is ever missing;
 *   fifos DIR      replaces every regular file below DIR by a FIFO of the
 *                  same name (a file the tool has listed, then opens).
 *
 * --after FILE waits, within the time bound, until FILE exists before the
 * first round (to strike between the tool's listing and its work). Failed
 * calls are ignored: the tool may have moved or removed the names. Prints
 * the number of rounds and of changes made. Linux only (renameat2).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kMaxActions = 16, kFifoWalkDescriptors = 16 };

struct action {
    const char *name;
    const char *first;
    const char *second;
};

static unsigned long changes;

static double now(void)
{
    struct timespec clock;
    clock_gettime(CLOCK_MONOTONIC, &clock);
    return (double)clock.tv_sec + (double)clock.tv_nsec / 1e9;
}

static int exists(const char *path)
{
    struct stat status;
    return path != NULL && lstat(path, &status) == 0;
}

static int replace_by_fifo(const char *path, const struct stat *status, int type, struct FTW *walk)
{
    (void)walk;
    if (type == FTW_F && S_ISREG(status->st_mode) && unlink(path) == 0 && mkfifo(path, 0644) == 0)
        ++changes;
    return 0;
}

static void run(const struct action *action)
{
    if (strcmp(action->name, "exchange") == 0) {
        if (renameat2(AT_FDCWD, action->first, AT_FDCWD, action->second, RENAME_EXCHANGE) == 0)
            ++changes;
    } else {
        nftw(action->first, replace_by_fifo, kFifoWalkDescriptors, FTW_PHYS);
    }
}

static void usage(void)
{
    fprintf(stderr, "usage: attacker [--for SECONDS] [--stop FILE] [--after FILE] "
                    "{exchange A B | fifos DIR}...\n");
    exit(2);
}

int main(int argc, char **argv)
{
    double seconds = 10;
    const char *stop = NULL;
    const char *after = NULL;
    struct action actions[kMaxActions];
    int count = 0;

    for (int index = 1; index < argc;) {
        const char *word = argv[index];
        if (strcmp(word, "--for") == 0 && index + 1 < argc) {
            seconds = atof(argv[index + 1]);
            index += 2;
        } else if (strcmp(word, "--stop") == 0 && index + 1 < argc) {
            stop = argv[index + 1];
            index += 2;
        } else if (strcmp(word, "--after") == 0 && index + 1 < argc) {
            after = argv[index + 1];
            index += 2;
        } else if (strcmp(word, "exchange") == 0 && index + 2 < argc && count < kMaxActions) {
            actions[count++] = (struct action){word, argv[index + 1], argv[index + 2]};
            index += 3;
        } else if (strcmp(word, "fifos") == 0 && index + 1 < argc && count < kMaxActions) {
            actions[count++] = (struct action){word, argv[index + 1], NULL};
            index += 2;
        } else {
            usage();
        }
    }
    if (count == 0)
        usage();

    const double deadline = now() + seconds;
    while (after != NULL && !exists(after) && !exists(stop) && now() < deadline)
        usleep(50);

    unsigned long rounds = 0;
    while (!exists(stop) && now() < deadline) {
        for (int index = 0; index < count; ++index)
            run(&actions[index]);
        ++rounds;
    }
    printf("attacker: %lu rounds, %lu changes\n", rounds, changes);
    return 0;
}
