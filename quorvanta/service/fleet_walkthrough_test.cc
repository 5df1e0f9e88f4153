// The fleet walkthrough through the built programs only: an authority key
// and signed bundles made by `quorvanta`, two gates (`quorvanta-serve`) on
// them, a newer policy rolled out, a rollback refused, a capability revoked
// at both gates, and every state kept across a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quorvanta/core/files.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/process.h"
#include "quorvanta/core/testkit/service.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;
using qvtest::TempDir;
using qvtest::service::demo_request;
using qvtest::service::http;
using qvtest::service::post_json;
using qvtest::service::program;
using qvtest::service::RawResponse;

const std::string kPolicyId = "urn:quorvanta:policy:site";

qvtest::ProgramRun quorvanta_command(const std::vector<std::string>& args) {
  return qvtest::run_program(program("quorvanta"), args);
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Runs the command and expects it to succeed quietly; gives its output.
std::string must_run(const std::vector<std::string>& args) {
  const auto r = quorvanta_command(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return r.out;
}

// A deployment directory whose config points at a signed bundle and a
// revocations directory, both outside it (the fleet's shared files).
void configure_gate(const fs::path& dir, std::uint16_t port, const fs::path& bundle,
                    const fs::path& revocations, const std::string& authority) {
  fs::create_directories(dir);
  Object config = kDefaultConfig;
  config["port"] = port;
  config["policy_bundle"] = bundle.string();
  config["trusted_policy_authorities"] = Array{Value(authority)};
  config["policy_id"] = kPolicyId;
  config["revocations_dir"] = revocations.string();
  config["trusted_revocation_authorities"] = Array{Value(authority)};
  write_file(dir / "config.json", to_config_json(config));
}

bool allowed(std::uint16_t port) {
  RawResponse r = post_json(port, "/authorize", demo_request());
  return r.status == 200 && r.json().at("decision").at("allowed").as_bool();
}

// Polls `check` for up to `limit`; true as soon as it holds.
template <typename Check>
bool within(std::chrono::milliseconds limit, Check check) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return check();
}

// Swaps a file into place whole, as an operator's copy tool would.
void replace_file(const fs::path& from, const fs::path& to) {
  const fs::path staged = to.string() + ".new";
  fs::copy_file(from, staged, fs::copy_options::overwrite_existing);
  fs::rename(staged, to);
}

struct Gate {
  fs::path dir;
  std::uint16_t port;
  std::unique_ptr<RunningProcess> process;

  void start() {
    process = std::make_unique<RunningProcess>(program("quorvanta-serve"),
                                               std::vector<std::string>{"--dir", dir.string()},
                                               ProcessOptions{.timeout = std::chrono::minutes(3)});
    ASSERT_TRUE(process->wait_for_err("(no restart)\n", std::chrono::seconds(30)))
        << process->err();
  }
  void stop() {
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(), 0) << process->err();
  }
};

TEST(FleetWalkthrough, SignedPoliciesAndRevocationsReachEveryGateAndSurviveARestart) {
  TempDir tmp;
  const fs::path key = tmp / "authority.pem";
  const std::string authority = first_line(must_run({"keygen", "--out", key.string()}));
  ASSERT_FALSE(authority.empty());

  // Version 1 from the initialiser's demo policy; version 2 denies the demo
  // agent (the same document for another robot).
  const fs::path odrl_v1 = tmp / "policy-v1.odrl.json";
  write_file(odrl_v1, to_config_json(kDefaultPolicy));
  std::string text = to_config_json(kDefaultPolicy);
  for (std::size_t at; (at = text.find("urn:robot:delivery-1")) != std::string::npos;)
    text.replace(at, 20, "urn:robot:delivery-9");
  const fs::path odrl_v2 = tmp / "policy-v2.odrl.json";
  write_file(odrl_v2, text);
  const fs::path v1 = tmp / "bundle-v1.json";
  const fs::path v2 = tmp / "bundle-v2.json";
  must_run({"sign-policy-bundle", "--key", key.string(), "--policy-id", kPolicyId, "--version", "1",
            "--odrl", odrl_v1.string(), "--out", v1.string()});
  must_run({"sign-policy-bundle", "--key", key.string(), "--policy-id", kPolicyId, "--version", "2",
            "--previous", v1.string(), "--odrl", odrl_v2.string(), "--out", v2.string()});

  const fs::path shared = tmp / "fleet";
  const fs::path bundle = shared / "policy-bundle.json";
  const fs::path revocations = shared / "revocations";
  fs::create_directories(revocations);
  fs::copy_file(v1, bundle);

  std::vector<Gate> gates;
  for (const char* name : {"gate-a", "gate-b"}) {
    Gate g{tmp / name, qvtest::free_port(), nullptr};
    configure_gate(g.dir, g.port, bundle, revocations, authority);
    gates.push_back(std::move(g));
  }
  for (Gate& g : gates) {
    g.start();
    EXPECT_TRUE(allowed(g.port)) << g.dir;
    const Value h = http(g.port, "GET", "/health").json();
    EXPECT_EQ(h.at("policy_bundle").at("version").as_int64(), 1);
    EXPECT_EQ(h.at("policy_bundle").at("policy_id").as_string(), kPolicyId);
  }

  // A capability each gate verifies before its revocation arrives.
  std::vector<Value> capabilities;
  std::vector<Value> requests;
  for (Gate& g : gates) {
    RawResponse a = post_json(g.port, "/authorize", demo_request());
    ASSERT_EQ(a.status, 200) << a.body;
    capabilities.push_back(a.json().at("capability"));
    requests.push_back(a.json().at("request"));
    RawResponse v =
        post_json(g.port, "/verify",
                  Object{{"request", requests.back()}, {"capability", capabilities.back()}});
    EXPECT_EQ(v.status, 200) << v.body;
  }

  // Version 2 rolled out: denied at both within 2 s.
  replace_file(v2, bundle);
  for (Gate& g : gates)
    EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return !allowed(g.port); })) << g.dir;

  // The version-1 file put back: a rollback, refused with a notice.
  replace_file(v1, bundle);
  for (Gate& g : gates) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!g.process->wait_for_err("refused", std::chrono::milliseconds(100)) &&
           std::chrono::steady_clock::now() < until)
      allowed(g.port);  // requests are what look at the file
    EXPECT_NE(g.process->err().find("policy bundle " + bundle.string() + " refused"),
              std::string::npos)
        << g.process->err();
    EXPECT_FALSE(allowed(g.port));
  }

  // Both capabilities revoked in one bundle: /receipt refused at both.
  std::vector<std::string> revoke_args = {"sign-revocation-bundle",
                                          "--key",
                                          key.string(),
                                          "--version",
                                          "1",
                                          "--out",
                                          (revocations / "revocations-1.json").string()};
  for (const Value& c : capabilities) {
    revoke_args.push_back("--revoke");
    revoke_args.push_back(std::string(c.at("payload").at("capability_id").as_string()) +
                          ":key leaked");
  }
  must_run(revoke_args);
  const auto receipt_refused = [&](std::size_t i) {
    RawResponse r = post_json(
        gates[i].port, "/receipt",
        Object{{"request", requests[i]}, {"capability", capabilities[i]}, {"result", "succeeded"}});
    return r.status == 403 && r.body.find("\"capability revoked\"") != std::string::npos;
  };
  for (std::size_t i = 0; i < gates.size(); ++i)
    EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return receipt_refused(i); })) << i;

  // After a restart: still version 2 (denied), still revoked.
  for (std::size_t i = 0; i < gates.size(); ++i) {
    gates[i].stop();
    gates[i].start();
    EXPECT_FALSE(allowed(gates[i].port));
    const Value h = http(gates[i].port, "GET", "/health").json();
    EXPECT_EQ(h.at("policy_bundle").at("version").as_int64(), 2);
    EXPECT_EQ(h.at("revocations").at("version").as_int64(), 1);
    EXPECT_TRUE(receipt_refused(i)) << i;
    gates[i].stop();
  }
}

}  // namespace
}  // namespace quorvanta
