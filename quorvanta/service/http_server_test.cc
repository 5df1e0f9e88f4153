// The HTTP server on its own, driven with a handler that echoes the
// request, and its wire format from tables.
#include "quorvanta/service/http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorvanta/core/testkit/service.h"
#include "quorvanta/service/http_wire.h"

namespace quorvanta {
namespace {

using namespace qvtest::service;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------
// The wire format.

TEST(HttpWire, HeadFilterPassesTheHeadAndHoldsBackContentLength) {
  using Length = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::vector<std::string> chunks;  // as they arrive
    std::string passed;               // what reaches the parser
    Length length;
    std::string left;  // what stays for the body
    bool done;
    bool conflicting = false;  // a later Content-Length disagrees
  };
  const std::vector<Case> cases = {
      {{"GET / HTTP/1.1\r\nHost: a\r\n\r\n"}, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", {}, "", true},
      // The request line streams through before its end arrives.
      {{"GET /x HT"}, "GET /x HT", {}, "", false},
      {{"POST / HTTP/1.1\r\nContent-Length:  12 \r\n\r\nbody"},
       "POST / HTTP/1.1\r\n\r\n",
       Length{{"Content-Length", "12"}},
       "body",
       true},
      // The first of several counts; the name in any case; a later one
      // that disagrees is noted.
      {{"POST / HTTP/1.1\r\ncontent-LENGTH: 1\r\nContent-Length: 2\r\n\r\n"},
       "POST / HTTP/1.1\r\n\r\n",
       Length{{"content-LENGTH", "1"}},
       "",
       true,
       true},
      {{"POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length:1 \r\n\r\n"},
       "POST / HTTP/1.1\r\n\r\n",
       Length{{"Content-Length", "1"}},
       "",
       true},
      // A continuation line goes with the header it continues.
      {{"POST / HTTP/1.1\r\nContent-Length: 1\r\n 2\r\nX: y\r\n\tz\r\n\r\n"},
       "POST / HTTP/1.1\r\nX: y\r\n\tz\r\n\r\n",
       Length{{"Content-Length", "1"}},
       "",
       true},
      // Split anywhere, even inside the name.
      {{"POST / HTTP/1.1\r\nConte", "nt-Length: 7\r", "\n\r", "\n{}"},
       "POST / HTTP/1.1\r\n\r\n",
       Length{{"Content-Length", "7"}},
       "{}",
       true},
      {{"GET / HTTP/1.1\nContent-Length:\n\n"},
       "GET / HTTP/1.1\n\n",
       Length{{"Content-Length", ""}},
       "",
       true},
      {{"GET / HTTP/1.1\r\nContent-Lengthy: 3\r\n\r\n"},
       "GET / HTTP/1.1\r\nContent-Lengthy: 3\r\n\r\n",
       {},
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunks.front());
    HeadFilter filter;
    std::string in, out;
    for (const std::string& chunk : c.chunks) {
      in += chunk;
      filter.take(in, out);
    }
    EXPECT_EQ(out, c.passed);
    EXPECT_EQ(filter.content_length, c.length);
    EXPECT_EQ(in, c.left);
    EXPECT_EQ(filter.done, c.done);
    EXPECT_EQ(filter.conflicting, c.conflicting);
    // Every byte taken counts as head, held back or passed on.
    std::size_t sent = 0;
    for (const std::string& chunk : c.chunks) sent += chunk.size();
    EXPECT_EQ(filter.consumed, sent - c.left.size());
  }
}

TEST(HttpWire, BuildsTheRequestFromItsHead) {
  struct Case {
    RequestHead head;
    std::optional<std::pair<std::string, std::string>> held_back;
    std::string path, query, version;
    Headers headers;
    std::optional<std::string> content_length;
  };
  const std::vector<Case> cases = {
      {{.method = "GET", .target = "/a/b?x=1&y#frag", .version = 11, .headers = {{"Host", "h"}}},
       {},
       "/a/b",
       "x=1&y",
       "HTTP/1.1",
       {{"Host", "h"}},
       {}},
      {{.method = "POST", .target = "/p#f?x", .version = 10, .headers = {{"A", "1"}}},
       std::pair<std::string, std::string>{"content-length", "5"},
       "/p",
       "",
       "HTTP/1.0",
       {{"A", "1"}, {"content-length", "5"}},
       "5"},
      {{.method = "OPTIONS", .target = "*", .headers = {}}, {}, "*", "", "HTTP/1.1", {}, {}},
      {{.method = "GET", .target = "/?", .headers = {}}, {}, "/", "", "HTTP/1.1", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head.target);
    HeadFilter filter;
    filter.content_length = c.held_back;
    HttpRequest r = build_request(c.head, filter);
    EXPECT_EQ(r.method, c.head.method);
    EXPECT_EQ(r.target, c.head.target);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.version, c.version);
    EXPECT_EQ(r.headers, c.headers);
    EXPECT_EQ(r.content_length, c.content_length);
    EXPECT_EQ(r.request_line(), c.head.method + " " + c.head.target + " " + c.version);
  }
  HttpRequest r =
      build_request({.method = "GET", .target = "/", .headers = {{"X-Thing", "1"}}}, HeadFilter{});
  EXPECT_EQ(r.header("x-thing"), "1");
  EXPECT_EQ(r.header("X-Other"), std::nullopt);
}

TEST(HttpWire, FormatsResponsesWithTheStandardReasons) {
  struct Case {
    HttpResponse response;
    bool headers_only;
    std::string bytes;
  };
  const std::string head = "\r\nServer: S/1\r\nDate: D\r\n";
  const std::vector<Case> cases = {
      {{.status = 200, .headers = {}, .body = ""}, false, "HTTP/1.0 200 OK" + head + "\r\n"},
      {{.status = 404, .headers = {{"A", "1"}, {"B", "2"}}, .body = "xy"},
       false,
       "HTTP/1.0 404 Not Found" + head + "A: 1\r\nB: 2\r\n\r\nxy"},
      {{.status = 501, .headers = {{"Content-Length", "2"}}, .body = "xy"},
       true,
       "HTTP/1.0 501 Not Implemented" + head + "Content-Length: 2\r\n\r\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format_response(c.response, "S/1", "D", c.headers_only), c.bytes);

  const std::vector<std::pair<int, std::string_view>> reasons = {
      {200, "OK"},
      {204, "No Content"},
      {400, "Bad Request"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {413, "Request Entity Too Large"},
      {414, "Request-URI Too Long"},
      {415, "Unsupported Media Type"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {503, "Service Unavailable"},
      {299, "Unknown"},
  };
  for (const auto& [status, reason] : reasons) EXPECT_EQ(http_reason(status), reason) << status;

  const std::vector<std::pair<std::time_t, std::string>> dates = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784887151, "Tue, 15 Nov 1994 08:12:31 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  for (const auto& [when, text] : dates) EXPECT_EQ(http_date(when), text) << when;
}

TEST(HttpWire, MediaTypes) {
  struct Case {
    std::string content_type;
    bool json;
  };
  const std::vector<Case> cases = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=UTF-8", true},
      {" application/json\t; q=1", true},
      {"", false},
      {";application/json", false},
      {"application/json-seq", false},
      {"application/jsonx; charset=utf-8", false},
      {"application/ json", false},
      {"text/json", false},
      {"text/plain", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=application/json", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(media_type_is(c.content_type, "application/json"), c.json) << c.content_type;
}

// The server's own answers carry what every JSON answer of the gate
// carries: its type and length, and the access-control and caching headers.
TEST(HttpWire, OwnErrorAnswers) {
  const Headers json_tail = {{"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"}};
  struct Case {
    int status;
    std::string message;
    bool json;
    std::string body;
    std::string type;
  };
  const std::vector<Case> cases = {
      {400, "bad request: bad method", true, R"({"error":"bad request: bad method"})",
       "application/json; charset=utf-8"},
      {501, "say \"hi\"\n\\", true, R"({"error":"say \"hi\"\u000a\\"})",
       "application/json; charset=utf-8"},
      {431, "bad request: header limit exceeded", false, "bad request: header limit exceeded\n",
       "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    HttpResponse r = error_response(c.status, c.message, c.json);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    Headers expected = {{"Content-Type", c.type},
                        {"Content-Length", std::to_string(c.body.size())}};
    expected.insert(expected.end(), json_tail.begin(), json_tail.end());
    EXPECT_EQ(r.headers, expected) << c.message;
  }
}

// ---------------------------------------------------------------------------
// The server, with a handler that echoes what it got.

// Collects log lines for one test.
struct LogCapture {
  LogCapture() {
    set_log_sink([this](std::string_view l) {
      std::lock_guard lock(m);
      lines.emplace_back(l);
    });
  }
  ~LogCapture() { set_log_sink(nullptr); }
  std::size_t count(std::string_view line) {
    std::lock_guard lock(m);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(m);
    return lines;
  }
  std::mutex m;
  std::vector<std::string> lines;
};

bool all_digits(const std::optional<std::string>& s) {
  return s && !s->empty() &&
         std::all_of(s->begin(), s->end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Holds the handler of "/block" until opened.
struct Gate {
  void open() {
    {
      std::lock_guard lock(m);
      opened = true;
    }
    cv.notify_all();
  }
  void pass() {
    std::unique_lock lock(m);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return opened; });
  }
  void wait_for(int n) {
    std::unique_lock lock(m);
    cv.wait_for(lock, 10s, [&] { return waiting >= n; });
  }
  std::mutex m;
  std::condition_variable cv;
  bool opened = false;
  int waiting = 0;
};

// "<method> <path> <query> <version> cl=<Content-Length> [<body>]": the body
// is read when the length is a number ("/ahead" has it read before the
// handler runs, every other path reads it on the worker).
class EchoServer {
 public:
  explicit EchoServer(HttpServerOptions o = {}) {
    o.host = "127.0.0.1";
    o.port = 0;
    o.server_name = "Echo/1";
    o.body_length = [](const HttpRequest& r) -> std::optional<std::size_t> {
      if (r.path != "/ahead" || !all_digits(r.content_length)) return std::nullopt;
      return std::stoul(*r.content_length);
    };
    server_ = std::make_unique<HttpServer>([this](const HttpRequest& r) { return echo(r); }, o);
    thread_ = std::thread([this] { server_->serve(); });
  }
  ~EchoServer() {
    gate.open();
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }
  HttpServer& server() { return *server_; }
  Gate gate;

 private:
  HttpResponse echo(const HttpRequest& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    if (r.path == "/block") gate.pass();
    std::string body;
    if (all_digits(r.content_length)) body = r.read_body(std::stoul(*r.content_length));
    HttpResponse out;
    out.body = r.method + " " + r.path + " " + r.query + " " + r.version +
               " cl=" + r.content_length.value_or("-") + " [" + body + "]";
    out.headers = {{"Content-Length", std::to_string(out.body.size())}};
    return out;
  }
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

TEST(HttpServer, AnswersAndOwnAnswers) {
  const std::string json = "application/json; charset=utf-8";
  struct Case {
    std::string raw;
    int status;
    std::string body;  // exact, or a prefix when it ends with "*"
    bool own;          // the server's own answer (with the JSON headers)
    std::string log;   // the request's log line, "" when none
  };
  const std::string long_target = "/" + std::string(70000, 'a');
  std::string many_lengths;
  while (many_lengths.size() < 70000) many_lengths += "Content-Length: 1\r\n";
  const std::vector<Case> cases = {
      {"GET /a?b=c HTTP/1.0\r\n\r\n", 200, "GET /a b=c HTTP/1.0 cl=- []", false,
       "\"GET /a?b=c HTTP/1.0\" 200"},
      {"POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 200, "POST /p  HTTP/1.1 cl=5 [hello]",
       false, "\"POST /p HTTP/1.1\" 200"},
      {"POST /ahead HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 200,
       "POST /ahead  HTTP/1.1 cl=5 [hello]", false, "\"POST /ahead HTTP/1.1\" 200"},
      // Content-Length is the handler's to read: a value the parser would
      // refuse, or a second header with the same value, is no malformed
      // request.
      {"POST /p HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 200, "POST /p  HTTP/1.1 cl=abc []", false,
       "\"POST /p HTTP/1.1\" 200"},
      {"POST /p HTTP/1.1\r\nContent-Length: 2\r\nContent-Length:  2\r\n\r\nab", 200,
       "POST /p  HTTP/1.1 cl=2 [ab]", false, "\"POST /p HTTP/1.1\" 200"},
      // Framing the server cannot trust is refused before any handler runs:
      // lengths that disagree (whichever one a proxy in front believed), a
      // transfer coding it does not know, held-back lines past the limit.
      {"POST /p HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 400,
       R"({"error":"conflicting Content-Length headers"})", true, "\"POST /p HTTP/1.1\" 400"},
      {"POST /q HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 501,
       R"({"error":"unsupported transfer coding"})", true, "\"POST /q HTTP/1.1\" 501"},
      {"POST /q HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
       R"({"error":"unsupported transfer coding"})", true, "\"POST /q HTTP/1.1\" 501"},
      {"POST /p HTTP/1.1\r\n" + many_lengths + "\r\n", 431,
       R"({"error":"bad request: header limit exceeded"})", true, ""},
      {"TRACE / HTTP/1.1\r\n\r\n", 501, R"j({"error":"unsupported method (TRACE)"})j", true,
       "\"TRACE / HTTP/1.1\" 501"},
      // An answer to HEAD has no body, only its stated length.
      {"HEAD /a HTTP/1.1\r\n\r\n", 501, "", true, "\"HEAD /a HTTP/1.1\" 501"},
      {"GARBAGE\r\n\r\n", 400, R"({"error":"bad request: *)", true, ""},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400, R"({"error":"bad request: *)", true,
       "\"GET / HTTP/1.1\" 400"},
      {"GET " + long_target + " HTTP/1.1\r\n\r\n", 431,
       R"({"error":"bad request: header limit exceeded"})", true, ""},
      {"GET /throw HTTP/1.1\r\n\r\n", 500, R"({"error":"Error: boom"})", true,
       "\"GET /throw HTTP/1.1\" 500"},
  };
  LogCapture log;
  EchoServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 60));
    RawResponse r = raw_exchange(server.port(), c.raw);
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 300);
    EXPECT_EQ(r.status_line,
              "HTTP/1.0 " + std::to_string(c.status) + " " + std::string(http_reason(c.status)));
    if (c.body.ends_with("*")) {
      EXPECT_TRUE(r.body.starts_with(c.body.substr(0, c.body.size() - 1))) << r.body;
    } else {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.header("Server"), "Echo/1");
    EXPECT_TRUE(r.header("Date").has_value());
    if (c.own) {
      EXPECT_EQ(r.header("Content-Type"), json);
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
    }
    if (c.raw.starts_with("HEAD ")) {
      const std::string would_be = R"j({"error":"unsupported method (HEAD)"})j";
      EXPECT_EQ(r.header("Content-Length"), std::to_string(would_be.size()));
    } else {
      EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    }
  }
  ASSERT_TRUE(server.server().wait_idle(5s));
  std::vector<std::string> lines = log.all();
  for (const Case& c : cases) {
    if (c.log.empty()) continue;
    const auto times = std::count_if(cases.begin(), cases.end(),
                                     [&](const Case& other) { return other.log == c.log; });
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[quorvanta] " + c.log + " -"), times)
        << c.log;
  }
}

TEST(HttpServer, RequestsThatDoNotArriveInTimeGetNoAnswer) {
  HttpServerOptions o;
  o.read_timeout = 500ms;
  struct Case {
    std::string sent;
    bool half_close;  // the client stops sending
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"GET /hea", false, "[quorvanta] request timed out"},
      // The rest of a body read on the worker is bound by the same deadline.
      {"POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nab", false, "[quorvanta] request timed out"},
      {"POST /ahead HTTP/1.1\r\nContent-Length: 10\r\n\r\nab", false,
       "[quorvanta] request timed out"},
      {"POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nab", true,
       "[quorvanta] connection closed before the request was complete"},
      {"GET /he", true, "[quorvanta] connection closed before the request was complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    LogCapture log;
    EchoServer server(o);
    int fd = connect_loopback(server.port());
    const auto start = std::chrono::steady_clock::now();
    send_all_bytes(fd, c.sent);
    if (c.half_close) ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_all(fd, 10s), "");
    ::close(fd);
    if (!c.half_close) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    }
    EXPECT_TRUE(server.server().wait_idle(5s));
    EXPECT_EQ(log.all(), std::vector<std::string>{c.notice});
  }
}

// At the connection limit the oldest connection still reading its request
// makes room; connections whose request is being handled never do, so when
// every one is busy a new connection is refused.
TEST(HttpServer, ShedsTheOldestIncompleteRequestButNeverAWorkingOne) {
  LogCapture log;
  HttpServerOptions o;
  o.max_connections = 3;
  o.worker_threads = 4;
  EchoServer server(o);
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(connect_loopback(server.port()));
    send_all_bytes(idle.back(), "GET /hea");
    for (int w = 0; w < 200 && server.server().active_connections() < idle.size(); ++w)
      std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(server.server().active_connections(), 3u);
  RawResponse r = raw_exchange(server.port(), "GET /x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(read_all(idle.front(), 2s), "");  // shed, without an answer
  pollfd p{idle.back(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // still open
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(server.server().wait_idle(5s));
  EXPECT_EQ(log.count("[quorvanta] connection closed at the connection limit before its request "
                      "was complete"),
            1u);

  // Three requests held by the handler: the fourth connection is refused.
  std::vector<std::thread> blocked;
  std::vector<RawResponse> answers(3);
  for (int i = 0; i < 3; ++i) {
    blocked.emplace_back([&, i] {
      answers[static_cast<std::size_t>(i)] =
          raw_exchange(server.port(), "GET /block HTTP/1.1\r\n\r\n");
    });
  }
  server.gate.wait_for(3);
  EXPECT_EQ(raw_exchange(server.port(), "GET /x HTTP/1.1\r\n\r\n").raw, "");
  server.gate.open();
  for (auto& t : blocked) t.join();
  for (const RawResponse& a : answers) EXPECT_EQ(a.status, 200);
  server.server().stop();
  // Within a second of the first notice it is counted in the summary.
  EXPECT_EQ(log.count("[quorvanta] connection refused: every connection is busy with a request") +
                log.count("[quorvanta] shed 1 more connection in the last second (1 refused "
                          "while all were busy)"),
            1u);
}

// stop() ends serving at once for requests not yet complete, but a request
// being handled still gets its answer.
TEST(HttpServer, StopLetsTheRequestsBeingHandledFinish) {
  LogCapture log;
  auto server = std::make_unique<EchoServer>();
  int incomplete = connect_loopback(server->port());
  send_all_bytes(incomplete, "GET /hea");
  RawResponse answer;
  std::thread client([&] { answer = raw_exchange(server->port(), "GET /block HTTP/1.1\r\n\r\n"); });
  server->gate.wait_for(1);
  server->server().stop();
  EXPECT_EQ(read_all(incomplete, 5s), "");
  ::close(incomplete);
  server->gate.open();
  client.join();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "GET /block  HTTP/1.1 cl=- []");
  server.reset();
  EXPECT_EQ(log.count("[quorvanta] \"GET /block HTTP/1.1\" 200 -"), 1u);
}

TEST(HttpServer, ListeningFailuresAreReported) {
  EchoServer first;
  HttpServerOptions taken;
  taken.port = first.port();
  EXPECT_THROW(HttpServer([](const HttpRequest&) { return HttpResponse{}; }, taken),
               std::runtime_error);
  HttpServerOptions unknown;
  unknown.host = "no-such-host.invalid";
  try {
    HttpServer s([](const HttpRequest&) { return HttpResponse{}; }, unknown);
    ADD_FAILURE() << "listening on an unknown host";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("cannot resolve host no-such-host.invalid: "))
        << e.what();
  }
}

}  // namespace
}  // namespace quorvanta
