// Who may call the gate: the access configuration of a deployment
// (TLS files, how clients authenticate, the token table and the access
// rules), and the decision whether one caller may use one route.
//
//   AccessConfig access = load_access_config(given_config, deployment_dir);
//   ...
//   std::optional<std::string> who = access.policy.identity_of_bearer(authorization);
//   if (auto refusal = access.policy.check_route(method, path, who)) ... answer it
//   ... read the body ...
//   if (auto refusal = access.policy.check_agent(method, path, who, find_member(body, "agent")))
//
// Clients authenticate in one of three ways (client_auth): "none" (every
// caller may use every route: the gate's behaviour without these keys),
// "certificate" (TLS client certificates from one CA; the identity is the
// certificate's one URI subject alternative name) or "token" (an
// "Authorization: Bearer <token>" header; the tokens file maps the SHA-256
// of each token to an identity). With authentication on, the access file
// gives each identity its roles:
//
//   route                                  needs
//   GET / and GET /health                  nothing (load balancers)
//   POST /authorize, POST /run             role "agent", and the request's
//                                          agent must be the caller itself
//   POST /verify, POST /receipt            role "executor"
//   GET /receipts, GET /metrics            role "auditor"
//   anything else (OPTIONS, unknown paths) any one role
//
// Tokens are kept only as their SHA-256 digests, compared in constant
// time; no token is ever stored, written into a message or logged.
//
// Thread-safety: everything here is immutable once built; AccessPolicy and
// its parts may be used from any number of threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/core/json.h"
#include "quorvanta/service/tls_context.h"

namespace quorvanta {

enum class ClientAuth { None, Certificate, Token };
// "none", "certificate", "token".
std::string_view client_auth_name(ClientAuth mode);

inline constexpr std::string_view kAgentRole = "agent";
inline constexpr std::string_view kExecutorRole = "executor";
inline constexpr std::string_view kAuditorRole = "auditor";

// A set of roles, as bits.
enum class Role : std::uint8_t { Agent = 1, Executor = 2, Auditor = 4 };
using RoleSet = std::uint8_t;
inline constexpr RoleSet role_bit(Role r) { return static_cast<RoleSet>(r); }
// The role named `name` exactly, or nullopt.
std::optional<Role> role_named(std::string_view name);
std::string_view role_name(Role r);

// The token table: SHA-256 digests of bearer tokens and the identity each
// stands for.
class TokenTable {
 public:
  // From the tokens file's JSON: an object whose member names are the
  // lower-case hexadecimal SHA-256 of a token (64 digits) and whose values
  // are non-blank identity texts. InvalidInput naming `source` and the
  // entry's position (never the entry's name) otherwise.
  TokenTable(const Value& document, std::string_view source);
  // Reads `path` (a regular file that neither group nor others may access)
  // as UTF-8 JSON; the files kit's NotFound / InvalidInput when it cannot
  // be read or is loose, InvalidInput as above for its content.
  static TokenTable from_file(const std::filesystem::path& path);

  // The identity of `token`: its SHA-256 compared with every entry in
  // constant time (the time depends on the table's size only). nullopt for
  // an unknown or empty token.
  std::optional<std::string> identity_of(std::string_view token) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::array<unsigned char, 32> digest;
    std::string identity;
  };
  std::vector<Entry> entries_;
};

// The token of an Authorization header value "Bearer <token>" (scheme in
// any case, one or more blanks, then a token of the characters A-Z a-z 0-9
// - . _ ~ + / and trailing "="), or nullopt when the value has another form.
std::optional<std::string_view> bearer_token(std::string_view authorization);

// One rule of the access file: callers whose identity glob-matches
// `identity` hold `roles`.
struct AccessRule {
  std::string identity;
  RoleSet roles = 0;
};

// The access file's rules, in order; a caller holds the roles of every rule
// that matches it.
class AccessRules {
 public:
  AccessRules() = default;
  // From the access file's JSON: an array of objects with exactly the
  // members "identity" (a non-blank glob) and "roles" (a non-empty array of
  // "agent", "executor", "auditor"). InvalidInput naming `source` and the
  // entry (counted from 1) otherwise.
  AccessRules(const Value& document, std::string_view source);
  // Reads `path` (a regular file) as UTF-8 JSON.
  static AccessRules from_file(const std::filesystem::path& path);

  RoleSet roles_of(std::string_view identity) const;
  const std::vector<AccessRule>& rules() const { return rules_; }

 private:
  std::vector<AccessRule> rules_;
};

// What a route asks of its caller.
struct RouteNeed {
  enum class Kind { Nothing, Role, AnyRole };
  Kind kind = Kind::AnyRole;
  // The role, for Kind::Role.
  Role role = Role::Agent;
  // The request's agent must be the caller (POST /authorize and /run).
  bool acts_for_agent = false;
};
RouteNeed route_need(std::string_view method, std::string_view path);

// A refused call: the status (401 or 403), the error text of the JSON body
// {"error": <error>}, and whether the answer carries the header
// "WWW-Authenticate: Bearer".
struct AccessRefusal {
  int status = 403;
  std::string error;
  bool bearer_challenge = false;
  // {"error": <error>}
  Object to_dict() const;
};

struct AccessPolicyOptions {
  ClientAuth client_auth = ClientAuth::None;
  // Required for ClientAuth::Token.
  std::shared_ptr<const TokenTable> tokens = nullptr;
  // Absent: nobody holds a role.
  std::shared_ptr<const AccessRules> rules = nullptr;
};

class AccessPolicy {
 public:
  AccessPolicy() = default;
  // InvalidInput "token authentication needs a token table" for
  // ClientAuth::Token without tokens.
  explicit AccessPolicy(AccessPolicyOptions options);

  ClientAuth client_auth() const { return client_auth_; }
  // True unless client_auth is "none".
  bool authenticates() const { return client_auth_ != ClientAuth::None; }

  // The caller identified by an Authorization header value (nullopt when
  // the header is absent): the token's identity in token mode; nullopt in
  // the other modes or for a header that is no known bearer token.
  std::optional<std::string> identity_of_bearer(
      std::optional<std::string_view> authorization) const;

  // Whether `identity` (nullopt: an unauthenticated caller) may use the
  // route, before its body is read. nullopt: allowed. Refusals:
  //  * no identity on a route that needs a role: 401 {"error":
  //    "authentication required"} (with the Bearer challenge in token
  //    mode);
  //  * a caller without the route's role: 403 {"error": "client lacks role
  //    '<role>'"}; without any role where any one will do: 403 {"error":
  //    "client has no role"}.
  // With client_auth "none" every call is allowed.
  std::optional<AccessRefusal> check_route(std::string_view method, std::string_view path,
                                           const std::optional<std::string>& identity) const;
  // Once the body is read, for the routes that act for an agent: the
  // request's `agent` member (nullptr when absent) must be a text equal to
  // `identity`, byte for byte; else 403 {"error": "client may not act for
  // agent <the agent's printable form>"}. Other routes, and client_auth
  // "none", allow.
  std::optional<AccessRefusal> check_agent(std::string_view method, std::string_view path,
                                           const std::optional<std::string>& identity,
                                           const Value* agent) const;
  // check_route, then check_agent.
  std::optional<AccessRefusal> check(std::string_view method, std::string_view path,
                                     const std::optional<std::string>& identity,
                                     const Value* agent) const;

 private:
  ClientAuth client_auth_ = ClientAuth::None;
  std::shared_ptr<const TokenTable> tokens_;
  std::shared_ptr<const AccessRules> rules_;
};

// The access configuration of a deployment.
struct AccessConfig {
  // Present when the gate speaks HTTPS.
  std::optional<TlsServerFiles> tls = std::nullopt;
  // Built from `tls` (the files checked and loaded); null without TLS.
  std::shared_ptr<boost::asio::ssl::context> tls_context = nullptr;
  AccessPolicy policy = {};
};

// The access configuration from config.json's own members (`config`, the
// parsed file; absent keys keep the gate open as without them):
// "tls_cert_file", "tls_key_file", "tls_client_ca_file", "client_auth",
// "tokens_file", "access_file" (files taken relative to `deployment_dir`;
// null counts as absent). InvalidInput naming the key or the file for:
//  * an unknown key that starts with "tls_", "client_", "token" or
//    "access";
//  * a file key that is not a non-empty string, a client_auth other than
//    "none", "certificate" and "token";
//  * one of tls_cert_file and tls_key_file without the other;
//  * "certificate" without TLS or without tls_client_ca_file, "token"
//    without tokens_file, authentication without access_file;
//  * a key that has no effect in the configured mode (tls_client_ca_file
//    outside "certificate", tokens_file outside "token", access_file with
//    "none"), so a site never believes a restriction is in force that is
//    not;
//  * a file that cannot be used (make_server_tls_context,
//    TokenTable::from_file, AccessRules::from_file; a missing file is
//    their NotFound).
// The files are read in this order: TLS, tokens, access.
AccessConfig load_access_config(const Object& config, const std::filesystem::path& deployment_dir);

// The start-up warning of a gate on `host` (a name or an IPv4/IPv6
// address) that is reachable from beyond the machine itself: with
// client_auth "none", "[quorvanta] warning: client_auth is \"none\" on
// <host>: any client on the network may act for any agent (set
// client_auth in config.json)"; with tokens over plain HTTP, a line saying
// that tokens travel unencrypted. nullopt for a loopback host ("localhost"
// or a loopback address) or a protected configuration.
std::optional<std::string> network_exposure_warning(std::string_view host,
                                                    const AccessConfig& access);

}  // namespace quorvanta
