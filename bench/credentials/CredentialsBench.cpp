// What reading as the caller's user costs a copy of many small files: each
// file of a tree is copied (open, read, create, write, close) with its source
// opened by root (openat) or as the caller (openForCaller, which switches
// group list, group and user around each open). Rounds interleave the two;
// medians and the ratio are printed. Needs root.
//
// usage: credentials-bench FOLDER [FILES] [ROUNDS]
#include "CallerCredentials.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// Builds a folder of small files owned by an unprivileged user, then times copying it in three
// ways that differ only in how the sources are opened. main makes the sources once and calls
// copyTree three times a round; each call creates its own target folder, times the copying, and
// empties and removes the folder again. The medians of the rounds give the ratios and the added
// cost per file. A failed check ends the process at once, leaving the folders made so far behind.
constexpr uid_t kUser = 64101;
constexpr gid_t kGroup = 64101;
// Smaller than copyFile's buffer, so a source normally takes one read for its data and a second
// that returns 0.
constexpr size_t kFileSize = 4096;

void check(bool condition, const char* what)
{
    if (!condition)
    {
        std::perror(what);
        std::exit(1);
    }
}

std::string makeName(int index)
{
    return "f" + std::to_string(index);
}

// Closes only the target; the source stays the caller's to close. O_EXCL makes a leftover copy of
// the same name an error, so each timed copy creates a new file.
void copyFile(int source, int targetFolder, const std::string& name)
{
    const int target = openat(targetFolder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    check(target >= 0, "create");
    char buffer[65536];
    for (;;)
    {
        const ssize_t count = read(source, buffer, sizeof buffer);
        check(count >= 0, "read");
        if (count == 0)
            break;
        check(write(target, buffer, static_cast<size_t>(count)) == count, "write");
    }
    close(target);
}

enum class Reading { AsRoot, AsCallerEach, AsCallerBatched };

// Batched: one switch opens the sources of kBatch files, which are then
// copied as root (the creation of copies needs root's rights).
constexpr int kBatch = 64;

// Making the target folder and deleting the copies stay outside the timed span; opening and
// closing the sources fall inside it.
double copyTree(int sourceFolder, const std::string& targetPath, int files, Reading reading)
{
    check(mkdir(targetPath.c_str(), 0700) == 0, "mkdir");
    const int targetFolder = open(targetPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto start = std::chrono::steady_clock::now();
    for (int first = 0; first < files; first += kBatch)
    {
        // The last batch may be short: 100 files give the ranges 0 to 64 and 64 to 100.
        const int last = std::min(files, first + kBatch);
        std::vector<FileDescriptor> sources;
        if (reading == Reading::AsCallerBatched)
        {
            // Lives only for this block, so it is destroyed before the copying below. The target
            // folder has mode 0700 and belongs to root, so the caller's user could not create
            // files in it.
            const CallerCredentials asCaller(kUser, kGroup);
            for (int index = first; index < last; ++index)
                sources.emplace_back(openat(sourceFolder, makeName(index).c_str(),
                                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        }
        for (int index = first; index < last; ++index)
        {
            const std::string name = makeName(index);
            // In a batch, index - first is the file's place in sources: file 70 of the batch
            // starting at 64 is element 6. The local descriptor ends with each pass of the loop.
            FileDescriptor source =
                reading == Reading::AsCallerBatched ? std::move(sources[static_cast<size_t>(index - first)])
                : reading == Reading::AsCallerEach
                    ? openForCaller(sourceFolder, name, O_RDONLY | O_NOFOLLOW, kUser, kGroup)
                    : FileDescriptor(openat(sourceFolder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            check(source.isOpen(), "open source");
            copyFile(source.get(), targetFolder, name);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int index = 0; index < files; ++index)
        unlinkat(targetFolder, makeName(index).c_str(), 0);
    close(targetFolder);
    rmdir(targetPath.c_str());
    return seconds;
}

// Sorts its own copy, so the caller's vector keeps the order of the rounds. Needs at least one
// value; for an even count it takes the upper middle one, as index 2 of 4.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
} // namespace

int main(int argc, char** argv)
{
    check(argc >= 2 && geteuid() == 0, "usage (as root): credentials-bench FOLDER [FILES] [ROUNDS]");
    const std::string folder = argv[1];
    const int files = argc > 2 ? std::atoi(argv[2]) : 20000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
    const std::string sourcePath = folder + "/source";
    // Mode 0755 lets the caller's user search this folder. The sources are opened relative to its
    // descriptor, so the permissions of the folders above it play no part.
    check(mkdir(sourcePath.c_str(), 0755) == 0, "mkdir source");
    const int sourceFolder = open(sourcePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string content(kFileSize, 'x');
    for (int index = 0; index < files; ++index)
    {
        const int file = openat(sourceFolder, makeName(index).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        check(file >= 0 && write(file, content.data(), content.size()) == static_cast<ssize_t>(content.size()),
              "make source");
        // With mode 0600, handing the file over is what lets kUser open it; root can read it
        // either way.
        check(fchown(file, kUser, kGroup) == 0, "fchown");
        close(file);
    }

    std::vector<double> asRoot;
    std::vector<double> asCaller;
    std::vector<double> batched;
    for (int round = 0; round < rounds; ++round)
    {
        // Each round runs all three ways, so a slow drift of the machine touches them alike. The
        // paths can be reused because copyTree removes its folder before returning.
        asRoot.push_back(copyTree(sourceFolder, folder + "/root", files, Reading::AsRoot));
        asCaller.push_back(copyTree(sourceFolder, folder + "/caller", files, Reading::AsCallerEach));
        batched.push_back(copyTree(sourceFolder, folder + "/batched", files, Reading::AsCallerBatched));
    }
    const double root = median(asRoot);
    const double caller = median(asCaller);
    const double batch = median(batched);
    std::printf("%d files of %zu bytes, median of %d interleaved rounds\n", files, kFileSize, rounds);
    std::printf("  sources opened by root:                       %.3f s\n", root);
    // The difference in seconds is spread over the files and scaled to microseconds: 0.1 s more
    // over 20000 files prints as 5.00 us.
    std::printf("  each source opened as the caller:             %.3f s  ratio %.3f, %.2f us more per file\n",
                caller, caller / root, (caller - root) / files * 1e6);
    std::printf("  sources opened as the caller, %d per switch:  %.3f s  ratio %.3f, %.2f us more per file\n",
                kBatch, batch, batch / root, (batch - root) / files * 1e6);

    // rmdir takes only an empty folder, so the sources go first.
    for (int index = 0; index < files; ++index)
        unlinkat(sourceFolder, makeName(index).c_str(), 0);
    close(sourceFolder);
    rmdir(sourcePath.c_str());
    return 0;
}
