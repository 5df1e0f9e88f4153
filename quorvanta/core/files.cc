#include "quorvanta/core/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"

namespace quorvanta {

namespace fs = std::filesystem;

std::string read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw NotFound("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw NotFound("cannot read " + path.string());
  return std::move(ss).str();
}

std::string read_utf8_file(const fs::path& path, std::string_view what) {
  std::string text = read_file_bytes(path);
  if (!is_valid_utf8(text))
    throw InvalidInput((what.empty() ? path.string() : std::string(what)) + " is not valid UTF-8");
  return text;
}

fs::path temporary_sibling(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension(".tmp");
  return tmp;
}

namespace {

// Writes all of `parts` to `fd`; false (errno set) on a failed write.
bool write_all(int fd, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    const char* p = part.data();
    std::size_t left = part.size();
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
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

}  // namespace

void write_file(const fs::path& path, std::string_view text, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  const bool written = write_all(fd, {text});
  const int e = errno;
  if (::close(fd) != 0 || !written)
    throw std::system_error(written ? errno : e, std::generic_category(),
                            "cannot write " + path.string());
}

TemporaryDirectory::TemporaryDirectory(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "cannot create a temporary directory");
  path_ = std::move(pattern);
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void write_file_durably(const fs::path& path, std::initializer_list<std::string_view> parts,
                        const DurableWriteOptions& options) {
  const fs::path tmp = options.temporary.empty() ? temporary_sibling(path) : options.temporary;
  int fd = -1;
  auto fail = [&](const char* what) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), std::string(what) + " " + tmp.string());
  };
  fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode);
  if (fd < 0) {
    int e = errno;
    throw std::system_error(e, std::generic_category(), "cannot open " + tmp.string());
  }
  if (!write_all(fd, parts)) fail("cannot write");
  if (::fsync(fd) != 0) fail("cannot flush");
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) fail("cannot close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("cannot rename");
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace quorvanta
