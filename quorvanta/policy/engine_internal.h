// The policy engine's rule index and the hooks that check it against a walk
// over every rule. Not installed; used by the engine, its tests and the
// benchmarks.
//
// Thread-safety: a built PolicyRuleIndex is immutable; candidates() may run
// on any number of threads at once (each with its own scratch vector).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/core/records.h"
#include "quorvanta/core/time.h"
#include "quorvanta/policy/engine.h"

namespace quorvanta {

// The match dimensions of a rule, each with the request text it is matched
// against: target (one pattern), actions, subjects, purposes.
inline constexpr std::size_t kPolicyDimensions = 4;

// Rules filed by the literal parts of their patterns. For each dimension a
// pattern without `*`, `?` or `[` matches only its own text, and any other
// pattern only texts that start with the bytes before its first such
// character (the glob matches literal characters code point by code point,
// and equal code points are equal bytes). A rule is filed under one
// dimension, the one whose keys are shared by the fewest rules: under every
// pattern's text or prefix there; a rule with a pattern that starts with a
// wildcard in every dimension stays in the residual list. Rules that can
// never apply (an allow rule of an untrusted issuer, an empty pattern list)
// are left out.
//
// For a request the candidates are the rules filed under its text or under
// any prefix of it, in any dimension, plus the residual ones: every rule
// whose patterns could match, in ascending rule order, each once.
class PolicyRuleIndex {
 public:
  // `counts(i)`: rule i can apply at all (deny, or allow of a trusted
  // issuer). Throws std::length_error beyond 2^32 - 1 rules or key bytes.
  PolicyRuleIndex(const std::vector<PolicyRule>& rules,
                  const std::function<bool(std::size_t)>& counts);

  // The candidate rule indices for `request`, ascending and distinct. The
  // span points into the index or into `scratch`.
  std::span<const std::uint32_t> candidates(const ActionRequest& request,
                                            std::vector<std::uint32_t>& scratch) const;

  // Bytes held by the index (its vectors' capacities).
  std::size_t memory_bytes() const;
  // How many rules are filed under each dimension, and in the residual list.
  std::array<std::size_t, kPolicyDimensions> filed() const { return filed_; }
  std::size_t residual() const { return residual_.size(); }

 private:
  struct Entry {
    std::uint32_t hash;
    std::uint32_t key_offset;
    std::uint32_t key_size;
    std::uint32_t begin;  // into postings_
    std::uint32_t count;
    std::uint8_t tag;  // dimension * 2 + (0 literal, 1 prefix)
  };
  struct Range {
    const std::uint32_t* begin;
    const std::uint32_t* end;
  };
  const Entry* find(std::uint8_t tag, std::uint64_t hash, std::string_view key) const;

  std::size_t rule_count_ = 0;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // open addressing: entry index + 1, 0 empty
  std::uint64_t slot_mask_ = 0;
  std::string keys_;
  std::vector<std::uint32_t> postings_;
  std::vector<std::uint32_t> residual_;
  // Distinct prefix sizes filed per dimension, ascending; whether any
  // literal text is filed there.
  std::array<std::vector<std::uint32_t>, kPolicyDimensions> prefix_sizes_;
  std::array<bool, kPolicyDimensions> has_literals_{};
  std::array<std::size_t, kPolicyDimensions> filed_{};
};

// Test and benchmark hooks into a PolicyEngine.
struct PolicyEngineInternals {
  // The decision of a walk over every rule, without the index.
  static Decision evaluate_linear(const PolicyEngine& engine, const ActionRequest& request,
                                  Instant now) {
    return engine.decide(request, now, true);
  }
  static const PolicyRuleIndex& index(const PolicyEngine& engine) { return *engine.index_; }
};

}  // namespace quorvanta
