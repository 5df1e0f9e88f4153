/*
 * Verifies a signed capability against the request about to be executed and consumes it once.
 * ActionGate::authorize runs a fixed pipeline: envelope signature, version and exact member set,
 * scoped member tests, type, issuer and trust, request digest and binding, an optional parent's
 * attenuation, the time window, the remaining claims, revocation, id consistency, and last the
 * replay store. Each test calls deny, which throws PermissionDenied at the first failure, so the
 * order decides which reason is reported. Because consumption is the final step, no refusal leaves
 * a trace in the store. The gate's state (trusted issuers, store, revocation list) is set at
 * construction and only read by authorize.
 */
#include "quorvanta/enforcement/gate.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/document.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"
#include "quorvanta/enforcement/attenuation.h"
#include "quorvanta/enforcement/capability.h"

namespace quorvanta {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// Every refusal except envelope and store failures goes through here; [[noreturn]] lets callers
// use it in expressions and branches without a fallthrough value.
[[noreturn]] void deny(std::string_view reason) { throw PermissionDenied(std::string(reason)); }

// The member of a payload whose member set was already checked.
const Value& present(const Object& o, std::string_view name) { return *find_member(o, name); }

bool null_or_non_blank_text(const Value& v) { return v.is_null() || doc::is_non_blank_text(&v); }
// A list of non-blank texts (possibly empty), and a non-empty one.
constexpr doc::TextListRule kNonBlankTexts = {.elements = doc::TextRule::NonBlank};
constexpr doc::TextListRule kNonEmptyListOfNonBlankTexts = {.elements = doc::TextRule::NonBlank,
                                                            .non_empty = true};

// Membership is exact text equality, so unlike target no glob matching applies to actions or
// purposes.
bool contains_text(const Value& array, std::string_view text) {
  for (const Value& e : array.get_array()) {
    if (doc::is_text_equal(&e, text)) return true;
  }
  return false;
}

// Number of code points of valid UTF-8 text.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For example "é" is C3 A9:
  // C3 counts and A9 does not, giving 1, so 19 "é" characters are 38 bytes but only 19 code
  // points.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Member tests of the scoped ("0.2" / "1.0") form, in order.
void check_scoped_members(const Object& p) {
  if (!null_or_non_blank_text(present(p, "parent_capability_id"))) {
    deny("v0.2 capability parent id must be a string or null");
  }
  const Value& constraints = present(p, "constraints");
  if (!constraints.is_object()) deny("v0.2 capability constraints must be an object");
  const Object& c = constraints.get_object();
  // Any constraint key outside kCapabilityConstraintKeys is refused, and the message names only
  // the unknown keys.
  doc::refuse_unknown_members<PermissionDenied>(c, kCapabilityConstraintKeys,
                                                "unknown capability constraints: ");
  // Force is tested before velocity. Absent or null limits are allowed; anything else must be a
  // non-negative number, so -0.5, true and "1" all fail.
  for (std::string_view name :
       {std::string_view("max_force_newtons"), std::string_view("max_velocity_mps")}) {
    const Value* v = find_member(c, name);
    if (!doc::absent_or_null(v) && !doc::is_non_negative_number(v)) {
      deny("capability " + std::string(name) + " must be a non-negative number");
    }
  }
  if (const Value* zones = find_member(c, "allowed_zones");
      !doc::absent_or_null(zones) && !doc::is_text_list(zones, kNonEmptyListOfNonBlankTexts)) {
    deny("capability allowed_zones must be a non-empty list");
  }
  if (!doc::is_integer_in(&present(p, "approval_tier"), 0, 2)) {
    deny("capability approval_tier must be an integer between 0 and 2");
  }
  const Value& delegation_allowed = present(p, "delegation_allowed");
  if (!delegation_allowed.is_bool()) deny("capability delegation_allowed must be a boolean");
  const Value& max_depth = present(p, "max_delegation_depth");
  if (!doc::is_integer_in(&max_depth, 0, 3)) {
    deny("capability max_delegation_depth must be an integer between 0 and 3");
  }
  const Value& depth = present(p, "delegation_depth");
  if (!doc::is_integer_in(&depth, 0, 3)) {
    deny("capability delegation_depth must be an integer between 0 and 3");
  }
  // Depth is compared with its limit only while delegation is allowed; depth 1 over a maximum of 0
  // passes when delegation_allowed is false.
  if (delegation_allowed.get_bool() && depth.get_int64() > max_depth.get_int64()) {
    deny("capability delegation depth exceeds its limit");
  }
  if (!null_or_non_blank_text(present(p, "delegate_agent"))) {
    deny("capability delegate_agent must be a non-empty string or null");
  }
  if (!doc::is_non_blank_text(&present(p, "root_capability_id"))) {
    deny("capability root_capability_id must be a non-empty string");
  }
  const Value& allowlist = present(p, "delegate_allowlist");
  // Unlike actions and purposes, an empty allowlist is accepted; only a non-list or a blank
  // element is refused.
  if (!allowlist.is_null() && !doc::is_text_list(&allowlist, kNonBlankTexts)) {
    deny("capability delegate_allowlist must be a list or null");
  }
  if (!doc::is_text_list(&present(p, "actions"), kNonEmptyListOfNonBlankTexts)) {
    deny("v0.2 capability actions must be a non-empty list");
  }
  if (!doc::is_text_list(&present(p, "purposes"), kNonEmptyListOfNonBlankTexts)) {
    deny("v0.2 capability purposes must be a non-empty list");
  }
}

// Any parse failure, such as a non-string, an unparsable text or a time without an offset, becomes
// the same "invalid capability time window" denial used for a bad ordering.
Instant window_time(const Value& v) {
  try {
    return parse_time(v);
  } catch (const std::exception&) {
    deny("invalid capability time window");
  }
}

}  // namespace

const Value* VerifiedCapability::find(std::string_view name) const {
  return find_member(claims_, name);
}

const Value& VerifiedCapability::operator[](std::string_view name) const {
  const Value* v = find(name);
  // The message is the printable form of the name; for "nope" this is 'nope' with quotes.
  if (v == nullptr) throw MissingField(printable(name));
  return *v;
}

// A null replay store is replaced by a private in-memory one, so authorize can always consume; a
// null revocation list stays null and disables step 19.
ActionGate::ActionGate(ActionGateOptions options)
    : trusted_issuers_(std::move(options.trusted_issuers)),
      replay_store_(options.replay_store ? std::move(options.replay_store)
                                         : std::make_shared<InMemoryReplayStore>()),
      revocation_list_(std::move(options.revocation_list)) {}

bool ActionGate::trusts(std::string_view kid) const {
  return trusted_issuers_.find(kid) != trusted_issuers_.end();
}

VerifiedCapability ActionGate::authorize(const Value& capability, const ActionRequest& request,
                                         const AuthorizeOptions& options) const {
  // 1. The envelope; its failures propagate unchanged. The bytes its id
  // covers are cut from the same canonicalisation as the signed bytes.
  std::string id_bytes;
  // verify_envelope also fills id_bytes. Its exceptions are not caught here, so they keep their
  // own types (InvalidInput, WrongType) instead of becoming PermissionDenied.
  const Object& p = verify_envelope(capability, "capability_id", id_bytes);

  // 2. Version and exact member set.
  const Value* version = find_member(p, "version");
  // find_member may return null when the version is missing; capability_form maps null to nullopt,
  // which yields the "unsupported" reason.
  const auto form = capability_form(version);
  if (!form) deny("unsupported capability version");
  const bool scoped = *form == CapabilityForm::Scoped;
  if (!scoped) {
    if (!has_capability_members(p, *form)) deny("capability fields do not match the v0.1 schema");
  } else {
    if (!has_capability_members(p, *form)) deny("capability fields do not match the v0.2 schema");
    check_scoped_members(p);
  }

  // 3-5. Type and issuer.
  if (!doc::is_text_equal(&present(p, "type"), kCapabilityType)) deny("wrong capability type");
  const Value& issuer = present(p, "issuer");
  // The payload's issuer must equal the kid of the key that signed the envelope. This runs before
  // the trust test, so a payload that names a trusted issuer but is signed by another key is
  // reported as a mismatch.
  if (!doc::is_text_equal(&issuer, text_view(capability.get_object().at("kid")))) {
    deny("capability issuer does not match signing key");
  }
  if (!trusts(text_view(issuer))) deny("untrusted capability issuer");

  // 6. The request this capability was issued for.
  if (!doc::is_text_equal(&present(p, "request_digest"), request.digest())) {
    deny("capability does not authorize this request");
  }

  // 7. Binding to the presented request.
  if (!scoped) {
    if (!doc::is_text_equal(&present(p, "agent"), request.agent()))
      deny("capability agent mismatch");
    if (!doc::is_text_equal(&present(p, "target"), request.target()))
      deny("capability target mismatch");
    if (!doc::is_text_equal(&present(p, "action"), request.action()))
      deny("capability action mismatch");
    if (!doc::is_text_equal(&present(p, "purpose"), request.purpose())) {
      deny("capability purpose mismatch");
    }
  } else {
    // When delegate_agent is set, only the delegate may use the capability and the principal agent
    // is refused; when it is null the principal agent must match.
    const Value& delegate = present(p, "delegate_agent");
    if (delegate.is_null()) {
      if (!doc::is_text_equal(&present(p, "agent"), request.agent()))
        deny("capability agent mismatch");
    } else if (!doc::is_text_equal(&delegate, request.agent())) {
      deny("capability delegate agent mismatch");
    }
    const Value& target = present(p, "target");
    // A non-string target is reported as a scope mismatch here, because the member tests above
    // never check target's kind.
    if (!target.is_string() || !glob_match(text_view(target), request.target())) {
      deny("capability target scope mismatch");
    }
    if (!contains_text(present(p, "actions"), request.action())) {
      deny("capability action scope mismatch");
    }
    if (!contains_text(present(p, "purposes"), request.purpose())) {
      deny("capability purpose scope mismatch");
    }
  }

  // 8. The parent, when presented.
  if (options.parent_capability != nullptr) {
    // Only the exact version "0.2" may present a parent; "1.0" is also scoped but is refused here.
    if (!doc::is_text_equal(version, "0.2")) deny("only v0.2 capabilities can present a parent");
    const Object* parent = nullptr;
    try {
      parent = &verify_envelope(*options.parent_capability);
    } catch (...) {
      deny("parent capability is not a valid signed envelope");
    }
    if (!verify_attenuation(p, *parent)) {
      deny("capability is not a valid attenuation of its parent");
    }
  }

  // 9. Verification time (an Instant always carries its UTC offset).
  const Instant now = resolve_now(options.now);

  // 10-13. Time window.
  const Instant issued_at = window_time(present(p, "issued_at"));
  const Instant not_before = window_time(present(p, "not_before"));
  const Instant expires_at = window_time(present(p, "expires_at"));
  // Requires issued_at ≤ not_before < expires_at, so a zero-length window (ttl 0) is refused as
  // invalid and not as expired.
  if (not_before < issued_at || expires_at <= not_before) deny("invalid capability time window");
  // Lifetime runs from not_before, not issued_at. With kMaxLifetimeSeconds 300 the bound is 300
  // 000 000 µs, so exactly 300 s passes and 300 s + 1 µs fails.
  if (expires_at.micros() - not_before.micros() > kMaxLifetimeSeconds * kMicrosPerSecond) {
    deny("capability lifetime exceeds protocol maximum");
  }
  // The active window is half-open: a request at not_before is accepted, and one at exactly
  // expires_at is expired.
  if (now < not_before) deny("capability is not active yet");
  if (now >= expires_at) deny("capability has expired");

  // 14-18. Remaining claims.
  const Value& nonce = present(p, "nonce");
  // Length is counted in code points, not bytes, and the minimum is kMinNonceLength (20).
  if (!nonce.is_string() || code_points(text_view(nonce)) < kMinNonceLength) {
    deny("capability nonce is invalid");
  }
  const Value& matched = present(p, "matched_policy_ids");
  // A non-array and an empty array share the "no matching policy" reason; only a non-empty list
  // with a blank or non-text element gets "invalid".
  if (!matched.is_array() || matched.get_array().empty()) deny("capability has no matching policy");
  if (!doc::is_text_list(&matched, kNonBlankTexts)) {
    deny("capability matching policies are invalid");
  }
  const Value& obligations = present(p, "obligations");
  // An empty obligations list is valid; each element must be a string that is_known_obligation
  // accepts, and the comparison is case-sensitive ("logauditevent" fails).
  bool obligations_ok = obligations.is_array();
  if (obligations_ok) {
    for (const Value& o : obligations.get_array()) {
      if (!o.is_string() || !is_known_obligation(text_view(o))) {
        obligations_ok = false;
        break;
      }
    }
  }
  if (!obligations_ok) deny("capability obligations are invalid");
  const Value& policy_digest = present(p, "policy_digest");
  if (!doc::is_digest_text(&policy_digest)) {
    deny("capability policy digest is invalid");
  }
  const Value& capability_id = present(p, "capability_id");
  if (!capability_id.is_string()) deny("capability has no identifier");

  // 19. Revocation of the capability itself or of its chain's root.
  if (revocation_list_ != nullptr &&
      (revocation_list_->is_revoked(capability_id) ||
       revocation_list_->is_revoked(find_member(p, "root_capability_id")))) {
    deny("capability revoked");
  }

  // 20. The id is the content id of everything but the two id members.
  const std::string_view id = text_view(capability_id);
  // Without a root id (every "0.1" capability) the id covers exactly the
  // bytes cut above.
  const std::string computed = p.contains("root_capability_id")
                                   ? capability_content_id(p)
                                   : content_id_of_bytes(kCapabilityIdPrefix, id_bytes);
  if (computed != id) {
    deny("capability identifier is inconsistent");
  }

  // 21. Consume exactly once; store failures propagate unchanged. The store
  // is told the verification time, so it keeps the id for as long as this
  // gate could still accept it, also when that time is not the store's.
  Object claims(p);
  // Reached only after every test passed. expires_at bounds how long the store must remember the
  // id, and passing now lets it keep the id relative to the gate's verification time.
  if (!replay_store_->consume_once(id, expires_at, now)) deny("capability replay detected");

  // 22.
  return VerifiedCapability(std::move(claims), now);
}

}  // namespace quorvanta
