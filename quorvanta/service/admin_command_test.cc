// The operator's command through the built program: keys, signed bundles,
// the verifier calls, and its usage and failure forms.
#include "quorvanta/service/admin_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvanta/adapters/odrl.h"
#include "quorvanta/core/canonical.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/testkit/service.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/distribution/policy_bundle.h"
#include "quorvanta/enforcement/revocation_bundle.h"
#include "quorvanta/service/deployment.h"
#include "quorvanta/service/gate_service.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;

const std::string kPolicyId = "urn:quorvanta:policy:doors";

qvtest::ProgramRun quorvanta(const std::vector<std::string>& args) {
  return qvtest::run_program(qvtest::binary_dir() / "quorvanta/service/quorvanta", args);
}

// A run that succeeded, with nothing on standard error.
void expect_success(const qvtest::ProgramRun& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// A run that failed with exactly "quorvanta: error: <written>" and
// printed nothing.
void expect_failure(const qvtest::ProgramRun& r, const std::string& written) {
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.err, "quorvanta: error: " + written + "\n");
  EXPECT_EQ(r.out, "");
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A directory with an authority key (made by keygen) and the demo policy.
struct Authority {
  qvtest::TempDir dir;
  fs::path key = dir / "authority.pem";
  fs::path policy = dir / "policy.json";
  std::string kid;

  explicit Authority(const std::string& alg = "EdDSA") {
    const auto r = quorvanta({"keygen", "--out", key.string(), "--alg", alg});
    EXPECT_EQ(r.status, 0) << r.err;
    kid = r.out.substr(0, r.out.find('\n'));
    write_file(policy, to_config_json(kDefaultPolicy));
  }
  fs::path file(const std::string& name, const Value& v) const {
    write_file(dir / name, to_config_json(v));
    return dir / name;
  }
};

TEST(QuorvantaKeys, KeygenMakesAnOwnerOnlyKeyOnceAndKidAgrees) {
  for (const char* alg : {"EdDSA", "ML-DSA-65"}) {
    SCOPED_TRACE(alg);
    const qvtest::TempDir dir;
    const fs::path key = dir / "k.pem";
    const auto made = quorvanta({"keygen", "--out", key.string(), "--alg", alg});
    expect_success(made);
    const std::string prefix =
        alg == std::string("EdDSA") ? "quorvanta:key:ed25519:" : "quorvanta:key:mldsa65:";
    EXPECT_EQ(made.out.rfind(prefix, 0), 0u) << made.out;
    EXPECT_EQ(made.out.back(), '\n');
    EXPECT_EQ(mode_of(key), 0600u);
    const std::string pem = read_file_bytes(key);
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"k.pem"});

    const auto id = quorvanta({"kid", key.string()});
    expect_success(id);
    EXPECT_EQ(id.out, made.out);

    // Never replaced, whichever algorithm is asked for.
    for (const char* again : {"EdDSA", "ML-DSA-65"}) {
      expect_failure(
          quorvanta({"keygen", "--out", key.string(), "--alg", again}),
          "InvalidInput: " + key.string() + " already exists: a key file is never replaced");
      EXPECT_EQ(read_file_bytes(key), pem);
    }
  }
  // The default is Ed25519.
  const qvtest::TempDir dir;
  const auto made = quorvanta({"keygen", "--out", (dir / "k.pem").string()});
  expect_success(made);
  EXPECT_EQ(made.out.rfind("quorvanta:key:ed25519:", 0), 0u);
}

TEST(QuorvantaKeys, KeyFilesThatCannotBeUsedAreRefused) {
  const qvtest::TempDir dir;
  const fs::path key = dir / "k.pem";
  ASSERT_EQ(quorvanta({"keygen", "--out", key.string()}).status, 0);
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  expect_failure(quorvanta({"kid", key.string()}),
                 "InvalidInput: key file " + key.string() +
                     " may be read by group or others; restrict it with: chmod 600 " +
                     key.string());

  const fs::path junk = dir / "junk.pem";
  write_new_private_file(junk, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  expect_failure(quorvanta({"kid", junk.string()}),
                 "InvalidInput: key file " + junk.string() +
                     " holds no unencrypted Ed25519 or ML-DSA-65 private key in PEM PKCS#8 form");

  // An ML-DSA-65 key file whose expanded key was altered is no key.
  const fs::path ml = dir / "ml.pem";
  ASSERT_EQ(quorvanta({"keygen", "--out", ml.string(), "--alg", "ML-DSA-65"}).status, 0);
  const MLDSA65KeyPair good = MLDSA65KeyPair::from_pem(read_file_bytes(ml));
  std::string pem = read_file_bytes(ml);
  const std::size_t at = pem.size() / 2;
  pem[at] = pem[at] == 'A' ? 'B' : 'A';
  EXPECT_THROW(MLDSA65KeyPair::from_pem(pem), InvalidInput);
  EXPECT_EQ(MLDSA65KeyPair::from_pem(good.to_pem()).kid(), good.kid());

  expect_failure(quorvanta({"kid", (dir / "missing.pem").string()}),
                 qvtest::written([&] { read_regular_file(dir / "missing.pem", "key file"); }));
}

TEST(QuorvantaPolicyBundles, TheDemoPolicySignedVerifiesAndLinksItsVersions) {
  for (const char* alg : {"EdDSA", "ML-DSA-65"}) {
    SCOPED_TRACE(alg);
    const Authority a(alg);
    const auto one = quorvanta({"sign-policy-bundle", "--key", a.key.string(), "--policy-id",
                                kPolicyId, "--version", "1", "--odrl", a.policy.string()});
    expect_success(one);
    const Value v1 = parse_json(one.out);
    const Object p1 = verify_policy_bundle(
        v1, {.trusted_authorities = TrustedSet{a.kid}, .expected_policy_id = kPolicyId});
    EXPECT_EQ(p1.at("version"), 1);
    EXPECT_EQ(p1.at("previous_version_digest"), nullptr);
    // The rules are the ODRL adapter's, in order.
    const auto rules = odrl::odrl_to_rules(kDefaultPolicy);
    Array rule_list;
    for (const auto& r : rules) rule_list.emplace_back(r.to_dict());
    EXPECT_EQ(p1.at("policy_digest").as_string(), digest(Value(Object{{"rules", rule_list}})));
    // Valid for 30 days from its start by default.
    EXPECT_EQ(parse_time(p1.at("not_after")),
              parse_time(p1.at("not_before")).plus_seconds(30 * 86400));

    const fs::path b1 = a.file("v1.json", v1);
    const fs::path authorities = a.file("authorities.json", Value(Array{Value(a.kid)}));
    const auto verified =
        quorvanta({"verify-policy-bundle", b1.string(), authorities.string(), kPolicyId});
    expect_success(verified);
    EXPECT_EQ(verified.out, "POLICY BUNDLE VALID (" + kPolicyId + " version 1)\n");

    // Version 3 from rules, linked to version 1, written to --out.
    const fs::path rules_file = a.file("rules.json", Value(rule_list));
    const fs::path b3 = a.dir / "v3.json";
    const auto three = quorvanta({"sign-policy-bundle", "--key", a.key.string(), "--policy-id",
                                  kPolicyId, "--version", "3", "--previous", b1.string(), "--rules",
                                  rules_file.string(), "--out", b3.string(), "--not-before",
                                  "2026-01-01T00:00:00Z", "--not-after", "2099-01-01T00:00:00Z"});
    expect_success(three);
    EXPECT_EQ(three.out, "");
    const Value v3 = read_json_file(b3);
    const Object p3 = verify_policy_bundle(
        v3, {.trusted_authorities = TrustedSet{a.kid}, .expected_policy_id = kPolicyId});
    EXPECT_EQ(p3.at("version"), 3);
    EXPECT_EQ(p3.at("previous_version_digest"), p1.at("policy_digest"));
    EXPECT_EQ(p3.at("policy_digest"), p1.at("policy_digest"));
    EXPECT_EQ(p3.at("not_after"), "2099-01-01T00:00:00Z");
    EXPECT_EQ(quorvanta({"verify-policy-bundle", b3.string(), authorities.string(), kPolicyId}).out,
              "POLICY BUNDLE VALID (" + kPolicyId + " version 3)\n");

    // A version not greater than the previous one is refused, and no file
    // is written.
    for (const char* version : {"3", "2"}) {
      expect_failure(
          quorvanta({"sign-policy-bundle", "--key", a.key.string(), "--policy-id", kPolicyId,
                     "--version", version, "--previous", b3.string(), "--odrl", a.policy.string(),
                     "--out", (a.dir / "refused.json").string()}),
          std::string("InvalidInput: version ") + version +
              " is not greater than the previous bundle's version 3");
      EXPECT_FALSE(fs::exists(a.dir / "refused.json"));
    }
    // A previous bundle of another policy, or a broken one, is no link.
    const auto other =
        quorvanta({"sign-policy-bundle", "--key", a.key.string(), "--policy-id", kPolicyId,
                   "--version", "4", "--previous", b3.string(), "--odrl", a.policy.string()});
    expect_success(other);
    Object broken = parse_json(other.out).as_object();
    broken["signature"] = "AAAA";
    for (const auto& [name, bundle] :
         {std::pair{"other policy", Value(v1)}, std::pair{"broken", Value(broken)}}) {
      SCOPED_TRACE(name);
      const fs::path prev = a.file("prev.json", bundle);
      const auto r =
          quorvanta({"sign-policy-bundle", "--key", a.key.string(), "--policy-id",
                     std::string(name) == "broken" ? kPolicyId : "urn:other", "--version", "9",
                     "--previous", prev.string(), "--odrl", a.policy.string()});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("quorvanta: error: InvalidInput: --previous " + prev.string() +
                                " is not a valid bundle of ",
                            0),
                0u)
          << r.err;
    }
  }
}

TEST(QuorvantaPolicyBundles, AnOdrlDocumentWithForbiddenCombinationsIsNotSignedWithoutThem) {
  const Authority a;
  Object doc = kDefaultPolicy;
  doc["profile"] = odrl::kQvpProfileIri;
  doc["qv:prohibitedCombination"] = parse_json(
      R"([{"uid": "urn:c", "trigger": {"action": "open", "target": "*"}, "patterns": [{"action": "open", "target": "*"}], "windowSeconds": 5}])");
  ASSERT_FALSE(odrl::odrl_forbidden_combinations(Value(doc)).empty());
  const fs::path file = a.file("combined.json", Value(doc));
  expect_failure(quorvanta({"sign-policy-bundle", "--key", a.key.string(), "--policy-id", kPolicyId,
                            "--version", "1", "--odrl", file.string()}),
                 "InvalidInput: " + file.string() +
                     ": a policy bundle carries rules only; the document's "
                     "qv:prohibitedCombination entries would be lost");
}

TEST(QuorvantaRevocationBundles, SignedBundlesVerifyChainAndCarryTheirRevocations) {
  const Authority a;
  const std::string leaked = "quorvanta:cap:" + std::string(64, 'a');
  const std::string later = "quorvanta:cap:" + std::string(64, 'b');
  const fs::path r1 = a.dir / "r1.json";
  expect_success(quorvanta({"sign-revocation-bundle", "--key", a.key.string(), "--version", "1",
                            "--revoke", leaked + ":key leaked: robot 7", "--revoke", "urn:plain:id",
                            "--out", r1.string()}));
  const Value e1 = read_json_file(r1);
  const VerifiedRevocationBundle v1 =
      verify_revocation_bundle_contents(e1, {.trusted_authorities = TrustedSet{a.kid}});
  EXPECT_EQ(v1.version, 1);
  EXPECT_EQ(v1.previous_bundle_digest, std::nullopt);
  const auto entries1 = v1.revocations.entries();
  ASSERT_EQ(entries1.size(), 2u);
  EXPECT_EQ(entries1[0].capability_id(), leaked);
  EXPECT_EQ(entries1[0].reason(), "key leaked: robot 7");
  EXPECT_EQ(entries1[1].capability_id(), "urn:plain:id");
  EXPECT_EQ(entries1[1].reason(), std::nullopt);

  // The next version links to the first and carries its entries on; a
  // capability revoked again keeps its first entry.
  const fs::path list = a.file(
      "list.json", parse_json(R"({"type": "quorvanta:RevocationList", "schema_version": "0.1",
        "entries": [{"capability_id": ")" +
                              later + R"(", "reason": null, "at": "2026-01-01T00:00:00Z"},
                    {"capability_id": ")" +
                              leaked + R"(", "reason": "again", "at": "2026-01-01T00:00:00Z"}]})"));
  const auto two = quorvanta({"sign-revocation-bundle", "--key", a.key.string(), "--version", "2",
                              "--previous", r1.string(), "--list", list.string()});
  expect_success(two);
  const std::string digest1 = bundle_digest(e1.at("payload").as_object());
  const VerifiedRevocationBundle v2 = verify_revocation_bundle_contents(
      parse_json(two.out),
      {.trusted_authorities = TrustedSet{a.kid}, .expected_previous_digest = digest1});
  EXPECT_EQ(v2.version, 2);
  const auto entries2 = v2.revocations.entries();
  ASSERT_EQ(entries2.size(), 3u);
  EXPECT_EQ(entries2[0], entries1[0]);
  EXPECT_EQ(entries2[1], entries1[1]);
  EXPECT_EQ(entries2[2].capability_id(), later);

  // Versions that would leave a gap or restart the chain, and a previous
  // bundle of another authority, are refused.
  const Authority other;
  const fs::path foreign = other.dir / "f1.json";
  ASSERT_EQ(quorvanta({"sign-revocation-bundle", "--key", other.key.string(), "--version", "1",
                       "--revoke", later, "--out", foreign.string()})
                .status,
            0);
  struct Case {
    std::vector<std::string> extra;
    std::string written;
  } cases[] = {
      {{"--version", "3", "--previous", r1.string()},
       "InvalidInput: version 3 does not follow the previous bundle's version 1: the next "
       "version is 2"},
      {{"--version", "2"},
       "InvalidInput: a revocation bundle without --previous starts the chain: its version is 1, "
       "not 2"},
      {{"--version", "2", "--previous", foreign.string()},
       "InvalidInput: --previous " + foreign.string() +
           " is not a valid revocation bundle of this key: untrusted revocation authority"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"sign-revocation-bundle", "--key", a.key.string(), "--revoke",
                                     later};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    expect_failure(quorvanta(args), c.written);
  }
}

TEST(QuorvantaCommand, UsageErrorsExitTwoWithTheUsageAndHelpExitsZero) {
  const Authority a;
  const std::string key = a.key.string();
  struct Case {
    std::vector<std::string> args;
    std::string usage_start;  // the first line of standard error starts so
    std::string message;      // and standard error ends so (empty: not checked)
  } cases[] = {
      {{}, "usage: quorvanta <command>", ""},
      {{"sign"}, "usage: quorvanta <command>", "quorvanta: error: unknown command: sign\n"},
      {{"keygen"},
       "usage: quorvanta keygen",
       "quorvanta keygen: error: the following arguments are required: --out\n"},
      {{"keygen", "--out", (a.dir / "x.pem").string(), "--alg", "RSA"},
       "usage: quorvanta keygen",
       "quorvanta keygen: error: argument --alg: invalid choice: 'RSA' (choose from EdDSA, "
       "ML-DSA-65)\n"},
      {{"kid"}, "usage: quorvanta kid", ""},
      {{"kid", key, "extra"}, "usage: quorvanta kid", ""},
      {{"sign-policy-bundle", "--key", key, "--policy-id", "p", "--version", "1"},
       "usage: quorvanta sign-policy-bundle",
       "quorvanta sign-policy-bundle: error: give one of --odrl or --rules\n"},
      {{"sign-policy-bundle", "--key", key, "--policy-id", "p", "--version", "1", "--odrl", "a",
        "--rules", "b"},
       "usage: quorvanta sign-policy-bundle",
       "quorvanta sign-policy-bundle: error: give one of --odrl or --rules\n"},
      {{"sign-policy-bundle", "--key", key, "--policy-id", "p", "--version", "one", "--odrl", "a"},
       "usage: quorvanta sign-policy-bundle",
       ""},
      {{"sign-revocation-bundle", "--key", key, "--version", "1"},
       "usage: quorvanta sign-revocation-bundle",
       "quorvanta sign-revocation-bundle: error: give --revoke (one or more) or --list\n"},
      {{"verify-receipts", "one.json"}, "usage: quorvanta verify-receipts", ""},
      {{"current-policy-version"}, "usage: quorvanta current-policy-version", ""},
      {{"batch"}, "usage: quorvanta batch", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const auto r = quorvanta(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.usage_start, 0), 0u) << r.err;
    if (!c.message.empty()) {
      ASSERT_GE(r.err.size(), c.message.size());
      EXPECT_EQ(r.err.substr(r.err.size() - c.message.size()), c.message);
    }
  }
  EXPECT_EQ(names_in(a.dir.path()), (std::vector<std::string>{"authority.pem", "policy.json"}));

  for (const char* sub :
       {"keygen", "kid", "sign-policy-bundle", "sign-revocation-bundle", "verify-capability",
        "verify-receipts", "verify-policy-bundle", "current-policy-version", "batch"}) {
    SCOPED_TRACE(sub);
    const auto r = quorvanta({sub, "--help"});
    expect_success(r);
    EXPECT_EQ(r.out.rfind("usage: quorvanta " + std::string(sub), 0), 0u) << r.out;
  }
  const auto top = quorvanta({"--help"});
  expect_success(top);
  EXPECT_NE(top.out.find("  sign-revocation-bundle"), std::string::npos);
}

TEST(QuorvantaCommand, AnOutFileThatCannotBeWrittenLeavesNothingBehind) {
  const Authority a;
  const fs::path dir_target = a.dir / "taken";
  fs::create_directory(dir_target);
  for (const fs::path& out : {a.dir / "no-such-dir" / "b.json", dir_target}) {
    SCOPED_TRACE(out.string());
    const auto r =
        quorvanta({"sign-policy-bundle", "--key", a.key.string(), "--policy-id", kPolicyId,
                   "--version", "1", "--odrl", a.policy.string(), "--out", out.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("quorvanta: error: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    const auto rev = quorvanta({"sign-revocation-bundle", "--key", a.key.string(), "--version", "1",
                                "--revoke", "x", "--out", out.string()});
    EXPECT_EQ(rev.status, 1);
    EXPECT_EQ(rev.out, "");
  }
  const auto key = quorvanta({"keygen", "--out", (a.dir / "no-such-dir" / "k.pem").string()});
  EXPECT_EQ(key.status, 1);
  EXPECT_EQ(key.out, "");
  EXPECT_EQ(names_in(a.dir.path()),
            (std::vector<std::string>{"authority.pem", "policy.json", "taken"}));
  EXPECT_TRUE(fs::is_empty(dir_target));
}

// The verifier calls answer as the library's verifiers do, alone and in a
// batch, with this program's failure form.
TEST(QuorvantaCommand, VerifierCallsAloneAndInABatch) {
  const Authority a;
  const auto signed_bundle =
      quorvanta({"sign-policy-bundle", "--key", a.key.string(), "--policy-id", kPolicyId,
                 "--version", "1", "--odrl", a.policy.string()});
  ASSERT_EQ(signed_bundle.status, 0);
  const fs::path bundle = a.file("b.json", parse_json(signed_bundle.out));
  const fs::path trusted = a.file("trusted.json", Value(Array{Value(a.kid)}));
  const fs::path nobody = a.file("nobody.json", Value(Array{}));
  const fs::path payloads =
      a.file("payloads.json", Value(Array{parse_json(signed_bundle.out).at("payload")}));

  const std::vector<std::vector<std::string>> calls = {
      {"verify-policy-bundle", bundle.string(), trusted.string(), kPolicyId},
      {"verify-policy-bundle", bundle.string(), nobody.string(), kPolicyId},
      {"current-policy-version", payloads.string()},
      {"verify-receipts", bundle.string()},
  };
  Array batch_calls;
  for (const auto& c : calls) {
    Array args;
    for (const auto& s : c) args.emplace_back(s);
    batch_calls.emplace_back(std::move(args));
  }
  const auto batch = quorvanta({"batch", a.file("calls.json", Value(batch_calls)).string()});
  expect_success(batch);
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = batch.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(batch.out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), calls.size());

  const int statuses[] = {0, 1, 0, 2};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i][0]);
    const auto alone = quorvanta(calls[i]);
    EXPECT_EQ(alone.status, statuses[i]) << alone.err;
    const Value line = parse_json(lines[i]);
    EXPECT_EQ(line.at("status"), alone.status);
    EXPECT_EQ(line.at("out").as_string(), alone.out);
    EXPECT_EQ(line.at("err").as_string(), alone.err);
  }
  EXPECT_EQ(quorvanta(calls[1]).err,
            "quorvanta: error: InvalidInput: untrusted policy authority\n");
  EXPECT_EQ(quorvanta(calls[2]).out, "{\"version\": 1}\n");
}

// export-receipts of a file-format directory is the receipt-log file byte
// for byte, and the chain it writes verifies with verify-receipts.
TEST(QuorvantaCommand, ExportReceiptsOfADirectoryIsItsReceiptLog) {
  qvtest::TempDir dir;
  qvtest::service::init_deployment(dir.path());
  std::string executors;
  {
    ServiceFromDir built = build_service_from_dir(dir.path());
    for (int i = 0; i < 3; ++i) built.service->run(qvtest::service::demo_request());
    executors = to_compact_json(Array{Value(built.service->executor_kid())});
  }
  const std::string log = qvtest::service::slurp(dir / "receipt-log.json");
  const auto r = quorvanta({"export-receipts", "--dir", dir.path().string()});
  expect_success(r);
  EXPECT_EQ(r.out, log);
  const fs::path out = dir / "exported.json";
  expect_success(
      quorvanta({"export-receipts", "--dir", dir.path().string(), "--out", out.string()}));
  EXPECT_EQ(qvtest::service::slurp(out), log);
  write_file(dir / "executors.json", executors);
  const auto v = quorvanta({"verify-receipts", out.string(), (dir / "executors.json").string()});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, "RECEIPT CHAIN VALID (3 receipts)\n");

  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"export-receipts"},
        {"export-receipts", "--dir", "d", "--store-url", "postgresql://h/db"},
        {"export-receipts", "--store-url", "postgresql://h/db", "--executor", "k"},
        {"export-receipts", "--dir", "d", "--executor", "k"}}) {
    const auto u = quorvanta(bad);
    EXPECT_EQ(u.status, 2) << bad.size();
    EXPECT_EQ(u.out, "");
    EXPECT_TRUE(u.err.starts_with("usage: quorvanta export-receipts")) << u.err;
  }
  expect_failure(quorvanta({"export-receipts", "--dir", (dir / "absent").string()}),
                 "NotFound: deployment directory does not exist: " + (dir / "absent").string());
}

}  // namespace
}  // namespace quorvanta
