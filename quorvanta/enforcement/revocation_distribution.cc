#include "quorvanta/enforcement/revocation_distribution.h"

#include <cmath>
#include <optional>
#include <utility>

#include "quorvanta/core/document.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/report.h"
#include "quorvanta/core/text.h"

namespace quorvanta {

namespace {

using i128 = __int128;

constexpr std::string_view kSchemaVersion = "0.1";

// The exact value of a JSON integer (int64 or uint64).
i128 integer_value(const Value& v) {
  return v.is_uint64() ? static_cast<i128>(v.get_uint64()) : static_cast<i128>(v.get_int64());
}

// True when `v` is a number (an integer, or a double without fraction)
// whose value is exactly `want`. A boolean is never a number; a double is
// compared exactly, never by rounding `want` to a double.
bool equals_number(const Value* v, i128 want) {
  if (v == nullptr) return false;
  if (is_integer(*v)) return integer_value(*v) == want;
  if (!v->is_double()) return false;
  const double d = v->get_double();
  // |d| < 2^126 keeps the conversion exact and defined; every total this
  // check can compute is far smaller.
  constexpr double kLimit = 85070591730234615865843651857942052864.0;  // 2^126
  if (!std::isfinite(d) || std::trunc(d) != d || d >= kLimit || d <= -kLimit) return false;
  return static_cast<i128>(d) == want;
}

}  // namespace

Object GateRevocationAck::to_dict() const {
  Object o;
  o.reserve(6);
  o.emplace("gate_id", f_.gate_id);
  o.emplace("bundle_id", f_.bundle_id);
  o.emplace("applied", f_.applied);
  o.emplace("added_count", f_.added_count.value());
  o.emplace("already_present", f_.already_present.value());
  if (f_.detail) {
    o.emplace("detail", *f_.detail);
  } else {
    o.emplace("detail", nullptr);
  }
  return o;
}

RevocationDistributionReport::RevocationDistributionReport(std::string bundle_id,
                                                           std::int64_t bundle_version,
                                                           std::vector<GateRevocationAck> acks)
    : bundle_id_(std::move(bundle_id)), bundle_version_(bundle_version), acks_(std::move(acks)) {
  for (const auto& a : acks_) {
    added_total_ += a.added_count();
    already_present_total_ += a.already_present();
  }
}

Object RevocationDistributionReport::to_dict() const {
  Object summary;
  summary.reserve(3);
  summary.emplace("gates", static_cast<std::int64_t>(acks_.size()));
  summary.emplace("added_total", added_total_);
  summary.emplace("already_present_total", already_present_total_);
  Array acks;
  acks.reserve(acks_.size());
  for (const auto& a : acks_) acks.emplace_back(a.to_dict());
  Object o;
  o.reserve(7);
  o.emplace("type", kRevocationDistributionReportType);
  o.emplace("schema_version", kSchemaVersion);
  o.emplace("bundle_id", bundle_id_);
  o.emplace("bundle_version", bundle_version_);
  o.emplace("overall_result", overall_result());
  o.emplace("summary", std::move(summary));
  o.emplace("acks", std::move(acks));
  return o;
}

RevocationDistributor::RevocationDistributor(RevocationDistributorOptions options)
    : options_(std::move(options)),
      verify_options_{.trusted_authorities = options_.trusted_authorities,
                      .expected_previous_digest = options_.expected_previous_digest} {}

RevocationDistributionReport RevocationDistributor::distribute(
    const Value& bundle, const GateRevocationLists& gates) const {
  // 1. One verification, before anything is touched.
  const VerifiedRevocationBundle verified =
      verify_revocation_bundle_contents(bundle, verify_options_);
  for (const auto& [gate_id, list] : gates) {
    if (list == nullptr)
      throw InvalidInput("gate " + printable(gate_id) + " has no revocation list");
  }

  // 2-3. The verified entries (distinct ids, each with the reason and time
  // the bundle's list holds), into each gate in ascending id order (the
  // map's order is the byte order of the UTF-8 ids, i.e. code-point
  // order). An id already held keeps the gate's own entry. Each list takes
  // the batch atomically, so a concurrent owner revoke is never
  // overwritten; a list that already took in this bundle answers without
  // lookups, and the entries are copied out only when some list needs them.
  const auto count = static_cast<std::int64_t>(verified.revocations.size());
  std::optional<std::vector<RevocationEntry>> entries;
  std::vector<GateRevocationAck> acks;
  acks.reserve(gates.size());
  for (const auto& [gate_id, list] : gates) {
    std::int64_t added = 0;
    if (!list->holds_batch(verified.bundle_id)) {
      if (!entries) entries = verified.revocations.entries();
      added = static_cast<std::int64_t>(list->add_batch_if_absent(verified.bundle_id, *entries));
    }
    acks.emplace_back(GateRevocationAck::Fields{.gate_id = gate_id,
                                                .bundle_id = verified.bundle_id,
                                                .applied = true,
                                                .added_count = added,
                                                .already_present = count - added,
                                                .detail = std::nullopt});
  }
  // 4.
  return RevocationDistributionReport(verified.bundle_id, verified.version, std::move(acks));
}

Object verify_distribution_report(const Value& report, const Value& bundle,
                                  const VerifyDistributionReportOptions& options) {
  // 1-4.
  if (!report.is_object()) throw InvalidInput("distribution report must be an object");
  const Object& r = report.get_object();
  if (!doc::is_text_equal(find_member(r, "type"), kRevocationDistributionReportType)) {
    throw InvalidInput("wrong distribution report type");
  }
  if (!doc::is_text_equal(find_member(r, "schema_version"), kSchemaVersion)) {
    throw InvalidInput("unsupported distribution report version");
  }
  if (!report_passed(r)) {
    throw InvalidInput("distribution report is not PASS");
  }

  // 5. The bundle itself, without a chain demand.
  const VerifiedRevocationBundle verified =
      verify_revocation_bundle_contents(bundle, {.trusted_authorities = options.trusted_authorities,
                                                 .expected_previous_digest = std::nullopt});

  // 6-7.
  if (!doc::is_text_equal(find_member(r, "bundle_id"), verified.bundle_id)) {
    throw InvalidInput("distribution report references a different bundle");
  }
  if (!equals_number(find_member(r, "bundle_version"), verified.version)) {
    throw InvalidInput("distribution report references a different bundle version");
  }

  // 8-9. Each ack; sums are exact (128 bits hold any sum of 64-bit counts).
  const Value* acks = find_member(r, "acks");
  if (acks == nullptr || !acks->is_array()) {
    throw InvalidInput("distribution report acks must be an array");
  }
  i128 added_total = 0;
  i128 present_total = 0;
  for (const Value& ack : acks->get_array()) {
    if (!ack.is_object()) throw InvalidInput("distribution report acks must be objects");
    const Object& a = ack.get_object();
    if (!doc::is_text_equal(find_member(a, "bundle_id"), verified.bundle_id)) {
      throw InvalidInput("distribution ack references a different bundle");
    }
    const Value* applied = find_member(a, "applied");
    if (applied == nullptr || !applied->is_bool() || !applied->get_bool()) {
      throw InvalidInput("distribution ack is not applied");
    }
    const Value* added = find_member(a, "added_count");
    if (added == nullptr || !is_integer(*added)) {
      throw InvalidInput("distribution ack added_count must be an integer");
    }
    const Value* present = find_member(a, "already_present");
    if (present == nullptr || !is_integer(*present)) {
      throw InvalidInput("distribution ack already_present must be an integer");
    }
    added_total += integer_value(*added);
    present_total += integer_value(*present);
  }

  // 10-11.
  const Value* summary = find_member(r, "summary");
  if (summary == nullptr || !summary->is_object()) {
    throw InvalidInput("distribution report summary must be an object");
  }
  const Object& s = summary->get_object();
  if (!equals_number(find_member(s, "gates"), static_cast<i128>(acks->get_array().size()))) {
    throw InvalidInput("distribution report gate count is inconsistent");
  }
  if (!equals_number(find_member(s, "added_total"), added_total)) {
    throw InvalidInput("distribution report added_total is inconsistent");
  }
  if (!equals_number(find_member(s, "already_present_total"), present_total)) {
    throw InvalidInput("distribution report already_present_total is inconsistent");
  }

  // 12.
  return r;
}

RevocationDistributionReport run_revocation_distribution_self_test() {
  const Ed25519KeyPair authority = Ed25519KeyPair::generate();
  RevocationList revocations;
  revocations.revoke("quorvanta:cap:" + std::string(64, 'a'), {.reason = "maintenance"});
  const Object body = build_revocation_bundle(revocations, authority.kid(), {.version = 1});
  const Value envelope(sign_revocation_bundle(body, authority));
  const RevocationDistributor distributor({.trusted_authorities = {authority.kid()}});
  return distributor.distribute(envelope, {{"gate-1", std::make_shared<RevocationList>()},
                                           {"gate-2", std::make_shared<RevocationList>()}});
}

}  // namespace quorvanta
