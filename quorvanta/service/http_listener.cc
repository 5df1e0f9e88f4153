/*
 * Opens the listening socket, accepts connections on the I/O thread and decides for each one
 * whether it is admitted, refused, or admitted after an older connection is closed to make room.
 * The constructor caps max_connections below the descriptor limit, opens the acceptor and sizes
 * both worker pools and the queue limit. serve() runs the io_context on the calling thread until
 * stop(), called from any thread, posts begin_close() to that thread. begin_close() closes the
 * acceptor, drops the work guard and ends serving on each connection, so run() returns once their
 * remaining work is done. serving_ and stopping_ change under s_.mutex and are signalled through
 * s_.cv, which wait_served() and wait_idle() wait on.
 */
#include "quorvanta/service/http_listener.h"

#include <fcntl.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <thread>
#include <vector>

#include "quorvanta/service/http_log.h"

namespace quorvanta {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Phase = HttpConnection::Phase;

HttpListener::HttpListener(HttpHandler handler, HttpServerOptions options) {
  s_.handler = std::move(handler);
  s_.options = std::move(options);
  host_ = s_.options.host;
  // Each connection costs a descriptor: take every one the system allows,
  // and keep a margin below it for files, the database and the log.
  const std::size_t limit = raise_descriptor_limit();
  // With a limit of 1024 this keeps 896 for connections; with a limit of 200, half of it, 100.
  const std::size_t usable = limit > 256 ? limit - 128 : limit / 2;
  s_.options.max_connections =
      std::max<std::size_t>(1, std::min(s_.options.max_connections, usable));
  open();
  std::size_t workers = s_.options.worker_threads;
  // hardware_concurrency() may return 0, so the floor of 4 still applies then; with 8 hardware
  // threads this gives 16 workers.
  if (workers == 0) workers = std::max<std::size_t>(4, 2 * std::thread::hardware_concurrency());
  // By default four queued requests per worker: 16 workers allow 64.
  s_.max_queued =
      s_.options.max_queued_requests != 0 ? s_.options.max_queued_requests : 4 * workers;
  s_.pool = std::make_unique<asio::thread_pool>(workers);
  // The priority lane gets at least one thread even when priority_threads is 0.
  s_.priority_pool =
      std::make_unique<asio::thread_pool>(std::max<std::size_t>(1, s_.options.priority_threads));
}

void HttpListener::open() {
  const std::string port_text = std::to_string(s_.options.port);
  boost::system::error_code ec;
  tcp::resolver resolver(s_.ioc);
  // An empty host: every address of this machine.
  auto found = resolver.resolve(tcp::v4(), host_, port_text, tcp::resolver::passive, ec);
  if (ec || found.empty())
    throw std::runtime_error("cannot resolve host " + host_ + ": " + ec.message());
  // Only the first resolved address is bound.
  const tcp::endpoint endpoint = found.begin()->endpoint();
  if (acceptor_.open(endpoint.protocol(), ec))
    throw std::runtime_error("cannot create socket: " + ec.message());
  // Never inherited by a program this process starts.
  ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
  // A failure here does not stop opening: ec is overwritten by the later calls.
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  // Inherited by every accepted connection before its handshake (so the
  // window it offers matches): what a client can push ahead of the
  // server's reads stays small in the kernel too.
  if (s_.options.receive_buffer_bytes > 0)
    acceptor_.set_option(asio::socket_base::receive_buffer_size(s_.options.receive_buffer_bytes),
                         ec);
  if (acceptor_.bind(endpoint, ec)) {
    acceptor_.close(ec);
    throw std::runtime_error("cannot bind " + host_ + ":" + port_text + ": " + ec.message());
  }
  if (acceptor_.listen(s_.options.backlog, ec)) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    throw std::runtime_error("cannot listen: " + ec.message());
  }
  const tcp::endpoint bound = acceptor_.local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    throw std::runtime_error("cannot listen: " + ec.message());
  }
  // Read back from the socket, so a requested port of 0 yields the port the system chose.
  port_ = bound.port();
  // Needed by the burst of synchronous accepts in accept(): with an empty queue they fail with
  // would_block instead of waiting.
  acceptor_.non_blocking(true, ec);
}

bool HttpListener::shed_oldest() {
  // Every Reading connection is tried before any Draining one; conns is oldest first, so the first
  // match is the oldest. Working and Writing connections are never closed here.
  for (Phase phase : {Phase::Reading, Phase::Draining}) {
    for (auto it = s_.conns.begin(); it != s_.conns.end(); ++it) {
      if ((*it)->phase() != phase) continue;
      HttpServerShared::ConnPtr c = *it;
      if (s_.options.connections)
        s_.options.connections->shed.fetch_add(1, std::memory_order_relaxed);
      // Only shedding an incomplete request is noted; closing a draining connection is counted in
      // the connections statistics alone.
      if (phase == Phase::Reading) s_.note_shed(HttpServerShared::Shed::AtLimit);
      c->close();
      return true;
    }
  }
  return false;
}

void HttpListener::accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    if (s_.closing) return;
    if (ec) {
      // Out of descriptors or memory: closing an older connection frees one, so accepting resumes
      // at once; with nothing to close, a 20 ms timer paces the retry.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec.value() == ENFILE) {
        log_notice("cannot accept: " + ec.message());
        if (shed_oldest()) {
          accept();
          return;
        }
        accept_retry_.expires_after(std::chrono::milliseconds(20));
        accept_retry_.async_wait([this](const boost::system::error_code& e) {
          if (!e && !s_.closing) accept();
        });
        return;
      }
      // The acceptor was closed by begin_close(); other errors just re-arm the accept.
      if (ec == asio::error::operation_aborted) return;
      accept();
      return;
    }
    take(std::move(socket));
    // The rest of the queue at once: new connections wait no longer than
    // one pass over the busy ones.
    for (int i = 0; i < 64 && !s_.closing; ++i) {
      boost::system::error_code more_ec;
      tcp::socket more(s_.ioc);
      acceptor_.accept(more, more_ec);
      // Any error, would_block included, ends the burst.
      if (more_ec) break;
      take(std::move(more));
    }
    accept();
  });
}

void HttpListener::take(tcp::socket socket) {
  // One client's connections never take the slots of others: its
  // connections beyond its share are closed before anything is shed.
  std::optional<std::uint32_t> client;
  boost::system::error_code peer_ec;
  const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
  // Peers that are not IPv4, or whose address cannot be read, get no key and are not held to the
  // per-client limit.
  if (!peer_ec && peer.address().is_v4()) client = peer.address().to_v4().to_uint();
  if (client && s_.options.max_connections_per_client != 0) {
    auto it = s_.per_client.find(*client);
    // With a share of 4, the fifth connection from one address is closed while four are open.
    if (it != s_.per_client.end() && it->second >= s_.options.max_connections_per_client) {
      s_.note_shed(HttpServerShared::Shed::PerClient);
      if (s_.options.connections)
        s_.options.connections->shed.fetch_add(1, std::memory_order_relaxed);
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
  }
  // At the limit, one shed connection frees the slot for the new one; when nothing can be shed the
  // new one is refused.
  if (s_.conns.size() >= s_.options.max_connections && !shed_oldest()) {
    s_.note_shed(HttpServerShared::Shed::Refused);
    if (s_.options.connections)
      s_.options.connections->shed.fetch_add(1, std::memory_order_relaxed);
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  // Counted before the connection exists; it counts itself out when it closes.
  if (client) ++s_.per_client[*client];
  std::make_shared<HttpConnection>(s_, std::move(socket), client)->start();
}

void HttpListener::begin_close() {
  // Set first so a pending accept handler or retry timer returns without arming another accept.
  s_.closing = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
  accept_retry_.cancel();
  // Without the guard, run() returns once connections and timers have no work left.
  guard_.reset();
  // Copied because end_of_serving() may close a connection and remove it from conns during the
  // loop.
  std::vector<HttpServerShared::ConnPtr> all(s_.conns.begin(), s_.conns.end());
  for (const HttpServerShared::ConnPtr& c : all) c->end_of_serving();
  s_.flush_shed();
}

void HttpListener::wait_served() {
  std::unique_lock lock(s_.mutex);
  s_.cv.wait(lock, [&] { return !serving_; });
}

void HttpListener::join_workers() {
  s_.pool->join();
  s_.priority_pool->join();
}

std::size_t HttpListener::buffered_request_bytes() const {
  return s_.buffered.load(std::memory_order_relaxed);
}

std::size_t HttpListener::peak_buffered_request_bytes() const {
  return s_.buffered_peak.load(std::memory_order_relaxed);
}

std::size_t HttpListener::active_connections() const {
  std::lock_guard lock(s_.mutex);
  return s_.active;
}

bool HttpListener::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(s_.mutex);
  return s_.cv.wait_for(lock, timeout, [&] { return s_.active == 0; });
}

void HttpListener::stop() {
  {
    std::lock_guard lock(s_.mutex);
    if (stopping_) return;
    stopping_ = true;
  }
  s_.cv.notify_all();
  asio::post(s_.ioc, [this] { begin_close(); });
}

void HttpListener::serve() {
  {
    std::lock_guard lock(s_.mutex);
    // Refused after stop(), while already serving, or once the acceptor is closed.
    if (stopping_ || serving_ || !acceptor_.is_open()) return;
    serving_ = true;
  }
  guard_.emplace(asio::make_work_guard(s_.ioc));
  accept();
  for (;;) {
    try {
      // An exception escaping a handler is logged and run() is entered again, so serving ends only
      // when run() returns normally.
      s_.ioc.run();
      break;
    } catch (const std::exception& e) {
      log_notice(std::string("internal error: ") + e.what());
    }
  }
  {
    std::lock_guard lock(s_.mutex);
    serving_ = false;
  }
  // Wakes wait_served().
  s_.cv.notify_all();
}

}  // namespace quorvanta
