#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>
#include <utility>

/// An open file descriptor, closed when it goes out of scope.
class FileDescriptor
{
public:
    explicit FileDescriptor(int descriptor = -1) noexcept : fd(descriptor) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        std::swap(fd, other.fd);
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return fd; }
    bool isOpen() const { return fd >= 0; }
    /// Gives up ownership; the caller closes the descriptor.
    int release() { return std::exchange(fd, -1); }
    void reset(int descriptor = -1)
    {
        if (fd >= 0)
            ::close(fd);
        fd = descriptor;
    }
    /// Closes now; false when the close fails (a late write error shows here).
    bool closeNow()
    {
        if (fd < 0)
            return true;
        return ::close(std::exchange(fd, -1)) == 0;
    }

private:
    int fd;
};

/// Writes all of |data|, going on after short writes and interruptions;
/// false with errno set when a write fails.
inline bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}
