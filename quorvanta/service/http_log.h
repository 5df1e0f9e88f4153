// The gate's log output: one whole line per call on the standard error
// stream (or the sink set for tests), the "[quorvanta] " notices of the
// HTTP layer and the line that records one answered request. In the JSON
// form every line is one JSON object with `time`, `level` and `event`
// (and, for an answer, `method`, `path`, `status` and `duration_ms`).
//
// Thread-safety: every function may be called from any thread; lines are
// written under one lock, so they never interleave.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanta {

enum class LogFormat { Text, Json };

// The form of every following line (process-wide; the text form until set).
void set_log_format(LogFormat format);
LogFormat log_format();
// "text" or "json"; nullopt for anything else.
std::optional<LogFormat> parse_log_format(std::string_view name);

// Writes `line` and a line feed as one write, as it is (either form).
void log_line(std::string_view line);
// Text form: "[quorvanta] " + message; JSON form: level "warning", event
// "notice" and `message`.
void log_notice(std::string_view message);
// One line of the program itself (start-up lines, notes, errors). Text
// form: `message` as it is; JSON form: `level`, `event` and `message`.
void log_event(std::string_view level, std::string_view event, std::string_view message);
// Replaces the destination of log lines (null: the standard error stream).
void set_log_sink(std::function<void(std::string_view)> sink);

// Text lines are valid UTF-8: bytes from the wire that are not are written
// as \xNN (escape_invalid_utf8); JSON lines use their printable form.
//
// The log line of one answer: "[quorvanta] \"<request line>\" <status> -".
std::string request_log_line(std::string_view request_line, int status);

// The log line of one answer in the form in force: the text line above, or
// level "info", event "response", `method`, `path` (the target without its
// query), `status` and `duration_ms` (the time the answer took to make).
// With `log_caller` the text line ends in a blank and the caller's identity
// between double quotes (a double quote, a backslash and control
// characters in it escaped with a backslash, \" \\ \xNN), or "-" when the
// caller was not identified; the JSON line gets `caller`, the identity or
// null.
struct AnsweredRequest {
  std::string_view method;
  std::string_view target;
  std::string_view request_line;
  int status = 0;
  std::chrono::nanoseconds duration{0};
  // With log_callers: the caller's identity (null: not identified).
  bool log_caller = false;
  const std::string* caller = nullptr;
};
std::string response_log_line(const AnsweredRequest& answered);

}  // namespace quorvanta
