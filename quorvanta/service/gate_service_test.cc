#include "quorvanta/service/gate_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "quorvanta/adapters/odrl.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/service.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/core/time.h"
#include "quorvanta/enforcement/issuer.h"
#include "quorvanta/enforcement/receipts.h"
#include "quorvanta/policy/engine.h"
#include "quorvanta/service/deployment.h"

namespace quorvanta {
namespace {

using namespace qvtest::service;

using qvtest::message_of;

Value with(Value v, std::string_view name, Value member) {
  v.as_object()[name] = std::move(member);
  return v;
}

Value without(Value v, std::string_view name) {
  v.as_object().erase(name);
  return v;
}

// A capability for `request` issued at `at` by `key`, as the service would.
Object capability_at(const Ed25519KeyPair& key, const ActionRequest& request, Instant at) {
  PolicyEngine engine(odrl::odrl_to_rules(Value(kDefaultPolicy)),
                      {.trusted_policy_issuers = {"urn:person:space-owner"}});
  Decision d = engine.evaluate(request, at);
  return CapabilityIssuer(key).issue(request, d, IssueOptions{.ttl_seconds = 1, .now = at});
}

TEST(GateServiceDemo, RunDecidesByTheBuiltInPolicy) {
  auto svc = demo_service();
  struct Case {
    Value request;
    bool allowed;
    std::string reason;
  };
  std::vector<Case> cases = {
      {demo_request(), true, "explicit_allow"},
      {demo_request("record"), false, "explicit_deny"},
      {demo_request("open", 2), false, "default_deny"},
      {without(demo_request(), "context"), false, "default_deny"},
  };
  for (const auto& c : cases) {
    Object r = svc->run(c.request);
    std::vector<std::string> keys;
    for (const auto& m : r) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"request", "decision", "capability", "claims",
                                              "receipt", "receipt_chain_valid"}));
    const Object& d = r["decision"].as_object();
    EXPECT_EQ(d.at("allowed").as_bool(), c.allowed) << to_compact_json(c.request);
    EXPECT_EQ(d.at("reason").as_string(), c.reason);
    if (c.allowed) {
      EXPECT_EQ(d.at("matched_policy_ids").as_array()[0].as_string(),
                "urn:quorvanta:policy:delivery-door#permission-0");
      EXPECT_EQ(d.at("obligations").as_array()[0].as_string(), "emitActionReceipt");
      EXPECT_TRUE(r["receipt_chain_valid"].as_bool());
      EXPECT_TRUE(r["receipt"].is_object());
    } else {
      EXPECT_TRUE(r["capability"].is_null());
      EXPECT_TRUE(r["receipt"].is_null());
      EXPECT_TRUE(r["receipt_chain_valid"].is_null());
    }
  }
  EXPECT_EQ(svc->health()["receipt_count"].as_int64(), 1);
}

TEST(GateServiceRequest, BuildsRequestsFromObjects) {
  struct Case {
    Value request;
    std::string error;  // empty: accepted
  };
  Value base = demo_request();
  std::vector<Case> cases = {
      {without(base, "purpose"), "missing request field: purpose"},
      {without(without(base, "target"), "purpose"), "missing request field: target"},
      {with(base, "issued_at", 5), "request.issued_at is invalid"},
      {with(base, "issued_at", "yesterday"), "request.issued_at is invalid"},
      {with(base, "issued_at", "2026-01-01T00:00:00"), "request.issued_at is invalid"},
      {with(base, "issued_at", true), "request.issued_at is invalid"},
      {with(base, "purpose", " "), "purpose must be a non-empty string"},
      {with(base, "agent", 7), "agent must be a non-empty string"},
      {with(base, "request_id", 7), "request_id must be a non-empty string"},
      {with(base, "context", nullptr), "context must be an object"},
      {with(base, "context", Array{}), "context must be an object"},
      {with(base, "issued_at", ""), ""},
      {with(base, "issued_at", 0), ""},
      {with(base, "request_id", ""), ""},
      {with(base, "extra", "ignored"), ""},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      ActionRequest r = request_from_object(c.request);
      EXPECT_TRUE(r.issued_at() <= utc_now());
      if (!find_member(c.request, "request_id")) continue;
      EXPECT_TRUE(r.request_id().starts_with("req-")) << r.request_id();
      EXPECT_EQ(r.request_id().size(), 16u);
    } else {
      EXPECT_EQ(message_of<InvalidInput>([&] { request_from_object(c.request); }), c.error)
          << to_compact_json(c.request);
    }
  }
  EXPECT_EQ(message_of<WrongType>([] { request_from_object(Value("text")); }),
            "request must be a JSON object");
  ActionRequest kept = request_from_object(with(base, "request_id", "r-1"));
  EXPECT_EQ(kept.request_id(), "r-1");
}

// Each required member is checked whole, kind and blankness together, in
// the record's order: the first faulty member is the one reported.
TEST(GateServiceRequest, ChecksEachMemberWholeInOrder) {
  const Value base = demo_request();
  struct Case {
    const char* members;  // replaces the four required members
    std::string written;
  };
  const Case cases[] = {
      {R"({"agent":"  ","target":5,"action":"open","purpose":"delivery"})",
       "InvalidInput: agent must be a non-empty string"},
      {R"({"agent":"a","target":5,"action":" ","purpose":"delivery"})",
       "InvalidInput: target must be a non-empty string"},
      {R"({"agent":"a","target":"\u3000","action":7,"purpose":"delivery"})",
       "InvalidInput: target must be a non-empty string"},
      {R"({"agent":"a","target":"t","action":null,"purpose":""})",
       "InvalidInput: action must be a non-empty string"},
      {R"({"agent":"a","target":"t","action":"open","purpose":["x"]})",
       "InvalidInput: purpose must be a non-empty string"},
      // Presence of all four comes first.
      {R"({"agent":" ","target":5,"purpose":"delivery"})",
       "InvalidInput: missing request field: action"},
      // The request id, when given, is checked before the agent.
      {R"({"request_id":" ","agent":" ","target":"t","action":"open","purpose":"d"})",
       "InvalidInput: request_id must be a non-empty string"},
  };
  for (const auto& c : cases) {
    Value request = parse_json(c.members);
    EXPECT_EQ(qvtest::written([&] { request_from_object(request); }), c.written) << c.members;
  }
  EXPECT_EQ(qvtest::written([&] { request_from_object(base); }), "no error");
}

TEST(GateServiceVerify, ConsumesOnceAndRefusesForeignIssuers) {
  auto svc = demo_service();
  Object a = svc->authorize(demo_request());
  Value req = a["request"];
  ASSERT_TRUE(a["capability"].is_object());
  Object v = svc->verify(req, a["capability"]);
  EXPECT_TRUE(v["allowed"].as_bool());
  EXPECT_EQ(v["claims"].as_object().at("capability_id"),
            a["capability"].as_object().at("payload").as_object().at("capability_id"));
  EXPECT_EQ(message_of<PermissionDenied>([&] { svc->verify(req, a["capability"]); }),
            "capability replay detected");

  auto other = demo_service();
  Value foreign = other->authorize(req)["capability"];  // same request, other issuer
  EXPECT_EQ(message_of<PermissionDenied>([&] { svc->verify(req, foreign); }),
            "untrusted capability issuer");
  EXPECT_EQ(message_of<PermissionDenied>([&] { svc->receipt(req, foreign, Value("succeeded")); }),
            "untrusted capability issuer");
  EXPECT_EQ(message_of<InvalidInput>([&] { svc->verify(req, Value("cap")); }),
            "capability must be a JSON object");
}

TEST(GateServiceReceipt, FilesOneReceiptPerCapability) {
  Ed25519KeyPair issuer = Ed25519KeyPair::generate();
  auto svc = std::make_shared<GateService>(
      GateServiceOptions{.issuer_key = issuer,
                         .executor_key = Ed25519KeyPair::generate(),
                         .trusted_policy_issuers = {"urn:person:space-owner"}});
  Object auth = svc->authorize(demo_request());
  Value req = auth["request"];
  Value cap = auth["capability"];

  // The result check comes right after the capability-kind check.
  for (Value bad : {Value("done"), Value(1), Value(nullptr), Value("Succeeded")}) {
    EXPECT_EQ(message_of<InvalidInput>([&] { svc->receipt(Value("not a request"), cap, bad); }),
              "result must be one of succeeded, failed, aborted");
  }
  EXPECT_EQ(message_of<InvalidInput>([&] { svc->receipt(req, Value(3), Value("done")); }),
            "capability must be a JSON object");

  // Never verified: still accepted, and it does not consume the capability.
  Object r = svc->receipt(req, cap, Value("failed"));
  EXPECT_TRUE(r["receipt_chain_valid"].as_bool());
  EXPECT_EQ(r["receipt"].as_object().at("payload").as_object().at("result"), "failed");
  EXPECT_EQ(message_of<InvalidInput>([&] { svc->receipt(req, cap, Value("succeeded")); }),
            "a terminal receipt already exists for this capability");
  EXPECT_TRUE(svc->verify(req, cap)["allowed"].as_bool());

  // Expired by the time the receipt is filed.
  Value old_req = with(with(demo_request(), "request_id", "r-old"), "issued_at",
                       Value(isoformat(utc_now().plus_seconds(-120)).c_str()));
  Object old_cap =
      capability_at(issuer, request_from_object(old_req), utc_now().plus_seconds(-120));
  EXPECT_EQ(
      message_of<PermissionDenied>([&] { svc->receipt(old_req, old_cap, Value("succeeded")); }),
      "capability has expired");
}

TEST(GateServiceReceipt, ListReceiptsNewestFirstWithLimit) {
  auto svc = demo_service();
  for (int i = 0; i < 5; ++i) svc->run(demo_request());
  struct Case {
    std::int64_t limit;
    std::size_t expect;
  };
  for (Case c : {Case{1, 1}, Case{3, 3}, Case{100, 5}, Case{0, 0}}) {
    Object l = svc->list_receipts(c.limit);
    EXPECT_EQ(l["count"].as_int64(), 5);
    EXPECT_TRUE(l["chain_valid"].as_bool());
    EXPECT_EQ(l["receipts"].as_array().size(), c.expect);
  }
  Array all = svc->receipt_entries();
  Object l = svc->list_receipts(5);
  EXPECT_EQ(l["receipts"].as_array()[0], all[4]);
  EXPECT_EQ(l["receipts"].as_array()[4], all[0]);
}

TEST(GateServiceConcurrency, ParallelReceiptsKeepOneValidChain) {
  TempDir tmp;
  auto svc = std::make_shared<GateService>(
      GateServiceOptions{.issuer_key = Ed25519KeyPair::generate(),
                         .executor_key = Ed25519KeyPair::generate(),
                         .trusted_policy_issuers = {"urn:person:space-owner"},
                         .receipt_log_path = tmp.path() / "log.json"});
  std::vector<Object> auths;
  for (int i = 0; i < 16; ++i) auths.push_back(svc->authorize(demo_request()));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (const auto& a : auths) {
    threads.emplace_back([&, a] {
      Object r = svc->receipt(a.at("request"), a.at("capability"), Value("succeeded"));
      if (r["receipt_chain_valid"].as_bool()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16);
  // The file is the one-line form of exactly the chain held in memory.
  std::string text = slurp(tmp.path() / "log.json");
  EXPECT_EQ(text, to_line_json(Value(svc->receipt_entries()), false));
  Value file = parse_json(text);
  EXPECT_EQ(file.as_array().size(), 16u);
  EXPECT_TRUE(verify_receipt_chain(file, {.trusted_executors = TrustedSet{svc->executor_kid()}}));
}

class DeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override { init_deployment(dir()); }
  fs::path dir() const { return tmp_.path() / "deploy"; }
  ServiceFromDir build() { return build_service_from_dir(dir()); }
  TempDir tmp_;
};

TEST_F(DeploymentTest, StartUpFailures) {
  EXPECT_EQ(message_of<NotFound>([&] { build_service_from_dir(tmp_.path() / "nope"); }),
            "deployment directory does not exist: " + (tmp_.path() / "nope").string());
  fs::remove(dir() / "policy.json");
  EXPECT_EQ(message_of<NotFound>([&] { build(); }), "missing " + (dir() / "policy.json").string());

  struct Case {
    std::string file, content, message_start;
  };
  std::vector<Case> cases = {
      {"config.json", "{\"port\": 1,}", "config.json 格式错误（JSON 语法问题）: "},
      {"config.json", "[1]", "config.json must be a JSON object"},
      {"config.json", "{\"port\": \"eighty\"}", "config.json port must be an integer"},
      {"config.json", "{\"trusted_policy_issuers\": \"x\"}",
       "config.json trusted_policy_issuers must be an array of strings"},
      {"policy.json",
       "{\"uid\": ", "policy.json 格式错误（JSON 语法问题，请检查是否少了逗号或引号）: "},
      {"policy.json", "{\"uid\": \"u\", \"bogus\": 1}", ""},
  };
  for (const auto& c : cases) {
    init_deployment(dir());
    put_file(dir() / c.file, c.content);
    std::string e = message_of<InvalidInput>([&] { build(); });
    EXPECT_TRUE(e.starts_with(c.message_start)) << c.content << " -> " << e;
    EXPECT_TRUE(qvtest::written([&] { build(); }).starts_with("InvalidInput: ")) << e;
  }
  // The syntax description names the place of the error.
  init_deployment(dir());
  put_file(dir() / "policy.json", "{\n  \"uid\": \"u\"\n  \"x\": 1\n}");
  EXPECT_NE(message_of<InvalidInput>([&] { build(); }).find("line 3"), std::string::npos);
}

// The start-up checks in their order, each with its exact message.
TEST_F(DeploymentTest, StartUpChecksInOrder) {
  // A path that exists but is no directory says so.
  put_file(tmp_.path() / "plain-file", "x");
  EXPECT_EQ(qvtest::written([&] { build_service_from_dir(tmp_.path() / "plain-file"); }),
            "NotFound: deployment directory is not a directory: " +
                (tmp_.path() / "plain-file").string());
  // The printed path has no trailing separator.
  EXPECT_EQ(qvtest::written([&] { build_service_from_dir(tmp_.path().string() + "/nope/"); }),
            "NotFound: deployment directory does not exist: " + (tmp_.path() / "nope").string());
  EXPECT_EQ(qvtest::written([&] { build_service_from_dir(tmp_.path().string() + "/a/../nope//"); }),
            "NotFound: deployment directory does not exist: " + (tmp_.path() / "nope").string());
  EXPECT_EQ(absolute_path(dir().string() + "/"), dir());

  // A policy that does not map is reported before a bad port.
  put_file(dir() / "config.json", R"({"port": "eighty"})");
  put_file(dir() / "policy.json", R"({"permission": {"target": "t", "action": "open"}})");
  EXPECT_EQ(qvtest::written([&] { build(); }),
            "InvalidInput: ODRL assignee must be explicit; use '*' intentionally for a wildcard");
  init_deployment(dir());
  put_file(dir() / "config.json", R"({"port": "eighty"})");
  EXPECT_EQ(qvtest::written([&] { build(); }), "InvalidInput: config.json port must be an integer");

  // The host is taken as text.
  init_deployment(dir());
  put_file(dir() / "config.json", R"({"host": "0.0.0.0"})");
  EXPECT_EQ(build().host, "0.0.0.0");
  put_file(dir() / "config.json", R"({"host": 127})");
  EXPECT_EQ(build().host, "127");
}

// A key file that cannot be used is not an input error of the deployment:
// the serve command reports it as an error of its own.
TEST_F(DeploymentTest, UnusableKeyFileIsAKeyFileError) {
  ASSERT_NO_THROW(build());
  const fs::path key = dir() / "keys" / "issuer_key.pem";
  put_file(key,
           "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
           "MIGbMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAhVhXr0cFkT4gICCAAw\n"
           "DAYIKoZIhvcNAgkFADAdBglghkgBZQMEASoEEBuM1fNC4vb3t7jC7Tv0xGQEQCkE\n"
           "-----END ENCRYPTED PRIVATE KEY-----\n");
  try {
    build();
    ADD_FAILURE() << "accepted an encrypted key file";
  } catch (const KeyFileError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("cannot load key file " + key.string() + ": "))
        << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << written_failure(e);
  }
}

TEST_F(DeploymentTest, KeysAreOwnerOnlyAndMadeEvenWhenThePolicyIsBroken) {
  put_file(dir() / "policy.json", "{broken");
  EXPECT_THROW(build(), InvalidInput);
  for (const char* name : {"issuer_key.pem", "executor_key.pem"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir() / "keys" / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  std::string pem = slurp(dir() / "keys" / "issuer_key.pem");
  init_deployment(dir());
  ServiceFromDir s = build();
  EXPECT_EQ(s.service->issuer_kid(), Ed25519KeyPair::from_pem(pem).kid());
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, 8770);
}

TEST_F(DeploymentTest, ConfigValuesAreReadAsIntegers) {
  put_file(dir() / "config.json",
           R"({"port": "9001", "capability_ttl_seconds": 600.9, "unknown": 1})");
  ServiceFromDir s = build();
  EXPECT_EQ(s.port, 9001);
  EXPECT_EQ(message_of<InvalidInput>([&] { s.service->authorize(demo_request()); }),
            "capability TTL must be between 1 and 300 seconds");
  // Denials need no capability, so they still answer.
  EXPECT_FALSE(
      s.service->authorize(demo_request("record"))["decision"].as_object().at("allowed").as_bool());
}

TEST_F(DeploymentTest, RestartKeepsKeysChainAndReplayProtection) {
  Value req;
  std::string issuer, executor;
  Value verified_cap;
  {
    ServiceFromDir s = build();
    issuer = s.service->issuer_kid();
    executor = s.service->executor_kid();
    s.service->run(demo_request());
    Object a = s.service->authorize(demo_request());
    req = a["request"];
    verified_cap = a["capability"];
    s.service->verify(req, verified_cap);
  }
  std::string file = slurp(dir() / "receipt-log.json");
  EXPECT_EQ(file.find('\n'), std::string::npos);
  EXPECT_TRUE(file.starts_with("[{\"alg\": \"EdDSA\", \"kid\": ")) << file.substr(0, 40);
  EXPECT_FALSE(fs::exists(dir() / "receipt-log.tmp"));

  ServiceFromDir s = build();
  EXPECT_EQ(s.service->issuer_kid(), issuer);
  EXPECT_EQ(s.service->executor_kid(), executor);
  EXPECT_EQ(message_of<PermissionDenied>([&] { s.service->verify(req, verified_cap); }),
            "capability replay detected");
  Object r = s.service->run(demo_request());
  EXPECT_TRUE(r["receipt_chain_valid"].as_bool());
  Array entries = s.service->receipt_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(
      r["receipt"].as_object().at("payload").as_object().at("previous_receipt_hash").is_null());
}

TEST_F(DeploymentTest, BrokenReceiptLogAtStart) {
  struct Case {
    std::string content;
    bool starts;
  };
  for (const Case& c : {Case{"{", true}, Case{"{\"a\": 1}", true}, Case{"\xEF\xBB\xBF[]", true},
                        Case{"[\"\xff\"]", false}}) {
    put_file(dir() / "receipt-log.json", c.content);
    if (!c.starts) {
      EXPECT_THROW(build(), InvalidInput);
      continue;
    }
    for (const auto& e : fs::directory_iterator(dir()))
      if (e.path().filename().string().starts_with("receipt-log.json.unreadable-"))
        fs::remove(e.path());
    ServiceFromDir s = build();
    EXPECT_EQ(s.service->list_receipts()["count"].as_int64(), 0);
    // The unusable content is kept aside, byte for byte.
    int kept = 0;
    for (const auto& e : fs::directory_iterator(dir())) {
      if (!e.path().filename().string().starts_with("receipt-log.json.unreadable-")) continue;
      ++kept;
      EXPECT_EQ(slurp(e.path()), c.content);
    }
    EXPECT_EQ(kept, 1);
    Object r = s.service->run(demo_request());
    EXPECT_TRUE(
        r["receipt"].as_object().at("payload").as_object().at("previous_receipt_hash").is_null());
    EXPECT_TRUE(r["receipt_chain_valid"].as_bool());
  }
}

TEST_F(DeploymentTest, TamperedRestoredChainIsReportedInvalid) {
  {
    ServiceFromDir s = build();
    for (int i = 0; i < 3; ++i) s.service->run(demo_request());
  }
  Value file = parse_json(slurp(dir() / "receipt-log.json"));
  file.as_array()[1].as_object()["payload"].as_object()["result"] = "aborted";
  put_file(dir() / "receipt-log.json", to_line_json(file, false));
  ServiceFromDir s = build();
  EXPECT_FALSE(s.service->list_receipts()["chain_valid"].as_bool());
  EXPECT_FALSE(s.service->run(demo_request())["receipt_chain_valid"].as_bool());
  // Identical to checking the whole chain at once.
  EXPECT_FALSE(verify_receipt_chain(s.service->receipt_entries()));
}

// A receipt log outside the deployment directory has one writer: its
// directory is locked with the deployment, and deleting serve.lock undoes
// no lock.
TEST_F(DeploymentTest, AReceiptLogElsewhereHasOneWriter) {
  const fs::path shared = tmp_.path() / "logs" / "chain.json";
  auto deployment = [&](const std::string& name, const fs::path& log) {
    init_deployment(tmp_.path() / name);
    Object config = kDefaultConfig;
    config["receipt_log"] = log.string();
    put_file(tmp_.path() / name / "config.json", to_config_json(config));
    return tmp_.path() / name;
  };
  const fs::path a = deployment("a", shared);
  const fs::path b = deployment("b", shared);
  const fs::path c = deployment("c", tmp_.path() / "other-logs" / "chain.json");
  {
    ServiceFromDir first = build_service_from_dir(a);
    first.service->run(demo_request());
    fs::remove(a / "serve.lock");
    const std::string again = message_of<StartUpError>([&] { build_service_from_dir(a); });
    EXPECT_TRUE(again.starts_with("deployment directory is in use by another quorvanta-serve"))
        << again;
    const std::string refused = message_of<StartUpError>([&] { build_service_from_dir(b); });
    EXPECT_TRUE(refused.starts_with("the directory of " + shared.string() +
                                    " is in use by another quorvanta-serve"))
        << refused;
    EXPECT_TRUE(refused.ends_with(": " + shared.parent_path().string())) << refused;
    // The refusal released what it had taken: b itself is free.
    deployment("b", tmp_.path() / "b" / "receipt-log.json");
    EXPECT_NO_THROW(build_service_from_dir(b));
    deployment("b", shared);
    // A log in a directory of its own is no conflict.
    EXPECT_NO_THROW(build_service_from_dir(c));
    first.service->run(demo_request());
  }
  // Once the first is gone the log can be taken over, with its chain.
  ServiceFromDir second = build_service_from_dir(b);
  EXPECT_EQ(second.service->list_receipts()["count"].as_int64(), 2);
}

// A file or link planted where the receipt log's temporary file goes is
// replaced: the file it points at keeps its content.
TEST_F(DeploymentTest, APlantedTemporaryReceiptLogIsNeverFollowed) {
  put_file(tmp_.path() / "victim", "keep");
  fs::create_symlink(tmp_.path() / "victim", dir() / "receipt-log.tmp");
  ServiceFromDir s = build();
  s.service->run(demo_request());
  EXPECT_EQ(slurp(tmp_.path() / "victim"), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "receipt-log.tmp")));
  EXPECT_EQ(parse_json(slurp(dir() / "receipt-log.json")).as_array().size(), 1u);
}

TEST_F(DeploymentTest, PolicyEditsApplyWithoutRestart) {
  ServiceFromDir s = build();
  GateService& svc = *s.service;
  EXPECT_TRUE(svc.authorize(demo_request())["decision"].as_object().at("allowed").as_bool());
  std::string digest = std::string(svc.health()["policy_digest"].as_string());

  // Allow risk tier 2 instead of 1.
  Value edited = Value(kDefaultPolicy);
  edited.as_object()["permission"]
      .as_array()[0]
      .as_object()["constraint"]
      .as_array()[1]
      .as_object()["rightOperand"] = 2;
  put_file(dir() / "policy.json", to_config_json(edited));
  EXPECT_FALSE(svc.authorize(demo_request())["decision"].as_object().at("allowed").as_bool());
  EXPECT_TRUE(
      svc.authorize(demo_request("open", 2))["decision"].as_object().at("allowed").as_bool());
  EXPECT_NE(svc.health()["policy_digest"].as_string(), digest);

  // Broken: authorize, run and health fail; verify still works.
  Object tier2 = svc.authorize(demo_request("open", 2));
  put_file(dir() / "policy.json", "{\"uid\": ");
  const std::string prefix = "policy.json 格式错误（JSON 语法问题，请检查是否少了逗号或引号）: ";
  EXPECT_TRUE(message_of<InvalidInput>([&] { svc.authorize(demo_request()); }).starts_with(prefix));
  EXPECT_TRUE(message_of<InvalidInput>([&] { svc.health(); }).starts_with(prefix));
  EXPECT_TRUE(message_of<InvalidInput>([&] { svc.run(demo_request()); }).starts_with(prefix));
  EXPECT_TRUE(svc.verify(tier2["request"], tier2["capability"])["allowed"].as_bool());
  EXPECT_EQ(svc.list_receipts()["count"].as_int64(), 0);

  // A policy that parses but does not map fails the same way, unchanged.
  put_file(dir() / "policy.json", "{\"uid\": \"u\", \"bogus\": 1}");
  EXPECT_THROW(svc.health(), InvalidInput);

  // Fixed, then deleted: the last good policy stays in force.
  put_file(dir() / "policy.json", to_config_json(kDefaultPolicy));
  EXPECT_TRUE(svc.authorize(demo_request())["decision"].as_object().at("allowed").as_bool());
  fs::remove(dir() / "policy.json");
  EXPECT_TRUE(svc.authorize(demo_request())["decision"].as_object().at("allowed").as_bool());
  EXPECT_EQ(svc.health()["policy_digest"].as_string(), digest);
}

// One service per deployment directory: a second one is refused while the
// first lives, naming the directory, and may start once it is gone.
TEST_F(DeploymentTest, OneServicePerDirectory) {
  {
    ServiceFromDir first = build();
    const std::string e = qvtest::written([&] { build(); });
    EXPECT_NE(e.find("deployment directory is in use by another quorvanta-serve"),
              std::string::npos)
        << e;
    EXPECT_TRUE(e.ends_with(": " + dir().string())) << e;
    EXPECT_THROW(build(), StartUpError);
    EXPECT_TRUE(first.service->run(demo_request())["receipt_chain_valid"].as_bool());
  }
  ServiceFromDir again = build();
  EXPECT_EQ(again.service->receipt_entries().size(), 1u);
}

// A receipt log that exists but cannot be read stops start-up, naming the
// file, and is left exactly as it was.
TEST_F(DeploymentTest, UnreadableReceiptLogStopsStartUp) {
  const fs::path log = dir() / "receipt-log.json";
  auto refused = [&](const std::string& why) {
    SCOPED_TRACE(why);
    const auto start = std::chrono::steady_clock::now();
    try {
      build();
      ADD_FAILURE() << "started";
    } catch (const StartUpError& e) {
      EXPECT_NE(std::string(e.what()).find(log.string()), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    for (const auto& e : fs::directory_iterator(dir()))
      EXPECT_FALSE(e.path().filename().string().starts_with("receipt-log.json.unreadable-"));
  };
  fs::create_directory(log);  // unreadable as a file, for a privileged user too
  refused("a directory");
  EXPECT_TRUE(fs::is_directory(log));
  fs::remove(log);
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  refused("a FIFO");
  EXPECT_TRUE(fs::is_fifo(log));
  fs::remove(log);
  if (::geteuid() != 0) {
    {
      ServiceFromDir s = build();
      s.service->run(demo_request());
    }
    const std::string before = slurp(log);
    fs::permissions(log, fs::perms::none);
    refused("no read permission");
    fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(slurp(log), before);
  }
}

// policy.json and config.json must be regular files; anything else is
// refused at once, at start and when the policy is re-read.
TEST_F(DeploymentTest, PolicyAndConfigMustBeRegularFiles) {
  for (const char* name : {"policy.json", "config.json"}) {
    SCOPED_TRACE(name);
    init_deployment(dir());
    fs::remove(dir() / name);
    ASSERT_EQ(::mkfifo((dir() / name).c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qvtest::written([&] { build(); }),
              "InvalidInput: " + std::string(name) +
                  " is not a regular file: " + (dir() / name).string());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    fs::remove(dir() / name);
    fs::create_directory(dir() / name);
    EXPECT_EQ(qvtest::written([&] { build(); }),
              "InvalidInput: " + std::string(name) +
                  " is not a regular file: " + (dir() / name).string());
    fs::remove(dir() / name);
  }
  init_deployment(dir());
  ServiceFromDir s = build();
  EXPECT_TRUE(s.service->authorize(demo_request())["decision"].as_object().at("allowed").as_bool());
  fs::remove(dir() / "policy.json");
  ASSERT_EQ(::mkfifo((dir() / "policy.json").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qvtest::written([&] { s.service->authorize(demo_request()); }),
            "InvalidInput: policy.json is not a regular file: " + (dir() / "policy.json").string());
  EXPECT_THROW(s.service->health(), InvalidInput);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  fs::remove(dir() / "policy.json");
  put_file(dir() / "policy.json", to_config_json(kDefaultPolicy));
  EXPECT_EQ(s.service->health()["status"], "ok");
}

// A config.json that links to nothing stops start-up, before any key is
// made, instead of starting on the defaults.
TEST_F(DeploymentTest, ALinkedConfigThatIsGoneStopsStartUp) {
  const fs::path config = dir() / "config.json";
  fs::remove(config);
  fs::create_symlink(tmp_.path() / "mounted" / "config.json", config);
  EXPECT_TRUE(qvtest::written([&] {
                build();
              }).starts_with("NotFound: cannot read " + config.string() + ": "));
  EXPECT_FALSE(fs::exists(dir() / "keys"));
}

// A key file that group or others may access stops start-up with the file
// and the remedy; it is not read.
TEST_F(DeploymentTest, LooseKeyFilePermissionsStopStartUp) {
  { ServiceFromDir s = build(); }
  const fs::path key = dir() / "keys" / "executor_key.pem";
  const std::string pem = slurp(key);
  for (unsigned mode : {0644u, 0640u, 0604u, 0620u, 0602u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(key.c_str(), mode), 0);
    try {
      build();
      ADD_FAILURE() << "started";
    } catch (const KeyFileError& e) {
      const std::string m = e.what();
      EXPECT_TRUE(m.starts_with("key file " + key.string() + " may be accessed by group or others"))
          << m;
      EXPECT_TRUE(m.ends_with("chmod 600 " + key.string())) << m;
    }
  }
  ASSERT_EQ(::chmod(key.c_str(), 0400), 0);
  EXPECT_NO_THROW(build());
  EXPECT_EQ(slurp(key), pem);
}

TEST(GateServiceDefaults, DefaultsHaveTheirFixedForm) {
  EXPECT_EQ(to_compact_json(kDefaultConfig),
            R"({"host":"127.0.0.1","port":8770,"capability_ttl_seconds":30,)"
            R"("trusted_policy_issuers":["urn:person:space-owner"],"keys_dir":"keys",)"
            R"("replay_db":"gate-replay.sqlite3","receipt_log":"receipt-log.json"})");
  std::vector<PolicyRule> rules = odrl::odrl_to_rules(Value(kDefaultPolicy));
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].policy_id(), "urn:quorvanta:policy:delivery-door#permission-0");
  EXPECT_EQ(rules[1].policy_id(), "urn:quorvanta:policy:delivery-door#prohibition-0");
  EXPECT_EQ(rules[1].actions(), (std::vector<std::string>{"record", "train_on_data"}));
  EXPECT_EQ(rules[0].issuer(), "urn:person:space-owner");
  Object h = demo_service()->health();
  std::vector<std::string> keys;
  for (const auto& m : h) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "service", "version", "policy_digest",
                                            "issuer_kid", "executor_kid", "receipt_count",
                                            "endpoints", "policy_bundle", "revocations"}));
  EXPECT_EQ(h["version"], "2.65.4");
  // Without a bundle and without revocations.
  EXPECT_TRUE(h["policy_bundle"].is_null());
  EXPECT_TRUE(h["revocations"].is_null());
  EXPECT_EQ(to_compact_json(h["endpoints"]),
            R"({"authorize":"POST /authorize","verify":"POST /verify","receipt":"POST /receipt",)"
            R"("receipts":"GET /receipts","run":"POST /run"})");
}

bool allows(const Object& authorized) { return authorized.at("decision").at("allowed").as_bool(); }

double policy_reloads(const GateService& svc, std::string_view result) {
  for (const MetricFamily& f : svc.metrics().families()) {
    if (f.name != "quorvanta_policy_reloads_total") continue;
    for (const MetricSample& s : f.samples)
      if (s.labels.at(0).second == result) return s.value;
  }
  return -1;
}

// Requests that find the policy file changed at the same time wait for one
// rebuild and all decide by its engine: a large policy is never built by
// several of them at once.
TEST_F(DeploymentTest, ConcurrentRequestsShareOnePolicyRebuild) {
  ServiceFromDir s = build();
  GateService& svc = *s.service;
  EXPECT_TRUE(allows(svc.authorize(demo_request())));
  ASSERT_EQ(policy_reloads(svc, "applied"), 1);
  // Allows risk tier 2 instead of 1, among many other permissions.
  Value big(kDefaultPolicy);
  Array& permissions = big.as_object()["permission"].as_array();
  permissions[0].as_object()["constraint"].as_array()[1].as_object()["rightOperand"] = 2;
  const Value other = permissions[0];
  for (int i = 0; i < 3000; ++i) {
    Value p = other;
    p.as_object()["target"] = "urn:space:demo:door-x" + std::to_string(i);
    permissions.push_back(std::move(p));
  }
  put_file(dir() / "policy.json", to_config_json(big));
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::atomic<int> tier2{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (allows(svc.authorize(demo_request("open", 2)))) ++tier2;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(tier2.load(), kThreads);
  EXPECT_EQ(policy_reloads(svc, "applied"), 2);
}

// reload_now reads the policy file as if it had changed: an edit that the
// file's size and time do not show takes effect, and a broken file fails
// the following requests until it is fixed.
TEST_F(DeploymentTest, ReloadNowReadsThePolicyFileAgain) {
  ServiceFromDir s = build();
  GateService& svc = *s.service;
  const fs::path policy = dir() / "policy.json";
  EXPECT_TRUE(allows(svc.authorize(demo_request())));
  edit_unseen(policy, "urn:robot:delivery-1", "urn:robot:delivery-2");
  EXPECT_TRUE(allows(svc.authorize(demo_request())));
  svc.reload_now();
  EXPECT_FALSE(allows(svc.authorize(demo_request())));

  edit_unseen(policy, "{", "[");
  EXPECT_THROW(svc.reload_now(), InvalidInput);
  EXPECT_THROW(svc.authorize(demo_request()), InvalidInput);
  EXPECT_THROW(svc.health(), InvalidInput);
  edit_unseen(policy, "[", "{");
  edit_unseen(policy, "urn:robot:delivery-2", "urn:robot:delivery-1");
  EXPECT_TRUE(allows(svc.authorize(demo_request())));
}

}  // namespace
}  // namespace quorvanta
