// A small closed-loop HTTP load client for the gate, over plain TCP or TLS,
// one request per connection (the gate closes every connection after its
// answer). Over TLS it can offer the session of its previous connection,
// so each connection pays a resumed handshake instead of a full one (wrk
// starts every connection with a full handshake).
//
//   tls_load --port 18771 --path /authorize --body '{...}' --seconds 5
//            --connections 50 [--tls --ca ca.crt [--resume] [--tls12]
//            [--cert c.crt --key c.key] [--header 'Authorization: Bearer x']]
//   (one command line)
//
// Prints one line: "<2xx answers/s> <answered 2xx> <other answers>
// <failures> <resumed connections>".
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  int port = 18770;
  std::string path = "/health";
  std::string body;
  std::vector<std::string> headers;
  double seconds = 5;
  int connections = 50;
  bool tls = false;
  bool resume = false;
  // Offer TLS 1.2 only (its resumption skips the key exchange).
  bool tls12 = false;
  std::string ca, cert, key;
};

struct Counts {
  std::atomic<long> ok{0}, other{0}, failed{0}, resumed{0};
};

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status code of a response that begins "HTTP/1.x NNN", or 0.
int status_of(const std::string& raw) {
  if (raw.size() < 12 || raw.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(raw.c_str() + 9);
}

// One connection's worth of requests, in a loop until `until`.
void client_loop(const Options& o, SSL_CTX* ctx, const std::string& request,
                 std::chrono::steady_clock::time_point until, Counts& counts) {
  SSL_SESSION* session = nullptr;
  char buf[16384];
  while (std::chrono::steady_clock::now() < until) {
    const int fd = connect_to(o.port);
    if (fd < 0) {
      ++counts.failed;
      continue;
    }
    std::string raw;
    bool good = true;
    if (ctx == nullptr) {
      std::size_t sent = 0;
      while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
          good = false;
          break;
        }
        sent += static_cast<std::size_t>(n);
      }
      for (ssize_t n; good && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        raw.append(buf, static_cast<std::size_t>(n));
    } else {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (o.resume && session != nullptr) SSL_set_session(ssl, session);
      if (SSL_connect(ssl) != 1) {
        good = false;
      } else {
        if (SSL_session_reused(ssl) == 1) ++counts.resumed;
        good = SSL_write(ssl, request.data(), static_cast<int>(request.size())) ==
               static_cast<int>(request.size());
        for (int n; good && (n = SSL_read(ssl, buf, sizeof buf)) > 0;)
          raw.append(buf, static_cast<std::size_t>(n));
        if (o.resume) {
          // After the answer: a TLS 1.3 server's tickets have arrived.
          if (session != nullptr) SSL_SESSION_free(session);
          session = SSL_get1_session(ssl);
        }
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ERR_clear_error();
    }
    ::close(fd);
    const int status = status_of(raw);
    if (!good || status == 0) {
      ++counts.failed;
    } else if (status >= 200 && status < 300) {
      ++counts.ok;
    } else {
      ++counts.other;
    }
  }
  if (session != nullptr) SSL_SESSION_free(session);
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: tls_load --port P --path PATH [--body JSON] [--header H]... "
               "[--seconds S] [--connections N] [--tls --ca FILE [--resume] [--tls12] "
               "[--cert FILE --key FILE]]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--port")
      o.port = std::atoi(next().c_str());
    else if (a == "--path")
      o.path = next();
    else if (a == "--body")
      o.body = next();
    else if (a == "--header")
      o.headers.push_back(next());
    else if (a == "--seconds")
      o.seconds = std::atof(next().c_str());
    else if (a == "--connections")
      o.connections = std::atoi(next().c_str());
    else if (a == "--tls")
      o.tls = true;
    else if (a == "--resume")
      o.resume = true;
    else if (a == "--tls12")
      o.tls12 = true;
    else if (a == "--ca")
      o.ca = next();
    else if (a == "--cert")
      o.cert = next();
    else if (a == "--key")
      o.key = next();
    else
      usage();
  }
  if (o.connections < 1 || (o.tls && o.ca.empty())) usage();

  std::string request =
      (o.body.empty() ? "GET " : "POST ") + o.path + " HTTP/1.1\r\n" + "Host: 127.0.0.1\r\n";
  for (const std::string& h : o.headers) request += h + "\r\n";
  if (!o.body.empty())
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(o.body.size()) +
        "\r\n";
  request += "\r\n" + o.body;

  SSL_CTX* ctx = nullptr;
  if (o.tls) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (o.tls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx, o.ca.c_str(), nullptr) != 1 ||
        (!o.cert.empty() &&
         (SSL_CTX_use_certificate_chain_file(ctx, o.cert.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx, o.key.c_str(), SSL_FILETYPE_PEM) != 1))) {
      std::fprintf(stderr, "tls_load: cannot load the CA, certificate or key\n");
      return 1;
    }
    // The client keeps the session itself (SSL_get1_session).
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
  }

  Counts counts;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::microseconds(static_cast<long long>(o.seconds * 1e6));
  // One thread per connection loop: simple, and its cost is small beside
  // the server's.
  std::vector<std::thread> loops;
  for (int i = 0; i < o.connections; ++i)
    loops.emplace_back([&] { client_loop(o, ctx, request, until, counts); });
  for (auto& t : loops) t.join();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.2f %ld %ld %ld %ld\n", static_cast<double>(counts.ok) / took, counts.ok.load(),
              counts.other.load(), counts.failed.load(), counts.resumed.load());
  if (ctx != nullptr) SSL_CTX_free(ctx);
  return 0;
}
