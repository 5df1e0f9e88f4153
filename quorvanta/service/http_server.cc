/*
 * Hands every call to the HttpListener it owns, and lifts the process's open-descriptor soft limit
 * to its hard limit. Destruction stops the listener, waits for served requests, then joins its
 * workers.
 */
#include "quorvanta/service/http_server.h"

#include <sys/resource.h>

#include "quorvanta/service/http_listener.h"

namespace quorvanta {

std::size_t raise_descriptor_limit() {
  rlimit r{};
  // When the limit cannot be read, 1024 is reported.
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    // On failure the old soft limit is kept and reported.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  // An unlimited soft limit is reported as 2^20 (1048576).
  return r.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(r.rlim_cur);
}

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : listener_(std::make_unique<HttpListener>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() {
  // Stop first so no new work arrives; only then can waiting for served requests and joining the
  // workers end.
  stop();
  listener_->wait_served();
  listener_->join_workers();
}

std::uint16_t HttpServer::port() const { return listener_->port(); }
const std::string& HttpServer::host() const { return listener_->host(); }

std::size_t HttpServer::active_connections() const { return listener_->active_connections(); }

std::size_t HttpServer::buffered_request_bytes() const {
  return listener_->buffered_request_bytes();
}

std::size_t HttpServer::peak_buffered_request_bytes() const {
  return listener_->peak_buffered_request_bytes();
}

bool HttpServer::wait_idle(std::chrono::milliseconds timeout) const {
  return listener_->wait_idle(timeout);
}

void HttpServer::stop() { listener_->stop(); }

void HttpServer::serve() { listener_->serve(); }

}  // namespace quorvanta
