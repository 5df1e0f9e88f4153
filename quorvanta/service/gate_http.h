// The HTTP interface of the gate service: the route table, the body rules,
// the error-to-status mapping and the JSON response form.
//
// Thread-safety: handle_gate_request is called from every worker thread of
// the server at once; it holds no state of its own (the GateService is
// thread-safe).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quorvanta/core/json.h"
#include "quorvanta/service/access_control.h"
#include "quorvanta/service/gate_service.h"
#include "quorvanta/service/http_server.h"

namespace quorvanta {

// Bodies are announced by a Content-Length of 1 to this many bytes.
inline constexpr std::uint64_t kMaxRequestBody = 2000000;

// Answers one request against `service` and counts it in the service's
// metrics (route, status, time taken); every error becomes exactly one
// response. A POST to a route that reads a body must declare it with one
// Content-Type header naming application/json (parameters allowed);
// otherwise it is answered 415 {"error": "content type must be
// application/json"} and nothing of it is read. Rethrows only
// HttpClientGone (no response can be sent then).
//
// `access` decides who may call (access_control.h): the caller is the
// request's peer_identity in certificate mode, the identity of its one
// Authorization header's bearer token in token mode. A route the caller
// may not use is answered with the refusal before any of its body is read;
// on /authorize and /run the body's agent must be the caller, else 403 and
// nothing is issued. With authentication on, the response names the caller
// for the log line. The default policy (client_auth "none") lets everyone
// call every route.
HttpResponse handle_gate_request(GateService& service, const HttpRequest& request,
                                 const AccessPolicy& access = {});

// Who the request's caller is under `access` (nullopt: not identified, or
// client_auth "none").
std::optional<std::string> gate_caller(const AccessPolicy& access, const HttpRequest& request);

// GET /metrics: the service's metrics in the Prometheus text exposition
// format 0.0.4. Reads counters and the digest in force only (the policy
// file is not looked at), so a scrape stays cheap.
HttpResponse metrics_response(const GateService& service);

// A handler that keeps the service alive as long as any connection uses it.
HttpHandler gate_handler(std::shared_ptr<GateService> service,
                         std::shared_ptr<const AccessPolicy> access = nullptr);

// "QuorvantaGate/2.65.4" followed by the HTTP layer's identification.
std::string gate_server_name();

// Server options for the gate on `host`:`port` (0: ephemeral): the gate's
// Server header, GET /, /health and /metrics on the priority lane, and the
// body of a POST route read ahead (before a worker runs the request) when
// it is declared as JSON and its Content-Length is acceptable.
// With `access` (null: everyone may call), a request its caller may not
// send is not read ahead, and the answers' log lines name their callers
// when it authenticates them.
HttpServerOptions gate_server_options(std::string host, std::uint16_t port,
                                      std::shared_ptr<const AccessPolicy> access = nullptr);

// The `limit` of GET /receipts from a query string: the first `limit`
// parameter as a decimal integer (blanks around it allowed), clamped into
// 1..1000; 100 when absent, empty or not an integer.
std::int64_t receipts_limit(std::string_view query);

// The JSON body of a response: compact, members in order, UTF-8 raw.
HttpResponse json_response(int status, const Value& body);

}  // namespace quorvanta
