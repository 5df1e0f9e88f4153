// The gate's log output: one whole line per call on the standard error
// stream (or the sink set for tests), the "[quorvanta] " notices of the
// HTTP layer and the line that records one answered request.
//
// Thread-safety: every function may be called from any thread; lines are
// written under one lock, so they never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvanta {

// Writes `line` and a line feed as one write.
void log_line(std::string_view line);
// "[quorvanta] " + message.
void log_notice(std::string_view message);
// Replaces the destination of log lines (null: the standard error stream).
void set_log_sink(std::function<void(std::string_view)> sink);

// The log line of one answer: "[quorvanta] \"<request line>\" <status> -".
std::string request_log_line(std::string_view request_line, int status);

}  // namespace quorvanta
