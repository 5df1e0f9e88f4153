/*
 * Writes the server's log lines to the standard error stream or to the sink set for tests, in text
 * or JSON form. Every line passes through log_line(), which holds one process-wide mutex while
 * calling the sink or writing, so lines from different threads never interleave. The format is an
 * atomic read once per line. Text that may come from the wire is escaped with
 * escape_invalid_utf8() in the text form and passed through json_safe() in the JSON form before it
 * is written.
 */
#include "quorvanta/service/http_log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <mutex>

#include "quorvanta/core/json.h"
#include "quorvanta/core/text.h"
#include "quorvanta/core/time.h"

namespace quorvanta {

namespace {

// Function-local statics are built on first use, so logging works regardless of the order in which
// globals are initialized.
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& log_sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

std::atomic<LogFormat>& format_in_force() {
  static std::atomic<LogFormat> f{LogFormat::Text};
  return f;
}

// A text taken from the wire, made valid UTF-8 for a JSON member: when it
// is not, its printable form.
std::string json_safe(std::string_view s) {
  return is_valid_utf8(s) ? std::string(s) : printable(s);
}

Object json_line(std::string_view level, std::string_view event) {
  Object o;
  o["time"] = isoformat(utc_now());
  o["level"] = level;
  o["event"] = event;
  return o;
}

}  // namespace

void set_log_format(LogFormat format) { format_in_force().store(format); }

LogFormat log_format() { return format_in_force().load(std::memory_order_relaxed); }

std::optional<LogFormat> parse_log_format(std::string_view name) {
  if (name == "text") return LogFormat::Text;
  if (name == "json") return LogFormat::Json;
  return std::nullopt;
}

void log_line(std::string_view line) {
  std::lock_guard lock(log_mutex());
  // The sink is called with the lock held, so calls into it are serialized like writes.
  if (log_sink()) {
    log_sink()(line);
    return;
  }
  std::string out(line);
  out += '\n';
  std::string_view rest = out;
  // write() may take fewer bytes than asked: the loop writes the rest, retries on EINTR, and drops
  // the rest of the line on any other error.
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void log_notice(std::string_view message) {
  if (log_format() == LogFormat::Text) {
    log_line("[quorvanta] " + escape_invalid_utf8(message));
    return;
  }
  Object o = json_line("warning", "notice");
  o["message"] = json_safe(message);
  log_line(to_compact_json(o));
}

void log_event(std::string_view level, std::string_view event, std::string_view message) {
  if (log_format() == LogFormat::Text) {
    log_line(escape_invalid_utf8(message));
    return;
  }
  Object o = json_line(level, event);
  o["message"] = json_safe(message);
  log_line(to_compact_json(o));
}

void set_log_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(log_mutex());
  log_sink() = std::move(sink);
}

// For "GET / HTTP/1.1" answered 200: [quorvanta] "GET / HTTP/1.1" 200 -.
std::string request_log_line(std::string_view request_line, int status) {
  return "[quorvanta] \"" + escape_invalid_utf8(request_line) + "\" " + std::to_string(status) +
         " -";
}

namespace {

std::string quoted_caller(std::string_view identity) {
  std::string out = "\"";
  for (char c : identity) {
    const auto u = static_cast<unsigned char>(c);
    // For the identity a"b the result is "a\"b"; a byte 0x1f becomes \x1f, its high nibble then
    // its low one.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
  // Bytes that are not UTF-8 as \xNN, like the rest of the line.
  return escape_invalid_utf8(out);
}

}  // namespace

std::string response_log_line(const AnsweredRequest& a) {
  if (log_format() == LogFormat::Text) {
    std::string line = request_log_line(a.request_line, a.status);
    if (a.log_caller) line += " " + (a.caller ? quoted_caller(*a.caller) : std::string("-"));
    return line;
  }
  Object o = json_line("info", "response");
  o["method"] = json_safe(a.method);
  // Everything before the first '?'; with no '?', find() returns npos and the whole target is
  // kept. "/v1/x?y=1" gives "/v1/x".
  o["path"] = json_safe(a.target.substr(0, a.target.find('?')));
  o["status"] = static_cast<std::int64_t>(a.status);
  // Milliseconds to the microsecond.
  o["duration_ms"] = std::round(static_cast<double>(a.duration.count()) / 1e3) / 1e3;
  // JSON null when the caller was not identified.
  if (a.log_caller) o["caller"] = a.caller ? Value(json_safe(*a.caller)) : Value(nullptr);
  return to_compact_json(o);
}

}  // namespace quorvanta
