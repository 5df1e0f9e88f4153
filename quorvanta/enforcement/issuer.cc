/*
 * Builds and signs capability payloads from an allowed decision in three ways. issue writes the
 * single-action form, issue_scoped writes the root of the scoped form, and issue_attenuated checks
 * that a parent envelope came from this issuer's key and then signs the child that
 * attenuate_capability derives from it. Each method runs its checks first, adds members in a fixed
 * order, derives the id from the members already present and only then calls the shared signer.
 * The signer and its cached key id are set once in the constructor and only read afterwards.
 */
#include "quorvanta/enforcement/issuer.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "quorvanta/core/document.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"

namespace quorvanta {

namespace {

// Bounds are inclusive: 1 and 300 pass, while 0.999999, 300.000001 and infinity fail.
bool ttl_in_range(double ttl) {
  // Written so that NaN is refused too.
  return ttl >= kMinCapabilityTtl && ttl <= kMaxCapabilityTtl;
}

// A denied decision is refused before its digest is compared, so a decision that is both denied
// and bound to another request still reports PermissionDenied. The computed digest is handed back
// so the caller can write it without hashing again.
void check_allowed_and_bound(const ActionRequest& request, const Decision& decision,
                             std::string& request_digest) {
  if (!decision.allowed) {
    throw PermissionDenied("cannot issue a capability for a denied request");
  }
  request_digest = request.digest();
  if (decision.request_digest != request_digest) {
    throw InvalidInput("decision does not belong to this request");
  }
}

// Members 12 to 15: issued_at, not_before, expires_at, nonce.
void add_times_and_nonce(Object& p, Instant start, double ttl) {
  // The capability is usable from the instant it is issued. The copy goes to issued_at and the
  // original is moved into not_before.
  std::string issued = isoformat(start);
  p.emplace("issued_at", issued);
  p.emplace("not_before", std::move(issued));
  // Fractions are kept: a start of 10:00:00.123456 with a TTL of 2.5 gives 10:00:02.623456.
  p.emplace("expires_at", isoformat(start.plus_seconds(ttl)));
  // A fresh nonce on each call makes two capabilities issued in the same microsecond differ, and
  // so their ids differ too.
  p.emplace("nonce", capability_nonce());
}

}  // namespace

CapabilityIssuer::CapabilityIssuer(std::shared_ptr<const EnvelopeSigner> signer)
    : signer_(std::move(signer)) {
  if (!signer_) throw InvalidInput("capability issuer requires a signer");
  // Read once; every issuer member and the parent check in issue_attenuated compare against this
  // copy.
  kid_ = signer_->kid();
}

Object CapabilityIssuer::issue(const ActionRequest& request, const Decision& decision,
                               const IssueOptions& options) const {
  std::string request_digest;
  check_allowed_and_bound(request, decision, request_digest);
  // Only this form requires a matching policy; issue_scoped skips this check.
  if (decision.matched_policy_ids.empty()) {
    throw InvalidInput("allowed decision has no matching policy");
  }
  const double ttl = options.ttl_seconds.value();
  if (!ttl_in_range(ttl)) {
    throw InvalidInput("capability TTL must be between 1 and 300 seconds");
  }
  // Obligations are checked after the TTL, so an out-of-range TTL is reported before an unknown
  // obligation. A single unknown obligation refuses the whole call.
  for (const auto& o : decision.obligations) {
    if (!is_known_obligation(o)) throw PermissionDenied("unsupported policy obligation");
  }
  // Resolved once, so issued_at, not_before and expires_at all derive from the same instant.
  const Instant now = resolve_now(options.now);

  Object p;
  p.reserve(kSingleCapabilityMembers.size());
  p.emplace("type", kCapabilityType);
  p.emplace("version", "0.1");
  p.emplace("issuer", kid_);
  p.emplace("agent", request.agent());
  p.emplace("target", request.target());
  p.emplace("action", request.action());
  p.emplace("purpose", request.purpose());
  p.emplace("request_digest", std::move(request_digest));
  p.emplace("policy_digest", decision.policy_digest);
  p.emplace("matched_policy_ids", string_array(decision.matched_policy_ids));
  p.emplace("obligations", string_array(decision.obligations));
  add_times_and_nonce(p, now, ttl);
  // No id member is present yet, so the id covers members 1 to 15.
  std::string id = capability_content_id(p);
  p.emplace("capability_id", std::move(id));
  // Signing is the last step, and any exception from the signer reaches the caller unchanged.
  return signer_->sign_envelope(p);
}

Object CapabilityIssuer::issue_scoped(const ActionRequest& request, const Decision& decision,
                                      const IssueScopedOptions& options) const {
  std::string request_digest;
  check_allowed_and_bound(request, decision, request_digest);
  const double ttl = options.ttl_seconds.value();
  if (!ttl_in_range(ttl)) {
    throw InvalidInput("capability TTL must be between 1 and 300 seconds");
  }
  const std::int64_t tier = options.approval_tier.value();
  // The checks run in this order: tier, depth, allowlist, wire version, then scope. The first one
  // that fails decides the error.
  if (tier < 0 || tier > 2) {
    throw InvalidInput("approval_tier must be an integer between 0 and 2");
  }
  // delegation_allowed is a bool by its C++ type.
  const std::int64_t max_depth = options.max_delegation_depth.value();
  if (max_depth < 0 || max_depth > 3) {
    throw InvalidInput("max_delegation_depth must be an integer between 0 and 3");
  }
  if (options.delegate_allowlist) {
    // Blank names are refused too: a delegate is an agent, and the gate
    // never accepts a blank one.
    for (const auto& a : *options.delegate_allowlist) {
      if (is_blank(a)) {
        throw InvalidInput("delegate_allowlist must be a list of non-empty strings or None");
      }
    }
  }
  // "0.2" and "1.0" pass; "0.1" and "1.0 " with a trailing space are refused.
  if (capability_form(options.wire_version) != CapabilityForm::Scoped) {
    throw InvalidInput("wire_version must be 0.2 or 1.0");
  }

  // Scope: an absent or empty argument falls back to the request's own.
  const bool own_actions = !options.actions || options.actions->empty();
  const bool own_purposes = !options.purposes || options.purposes->empty();
  const bool own_target = !options.target || options.target->empty();
  // Only empty entries are refused here; whitespace-only entries such as " " pass unchanged.
  if (!own_actions) {
    for (const auto& a : *options.actions) {
      if (a.empty()) throw InvalidInput("actions must be a non-empty list of non-empty strings");
    }
  }
  if (!own_purposes) {
    for (const auto& a : *options.purposes) {
      if (a.empty()) throw InvalidInput("purposes must be a non-empty list of non-empty strings");
    }
  }
  // A whitespace-only option is not empty, so it is used as given and then refused by is_blank.
  // The request's own target gets the same check.
  const std::string& target = own_target ? request.target() : *options.target;
  if (is_blank(target)) throw InvalidInput("target must be a non-empty string");

  const Instant now = resolve_now(options.now);
  Object p;
  p.reserve(kScopedCapabilityMembers.size());
  p.emplace("type", kCapabilityType);
  p.emplace("version", options.wire_version);
  p.emplace("issuer", kid_);
  p.emplace("agent", request.agent());
  p.emplace("target", target);
  p.emplace("actions",
            own_actions ? Array{Value(request.action())} : string_array(*options.actions));
  p.emplace("purposes",
            own_purposes ? Array{Value(request.purpose())} : string_array(*options.purposes));
  p.emplace("request_digest", std::move(request_digest));
  p.emplace("policy_digest", decision.policy_digest);
  p.emplace("matched_policy_ids", string_array(decision.matched_policy_ids));
  p.emplace("obligations", string_array(decision.obligations));
  add_times_and_nonce(p, now, ttl);
  // A root has no parent, no constraints, no delegate agent and a delegation depth of 0.
  p.emplace("parent_capability_id", nullptr);
  p.emplace("constraints", Object());
  p.emplace("approval_tier", tier);
  p.emplace("delegation_allowed", options.delegation_allowed);
  p.emplace("max_delegation_depth", max_depth);
  p.emplace("delegate_agent", nullptr);
  p.emplace("delegation_depth", 0);
  if (options.delegate_allowlist) {
    p.emplace("delegate_allowlist", string_array(*options.delegate_allowlist));
  } else {
    p.emplace("delegate_allowlist", nullptr);
  }
  // The id covers every member before it. The same id is written as both capability_id and
  // root_capability_id, so the root names itself.
  std::string id = capability_content_id(p);
  p.emplace("capability_id", id);
  p.emplace("root_capability_id", std::move(id));
  return signer_->sign_envelope(p);
}

Object CapabilityIssuer::issue_attenuated(const Value& parent_envelope,
                                          const AttenuationOptions& options) const {
  // Signature and envelope failures propagate from here before any issuer check runs.
  const Object& parent = verify_envelope(parent_envelope);
  const Value* kid = find_member(parent_envelope, "kid");
  const Value* issuer = parent.if_contains("issuer");
  // Null or non-string values fail, so a missing kid or issuer is refused the same way as a
  // foreign one.
  const auto is_mine = [this](const Value* v) {
    return v != nullptr && v->is_string() && v->get_string() == kid_;
  };
  // The envelope's kid and the payload's issuer must both name this issuer's key.
  if (!is_mine(kid) || !is_mine(issuer)) {
    throw InvalidInput("parent capability was not issued by this key");
  }
  return signer_->sign_envelope(attenuate_capability(parent, options));
}

}  // namespace quorvanta
