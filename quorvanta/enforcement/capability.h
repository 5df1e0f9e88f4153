// The capability payload itself: its type tag and id prefix, the member
// sets of its two forms, the reading of `version` into a form, its content
// id and its nonce. Shared by the issuer, attenuation and the gate, so each
// of them tells the forms apart, and computes ids, in one way.
//
// Two forms:
//  * single ("0.1"): exactly one agent, target, action and purpose;
//  * scoped ("0.2" and "1.0"): a target pattern, action and purpose lists,
//    constraints, an approval tier and delegation members; the form of
//    roots and of every attenuated or delegated child.
//
// Everything here is a pure function of its arguments (capability_nonce
// reads the secure random source): safe to call from any number of threads.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "quorvanta/core/json.h"

namespace quorvanta {

inline constexpr std::string_view kCapabilityType = "quorvanta:PhysicalActionCapability";
inline constexpr std::string_view kCapabilityIdPrefix = "quorvanta:cap";

enum class CapabilityForm { Single, Scoped };

// The form a `version` text names: "0.1" single, "0.2" and "1.0" scoped;
// nullopt for any other text.
std::optional<CapabilityForm> capability_form(std::string_view version);
// As above for a payload's `version` member: nullopt when absent or not a
// text.
std::optional<CapabilityForm> capability_form(const Value* version);

// The members of each form, in the order an issuer writes them.
inline constexpr std::array<std::string_view, 16> kSingleCapabilityMembers = {
    "type",         "version",   "issuer",         "agent",         "target",
    "action",       "purpose",   "request_digest", "policy_digest", "matched_policy_ids",
    "obligations",  "issued_at", "not_before",     "expires_at",    "nonce",
    "capability_id"};
inline constexpr std::array<std::string_view, 25> kScopedCapabilityMembers = {
    "type",
    "version",
    "issuer",
    "agent",
    "target",
    "actions",
    "purposes",
    "request_digest",
    "policy_digest",
    "matched_policy_ids",
    "obligations",
    "issued_at",
    "not_before",
    "expires_at",
    "nonce",
    "parent_capability_id",
    "constraints",
    "approval_tier",
    "delegation_allowed",
    "max_delegation_depth",
    "delegate_agent",
    "delegation_depth",
    "delegate_allowlist",
    "capability_id",
    "root_capability_id"};
// The names a scoped capability's `constraints` object may hold.
inline constexpr std::array<std::string_view, 3> kCapabilityConstraintKeys = {
    "max_force_newtons", "max_velocity_mps", "allowed_zones"};

// True when `payload` has exactly the members of `form` (in any order).
bool has_capability_members(const Object& payload, CapabilityForm form);

// The content id of a capability payload: prefix "quorvanta:cap" over every
// member except `capability_id` and `root_capability_id`.
std::string capability_content_id(const Object& payload);

// A fresh capability nonce: 18 secure random bytes, unpadded base64url
// (24 characters).
std::string capability_nonce();

}  // namespace quorvanta
