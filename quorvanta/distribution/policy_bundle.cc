#include "quorvanta/distribution/policy_bundle.h"

#include <algorithm>
#include <boost/json/memory_resource.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "quorvanta/adapters/odrl.h"
#include "quorvanta/core/canonical.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"

namespace quorvanta {
namespace {

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

constexpr char kBadVersion[] = "bundle version must be a positive integer";
constexpr char kBadPrevious[] = "previous_version_digest must be a sha256 digest or None";
constexpr char kNoRules[] = "a policy bundle must contain at least one rule";
constexpr char kBadWindow[] = "not_after must be after not_before";

const SignedDocumentRules kBundleRules{
    .type = kPolicyBundleType,
    .wrong_type = "wrong policy bundle type",
    .schema_version = kPolicyBundleSchemaVersion,
    .wrong_version = "unsupported policy bundle version",
    .signer_member = "issuer",
    .untrusted = "untrusted policy authority",
    .signer_mismatch = "policy bundle issuer does not match signing key",
    .trust_before_kid = true,
};

// The previous-version link: null (absent) or a lower-case digest text.
void check_previous_digest(const Value* v) {
  if (doc::absent_or_null(v)) return;
  if (!v->is_string()) throw WrongType(kBadPrevious);
  if (!doc::is_digest_text(v)) throw InvalidInput(kBadPrevious);
}

// "sha256:" + SHA-256 of the canonical bytes of {"rules": rules}, given
// the canonical bytes of the rules array.
std::string rules_digest_of(std::string_view rules_canonical) {
  std::string bytes;
  bytes.reserve(rules_canonical.size() + 10);
  bytes.append("{\"rules\":");
  bytes.append(rules_canonical);
  bytes.push_back('}');
  return sha256_digest_of_bytes(bytes);
}

// The digest of {"rules": rules} cut from the payload's canonical bytes,
// which the signature check has already produced, so the rules are not
// canonicalised a second time. The payload's canonical form is "{", the
// members sorting before "rules" each followed by ",", then
// "\"rules\":" R, then "," and each member sorting after it, then "}".
// Members sort by UTF-16 code units, which against the ASCII name "rules"
// is plain byte order. The lengths of the parts around R are measured by
// canonicalising the other members (small next to the rules); if the cut
// does not line up, the rules are canonicalised on their own instead.
std::string payload_rules_digest(const Object& payload, const Value& rules,
                                 std::string& canonical_payload) {
  Object before, after;
  for (const auto& kv : payload) {
    const std::string_view k = text_view(kv.key());
    if (k == "rules") continue;
    (k < "rules" ? before : after).emplace(kv.key(), kv.value());
  }
  const std::size_t head =
      1 + (before.empty() ? 0 : canonical_json(Value(std::move(before))).size() - 1);
  const std::size_t tail =
      1 + (after.empty() ? 0 : canonical_json(Value(std::move(after))).size() - 1);
  constexpr std::string_view kName = "\"rules\":";
  std::string& c = canonical_payload;
  if (c.size() >= head + kName.size() + tail + 2 && c.compare(head, kName.size(), kName) == 0) {
    // Turn the bytes around R into {"rules":R} in place: the separator
    // before the name becomes "{", the one after R becomes "}".
    const std::size_t open = head - 1, close = c.size() - tail;
    const char sep_before = c[open], sep_after = c[close];
    if ((sep_before == '{' || sep_before == ',') && (sep_after == '}' || sep_after == ',')) {
      c[open] = '{';
      c[close] = '}';
      return sha256_digest_of_bytes(std::string_view(c).substr(open, close + 1 - open));
    }
  }
  return rules_digest_of(canonical_json(rules));
}

// The storage of a verified payload's copy. While the copy is built (on
// one thread, before anyone else sees it) values are carved from a few
// large blocks; they are released together with the arena. Once sealed,
// every further allocation, such as a copy made from the payload later,
// which shares its storage, comes from the heap one by one, so readers on
// several threads may copy the payload at the same time.
class PayloadArena final : public json::memory_resource {
 public:
  // Sealed once *sealed is set.
  PayloadArena(std::size_t first_block, std::shared_ptr<const bool> sealed)
      : next_block_(first_block), sealed_(std::move(sealed)) {}
  PayloadArena(const PayloadArena&) = delete;
  PayloadArena& operator=(const PayloadArena&) = delete;

 private:
  struct Block {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size;
  };

  void* do_allocate(std::size_t n, std::size_t align) override {
    if (*sealed_) return ::operator new(n, std::align_val_t(align));
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (blocks_.empty() || at + n > blocks_.back().size) {
      const std::size_t size = std::max(next_block_, n + align);
      blocks_.push_back(Block{std::make_unique_for_overwrite<unsigned char[]>(size), size});
      next_block_ = 2 * size;
      const auto base = reinterpret_cast<std::uintptr_t>(blocks_.back().bytes.get());
      at = static_cast<std::size_t>(((base + align - 1) & ~(std::uintptr_t{align} - 1)) - base);
    }
    used_ = at + n;
    return blocks_.back().bytes.get() + at;
  }

  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    const auto* q = static_cast<const unsigned char*>(p);
    for (const Block& b : blocks_) {
      if (std::less_equal<>()(b.bytes.get(), q) && std::less<>()(q, b.bytes.get() + b.size)) return;
    }
    ::operator delete(p, n, std::align_val_t(align));
  }

  bool do_is_equal(const json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::vector<Block> blocks_;
  std::size_t used_ = 0;
  std::size_t next_block_;
  std::shared_ptr<const bool> sealed_;
};

VerifiedPolicyBundle verify_bundle(const Value& envelope, const VerifyPolicyBundleOptions& options,
                                   bool keep_rules, std::size_t* canonical_size = nullptr) {
  // The envelope, type, schema version, trust, then the kid; the
  // canonical payload bytes of the signature check are kept for the digest.
  std::string canonical_payload;
  const Object& payload = verify_signed_document(envelope, kBundleRules,
                                                 options.trusted_authorities, canonical_payload);

  const Value* policy_id = find_member(payload, "policy_id");
  if (!doc::is_non_blank_text(policy_id))
    throw InvalidInput("policy_id must be a non-empty string");
  if (options.expected_policy_id && text_view(*policy_id) != *options.expected_policy_id) {
    throw InvalidInput("policy bundle is for a different policy");
  }
  if (!doc::is_integer_in(find_member(payload, "version"), 1, kMaxInt))
    throw InvalidInput(kBadVersion);
  check_previous_digest(find_member(payload, "previous_version_digest"));

  const Value* rules = find_member(payload, "rules");
  if (rules == nullptr || !rules->is_array() || rules->get_array().empty())
    throw InvalidInput(kNoRules);
  const Value* signed_digest = find_member(payload, "policy_digest");
  if (canonical_size != nullptr) *canonical_size = canonical_payload.size();
  const std::string computed = payload_rules_digest(payload, *rules, canonical_payload);
  if (!doc::is_text_equal(signed_digest, computed)) {
    throw InvalidInput("policy rules do not match the signed digest");
  }

  // Every rule must read back; the rules are built only when asked for.
  std::vector<PolicyRule> read;
  const Array& rule_values = rules->get_array();
  if (keep_rules) {
    read.reserve(rule_values.size());
    for (const auto& r : rule_values) read.push_back(PolicyRule::from_dict(r));
  } else {
    for (const auto& r : rule_values) PolicyRule::check_dict(r);
  }

  // An Instant is always UTC, so the verification time always carries its
  // offset; the window texts inside the payload are read with their own.
  const Instant now = resolve_now(options.now);
  const Instant not_before =
      doc::require_time(payload, "not_before", printable(std::string_view("not_before")));
  const Instant not_after =
      doc::require_time(payload, "not_after", printable(std::string_view("not_after")));
  if (!(not_after > not_before)) throw InvalidInput(kBadWindow);
  if (now < not_before || !(now < not_after)) {
    throw InvalidInput("policy bundle is outside its validity window");
  }
  return VerifiedPolicyBundle{&payload, std::move(read)};
}

}  // namespace

Object build_policy_bundle(std::string_view policy_id, const std::vector<PolicyRule>& rules,
                           std::string_view issuer, const BuildPolicyBundleOptions& options) {
  if (is_blank(policy_id)) throw InvalidInput("policy_id must be a non-empty string");
  if (is_blank(issuer)) throw InvalidInput("issuer must be a non-empty string");
  if (!doc::is_integer_in(&options.version, 1, kMaxInt)) throw InvalidInput(kBadVersion);
  check_previous_digest(&options.previous_version_digest);

  Array rule_values;
  rule_values.reserve(rules.size());
  for (const auto& r : rules) rule_values.emplace_back(r.to_dict());
  if (rule_values.empty()) throw InvalidInput(kNoRules);

  // Instants are always UTC: the window always carries its offsets.
  const Instant issued_at = resolve_now(options.issued_at);
  const Instant not_before = options.not_before ? *options.not_before : issued_at;
  if (!options.not_after) throw InvalidInput("not_after is required");
  const Instant not_after = *options.not_after;
  if (!(not_after > not_before)) throw InvalidInput(kBadWindow);

  Object body;
  body.reserve(12);
  body.emplace("type", kPolicyBundleType);
  body.emplace("schema_version", kPolicyBundleSchemaVersion);
  body.emplace("policy_id", policy_id);
  body.emplace("issuer", issuer);
  body.emplace("version", options.version.get_int64());
  body.emplace("previous_version_digest", options.previous_version_digest);
  body.emplace("issued_at", isoformat(issued_at));
  body.emplace("not_before", isoformat(not_before));
  body.emplace("not_after", isoformat(not_after));
  const Value& rules_value = body.emplace("rules", std::move(rule_values)).first->value();
  std::string rules_canonical;
  append_canonical_json(rules_canonical, rules_value);
  body.emplace("policy_digest", rules_digest_of(rules_canonical));
  // The id covers every member so far; the body is moved into a value for
  // the call and back, not copied.
  Value whole(std::move(body));
  std::string bundle_id = content_id(kPolicyBundleIdPrefix, whole);
  Object out = std::move(whole.get_object());
  out.emplace("bundle_id", std::move(bundle_id));
  return out;
}

Object sign_policy_bundle(const Object& body, const EnvelopeSigner& key_pair) {
  const Value* type = find_member(body, "type");
  if (!doc::is_text_equal(type, kPolicyBundleType)) {
    throw InvalidInput("not a policy bundle body");
  }
  return key_pair.sign_envelope(body);
}

Object sign_policy_bundle(const Value& body, const EnvelopeSigner& key_pair) {
  const Object* o = body.if_object();
  if (o == nullptr) throw InvalidInput("not a policy bundle body");
  return sign_policy_bundle(*o, key_pair);
}

Object verify_policy_bundle(const Value& envelope, const VerifyPolicyBundleOptions& options) {
  std::size_t canonical_size = 0;
  const Object& payload = *verify_bundle(envelope, options, false, &canonical_size).payload;
  // A payload is thousands of small values: the copy is built in an arena
  // of its own (its first block sized from the canonical form), and sealed
  // before it is handed out.
  auto sealed = std::make_shared<bool>(false);
  Object copy(payload, json::make_shared_resource<PayloadArena>(2 * canonical_size + 4096, sealed));
  *sealed = true;
  return copy;
}

const Object& verify_policy_bundle_view(const Value& envelope,
                                        const VerifyPolicyBundleOptions& options) {
  return *verify_bundle(envelope, options, false).payload;
}

VerifiedPolicyBundle verify_policy_bundle_rules(const Value& envelope,
                                                const VerifyPolicyBundleOptions& options) {
  return verify_bundle(envelope, options, true);
}

std::vector<PolicyRule> rules_from_bundle(const Value& envelope,
                                          const VerifyPolicyBundleOptions& options) {
  return std::move(verify_bundle(envelope, options, true).rules);
}

Object bundle_to_odrl(const Value& envelope, const BundleToOdrlOptions& options) {
  VerifiedPolicyBundle b = verify_bundle(envelope,
                                         {.trusted_authorities = options.trusted_authorities,
                                          .expected_policy_id = options.expected_policy_id,
                                          .now = options.now},
                                         true);
  auto member = [&](const char* name) {
    const auto& s = b.payload->at(name).get_string();
    return std::string(s.data(), s.size());
  };
  const std::string uid = options.policy_uid && !options.policy_uid->empty() ? *options.policy_uid
                                                                             : member("policy_id");
  const std::string assigner =
      options.assigner && !options.assigner->empty() ? *options.assigner : member("issuer");
  return odrl::rules_to_odrl(b.rules, uid, assigner);
}

}  // namespace quorvanta
