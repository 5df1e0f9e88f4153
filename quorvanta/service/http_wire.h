// What the HTTP server reads and writes: the request and response values,
// the filter that holds back Content-Length from the head parser, building
// a request from a parsed head, the server's own error answers, the
// response bytes, and the reason and date tables. Pure functions: no
// sockets, no state.
//
// Thread-safety: every function here may be called from any thread;
// HeadFilter is a value owned by one connection.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvanta {

// Raised by HttpRequest::read_body when the client does not deliver the
// body before the deadline or closes the connection: no response is sent.
class HttpClientGone : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpRequest {
  std::string method;   // as received
  std::string target;   // as received
  std::string version;  // "HTTP/1.1", "HTTP/1.0"
  std::string path;     // target without query and fragment
  std::string query;    // after "?", without the fragment
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;
  // The value of the first Content-Length header as received, blanks
  // around it removed; absent without one. The server does not interpret
  // it: the handler decides what a value means (and it is also among
  // `headers`).
  std::optional<std::string> content_length;
  // Reads exactly `n` body bytes (the request deadline applies): those the
  // server read ahead (see HttpServerOptions::body_length), then, when more
  // are asked for, from the connection. HttpClientGone when they do not
  // arrive.
  std::function<std::string(std::size_t)> read_body;
  // When the answer must be ready (set by the server for every request it
  // hands to a handler): the handler's own waits (stores, locks) should end
  // by then; an answer made later is not sent.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Over TLS with client certificates: the identity the client's verified
  // certificate names (set by the server after the handshake); absent
  // otherwise.
  std::optional<std::string> peer_identity;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // How many headers have that name (case-insensitive).
  std::size_t header_count(std::string_view name) const;
  // "METHOD target VERSION".
  std::string request_line() const { return method + " " + target + " " + version; }
};

struct HttpResponse {
  int status = 200;
  // Written after the Server and Date headers, in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Who the handler found the caller to be, for the log line (see
  // HttpServerOptions::log_callers); absent: not identified.
  std::optional<std::string> caller = std::nullopt;
};

// Passes the request head to the parser line by line, holding back the
// Content-Length header lines: their value is the handler's to read (an
// empty value or a long run of digits is not a malformed request here),
// and a request without a body must not fail for its header. The request
// line streams through at once, so a malformed one is refused as early as
// before. Held-back lines count like every other line of the head
// (`consumed`), so they cannot carry a head past its size limit.
struct HeadFilter {
  bool in_request_line = true;
  bool done = false;
  // Continuation lines of a held-back header are held back too.
  bool holding = false;
  std::optional<std::pair<std::string, std::string>> content_length;  // name, value (the first)
  // A later Content-Length whose value differs from the first one.
  bool conflicting = false;
  // Bytes of the head taken from the input so far, passed or held back.
  std::size_t consumed = 0;

  // Moves every byte of `in` that can be decided to `out` (or drops it).
  void take(std::string& in, std::string& out);
};

// A request head as the parser gave it.
struct RequestHead {
  std::string method;
  std::string target;
  unsigned version = 11;  // 10 * major + minor
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;
};

// The request for `head`, with the Content-Length the filter held back
// appended to its headers. read_body is left empty (the connection sets
// it).
HttpRequest build_request(RequestHead head, const HeadFilter& filter);

// Why the server refuses a request head whose body framing it cannot trust,
// before any handler sees it: 400 for Content-Length headers that disagree
// (`filter.conflicting`), 501 for a Transfer-Encoding other than chunked
// alone (the only coding the server knows; it never guesses the body's
// end from Content-Length instead). nullopt when the framing is sound.
struct FramingRefusal {
  int status;
  std::string message;
};
std::optional<FramingRefusal> framing_refusal(const HttpRequest& request, const HeadFilter& filter);

// "HTTP/1.1" for 11.
std::string http_version_text(unsigned version);

// The server's own answer (malformed request, unsupported method, a
// handler that failed): {"error": message} as JSON when `json`, the message
// and a line feed as plain text otherwise, with its Content-Type and
// Content-Length headers, then the ones every JSON answer of the gate
// carries (Access-Control-Allow-Origin "*", Cache-Control "no-store").
// Used for the answers made before any handler runs (400, 431, 501) and for
// a handler that failed (500).
HttpResponse error_response(int status, std::string_view message, bool json);

// The bytes of `response`: an HTTP/1.0 status line, Server `server_name`,
// Date `date`, the response's own headers, a blank line and the body; the
// body is left out when `headers_only` (the answer to a HEAD request, whose
// Content-Length still states the length of the body it would have had).
std::string format_response(const HttpResponse& response, std::string_view server_name,
                            std::string_view date, bool headers_only = false);

// Whether a Content-Type value names the media type `type` ("type/subtype",
// lower case): compared without regard to case, blanks around it and any
// parameters after ";" ignored ("Application/JSON; charset=utf-8" names
// "application/json"; "application/json-seq" does not).
bool media_type_is(std::string_view content_type, std::string_view type);

// The standard reason phrase of a status code ("OK", "Not Found", ...).
std::string_view http_reason(int status);
// An IMF-fixdate ("Tue, 15 Nov 1994 08:12:31 GMT") of `when`, or of the
// current time.
std::string http_date(std::time_t when);
std::string http_date();

}  // namespace quorvanta
