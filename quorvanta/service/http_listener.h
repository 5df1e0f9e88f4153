// The listening side of the HTTP server: binds and listens, accepts
// connections on the I/O thread, refuses a client's connections beyond its
// share, sheds the oldest incomplete request at the connection limit, and
// stops.
//
// Thread-safety: stop(), wait_idle() and active_connections() may be
// called from any thread while serve() runs on one; everything else of a
// listener runs on the I/O thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "quorvanta/service/http_connection.h"
#include "quorvanta/service/http_server.h"

namespace quorvanta {

class HttpListener {
 public:
  // Resolves the host (IPv4), binds with address reuse and listens.
  // std::runtime_error when that fails.
  HttpListener(HttpHandler handler, HttpServerOptions options);
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& host() const { return host_; }

  // Accepts and serves on the calling thread until stop(); returns once the
  // requests being handled have been answered.
  void serve();
  // Ends serve(); from any thread, once.
  void stop();
  // Waits until serve() has returned (at once when it never ran).
  void wait_served();
  // Joins the worker threads.
  void join_workers();
  bool wait_idle(std::chrono::milliseconds timeout) const;
  std::size_t active_connections() const;
  std::size_t buffered_request_bytes() const;
  std::size_t peak_buffered_request_bytes() const;

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  void open();
  void accept();
  // Admits one accepted connection, or closes it at once (a client over its
  // share, every connection busy).
  void take(boost::asio::ip::tcp::socket socket);
  // Closes the oldest connection still reading its request (or, when there
  // is none, the oldest one draining after its answer); false when there is
  // neither. Connections whose request is being handled or answered stay.
  bool shed_oldest();
  // Ends accepting; requests not yet complete are dropped, answers being
  // written get at most a second more, requests being handled finish.
  void begin_close();

  HttpServerShared s_;
  std::string host_;
  std::uint16_t port_ = 0;
  // Under s_.mutex.
  bool stopping_ = false;
  bool serving_ = false;
  boost::asio::ip::tcp::acceptor acceptor_{s_.ioc};
  boost::asio::steady_timer accept_retry_{s_.ioc};
  std::optional<Guard> guard_;
};

}  // namespace quorvanta
