// Revocation distribution: one signed revocation bundle applied to the
// revocation lists of many gates, with a report of what each gate
// received, and the auditor's check of such a report.
//
// Distribution is fail-closed: the bundle is verified once, under the
// distributor's trusted authorities (and its expected previous digest when
// configured), before any list is touched. Application is idempotent per
// capability id: an id a gate already holds keeps the gate's own reason
// and time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvanta/core/document.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/types.h"
#include "quorvanta/enforcement/revocation.h"
#include "quorvanta/enforcement/revocation_bundle.h"

namespace quorvanta {

inline constexpr std::string_view kRevocationDistributionReportType =
    "quorvanta:RevocationDistributionReport";

// What one gate received. Immutable: safe to read from any thread.
class GateRevocationAck {
 public:
  struct Fields {
    std::string gate_id;
    std::string bundle_id;
    bool applied = true;
    // Revocations the gate did not hold and now holds.
    Int added_count = 0;
    // Revocations whose id the gate already held.
    Int already_present = 0;
    std::optional<std::string> detail = std::nullopt;
  };
  explicit GateRevocationAck(Fields fields) : f_(std::move(fields)) {}

  const std::string& gate_id() const { return f_.gate_id; }
  const std::string& bundle_id() const { return f_.bundle_id; }
  bool applied() const { return f_.applied; }
  std::int64_t added_count() const { return f_.added_count.value(); }
  std::int64_t already_present() const { return f_.already_present.value(); }
  const std::optional<std::string>& detail() const { return f_.detail; }

  // {gate_id, bundle_id, applied, added_count, already_present, detail}.
  Object to_dict() const;

 private:
  Fields f_;
};

// The report of one distribution; overall_result is "PASS", since every
// failure raised before a report was made. Immutable: safe to read from
// any thread.
class RevocationDistributionReport {
 public:
  // Acks are kept in the order given (distribute gives them by gate id).
  RevocationDistributionReport(std::string bundle_id, std::int64_t bundle_version,
                               std::vector<GateRevocationAck> acks);

  const std::string& bundle_id() const { return bundle_id_; }
  std::int64_t bundle_version() const { return bundle_version_; }
  const std::vector<GateRevocationAck>& acks() const { return acks_; }
  std::string_view overall_result() const { return "PASS"; }
  std::int64_t added_total() const { return added_total_; }
  std::int64_t already_present_total() const { return already_present_total_; }

  // {type, schema_version, bundle_id, bundle_version, overall_result,
  //  summary {gates, added_total, already_present_total}, acks [...]}.
  Object to_dict() const;

 private:
  std::string bundle_id_;
  std::int64_t bundle_version_;
  std::vector<GateRevocationAck> acks_;
  std::int64_t added_total_ = 0;
  std::int64_t already_present_total_ = 0;
};

struct RevocationDistributorOptions {
  // Always tested: an empty set refuses every bundle.
  TrustedSet trusted_authorities = {};
  // When given, every bundle must link to this digest.
  std::optional<std::string> expected_previous_digest = std::nullopt;
};

// The gates of a fleet: gate id to the very list object the gate reads
// (ActionGateOptions::revocation_list).
using GateRevocationLists = std::map<std::string, std::shared_ptr<RevocationList>>;

// Applies verified bundles to gate lists.
// Thread-safety: const and stateless besides its configuration, so one
// distributor may run on several threads; each gate list guards itself, so
// a gate may authorise while its list is updated.
class RevocationDistributor {
 public:
  explicit RevocationDistributor(RevocationDistributorOptions options = {});

  // Verifies `bundle` once (verify_revocation_bundle with the trusted set
  // and the expected previous digest; its failures propagate and no list is
  // touched), refuses a null list (InvalidInput "gate <id> has no
  // revocation list", before any list is touched), then for each gate in
  // code-point order of the ids adds every distinct revocation the gate
  // does not hold, with the bundle's reason and time, atomically per id.
  RevocationDistributionReport distribute(const Value& bundle,
                                          const GateRevocationLists& gates) const;

  const TrustedSet& trusted_authorities() const { return options_.trusted_authorities; }
  const std::optional<std::string>& expected_previous_digest() const {
    return options_.expected_previous_digest;
  }

 private:
  RevocationDistributorOptions options_;
  VerifyRevocationBundleOptions verify_options_;
};

struct VerifyDistributionReportOptions {
  // Absent: no authority test. A given empty set trusts nobody.
  std::optional<TrustedSet> trusted_authorities = std::nullopt;
};

// Checks that `report` belongs to `bundle` and is internally consistent;
// returns a copy of it. InvalidInput at the first failure, in this order:
// "distribution report must be an object", "wrong distribution report
// type", "unsupported distribution report version", "distribution report
// is not PASS", the bundle's own verification (no expected previous
// digest), "distribution report references a different bundle",
// "distribution report references a different bundle version",
// "distribution report acks must be an array", per ack "distribution acks
// must be objects", "distribution ack references a different bundle",
// "distribution ack is not applied", "distribution ack added_count must be
// an integer", "distribution ack already_present must be an integer", then
// "distribution report summary must be an object" and the three summary
// totals ("... gate count is inconsistent", "... added_total is
// inconsistent", "... already_present_total is inconsistent").
// The version and the totals compare as exact numbers (2.0 equals 2; a
// boolean is never a number); sums are exact at any size.
// Thread-safety: pure.
Object verify_distribution_report(const Value& report, const Value& bundle,
                                  const VerifyDistributionReportOptions& options = {});

// The distribution self-test: a fresh Ed25519 authority revokes
// "quorvanta:cap:" + 64 "a" with reason "maintenance" in bundle version 1
// and distributes it to two empty gates "gate-1" and "gate-2". Returns the
// report.
RevocationDistributionReport run_revocation_distribution_self_test();

}  // namespace quorvanta
