/*
 * File helpers on raw POSIX calls, each returning a Result or Status whose error text carries the
 * errno message. OpenRead is the shared way in for reading: ReadFile, CopyToNewFile, SameBytes and
 * CopyFile all open through it, so each refuses anything but a regular file. UniqueFd closes
 * descriptors on early returns, and release() hands a descriptor to an explicit close where that
 * close's error must be reported. CopyFile writes a journaled temporary beside the destination and
 * renames it over the destination, so the destination is the old file or the whole copy.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/journal.h"

namespace vok {

// Closes the held descriptor when there is one (fd_ >= 0), then owns `fd`.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> OpenRead(const std::string& path) {
  // O_NONBLOCK: opening a FIFO waits for a writer, for ever, and a device may wait too. Opened
  // without waiting, anything but a regular file is refused before a byte is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return Fail(Error::FromErrno(errno, "open " + path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + path));
  // A directory, FIFO or device has opened without blocking and is refused here, before any read.
  if (!S_ISREG(st.st_mode)) return Fail(Error::New("open " + path + ": not a regular file"));
  // Reads of a regular file never wait anyway; the flag goes so that no reader meets EAGAIN.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(Error::FromErrno(errno, "fcntl " + path));
  }
  return fd;
}

// The size from fstat only reserves memory; reading goes on to end of file, so a failed fstat or a
// size of 0 skips the reserve but still reads everything.
Result<ByteVec> ReadFile(const std::string& path) {
  auto fd = OpenRead(path);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  ByteVec out;
  if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read " + path));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// An existing file is truncated; a new one gets 0666 less the process umask. A short write
// continues from `off` until every byte is written.
Status WriteFile(const std::string& path, std::span<const uint8_t> data) {
  // O_NONBLOCK: a FIFO at `path` without a reader fails at once instead of waiting for one.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
  if (!fd.valid()) return Fail(Error::FromErrno(errno, "open " + path));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write " + path));
    }
    off += static_cast<size_t>(n);
  }
  // release() takes the descriptor from UniqueFd so that it is closed once, here, and a close
  // error is returned.
  if (::close(fd.release()) != 0) return Fail(Error::FromErrno(errno, "close " + path));
  return {};
}

// stat follows symbolic links, so this is the size of the target.
Result<int64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + path));
  return static_cast<int64_t>(st.st_size);
}

// Fills `data` from `offset` without moving the file offset; returns fewer bytes than data.size()
// only when end of file came first.
Result<size_t> PreadFull(int fd, std::span<uint8_t> data, int64_t offset) {
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::pread(fd, data.data() + got, data.size() - got, offset + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read"));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Example: "a/b/c" with nothing existing recurses to "a/b", then "a", then creates a, a/b and
// a/b/c in that order. EEXIST is tolerated when another creator makes a directory between stat and
// mkdir.
Status MkdirAll(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // A path that exists but is no directory is reported as ENOTDIR.
    return Fail(Error::FromErrno(ENOTDIR, "mkdir " + path));
  }
  // Parents first; the root and "." always exist.
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return {};
  size_t slash = path.rfind('/', end);
  // "/x" has its slash at 0: its parent is the root, so no recursion; "x" has no slash at all.
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MkdirAll(path.substr(0, slash), mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno(errno, "mkdir " + path));
  }
  return {};
}

// Trailing and doubled slashes are skipped: "a//b" gives "a", "a/b/" gives "a", "/b" gives "/",
// "b" gives ".", "" gives "." and "///" gives "/".
std::string DirOf(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  size_t keep = path.find_last_not_of('/', slash);
  return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

// An fsync on the directory makes a create or rename inside it durable.
Status SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno(errno, "open " + dir));
  if (::fsync(fd.get()) != 0) return Fail(Error::FromErrno(errno, "sync " + dir));
  return {};
}

namespace {

// Copies everything `in` holds from its current offset to `out`.
Status copyBytes(int in, int out, const std::string& src, const std::string& dst) {
  uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read " + src));
    }
    if (n == 0) return {};
    // The inner loop writes until the whole block is out, retrying short writes and EINTR.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno(errno, "write " + dst));
      }
      off += w;
    }
  }
}

}  // namespace

// O_EXCL means an existing `dst` is never overwritten; the new file is mode 0600. The partial file
// is unlinked only after this call created it.
Status CopyToNewFile(const std::string& src, const std::string& dst) {
  auto in = OpenRead(src);
  if (!in) return Fail(in.error());
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) return Fail(Error::FromErrno(errno, "open " + dst));
  Status st = copyBytes(in->get(), out.get(), src, dst);
  if (st && ::close(out.release()) != 0) st = Fail(Error::FromErrno(errno, "close " + dst));
  if (!st) ::unlink(dst.c_str());
  return st;
}

// Files of different sizes are unequal without a read; otherwise 64 KiB blocks at the same offset
// are compared with pread.
Result<bool> SameBytes(const std::string& a, const std::string& b) {
  auto fa = OpenRead(a);
  if (!fa) return Fail(fa.error());
  auto fb = OpenRead(b);
  if (!fb) return Fail(fb.error());
  struct stat sa {}, sb {};
  if (::fstat(fa->get(), &sa) != 0) return Fail(Error::FromErrno(errno, "stat " + a));
  if (::fstat(fb->get(), &sb) != 0) return Fail(Error::FromErrno(errno, "stat " + b));
  if (sa.st_size != sb.st_size) return false;
  std::vector<uint8_t> ba(1 << 16), bb(1 << 16);
  for (int64_t off = 0; off < sa.st_size;) {
    auto na = PreadFull(fa->get(), ba, off);
    if (!na) return Fail(na.error());
    auto nb = PreadFull(fb->get(), bb, off);
    if (!nb) return Fail(nb.error());
    // Unequal counts mean a file changed length after fstat; a count of 0 on both is end of file
    // for both.
    if (*na != *nb) return false;
    if (*na == 0) break;
    if (std::memcmp(ba.data(), bb.data(), *na) != 0) return false;
    off += static_cast<int64_t>(*na);
  }
  return true;
}

Status CopyFile(Journal& journal, const std::string& src, const std::string& dst, bool makeFolder) {
  auto in = OpenRead(src);
  if (!in) return Fail(in.error());
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return Fail(Error::FromErrno(errno, "stat " + src));
  const std::string dir = DirOf(dst);
  if (makeFolder) {
    if (auto r = MkdirAll(dir); !r) return r;
  }

  // The temporary name is in the journal before it exists: after a crash, start-up removes a
  // copy that never reached its place.
  auto name = RandomHex(16);
  if (!name) return Fail(name.error());
  const std::string prefix = ".vok-copy-" + *name;
  auto record = journal.Record({.scratch = {{dir, prefix}}});
  if (!record) return Fail(record.error());
  const std::string tmp = dir + "/" + prefix;
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  // The error names `dst`, not the temporary.
  if (!out.valid()) return Fail(Error::FromErrno(errno, "open " + dst));
  // Every later failure removes the temporary before returning.
  auto fail = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto c = copyBytes(in->get(), out.get(), src, dst); !c) return fail(c.error());
  // The copy's owner and group are the source's where the process may give them (a backup and
  // the original it brings back keep the user's file's owner); EPERM is no error.
  if (::fchown(out.get(), st.st_uid, st.st_gid) != 0 && errno != EPERM) {
    return fail(Error::FromErrno(errno, "chown " + dst));
  }
  // All permission bits, setuid, setgid and sticky included, are copied from the source.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(Error::FromErrno(errno, "chmod " + dst));
  // Data reaches the disk before the rename, so the name never points at an incomplete copy after
  // a crash.
  if (::fsync(out.get()) != 0) return fail(Error::FromErrno(errno, "sync " + dst));
  if (::close(out.release()) != 0) return fail(Error::FromErrno(errno, "close " + dst));
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    return fail(Error::FromErrno(errno, "rename " + tmp + " " + dst));
  }
  (void)SyncDir(dir);
  return {};
}

}  // namespace vok
