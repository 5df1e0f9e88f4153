#include "quorvanta/service/http_log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace quorvanta {

namespace {

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& log_sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

void log_line(std::string_view line) {
  std::lock_guard lock(log_mutex());
  if (log_sink()) {
    log_sink()(line);
    return;
  }
  std::string out(line);
  out += '\n';
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void log_notice(std::string_view message) { log_line("[quorvanta] " + std::string(message)); }

void set_log_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(log_mutex());
  log_sink() = std::move(sink);
}

std::string request_log_line(std::string_view request_line, int status) {
  return "[quorvanta] \"" + std::string(request_line) + "\" " + std::to_string(status) + " -";
}

}  // namespace quorvanta
