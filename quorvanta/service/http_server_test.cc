// The HTTP server on its own, driven with a handler that echoes the
// request, and its wire format from tables.
#include "quorvanta/service/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The shedding notices: the first after a quiet second as it is, the rest
// summed up ("shed N more connections in the last second (...)").
struct ShedLines {
  std::size_t lines = 0;
  std::size_t counted = 0;  // connections the lines account for
};
ShedLines shed_lines(const std::vector<std::string>& log,
                     const std::vector<std::string_view>& notices) {
  ShedLines out;
  const std::string more = "[quorvanta] shed ";
  for (const std::string& l : log) {
    if (std::any_of(notices.begin(), notices.end(),
                    [&](std::string_view n) { return l == "[quorvanta] " + std::string(n); })) {
      ++out.lines;
      ++out.counted;
    } else if (l.starts_with(more)) {
      ++out.lines;
      out.counted += std::stoul(l.substr(more.size()));
    }
  }
  return out;
}
// The same once `expected` connections are accounted for (a summary comes
// a second after the first notice), or after a few seconds.
ShedLines wait_for_shed_lines(LogCapture& log, const std::vector<std::string_view>& notices,
                              std::size_t expected) {
  ShedLines got;
  for (int i = 0; i < 100; ++i) {
    got = shed_lines(log.all(), notices);
    if (got.counted >= expected) break;
    std::this_thread::sleep_for(50ms);
  }
  return got;
}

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
      // The log line keeps well-formed UTF-8 and escapes the other bytes.
      {"GET /caf\xC3\xA9\xFF HTTP/1.1\r\n\r\n", 200, "GET /caf\xC3\xA9\xFF  HTTP/1.1 cl=- []",
       false, "\"GET /caf\xC3\xA9\\xff HTTP/1.1\" 200"},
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
  // Within a second of the first notice it is counted in the summary (with
  // the idle connections closed above by their client).
  const std::string refused =
      "[quorvanta] connection refused: every connection is busy with a request";
  std::size_t refusals = 0;
  for (int i = 0; i < 60 && refusals == 0; ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    refusals = log.count(refused);
    for (const std::string& l : log.all())
      if (l.starts_with("[quorvanta] shed ") &&
          (l.find("(1 refused while all were busy") != l.npos ||
           l.find(", 1 refused while all were busy") != l.npos))
        ++refusals;
  }
  EXPECT_EQ(refusals, 1u);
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

// ---------------------------------------------------------------------------
// The server's bounds.

RawResponse exchange_on(int fd, std::string_view bytes) {
  send_all_bytes(fd, bytes);
  RawResponse r = parse_raw_response(read_all(fd, 10s));
  ::close(fd);
  return r;
}

bool is_busy_answer(const RawResponse& r) {
  return r.status == 503 && r.body == R"({"error":"server busy"})" &&
         r.header("Retry-After") == "1";
}

// Complete requests wait for a worker in a bounded queue; beyond it they
// are answered 503 at once. Requests of the priority lane pass the queue.
// Every request is answered by its handling deadline, queued ones too, and
// a handler's answer that comes later is dropped.
TEST(HttpServer, BoundedQueuePriorityLaneAndHandlingDeadline) {
  LogCapture log;
  HttpServerOptions o;
  o.worker_threads = 2;
  o.max_queued_requests = 2;
  o.handle_timeout = 1500ms;
  o.priority = [](const HttpRequest& r) { return r.path == "/fast"; };
  EchoServer server(o);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  std::vector<RawResponse> answers(4);
  std::vector<Clock::duration> took(4);
  for (std::size_t i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      answers[i] = raw_exchange(server.port(), "GET /block HTTP/1.1\r\n\r\n");
      took[i] = Clock::now() - start;
    });
    // Two reach the workers first, then two wait in the queue.
    if (i == 1) server.gate.wait_for(2);
  }
  for (int w = 0; w < 400 && server.server().active_connections() < 4; ++w)
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);  // the last two are queued by now
  EXPECT_TRUE(is_busy_answer(raw_exchange(server.port(), "GET /block HTTP/1.1\r\n\r\n")));
  const auto fast_start = Clock::now();
  EXPECT_EQ(raw_exchange(server.port(), "GET /fast HTTP/1.1\r\n\r\n").status, 200);
  EXPECT_LT(Clock::now() - fast_start, 1s);
  for (auto& c : clients) c.join();
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(is_busy_answer(answers[i])) << answers[i].raw;
    EXPECT_GE(took[i], 1400ms);
    EXPECT_LT(took[i], 1500ms + 1s);
  }
  // The handlers still blocked finish; their answers go nowhere.
  server.gate.open();
  ASSERT_TRUE(server.server().wait_idle(5s));
  EXPECT_EQ(wait_for_shed_lines(log,
                                {"request answered 503: the work queue is full",
                                 "request answered 503: its handling deadline passed"},
                                5)
                .counted,
            5u);
  EXPECT_EQ(log.count("[quorvanta] \"GET /block HTTP/1.1\" 503 -"), 5u);
  EXPECT_EQ(log.count("[quorvanta] \"GET /block HTTP/1.1\" 200 -"), 0u);
}

// Request bytes held in memory stay within the budget: a read that would
// pass it answers the oldest connection still reading 503 first; a request
// announcing more than one connection may hold is answered 503 at once.
TEST(HttpServer, RequestMemoryBudgetShedsTheOldestIncompleteRequest) {
  LogCapture log;
  HttpServerOptions o;
  o.max_request_buffer_bytes = 450000;  // three of the four below, with buffer slack
  o.max_connection_buffer_bytes = 250000;
  EchoServer server(o);
  const std::string head = "POST /ahead HTTP/1.1\r\nContent-Length: 200000\r\n\r\n";
  std::vector<int> fds;
  // Sends a head and `bytes` of its body, and waits until the server holds
  // them (or has answered the oldest).
  auto hold = [&](std::size_t bytes) {
    fds.push_back(connect_loopback(server.port()));
    const std::size_t before = server.server().buffered_request_bytes();
    send_all_bytes(fds.back(), head + std::string(bytes, 'x'));
    for (int w = 0; w < 400 && server.server().buffered_request_bytes() < before + bytes; ++w) {
      pollfd p{fds.front(), POLLIN, 0};
      if (::poll(&p, 1, 5) > 0) break;
    }
  };
  hold(100000);
  hold(100000);
  hold(100000);
  pollfd p{fds[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // within the budget: all three wait for their bodies
  hold(100000);                    // passes it: the oldest makes room
  RawResponse shed = parse_raw_response(read_all(fds[0], 5s));
  EXPECT_TRUE(is_busy_answer(shed)) << shed.raw;
  for (std::size_t i = 1; i < fds.size(); ++i) {
    pollfd q{fds[i], POLLIN, 0};
    EXPECT_EQ(::poll(&q, 1, 0), 0) << i;
  }
  // The second completes its body and is answered.
  send_all_bytes(fds[1], std::string(100000, 'y'));
  RawResponse done = parse_raw_response(read_all(fds[1], 5s));
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body.size(), std::string("POST /ahead  HTTP/1.1 cl=200000 []").size() + 200000);
  EXPECT_LE(server.server().peak_buffered_request_bytes(), o.max_request_buffer_bytes);
  EXPECT_TRUE(is_busy_answer(exchange_on(
      connect_loopback(server.port()), "POST /ahead HTTP/1.1\r\nContent-Length: 300000\r\n\r\n")));
  for (int fd : fds) ::close(fd);
  ASSERT_TRUE(server.server().wait_idle(5s));
  EXPECT_EQ(server.server().buffered_request_bytes(), 0u);
}

// One address holds at most its share of the connections; the others are
// closed at once without an answer, another client is still served, and the
// notices about it come at most once a second with a count.
TEST(HttpServer, ConnectionsPerClientAreCappedWithFewNotices) {
  LogCapture log;
  HttpServerOptions o;
  o.max_connections = 20;
  o.max_connections_per_client = 10;
  EchoServer server(o);
  const auto start = std::chrono::steady_clock::now();
  std::vector<int> held;
  for (int i = 0; i < 10; ++i) {
    held.push_back(connect_loopback(server.port()));
    send_all_bytes(held.back(), "GET /hea");
  }
  for (int w = 0; w < 400 && server.server().active_connections() < 10; ++w)
    std::this_thread::sleep_for(5ms);
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    int fd = connect_loopback(server.port());
    send_all_bytes(fd, "GET /x HTTP/1.1\r\n\r\n");
    if (read_all(fd, 5s).empty()) ++refused;
    ::close(fd);
  }
  EXPECT_EQ(refused, 200);
  const int other = connect_loopback(server.port(), {.from = "127.0.0.2"});
  ASSERT_GE(other, 0);
  EXPECT_EQ(exchange_on(other, "GET /x HTTP/1.1\r\n\r\n").status, 200);
  // The held ones were never shed.
  for (int fd : held) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    ::close(fd);
  }
  ASSERT_TRUE(server.server().wait_idle(5s));
  const ShedLines lines =
      wait_for_shed_lines(log, {"connection refused: too many connections from one client"}, 200);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  // The 200 refused, and the held ones their client closed.
  EXPECT_GE(lines.counted, 200u);
  EXPECT_EQ(log.count("[quorvanta] connection refused: too many connections from one client"), 1u);
  EXPECT_LE(lines.lines, static_cast<std::size_t>(seconds.count()) + 2);
}

// A client that asks first is told to go on before it sends the body (only
// over HTTP/1.1, which knows interim answers).
TEST(HttpServer, ExpectContinueIsAnswered) {
  LogCapture log;
  EchoServer server;
  const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    int fd = connect_loopback(server.port());
    send_all_bytes(fd, std::string("POST /ahead ") + version +
                           "\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    pollfd p{fd, POLLIN, 0};
    std::string interim;
    if (::poll(&p, 1, std::string_view(version) == "HTTP/1.1" ? 5000 : 300) > 0) {
      char b[64];
      const ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n > 0) interim.assign(b, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(interim, std::string_view(version) == "HTTP/1.1" ? go_on : "");
    RawResponse r = exchange_on(fd, "hello");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string("POST /ahead  ") + version + " cl=5 [hello]");
  }
}

// Slow readers: the answer leaves the process only as fast as they read
// (the send buffer is small), so the answer deadline still bounds it, and
// at the deadline each connection is reset, dropping what the kernel held.
TEST(HttpServer, SlowReadersAreResetAtTheAnswerDeadline) {
  LogCapture log;
  HttpServerOptions o;
  o.write_timeout = 1000ms;
  o.max_queued_requests = 100;  // every reader is answered
  const std::string big(1300000, 'r');
  HttpServer server(
      [&](const HttpRequest&) {
        HttpResponse r;
        r.body = big;
        r.headers = {{"Content-Length", std::to_string(big.size())}};
        return r;
      },
      o);
  std::thread t([&] { server.serve(); });
  std::vector<int> readers;
  for (int i = 0; i < 100; ++i) {
    int fd = connect_loopback(server.port(), {.receive_buffer = 4096});
    send_all_bytes(fd, "GET /receipts?limit=1000 HTTP/1.1\r\n\r\n");
    readers.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  for (int w = 0; w < 400 && server.active_connections() < readers.size(); ++w)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.active_connections(), readers.size());
  // Nobody reads; every connection is gone soon after the deadline.
  EXPECT_TRUE(server.wait_idle(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms + 3s);
  for (int fd : readers) {
    std::size_t got = 0;
    int error = 0;
    for (;;) {
      char b[65536];
      const ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0) error = errno;
      break;
    }
    EXPECT_EQ(error, ECONNRESET);
    // What reached the client is bounded by the buffers, far from the whole.
    EXPECT_LT(got, big.size() / 4);
    ::close(fd);
  }
  server.stop();
  t.join();
  EXPECT_EQ(log.count("[quorvanta] response timed out"), 100u);
}

}  // namespace
}  // namespace quorvanta
