// The gate's access configuration, token table and route decisions.
#include "quorvanta/service/access_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/core/testkit/tls.h"

namespace quorvanta {
namespace {

// The two bearer tokens clients present. Only their SHA-256 digests go into tokens.json, and the
// misconfiguration test checks that no error text ever contains kRobotToken.
constexpr std::string_view kRobotToken = "robot-secret-1";
constexpr std::string_view kAuditToken = "audit-secret-2";

// Replaces every occurrence of `from` in a copy of `s`. Each search resumes just past the text
// inserted, so a `to` that contains `from` is not scanned again. Example:
// replace_all("{dir}/x.pem", "{dir}", "/tmp/d") gives "/tmp/d/x.pem".
std::string replace_all(std::string s, std::string_view from, const std::string& to) {
  // Trace with s = "aXa", from "a", to "A": a match at 0 gives "AXa", and the next search starts
  // at 1. A match at 2 gives "AXA", and the search from 3 finds npos, so the loop ends.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// A deployment directory with every file a configuration may name, good
// and bad.
class AccessConfigTest : public ::testing::Test {
 protected:
  // A gate certificate for "localhost" is issued by ca_, and its files are written under the base
  // name "gate". The good configurations below refer to them as gate.crt and gate.key, and the CA
  // certificate doubles as the client CA.
  AccessConfigTest() {
    qvtest::TestCertificate gate = ca_.issue({.dns_names = {"localhost"}, .server = true});
    gate.write(dir_ / "gate");
    ca_.write_certificate(dir_ / "clients-ca.crt");
    // The gate's real key with mode 0644. Only the check that group and others cannot read it can
    // refuse this file.
    write_file(dir_ / "loose.key", gate.private_key_pem, 0644);
    // A well-formed key with owner-only mode that belongs to a different certificate. Only the
    // check that key and certificate match can refuse it.
    write_file(dir_ / "other.key", ca_.issue({}).private_key_pem, 0600);
    // Neither certificate nor key. It is used both as tls_cert_file and as tls_client_ca_file.
    write_file(dir_ / "garbage.pem", "not a certificate\n");
    // A certificate in PEM form, with owner-only mode, used where a private key belongs.
    write_file(dir_ / "cert-as-key.pem", gate.certificate_pem, 0600);
    // The tokens file: digest-named members mapped to identities. urn:audit:desk later matches the
    // "urn:audit:*" rule of access.json.
    const std::string tokens = "{\"" + sha256_hex(kRobotToken) +
                               "\": \"urn:robot:delivery-1\", \"" + sha256_hex(kAuditToken) +
                               "\": \"urn:audit:desk\"}";
    // Mode 0600 is accepted, while the same content at 0640 (group-readable) is refused as loose.
    write_file(dir_ / "tokens.json", tokens, 0600);
    write_file(dir_ / "loose-tokens.json", tokens, 0640);
    // A token written where its digest belongs.
    write_file(dir_ / "raw-tokens.json", "{\"robot-secret-1\": \"urn:robot:delivery-1\"}", 0600);
    // A digest written in upper-case hex. The table accepts only lower-case, so entry 1 is
    // refused.
    write_file(dir_ / "upper-tokens.json",
               "{\"" + replace_all(sha256_hex(kRobotToken), "a", "A") + "\": \"urn:robot:x\"}",
               0600);
    // A valid digest whose identity is only a blank, which fails the non-blank rule.
    write_file(dir_ / "blank-identity-tokens.json", "{\"" + sha256_hex(kRobotToken) + "\": \" \"}",
               0600);
    // Truncated JSON, refused as "not valid JSON" before any entry is looked at.
    write_file(dir_ / "broken-tokens.json", "{\"robot-secret-1\": ", 0600);
    // The good access file. It holds one exact identity with the agent role and one glob giving
    // every "urn:audit:" identity the auditor role.
    write_file(dir_ / "access.json",
               R"([{"identity": "urn:robot:delivery-1", "roles": ["agent"]},
                   {"identity": "urn:audit:*", "roles": ["auditor"]}])");
    // Each of these four files breaks one rule of the access file: an unknown role name, a member
    // other than identity and roles, an empty roles array, and an object where an array is
    // required.
    write_file(dir_ / "bad-role.json", R"([{"identity": "urn:robot:*", "roles": ["admin"]}])");
    write_file(dir_ / "extra-member.json",
               R"([{"identity": "urn:robot:*", "roles": ["agent"], "agent": "x"}])");
    write_file(dir_ / "no-roles.json", R"([{"identity": "urn:robot:*", "roles": []}])");
    write_file(dir_ / "object-access.json", R"({"identity": "urn:robot:*", "roles": ["agent"]})");
    // A directory, used where a regular file is required, for both the TLS and the tokens keys.
    std::filesystem::create_directory(dir_ / "a-directory");
  }

  // The absolute path of a file in the deployment directory. It shows that absolute paths are not
  // joined to deployment_dir.
  std::string path(std::string_view name) const { return (dir_ / name).string(); }
  // Parses the config text, takes it as a JSON object and loads it with relative file names
  // resolved against the temporary directory.
  AccessConfig load(std::string_view config_json) const {
    return load_access_config(parse_json(config_json).as_object(), dir_.path());
  }

  // dir_ is declared before ca_, and both exist before the constructor body writes into the
  // directory.
  qvtest::TempDir dir_;
  qvtest::TestCa ca_;
};

// Each case builds a config object from a member list and expects the exact "<kind>: <message>"
// text, naming the config key or the file path.
TEST_F(AccessConfigTest, MisconfigurationsAreRefusedNamingTheKeyOrFile) {
  const std::string tls = R"("tls_cert_file": "gate.crt", "tls_key_file": "gate.key")";
  // A complete certificate-mode setup without access_file. Adding keys to it produces the "needs"
  // and "no effect" cases.
  const std::string cert_mode =
      tls + R"(, "client_auth": "certificate", "tls_client_ca_file": "clients-ca.crt")";
  const std::string token_mode = R"("client_auth": "token", "tokens_file": "tokens.json")";
  struct Case {
    std::string config;
    std::string expected;  // {dir} stands for the deployment directory
    // Set for messages that end in a reason supplied by the TLS library. Only the text up to the
    // opening parenthesis is compared, because the rest is not fixed here.
    bool prefix_only = false;
  } cases[] = {
      // Unknown keys of the families this unit owns.
      {R"("tls_certificate": "gate.crt")",
       "InvalidInput: config.json has an unknown key: 'tls_certificate'"},
      {R"("client_authentication": "token")",
       "InvalidInput: config.json has an unknown key: 'client_authentication'"},
      {R"("token_file": "tokens.json")",
       "InvalidInput: config.json has an unknown key: 'token_file'"},
      {R"("access": "access.json")", "InvalidInput: config.json has an unknown key: 'access'"},
      // Values of the wrong kind or out of the vocabulary.
      {R"("client_auth": "tokens")",
       "InvalidInput: config.json client_auth must be \"none\", \"certificate\" or \"token\", "
       "not 'tokens'"},
      {R"("client_auth": "Token")",
       "InvalidInput: config.json client_auth must be \"none\", \"certificate\" or \"token\", "
       "not 'Token'"},
      {R"("client_auth": true)",
       "InvalidInput: config.json client_auth must be \"none\", \"certificate\" or \"token\", "
       "not True"},
      {R"("tls_cert_file": " ", "tls_key_file": "gate.key")",
       "InvalidInput: config.json tls_cert_file must be a non-empty string"},
      {R"("tls_cert_file": "gate.crt", "tls_key_file": 7)",
       "InvalidInput: config.json tls_key_file must be a non-empty string"},
      // Keys that need each other.
      {R"("tls_cert_file": "gate.crt")",
       "InvalidInput: config.json tls_cert_file needs tls_key_file"},
      {R"("tls_key_file": "gate.key")",
       "InvalidInput: config.json tls_key_file needs tls_cert_file"},
      {R"("client_auth": "certificate", "tls_client_ca_file": "clients-ca.crt",
          "access_file": "access.json")",
       "InvalidInput: config.json client_auth \"certificate\" needs TLS: set tls_cert_file and "
       "tls_key_file"},
      {tls + R"(, "client_auth": "certificate", "access_file": "access.json")",
       "InvalidInput: config.json client_auth \"certificate\" needs tls_client_ca_file"},
      {R"("client_auth": "token", "access_file": "access.json")",
       "InvalidInput: config.json client_auth \"token\" needs tokens_file"},
      {cert_mode,
       "InvalidInput: config.json client_auth \"certificate\" needs access_file (the "
       "roles of each client)"},
      {token_mode,
       "InvalidInput: config.json client_auth \"token\" needs access_file (the roles of each "
       "client)"},
      // Keys that would have no effect in the mode configured.
      {tls + R"(, "tls_client_ca_file": "clients-ca.crt")",
       "InvalidInput: config.json tls_client_ca_file is used only with client_auth "
       "\"certificate\", not \"none\""},
      {R"("tokens_file": "tokens.json")",
       "InvalidInput: config.json tokens_file is used only with client_auth \"token\", not "
       "\"none\""},
      {cert_mode + R"(, "tokens_file": "tokens.json", "access_file": "access.json")",
       "InvalidInput: config.json tokens_file is used only with client_auth \"token\", not "
       "\"certificate\""},
      {R"("access_file": "access.json")",
       "InvalidInput: config.json access_file is used only with client_auth \"certificate\" or "
       "\"token\""},
      // Files that cannot be used.
      {R"("tls_cert_file": "absent.crt", "tls_key_file": "gate.key")",
       "NotFound: cannot read {dir}/absent.crt: No such file or directory"},
      {R"("tls_cert_file": "garbage.pem", "tls_key_file": "gate.key")",
       "InvalidInput: tls_cert_file holds no usable PEM certificate: {dir}/garbage.pem (", true},
      {R"("tls_cert_file": "a-directory", "tls_key_file": "gate.key")",
       "InvalidInput: tls_cert_file is not a regular file: {dir}/a-directory"},
      {R"("tls_cert_file": "gate.crt", "tls_key_file": "loose.key")",
       "InvalidInput: tls_key_file may be accessed by group or others (mode 0644); restrict it "
       "to its owner with: chmod 600 {dir}/loose.key"},
      {R"("tls_cert_file": "gate.crt", "tls_key_file": "other.key")",
       "InvalidInput: tls_key_file {dir}/other.key does not belong to the certificate in "
       "tls_cert_file {dir}/gate.crt"},
      {R"("tls_cert_file": "gate.crt", "tls_key_file": "cert-as-key.pem")",
       "InvalidInput: tls_key_file holds no usable unencrypted PEM private key: "
       "{dir}/cert-as-key.pem"},
      {tls + R"(, "client_auth": "certificate", "tls_client_ca_file": "garbage.pem",
                 "access_file": "access.json")",
       "InvalidInput: tls_client_ca_file holds no usable PEM certificate: {dir}/garbage.pem (",
       true},
      {R"("client_auth": "token", "tokens_file": "loose-tokens.json", "access_file": "access.json")",
       "InvalidInput: tokens_file may be accessed by group or others (mode 0640); restrict it to "
       "its owner with: chmod 600 {dir}/loose-tokens.json"},
      {R"("client_auth": "token", "tokens_file": "a-directory", "access_file": "access.json")",
       "InvalidInput: tokens_file is not a regular file: {dir}/a-directory"},
      {R"("client_auth": "token", "tokens_file": "absent.json", "access_file": "access.json")",
       "NotFound: cannot read {dir}/absent.json: No such file or directory"},
      {R"("client_auth": "token", "tokens_file": "raw-tokens.json", "access_file": "access.json")",
       "InvalidInput: tokens_file {dir}/raw-tokens.json: the name of entry 1 is not a lower-case "
       "hexadecimal SHA-256 digest (64 digits)"},
      {R"("client_auth": "token", "tokens_file": "upper-tokens.json", "access_file": "access.json")",
       "InvalidInput: tokens_file {dir}/upper-tokens.json: the name of entry 1 is not a "
       "lower-case hexadecimal SHA-256 digest (64 digits)"},
      {R"("client_auth": "token", "tokens_file": "blank-identity-tokens.json",
          "access_file": "access.json")",
       "InvalidInput: tokens_file {dir}/blank-identity-tokens.json: the identity of entry 1 must "
       "be a non-empty string"},
      {R"("client_auth": "token", "tokens_file": "broken-tokens.json",
          "access_file": "access.json")",
       "InvalidInput: tokens_file is not valid JSON: {dir}/broken-tokens.json"},
      {token_mode + R"(, "access_file": "absent.json")",
       "NotFound: cannot read {dir}/absent.json: No such file or directory"},
      {token_mode + R"(, "access_file": "bad-role.json")",
       "InvalidInput: access_file {dir}/bad-role.json: entry 1 has an unknown role 'admin' "
       "(roles: agent, executor, auditor)"},
      {token_mode + R"(, "access_file": "extra-member.json")",
       "InvalidInput: access_file {dir}/extra-member.json: entry 1 has unknown members: agent"},
      {token_mode + R"(, "access_file": "no-roles.json")",
       "InvalidInput: access_file {dir}/no-roles.json: entry 1 roles must be a non-empty array "
       "of strings"},
      {token_mode + R"(, "access_file": "object-access.json")",
       "InvalidInput: access_file {dir}/object-access.json must be a JSON array of "
       "{\"identity\": ..., \"roles\": [...]}"},
  };
  // SCOPED_TRACE labels any failure with the config under test. The {dir} placeholder becomes the
  // real temporary path, because file errors name absolute paths.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const std::string expected = replace_all(c.expected, "{dir}", dir_.path().string());
    // qvtest::written gives the text that the load call's failure produced, so it can be compared
    // whole.
    const std::string got = qvtest::written([&] { load("{" + c.config + "}"); });
    if (c.prefix_only) {
      EXPECT_TRUE(got.starts_with(expected)) << got;
    } else {
      EXPECT_EQ(got, expected);
    }
    // No message ever carries a token.
    EXPECT_EQ(got.find(kRobotToken), std::string::npos) << got;
  }
}

// Three configs that leave the gate open: no keys at all, only keys outside this unit's families
// with client_auth null, and an explicit "none". "replay_store_tls_ca_file" does not start with
// "tls_", so it is not refused as unknown.
TEST_F(AccessConfigTest, WithoutTheKeysTheGateStaysOpenAndOtherKeysAreNotOurs) {
  for (std::string_view config :
       {R"({})", R"({"host": "0.0.0.0", "replay_store_tls_ca_file": "x", "client_auth": null})",
        R"({"client_auth": "none"})"}) {
    AccessConfig access = load(config);
    EXPECT_EQ(access.tls, std::nullopt);
    EXPECT_EQ(access.tls_context, nullptr);
    EXPECT_FALSE(access.policy.authenticates());
    // Open mode lets POST /authorize through with no identity and no agent, which in an
    // authenticating mode would be a 401.
    EXPECT_EQ(access.policy.check("POST", "/authorize", std::nullopt, nullptr), std::nullopt);
  }
}

// Certificate mode with TLS. The key is given as an absolute path and the other files relative to
// the deployment directory.
TEST_F(AccessConfigTest, GoodConfigurationsLoadTheirFiles) {
  AccessConfig cert = load(R"({"tls_cert_file": "gate.crt", "tls_key_file": ")" + path("gate.key") +
                           R"(", "client_auth": "certificate", "tls_client_ca_file":
                           "clients-ca.crt", "access_file": "access.json"})");
  ASSERT_TRUE(cert.tls.has_value());
  EXPECT_EQ(cert.tls->certificate_file, dir_ / "gate.crt");
  // An absolute path stays as it is.
  EXPECT_EQ(cert.tls->private_key_file, dir_ / "gate.key");
  EXPECT_EQ(cert.tls->client_ca_file, dir_ / "clients-ca.crt");
  EXPECT_NE(cert.tls_context, nullptr);
  EXPECT_EQ(cert.policy.client_auth(), ClientAuth::Certificate);
  // urn:audit:desk gets the auditor role through the "urn:audit:*" glob, so GET /receipts is
  // allowed.
  EXPECT_EQ(cert.policy.check_route("GET", "/receipts", "urn:audit:desk"), std::nullopt);

  // Token mode without TLS is accepted at load time, so tls_context stays null. The risk is
  // reported only by network_exposure_warning.
  AccessConfig token = load(
      R"({"client_auth": "token", "tokens_file": "tokens.json", "access_file": "access.json"})");
  EXPECT_EQ(token.tls_context, nullptr);
  std::string header = "Bearer " + std::string(kAuditToken);
  // The header carries the token itself. The policy hashes it and finds the audit identity.
  EXPECT_EQ(token.policy.identity_of_bearer(header), "urn:audit:desk");
}

// The table is built straight from JSON, without a file, so no mode check applies. The cases check
// that only the exact token bytes match.
TEST(TokenTableTest, OnlyTheRightTokenIdentifiesItsClient) {
  TokenTable table(parse_json("{\"" + sha256_hex(kRobotToken) + "\": \"urn:robot:delivery-1\", \"" +
                              sha256_hex(kAuditToken) + "\": \"urn:audit:desk\"}"),
                   "tokens");
  struct Case {
    std::string token;
    std::optional<std::string> identity;
  } cases[] = {
      {std::string(kRobotToken), "urn:robot:delivery-1"},
      {std::string(kAuditToken), "urn:audit:desk"},
      {"robot-secret-2", std::nullopt},
      {"robot-secret-1 ", std::nullopt},
      {"ROBOT-SECRET-1", std::nullopt},
      // The digest itself is no token.
      {sha256_hex(kRobotToken), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(table.identity_of(c.token), c.identity) << c.token;

  // Token mode with no access rules. identity_of_bearer needs only the token table, because roles
  // matter only in check_route.
  AccessPolicy policy(
      {.client_auth = ClientAuth::Token, .tokens = std::make_shared<const TokenTable>(table)});
  // The scheme may be in any case and followed by several spaces. A missing blank, another scheme,
  // an empty token, a second word or a trailing tab all fail bearer_token and give nullopt.
  struct HeaderCase {
    std::optional<std::string> header;
    std::optional<std::string> identity;
  } headers[] = {
      {"Bearer robot-secret-1", "urn:robot:delivery-1"},
      {"bearer robot-secret-1", "urn:robot:delivery-1"},
      {"BEARER   robot-secret-1", "urn:robot:delivery-1"},
      {std::nullopt, std::nullopt},
      {"Bearer robot-secret-2", std::nullopt},
      {"robot-secret-1", std::nullopt},
      {"Basic robot-secret-1", std::nullopt},
      {"Bearerrobot-secret-1", std::nullopt},
      {"Bearer ", std::nullopt},
      {"Bearer robot-secret-1 extra", std::nullopt},
      {"Bearer robot-secret-1\t", std::nullopt},
  };
  for (const HeaderCase& h : headers)
    EXPECT_EQ(policy.identity_of_bearer(h.header), h.identity) << h.header.value_or("(absent)");
  // Certificate mode never takes a bearer token.
  AccessPolicy cert({.client_auth = ClientAuth::Certificate});
  EXPECT_EQ(cert.identity_of_bearer("Bearer robot-secret-1"), std::nullopt);
}

TEST(BearerTokenTest, TokenCharactersAndPadding) {
  // All the permitted token characters, followed by two padding signs.
  EXPECT_EQ(bearer_token("Bearer aZ09-._~+/=="), "aZ09-._~+/==");
  // '=' is allowed only at the end, and never as the whole token. A non-ASCII character is outside
  // the permitted set.
  EXPECT_EQ(bearer_token("Bearer a=b"), std::nullopt);
  EXPECT_EQ(bearer_token("Bearer ="), std::nullopt);
  EXPECT_EQ(bearer_token("Bearer é"), std::nullopt);
}

// urn:ops:all matches two rules, so it holds the union of agent, executor and auditor. The
// executor glob covers every "urn:executor:" identity.
TEST(AccessPolicyTest, EachRouteAsksForItsRoleAndAgentsActOnlyForThemselves) {
  auto rules = std::make_shared<const AccessRules>(parse_json(R"([
      {"identity": "urn:robot:delivery-1", "roles": ["agent"]},
      {"identity": "urn:executor:*", "roles": ["executor"]},
      {"identity": "urn:audit:desk", "roles": ["auditor"]},
      {"identity": "urn:ops:all", "roles": ["agent", "executor"]},
      {"identity": "urn:ops:all", "roles": ["auditor"]}
  ])"),
                                                   "access");
  // Agent values for check_agent. A padded string, a glob or a number must not pass as the
  // caller's own identity, because only a byte-equal text does.
  const Value self("urn:robot:delivery-1");
  const Value other("urn:robot:other");
  const Value ops("urn:ops:all");
  const Value number(5);
  const Value padded("urn:robot:delivery-1 ");
  const Value glob("urn:robot:*");
  constexpr std::string_view kAllowed = "allowed";
  struct Case {
    std::string_view method, path;
    std::optional<std::string> identity;
    const Value* agent;
    // The expected text is "allowed" or "<status> <error>". A non-text agent such as 5, or an
    // absent one printed as None, appears in its printable form.
    std::string_view expected;  // "allowed" or "<status> <error>"
  } cases[] = {
      // Load balancers need nothing.
      {"GET", "/health", std::nullopt, nullptr, kAllowed},
      {"GET", "/", std::nullopt, nullptr, kAllowed},
      {"GET", "/health", "urn:nobody", nullptr, kAllowed},
      // Everything else needs an identity.
      {"POST", "/authorize", std::nullopt, &self, "401 authentication required"},
      {"POST", "/verify", std::nullopt, nullptr, "401 authentication required"},
      {"GET", "/receipts", std::nullopt, nullptr, "401 authentication required"},
      {"GET", "/metrics", std::nullopt, nullptr, "401 authentication required"},
      {"OPTIONS", "/authorize", std::nullopt, nullptr, "401 authentication required"},
      {"GET", "/health/", std::nullopt, nullptr, "401 authentication required"},
      {"POST", "/health", std::nullopt, nullptr, "401 authentication required"},
      // The agent role, for the caller itself only.
      {"POST", "/authorize", "urn:robot:delivery-1", &self, kAllowed},
      {"POST", "/run", "urn:robot:delivery-1", &self, kAllowed},
      {"POST", "/authorize", "urn:robot:delivery-1", &other,
       "403 client may not act for agent 'urn:robot:other'"},
      {"POST", "/run", "urn:robot:delivery-1", &other,
       "403 client may not act for agent 'urn:robot:other'"},
      {"POST", "/authorize", "urn:robot:delivery-1", &padded,
       "403 client may not act for agent 'urn:robot:delivery-1 '"},
      {"POST", "/authorize", "urn:robot:delivery-1", &glob,
       "403 client may not act for agent 'urn:robot:*'"},
      {"POST", "/authorize", "urn:robot:delivery-1", nullptr,
       "403 client may not act for agent None"},
      {"POST", "/authorize", "urn:robot:delivery-1", &number, "403 client may not act for agent 5"},
      {"POST", "/authorize", "urn:ops:all", &self,
       "403 client may not act for agent 'urn:robot:delivery-1'"},
      {"POST", "/authorize", "urn:ops:all", &ops, kAllowed},
      // Roles are per route.
      {"POST", "/receipt", "urn:robot:delivery-1", nullptr, "403 client lacks role 'executor'"},
      {"POST", "/verify", "urn:robot:delivery-1", nullptr, "403 client lacks role 'executor'"},
      {"GET", "/receipts", "urn:robot:delivery-1", nullptr, "403 client lacks role 'auditor'"},
      {"POST", "/verify", "urn:executor:arm-2", nullptr, kAllowed},
      {"POST", "/receipt", "urn:executor:arm-2", nullptr, kAllowed},
      {"POST", "/authorize", "urn:executor:arm-2", &self, "403 client lacks role 'agent'"},
      {"POST", "/run", "urn:executor:arm-2", nullptr, "403 client lacks role 'agent'"},
      {"GET", "/metrics", "urn:executor:arm-2", nullptr, "403 client lacks role 'auditor'"},
      {"GET", "/receipts", "urn:audit:desk", nullptr, kAllowed},
      {"GET", "/metrics", "urn:audit:desk", nullptr, kAllowed},
      {"POST", "/receipt", "urn:audit:desk", nullptr, "403 client lacks role 'executor'"},
      {"GET", "/receipts", "urn:ops:all", nullptr, kAllowed},
      {"POST", "/verify", "urn:ops:all", nullptr, kAllowed},
      // Globs are case-sensitive and match whole identities.
      {"POST", "/verify", "URN:executor:arm-2", nullptr, "403 client lacks role 'executor'"},
      {"POST", "/verify", "urn:executor", nullptr, "403 client lacks role 'executor'"},
      {"GET", "/receipts", "urn:audit:desk:2", nullptr, "403 client lacks role 'auditor'"},
      // Other routes: any one role will do.
      {"OPTIONS", "/authorize", "urn:robot:delivery-1", nullptr, kAllowed},
      {"GET", "/unknown", "urn:audit:desk", nullptr, kAllowed},
      {"GET", "/unknown", "urn:nobody", nullptr, "403 client has no role"},
      {"OPTIONS", "/", "urn:nobody", nullptr, "403 client has no role"},
      {"GET", "/receipts", "urn:nobody", nullptr, "403 client lacks role 'auditor'"},
  };
  // The same cases run in both authenticating modes. Token mode is refused without a token table,
  // so an empty table is given.
  for (ClientAuth mode : {ClientAuth::Certificate, ClientAuth::Token}) {
    AccessPolicyOptions options{.client_auth = mode, .rules = rules};
    if (mode == ClientAuth::Token)
      options.tokens = std::make_shared<const TokenTable>(parse_json("{}"), "tokens");
    AccessPolicy policy(std::move(options));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path) + " as " +
                   c.identity.value_or("(nobody)") + " in mode " +
                   std::string(client_auth_name(mode)));
      // check runs check_route and then check_agent. A role refusal therefore appears before the
      // agent is looked at, as for the executor on /authorize.
      auto refusal = policy.check(c.method, c.path, c.identity, c.agent);
      const std::string got =
          refusal ? std::to_string(refusal->status) + " " + refusal->error : std::string(kAllowed);
      EXPECT_EQ(got, c.expected);
      if (refusal) {
        // The refusal body must be exactly {"error": <error>}.
        EXPECT_EQ(to_compact_json(refusal->to_dict()),
                  to_compact_json(Value(Object{{"error", refusal->error}})));
        // The Bearer challenge goes with a 401 of token mode only.
        EXPECT_EQ(refusal->bearer_challenge, refusal->status == 401 && mode == ClientAuth::Token);
      }
    }
  }

  // The role check comes before the body is read; the agent check after.
  AccessPolicy policy({.client_auth = ClientAuth::Certificate, .rules = rules});
  // The route check passes for the agent role, whatever agent the body will name. The agent check
  // then refuses the mismatched agent.
  EXPECT_EQ(policy.check_route("POST", "/authorize", "urn:robot:delivery-1"), std::nullopt);
  EXPECT_TRUE(policy.check_agent("POST", "/authorize", "urn:robot:delivery-1", &other).has_value());
  // /verify does not act for an agent, so check_agent lets any agent value through.
  EXPECT_EQ(policy.check_agent("POST", "/verify", "urn:executor:arm-2", &other), std::nullopt);

  // Without authentication every call passes, whatever its agent.
  AccessPolicy open;
  // A default-constructed policy authenticates nobody, so even cases that name identities and odd
  // agents all pass.
  for (const Case& c : cases)
    EXPECT_EQ(open.check(c.method, c.path, c.identity, c.agent), std::nullopt);
}

// Three configurations: open (client_auth none, no TLS), token mode over plain HTTP, and
// certificate mode. The token table is empty because only the mode matters here.
TEST(NetworkExposureWarningTest, OnlyReachableUnprotectedGatesWarn) {
  AccessConfig open;
  AccessConfig tokens_plain{.policy = AccessPolicy({.client_auth = ClientAuth::Token,
                                                    .tokens = std::make_shared<const TokenTable>(
                                                        parse_json("{}"), "t")})};
  // Certificate mode is built without TLS files. The warning looks only at the policy's mode and
  // at whether TLS is set.
  AccessConfig certificates{.policy = AccessPolicy({.client_auth = ClientAuth::Certificate})};
  const std::string none_warning =
      "[quorvanta] warning: client_auth is \"none\" on {host}: any client on the network may act "
      "for any agent (set client_auth in config.json)";
  // Loopback hosts, including any 127.x address, "localhost" and "::1", never warn. Other hosts
  // warn about an open gate or about tokens sent without TLS, and certificate mode is quiet.
  struct Case {
    std::string host;
    const AccessConfig* access;
    std::optional<std::string> expected;
  } cases[] = {
      {"127.0.0.1", &open, std::nullopt},
      {"127.0.0.2", &open, std::nullopt},
      {"localhost", &open, std::nullopt},
      {"::1", &open, std::nullopt},
      {"0.0.0.0", &open, replace_all(none_warning, "{host}", "0.0.0.0")},
      {"192.168.1.20", &open, replace_all(none_warning, "{host}", "192.168.1.20")},
      {"gate.example", &open, replace_all(none_warning, "{host}", "gate.example")},
      {"0.0.0.0", &certificates, std::nullopt},
      {"127.0.0.1", &tokens_plain, std::nullopt},
      {"0.0.0.0", &tokens_plain,
       "[quorvanta] warning: bearer tokens travel unencrypted to 0.0.0.0: anyone on the network "
       "path may read and reuse them (set tls_cert_file and tls_key_file in config.json)"},
  };
  // The host is streamed so that a failing case names the host it tested.
  for (const Case& c : cases)
    EXPECT_EQ(network_exposure_warning(c.host, *c.access), c.expected) << c.host;
}

}  // namespace
}  // namespace quorvanta
