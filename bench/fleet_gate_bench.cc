// The gate in a fleet. POST /authorize through the HTTP server on an engine
// built from a signed policy bundle of 1,000 rules beside the same rules
// read from policy.json (target: the bundle's rate at least 0.9 of
// policy.json's), and the gate's check of a capability with 100,000 revoked
// ids in its list beside an empty list (target: at most 1.2x; the bare list
// lookups are shown beside it). Both sides of each pair run in the same
// process; on a shared machine compare the minimum over repetitions.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorvanta/adapters/odrl.h"
#include "quorvanta/core/canonical.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/time.h"
#include "quorvanta/distribution/policy_bundle.h"
#include "quorvanta/enforcement/gate.h"
#include "quorvanta/enforcement/issuer.h"
#include "quorvanta/enforcement/replay_store.h"
#include "quorvanta/enforcement/revocation.h"
#include "quorvanta/service/deployment.h"
#include "quorvanta/service/gate_http.h"
#include "quorvanta/service/http_log.h"
#include "quorvanta/service/http_server.h"

namespace {

using namespace quorvanta;
namespace fs = std::filesystem;

constexpr int kRules = 1000;
constexpr char kPolicyId[] = "urn:quorvanta:policy:delivery-door";
constexpr char kBody[] =
    R"({"agent":"urn:robot:delivery-1","target":"urn:space:demo:door-7","action":"open",)"
    R"("purpose":"delivery","context":{"risk_tier":1}})";

// The demo policy grown to kRules rules: the demo's two and permissions
// for other doors.
Value big_policy() {
  Value policy(kDefaultPolicy);
  Array& permissions = policy.as_object()["permission"].as_array();
  const Value model = permissions[0];
  for (int i = 0; i < kRules - 2; ++i) {
    Value p = model;
    p.as_object()["target"] = "urn:space:demo:door-x" + std::to_string(i);
    permissions.push_back(std::move(p));
  }
  return policy;
}

// A deployment directory served on an ephemeral loopback port.
class ServedDeployment {
 public:
  explicit ServedDeployment(bool on_bundle) {
    const Value policy = big_policy();
    Object config = kDefaultConfig;
    if (on_bundle) {
      const Ed25519KeyPair authority = Ed25519KeyPair::generate();
      const Instant now = utc_now();
      const Object bundle = sign_policy_bundle(
          build_policy_bundle(
              kPolicyId, odrl::odrl_to_rules(policy), authority.kid(),
              {.issued_at = now.plus_seconds(-60), .not_after = now.plus_seconds(24 * 3600)}),
          authority);
      write_file(dir_ / "policy-bundle.json", to_compact_json(Value(bundle)));
      config["policy_bundle"] = "policy-bundle.json";
      config["trusted_policy_authorities"] = Array{Value(authority.kid())};
      config["policy_id"] = kPolicyId;
    } else {
      write_file(dir_ / "policy.json", to_config_json(policy));
    }
    write_file(dir_ / "config.json", to_config_json(Value(config)));
    built_ = build_service_from_dir(dir_.path());
    server_ = std::make_unique<HttpServer>(gate_handler(built_.service),
                                           gate_server_options("127.0.0.1", 0));
    thread_ = std::thread([this] { server_->serve(); });
  }
  ~ServedDeployment() {
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }

 private:
  TemporaryDirectory dir_{"qv-fleet-bench-"};
  ServiceFromDir built_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

// One request on a connection of its own, read until the server closes.
std::string exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot connect");
  }
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

std::int64_t cpu_ns(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Times `a` and `b` alternately (in alternating order, so that neither
// always runs second) on `clock` and reports the time of each and their
// ratio. CPU clocks: the process's for work shared with the server's
// threads, the thread's for work done here, so that other programs on a
// shared machine do not count.
template <class A, class B>
void paired(benchmark::State& state, clockid_t clock, const char* a_name, A&& a, const char* b_name,
            B&& b, int batch = 1) {
  std::int64_t a_time = 0, b_time = 0;
  bool a_first = true;
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      const bool run_a = (round == 0) == a_first;
      const std::int64_t t0 = cpu_ns(clock);
      for (int i = 0; i < batch; ++i) run_a ? a() : b();
      (run_a ? a_time : b_time) += cpu_ns(clock) - t0;
    }
    a_first = !a_first;
  }
  const double n = static_cast<double>(state.iterations()) * batch;
  const auto ns = [n](std::int64_t d) { return static_cast<double>(d) / n; };
  state.counters[std::string(a_name) + "_ns"] = ns(a_time);
  state.counters[std::string(b_name) + "_ns"] = ns(b_time);
  state.counters[std::string(b_name) + "_over_" + a_name] = ns(b_time) / ns(a_time);
}

// The CPU time of one request, client and server together; the bundle's
// rate over policy.json's is the inverse of bundle_over_policy_json.
void BM_AuthorizeHttp_BundleVsPolicyJson(benchmark::State& state) {
  set_log_sink([](std::string_view) {});
  {
    ServedDeployment from_json(false), from_bundle(true);
    const std::string request =
        "POST /authorize HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(sizeof kBody - 1) + "\r\n\r\n" + kBody;
    bool ok = true;
    const auto ask = [&](const ServedDeployment& served) {
      ok = ok && exchange(served.port(), request).find("\"allowed\":true") != std::string::npos;
    };
    paired(
        state, CLOCK_PROCESS_CPUTIME_ID, "policy_json", [&] { ask(from_json); }, "bundle",
        [&] { ask(from_bundle); });
    if (!ok) state.SkipWithError("the demo request was not allowed");
  }
  set_log_sink(nullptr);
}
BENCHMARK(BM_AuthorizeHttp_BundleVsPolicyJson)->Unit(benchmark::kMillisecond)->UseRealTime();

// A store that takes every id: the gate's own checks alone are measured.
class TakesEverything final : public ReplayStore {
 public:
  bool consume_once(std::string_view, Instant) override { return true; }
  bool consume_once(std::string_view, Instant, Instant) override { return true; }
};

struct CheckWorld {
  Ed25519KeyPair issuer_key = Ed25519KeyPair::generate();
  Instant issued = utc_now();
  ActionRequest request{{.request_id = "bench-1",
                         .agent = "urn:quorvanta:agent:robot-1",
                         .target = "urn:quorvanta:target:door-7",
                         .action = "qv.action.open",
                         .purpose = "delivery",
                         .issued_at = issued}};
  Value capability;

  CheckWorld() {
    Decision decision{.allowed = true,
                      .reason = "explicit_allow",
                      .request_digest = request.digest(),
                      .policy_digest = "sha256:" + std::string(64, 'a'),
                      .matched_policy_ids = {"rule-1"},
                      .obligations = {}};
    capability =
        Value(CapabilityIssuer(issuer_key)
                  .issue(request, decision, IssueOptions{.ttl_seconds = 300, .now = issued}));
  }
  // A list of `n` revoked ids, none of them this capability's.
  static std::shared_ptr<RevocationList> list(int n) {
    std::vector<RevocationEntry> entries;
    entries.reserve(static_cast<std::size_t>(n));
    const Instant at = Instant::from_utc(2026, 6, 1);
    for (int i = 0; i < n; ++i)
      entries.emplace_back("quorvanta:cap:" + sha256_hex(std::to_string(i)), std::nullopt, at);
    return std::make_shared<RevocationList>(std::move(entries));
  }
};

CheckWorld& check_world() {
  static CheckWorld w;
  return w;
}

// The gate's whole check of one capability, with an empty list and with
// 100,000 revoked ids.
void BM_GateCheck_RevokedListVsEmpty(benchmark::State& state) {
  CheckWorld& w = check_world();
  const auto gate = [&w](int revoked) {
    return ActionGate({.trusted_issuers = {w.issuer_key.kid()},
                       .replay_store = std::make_shared<TakesEverything>(),
                       .revocation_list = CheckWorld::list(revoked)});
  };
  const ActionGate empty = gate(0), full = gate(100'000);
  const AuthorizeOptions at{.now = w.issued.plus_seconds(1)};
  paired(
      state, CLOCK_THREAD_CPUTIME_ID, "empty",
      [&] { benchmark::DoNotOptimize(empty.authorize(w.capability, w.request, at)); },
      "revoked_100k",
      [&] { benchmark::DoNotOptimize(full.authorize(w.capability, w.request, at)); });
}
BENCHMARK(BM_GateCheck_RevokedListVsEmpty)->Unit(benchmark::kMillisecond);

// The bare lookup the check makes (for an id that is not revoked).
void BM_IsRevoked_RevokedListVsEmpty(benchmark::State& state) {
  const auto empty = CheckWorld::list(0), full = CheckWorld::list(100'000);
  const Value& id = check_world().capability.at("payload").at("capability_id");
  paired(
      state, CLOCK_THREAD_CPUTIME_ID, "empty",
      [&] { benchmark::DoNotOptimize(empty->is_revoked(id)); }, "revoked_100k",
      [&] { benchmark::DoNotOptimize(full->is_revoked(id)); }, 1000);
}
BENCHMARK(BM_IsRevoked_RevokedListVsEmpty)->Unit(benchmark::kMicrosecond);

}  // namespace
