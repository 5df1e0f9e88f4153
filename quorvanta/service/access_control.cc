/*
 * Turns the access part of config.json into a server TLS setup and an AccessPolicy that authorises
 * each request. Bearer tokens are looked up by SHA-256 digest in a token table, and identities are
 * mapped to role bits by glob rules in an access file. For each request, check runs the route's
 * role requirement first and then, on agent-acting routes, the rule that the client names itself
 * as the agent. load_access_config validates every cross-key dependency before reading any
 * referenced file. network_exposure_warning reports risky combinations of host and mode.
 */
#include "quorvanta/service/access_control.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "quorvanta/core/document.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/text.h"

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

// Every key this loader accepts. Any config key that starts with one of kKeyPrefixes must appear
// here.
constexpr std::string_view kKnownKeys[] = {"tls_cert_file", "tls_key_file", "tls_client_ca_file",
                                           "client_auth",   "tokens_file",  "access_file"};
// Keys with none of these prefixes are skipped by the loader. A key such as "token_ttl" or
// "accessible" has a prefix, so it is rejected as unknown.
constexpr std::string_view kKeyPrefixes[] = {"tls_", "client_", "token", "access"};

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  unsigned int n = 0;
  // EVP_Digest is given no engine. A failure, or a length other than 32, throws instead of
  // returning a partly filled digest.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 ||
      n != out.size())
    throw std::runtime_error("SHA-256 failed");
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Only lower-case letters count as digits, so a table name written in upper-case hexadecimal is
  // refused.
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The 32 bytes of 64 lower-case hexadecimal digits.
std::optional<std::array<unsigned char, 32>> digest_from_hex(std::string_view hex) {
  // The length check comes first, so the highest index read, 2*31 + 1 = 63, is always in range.
  if (hex.size() != 64) return std::nullopt;
  std::array<unsigned char, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit(hex[2 * i]);
    int lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example, "a7" gives 10 * 16 + 7 = 167.
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return out;
}

// These are the characters allowed in a bearer token before any trailing '=' padding.
bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

// Folds only ASCII A–Z; every other byte must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// bearer_challenge is set only by the 401 refusal in token mode.
AccessRefusal refusal(int status, std::string error, bool challenge = false) {
  return AccessRefusal{.status = status, .error = std::move(error), .bearer_challenge = challenge};
}

}  // namespace

std::string_view client_auth_name(ClientAuth mode) {
  switch (mode) {
    case ClientAuth::None:
      return "none";
    case ClientAuth::Certificate:
      return "certificate";
    case ClientAuth::Token:
      return "token";
  }
  // Reached only for a value outside the three enumerators.
  return "none";
}

// Exact, case-sensitive comparison against the three role names.
std::optional<Role> role_named(std::string_view name) {
  if (name == kAgentRole) return Role::Agent;
  if (name == kExecutorRole) return Role::Executor;
  if (name == kAuditorRole) return Role::Auditor;
  return std::nullopt;
}

std::string_view role_name(Role r) {
  switch (r) {
    case Role::Agent:
      return kAgentRole;
    case Role::Executor:
      return kExecutorRole;
    case Role::Auditor:
      return kAuditorRole;
  }
  return kAgentRole;
}

// ---- Tokens ----------------------------------------------------------------

TokenTable::TokenTable(const Value& document, std::string_view source) {
  const std::string where(source);
  if (!document.is_object())
    throw InvalidInput(where +
                       " must be a JSON object mapping the SHA-256 (hex) of each token to an "
                       "identity");
  std::size_t position = 0;
  for (const auto& m : document.get_object()) {
    // position counts entries from 1 in iteration order and identifies an entry in messages
    // without quoting its name.
    ++position;
    // The member's name is never echoed: a site that wrote a token itself
    // instead of its digest must not find it in a log.
    auto digest = digest_from_hex(text_view(m.key()));
    if (!digest)
      throw InvalidInput(where + ": the name of entry " + std::to_string(position) +
                         " is not a lower-case hexadecimal SHA-256 digest (64 digits)");
    if (!doc::is_non_blank_text(&m.value()))
      throw InvalidInput(where + ": the identity of entry " + std::to_string(position) +
                         " must be a non-empty string");
    // Repeated digests are not refused. identity_of then returns the identity of the last matching
    // entry.
    entries_.push_back(Entry{*digest, std::string(m.value().get_string())});
  }
}

TokenTable TokenTable::from_file(const fs::path& path) {
  std::string text = read_regular_file(path, "tokens_file", {.owner_only = true});
  if (!is_valid_utf8(text)) throw InvalidInput("tokens_file is not valid UTF-8: " + path.string());
  Value document;
  bool parsed = true;
  try {
    document = parse_json(text);
  } catch (const InvalidInput&) {
    parsed = false;
  }
  // The raw text is wiped before either error path can throw. That is why the parse result is kept
  // in a flag instead of throwing inside the catch.
  OPENSSL_cleanse(text.data(), text.size());
  // The parser's description may quote the file's text: not repeated.
  if (!parsed) throw InvalidInput("tokens_file is not valid JSON: " + path.string());
  return TokenTable(document, "tokens_file " + path.string());
}

std::optional<std::string> TokenTable::identity_of(std::string_view token) const {
  // An empty token never matches, and no digest is computed for it.
  if (token.empty()) return std::nullopt;
  const std::array<unsigned char, 32> presented = sha256(token);
  // Every entry is compared, whichever matches.
  const Entry* found = nullptr;
  for (const Entry& e : entries_) {
    // CRYPTO_memcmp takes the same time whatever the bytes, and the result is folded in without
    // branching on it.
    const bool same = CRYPTO_memcmp(e.digest.data(), presented.data(), presented.size()) == 0;
    found = same ? &e : found;
  }
  if (found == nullptr) return std::nullopt;
  return found->identity;
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer";
  // The scheme match ignores case, and at least one byte must follow it. "Bearer" alone and
  // "bearer" both return nullopt.
  if (authorization.size() <= kScheme.size() ||
      !ascii_iequals(authorization.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  std::string_view rest = authorization.substr(kScheme.size());
  std::size_t blanks = rest.find_first_not_of(' ');
  // One or more spaces must separate the scheme from the token. "Bearerabc" gives blanks == 0, and
  // "Bearer   " gives npos; both are refused.
  if (blanks == 0 || blanks == std::string_view::npos) return std::nullopt;
  std::string_view token = rest.substr(blanks);
  std::size_t i = 0;
  while (i < token.size() && token_char(token[i])) ++i;
  // The token needs at least one token character before any padding, so "Bearer ==" is refused.
  if (i == 0) return std::nullopt;
  while (i < token.size() && token[i] == '=') ++i;
  // Only '=' may follow the token characters, up to the end. "Bearer abc==" is accepted; "Bearer
  // a=b" and a trailing space are refused.
  if (i != token.size()) return std::nullopt;
  return token;
}

// ---- Access rules ------------------------------------------------------------

AccessRules::AccessRules(const Value& document, std::string_view source) {
  const std::string where(source);
  if (!document.is_array())
    throw InvalidInput(where + " must be a JSON array of {\"identity\": ..., \"roles\": [...]}");
  std::size_t position = 0;
  for (const Value& entry : document.get_array()) {
    const std::string at = where + ": entry " + std::to_string(++position);
    if (!entry.is_object()) throw InvalidInput(at + " must be an object");
    const Object& o = entry.get_object();
    // Unknown members are reported before missing ones.
    doc::refuse_unknown_members(o, {"identity", "roles"}, at + " has unknown members: ");
    doc::require_members<InvalidInput>(o, {"identity", "roles"}, at + " lacks ");
    std::string identity(doc::require_text(o, "identity", doc::TextRule::NonBlank,
                                           at + " identity must be a non-empty string"));
    auto names =
        doc::require_text_list(o, "roles", {.elements = doc::TextRule::Any, .non_empty = true},
                               at + " roles must be a non-empty array of strings");
    // RoleSet is a bit set. Naming a role twice sets the same bit twice, which changes nothing.
    RoleSet roles = 0;
    for (const std::string& name : names) {
      auto role = role_named(name);
      if (!role)
        throw InvalidInput(at + " has an unknown role " + printable(name) +
                           " (roles: agent, executor, auditor)");
      roles |= role_bit(*role);
    }
    // Rules are kept in file order, but roles_of ORs every match, so order does not affect the
    // result.
    rules_.push_back(AccessRule{std::move(identity), roles});
  }
}

AccessRules AccessRules::from_file(const fs::path& path) {
  const std::string text = read_regular_file(path, "access_file");
  if (!is_valid_utf8(text)) throw InvalidInput("access_file is not valid UTF-8: " + path.string());
  Value document;
  try {
    document = parse_json(text);
  } catch (const InvalidInput& e) {
    // Unlike tokens_file, the parser's own description is appended to this message.
    throw InvalidInput("access_file is not valid JSON: " + path.string() + ": " + e.what());
  }
  return AccessRules(document, "access_file " + path.string());
}

RoleSet AccessRules::roles_of(std::string_view identity) const {
  RoleSet roles = 0;
  for (const AccessRule& r : rules_) {
    // Every rule whose identity glob matches contributes its roles. For example, "*" → auditor
    // plus "bot-1" → agent gives "bot-1" both roles.
    if (glob_match(r.identity, identity)) roles |= r.roles;
  }
  return roles;
}

// ---- Route decisions -----------------------------------------------------------

RouteNeed route_need(std::string_view method, std::string_view path) {
  using Kind = RouteNeed::Kind;
  // Method and path are compared exactly. Any route not listed, including unknown paths, needs
  // only some role.
  if (method == "GET" && (path == "/" || path == "/health")) return {.kind = Kind::Nothing};
  // Only these two routes set acts_for_agent, so check_agent constrains nothing else.
  if (method == "POST" && (path == "/authorize" || path == "/run"))
    return {.kind = Kind::Role, .role = Role::Agent, .acts_for_agent = true};
  if (method == "POST" && (path == "/verify" || path == "/receipt"))
    return {.kind = Kind::Role, .role = Role::Executor};
  if (method == "GET" && (path == "/receipts" || path == "/metrics"))
    return {.kind = Kind::Role, .role = Role::Auditor};
  return {.kind = Kind::AnyRole};
}

Object AccessRefusal::to_dict() const {
  Object o;
  // Only the message is serialised; status and the challenge flag are left to the caller.
  o["error"] = error;
  return o;
}

AccessPolicy::AccessPolicy(AccessPolicyOptions options)
    : client_auth_(options.client_auth),
      tokens_(std::move(options.tokens)),
      rules_(std::move(options.rules)) {
  // Only token mode demands a table here. The other configuration requirements are enforced by
  // load_access_config.
  if (client_auth_ == ClientAuth::Token && !tokens_)
    throw InvalidInput("token authentication needs a token table");
}

std::optional<std::string> AccessPolicy::identity_of_bearer(
    std::optional<std::string_view> authorization) const {
  // Bearer identities exist only in token mode. In other modes a header is ignored and nullopt
  // returned.
  if (client_auth_ != ClientAuth::Token || !authorization) return std::nullopt;
  auto token = bearer_token(*authorization);
  if (!token) return std::nullopt;
  // tokens_ is non-null here because the constructor refuses token mode without a table.
  return tokens_->identity_of(*token);
}

std::optional<AccessRefusal> AccessPolicy::check_route(
    std::string_view method, std::string_view path,
    const std::optional<std::string>& identity) const {
  // When the policy does not authenticate, every route passes without any identity.
  if (!authenticates()) return std::nullopt;
  const RouteNeed need = route_need(method, path);
  if (need.kind == RouteNeed::Kind::Nothing) return std::nullopt;
  // A missing identity gets 401 before roles are considered. The challenge flag is set only in
  // token mode.
  if (!identity) return refusal(401, "authentication required", client_auth_ == ClientAuth::Token);
  // Without rules every identity holds no role, so every route that needs a role is refused.
  const RoleSet held = rules_ ? rules_->roles_of(*identity) : 0;
  if (need.kind == RouteNeed::Kind::AnyRole) {
    if (held == 0) return refusal(403, "client has no role");
    return std::nullopt;
  }
  // For example, an auditor-only client on POST /run lacks the agent bit and gets 403 naming that
  // role.
  if ((held & role_bit(need.role)) == 0)
    return refusal(403, "client lacks role " + single_quoted(role_name(need.role)));
  return std::nullopt;
}

std::optional<AccessRefusal> AccessPolicy::check_agent(std::string_view method,
                                                       std::string_view path,
                                                       const std::optional<std::string>& identity,
                                                       const Value* agent) const {
  if (!authenticates() || !route_need(method, path).acts_for_agent) return std::nullopt;
  // Passes only when the agent value is a string exactly equal to the identity. A missing
  // identity, a missing agent or a non-string agent all fall through to the refusal.
  if (identity && agent != nullptr && agent->is_string() && text_view(*agent) == *identity)
    return std::nullopt;
  const std::string shown = agent == nullptr ? std::string(kPrintableNone) : printable(*agent);
  return refusal(403, "client may not act for agent " + shown);
}

std::optional<AccessRefusal> AccessPolicy::check(std::string_view method, std::string_view path,
                                                 const std::optional<std::string>& identity,
                                                 const Value* agent) const {
  // Route refusals take precedence, so an unauthenticated request gets 401 rather than the agent
  // 403.
  if (auto r = check_route(method, path, identity)) return r;
  return check_agent(method, path, identity, agent);
}

// ---- Configuration ---------------------------------------------------------------

AccessConfig load_access_config(const Object& config, const fs::path& deployment_dir) {
  for (const auto& m : config) {
    const std::string_view key = text_view(m.key());
    bool ours = false;
    // A key belongs to this loader if it starts with any listed prefix. Only those keys must be
    // exact known names.
    for (std::string_view p : kKeyPrefixes) ours = ours || key.starts_with(p);
    if (!ours) continue;
    bool known = false;
    for (std::string_view k : kKnownKeys) known = known || k == key;
    if (!known) throw InvalidInput("config.json has an unknown key: " + printable(key));
  }
  auto member = [&](std::string_view name) -> const Value* {
    const Value* v = find_member(config, name);
    // An explicit JSON null is treated the same as an absent key.
    return v == nullptr || v->is_null() ? nullptr : v;
  };
  auto path_of = [&](std::string_view name) -> std::optional<fs::path> {
    const Value* v = member(name);
    if (v == nullptr) return std::nullopt;
    if (!doc::is_non_blank_text(v))
      throw InvalidInput("config.json " + std::string(name) + " must be a non-empty string");
    fs::path p(std::string(v->get_string()));
    // Relative paths are resolved against deployment_dir; absolute paths are kept as given.
    return p.is_relative() ? deployment_dir / p : p;
  };

  ClientAuth mode = ClientAuth::None;
  // client_auth that is absent or null leaves the mode at "none".
  if (const Value* v = member("client_auth")) {
    if (doc::is_text_equal(v, "none")) {
      mode = ClientAuth::None;
    } else if (doc::is_text_equal(v, "certificate")) {
      mode = ClientAuth::Certificate;
    } else if (doc::is_text_equal(v, "token")) {
      mode = ClientAuth::Token;
    } else {
      throw InvalidInput(
          "config.json client_auth must be \"none\", \"certificate\" or \"token\", not " +
          printable(*v));
    }
  }
  // Every path key is type-checked here whatever the mode, so a malformed value fails even when
  // the key is also unused.
  const std::optional<fs::path> cert = path_of("tls_cert_file");
  const std::optional<fs::path> key = path_of("tls_key_file");
  const std::optional<fs::path> ca = path_of("tls_client_ca_file");
  const std::optional<fs::path> tokens = path_of("tokens_file");
  const std::optional<fs::path> access = path_of("access_file");

  // The dependency checks run in this fixed order, so the first unmet rule is the one reported.
  if (cert && !key) throw InvalidInput("config.json tls_cert_file needs tls_key_file");
  if (key && !cert) throw InvalidInput("config.json tls_key_file needs tls_cert_file");
  const std::string quoted_mode = "\"" + std::string(client_auth_name(mode)) + "\"";
  if (mode == ClientAuth::Certificate && !cert)
    throw InvalidInput(
        "config.json client_auth \"certificate\" needs TLS: set tls_cert_file and tls_key_file");
  if (mode == ClientAuth::Certificate && !ca)
    throw InvalidInput("config.json client_auth \"certificate\" needs tls_client_ca_file");
  if (ca && mode != ClientAuth::Certificate)
    throw InvalidInput(
        "config.json tls_client_ca_file is used only with client_auth "
        "\"certificate\", not " +
        quoted_mode);
  if (mode == ClientAuth::Token && !tokens)
    throw InvalidInput("config.json client_auth \"token\" needs tokens_file");
  if (tokens && mode != ClientAuth::Token)
    throw InvalidInput("config.json tokens_file is used only with client_auth \"token\", not " +
                       quoted_mode);
  // With the two checks below, access_file is required exactly when the mode is not "none".
  if (mode != ClientAuth::None && !access)
    throw InvalidInput("config.json client_auth " + quoted_mode +
                       " needs access_file (the roles of each client)");
  if (access && mode == ClientAuth::None)
    throw InvalidInput(
        "config.json access_file is used only with client_auth \"certificate\" or \"token\"");

  AccessConfig out;
  // tls is set only with a certificate. The earlier pair checks guarantee *key is present, while
  // the client CA stays optional.
  if (cert) {
    out.tls =
        TlsServerFiles{.certificate_file = *cert, .private_key_file = *key, .client_ca_file = ca};
    out.tls_context = make_server_tls_context(*out.tls);
  }
  AccessPolicyOptions options{.client_auth = mode};
  // Files are read only after every configuration check has passed, so a config error is reported
  // before any file is opened.
  if (tokens) options.tokens = std::make_shared<const TokenTable>(TokenTable::from_file(*tokens));
  if (access) options.rules = std::make_shared<const AccessRules>(AccessRules::from_file(*access));
  // Token mode always has a table by now, so the constructor's own check cannot fire here.
  out.policy = AccessPolicy(std::move(options));
  return out;
}

std::optional<std::string> network_exposure_warning(std::string_view host,
                                                    const AccessConfig& access) {
  // Apart from the literal "localhost", host names are not resolved. make_address fails on them,
  // so they count as non-loopback and may draw a warning.
  bool loopback = host == "localhost";
  if (!loopback) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(host), ec);
    loopback = !ec && address.is_loopback();
  }
  if (loopback) return std::nullopt;
  const ClientAuth mode = access.policy.client_auth();
  if (mode == ClientAuth::None)
    return "[quorvanta] warning: client_auth is \"none\" on " + std::string(host) +
           ": any client on the network may act for any agent (set client_auth in config.json)";
  if (mode == ClientAuth::Token && !access.tls_context)
    return "[quorvanta] warning: bearer tokens travel unencrypted to " + std::string(host) +
           ": anyone on the network path may read and reuse them (set tls_cert_file and "
           "tls_key_file in config.json)";
  // Certificate mode, and token mode over TLS, produce no warning.
  return std::nullopt;
}

}  // namespace quorvanta
