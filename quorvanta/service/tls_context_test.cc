// The gate's TLS context through real handshakes on loopback: a server
// stream and a client stream in one test, with certificates made here.
#include "quorvanta/service/tls_context.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/core/testkit/tls.h"

namespace quorvanta {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// The exact bytes the server sends after a good handshake. The refusal tests compare the client's
// received text with it: anything received proves the server served that client.
constexpr std::string_view kServed = "served\n";

// SSL_get1_session hands out its own reference to the session, and this deleter releases it when
// the Outcome is destroyed.
struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

// What one connection came to, seen from both ends.
struct Outcome {
  // Comes from the server's handshake error code, so a client that stops or times out
  // mid-handshake also leaves it false.
  bool server_handshake = false;
  // Holds ec.message() even on success, so assertions can print it as context.
  std::string server_error;
  // The identity the server read, or the refusal of peer_identity.
  std::optional<std::string> identity;
  // The written text of the Error that peer_identity raised. It is empty when an identity was
  // read.
  std::string identity_error;
  // Comes from SSL_session_reused on the server, so it shows whether the server itself resumed the
  // session.
  bool resumed = false;
  // Everything the client received after its handshake.
  std::string received;
  // Filled only after a successful client handshake and close_notify. It is passed back to
  // connect_once as `resume` to test resumption.
  Session session;
};

// A socket that gives up on a silent peer instead of hanging the test.
void limit_waits(tcp::socket& socket) {
  // Ten seconds for both receive and send. A blocked read then fails with an error, which ends the
  // read loops in connect_once instead of hanging.
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The server end: one handshake, then kServed to a client it accepted.
void serve_one(tcp::acceptor& acceptor, ssl::context& context, Outcome& out) {
  // This runs on its own thread with its own io_context. Only blocking calls are made, so the
  // context is never run.
  asio::io_context io;
  tcp::socket socket(io);
  acceptor.accept(socket);
  limit_waits(socket);
  ssl::stream<tcp::socket> stream(std::move(socket), context);
  boost::system::error_code ec;
  // The non-throwing overload records a refused handshake in `out`. An exception leaving this
  // thread would instead terminate the process.
  stream.handshake(ssl::stream_base::server, ec);
  out.server_handshake = !ec;
  out.server_error = ec.message();
  // After a failed handshake nothing is written, which keeps the client's `received` empty for the
  // refusal tests.
  if (ec) return;
  out.resumed = SSL_session_reused(stream.native_handle()) == 1;
  try {
    // An Error from peer_identity leaves `identity` empty but the connection is still served
    // kServed, so identity and service are checked separately.
    out.identity = peer_identity(stream.native_handle());
  } catch (const Error& e) {
    out.identity_error = e.written();
  }
  // The write and shutdown errors land in the same ec and are not checked. The tests judge the
  // outcome by what the client received.
  asio::write(stream, asio::buffer(kServed), ec);
  stream.shutdown(ec);
}

// A client connection to a server with `server_context`: a TLS client with
// `client_context` (resuming `resume` when given), or, without one, a
// plain-text client that writes `plain`.
Outcome connect_once(ssl::context& server_context, ssl::context* client_context,
                     SSL_SESSION* resume = nullptr, std::string_view plain = {}) {
  asio::io_context io;
  // Port 0 gives each call its own ephemeral listening port, and the server thread accepts exactly
  // one connection on it.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  Outcome out;
  // The server thread and this thread write different members of `out`. The join below orders
  // those writes before `out` is returned.
  std::thread server([&] { serve_one(acceptor, server_context, out); });
  tcp::socket socket(io);
  socket.connect(acceptor.local_endpoint());
  limit_waits(socket);
  boost::system::error_code ec;
  char buf[256];
  if (client_context == nullptr) {
    asio::write(socket, asio::buffer(plain), ec);
    // The loop runs while bytes arrive or no error is set. End-of-stream sets ec with n equal to
    // 0, which stops it, and anything the server sends back is collected.
    for (std::size_t n; (n = socket.read_some(asio::buffer(buf), ec)) > 0 || !ec;)
      out.received.append(buf, n);
  } else {
    ssl::stream<tcp::socket> stream(std::move(socket), *client_context);
    // Offers the earlier session before the handshake. The session stays owned by the caller's
    // Outcome.
    if (resume != nullptr) SSL_set_session(stream.native_handle(), resume);
    stream.handshake(ssl::stream_base::client, ec);
    if (!ec) {
      // TLS 1.3 refuses a client certificate only after the client's side
      // of the handshake is done: what counts is whether anything is served.
      for (std::size_t n; (n = stream.read_some(asio::buffer(buf), ec)) > 0 || !ec;)
        out.received.append(buf, n);
      // A connection closed without the client's close_notify makes its
      // session unresumable, as in any TLS client.
      stream.shutdown(ec);
      // SSL_get1_session adds a reference that SessionFree releases later.
      out.session.reset(SSL_get1_session(stream.native_handle()));
    }
  }
  // Joining before returning keeps the acceptor and `out` alive until serve_one is done with them.
  server.join();
  return out;
}

class TlsContextTest : public ::testing::Test {
 protected:
  TlsContextTest() {
    auto [crt, key] = ca_.issue(server_request()).write(dir_ / "gate");
    cert_ = crt;
    key_ = key;
    ca_file_ = ca_.write_certificate(dir_ / "clients-ca.crt");
  }
  static qvtest::CertificateRequest server_request() {
    return {.common_name = "gate",
            .dns_names = {"localhost"},
            .ip_addresses = {"127.0.0.1"},
            .server = true};
  }
  // server(false) sets no client CA file; the last test shows that clients are then not asked for
  // a certificate.
  std::shared_ptr<ssl::context> server(bool client_certificates = true) const {
    return make_server_tls_context(
        {.certificate_file = cert_,
         .private_key_file = key_,
         .client_ca_file = client_certificates ? std::optional(ca_file_) : std::nullopt});
  }
  // A null certificate makes a client that sends none. Tests pin min and max to the same value to
  // force one TLS version.
  std::shared_ptr<ssl::context> client(const qvtest::TestCertificate* certificate,
                                       int min_version = TLS1_2_VERSION,
                                       int max_version = TLS1_3_VERSION) const {
    return qvtest::client_tls_context(
        ca_, {.certificate = certificate, .min_version = min_version, .max_version = max_version});
  }

  // Declared before ca_ and the paths, so it is constructed before the fixture's constructor body
  // writes files into it.
  qvtest::TempDir dir_;
  qvtest::TestCa ca_;
  std::filesystem::path cert_, key_, ca_file_;
};

TEST_F(TlsContextTest, AcceptedClientIsItsUriNameAlsoWhenItsSessionIsResumed) {
  const qvtest::TestCertificate robot = ca_.issue({.uris = {"urn:robot:delivery-1"}});
  auto server_context = server();
  // A fresh client context for each version, but one server context for both connections, so the
  // second connection can resume the first one's session.
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    auto client_context = client(&robot, version, version);
    Outcome first = connect_once(*server_context, client_context.get());
    ASSERT_TRUE(first.server_handshake) << first.server_error;
    EXPECT_EQ(first.identity, "urn:robot:delivery-1");
    EXPECT_EQ(first.received, kServed);
    EXPECT_FALSE(first.resumed);
    // Without a session the second connection would quietly run a full handshake and test nothing
    // about resumption.
    ASSERT_NE(first.session, nullptr);

    // Resumes the first session; the identity must still be the URI name, read from the resumed
    // session.
    Outcome again = connect_once(*server_context, client_context.get(), first.session.get());
    ASSERT_TRUE(again.server_handshake) << again.server_error;
    EXPECT_TRUE(again.resumed);
    EXPECT_EQ(again.identity, "urn:robot:delivery-1");
    EXPECT_EQ(again.received, kServed);
  }
}

// Every case is tried under both versions. Under TLS 1.3 the client's own handshake may finish
// before the refusal, so the empty `received` is the decisive check.
TEST_F(TlsContextTest, ClientsWithoutAUsableCertificateAreNeverServed) {
  qvtest::TestCa other_ca("Another CA");
  const qvtest::TestCertificate from_other_ca = other_ca.issue({.uris = {"urn:robot:delivery-1"}});
  // Valid from 48 to 24 hours ago, so it has already expired when presented.
  const qvtest::TestCertificate expired = ca_.issue({.uris = {"urn:robot:delivery-1"},
                                                     .not_before = -std::chrono::hours(48),
                                                     .not_after = -std::chrono::hours(24)});
  const qvtest::TestCertificate not_yet = ca_.issue({.uris = {"urn:robot:delivery-1"},
                                                     .not_before = std::chrono::hours(24),
                                                     .not_after = std::chrono::hours(48)});
  const qvtest::TestCertificate two_uris =
      ca_.issue({.uris = {"urn:robot:delivery-1", "urn:robot:other"}});
  const qvtest::TestCertificate dns_only = ca_.issue({.dns_names = {"robot.local"}});
  const qvtest::TestCertificate no_names = ca_.issue({});
  // Made for servers only (extended key usage serverAuth).
  qvtest::CertificateRequest server_only = server_request();
  // Adds the one URI the identity needs, so only the server-only key usage can cause the refusal.
  server_only.uris = {"urn:robot:delivery-1"};
  const qvtest::TestCertificate server_cert = ca_.issue(server_only);
  struct Case {
    std::string_view name;
    const qvtest::TestCertificate* certificate;
  } cases[] = {
      {"no certificate", nullptr},
      {"another CA", &from_other_ca},
      {"expired", &expired},
      {"not yet valid", &not_yet},
      {"two URI names", &two_uris},
      {"a DNS name only", &dns_only},
      {"no alternative names", &no_names},
      {"a server certificate", &server_cert},
  };
  auto server_context = server();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      auto client_context = client(c.certificate, version, version);
      Outcome out = connect_once(*server_context, client_context.get());
      EXPECT_FALSE(out.server_handshake);
      EXPECT_EQ(out.identity, std::nullopt);
      EXPECT_EQ(out.received, "");
    }
  }
}

TEST_F(TlsContextTest, OnlyTls12And13AreSpoken) {
  const qvtest::TestCertificate robot = ca_.issue({.uris = {"urn:robot:delivery-1"}});
  auto server_context = server();
  // Clients pinned to TLS 1.0 or 1.1 must fail the server handshake and receive nothing.
  for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    auto old_client = client(&robot, version, version);
    Outcome out = connect_once(*server_context, old_client.get());
    EXPECT_FALSE(out.server_handshake) << version;
    EXPECT_EQ(out.received, "");
  }
  // A client that offers 1.1 to 1.3 gets 1.3.
  auto wide = client(&robot, TLS1_1_VERSION, TLS1_3_VERSION);
  // The widened range ends in a successful handshake and normal service.
  Outcome out = connect_once(*server_context, wide.get());
  EXPECT_TRUE(out.server_handshake) << out.server_error;
  EXPECT_EQ(out.received, kServed);
}

TEST_F(TlsContextTest, PlainHttpIsNeverServed) {
  // Without a client CA, only the absence of TLS can explain a refusal. The client must get
  // neither an HTTP answer nor kServed.
  auto server_context = server(false);
  Outcome out = connect_once(*server_context, nullptr, nullptr, "GET /health HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(out.server_handshake);
  EXPECT_EQ(out.received.find("HTTP/"), std::string::npos);
  EXPECT_EQ(out.received.find(kServed), std::string::npos);
}

TEST_F(TlsContextTest, WithoutAClientCaClientsAreNotAskedAndHaveNoIdentity) {
  const qvtest::TestCertificate robot = ca_.issue({.uris = {"urn:robot:delivery-1"}});
  auto server_context = server(false);
  for (const qvtest::TestCertificate* certificate :
       {&robot, (const qvtest::TestCertificate*)nullptr}) {
    auto client_context = client(certificate);
    Outcome out = connect_once(*server_context, client_context.get());
    EXPECT_TRUE(out.server_handshake) << out.server_error;
    EXPECT_EQ(out.identity, std::nullopt);
    EXPECT_EQ(out.received, kServed);
  }
}

// Returns null when the PEM does not parse. The caller owns the result and frees it with
// X509_free.
X509* parse_certificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return x;
}

// The same URI given twice is still refused, so the check counts URI names, not distinct values.
TEST_F(TlsContextTest, IdentityIsTheOneUriNameElseRefused) {
  struct Case {
    std::vector<std::string> uris;
    std::vector<std::string> dns;
    std::string expected;
  } cases[] = {
      {{"urn:robot:delivery-1"}, {}, "urn:robot:delivery-1"},
      {{"urn:robot:delivery-1"}, {"robot.local"}, "urn:robot:delivery-1"},
      {{"urn:robot:delivery-1", "urn:robot:other"},
       {},
       "PermissionDenied: client certificate must name exactly one URI subject alternative name"},
      {{"urn:robot:delivery-1", "urn:robot:delivery-1"},
       {},
       "PermissionDenied: client certificate must name exactly one URI subject alternative name"},
      {{},
       {"robot.local"},
       "PermissionDenied: client certificate must name exactly one URI subject alternative name"},
      {{},
       {},
       "PermissionDenied: client certificate must name exactly one URI subject alternative name"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<X509, decltype(&X509_free)> x(
        parse_certificate(ca_.issue({.uris = c.uris, .dns_names = c.dns}).certificate_pem),
        X509_free);
    ASSERT_NE(x, nullptr);
    std::string got;
    // written returns kNoError when the call raised nothing. Either the identity or the error text
    // is then compared with the expected text.
    std::string err = qvtest::written([&] { got = certificate_identity(*x); });
    EXPECT_EQ(err == qvtest::kNoError ? got : err, c.expected);
  }
}

}  // namespace
}  // namespace quorvanta
