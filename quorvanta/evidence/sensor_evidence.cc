/*
 * Validates sensor readings, builds commitments over their value digests, and verifies either the
 * signed or unsigned form. Building digests the canonical readings array wrapped as
 * {"readings":...}, adds an identifier over the payload, then optionally signs. Verification,
 * after envelope and trust checks, canonicalises the payload once, finds the readings and
 * commitment_id members as byte spans of that text, and recomputes both digests from those spans.
 */
#include "quorvanta/evidence/sensor_evidence.h"

#include <cmath>
#include <utility>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"
#include "quorvanta/core/time.h"

namespace quorvanta {
namespace {

constexpr const char* kKindMessage = "kind must be a non-empty string";
constexpr const char* kValueMessage = "value must be an object";
constexpr const char* kSourceMessage = "source_id must be a non-empty string";
constexpr const char* kConfidenceMessage = "confidence must be a number between 0 and 1";
constexpr const char* kObservedMessage = "observed_at must be a non-empty string";
constexpr const char* kUntrusted = "untrusted sensor";

std::string non_blank_or(std::string text, const char* message) {
  if (is_blank(text)) throw InvalidInput(message);
  return text;
}

// Returns the text or throws the given message; unlike the std::string overload it also refuses a
// non-string, so from_json rejects numbers or null where text is due.
std::string non_blank_or(const Value& v, const char* message) {
  if (!v.is_string() || is_blank(text_view(v.get_string()))) throw InvalidInput(message);
  return std::string(text_view(v.get_string()));
}

Value object_or(Value v) {
  if (!v.is_object()) throw InvalidInput(kValueMessage);
  return v;
}

// Integers pass only as 0 or 1, an unsigned 0 or 1 is turned into a signed integer, and doubles
// pass within [0, 1]; a boolean matches none of these branches and is refused.
Value confidence_or_throw(const Value& v) {
  if (v.is_int64() && (v.get_int64() == 0 || v.get_int64() == 1)) return v;
  if (v.is_uint64() && v.get_uint64() <= 1) return Value(static_cast<std::int64_t>(v.get_uint64()));
  if (v.is_double() && v.get_double() >= 0.0 && v.get_double() <= 1.0) return v;  // NaN fails
  throw InvalidInput(kConfidenceMessage);
}

// ---- Member spans of a canonical JSON object ----
//
// The canonical bytes of a payload are produced once; the digests that
// cover parts of it (the readings, the payload without its identifier) are
// taken from spans of those bytes. Canonical JSON is compact and sorts
// members, and dropping one member leaves the others' order unchanged, so
// each span is exactly the canonical form of its part.

// The index just past the value that starts at s[i].
std::size_t skip_value(std::string_view s, std::size_t i) {
  // Example: in "a\"b" the middle quote follows one backslash and is skipped; the last follows
  // none and closes the string, so the result is one past it.
  if (s[i] == '"') {
    // The closing quote is the first one preceded by an even number of
    // backslashes.
    for (std::size_t q = i + 1;; q = q + 1) {
      q = s.find('"', q);
      std::size_t backslashes = 0;
      while (s[q - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return q + 1;
    }
  }
  // Containers count nesting depth, skipping strings whole so brackets inside them are ignored;
  // the loop stops right after the bracket that returns depth to zero.
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    do {
      const char c = s[i];
      if (c == '"') {
        i = skip_value(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i;
    } while (depth > 0);
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

struct MemberSpan {
  std::size_t begin = 0;        // the opening quote of the name
  std::size_t value_begin = 0;  // just after the ':'
  std::size_t end = 0;          // just past the value
};

// The spans of the top-level members named `a` and `b` (ASCII names, which
// canonical JSON writes unescaped) in the canonical object `s`.
void find_members(std::string_view s, std::string_view a, std::string_view b,
                  std::optional<MemberSpan>& found_a, std::optional<MemberSpan>& found_b) {
  // Starts after the opening brace; each member is a name string, one ':' and a value, so
  // value_begin is one past the name's closing quote.
  std::size_t i = 1;
  while (i < s.size() && s[i] != '}') {
    MemberSpan m;
    m.begin = i;
    const std::size_t name_end = skip_value(s, i);
    m.value_begin = name_end + 1;
    m.end = skip_value(s, m.value_begin);
    // Strips both quotes; e.g. for "readings" at begin 1, name_end is 11 and the view covers
    // offsets 2 to 9.
    const std::string_view quoted = s.substr(m.begin + 1, name_end - m.begin - 2);
    if (quoted == a) found_a = m;
    if (quoted == b) found_b = m;
    i = m.end;
    // Only top-level members are matched, since each value is skipped whole; nested members with
    // the same name are never seen.
    if (i < s.size() && s[i] == ',') ++i;
  }
}

// Runs verification steps 1 to 7; on success `canonical` holds the
// payload's canonical bytes.
const Object& verify_commitment(const Value& commitment, const std::optional<TrustedSet>& trusted,
                                std::string& canonical) {
  const Object* outer = commitment.if_object();
  if (outer == nullptr) throw WrongType("sensor commitment must be an object");
  const Value* alg = outer->if_contains("alg");
  const Object* payload = nullptr;
  // A non-null alg selects the envelope path: the payload's sensor must be a string equal to the
  // envelope kid and pass trusted_or_unchecked, or the commitment is refused as untrusted.
  if (alg != nullptr && !alg->is_null()) {
    payload = &verify_envelope(commitment, canonical);
    const Value* sensor = payload->if_contains("sensor");
    const json::string& kid = outer->at("kid").get_string();
    if (sensor == nullptr || !sensor->is_string() || sensor->get_string() != kid ||
        !trusted_or_unchecked(trusted, sensor))
      throw InvalidInput(kUntrusted);
  } else {
    // An unsigned commitment cannot satisfy a trust set, so asking for one refuses it; without
    // one, the object itself is the payload.
    if (trusted.has_value()) throw InvalidInput(kUntrusted);
    payload = outer;
  }

  const Value* type = payload->if_contains("type");
  if (type == nullptr || !type->is_string() || type->get_string() != kSensorCommitmentType)
    throw InvalidInput("wrong commitment type");
  const Value* version = payload->if_contains("schema_version");
  if (version == nullptr || !version->is_string() ||
      version->get_string() != kSensorCommitmentVersion)
    throw InvalidInput("unsupported commitment version");
  const Value* readings = payload->if_contains("readings");
  if (readings == nullptr || !readings->is_array() || readings->get_array().empty())
    throw InvalidInput("readings must be a non-empty array");

  // Fills canonical only if the envelope step left it empty, so the payload is serialised once on
  // either path.
  if (canonical.empty()) canonical = canonical_json(commitment);  // the unsigned form
  std::optional<MemberSpan> readings_span, id_span;
  find_members(canonical, "readings", "commitment_id", readings_span, id_span);
  if (!readings_span) throw InvalidInput("readings must be a non-empty array");  // not reached

  // Rebuilds the exact bytes build_sensor_commitment digested: the 12-character prefix, the
  // readings value copied from its span, and a closing brace, hence 13 extra bytes reserved.
  std::string wrapped;
  wrapped.reserve(readings_span->end - readings_span->value_begin + 13);
  wrapped.append("{\"readings\":");
  wrapped.append(canonical, readings_span->value_begin,
                 readings_span->end - readings_span->value_begin);
  wrapped.push_back('}');
  const Value* readings_digest = payload->if_contains("readings_digest");
  if (readings_digest == nullptr || !readings_digest->is_string() ||
      text_view(readings_digest->get_string()) != sha256_digest_of_bytes(wrapped))
    throw InvalidInput("readings digest is inconsistent");

  const Value* id = payload->if_contains("commitment_id");
  if (id == nullptr || !id->is_string() || !id_span)
    throw InvalidInput("commitment identifier is inconsistent");
  std::string without;
  without.reserve(canonical.size());
  // Removing a member must also remove one comma: the following one when it comes first, otherwise
  // the preceding one, so the result stays valid compact canonical JSON.
  if (id_span->begin == 1) {  // first member: drop it and the comma after it
    std::size_t after = id_span->end;
    if (canonical[after] == ',') ++after;
    without.append(canonical, 0, id_span->begin);
    without.append(canonical, after, std::string::npos);
  } else {  // drop the comma before it and the member
    without.append(canonical, 0, id_span->begin - 1);
    without.append(canonical, id_span->end, std::string::npos);
  }
  const std::string_view id_text = text_view(id->get_string());
  const std::size_t prefix = kSensorEvidencePrefix.size();
  // The identifier must be the prefix, one ':' and the 64 hex characters of the hash of the
  // payload without it, hence a length of the prefix plus 65.
  if (id_text.size() != prefix + 65 || id_text.substr(0, prefix) != kSensorEvidencePrefix ||
      id_text[prefix] != ':' || id_text.substr(prefix + 1) != sha256_hex(without))
    throw InvalidInput("commitment identifier is inconsistent");
  return *payload;
}

}  // namespace

SensorReading::SensorReading(std::string kind, Value value, std::string source_id,
                             Confidence confidence, std::string observed_at) {
  kind_ = non_blank_or(std::move(kind), kKindMessage);
  value_ = object_or(std::move(value));
  source_id_ = non_blank_or(std::move(source_id), kSourceMessage);
  // Confidence is converted to JSON and range-checked like JSON input, so both constructors store
  // the same normalised form.
  confidence_ = confidence_or_throw(confidence.to_json());
  observed_at_ = non_blank_or(std::move(observed_at), kObservedMessage);
}

SensorReading SensorReading::from_json(const Value& kind, const Value& value,
                                       const Value& source_id, const Value& confidence,
                                       const Value& observed_at) {
  std::string k = non_blank_or(kind, kKindMessage);
  Value v = object_or(value);
  std::string s = non_blank_or(source_id, kSourceMessage);
  Value c = confidence_or_throw(confidence);
  std::string o = non_blank_or(observed_at, kObservedMessage);
  // The trailing int selects the private constructor, which stores the already-checked values
  // without checking them again.
  return SensorReading(std::move(k), std::move(v), std::move(s), std::move(c), std::move(o), 0);
}

Object SensorReading::fields(std::string_view value_name, Value value) const {
  Object o;
  o.reserve(5);
  o.emplace("kind", kind_);
  o.emplace(value_name, std::move(value));
  o.emplace("source_id", source_id_);
  o.emplace("confidence", confidence_);
  o.emplace("observed_at", observed_at_);
  return o;
}

Object SensorReading::to_dict() const { return fields("value", value_); }

Object SensorReading::entry() const { return fields("value_hash", Value(digest(value_))); }

Object build_sensor_commitment(std::span<const SensorReading> readings,
                               const SensorCommitmentOptions& options) {
  Array entries;
  entries.reserve(readings.size());
  for (const SensorReading& r : readings) entries.emplace_back(r.entry());
  if (entries.empty()) throw InvalidInput("at least one sensor reading is required");

  std::string wrapped = "{\"readings\":";
  Value entries_value(std::move(entries));
  // entries_value is canonicalised once here and then moved into the payload, so readings_digest
  // covers the very array stored.
  append_canonical_json(wrapped, entries_value);
  wrapped.push_back('}');

  Value payload_value(Object{});
  Object& payload = payload_value.get_object();
  payload.reserve(7);
  payload.emplace("type", kSensorCommitmentType);
  payload.emplace("schema_version", kSensorCommitmentVersion);
  payload.emplace("readings", std::move(entries_value));
  payload.emplace("readings_digest", sha256_digest_of_bytes(wrapped));
  if (options.sensor_kid)
    payload.emplace("sensor", *options.sensor_kid);
  else
    payload.emplace("sensor", nullptr);
  if (options.committed_at && !options.committed_at->empty())
    payload.emplace("committed_at", *options.committed_at);
  else
    payload.emplace("committed_at", isoformat(utc_now()));
  // The identifier is computed before commitment_id is added, matching the verifier's removal of
  // that member before hashing.
  std::string id = content_id(kSensorEvidencePrefix, payload_value);
  payload.emplace("commitment_id", std::move(id));

  if (options.key_pair == nullptr) return std::move(payload);
  if (!options.sensor_kid || *options.sensor_kid != options.key_pair->kid())
    throw InvalidInput("sensor_kid must match the signing key pair");
  return options.key_pair->sign_envelope(payload);
}

const Object& verify_sensor_commitment(const Value& commitment,
                                       const std::optional<TrustedSet>& trusted_sensors) {
  std::string canonical;
  return verify_commitment(commitment, trusted_sensors, canonical);
}

std::string evidence_hash_for_commitment(const Value& commitment) {
  std::string canonical;
  verify_commitment(commitment, std::nullopt, canonical);
  // The hash covers the canonical payload bytes left by verification, with no trust set applied.
  return sha256_digest_of_bytes(canonical);
}

}  // namespace quorvanta
