#include "quorvanta/service/gate_http.h"

#include <algorithm>
#include <boost/beast/version.hpp>
#include <cctype>
#include <chrono>
#include <exception>
#include <new>
#include <optional>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"
#include "quorvanta/enforcement/replay_store.h"
#include "quorvanta/service/policy_source.h"

namespace quorvanta {

namespace {

// A query-string component: "+" is a blank.
std::string query_decode(std::string_view s) { return percent_decode(s, {.plus_is_space = true}); }

// The announced body length. Absent, empty (and a chunked body, which is
// not read) count as 0; otherwise a decimal integer with an optional sign,
// of any number of digits. 0 or less, or above the limit, is refused.
std::uint64_t body_length(const HttpRequest& request) {
  const auto empty = [] { return InvalidInput("empty or oversized request body"); };
  if (request.chunked || !request.content_length || request.content_length->empty()) throw empty();
  // Any number of digits: a value beyond int64 is as oversized as any.
  const auto length = parse_decimal(*request.content_length, {.saturate = true});
  if (!length) throw InvalidInput("invalid int value: " + printable(*request.content_length));
  if (*length <= 0 || static_cast<std::uint64_t>(*length) > kMaxRequestBody) throw empty();
  return static_cast<std::uint64_t>(*length);
}

// A POST whose body is not declared as JSON. Browsers send such a request
// from any web page without asking the gate first (a form or a text body),
// so reading it would let a page on another origin have a visitor's browser
// act on a gate in their network and, with Access-Control-Allow-Origin "*",
// read the answer.
struct NotJson {};

// Exactly one Content-Type header, naming application/json.
bool declares_json(const HttpRequest& request) {
  if (request.header_count("Content-Type") != 1) return false;
  return media_type_is(*request.header("Content-Type"), "application/json");
}

Value read_json_body(const HttpRequest& request) {
  if (!declares_json(request)) throw NotJson{};
  const std::uint64_t length = body_length(request);
  std::string body = request.read_body(static_cast<std::size_t>(length));
  Value v;
  try {
    if (!is_valid_utf8(body)) throw InvalidInput("invalid UTF-8");
    v = parse_json(body);
  } catch (const InvalidInput&) {
    throw InvalidInput("request body must be valid JSON");
  }
  if (!v.is_object()) throw InvalidInput("request body must be a JSON object");
  return v;
}

const Value& required(const Value& body, std::string_view name) {
  const Value* v = find_member(body, name);
  if (v == nullptr) throw MissingField(std::string(name));
  return *v;
}

Object error_body(std::string_view message) {
  Object o;
  o["error"] = message;
  return o;
}

}  // namespace

std::string gate_server_name() {
  return "QuorvantaGate/" + std::string(kServiceVersion) + " " + BOOST_BEAST_VERSION_STRING;
}

HttpServerOptions gate_server_options(std::string host, std::uint16_t port,
                                      std::shared_ptr<const AccessPolicy> access) {
  HttpServerOptions o;
  o.log_callers = access && access->authenticates();
  o.host = std::move(host);
  o.port = port;
  o.server_name = gate_server_name();
  // Health probes and metric scrapes never queue behind slow work.
  o.priority = [](const HttpRequest& r) {
    return r.method == "GET" && (r.path == "/" || r.path == "/health" || r.path == "/metrics");
  };
  // The body of a route that reads one, when its length is acceptable, is
  // read before the handler runs; every other request is handled at once
  // (a body it does not read is never waited for).
  o.body_length = [access](const HttpRequest& r) -> std::optional<std::size_t> {
    if (r.method != "POST") return std::nullopt;
    // The body of a caller who may not send it is never read.
    if (access && access->check_route(r.method, r.path, gate_caller(*access, r)))
      return std::nullopt;
    if (r.path != "/run" && r.path != "/authorize" && r.path != "/verify" && r.path != "/receipt")
      return std::nullopt;
    if (!declares_json(r)) return std::nullopt;
    try {
      return static_cast<std::size_t>(body_length(r));
    } catch (const Error&) {
      return std::nullopt;
    }
  };
  return o;
}

std::int64_t receipts_limit(std::string_view query) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (query_decode(pair.substr(0, eq)) != "limit") continue;
    // Only the first one counts, even when it is empty.
    std::string value = query_decode(pair.substr(eq + 1));
    if (value.empty()) return 100;
    // Blanks around it and a sign are accepted; a value far outside the
    // clamp range saturates.
    auto n = parse_decimal(value, {.trim = kAsciiSpace, .saturate = true});
    if (!n) return 100;
    return std::clamp<std::int64_t>(*n, 1, 1000);
  }
  return 100;
}

HttpResponse json_response(int status, const Value& body) {
  HttpResponse r;
  r.status = status;
  r.body = to_compact_json(body);
  r.headers = {{"Content-Type", "application/json; charset=utf-8"},
               {"Content-Length", std::to_string(r.body.size())},
               {"Access-Control-Allow-Origin", "*"},
               {"Cache-Control", "no-store"}};
  return r;
}

std::optional<std::string> gate_caller(const AccessPolicy& access, const HttpRequest& request) {
  switch (access.client_auth()) {
    case ClientAuth::None:
      return std::nullopt;
    case ClientAuth::Certificate:
      return request.peer_identity;
    case ClientAuth::Token:
      // Two Authorization headers name nobody.
      if (request.header_count("Authorization") > 1) return std::nullopt;
      return access.identity_of_bearer(request.header("Authorization"));
  }
  return std::nullopt;
}

HttpResponse metrics_response(const GateService& service) {
  HttpResponse r;
  r.status = 200;
  r.body = write_exposition(
      service.metrics().families({.policy_digest = service.policy_digest_in_force()}));
  r.headers = {{"Content-Type", std::string(kExpositionContentType)},
               {"Content-Length", std::to_string(r.body.size())},
               {"Cache-Control", "no-store"}};
  return r;
}

namespace {

HttpResponse refused(const AccessRefusal& refusal) {
  HttpResponse r = json_response(refusal.status, refusal.to_dict());
  if (refusal.bearer_challenge) r.headers.emplace_back("WWW-Authenticate", "Bearer");
  return r;
}

HttpResponse answer(GateService& service, const HttpRequest& request, const AccessPolicy& access,
                    const std::optional<std::string>& caller) {
  const std::string& m = request.method;
  const std::string& path = request.path;
  // The request's agent must be the caller (checked once the body is read).
  const auto acting = [&](const Value& body) -> std::optional<HttpResponse> {
    if (auto refusal = access.check_agent(m, path, caller, find_member(body, "agent")))
      return refused(*refusal);
    return std::nullopt;
  };
  try {
    if (auto refusal = access.check_route(m, path, caller)) return refused(*refusal);
    if (m == "OPTIONS") {
      HttpResponse r;
      r.status = 204;
      r.headers = {{"Access-Control-Allow-Origin", "*"},
                   {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                   {"Access-Control-Allow-Headers", "Content-Type"}};
      return r;
    }
    if (m == "GET" && (path == "/" || path == "/health"))
      return json_response(200, service.health());
    if (m == "GET" && path == "/metrics") return metrics_response(service);
    if (m == "GET" && path == "/receipts")
      return json_response(200, service.list_receipts(receipts_limit(request.query)));
    if (m == "POST" && path == "/run") {
      Value body = read_json_body(request);
      if (auto refusal = acting(body)) return *refusal;
      return json_response(200, service.run(body));
    }
    if (m == "POST" && path == "/authorize") {
      Value body = read_json_body(request);
      if (auto refusal = acting(body)) return *refusal;
      return json_response(200, service.authorize(body));
    }
    if (m == "POST" && path == "/verify") {
      Value body = read_json_body(request);
      const Value& req = required(body, "request");
      const Value& cap = required(body, "capability");
      return json_response(200, service.verify(req, cap));
    }
    if (m == "POST" && path == "/receipt") {
      Value body = read_json_body(request);
      const Value& req = required(body, "request");
      const Value& cap = required(body, "capability");
      const Value& result = required(body, "result");
      const Value* evidence = find_member(body, "evidence_hash");
      return json_response(
          200, service.receipt(req, cap, result, evidence ? *evidence : Value(nullptr)));
    }
    Object health = service.health();
    Object body = error_body("not found");
    body["endpoints"] = health["endpoints"];
    return json_response(404, body);
  } catch (const HttpClientGone&) {
    throw;
  } catch (const std::bad_alloc&) {
    // No internal error for a lack of memory: the client may try again.
    HttpResponse busy = json_response(503, error_body("server busy"));
    busy.headers.emplace_back("Retry-After", "1");
    return busy;
  } catch (const NotJson&) {
    return json_response(415, error_body("content type must be application/json"));
  } catch (const PolicyUnavailable& e) {
    return json_response(503, error_body(e.what()));
  } catch (const PermissionDenied& e) {
    Object o;
    o["allowed"] = false;
    o["reason"] = e.what();
    return json_response(403, o);
  } catch (const InvalidInput& e) {
    return json_response(400, error_body(e.what()));
  } catch (const MissingField& e) {
    return json_response(400, error_body("'" + std::string(e.what()) + "'"));
  } catch (const Error& e) {
    return json_response(500, error_body(e.written()));
  } catch (const StorageError& e) {
    return json_response(500, error_body(std::string("StorageError: ") + e.what()));
  } catch (const std::exception& e) {
    return json_response(500, error_body(written_failure(e)));
  }
}

}  // namespace

HttpResponse handle_gate_request(GateService& service, const HttpRequest& request,
                                 const AccessPolicy& access) {
  const auto started = std::chrono::steady_clock::now();
  // Every store call of the request ends by the request's deadline.
  StoreDeadlineScope deadline(request.deadline);
  std::optional<std::string> caller = gate_caller(access, request);
  HttpResponse response = answer(service, request, access, caller);
  if (access.authenticates()) response.caller = std::move(caller);
  service.metrics().count_request(request.path, response.status,
                                  std::chrono::steady_clock::now() - started);
  return response;
}

HttpHandler gate_handler(std::shared_ptr<GateService> service,
                         std::shared_ptr<const AccessPolicy> access) {
  if (!access) access = std::make_shared<const AccessPolicy>();
  return [service = std::move(service), access = std::move(access)](const HttpRequest& r) {
    return handle_gate_request(*service, r, *access);
  };
}

}  // namespace quorvanta
