#!/usr/bin/python3
# A pass-through FUSE file system that looks names up the way APFS does on a
# case-insensitive volume: two names are one when their canonical caseless
# forms (NFD, full case folding, NFD) are equal, so "Syſtemconfiguration"
# (U+017F) reaches "SystemConfiguration". This machine's kernel has no
# Unicode case folding of its own; the end-to-end cases mount this over a
# folder to stand for such a volume.
#
#   foldfs.py BACKING MOUNT_POINT     (as root; stays in the foreground
#                                     until MOUNT_POINT is unmounted)
#
# Names are stored as they were first written; a new name that folds onto
# an existing one reaches the existing entry (a create opens it, a rename
# replaces it). Inode numbers are the backing folder's (use_ino), so two
# spellings of one entry have one identity. Ownership and permission
# checks are the kernel's (default_permissions); what a caller creates
# gets the caller's owner and group. Linux only, test use only.
import errno
import os
import sys
import unicodedata

from fusepy import FUSE, FuseOSError, Operations, fuse_get_context


def fold(name):
    return unicodedata.normalize("NFD", unicodedata.normalize("NFD", name).casefold())


class FoldingPassThrough(Operations):
    def __init__(self, backing):
        self.backing = os.path.realpath(backing)

    # --- names

    def find_name(self, folder, name):
        """The backing name in |folder| that |name| folds onto, or None."""
        if os.path.lexists(os.path.join(folder, name)):
            return name
        wanted = fold(name)
        try:
            entries = os.listdir(folder)
        except OSError:
            return None
        for entry in entries:
            if fold(entry) == wanted:
                return entry
        return None

    def resolve(self, path, last_may_be_new=False):
        """The backing path of |path|, every component matched by folding;
        a last component that does not exist keeps its spelling when
        |last_may_be_new|, else ENOENT."""
        real = self.backing
        parts = [part for part in path.split("/") if part]
        for index, part in enumerate(parts):
            found = self.find_name(real, part)
            if found is None:
                if last_may_be_new and index == len(parts) - 1:
                    found = part
                else:
                    raise FuseOSError(errno.ENOENT)
            real = os.path.join(real, found)
        return real

    def give_to_caller(self, real):
        uid, gid, _ = fuse_get_context()
        os.lchown(real, uid, gid)

    # --- attributes and listings

    def getattr(self, path, fh=None):
        status = os.lstat(self.resolve(path))
        return {key: getattr(status, key) for key in (
            "st_mode", "st_ino", "st_nlink", "st_uid", "st_gid", "st_size",
            "st_atime", "st_mtime", "st_ctime", "st_blocks")}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self.resolve(path))

    def readlink(self, path):
        return os.readlink(self.resolve(path))

    def statfs(self, path):
        status = os.statvfs(self.resolve(path))
        return {key: getattr(status, key) for key in (
            "f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree",
            "f_files", "f_flag", "f_frsize", "f_namemax")}

    def chmod(self, path, mode):
        os.chmod(self.resolve(path), mode)

    def chown(self, path, uid, gid):
        os.lchown(self.resolve(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self.resolve(path), times, follow_symlinks=False)

    def truncate(self, path, length, fh=None):
        if fh is not None:
            os.ftruncate(fh, length)
        else:
            os.truncate(self.resolve(path), length)

    # --- creating and removing

    def mkdir(self, path, mode):
        real = self.resolve(path, last_may_be_new=True)
        os.mkdir(real, mode)
        self.give_to_caller(real)

    def mknod(self, path, mode, dev):
        real = self.resolve(path, last_may_be_new=True)
        os.mknod(real, mode, dev)
        self.give_to_caller(real)

    def symlink(self, target, source):
        # fusepy's order: the link |target| is made, holding |source|.
        real = self.resolve(target, last_may_be_new=True)
        os.symlink(source, real)
        self.give_to_caller(real)

    def link(self, target, source):
        os.link(self.resolve(source), self.resolve(target, last_may_be_new=True),
                follow_symlinks=False)

    def unlink(self, path):
        os.unlink(self.resolve(path))

    def rmdir(self, path):
        os.rmdir(self.resolve(path))

    def rename(self, old, new):
        os.rename(self.resolve(old), self.resolve(new, last_may_be_new=True))

    # --- file contents

    def create(self, path, mode, fi=None):
        real = self.resolve(path, last_may_be_new=True)
        fd = os.open(real, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
        self.give_to_caller(real)
        return fd

    def open(self, path, flags):
        accmode = flags & os.O_ACCMODE
        return os.open(self.resolve(path), accmode | (flags & os.O_APPEND))

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        os.fsync(fh)

    def release(self, path, fh):
        os.close(fh)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: foldfs.py BACKING MOUNT_POINT")
    FUSE(FoldingPassThrough(sys.argv[1]), sys.argv[2], foreground=True, allow_other=True,
         default_permissions=True, use_ino=True, nothreads=True, entry_timeout=0,
         attr_timeout=0, negative_timeout=0, fsname="foldfs")


if __name__ == "__main__":
    main()
