/*
 * Builds, checks and parses identifiers of the form urn:quorvanta:<kind>:<namespace>:<local id>,
 * and reports which wire versions are supported. Every public path goes through two
 * character-class checks, namespace_ok and local_id_ok, plus a kind check. The builders check the
 * namespace before the local id, so when both are bad the namespace error is thrown. Parsing uses
 * split, which strips the fixed prefix and cuts at the next two colons, leaving any further colons
 * in the local id. Value overloads accept only JSON strings and otherwise give the same error or
 * false as bad text would.
 */
#include "quorvanta/core/identifiers.h"

#include <algorithm>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/random.h"
#include "quorvanta/core/text.h"

namespace quorvanta {
namespace {

// Compared byte for byte, so case matters: an upper-case prefix or one with a leading blank fails
// split.
constexpr std::string_view kPrefix = "urn:quorvanta:";
constexpr std::size_t kMaxNamespace = 63;
constexpr std::size_t kMaxLocalId = 128;
constexpr const char* kNamespaceMessage =
    "namespace must be 1-63 chars of lowercase letters, digits, '-' or '.'";
constexpr const char* kLocalIdMessage =
    "local_id must be 1-128 chars of lowercase letters, digits, '-', '_', '.', ':' or '#'";

// ASCII only: bytes at or above 0x80 fall outside both ranges whether char is signed or not, so
// non-ASCII text never passes either grammar.
bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool namespace_ok(std::string_view s) {
  return !s.empty() && s.size() <= kMaxNamespace && std::all_of(s.begin(), s.end(), [](char c) {
    return lower_or_digit(c) || c == '-' || c == '.';
  });
}

// Unlike the namespace grammar, local ids also allow '_', ':' and '#', so a local id may itself
// hold colons.
bool local_id_ok(std::string_view s) {
  return !s.empty() && s.size() <= kMaxLocalId && std::all_of(s.begin(), s.end(), [](char c) {
    return lower_or_digit(c) || c == '-' || c == '_' || c == '.' || c == ':' || c == '#';
  });
}

// Exact, case-sensitive match against the three kinds.
bool kind_ok(std::string_view k) { return k == "agent" || k == "target" || k == "policy"; }

struct Parts {
  std::string_view kind, ns, local_id;
};

// Splits and checks an identifier text; false when it is not one.
bool split(std::string_view v, Parts& out) {
  // substr clamps to the text length, so a text shorter than the prefix compares unequal instead
  // of throwing.
  if (v.substr(0, kPrefix.size()) != kPrefix) return false;
  v.remove_prefix(kPrefix.size());
  const auto c1 = v.find(':');
  if (c1 == std::string_view::npos) return false;
  // Only the first two colons after the prefix delimit fields; e.g. 'policy:ns:a:b' gives kind
  // 'policy', namespace 'ns' and local id 'a:b'.
  const auto c2 = v.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return false;
  // The parts are views into the caller's text and stay valid only while that text does.
  out.kind = v.substr(0, c1);
  out.ns = v.substr(c1 + 1, c2 - c1 - 1);
  out.local_id = v.substr(c2 + 1);
  // Empty fields fail here, since both grammars need at least one character.
  return kind_ok(out.kind) && namespace_ok(out.ns) && local_id_ok(out.local_id);
}

std::string build(std::string_view kind, std::string_view ns, std::string_view local_id) {
  std::string out;
  // The extra two bytes are the colons between kind, namespace and local id.
  out.reserve(kPrefix.size() + kind.size() + ns.size() + local_id.size() + 2);
  out += kPrefix;
  out += kind;
  out += ':';
  out += ns;
  out += ':';
  out += local_id;
  return out;
}

// Does not check kind; its callers, all in this file, pass a literal kind. The namespace is
// checked first, so its error wins when both are wrong.
std::string make(std::string_view kind, std::string_view ns, std::string_view local_id) {
  validate_namespace(ns);
  validate_local_id(local_id);
  return build(kind, ns, local_id);
}

// The tests expect this to give 24 lowercase hex digits, which the local id grammar accepts.
std::string random_local_id() { return to_hex(secure_random_bytes(12)); }

// False for any text that fails the full grammar, even when its kind field would match.
bool has_kind(std::string_view v, std::string_view kind) {
  Parts p;
  return split(v, p) && p.kind == kind;
}

}  // namespace

// Moves the arguments in first and then checks the stored copies; kind is checked before namespace
// and local id, so its error wins.
QuorvantaIdentifier::QuorvantaIdentifier(std::string kind, std::string ns, std::string local_id)
    : kind_(std::move(kind)), ns_(std::move(ns)), local_id_(std::move(local_id)) {
  if (!kind_ok(kind_)) throw InvalidInput("kind must be agent, target or policy");
  validate_namespace(ns_);
  validate_local_id(local_id_);
}

// Reassembled on each call rather than stored, so a parsed identifier reproduces its input text
// exactly.
std::string QuorvantaIdentifier::value() const { return build(kind_, ns_, local_id_); }

std::string validate_namespace(std::string_view ns) {
  if (!namespace_ok(ns)) throw InvalidInput(kNamespaceMessage);
  return std::string(ns);
}

// Non-string values such as numbers or null get the same message as a bad namespace text.
std::string validate_namespace(const Value& ns) {
  if (!ns.is_string()) throw InvalidInput(kNamespaceMessage);
  return validate_namespace(text_view(ns));
}

std::string validate_local_id(std::string_view local_id) {
  if (!local_id_ok(local_id)) throw InvalidInput(kLocalIdMessage);
  return std::string(local_id);
}

std::string validate_local_id(const Value& local_id) {
  if (!local_id.is_string()) throw InvalidInput(kLocalIdMessage);
  return validate_local_id(text_view(local_id));
}

std::string agent_id(std::string_view ns, std::string_view local_id) {
  return make("agent", ns, local_id);
}
std::string target_id(std::string_view ns, std::string_view local_id) {
  return make("target", ns, local_id);
}
std::string policy_id(std::string_view ns, std::string_view local_id) {
  return make("policy", ns, local_id);
}

QuorvantaIdentifier parse_identifier(std::string_view value) {
  Parts p;
  if (!split(value, p))
    throw InvalidInput(printable(value) + " is not a valid Quorvanta identifier");
  // The constructor runs the checks again; split has already passed every field, so this does not
  // throw.
  return QuorvantaIdentifier(std::string(p.kind), std::string(p.ns), std::string(p.local_id));
}

bool is_valid_namespace(std::string_view ns) { return namespace_ok(ns); }

bool is_quorvanta_identifier(std::string_view v) {
  Parts p;
  return split(v, p);
}
bool is_quorvanta_identifier(const Value& v) {
  return v.is_string() && is_quorvanta_identifier(text_view(v));
}

bool is_agent_id(std::string_view v) { return has_kind(v, "agent"); }
bool is_target_id(std::string_view v) { return has_kind(v, "target"); }
bool is_policy_id(std::string_view v) { return has_kind(v, "policy"); }
bool is_agent_id(const Value& v) { return v.is_string() && is_agent_id(text_view(v)); }
bool is_target_id(const Value& v) { return v.is_string() && is_target_id(text_view(v)); }
bool is_policy_id(const Value& v) { return v.is_string() && is_policy_id(text_view(v)); }

std::string random_agent_id(std::string_view ns) { return make("agent", ns, random_local_id()); }
std::string random_target_id(std::string_view ns) { return make("target", ns, random_local_id()); }
std::string random_policy_id(std::string_view ns) { return make("policy", ns, random_local_id()); }

const std::vector<std::string>& supported_wire_versions() {
  // Function-local static: built once on first call, and the language makes that initialisation
  // thread-safe.
  static const std::vector<std::string> v = {"0.1", "0.2", "1.0"};
  return v;
}

bool supports(std::string_view version) {
  const auto& v = supported_wire_versions();
  // Exact text match, so '1' or '0.1 ' does not match '1.0' or '0.1'.
  return std::find(v.begin(), v.end(), version) != v.end();
}

bool supports(const Value& version) { return version.is_string() && supports(text_view(version)); }

// Compatible only when both texts are identical and that version is in the supported list;
// versions are never ordered against each other.
bool check_compatibility(std::string_view required, std::string_view provided) {
  return provided == required && supports(provided);
}

}  // namespace quorvanta
