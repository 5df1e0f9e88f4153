// The gate over TLS on loopback: client certificates and bearer tokens,
// roles, refused handshakes, plain HTTP on the TLS port, idle and stalled
// handshakes, session resumption, and the start-up refusals of
// quorvanta-serve for each misconfiguration.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvanta/core/files.h"
#include "quorvanta/core/testkit/service.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/core/testkit/tls.h"
#include "quorvanta/service/access_control.h"
#include "quorvanta/service/gate_http.h"
#include "quorvanta/service/tls_context.h"

namespace quorvanta {
namespace {

using namespace qvtest::service;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr char kRobot[] = "urn:robot:delivery-1";
constexpr char kExecutor[] = "urn:executor:door-7";
constexpr char kAuditor[] = "urn:auditor:site";
constexpr char kNobody[] = "urn:robot:no-role";
constexpr char kRobotToken[] = "robot-token-7f3a9c1e";

// Hashes the bytes with SHA-256 and spells the 32-byte digest as 64 lowercase hex characters, high
// nibble first; a byte 0xa7 becomes "a7". The token file is keyed by this form, so the plain token
// itself never appears in it.
std::string sha256_hex(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The certificates and files of one TLS deployment: a server CA and the
// gate's certificate, a client CA and one client per role, and a client of
// another CA, an expired one and one that names two URIs.
struct Pki {
  // Members are built in declaration order, so the temporary directory and every CA exist before
  // any certificate below is issued from them.
  qvtest::TempDir tmp;
  qvtest::TestCa server_ca{"Gate CA"};
  qvtest::TestCa client_ca{"Robots CA"};
  qvtest::TestCa stranger_ca{"Other CA"};
  qvtest::TestCertificate gate =
      server_ca.issue({.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}, .server = true});
  qvtest::TestCertificate robot = client_ca.issue({.uris = {kRobot}});
  qvtest::TestCertificate executor = client_ca.issue({.uris = {kExecutor}});
  qvtest::TestCertificate auditor = client_ca.issue({.uris = {kAuditor}});
  qvtest::TestCertificate nobody = client_ca.issue({.uris = {kNobody}});
  // Same URI as the robot but signed by a CA the gate does not trust, so only the issuer differs
  // from an accepted certificate.
  qvtest::TestCertificate foreign = stranger_ca.issue({.uris = {kRobot}});
  // Both bounds are negative offsets, so the certificate's validity window lies wholly in the
  // past.
  qvtest::TestCertificate expired = client_ca.issue({.uris = {kRobot},
                                                     .not_before = -std::chrono::hours(48),
                                                     .not_after = -std::chrono::hours(24)});
  // Carries two URI names; the gate refuses it in RefusedClientCertificatesServeNothing rather
  // than choosing one of them.
  qvtest::TestCertificate two_uris = client_ca.issue({.uris = {kRobot, "urn:robot:other"}});

  // Lays out the deployment under dir(): the gate's certificate and key under tls/gate, the client
  // CA certificate, access.json, where the "urn:robot:*" entry gives the agent role to every robot
  // URI, and tokens.json, which maps the token's hex digest to the robot's identity.
  Pki() {
    fs::create_directories(dir() / "tls");
    gate.write(dir() / "tls" / "gate");
    client_ca.write_certificate(dir() / "tls" / "clients-ca.crt");
    put_file(dir() / "access.json", R"([
  {"identity": "urn:robot:*", "roles": ["agent"]},
  {"identity": "urn:executor:door-7", "roles": ["executor"]},
  {"identity": "urn:auditor:site", "roles": ["auditor"]}
])");
    // Written with mode 0600; MisconfigurationsRefuseStart copies the same content at 0644 and
    // expects start-up to be refused.
    quorvanta::write_file(dir() / "tokens.json",
                          "{\"" + sha256_hex(kRobotToken) + "\": \"" + kRobot + "\"}", 0600);
  }
  fs::path dir() const { return tmp.path(); }

  // Paths are relative to the deployment directory. With client_auth "certificate" the gate needs
  // the client CA file and takes identities from client certificates.
  static Object certificate_config() {
    return parse_json(R"({"tls_cert_file": "tls/gate.crt", "tls_key_file": "tls/gate.key",
                          "client_auth": "certificate", "tls_client_ca_file": "tls/clients-ca.crt",
                          "access_file": "access.json"})")
        .as_object();
  }
  // With client_auth "token" no client CA is given, so clients connect without certificates and
  // authenticate with a bearer header.
  static Object token_config() {
    return parse_json(R"({"tls_cert_file": "tls/gate.crt", "tls_key_file": "tls/gate.key",
                          "client_auth": "token", "tokens_file": "tokens.json",
                          "access_file": "access.json"})")
        .as_object();
  }
  // Builds a client context that trusts only the server CA and presents `cert` when it is
  // non-null. `max_version` caps the protocol so that tests can run once over TLS 1.2 and once
  // over TLS 1.3.
  std::shared_ptr<ssl::context> client(const qvtest::TestCertificate* cert,
                                       int max_version = TLS1_3_VERSION) const {
    return qvtest::client_tls_context(server_ca, {.certificate = cert, .max_version = max_version});
  }
};

// The gate of a deployment's access configuration, serving HTTPS on an
// ephemeral loopback port.
class TlsGate : public TestServer {
 public:
  // Loads the TLS context and policy from the JSON config, resolving file paths against `dir`, and
  // runs the demo service. The default 10 s read timeout is the request deadline; tests that need
  // deadlines to fire pass shorter ones.
  TlsGate(const Object& config, const fs::path& dir,
          milliseconds read_timeout = milliseconds(10000))
      : TlsGate(load_access_config(config, dir), read_timeout, demo_service()) {}

 private:
  // This delegation builds the single AccessPolicy that both the server options and the handler
  // receive, so both work from the same policy object.
  TlsGate(const AccessConfig& access, milliseconds read_timeout,
          std::shared_ptr<GateService> service)
      : TlsGate(access, read_timeout, service,
                std::make_shared<const AccessPolicy>(access.policy)) {}
  // The same `service` goes to TestServer and to the handler, so gate.service() sees the receipts
  // that requests create.
  TlsGate(const AccessConfig& access, milliseconds read_timeout,
          std::shared_ptr<GateService> service, std::shared_ptr<const AccessPolicy> policy)
      : TestServer(service, options(access, read_timeout, policy), gate_handler(service, policy)) {}
  static HttpServerOptions options(const AccessConfig& access, milliseconds read_timeout,
                                   std::shared_ptr<const AccessPolicy> policy) {
    // Port 0 gives an ephemeral port, which gate.port() reports afterwards.
    HttpServerOptions o = gate_server_options("127.0.0.1", 0, std::move(policy));
    o.tls = access.tls_context;
    o.read_timeout = read_timeout;
    o.max_connections_per_client = 0;
    o.max_queued_requests = 1024;
    return o;
  }
};

struct TlsExchange {
  // Empty when the handshake completed.
  std::string handshake_error;
  // Everything the server sent back over TLS.
  RawResponse response;
  // True when OpenSSL reports that the handshake reused an offered session.
  bool resumed = false;
};

// One request over a fresh TLS connection, read until the server closes;
// `session` (when given) is offered for resumption and replaced by the
// connection's own.
TlsExchange tls_exchange(std::uint16_t port, ssl::context& ctx, const std::string& request,
                         SSL_SESSION** session = nullptr) {
  // Each exchange has its own io_context and blocking socket, so calls share no state except the
  // client context and the optional session.
  asio::io_context ioc;
  ssl::stream<tcp::socket> stream(ioc, ctx);
  stream.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // The session must be set before the handshake for the ClientHello to offer it.
  if (session != nullptr && *session != nullptr) SSL_set_session(stream.native_handle(), *session);
  TlsExchange out;
  boost::system::error_code ec;
  // On handshake failure nothing is written and the response stays empty.
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) {
    out.handshake_error = ec.message();
    return out;
  }
  out.resumed = SSL_session_reused(stream.native_handle()) == 1;
  // Any write error is overwritten by the read loop. A server that refuses a request can still be
  // read even if it stopped reading the body.
  asio::write(stream, asio::buffer(request), ec);
  std::string raw;
  char buf[16384];
  // Reads until any error, normally eof or a truncated stream when the server closes. Bytes
  // returned by the final read are appended before the loop ends.
  for (;;) {
    const std::size_t n = stream.read_some(asio::buffer(buf), ec);
    raw.append(buf, n);
    if (ec) break;
  }
  // Without the client's close_notify its session would not be resumable.
  boost::system::error_code ignored;
  // Shutdown errors are ignored because the server has usually already closed its side.
  stream.shutdown(ignored);
  // The session is kept only when some response arrived. Under TLS 1.3 session tickets come after
  // the handshake, so it is taken after reading. The old session is freed, and the new one, from
  // SSL_get1_session, holds a reference that the caller must free.
  if (session != nullptr && raw.size() > 0) {
    if (*session != nullptr) SSL_SESSION_free(*session);
    *session = SSL_get1_session(stream.native_handle());
  }
  // With TLS 1.3 a refused client certificate shows only as the alert that
  // follows the client's side of the handshake.
  if (raw.empty() && ec != asio::error::eof) out.handshake_error = ec.message();
  out.response = parse_raw_response(std::move(raw));
  return out;
}

// Builds a complete HTTP/1.1 request whose Content-Length is the body's byte count ("{}" gives
// "Content-Length: 2"). Each line in `extra_headers` must end in CRLF.
std::string post(const std::string& path, const std::string& body,
                 const std::string& extra_headers = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
         extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A blank line closes the headers, and no body follows.
std::string get(const std::string& path, const std::string& extra_headers = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra_headers + "\r\n";
}

// Starts from the demo request and replaces only its "agent" member, so each case varies only the
// agent a client claims to act for.
std::string authorize_body(std::string_view agent) {
  Object r = demo_request().as_object();
  r["agent"] = agent;
  return to_compact_json(r);
}

// Reads the count from the service's health object rather than over HTTP, so the count does not
// depend on the client's role.
std::int64_t receipt_count(GateService& service) {
  return service.health()["receipt_count"].as_int64();
}

// Each role-holding identity reaches only the endpoints of its role, and an agent client may act
// only for the exact identity in its certificate.
TEST(GateTls, CertificateIdentityRolesAndTheAgentItActsFor) {
  LogCapture log;
  Pki pki;
  TlsGate gate(Pki::certificate_config(), pki.dir());
  const auto robot = pki.client(&pki.robot);
  const auto executor = pki.client(&pki.executor);
  const auto auditor = pki.client(&pki.auditor);
  const auto nobody = pki.client(&pki.nobody);
  // The exact refusal body, shared by /authorize and /run.
  const std::string other_agent = R"({"error":"client may not act for agent 'urn:robot:other'"})";
  struct Case {
    std::shared_ptr<ssl::context> client;
    std::string request;
    int status;
    std::string body_has;
  };
  // Each case gives the client context, the raw request, the expected status and a substring the
  // body must contain.
  const std::vector<Case> cases = {
      {robot, post("/authorize", authorize_body(kRobot)), 200, "\"capability\":{"},
      {robot, post("/authorize", authorize_body("urn:robot:other")), 403, other_agent},
      {robot, post("/run", authorize_body("urn:robot:other")), 403, other_agent},
      // Another robot's identity with a prefix or a different case is
      // another agent.
      {robot, post("/authorize", authorize_body("urn:robot:delivery-10")), 403, "may not act"},
      {robot, post("/authorize", authorize_body("URN:robot:delivery-1")), 403, "may not act"},
      {robot, post("/receipt", "{}"), 403, R"({"error":"client lacks role 'executor'"})"},
      {executor, post("/authorize", authorize_body(kExecutor)), 403,
       R"({"error":"client lacks role 'agent'"})"},
      {executor, get("/receipts"), 403, R"({"error":"client lacks role 'auditor'"})"},
      {executor, post("/verify", "{}"), 400, "'request'"},
      {auditor, get("/receipts"), 200, "\"chain_valid\":true"},
      {auditor, get("/metrics"), 200, "quorvanta_"},
      {nobody, get("/health"), 200, "\"status\":\"ok\""},
      {nobody, get("/receipts"), 403, R"({"error":"client lacks role 'auditor'"})"},
  };
  for (const Case& c : cases) {
    // Labels failures with the request line only, which ends at the first CR.
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    TlsExchange x = tls_exchange(gate.port(), *c.client, c.request);
    ASSERT_EQ(x.handshake_error, "");
    EXPECT_EQ(x.response.status, c.status) << x.response.raw;
    EXPECT_NE(x.response.body.find(c.body_has), std::string::npos) << x.response.body;
    // A refusal must never carry any part of a capability.
    if (c.status == 403) {
      EXPECT_EQ(x.response.body.find("capability"), std::string::npos);
    }
  }
  // Nothing was issued for the other agent: the refused /run left no
  // receipt; the allowed one does.
  EXPECT_EQ(receipt_count(gate.service()), 0);
  // The same /run for the certificate's own identity is allowed and adds exactly one receipt.
  TlsExchange run = tls_exchange(gate.port(), *robot, post("/run", authorize_body(kRobot)));
  EXPECT_EQ(run.response.status, 200) << run.response.body;
  EXPECT_EQ(receipt_count(gate.service()), 1);
  // The log line keeps its form and names the caller.
  const std::string lines = log.text();
  // The text log line is the request line, status, "-", then the caller's identity in quotes.
  EXPECT_NE(lines.find("[quorvanta] \"POST /authorize HTTP/1.1\" 200 - \"urn:robot:delivery-1\"\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("[quorvanta] \"GET /receipts HTTP/1.1\" 403 - \"urn:executor:door-7\"\n"),
            std::string::npos)
      << lines;
}

// Each refused certificate, and no certificate at all, is tried under both TLS 1.2 and TLS 1.3.
// The test checks only that no HTTP bytes came back, because under TLS 1.3 the refusal may appear
// after the client thinks the handshake is done.
TEST(GateTls, RefusedClientCertificatesServeNothing) {
  LogCapture log;
  Pki pki;
  TlsGate gate(Pki::certificate_config(), pki.dir());
  struct Case {
    const char* name;
    const qvtest::TestCertificate* cert;
  };
  for (const Case& c : std::vector<Case>{{"no certificate", nullptr},
                                         {"another CA", &pki.foreign},
                                         {"expired", &pki.expired},
                                         {"two URI names", &pki.two_uris}}) {
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      SCOPED_TRACE(std::string(c.name) + (version == TLS1_2_VERSION ? " TLS 1.2" : " TLS 1.3"));
      TlsExchange x = tls_exchange(gate.port(), *pki.client(c.cert, version),
                                   post("/run", authorize_body(kRobot)));
      EXPECT_EQ(x.response.raw, "");
    }
  }
  EXPECT_EQ(receipt_count(gate.service()), 0);
  // No request line for /run is logged, so the request never reached HTTP handling. Only the
  // handshake failure is recorded.
  EXPECT_EQ(log.text().find("\"POST /run"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("[quorvanta] TLS handshake failed: "), std::string::npos);
  // The gate goes on serving good clients.
  TlsExchange ok = tls_exchange(gate.port(), *pki.client(&pki.robot), get("/health"));
  EXPECT_EQ(ok.response.status, 200);
}

TEST(GateTls, BearerTokens) {
  LogCapture log;
  Pki pki;
  TlsGate gate(Pki::token_config(), pki.dir());
  // Token mode needs no client certificate.
  const auto client = pki.client(nullptr);
  const std::string body = authorize_body(kRobot);
  const std::string right = std::string("Authorization: Bearer ") + kRobotToken + "\r\n";
  struct Case {
    std::string headers;
    int status;
  };
  // A missing token, a wrong token, the Basic scheme and a duplicated Authorization header all get
  // 401. A lowercase header name and scheme, and two spaces before the token, are still accepted.
  for (const Case& c : std::vector<Case>{
           {"", 401},
           {"Authorization: Bearer wrong-token\r\n", 401},
           {std::string("Authorization: Basic ") + kRobotToken + "\r\n", 401},
           {right + right, 401},
           {right, 200},
           {std::string("authorization: bearer  ") + kRobotToken + "\r\n", 200},
       }) {
    SCOPED_TRACE(c.headers);
    TlsExchange x = tls_exchange(gate.port(), *client, post("/authorize", body, c.headers));
    ASSERT_EQ(x.handshake_error, "");
    EXPECT_EQ(x.response.status, c.status) << x.response.raw;
    if (c.status == 401) {
      EXPECT_EQ(x.response.body, R"({"error":"authentication required"})");
      EXPECT_EQ(x.response.header("WWW-Authenticate"), "Bearer");
    } else {
      EXPECT_NE(x.response.body.find("\"capability\":{"), std::string::npos) << x.response.body;
    }
  }
  // A refused body is never read, yet the refusal reaches its client.
  const std::string big(600000, ' ');
  TlsExchange refused = tls_exchange(gate.port(), *client, post("/authorize", big));
  EXPECT_EQ(refused.response.status, 401) << refused.handshake_error;
  // The token's identity holds the agent role for itself only.
  TlsExchange other =
      tls_exchange(gate.port(), *client, post("/authorize", authorize_body("urn:robot:x"), right));
  EXPECT_EQ(other.response.status, 403);
  EXPECT_EQ(tls_exchange(gate.port(), *client, get("/health")).response.status, 200);
  const std::string lines = log.text();
  // The token never appears in the log, and an unauthenticated request is logged with "-" as its
  // caller.
  EXPECT_EQ(lines.find(kRobotToken), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"POST /authorize HTTP/1.1\" 401 - -\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"POST /authorize HTTP/1.1\" 200 - \"urn:robot:delivery-1\"\n"),
            std::string::npos)
      << lines;
}

TEST(GateTls, PlainHttpOnTheTlsPortIsNeverServed) {
  LogCapture log;
  Pki pki;
  // The 1000 ms read timeout bounds the last case, which the server waits on until its deadline.
  TlsGate gate(Pki::token_config(), pki.dir(), milliseconds(1000));
  // (The last never makes a whole TLS record: it is closed at the request
  // deadline.)
  for (const std::string& request :
       {get("/health"), post("/run", authorize_body(kRobot)), std::string("\r\n\r\n")}) {
    // raw_exchange speaks plain TCP. No reply may contain "HTTP/", and no status can be parsed
    // from it.
    RawResponse r = raw_exchange(gate.port(), request);
    EXPECT_EQ(r.raw.find("HTTP/"), std::string::npos) << r.raw;
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_EQ(receipt_count(gate.service()), 0);
  // Not even a request line is logged, so plaintext never reaches HTTP parsing.
  EXPECT_EQ(log.text().find("\"GET /health"), std::string::npos) << log.text();
}

// For both protocol versions, a resumed session carries its original certificate identity:
// resumption lets the robot act for itself and still refuses another agent.
TEST(GateTls, SessionsResumeWithTheirIdentity) {
  Pki pki;
  TlsGate gate(Pki::certificate_config(), pki.dir());
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    const auto robot = pki.client(&pki.robot, version);
    // Filled in by the first exchange and replaced by each later one; freed after each version's
    // round.
    SSL_SESSION* session = nullptr;
    TlsExchange first =
        tls_exchange(gate.port(), *robot, post("/authorize", authorize_body(kRobot)), &session);
    // The first connection has no session to offer, so its handshake is a full one.
    EXPECT_FALSE(first.resumed);
    ASSERT_NE(session, nullptr);
    for (const auto& [agent, status] :
         std::vector<std::pair<std::string, int>>{{kRobot, 200}, {"urn:robot:other", 403}}) {
      TlsExchange again =
          tls_exchange(gate.port(), *robot, post("/authorize", authorize_body(agent)), &session);
      EXPECT_TRUE(again.resumed);
      EXPECT_EQ(again.response.status, status) << again.response.body;
    }
    SSL_SESSION_free(session);
  }
}

// A client that waits for "100 Continue" before its body gets it over TLS,
// and one that sends its body in pieces is read to its end.
TEST(GateTls, ContinueAndABodyInPieces) {
  // One connection per case is driven by hand so that the request head and body can be timed
  // separately.
  Pki pki;
  TlsGate gate(Pki::certificate_config(), pki.dir());
  const auto robot = pki.client(&pki.robot);
  const std::string body = authorize_body(kRobot);
  for (bool expect : {true, false}) {
    SCOPED_TRACE(expect ? "Expect: 100-continue" : "in pieces");
    asio::io_context ioc;
    ssl::stream<tcp::socket> stream(ioc, *robot);
    stream.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), gate.port()));
    stream.handshake(ssl::stream_base::client);
    std::string head = post("/authorize", body, expect ? "Expect: 100-continue\r\n" : "");
    // Cuts the body off the full request, leaving the head through the blank line.
    head.resize(head.size() - body.size());
    asio::write(stream, asio::buffer(head));
    char buf[16384];
    boost::system::error_code ec;
    // Reads the interim response before sending any body, as a client that sent Expect would.
    if (expect) {
      const std::size_t n = stream.read_some(asio::buffer(buf), ec);
      EXPECT_EQ(std::string(buf, n), "HTTP/1.1 100 Continue\r\n\r\n");
    }
    // Sends the body seven bytes at a time. In the no-Expect case a 2 ms pause between writes
    // makes the pieces arrive separately.
    for (std::size_t at = 0; at < body.size(); at += 7) {
      asio::write(stream, asio::buffer(body.substr(at, 7)));
      if (!expect) std::this_thread::sleep_for(milliseconds(2));
    }
    std::string raw;
    for (;;) {
      const std::size_t n = stream.read_some(asio::buffer(buf), ec);
      raw.append(buf, n);
      if (ec) break;
    }
    RawResponse r = parse_raw_response(raw);
    EXPECT_EQ(r.status, 200) << raw;
    EXPECT_NE(r.body.find("\"capability\":{"), std::string::npos) << r.body;
  }
}

// A handler that reads its body itself reads it through the TLS stream,
// within the request deadline.
TEST(GateTls, HandlerReadsTheBodyOverTlsWithinTheDeadline) {
  LogCapture log;
  Pki pki;
  // A bare HttpServer with a server certificate and no client authentication, so the handler alone
  // decides what is read.
  HttpServerOptions o;
  o.tls = make_server_tls_context({.certificate_file = pki.dir() / "tls" / "gate.crt",
                                   .private_key_file = pki.dir() / "tls" / "gate.key"});
  // The deadline covers the whole request, not each read. The half-body case has to outlast it.
  o.read_timeout = milliseconds(1500);
  HttpServer server(
      [](const HttpRequest& r) {
        // Content-Length is always present in this test's requests. The handler reads exactly that
        // many bytes from the TLS stream.
        const std::string body = r.read_body(std::stoul(*r.content_length));
        HttpResponse answer;
        // Answers with the byte count and the last three bytes, so a body of 100000 'b' plus "end"
        // gives "100003 end".
        answer.body = std::to_string(body.size()) + " " + body.substr(body.size() - 3);
        answer.headers = {{"Content-Length", std::to_string(answer.body.size())}};
        return answer;
      },
      o);
  // serve() blocks, so it runs on its own thread until stop(), and the thread is joined at the
  // end.
  std::thread t([&] { server.serve(); });
  const auto client = pki.client(nullptr);
  const std::string body = std::string(100000, 'b') + "end";
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole body, in pieces" : "body stops half-way");
    asio::io_context ioc;
    ssl::stream<tcp::socket> stream(ioc, *client);
    stream.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
    stream.handshake(ssl::stream_base::client);
    asio::write(stream, asio::buffer("POST /echo HTTP/1.1\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n"));
    const auto start = SteadyClock::now();
    // The half case sends 50001 of the 100003 bytes, in pieces of 25000, 25000 and 1, and then
    // sends nothing more.
    const std::size_t sent = whole ? body.size() : body.size() / 2;
    for (std::size_t at = 0; at < sent; at += 25000) {
      // A 50 ms pause before each piece spreads the body out: the whole body takes five pieces,
      // about 250 ms, which is well inside the 1500 ms deadline.
      std::this_thread::sleep_for(milliseconds(50));
      asio::write(stream, asio::buffer(body.substr(at, std::min<std::size_t>(25000, sent - at))));
    }
    std::string raw;
    char buf[16384];
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = stream.read_some(asio::buffer(buf), ec);
      raw.append(buf, n);
      if (ec) break;
    }
    if (whole) {
      EXPECT_EQ(parse_raw_response(raw).body, "100003 end") << raw;
    } else {
      // A body cut off half-way gets no response, only a close once the deadline passes. The
      // window allows for scheduling around the 1500 ms timeout.
      EXPECT_EQ(raw, "");
      EXPECT_GE(SteadyClock::now() - start, milliseconds(1200));
      EXPECT_LT(SteadyClock::now() - start, milliseconds(8000));
    }
  }
  server.stop();
  t.join();
  EXPECT_NE(log.text().find("[quorvanta] request timed out"), std::string::npos) << log.text();
}

// The caller at the end of a log line: quoted and escaped in the text
// form, a member of the JSON form.
TEST(GateTls, LogLinesNameTheCaller) {
  // Holds a quote, a backslash, a newline and the byte 0xff, each of which the text form must
  // escape.
  const std::string odd = std::string("urn:a\"b\\c\nd\xff");
  const std::string robot = kRobot;
  struct Case {
    LogFormat format;
    const std::string* caller;
    std::string line;
  };
  // The text form escapes the quote and backslash with backslashes, the newline as \x0a and the
  // byte 0xff as \xff. The JSON form ends with a "caller" member that is null when there is no
  // caller.
  const std::vector<Case> cases = {
      {LogFormat::Text, &robot,
       R"([quorvanta] "GET /health HTTP/1.1" 200 - "urn:robot:delivery-1")"},
      {LogFormat::Text, nullptr, R"([quorvanta] "GET /health HTTP/1.1" 200 - -)"},
      {LogFormat::Text, &odd, R"([quorvanta] "GET /health HTTP/1.1" 200 - "urn:a\"b\\c\x0ad\xff")"},
      {LogFormat::Json, &robot, R"("caller":"urn:robot:delivery-1"})"},
      {LogFormat::Json, nullptr, R"("caller":null})"},
  };
  for (const Case& c : cases) {
    set_log_format(c.format);
    // The caller is written only because log_caller is set; the last check shows that without it
    // the line has no caller field.
    const std::string line = response_log_line({.method = "GET",
                                                .target = "/health",
                                                .request_line = "GET /health HTTP/1.1",
                                                .status = 200,
                                                .log_caller = true,
                                                .caller = c.caller});
    // Restores the text format right away, so later cases and tests build text lines.
    set_log_format(LogFormat::Text);
    if (c.format == LogFormat::Text) {
      EXPECT_EQ(line, c.line);
    } else {
      EXPECT_TRUE(line.ends_with(c.line)) << line;
    }
  }
  // Without authentication the line is as it always was.
  EXPECT_EQ(response_log_line({.method = "GET",
                               .target = "/health",
                               .request_line = "GET /health HTTP/1.1",
                               .status = 200,
                               .caller = &robot}),
            R"([quorvanta] "GET /health HTTP/1.1" 200 -)");
}

// The first flight of a TLS 1.3 client (its ClientHello), made in memory.
std::string client_hello(ssl::context& ctx) {
  // Runs a client handshake with no socket: the ClientHello goes into a memory BIO and is copied
  // out as bytes.
  SSL* s = SSL_new(ctx.native_handle());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // The SSL object takes ownership of both BIOs, so SSL_free below also frees them.
  SSL_set_bio(s, in, out);
  SSL_set_connect_state(s);
  // With no server input, the handshake stops after writing the ClientHello, waiting for a reply.
  SSL_do_handshake(s);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  // Copied before SSL_free, because `data` points into the BIO's own buffer.
  std::string hello(data, static_cast<std::size_t>(n));
  SSL_free(s);
  return hello;
}

// Idle connections and handshakes that stop half-way hold no thread and
// no turn: /health over TLS is answered at once beside them, and a
// handshake left unfinished is closed at the request deadline.
TEST(GateTls, IdleAndStalledHandshakesDoNotDelayOthers) {
  LogCapture log;
  Pki pki;
  // A 4000 ms deadline, long enough that the 100 stalled handshakes are all still open while the
  // three /health rounds run.
  TlsGate gate(Pki::certificate_config(), pki.dir(), milliseconds(4000));
  const auto robot = pki.client(&pki.robot);
  const std::string hello = client_hello(*robot);
  // A real ClientHello is well over 100 bytes, so a near-empty buffer means the in-memory
  // handshake did not run.
  ASSERT_GT(hello.size(), 100u);
  std::vector<int> idle, stalled;
  // 2000 connections that send nothing, then 100 that send a ClientHello and stop.
  for (int i = 0; i < 2000; ++i) idle.push_back(connect_loopback(gate.port()));
  for (int i = 0; i < 100; ++i) {
    stalled.push_back(connect_loopback(gate.port()));
    send_all_bytes(stalled.back(), hello);
  }
  const auto opened = SteadyClock::now();
  for (int round = 0; round < 3; ++round) {
    const auto start = SteadyClock::now();
    TlsExchange x = tls_exchange(gate.port(), *robot, get("/health"));
    EXPECT_EQ(x.response.status, 200);
    // Each TLS /health must finish in under one second while those 2100 connections stay open.
    EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(1));
  }
  // All 2100 are still open here, so the fast answers above were not won by dropping them.
  EXPECT_GE(gate.server().active_connections(), 2100u);
  // Every stalled handshake ends at its deadline (the server's flight was
  // sent, then the connection closed).
  for (int fd : stalled) {
    // Reads until the server closes each stalled connection. The elapsed-time checks then show
    // that the closes came at the 4000 ms deadline, not at once.
    read_all(fd, std::chrono::seconds(20));
    ::close(fd);
  }
  EXPECT_GE(SteadyClock::now() - opened, milliseconds(3000));
  EXPECT_LT(SteadyClock::now() - opened, std::chrono::seconds(20));
  for (int fd : idle) ::close(fd);
  // After the idle sockets close, the server must drain to zero connections within 10 s.
  EXPECT_TRUE(gate.server().wait_idle(std::chrono::seconds(10)));
}

// quorvanta-serve refuses to start on each misconfiguration, naming the
// key or the file; a good TLS deployment starts and serves HTTPS only.
TEST(GateTlsServe, MisconfigurationsRefuseStart) {
  Pki pki;
  const fs::path dir = pki.dir();
  // The deployment starts from init_deployment. The files below are copies that differ only in
  // mode or content, each for one refusal case.
  init_deployment(dir);
  put_file(dir / "tls" / "loose.key", qvtest::service::slurp(dir / "tls" / "gate.key"));
  ::chmod((dir / "tls" / "loose.key").c_str(), 0644);
  quorvanta::write_file(dir / "loose-tokens.json", qvtest::service::slurp(dir / "tokens.json"),
                        0644);
  put_file(dir / "tls" / "garbage.crt", "not a certificate\n");
  const Object cert = Pki::certificate_config();
  const Object token = Pki::token_config();
  struct Case {
    Object config;
    std::string names;
  };
  // Each case is applied over the base config and names the key or file that stderr must mention.
  // Removing both the certificate and the key makes the error name client_auth.
  const std::vector<Case> cases = {
      {qvtest::with(cert, "client_auth", "password"), "client_auth"},
      {qvtest::without(qvtest::without(cert, "tls_cert_file"), "tls_key_file"), "client_auth"},
      {qvtest::without(cert, "tls_client_ca_file"), "tls_client_ca_file"},
      {qvtest::without(token, "tokens_file"), "tokens_file"},
      {qvtest::with(token, "tokens_file", "loose-tokens.json"), "loose-tokens.json"},
      {qvtest::with(cert, "tls_key_file", "tls/loose.key"), "loose.key"},
      {qvtest::with(cert, "tls_ciphers", "HIGH"), "tls_ciphers"},
      {qvtest::with(cert, "token_file", "tokens.json"), "token_file"},
      {qvtest::with(cert, "tls_cert_file", "tls/garbage.crt"), "garbage.crt"},
      {qvtest::with(cert, "tls_cert_file", "tls/absent.crt"), "absent.crt"},
  };
  Object base = kDefaultConfig;
  for (const Case& c : cases) {
    Object config = base;
    // Keys in the case override the base one at a time. Keys the case lacks keep the base's
    // values.
    for (const auto& m : c.config) config[m.key()] = m.value();
    put_file(dir / "config.json", to_config_json(config));
    SCOPED_TRACE(to_compact_json(c.config));
    RunningProcess p = start_child(program("quorvanta-serve"), {"--dir", dir.string()});
    EXPECT_EQ(p.wait(), 1);
    // Each refusal must exit with status 1, start stderr with this fixed prefix, and never echo
    // key material.
    EXPECT_TRUE(p.err().starts_with("启动失败: ")) << p.err();
    EXPECT_NE(p.err().find(c.names), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("PRIVATE KEY"), std::string::npos) << p.err();
  }

  Object config = base;
  for (const auto& m : cert) config[m.key()] = m.value();
  put_file(dir / "config.json", to_config_json(config));
  // free_port supplies a port in advance, so the HTTPS URL in the start-up line can be checked
  // exactly.
  const std::uint16_t port = free_port();
  RunningProcess p = start_child(program("quorvanta-serve"),
                                 {"--dir", dir.string(), "--port", std::to_string(port)});
  // The test waits for this line of start-up output before it connects.
  ASSERT_TRUE(p.wait_for_err("(no restart)\n", std::chrono::seconds(30))) << p.err();
  EXPECT_NE(p.err().find("listening on https://127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << p.err();
  EXPECT_EQ(p.err().find("warning"), std::string::npos) << p.err();
  TlsExchange x =
      tls_exchange(port, *pki.client(&pki.robot), post("/authorize", authorize_body(kRobot)));
  EXPECT_EQ(x.response.status, 200) << x.response.raw;
  // The plain-HTTP probe on the same port gets no parsable status: the deployment serves HTTPS
  // only.
  EXPECT_EQ(raw_exchange(port, get("/health")).status, 0);
  // SIGTERM must give a clean exit 0, after which the request's log line is in stderr.
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(p.err().find("\"POST /authorize HTTP/1.1\" 200 - \"urn:robot:delivery-1\"\n"),
            std::string::npos)
      << p.err();
}

TEST(GateTlsServe, WarnsWhenOpenToTheNetwork) {
  for (const std::string& host : {std::string("0.0.0.0"), std::string("127.0.0.1")}) {
    const std::uint16_t port = free_port();
    RunningProcess p = start_child(program("quorvanta-serve"),
                                   {"--demo", "--host", host, "--port", std::to_string(port)});
    ASSERT_TRUE(p.wait_for_err("(no restart)\n", std::chrono::seconds(30))) << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    const bool warned =
        p.err().find(
            "[quorvanta] warning: client_auth is \"none\" on 0.0.0.0: any client on the "
            "network may act for any agent") != std::string::npos;
    EXPECT_EQ(warned, host == "0.0.0.0") << p.err();
  }
}

}  // namespace
}  // namespace quorvanta
