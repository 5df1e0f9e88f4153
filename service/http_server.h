// A small threaded HTTP/1.0 server: one thread per connection, one request
// per connection, a bounded number of connections served at once (the
// others wait in the listen backlog) and a read deadline for each request
// that a slow or stuck client cannot stretch.
//
//   HttpServer server(handler, {.host = "127.0.0.1", .port = 0});
//   std::thread t([&] { server.serve(); });
//   ... server.port() ...
//   server.stop(); t.join();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
  // The announced Content-Length, when the header is present.
  std::optional<std::uint64_t> content_length;
  // Reads exactly `n` body bytes (the request deadline applies).
  // HttpClientGone when they do not arrive.
  std::function<std::string(std::size_t)> read_body;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // "METHOD target VERSION".
  std::string request_line() const { return method + " " + target + " " + version; }
};

struct HttpResponse {
  int status = 200;
  // Written after the Server and Date headers, in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  // 0: an ephemeral port (see HttpServer::port()).
  std::uint16_t port = 0;
  // The whole request (line, headers and body) must arrive within this.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(10);
  // Connections served at once; more wait in the listen backlog.
  std::size_t max_connections = 256;
  int backlog = 1024;
  std::size_t max_header_bytes = 65536;
  // The Server header.
  std::string server_name = "QuorvantaHTTP";
  // Methods handed to the handler; every other method gets 501.
  std::vector<std::string> methods = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
  // The body of the server's own error responses (400, 501) as JSON when
  // true ({"error": ...}), plain text otherwise.
  bool json_errors = true;
};

class HttpServer {
 public:
  // Resolves the host (IPv4), binds with address reuse and listens.
  // std::runtime_error when that fails.
  HttpServer(HttpHandler handler, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound port (the ephemeral one when 0 was asked for).
  std::uint16_t port() const;
  const std::string& host() const;

  // Accepts and serves connections until stop(). Each open connection has a
  // thread of its own; a thread whose connection is done waits briefly for
  // the next accepted one (at most 64 wait, up to 10 s each) instead of
  // exiting, and stop() ends the waiting ones.
  void serve();
  // Ends serve() and closes the listening socket. Safe from any thread.
  void stop();
  // Waits until no connection is being served (or the time-out passes);
  // true when idle.
  bool wait_idle(std::chrono::milliseconds timeout) const;
  std::size_t active_connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The standard reason phrase of a status code ("OK", "Not Found", ...).
std::string_view http_reason(int status);
// An IMF-fixdate ("Tue, 15 Nov 1994 08:12:31 GMT") of the current time.
std::string http_date();

// Log output: each call writes one whole line on the standard error stream
// (or the sink set for tests) under one lock, so lines never interleave.
void log_line(std::string_view line);
// "[quorvanta] " + message.
void log_notice(std::string_view message);
// Replaces the destination of log lines (null: the standard error stream).
void set_log_sink(std::function<void(std::string_view)> sink);

}  // namespace quorvanta
