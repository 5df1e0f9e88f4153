#include "quorvanta/core/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "quorvanta/core/base64url.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/random.h"
#include "quorvanta/core/text.h"

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void cannot_read(const fs::path& path, int e) {
  throw NotFound("cannot read " + path.string() + ": " + std::strerror(e));
}

// Everything left to read from `fd` (`size` is a hint), or NotFound naming
// `path` and the system's reason.
std::string read_to_end(int fd, const fs::path& path, std::size_t size) {
  std::string out;
  out.reserve(size);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      cannot_read(path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

std::string read_file_bytes(const fs::path& path) {
  // A blocking open: a FIFO (a shell's <(...)) is read once a writer comes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) cannot_read(path, errno);
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) cannot_read(path, errno);
  // A directory opens, but reading it fails with EISDIR.
  return read_to_end(fd, path, S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0);
}

std::string read_utf8_file(const fs::path& path, std::string_view what) {
  std::string text = read_file_bytes(path);
  if (!is_valid_utf8(text))
    throw InvalidInput((what.empty() ? path.string() : std::string(what)) + " is not valid UTF-8");
  return text;
}

Value read_json_file(const fs::path& path, std::string_view what) {
  return parse_json(read_utf8_file(path, what));
}

std::string read_regular_file(const fs::path& path, std::string_view name) {
  return read_regular_file(path, name, {});
}

std::string read_regular_file(const fs::path& path, std::string_view name,
                              const RegularFileOptions& options) {
  // O_NONBLOCK: opening a FIFO without a writer returns at once instead of
  // waiting for one; the kind is then checked on the open descriptor.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int e = errno;
    // ENXIO: a socket or a device without a driver.
    if (e == ENXIO)
      throw InvalidInput(std::string(name) + " is not a regular file: " + path.string());
    cannot_read(path, e);
  }
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) cannot_read(path, errno);
  if (!S_ISREG(st.st_mode))
    throw InvalidInput(std::string(name) + " is not a regular file: " + path.string());
  if (options.owner_only && (st.st_mode & 0077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw InvalidInput(std::string(name) + " may be accessed by group or others (mode " + mode +
                       "); restrict it to its owner with: chmod 600 " + path.string());
  }
  return read_to_end(fd, path, static_cast<std::size_t>(st.st_size));
}

fs::path temporary_sibling(const fs::path& path) {
  if (path.extension() == ".tmp") return fs::path(path) += ".tmp";
  fs::path tmp = path;
  tmp.replace_extension(".tmp");
  return tmp;
}

namespace {

[[noreturn]] void fail_with(int e, const std::string& what) {
  throw std::system_error(e, std::generic_category(), what);
}

// Writes all of `parts` to `fd`; false (errno set) on a failed write.
bool write_all(int fd, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    const char* p = part.data();
    std::size_t left = part.size();
    while (left > 0) {
      const ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  return true;
}

constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Opens a new temporary file beside `path` whose name no other file has:
// ".<name>.<random>.tmp". Sets `tmp`; std::system_error when none can be
// created.
int open_unique_sibling(const fs::path& path, unsigned mode, fs::path& tmp) {
  const fs::path dir = path.parent_path();
  // At most 200 bytes of the target's name, so the whole stays within a
  // file name's limit (255 bytes).
  const std::string stem = "." + path.filename().string().substr(0, 200) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = dir / (stem + base64url_encode(secure_random_bytes(6)) + ".tmp");
    const int fd = ::open(tmp.c_str(), kNewFileFlags, mode);
    if (fd >= 0) return fd;
    // Named by the file the caller asked for: the temporary file's name is
    // news to whoever reads the message.
    if (errno != EEXIST) fail_with(errno, "cannot write " + path.string());
  }
  fail_with(EEXIST, "cannot open a temporary file beside " + path.string());
}

// Creates the fixed temporary file `tmp` afresh: whatever is there (a file
// left by a crash, a planted link, a hard link to a file elsewhere) is
// removed first, never opened, so no other file is ever written through it.
int open_fixed_temporary(const fs::path& tmp, unsigned mode) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
      fail_with(errno, "cannot remove the stale " + tmp.string());
    const int fd = ::open(tmp.c_str(), kNewFileFlags, mode);
    if (fd >= 0) return fd;
    // EEXIST: something appeared again in between.
    if (errno != EEXIST) fail_with(errno, "cannot open " + tmp.string());
  }
  fail_with(EEXIST, "cannot open " + tmp.string());
}

void flush_directory_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

void write_file(const fs::path& path, std::string_view text, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail_with(errno, "cannot open " + path.string());
  const bool written = write_all(fd, {text});
  const int e = errno;
  if (::close(fd) != 0 || !written) fail_with(written ? errno : e, "cannot write " + path.string());
}

namespace {

// Makes the new file `fd` (named `written`) exactly owner-only and writes
// `bytes` to it synced, then closes it; on failure the file is removed and
// the failure reported as one writing `target`.
void write_private_and_close(int fd, const fs::path& written, const fs::path& target,
                             std::string_view bytes) {
  // The umask may only take bits away; this keeps it exactly owner-only.
  (void)::fchmod(fd, 0600);
  bool ok = write_all(fd, {bytes}) && ::fsync(fd) == 0;
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlink(written.c_str());
    fail_with(e, "cannot write " + target.string());
  }
}

// Creates `path` with O_EXCL and writes `bytes` in place: for file systems
// without hard links.
bool write_new_private_file_in_place(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), kNewFileFlags, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    fail_with(errno, "cannot create " + path.string());
  }
  write_private_and_close(fd, path, path, bytes);
  flush_directory_of(path);
  return true;
}

}  // namespace

bool write_new_private_file(const fs::path& path, std::string_view bytes) {
  // Written whole to an owner-only temporary file first, then linked to
  // its name, which fails when anything is there: the file appears
  // complete or not at all, also after a crash.
  fs::path tmp;
  int fd = -1;
  try {
    fd = open_unique_sibling(path, 0600, tmp);
  } catch (const std::system_error& e) {
    fail_with(e.code().value(), "cannot create " + path.string());
  }
  write_private_and_close(fd, tmp, path, bytes);
  const bool linked = ::link(tmp.c_str(), path.c_str()) == 0;
  const int e = errno;
  ::unlink(tmp.c_str());
  if (!linked) {
    if (e == EEXIST) return false;
    if (e == EPERM || e == EOPNOTSUPP) return write_new_private_file_in_place(path, bytes);
    fail_with(e, "cannot create " + path.string());
  }
  flush_directory_of(path);
  return true;
}

StagedFile::StagedFile(const fs::path& path, std::initializer_list<std::string_view> parts,
                       const DurableWriteOptions& options)
    : path_(path) {
  int fd = -1;
  if (options.temporary.empty()) {
    fd = open_unique_sibling(path, options.mode, temporary_);
  } else {
    temporary_ = options.temporary;
    if (fs::path(temporary_).lexically_normal() == fs::path(path).lexically_normal())
      fail_with(EINVAL, "temporary file is the target " + path.string());
    fd = open_fixed_temporary(temporary_, options.mode);
  }
  auto fail = [&](const char* what, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary_.c_str());
    pending_ = false;
    fail_with(e, std::string(what) + " " + path_.string());
  };
  if (!write_all(fd, parts)) fail("cannot write", errno);
  if (::fsync(fd) != 0) fail("cannot flush", errno);
  const int closing = fd;
  fd = -1;
  if (::close(closing) != 0) fail("cannot close", errno);
}

StagedFile::~StagedFile() {
  if (pending_) ::unlink(temporary_.c_str());
}

void StagedFile::commit() {
  if (!pending_) fail_with(EINVAL, "already committed " + path_.string());
  pending_ = false;
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int e = errno;
    ::unlink(temporary_.c_str());
    fail_with(e, "cannot write " + path_.string());
  }
  flush_directory_of(path_);
}

void write_file_durably(const fs::path& path, std::initializer_list<std::string_view> parts,
                        const DurableWriteOptions& options) {
  StagedFile(path, parts, options).commit();
}

void make_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw std::system_error(ec, "cannot create " + path.string());
}

TemporaryDirectory::TemporaryDirectory(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) fail_with(errno, "cannot create a temporary directory");
  path_ = std::move(pattern);
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace quorvanta
