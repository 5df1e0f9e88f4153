// The gate's HTTP interface over real loopback connections.
#include "quorvanta/service/gate_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvanta/adapters/odrl.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/process.h"
#include "quorvanta/core/testkit/postgres.h"
#include "quorvanta/core/testkit/service.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/core/time.h"
#include "quorvanta/enforcement/issuer.h"
#include "quorvanta/enforcement/receipts.h"
#include "quorvanta/policy/engine.h"
#include "quorvanta/service/deployment.h"
#include "quorvanta/service/postgres_replay_store.h"

namespace quorvanta {
namespace {

using namespace qvtest::service;

// Serializes demo_request with the given action as compact JSON, so the string's size is exactly
// the Content-Length a raw request must announce for it.
std::string request_text(std::string_view action = "open") {
  return to_compact_json(demo_request(action));
}

// Fixture: each test gets a fresh TestServer over demo_service, and every line the server logs is
// appended to log_. The sink is called from the server's own threads, so log_ is guarded by
// log_mutex_, and log() hands back a copy taken under the lock.
class GateHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink is installed before the server is built, so every line this server writes,
    // including the first request's, lands in log_ where tests index it from 0.
    set_log_sink([this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    });
    server_ = std::make_unique<TestServer>(demo_service());
  }
  void TearDown() override {
    // The server is destroyed before the sink is cleared: once its threads are stopped, none can
    // call the lambda that captures this after the sink is gone or the fixture is torn down.
    server_.reset();
    set_log_sink(nullptr);
  }
  std::uint16_t port() const { return server_->port(); }
  std::vector<std::string> log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }
  std::unique_ptr<TestServer> server_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

// Sends each raw request on its own loopback connection and checks its status, and its exact body
// or a part of it. The not-found body lists every endpoint, and the test expects it for any
// unknown path or method/path pair.
TEST_F(GateHttpTest, RoutesStatusesAndErrorBodies) {
  const std::string not_found =
      R"({"error":"not found","endpoints":{"authorize":"POST /authorize","verify":"POST /verify",)"
      R"("receipt":"POST /receipt","receipts":"GET /receipts","run":"POST /run"}})";
  const std::string empty = R"({"error":"empty or oversized request body"})";
  // One raw exchange: an empty body or contains skips that check, so a case can pin the exact
  // text, only a fragment, or just the status.
  struct Case {
    std::string raw;  // the whole request
    int status;
    std::string body;      // exact body, or "" to skip the check
    std::string contains;  // a part of the body
  };
  // Always declares application/json and the exact byte count, so these cases get past the 415
  // check and the length check and reach the route's own rules.
  auto post = [](const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto get = [](const std::string& target) { return "GET " + target + " HTTP/1.1\r\n\r\n"; };
  // Paths match exactly: a trailing slash or other case is 404, while a query or fragment is
  // ignored. HEAD and TRACE get 501. A missing, zero or over-limit Content-Length, or a chunked
  // body, gets the "empty or oversized" 400, and 2000001 is one byte over kMaxRequestBody. A
  // byte-order mark or invalid UTF-8 inside a string makes the body invalid JSON. A 70000-byte
  // target is answered 431.
  std::vector<Case> cases = {
      {get("/health"), 200, "", "\"status\":\"ok\""},
      {get("/"), 200, "", "\"service\":\"quorvanta-gate\""},
      {get("/health?x=1"), 200, "", "\"status\":\"ok\""},
      {get("/health#frag"), 200, "", "\"status\":\"ok\""},
      {get("/receipts"), 200, R"({"count":0,"chain_valid":true,"receipts":[]})", ""},
      {post("/run", request_text()), 200, "", "\"explicit_allow\""},
      {post("/run", request_text("record")), 200, "", "\"claims\":null"},
      {post("/authorize", request_text()), 200, "", "\"capability\":{\"alg\":\"EdDSA\""},
      {get("/health/"), 404, not_found, ""},
      {get("/run"), 404, not_found, ""},
      {get("/HEALTH"), 404, not_found, ""},
      {post("/health", "{}"), 404, not_found, ""},
      {"DELETE /run HTTP/1.1\r\n\r\n", 404, not_found, ""},
      {"PUT /x HTTP/1.0\r\n\r\n", 404, not_found, ""},
      {"HEAD /health HTTP/1.1\r\n\r\n", 501, "", ""},
      {"TRACE / HTTP/1.1\r\n\r\n", 501, "", ""},
      {"POST /authorize HTTP/1.1\r\nContent-Type: application/json\r\n\r\n", 400, empty, ""},
      {"POST /authorize HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n",
       400, empty, ""},
      {"POST /authorize HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: "
       "2000001\r\n\r\n{}",
       400, empty, ""},
      {"POST /authorize HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400, empty, ""},
      // Framing that two readers could take apart differently never reaches
      // the route.
      {"POST /authorize HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: "
       "2\r\nContent-Length: 20\r\n\r\n{}",
       400, R"({"error":"conflicting Content-Length headers"})", ""},
      {"POST /authorize HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: "
       "gzip\r\nContent-Length: 2\r\n\r\n{}",
       501, R"({"error":"unsupported transfer coding"})", ""},
      {"POST /authorize HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: abc\r\n\r\n",
       400, "", "\"error\":"},
      {post("/authorize", "[1]"), 400, R"({"error":"request body must be a JSON object"})", ""},
      {post("/authorize", "\"text\""), 400, R"({"error":"request body must be a JSON object"})",
       ""},
      {post("/authorize", "{\"agent\": "), 400, R"({"error":"request body must be valid JSON"})",
       ""},
      {post("/authorize", "\xEF\xBB\xBF{}"), 400, R"({"error":"request body must be valid JSON"})",
       ""},
      {post("/authorize", "{\"a\": \"\xC3\x28\"}"), 400,
       R"({"error":"request body must be valid JSON"})", ""},
      {post("/authorize", "{\"agent\":\"a\"}"), 400, R"({"error":"missing request field: target"})",
       ""},
      {post("/verify", R"({"capability":{}})"), 400, R"({"error":"'request'"})", ""},
      {post("/verify", "{\"request\":" + request_text() + "}"), 400, R"({"error":"'capability'"})",
       ""},
      {post("/verify", R"({"request":"text","capability":{}})"), 500, "",
       "\"error\":\"WrongType: "},
      {post("/verify", "{\"request\":" + request_text() + ",\"capability\":[]}"), 400,
       R"({"error":"capability must be a JSON object"})", ""},
      {post("/verify", "{\"request\":" + request_text() + ",\"capability\":{}}"), 400, "",
       "\"error\":"},
      {post("/receipt", "{\"request\":" + request_text() + ",\"capability\":{}}"), 400,
       R"({"error":"'result'"})", ""},
      {post("/receipt",
            "{\"request\":" + request_text() + ",\"capability\":{},\"result\":\"done\"}"),
       400, R"({"error":"result must be one of succeeded, failed, aborted"})", ""},
      {"GARBAGE\r\n\r\n", 400, "", ""},
      {"GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n", 431, "", ""},
  };
  for (const auto& c : cases) {
    // Each case opens its own connection, so one case's answer or close cannot spill into the
    // next.
    RawResponse r = raw_exchange(port(), c.raw);
    SCOPED_TRACE(c.raw.substr(0, 80));
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 300);
    // The status line says HTTP/1.0 whatever version the request named, so the check covers 1.0
    // and 1.1 requests alike.
    EXPECT_TRUE(r.status_line.starts_with("HTTP/1.0 ")) << r.status_line;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (!c.contains.empty()) {
      EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
    }
  }
}

// Checks the exact order of response headers, the OPTIONS answer, HEAD's body-less 501, and the
// three access-log lines these requests produce.
TEST_F(GateHttpTest, HeadersLogLinesAndOptions) {
  RawResponse r = raw_exchange(port(), "GET /health HTTP/1.1\r\n\r\n");
  ASSERT_EQ(r.status_line, "HTTP/1.0 200 OK");
  std::vector<std::string> names;
  for (const auto& [n, v] : r.headers) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length",
                                             "Access-Control-Allow-Origin", "Cache-Control"}));
  // The Server value is the gate's name token, a space, then the HTTP layer's identification, as
  // gate_server_name builds it.
  EXPECT_TRUE(r.header("Server")->starts_with("QuorvantaGate/2.65.4 "));
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("Cache-Control"), "no-store");

  // OPTIONS is answered 204 on any path, even one that has no route. It carries the CORS method
  // and header lists but no Content-Type, Content-Length or Cache-Control.
  RawResponse o = raw_exchange(port(), "OPTIONS /anything/at/all HTTP/1.1\r\n\r\n");
  EXPECT_EQ(o.status_line, "HTTP/1.0 204 No Content");
  EXPECT_TRUE(o.body.empty());
  names.clear();
  for (const auto& [n, v] : o.headers) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Access-Control-Allow-Origin",
                                             "Access-Control-Allow-Methods",
                                             "Access-Control-Allow-Headers"}));
  EXPECT_EQ(o.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(o.header("Access-Control-Allow-Headers"), "Content-Type");

  RawResponse h = raw_exchange(port(), "HEAD /health HTTP/1.1\r\n\r\n");
  EXPECT_EQ(h.status_line, "HTTP/1.0 501 Not Implemented");
  // An answer to HEAD: the headers of a JSON answer, its length, no body.
  EXPECT_TRUE(h.body.empty()) << h.body;
  names.clear();
  for (const auto& [n, v] : h.headers) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length",
                                             "Access-Control-Allow-Origin", "Cache-Control"}));
  // Content-Length is the length of the error body HEAD would have had, computed here from the
  // literal, although no body bytes follow.
  EXPECT_EQ(h.header("Content-Length"),
            std::to_string(std::string_view(R"j({"error":"unsupported method (HEAD)"})j").size()));

  // The log holds one line per answered request in arrival order: the quoted request line, the
  // status, then "-" where an authenticated caller would be named.
  std::vector<std::string> lines = log();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[quorvanta] \"GET /health HTTP/1.1\" 200 -");
  EXPECT_EQ(lines[1], "[quorvanta] \"OPTIONS /anything/at/all HTTP/1.1\" 204 -");
  EXPECT_EQ(lines[2], "[quorvanta] \"HEAD /health HTTP/1.1\" 501 -");
}

// The answers the HTTP layer makes before any route is chosen carry the
// headers of every JSON answer.
TEST_F(GateHttpTest, AnswersBeforeRoutingCarryTheJsonHeaders) {
  // Each case is refused by the HTTP layer before any route is chosen. The expected header list is
  // the same six names, in the same order, as a routed JSON answer.
  struct Case {
    std::string raw;
    int status;
  };
  const std::vector<Case> cases = {
      {"TRACE / HTTP/1.1\r\n\r\n", 501},
      {"GARBAGE\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 40));
    RawResponse r = raw_exchange(port(), c.raw);
    EXPECT_EQ(r.status, c.status);
    std::vector<std::string> names;
    for (const auto& [n, v] : r.headers) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length",
                                               "Access-Control-Allow-Origin", "Cache-Control"}));
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    // Content-Length must match the received body, so a header from a JSON answer cannot travel
    // with a shorter body.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  }
}

// A body route reads only a body declared as JSON: a page on another origin
// can have a browser send any other type unasked. Anything else, or no
// declaration, is refused before the body is read or anything runs.
TEST_F(GateHttpTest, BodiesMustBeDeclaredAsJson) {
  const std::string refused = R"({"error":"content type must be application/json"})";
  const std::string body = request_text();
  struct Case {
    std::string content_type;  // header lines
    int status;
  };
  // Only a single Content-Type whose media type is application/json passes. Case is ignored, and
  // parameters, even after blanks before the semicolon, are allowed. A missing or empty header,
  // another or look-alike type, or the header twice (even twice the same) is answered 415.
  const std::vector<Case> cases = {
      {"", 415},
      {"Content-Type: text/plain\r\n", 415},
      {"Content-Type: text/plain; charset=utf-8\r\n", 415},
      {"Content-Type: application/x-www-form-urlencoded\r\n", 415},
      {"Content-Type: multipart/form-data; boundary=x\r\n", 415},
      {"Content-Type: application/json-seq\r\n", 415},
      {"Content-Type: application/jsonp\r\n", 415},
      {"Content-Type: text/json\r\n", 415},
      {"Content-Type:\r\n", 415},
      {"Content-Type: application/json\r\nContent-Type: text/plain\r\n", 415},
      {"Content-Type: application/json\r\nContent-Type: application/json\r\n", 415},
      {"Content-Type: application/json\r\n", 200},
      {"content-type: Application/JSON; charset=utf-8\r\n", 200},
      {"Content-Type: application/json ; charset=UTF-8\r\n", 200},
  };
  // Counts the cases that got 200. Each such /run stores a receipt, so the receipt count must
  // equal ran. With the table above that is 3, which shows none of the 415 cases ran.
  std::size_t ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    RawResponse r = raw_exchange(port(), "POST /run HTTP/1.1\r\n" + c.content_type +
                                             "Content-Length: " + std::to_string(body.size()) +
                                             "\r\n\r\n" + body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 415) {
      EXPECT_EQ(r.status_line, "HTTP/1.0 415 Unsupported Media Type");
      EXPECT_EQ(r.body, refused);
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
    } else {
      ++ran;
    }
  }
  // Only the declared bodies ran.
  Value listed = http(port(), "GET", "/receipts").json();
  EXPECT_EQ(listed.as_object()["count"].as_int64(), static_cast<std::int64_t>(ran));

  // Every body route, before its own checks (length, members).
  for (const std::string path : {"/run", "/authorize", "/verify", "/receipt"}) {
    RawResponse r = raw_exchange(port(), "POST " + path + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.status, 415) << path;
    EXPECT_EQ(r.body, refused) << path;
    r = raw_exchange(port(), "POST " + path +
                                 " HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: "
                                 "2\r\n\r\n{}");
    EXPECT_EQ(r.body, refused) << path;
  }
  // Nothing is read: the answer does not wait for an announced body.
  const auto start = std::chrono::steady_clock::now();
  // Announces 2,000,000 bytes and sends none. If the server tried to read the body it would wait
  // for its request deadline; answering well inside 5 s shows it did not.
  RawResponse r = raw_exchange(
      port(), "POST /run HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 2000000\r\n\r\n");
  EXPECT_EQ(r.status, 415);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Waits for the server to go idle before reading the log, because a log line can be written
  // after the client already has its answer.
  ASSERT_TRUE(server_->server().wait_idle(std::chrono::seconds(5)));
  std::vector<std::string> lines = log();
  // Fourteen 415 lines for POST /run: 11 from the table, 2 from the /run pass of the route loop (a
  // bare POST and a text/plain one), and 1 from the unsent 2,000,000-byte body.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[quorvanta] \"POST /run HTTP/1.1\" 415 -"),
            11 + 2 + 1);
}

// Content-Length is read by the gate's own rules: empty counts as 0, a
// value of 0 or less or above the limit (however many digits) is refused
// alike, a value that is no integer gets the integer reader's message, and
// a GET ignores the header. Every answered request that had a readable
// request line is logged.
TEST_F(GateHttpTest, ContentLengthRules) {
  // Content-Length rules. Empty or blank counts as 0, and 0, -0, 000 and -1 are all at most 0. A
  // 26-digit value does not overflow into an error, it counts as over the limit. "1x" gets the
  // integer reader's message. Leading zeros or a plus sign are accepted when the value equals the
  // body size. A GET answers 200 whatever the header says.
  const std::string empty = R"({"error":"empty or oversized request body"})";
  const std::string body = request_text();
  struct Case {
    std::string head;  // the request line and headers, without the final blank line
    std::string payload;
    int status;
    std::string body;      // exact, or "" to skip
    std::string contains;  // part of the body, or ""
  };
  const std::vector<Case> cases = {
      {"POST /authorize HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length:", "", 400,
       empty, ""},
      {"POST /authorize HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length:   ", "", 400,
       empty, ""},
      {"POST /authorize HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: -1", "", 400,
       empty, ""},
      {"POST /authorize HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: -0", "", 400,
       empty, ""},
      {"POST /authorize HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 000", "", 400,
       empty, ""},
      {"POST /authorize HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: "
       "99999999999999999999999999",
       "{}", 400, empty, ""},
      {"POST /authorize HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2000001",
       "{}", 400, empty, ""},
      {"POST /authorize HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 1x", "", 400,
       R"({"error":"invalid int value: '1x'"})", ""},
      {"POST /authorize HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()),
       body, 200, "", "\"allowed\":true"},
      {"POST /authorize HTTP/1.1\r\nContent-Type: application/json\r\ncontent-length: 000" +
           std::to_string(body.size()),
       body, 200, "", "\"allowed\":true"},
      {"POST /authorize HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: +" +
           std::to_string(body.size()),
       body, 200, "", "\"allowed\":true"},
      {"GET /health HTTP/1.1\r\nContent-Length: -5", "", 200, "", "\"status\":\"ok\""},
      {"GET /health HTTP/1.1\r\nContent-Length:", "", 200, "", "\"status\":\"ok\""},
      {"GET /health HTTP/1.1\r\nContent-Length: 99999999999999999999999", "", 200, "",
       "\"status\":\"ok\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    // The head has no final blank line, so it is added here before the payload.
    RawResponse r = raw_exchange(port(), c.head + "\r\n\r\n" + c.payload);
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 300);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (!c.contains.empty()) {
      EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
    }
  }
  // Once the server is idle there must be exactly one log line per case, in case order. Each
  // exchange finishes before the next one starts.
  ASSERT_TRUE(server_->server().wait_idle(std::chrono::seconds(5)));
  std::vector<std::string> lines = log();
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The request line is the head up to its first CR, which is what the log line quotes.
    const std::string request_line = cases[i].head.substr(0, cases[i].head.find('\r'));
    EXPECT_EQ(lines[i],
              "[quorvanta] \"" + request_line + "\" " + std::to_string(cases[i].status) + " -");
  }
}

// A malformed header after a readable request line gets the HTTP layer's own
// 400 and both the notice and the response's log line; a malformed request
// line gets the 400 and the notice alone.
TEST_F(GateHttpTest, MalformedRequestsAreLogged) {
  // Expects three lines. The malformed header gives a notice plus an access line, because its
  // request line was readable. GARBAGE gives only a notice, having no request line to quote.
  RawResponse bad_header = raw_exchange(port(), "GET /health HTTP/1.1\r\nBad Header\r\n\r\n");
  EXPECT_EQ(bad_header.status, 400);
  RawResponse bad_line = raw_exchange(port(), "GARBAGE\r\n\r\n");
  EXPECT_EQ(bad_line.status, 400);
  ASSERT_TRUE(server_->server().wait_idle(std::chrono::seconds(5)));
  std::vector<std::string> lines = log();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("[quorvanta] malformed request: ")) << lines[0];
  EXPECT_EQ(lines[1], "[quorvanta] \"GET /health HTTP/1.1\" 400 -");
  EXPECT_TRUE(lines[2].starts_with("[quorvanta] malformed request: ")) << lines[2];
}

// Builds bodies of exactly 2,000,000 and 2,000,001 bytes that stay one valid JSON object. The
// request's closing brace is dropped, a "pad" string member is appended, and the brace is
// restored. The first must be accepted and the second refused, so the limit is inclusive.
TEST_F(GateHttpTest, BodyLimitIsExactlyTwoMillionBytes) {
  std::string req = request_text();
  for (std::size_t size : {std::size_t{2000000}, std::size_t{2000001}}) {
    // The padding count is the target size minus this prefix minus the two closing bytes (quote
    // and brace). The assertion below confirms the total.
    std::string body = req.substr(0, req.size() - 1) + ",\"pad\":\"";
    body += std::string(size - body.size() - 2, 'x');
    body += "\"}";
    ASSERT_EQ(body.size(), size);
    RawResponse r = http(port(), "POST", "/authorize", body);
    if (size == 2000000) {
      EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
      EXPECT_NE(r.body.find("\"allowed\":true"), std::string::npos);
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, R"({"error":"empty or oversized request body"})");
    }
  }
}

// A capability verifies once. The second /verify of the same pair is a 403 replay, while /receipt
// still accepts the pair with a result. Together with four /run calls that makes five receipts,
// against which the limit cases are checked.
TEST_F(GateHttpTest, VerifyTwiceIsAReplayAndReceiptsFollowTheLimit) {
  Value auth = post_json(port(), "/authorize", demo_request()).json();
  Object body;
  body["request"] = auth.as_object()["request"];
  body["capability"] = auth.as_object()["capability"];
  RawResponse first = post_json(port(), "/verify", body);
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.body.starts_with(R"({"allowed":true,"claims":{)")) << first.body;
  RawResponse second = post_json(port(), "/verify", body);
  EXPECT_EQ(second.status, 403);
  EXPECT_EQ(second.body, R"({"allowed":false,"reason":"capability replay detected"})");

  body["result"] = "succeeded";
  RawResponse rec = post_json(port(), "/receipt", body);
  EXPECT_EQ(rec.status, 200);
  EXPECT_NE(rec.body.find("\"receipt_chain_valid\":true"), std::string::npos);
  for (int i = 0; i < 4; ++i) post_json(port(), "/run", demo_request());

  struct Case {
    std::string query;
    std::size_t expect;
  };
  // Five receipts exist. No limit gives the default 100, so all 5. 0 and -3 clamp to 1.
  // Percent-encoded blanks around 2 are allowed. 5000 clamps to 1000, so 5. abc or empty falls
  // back to 5. Only the first limit (3) counts.
  for (const Case& c :
       {Case{"", 5}, Case{"?limit=0", 1}, Case{"?limit=2", 2}, Case{"?limit=%202%20", 2},
        Case{"?limit=5000", 5}, Case{"?limit=abc", 5}, Case{"?limit=", 5}, Case{"?limit=-3", 1},
        Case{"?x=1&limit=3&limit=1", 3}}) {
    Value l = http(port(), "GET", "/receipts" + c.query).json();
    EXPECT_EQ(l.as_object()["receipts"].as_array().size(), c.expect) << c.query;
    EXPECT_EQ(l.as_object()["count"].as_int64(), 5);
    EXPECT_TRUE(l.as_object()["chain_valid"].as_bool());
  }
  // Direct calls: 1e3 is not a decimal integer, so 100. With an empty first limit the result is
  // 100 and the later limit=7 is not used.
  EXPECT_EQ(receipts_limit("limit=5000"), 1000);
  EXPECT_EQ(receipts_limit("limit=1e3"), 100);
  EXPECT_EQ(receipts_limit("limit=&limit=7"), 100);
}

// A second demo_service signs with its own issuer key, so this server refuses the capability as
// untrusted. It does so on /receipt and, with the extra result member present, on /verify with the
// same reason.
TEST_F(GateHttpTest, ForeignAndExpiredCapabilitiesAreRefused) {
  auto other = demo_service();
  Object a = other->authorize(demo_request());
  Object body;
  body["request"] = a["request"];
  body["capability"] = a["capability"];
  body["result"] = "succeeded";
  RawResponse r = post_json(port(), "/receipt", body);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"allowed":false,"reason":"untrusted capability issuer"})");
  r = post_json(port(), "/verify", body);
  EXPECT_EQ(r.body, R"({"allowed":false,"reason":"untrusted capability issuer"})");
}

// The capability is signed by this server's own issuer key, so only its age can refuse it. It is
// issued 60 s in the past with a 5 s lifetime, so it expired 55 s ago. The request's issued_at is
// set to that same instant, and the local engine evaluates it then with the default policy and
// trusted issuer.
TEST(GateHttpExpiry, ExpiredCapabilityOnReceipt) {
  Ed25519KeyPair issuer = Ed25519KeyPair::generate();
  TestServer server(std::make_shared<GateService>(
      GateServiceOptions{.issuer_key = issuer,
                         .executor_key = Ed25519KeyPair::generate(),
                         .trusted_policy_issuers = {"urn:person:space-owner"}}));
  Instant past = utc_now().plus_seconds(-60);
  Value req = demo_request();
  req.as_object()["request_id"] = "r-expired";
  req.as_object()["issued_at"] = isoformat(past).c_str();
  ActionRequest request = request_from_object(req);
  PolicyEngine engine(odrl::odrl_to_rules(Value(kDefaultPolicy)),
                      {.trusted_policy_issuers = {"urn:person:space-owner"}});
  Object body;
  body["request"] = req;
  body["capability"] = CapabilityIssuer(issuer).issue(request, engine.evaluate(request, past),
                                                      IssueOptions{.ttl_seconds = 5, .now = past});
  body["result"] = "succeeded";
  RawResponse r = post_json(server.port(), "/receipt", body);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"allowed":false,"reason":"capability has expired"})");
}

// The deployment's policy.json is edited under a running server. Truncated JSON makes even /health
// and an unknown path answer 400 with the parse message, checked only by its fixed prefix, and
// /authorize answers 400 too. A capability issued earlier still verifies.
TEST(GateHttpDeployment, PolicyFileChangesOverHttp) {
  TempDir tmp;
  init_deployment(tmp.path());
  auto built = build_service_from_dir(tmp.path());
  TestServer server(built.service);
  auto allowed = [&] {
    Value v = post_json(server.port(), "/authorize", demo_request()).json();
    return v.as_object()["decision"].as_object()["allowed"].as_bool();
  };
  EXPECT_TRUE(allowed());
  Value cap_body = post_json(server.port(), "/authorize", demo_request()).json();

  put_file(tmp.path() / "policy.json", "{\"permission\": [");
  for (std::string path : {"/health", "/nowhere"}) {
    RawResponse r = http(server.port(), "GET", path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_TRUE(r.json().as_object()["error"].as_string().starts_with(
        "policy.json 格式错误（JSON 语法问题，请检查是否少了逗号或引号）: "));
  }
  EXPECT_EQ(post_json(server.port(), "/authorize", demo_request()).status, 400);
  Object verify;
  verify["request"] = cap_body.as_object()["request"];
  verify["capability"] = cap_body.as_object()["capability"];
  EXPECT_EQ(post_json(server.port(), "/verify", verify).status, 200);

  // Reassigning the first permission to another assignee must make the decision deny. Deleting the
  // file must still deny, not allow, while /health is 200 again.
  Value edited = Value(kDefaultPolicy);
  edited.as_object()["permission"].as_array()[0].as_object()["assignee"] = "urn:robot:other";
  put_file(tmp.path() / "policy.json", to_config_json(edited));
  EXPECT_FALSE(allowed());
  fs::remove(tmp.path() / "policy.json");
  EXPECT_FALSE(allowed());
  EXPECT_EQ(http(server.port(), "GET", "/health").status, 200);
}

// Under load and faults.

TEST(GateHttpLoad, FiftyConcurrentReceiptsAllSucceedAndTheChainVerifies) {
  // Fifty capabilities are issued one after another, and then all fifty receipts are posted at
  // once, so only the receipt appends race. Each must answer 200 with a valid chain. The file must
  // hold 50 entries whose chain verifies under the service's executor key id.
  TempDir tmp;
  init_deployment(tmp.path());
  auto built = build_service_from_dir(tmp.path());
  TestServer server(built.service);
  std::vector<Object> bodies;
  for (int i = 0; i < 50; ++i) {
    Value a = post_json(server.port(), "/authorize", demo_request()).json();
    Object b;
    b["request"] = a.as_object()["request"];
    b["capability"] = a.as_object()["capability"];
    b["result"] = "succeeded";
    bodies.push_back(b);
  }
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (const auto& b : bodies) {
    // b is captured by value, so each thread owns its body; the vector is only read after all
    // threads have joined.
    threads.emplace_back([&, b] {
      RawResponse r = post_json(server.port(), "/receipt", b);
      if (r.status == 200 && r.json().as_object()["receipt_chain_valid"].as_bool()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 50);
  Value file = parse_json(slurp(tmp.path() / "receipt-log.json"));
  EXPECT_EQ(file.as_array().size(), 50u);
  EXPECT_TRUE(
      verify_receipt_chain(file, {.trusted_executors = TrustedSet{built.service->executor_kid()}}));
}

TEST(GateHttpLoad, IdleConnectionsDoNotBlockAndAreClosedAfterTheDeadline) {
  std::vector<std::string> notices;
  std::mutex m;
  set_log_sink([&](std::string_view l) {
    std::lock_guard lock(m);
    notices.emplace_back(l);
  });
  {
    // 200 connections, half with half a request line and half with nothing sent. A fresh /health
    // must be answered before their 1.5 s deadline, so it does not wait behind them.
    TestServer server(demo_service(), std::chrono::milliseconds(1500));
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
      idle.push_back(connect_loopback(server.port()));
      if (i % 2 == 0) send_all_bytes(idle.back(), "GET /hea");  // half a request line
    }
    auto start = std::chrono::steady_clock::now();
    RawResponse r = http(server.port(), "GET", "/health");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    // Each idle connection is closed by the server once its deadline passed.
    for (int fd : idle) {
      std::string rest = read_all(fd, std::chrono::seconds(10));
      EXPECT_TRUE(rest.empty());
      ::close(fd);
    }
    EXPECT_TRUE(server.server().wait_idle(std::chrono::seconds(5)));
  }
  // The sink is cleared only after the server's scope has ended, so late timeout notices still
  // reach notices. Each idle connection must have produced one.
  set_log_sink(nullptr);
  std::lock_guard lock(m);
  EXPECT_GE(std::count(notices.begin(), notices.end(), "[quorvanta] request timed out"), 200);
}

// Reads at `bytes` per `every` until the server closes; how long that took
// and how much arrived.
std::pair<std::chrono::milliseconds, std::size_t> read_slowly(int fd, std::size_t bytes,
                                                              std::chrono::milliseconds every) {
  // Polls up to 30 s for data, then takes at most bytes and sleeps every, so intake stays near
  // bytes per every; 500 per 50 ms is about 10 KB/s. It stops when poll times out or fails, or
  // when recv reports close or an error.
  const auto start = std::chrono::steady_clock::now();
  std::size_t got = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    std::vector<char> b(bytes);
    ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(every);
  }
  return {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                start),
          got};
}

// The request deadline covers the body: a body trickled in byte by byte is
// cut off when the deadline passes, however steadily the bytes come.
TEST(GateHttpDeadlines, TrickledBodyIsClosedAtTheRequestDeadline) {
  // Announces 200 body bytes and sends one, then one space every 100 ms. Forty sends would take 4
  // s and still fall short of 200, so only the 1 s request deadline can end it. The close must
  // come with no answer, between 900 and 2500 ms after the start.
  LogCapture log;
  TestServer server(demo_service(), std::chrono::milliseconds(1000));
  int fd = connect_loopback(server.port());
  const auto start = std::chrono::steady_clock::now();
  send_all_bytes(
      fd,
      "POST /authorize HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n{");
  std::string answer;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The loop ends when a send fails because the server closed, or when the socket turns
    // readable. End of file also wakes poll, and read_all then returns nothing.
    if (::send(fd, " ", 1, MSG_NOSIGNAL) != 1) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      answer = read_all(fd, std::chrono::seconds(2));
      break;
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_TRUE(answer.empty()) << answer;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_TRUE(server.server().wait_idle(std::chrono::seconds(5)));
  EXPECT_EQ(log.count("[quorvanta] request timed out"), 1u);
}

// The answer has one deadline of its own: a reader that takes a few hundred
// bytes at a time is disconnected when it passes, not after every send.
TEST(GateHttpDeadlines, SlowReaderIsClosedAtTheAnswerDeadline) {
  LogCapture log;
  HttpServerOptions o = gate_server_options("127.0.0.1", 0);
  o.write_timeout = std::chrono::milliseconds(1000);
  // 16 MiB (16,777,216 bytes). The handler answers every request with it, whatever the route.
  const std::string big(16u << 20, 'x');
  HttpServer server(
      [&](const HttpRequest&) {
        HttpResponse r;
        r.body = big;
        return r;
      },
      o);
  std::thread t([&] { server.serve(); });
  // A 4096-byte receive buffer keeps the kernel from absorbing the answer, so the server's writes
  // block on this slow reader.
  int fd = connect_loopback(server.port(), {.receive_buffer = 4096});
  send_all_bytes(fd, "GET /receipts?limit=1000 HTTP/1.1\r\n\r\n");
  // At about 10 KB/s, one second brings far less than half of 16 MiB. So the close must come from
  // the 1 s write deadline, between 800 and 3000 ms, and not after the whole body.
  auto [took, got] = read_slowly(fd, 500, std::chrono::milliseconds(50));
  ::close(fd);
  EXPECT_LT(got, big.size() / 2);
  EXPECT_GE(took, std::chrono::milliseconds(800));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_TRUE(server.wait_idle(std::chrono::seconds(5)));
  server.stop();
  t.join();
  EXPECT_EQ(log.count("[quorvanta] response timed out"), 1u);
}

// Idle connections cost no thread: with two thousand of them open, a normal
// request is answered at once.
TEST(GateHttpConnections, TwoThousandIdleConnectionsDoNotDelayOthers) {
  LogCapture log;
  TestServer server(demo_service());
  std::vector<int> idle;
  // Every third connection sends a POST head announcing a 90-byte body plus one byte; the rest
  // send nothing. None completes a request.
  for (int i = 0; i < 2000; ++i) {
    idle.push_back(connect_loopback(server.port()));
    if (i % 3 == 0)
      send_all_bytes(
          idle.back(),
          "POST /run HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 90\r\n\r\n{");
  }
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    RawResponse r = http(server.port(), "GET", "/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  // A full /run still completes with a valid chain. All 2000 idle connections are still held open
  // when it returns.
  RawResponse run = post_json(server.port(), "/run", demo_request());
  EXPECT_NE(run.body.find("\"receipt_chain_valid\":true"), std::string::npos) << run.body;
  EXPECT_GE(server.server().active_connections(), 2000u);
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(server.server().wait_idle(std::chrono::seconds(10)));
}

// Silent connections that are reopened as soon as the server closes them
// at the request deadline never keep a request loop beside them waiting.
TEST(GateHttpConnections, SilentConnectionsReopenedAsTheyCloseLetEveryRequestThrough) {
  LogCapture log;
  TestServer server(demo_service(), std::chrono::milliseconds(300));
  std::vector<int> silent;
  // 700 connections that never send, under a 300 ms request deadline, so the server closes each
  // one roughly every 300 ms.
  for (int i = 0; i < 700; ++i) silent.push_back(connect_loopback(server.port()));
  std::atomic<bool> done{false};
  std::atomic<int> reopened{0};
  // Reopens each connection as soon as poll reports it readable or hung up, meaning the server
  // closed it. This keeps about 700 silent connections open throughout.
  std::thread churn([&] {
    std::vector<pollfd> fds(silent.size());
    while (!done) {
      for (std::size_t i = 0; i < silent.size(); ++i) fds[i] = {silent[i], POLLIN, 0};
      // The 50 ms timeout lets the thread see done soon after the main loop ends.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < silent.size(); ++i) {
        if (fds[i].revents == 0) continue;
        ::close(silent[i]);
        silent[i] = connect_loopback(server.port());
        ++reopened;
      }
    }
  });
  int answered = 0, slow = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // For 3 s, /health is asked again and again. Every answer must be 200, none may take over 1 s,
  // and more than 10 must arrive.
  while (std::chrono::steady_clock::now() < until) {
    const auto start = std::chrono::steady_clock::now();
    RawResponse r = http(server.port(), "GET", "/health");
    ASSERT_EQ(r.status, 200);
    ++answered;
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) ++slow;
  }
  done = true;
  churn.join();
  for (int fd : silent) ::close(fd);
  // At least as many reopenings as connections, so the server really did close silent connections
  // while the requests ran.
  EXPECT_GE(reopened.load(), 700);
  EXPECT_GT(answered, 10);
  EXPECT_EQ(slow, 0);
  EXPECT_TRUE(server.server().wait_idle(std::chrono::seconds(10)));
}

// At the connection limit a new connection is still served: the oldest one
// that has not completed its request is closed to make room.
TEST(GateHttpConnections, ConnectionLimitShedsTheOldestIncompleteRequest) {
  LogCapture log;
  // Deadline 10 s, so no connection is closed by time during the test, and at most 64 connections.
  TestServer server(demo_service(), std::chrono::seconds(10), 64);
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(connect_loopback(server.port()));
    send_all_bytes(idle.back(), "GET /hea");
    // Accepted in this order.
    for (int w = 0; w < 100 && server.server().active_connections() < idle.size(); ++w)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(server.server().active_connections(), 64u);
  const auto start = std::chrono::steady_clock::now();
  RawResponse r = http(server.port(), "GET", "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The oldest is gone without an answer; the newest is still open.
  EXPECT_EQ(read_all(idle.front(), std::chrono::seconds(2)), "");
  pollfd p{idle.back(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  for (int fd : idle) ::close(fd);
  EXPECT_GE(log.count("[quorvanta] connection closed at the connection limit before its request "
                      "was complete"),
            1u);
}

// Complete requests run on the bounded worker pool: as many at once as it
// has threads, never more, and the others wait for a free worker rather
// than being refused.
TEST(GateHttpConnections, RequestsRunOnABoundedWorkerPool) {
  LogCapture log;
  HttpServerOptions o = gate_server_options("127.0.0.1", 0);
  // Three workers. Nine clients each ask GET /receipts, which runs on the pool.
  o.worker_threads = 3;
  std::atomic<int> running{0}, most{0};
  HttpServer server(
      [&](const HttpRequest&) {
        // running counts handlers in progress, and most records the highest value seen.
        const int now = ++running;
        int seen = most.load();
        // compare_exchange_weak reloads seen when it fails, so the loop ends once most is at least
        // now, and most never decreases.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        --running;
        HttpResponse r;
        r.body = "done";
        return r;
      },
      o);
  std::thread t([&] { server.serve(); });
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 9; ++i) {
    clients.emplace_back([&] {
      // (GET / and /health take the priority lane, not the pool.)
      if (http(server.port(), "GET", "/receipts").body == "done") ++ok;
    });
  }
  for (auto& c : clients) c.join();
  // All nine are answered, so the extra six waited for a worker rather than being refused, and
  // never more than three ran at once.
  EXPECT_EQ(ok.load(), 9);
  EXPECT_EQ(most.load(), 3);
  server.stop();
  t.join();
}

// Counts this process's open descriptors from /proc/self/fd, which includes the server's since it
// runs in this process.
std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(GateHttpLoad, BurstOfAThousandConnections) {
  // Discards log lines so a thousand access lines do not flood the output.
  set_log_sink([](std::string_view) {});
  TestServer server(demo_service(), std::chrono::seconds(5));
  // A warm-up request and wait_idle, so descriptors the first request opens lazily already exist
  // in the baseline count.
  RawResponse warm = http(server.port(), "GET", "/health");
  ASSERT_EQ(warm.status, 200);
  ASSERT_TRUE(server.server().wait_idle(std::chrono::seconds(10)));
  std::size_t before = open_fds();
  constexpr int kConnections = 1000;
  std::vector<int> fds;
  // All 1000 connections are opened first, then every request is sent, then every answer is read,
  // so the server holds all of them at once.
  for (int i = 0; i < kConnections; ++i) fds.push_back(connect_loopback(server.port()));
  for (int fd : fds) send_all_bytes(fd, "GET /health HTTP/1.0\r\n\r\n");
  int ok = 0;
  for (int fd : fds) {
    RawResponse r = parse_raw_response(read_all(fd, std::chrono::seconds(30)));
    if (r.status == 200) ++ok;
    ::close(fd);
  }
  // Every connection must get 200, the server must still answer, and afterwards the process may
  // hold no more descriptors than before.
  EXPECT_EQ(ok, kConnections);
  EXPECT_EQ(http(server.port(), "GET", "/health").status, 200);
  EXPECT_TRUE(server.server().wait_idle(std::chrono::seconds(10)));
  // A descriptor the process held before (a library's lazily opened file)
  // may be gone by now; a leak can only show as more.
  EXPECT_LE(open_fds(), before);
  set_log_sink(nullptr);
}

// Runs the real serve program in a deployment directory. Four clients loop authorize then receipt
// and record the id of every receipt answered 200, until SIGKILL after 1.5 s. Every recorded id
// must be in receipt-log.json, the file's chain must verify, and a service rebuilt from the
// directory must append a valid receipt.
TEST(GateHttpLoad, ReceiptsAnsweredBeforeSigkillSurviveIt) {
  TempDir tmp;
  std::uint16_t port = free_port();
  init_deployment(tmp.path(), port);
  std::vector<std::string> answered;
  {
    RunningProcess serve = start_child(program("quorvanta-serve"), {"--dir", tmp.path().string()});
    ASSERT_TRUE(serve.wait_for_err("Quorvanta gate listening on", std::chrono::seconds(30)))
        << serve.err();
    std::atomic<bool> stop{false};
    std::mutex m;
    std::vector<std::thread> streams;
    for (int t = 0; t < 4; ++t) {
      streams.emplace_back([&] {
        while (!stop) {
          try {
            RawResponse a = post_json(port, "/authorize", demo_request());
            // A failed authorize ends this client. A receipt that is not 200 is skipped, and the
            // loop goes on.
            if (a.status != 200) return;
            Value av = a.json();
            Object b;
            b["request"] = av.as_object()["request"];
            b["capability"] = av.as_object()["capability"];
            b["result"] = "succeeded";
            RawResponse r = post_json(port, "/receipt", b);
            if (r.status != 200) continue;
            std::string id(r.json()
                               .as_object()["receipt"]
                               .as_object()["payload"]
                               .as_object()["receipt_id"]
                               .as_string());
            std::lock_guard lock(m);
            answered.push_back(id);
          } catch (const std::exception&) {
            return;  // the server is gone
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    serve.signal(SIGKILL);
    stop = true;
    for (auto& t : streams) t.join();
    // The parent sees the killed child's status as 128 plus the signal number.
    EXPECT_EQ(serve.wait(), 128 + SIGKILL);
  }
  ASSERT_FALSE(answered.empty());
  Value file = parse_json(slurp(tmp.path() / "receipt-log.json"));
  std::set<std::string> stored;
  for (const Value& e : file.as_array())
    stored.insert(
        std::string(e.as_object().at("payload").as_object().at("receipt_id").as_string()));
  for (const auto& id : answered) EXPECT_TRUE(stored.count(id)) << id;
  // The rebuilt service loads the same executor key from the directory, so its key id is the one
  // the stored chain must verify under.
  auto restarted = build_service_from_dir(tmp.path());
  EXPECT_TRUE(verify_receipt_chain(
      file, {.trusted_executors = TrustedSet{restarted.service->executor_kid()}}));
  EXPECT_TRUE(restarted.service->run(demo_request())["receipt_chain_valid"].as_bool());
}

// Metrics over HTTP.

// The scrape read by the Prometheus client's own parser: every family has
// HELP and a TYPE, histogram buckets are cumulative and end in +Inf; prints
// the samples as a JSON array of [name, labels, value].
constexpr std::string_view kStrictScrapeCheck = R"(import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = []
for f in text_string_to_metric_families(open(sys.argv[1], encoding='utf-8').read()):
    assert f.documentation, f.name
    assert f.type in ('counter', 'gauge', 'histogram'), (f.name, f.type)
    buckets = {}
    for s in f.samples:
        out.append([s.name, s.labels, s.value])
        if s.name.endswith('_bucket'):
            buckets.setdefault(s.labels['route'], []).append((s.labels['le'], s.value))
    for route, bs in buckets.items():
        assert bs[-1][0] == '+Inf', route
        assert [v for _, v in bs] == sorted(v for _, v in bs), route
        assert [float(le) for le, _ in bs] == sorted(float(le) for le, _ in bs), route
print(json.dumps(out))
)";

// The parsed samples, or nullopt when this machine has no python3 with the
// Prometheus client (a failure under CI=true).
std::optional<Array> strictly_parsed(const std::string& scrape, const fs::path& dir) {
  // With CI=true, a missing python3 or Prometheus client is a test failure; elsewhere it only
  // skips.
  const char* ci = std::getenv("CI");
  const bool required = ci != nullptr && std::string_view(ci) == "true";
  // The system's python3 first: the Debian package installs the client for it.
  const char* env_path = std::getenv("PATH");
  std::optional<fs::path> python;
  // Tries /usr/bin:/bin before the caller's PATH, and uses the first python3 that can import the
  // client's parser.
  for (std::string_view dirs :
       {std::string_view("/usr/bin:/bin"), std::string_view(env_path ? env_path : "")}) {
    auto found = find_executable("python3", dirs);
    if (found && run_process(*found, {"-c", "import prometheus_client.parser"}).status == 0) {
      python = found;
      break;
    }
  }
  if (!python) {
    EXPECT_FALSE(required) << "python3 with python3-prometheus-client is needed";
    return std::nullopt;
  }
  // The script and the scrape go to files in dir, and the script reads the scrape through argv.
  put_file(dir / "check.py", kStrictScrapeCheck);
  put_file(dir / "scrape.txt", scrape);
  ProcessResult r =
      run_process(*python, {(dir / "check.py").string(), (dir / "scrape.txt").string()},
                  {.timeout = std::chrono::seconds(60)});
  EXPECT_EQ(r.status, 0) << r.err << scrape;
  // A failed check returns an empty array, not nullopt. Lookups then give -1 and fail instead of
  // the test skipping.
  if (r.status != 0) return Array();
  return parse_json(r.out).as_array();
}

// Returns the value of the first sample with this exact name and an equal label object. The -1 for
// an absent sample equals no count checked here.
double parsed_value(const Array& samples, std::string_view name, const Object& labels) {
  for (const Value& s : samples) {
    const Array& a = s.as_array();
    if (a[0].as_string() == name && a[1].as_object() == labels) return *as_double(a[2]);
  }
  return -1;
}

// Three /run calls, one /authorize, one good /verify and two replays, then a policy that is valid
// JSON but does not map. The scrape must count each. decisions_total for explicit_allow is
// expected at kRuns + 1 = 4, one per /run and one for the /authorize.
TEST(GateHttpMetrics, ScrapeCountsRunsReplaysAndRefusedReloads) {
  TempDir tmp;
  init_deployment(tmp.path());
  auto built = build_service_from_dir(tmp.path());
  TestServer server(built.service);
  constexpr int kRuns = 3;
  constexpr int kReplays = 2;
  for (int i = 0; i < kRuns; ++i)
    EXPECT_EQ(post_json(server.port(), "/run", demo_request()).status, 200);
  Value issued = post_json(server.port(), "/authorize", demo_request()).json();
  Object verify;
  verify["request"] = issued.as_object()["request"];
  verify["capability"] = issued.as_object()["capability"];
  EXPECT_EQ(post_json(server.port(), "/verify", verify).status, 200);
  for (int i = 0; i < kReplays; ++i) {
    RawResponse r = post_json(server.port(), "/verify", verify);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"allowed":false,"reason":"capability replay detected"})");
  }
  // Valid JSON that does not map: refused, and the scrape still answers.
  Value broken = Value(kDefaultPolicy);
  // action 5 has the wrong type, so the file parses but is refused, and /authorize answers 400.
  broken.as_object()["permission"].as_array()[0].as_object()["action"] = 5;
  put_file(tmp.path() / "policy.json", to_config_json(broken));
  EXPECT_EQ(post_json(server.port(), "/authorize", demo_request()).status, 400);

  RawResponse scrape = http(server.port(), "GET", "/metrics");
  ASSERT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(scrape.header("Content-Length"), std::to_string(scrape.body.size()));
  const std::string& text = scrape.body;
  // Each line is searched with a newline on both sides, so a sample value like "3" cannot match
  // inside "30" or a longer name.
  for (std::string line : {
           "quorvanta_http_requests_total{route=\"/run\",status=\"200\"} " + std::to_string(kRuns),
           "quorvanta_http_requests_total{route=\"/verify\",status=\"403\"} " +
               std::to_string(kReplays),
           "quorvanta_gate_refusals_total{reason=\"capability replay detected\"} " +
               std::to_string(kReplays),
           std::string("quorvanta_policy_reloads_total{result=\"refused\"} 1"),
           std::string("quorvanta_policy_reloads_total{result=\"applied\"} 1"),
           "quorvanta_receipts_total " + std::to_string(kRuns),
           "quorvanta_decisions_total{allowed=\"true\",reason=\"explicit_allow\"} " +
               std::to_string(kRuns + 1),
           "quorvanta_policy_info{policy_digest=\"" + built.service->policy_digest_in_force() +
               "\"} 1",
           "quorvanta_build_info{version=\"" + std::string(kServiceVersion) + "\"} 1",
           std::string("quorvanta_receipt_persist_failures_total 0"),
       })
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  // Nothing a request chose becomes a label.
  for (std::string_view id : {"urn:robot:delivery-1", "urn:space:demo:door-7", "cap-"})
    EXPECT_EQ(text.find(id), std::string::npos) << id;

  std::optional<Array> parsed = strictly_parsed(text, tmp.path());
  // The textual checks above have already run, so a skip here loses only the strict parse.
  if (!parsed) GTEST_SKIP() << "no python3 with prometheus_client";
  Object run_200;
  run_200["route"] = "/run";
  run_200["status"] = "200";
  EXPECT_EQ(parsed_value(*parsed, "quorvanta_http_requests_total", run_200), kRuns);
  Object replay;
  replay["reason"] = "capability replay detected";
  EXPECT_EQ(parsed_value(*parsed, "quorvanta_gate_refusals_total", replay), kReplays);
  Object refused;
  refused["result"] = "refused";
  EXPECT_EQ(parsed_value(*parsed, "quorvanta_policy_reloads_total", refused), 1);
  Object run_route;
  run_route["route"] = "/run";
  EXPECT_EQ(parsed_value(*parsed, "quorvanta_http_request_duration_seconds_count", run_route),
            kRuns);
}

TEST(GateHttpMetrics, ConnectionCountsAndTheRoleHook) {
  auto service = demo_service();
  HttpServerOptions o = gate_server_options("127.0.0.1", 0);
  // Points the server's connection counters at the service's metrics, so open and shed connections
  // show up in its scrape.
  o.connections = service->metrics().connections();
  o.max_connections = 2;
  HttpServer server(gate_handler(service), o);
  std::thread t([&] { server.serve(); });
  // Two idle connections fill the server; a third sheds the oldest.
  int a = connect_loopback(server.port());
  int b = connect_loopback(server.port());
  const auto open_now = [&] { return service->metrics().connections()->open.load(); };
  // Waits up to 2 s until both idle connections are counted as open before the third one arrives.
  for (int i = 0; i < 200 && open_now() != 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(open_now(), 2);
  int c = connect_loopback(server.port());
  // The third connection exceeds max_connections 2, so the oldest is shed and shed becomes 1.
  for (int i = 0; i < 200 && service->metrics().connections()->shed.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(service->metrics().connections()->shed.load(), 1u);
  for (int fd : {a, b, c}) ::close(fd);
  EXPECT_TRUE(server.wait_idle(std::chrono::seconds(5)));
  EXPECT_EQ(open_now(), 0);
  const std::string text = http(server.port(), "GET", "/metrics").body;
  EXPECT_NE(text.find("\nquorvanta_connections_shed_total 1\n"), std::string::npos) << text;
  // The scrape's own connection is open while it is answered.
  EXPECT_NE(text.find("\nquorvanta_connections_open 1\n"), std::string::npos) << text;
  server.stop();
  t.join();
  // /metrics needs the Auditor role, while /health needs nothing.
  EXPECT_EQ(route_need("GET", "/metrics").role, Role::Auditor);
  EXPECT_EQ(route_need("GET", "/health").kind, RouteNeed::Kind::Nothing);
}

// ---------------------------------------------------------------------------
// Hostile load: memory, queues, slow stores, one greedy client.

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A gate server with the gate's options, adjusted by `adjust`.
class HostileServer : public TestServer {
 public:
  // Passes gate_handler(service) explicitly with the gate's options after adjust has changed them.
  HostileServer(std::shared_ptr<GateService> service,
                const std::function<void(HttpServerOptions&)>& adjust = nullptr)
      : TestServer(service, options(adjust), gate_handler(service)) {}

 private:
  static HttpServerOptions options(const std::function<void(HttpServerOptions&)>& adjust) {
    HttpServerOptions o = gate_server_options("127.0.0.1", 0);
    if (adjust) adjust(o);
    return o;
  }
};

// Asks for /health over and over on its own thread while it lives; the
// slowest answer and the answers that were not 200.
class HealthProbe {
 public:
  // The thread starts in the initializer list. thread_ is declared last, so done_, m_ and the
  // counters are already built when it first reads them. It sleeps 50 ms between probes.
  explicit HealthProbe(std::uint16_t port)
      : thread_([this, port] {
          while (!done_) {
            const auto start = SteadyClock::now();
            const int status = http(port, "GET", "/health").status;
            const auto took = SteadyClock::now() - start;
            std::lock_guard lock(m_);
            slowest_ = std::max(slowest_, took);
            if (status != 200) ++failed_;
            ++probes_;
            std::this_thread::sleep_for(milliseconds(50));
          }
        }) {}
  // Stopping in the destructor joins the thread before the fields it uses are destroyed. stop is
  // safe to call again, since it joins only when the thread is joinable.
  ~HealthProbe() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  milliseconds slowest() {
    std::lock_guard lock(m_);
    return std::chrono::duration_cast<milliseconds>(slowest_);
  }
  int failed() {
    std::lock_guard lock(m_);
    return failed_;
  }
  int probes() {
    std::lock_guard lock(m_);
    return probes_;
  }

 private:
  std::atomic<bool> done_{false};
  std::mutex m_;
  SteadyClock::duration slowest_{};
  int failed_ = 0;
  int probes_ = 0;
  std::thread thread_;
};

struct Timed {
  RawResponse response;
  milliseconds took{0};
};

// Posts every body at once, one thread each; each answer with its time.
std::vector<Timed> post_all(std::uint16_t port, const std::string& path,
                            const std::vector<std::string>& bodies) {
  // out is sized before any thread starts, and each thread writes only its own slot, so no lock is
  // needed. All threads are joined before return.
  std::vector<Timed> out(bodies.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto start = SteadyClock::now();
      out[i].response = http(port, "POST", path, bodies[i]);
      out[i].took = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start);
    });
  }
  for (auto& t : threads) t.join();
  return out;
}

// The server's resident memory in bytes.
std::size_t resident_bytes() {
  // statm's second field is resident pages, times the page size. That covers the server and the
  // test together, since they share this process.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__; Clang reports address_sanitizer through __has_feature.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// How long /health may take under hostile load: 1 s, with room for the
// sanitizer's cost on a small shared machine.
constexpr milliseconds kHealthBound{kAddressSanitizer ? 2000 : 1000};

// Connections that announce a body of 2,000,000 bytes, send all of it but
// 1,000 bytes and stall hold no more request memory than the budget; the
// oldest are answered 503 to make room, and /health is answered throughout.
// (A quarter of the default budget against a quarter of 1,500 connections,
// so the test stays quick on a small machine.)
TEST(GateHttpHostile, HalfSentBodiesStayWithinTheMemoryBudget) {
  LogCapture log;
  // A quarter of the default request-memory budget.
  const std::size_t budget = HttpServerOptions{}.max_request_buffer_bytes / 4;
  const std::size_t fd_limit = raise_descriptor_limit();
  // Each costs a descriptor on both sides.
  const std::size_t n = std::min<std::size_t>(375, fd_limit > 600 ? (fd_limit - 400) / 2 : 100);
  HostileServer server(demo_service(), [&](HttpServerOptions& o) {
    // Without this, the per-address limit would refuse most of these connections before the memory
    // budget is ever tested.
    o.max_connections_per_client = 0;  // every test client shares one address
    o.max_request_buffer_bytes = budget;
  });
  const std::size_t rss_before = resident_bytes();
  HealthProbe probe(server.port());
  const std::string head =
      "POST /run HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2000000\r\n\r\n";
  // Header plus 1,999,000 body bytes, 1,000 short of the announced 2,000,000, so no request ever
  // completes and each holds its buffered body.
  const std::size_t to_send = head.size() + 1999000;
  std::string bytes = head + std::string(1999000, ' ');
  std::vector<int> fds;
  std::vector<std::size_t> sent;
  for (std::size_t i = 0; i < n; ++i) {
    int fd = connect_loopback(server.port());
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    fds.push_back(fd);
    sent.push_back(0);
  }
  // Pieces as each connection can take them, until every connection has
  // sent its share or has been answered.
  std::size_t busy = 0;
  std::vector<bool> answered(n, false);
  const auto until = SteadyClock::now() + std::chrono::seconds(40);
  std::size_t peak_rss = rss_before;
  std::vector<pollfd> polled;
  std::vector<std::size_t> which;
  while (SteadyClock::now() < until) {
    polled.clear();
    which.clear();
    for (std::size_t i = 0; i < n; ++i) {
      if (answered[i]) continue;
      // POLLOUT only while bytes remain to send; POLLIN always, to notice an answer or a close.
      polled.push_back({fds[i], static_cast<short>(POLLIN | (sent[i] < to_send ? POLLOUT : 0)), 0});
      which.push_back(i);
    }
    if (polled.empty()) break;
    // A 300 ms round with nothing ready ends the loop once every remaining connection has sent all
    // it will; otherwise it polls again.
    if (::poll(polled.data(), polled.size(), 300) <= 0) {
      // Nothing more to send and nothing answered: the rest hold their bodies.
      if (std::all_of(which.begin(), which.end(),
                      [&](std::size_t i) { return sent[i] == to_send; }))
        break;
      continue;
    }
    for (std::size_t k = 0; k < polled.size(); ++k) {
      const std::size_t i = which[k];
      // Readable or hung up means the server answered or closed. One recv of up to 4096 bytes is
      // parsed, only a 503 "server busy" is counted, and the connection is dropped from polling
      // either way.
      if (polled[k].revents & (POLLIN | POLLERR | POLLHUP)) {
        // Answered: the budget needed room.
        char b[4096];
        const ssize_t got = ::recv(fds[i], b, sizeof b, 0);
        const RawResponse r =
            parse_raw_response(got > 0 ? std::string(b, static_cast<std::size_t>(got)) : "");
        if (r.status == 503 && r.body == R"({"error":"server busy"})") ++busy;
        answered[i] = true;
      } else if (polled[k].revents & POLLOUT) {
        // Sends at most 64 KiB at a time on a non-blocking socket, and a partial send advances
        // sent by what went out.
        const ssize_t put = ::send(fds[i], bytes.data() + sent[i],
                                   std::min<std::size_t>(65536, to_send - sent[i]), MSG_NOSIGNAL);
        if (put > 0) sent[i] += static_cast<std::size_t>(put);
      }
    }
    peak_rss = std::max(peak_rss, resident_bytes());
  }
  std::this_thread::sleep_for(milliseconds(300));  // stalled: nothing arrives any more
  probe.stop();
  peak_rss = std::max(peak_rss, resident_bytes());
  // Buffered request bytes must never exceed the budget and some connection must get 503, while
  // /health keeps answering 200 within kHealthBound.
  EXPECT_LE(server.server().peak_buffered_request_bytes(), budget);
  EXPECT_GT(busy, 0u);
  EXPECT_EQ(probe.failed(), 0);
  EXPECT_GT(probe.probes(), 0);
  EXPECT_LT(probe.slowest(), kHealthBound);
  // The sanitizer keeps freed memory in quarantine: resident memory says
  // nothing about the server's use there.
  if (!kAddressSanitizer) {
    // Growth must stay under the budget plus 100 MiB for everything else the process allocates.
    EXPECT_LT(peak_rss - rss_before, budget + (std::size_t{100} << 20));
  }
  std::cerr << n << " connections: peak request bytes "
            << server.server().peak_buffered_request_bytes() << ", resident growth "
            << (peak_rss - rss_before) << ", answered 503: " << busy
            << ", slowest /health ms: " << probe.slowest().count() << "\n";
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(server.server().wait_idle(std::chrono::seconds(10)));
}

// An unauthenticated flood of /run: the workers take what they can, the
// queue its bound, the rest is answered 503 at once; /health never waits.
TEST(GateHttpHostile, RunFloodIsShedWith503) {
  LogCapture log;
  HostileServer server(demo_service(),
                       [](HttpServerOptions& o) { o.max_connections_per_client = 0; });
  HealthProbe probe(server.port());
  const std::string body = request_text();
  const std::string request =
      "POST /run HTTP/1.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<int> fds;
  // 400 complete /run requests, sent before any answer is read.
  for (int i = 0; i < 400; ++i) {
    fds.push_back(connect_loopback(server.port()));
    send_all_bytes(fds.back(), request);
  }
  int ok = 0, busy = 0, other = 0;
  for (int fd : fds) {
    RawResponse r = parse_raw_response(read_all(fd, std::chrono::seconds(30)));
    ::close(fd);
    if (r.status == 200) {
      ++ok;
    } else if (r.status == 503 && r.header("Retry-After") == "1") {
      ++busy;
    } else {
      ++other;
    }
  }
  probe.stop();
  // At least four must run, some must be shed, and /health must never fail or exceed its bound.
  EXPECT_GE(ok, 4);
  EXPECT_GT(busy, 0);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(probe.failed(), 0);
  EXPECT_LT(probe.slowest(), kHealthBound);
  std::cerr << "400 /run: " << ok << " answered 200, " << busy
            << " answered 503; slowest /health ms: " << probe.slowest().count() << "\n";
}

// Requests stuck on a store that does not answer are answered by their
// deadline (the store's wait ends there too), and /health is answered
// meanwhile.
constexpr milliseconds kHandleTimeout{2000};
// What a loaded machine may add between the server's deadline and the
// client's last byte.
constexpr milliseconds kSlack{1000};

TEST(GateHttpHostile, LockedSqliteStoreHoldsNoAnswerPastItsDeadline) {
  LogCapture log;
  qvtest::TempDir tmp;
  const fs::path db = tmp.path() / "replay.sqlite3";
  // The replay store is an SQLite file at db, which the lock below opens through a separate
  // connection.
  auto service = std::make_shared<GateService>(GateServiceOptions{
      .issuer_key = Ed25519KeyPair::generate(),
      .executor_key = Ed25519KeyPair::generate(),
      .policy = Value(kDefaultPolicy),
      .trusted_policy_issuers = {"urn:person:space-owner"},
      .replay_store_path = db,
  });
  HostileServer server(service, [](HttpServerOptions& o) {
    o.max_connections_per_client = 0;
    o.handle_timeout = kHandleTimeout;
  });
  // Another process's write lock, held throughout.
  sqlite3* lock = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &lock), SQLITE_OK);
  // An exclusive transaction holds the file's write lock until the rollback below.
  ASSERT_EQ(sqlite3_exec(lock, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  HealthProbe probe(server.port());
  const std::vector<Timed> answers =
      post_all(server.port(), "/run", std::vector<std::string>(12, request_text()));
  probe.stop();
  sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(lock);
  milliseconds slowest{0};
  for (const Timed& a : answers) {
    // With the store locked, each /run must end in 500 or 503, and the slowest within the 2 s
    // handle timeout plus 1 s slack.
    EXPECT_TRUE(a.response.status == 500 || a.response.status == 503) << a.response.raw;
    slowest = std::max(slowest, a.took);
  }
  EXPECT_LT(slowest, kHandleTimeout + kSlack);
  EXPECT_EQ(probe.failed(), 0);
  EXPECT_LT(probe.slowest(), milliseconds(1000));
  std::cerr << "12 /run on a locked store: slowest answer ms " << slowest.count()
            << ", slowest /health ms " << probe.slowest().count() << "\n";
  // The lock gone, the store serves again.
  EXPECT_EQ(post_json(server.port(), "/run", demo_request()).status, 200);
}

TEST(GateHttpHostile, FrozenPostgresStoreHoldsNoAnswerPastItsDeadline) {
  qvtest::PostgresServer& pg = qvtest::PostgresServer::shared();
  // Without a reachable Postgres the test skips, or fails where that is required.
  if (!pg.ensure_running()) QV_SKIP_OR_FAIL(pg.why());
  LogCapture log;
  auto store = std::make_shared<PostgresReplayStore>(
      PostgresReplayStoreOptions{.url = pg.url(), .password = pg.password()});
  auto service = std::make_shared<GateService>(GateServiceOptions{
      .issuer_key = Ed25519KeyPair::generate(),
      .executor_key = Ed25519KeyPair::generate(),
      .policy = Value(kDefaultPolicy),
      .trusted_policy_issuers = {"urn:person:space-owner"},
      .replay_store = store,
  });
  HostileServer server(service, [](HttpServerOptions& o) {
    o.max_connections_per_client = 0;
    o.handle_timeout = kHandleTimeout;
  });
  std::vector<std::string> bodies;
  // Sixteen capabilities are issued directly on the service before the database is paused.
  for (int i = 0; i < 16; ++i) {
    Object issued = service->authorize(demo_request());
    Object body;
    body["request"] = issued["request"];
    body["capability"] = issued["capability"];
    bodies.push_back(to_compact_json(body));
  }
  // While paused, all 16 /verify calls must end in 500 or 503 within 3 s, and /health must stay
  // under 1 s.
  pg.pause(true);
  HealthProbe probe(server.port());
  const std::vector<Timed> answers = post_all(server.port(), "/verify", bodies);
  probe.stop();
  pg.pause(false);
  milliseconds slowest{0};
  for (const Timed& a : answers) {
    EXPECT_TRUE(a.response.status == 500 || a.response.status == 503) << a.response.raw;
    slowest = std::max(slowest, a.took);
  }
  EXPECT_LT(slowest, kHandleTimeout + kSlack);
  EXPECT_EQ(probe.failed(), 0);
  EXPECT_LT(probe.slowest(), milliseconds(1000));
  std::cerr << "16 /verify on a frozen database: slowest answer ms " << slowest.count()
            << ", slowest /health ms " << probe.slowest().count() << "\n";
}

// One address churning connections as fast as it can holds only its share
// of the server, so another client that takes its time is still served; the
// notices about the refused connections come once a second at most.
TEST(GateHttpHostile, ChurnFromOneAddressLeavesOthersServed) {
  LogCapture log;
  HostileServer server(demo_service(), [](HttpServerOptions& o) {
    o.max_connections = 300;  // the churn alone could fill every slot
  });
  std::atomic<bool> done{false};
  std::atomic<std::size_t> churned{0};
  std::thread churn([&] {
    std::vector<int> open;
    while (!done) {
      int fd = connect_loopback(server.port());
      send_all_bytes(fd, "GET /hea");
      open.push_back(fd);
      ++churned;
      // Keeps at most 400 open by closing the oldest, each holding half a request line.
      if (open.size() >= 400) {
        ::close(open.front());
        open.erase(open.begin());
      }
    }
    for (int fd : open) ::close(fd);
  });
  const auto start = SteadyClock::now();
  int served = 0;
  for (int round = 0; round < 2; ++round) {
    // Another address, sending its request over 1.5 seconds.
    int fd = -1;
    {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(server.port());
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    const std::string body = request_text();
    const std::string request =
        "POST /run HTTP/1.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    // The last part takes the remainder, so no byte is lost to the division: 301 bytes go as 100,
    // 100 and 101.
    const std::size_t third = request.size() / 3;
    for (std::size_t part = 0; part < 3; ++part) {
      send_all_bytes(fd, std::string_view(request).substr(part * third,
                                                          part == 2 ? std::string::npos : third));
      // 750 ms between parts, 1.5 s for the request, which stays slow while the churn runs.
      if (part < 2) std::this_thread::sleep_for(milliseconds(750));
    }
    RawResponse r = parse_raw_response(read_all(fd, std::chrono::seconds(10)));
    ::close(fd);
    if (r.status == 200) ++served;
  }
  done = true;
  churn.join();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - start).count();
  EXPECT_EQ(served, 2);
  EXPECT_TRUE(server.server().wait_idle(std::chrono::seconds(10)));
  // Waits past one more second so the last once-a-second summary is written before the lines are
  // counted.
  std::this_thread::sleep_for(milliseconds(1100));  // the last summary
  std::size_t shed_lines = 0;
  for (const std::string& l : log.all())
    if (l.starts_with("[quorvanta] shed ") || l.starts_with("[quorvanta] connection refused") ||
        l.starts_with("[quorvanta] connection closed at the connection limit"))
      ++shed_lines;
  // At most one shedding line per elapsed second, plus three for the partial seconds at the edges.
  EXPECT_LE(shed_lines, static_cast<std::size_t>(seconds) + 3);
  std::cerr << churned.load() << " connections churned in " << seconds << " s: " << shed_lines
            << " shedding lines\n";
}

// The server's bounds in config.json: optional keys, positive integers only.
TEST(GateHttpConfig, ServerBoundsAreReadAndChecked) {
  struct Case {
    std::string config;
    std::string error;  // "" when it starts
    std::optional<std::size_t> buffer, queue, per_client;
  };
  // Absent keys give nullopt. Positive integers are taken as given. 0, -1, a string, 16.0, true
  // and null are each refused with a message naming the key.
  const std::vector<Case> cases = {
      {"{}", "", std::nullopt, std::nullopt, std::nullopt},
      {R"({"max_request_buffer_bytes": 1048576, "max_queued_requests": 8,
           "max_connections_per_client": 16})",
       "", 1048576, 8, 16},
      {R"({"max_request_buffer_bytes": 0})",
       "config.json max_request_buffer_bytes must be a positive integer"},
      {R"({"max_queued_requests": -1})",
       "config.json max_queued_requests must be a positive integer"},
      {R"({"max_connections_per_client": "16"})",
       "config.json max_connections_per_client must be a positive integer"},
      {R"({"max_connections_per_client": 16.0})",
       "config.json max_connections_per_client must be a positive integer"},
      {R"({"max_queued_requests": true})",
       "config.json max_queued_requests must be a positive integer"},
      {R"({"max_request_buffer_bytes": null})",
       "config.json max_request_buffer_bytes must be a positive integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    qvtest::TempDir dir;
    // A valid policy is written, so only config.json decides whether the service builds.
    write_file(dir.path() / "policy.json", to_compact_json(Value(kDefaultPolicy)));
    write_file(dir.path() / "config.json", c.config);
    if (!c.error.empty()) {
      try {
        build_service_from_dir(dir.path());
        // Reaching this line means an invalid config was accepted. Any exception other than
        // InvalidInput propagates and fails the test.
        ADD_FAILURE() << "started";
      } catch (const InvalidInput& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      continue;
    }
    ServiceFromDir built = build_service_from_dir(dir.path());
    EXPECT_EQ(built.max_request_buffer_bytes, c.buffer);
    EXPECT_EQ(built.max_queued_requests, c.queue);
    EXPECT_EQ(built.max_connections_per_client, c.per_client);
  }
}

}  // namespace
}  // namespace quorvanta
