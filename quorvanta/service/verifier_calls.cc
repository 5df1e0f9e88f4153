/*
 * Runs four offline verification calls on JSON files named in a command-line style argument list,
 * and renders each result as a single text line. run_verifier_call picks the call by its name and
 * exact argument count, reads the files, and hands their contents to the library's verifiers:
 * ActionGate, verify_receipt_chain, verify_policy_bundle, or a PolicyRegistry that is filled and
 * queried here. Every refusal leaves as an exception. run_verifier_batch repeats that over a JSON
 * array of argument lists and turns each outcome into a one-line JSON object with status 0, 1 or
 * 2. No state outlives a call.
 */
#include "quorvanta/service/verifier_calls.h"

#include <cstdint>
#include <exception>
#include <map>
#include <utility>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/document.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/text.h"
#include "quorvanta/distribution/policy_bundle.h"
#include "quorvanta/distribution/policy_registry.h"
#include "quorvanta/enforcement/gate.h"
#include "quorvanta/enforcement/receipts.h"

namespace quorvanta {
namespace {

// True when the object value `v` has the member `name` holding the text `expected`.
bool member_is(const Value& v, std::string_view name, std::string_view expected) {
  // find_member gives null for a missing member, and a member that holds a non-string counts as a
  // mismatch rather than an error.
  const Value* m = find_member(v, name);
  return m != nullptr && m->is_string() && m->get_string() == expected;
}

// A JSON array of key ids.
TrustedSet key_ids(const std::string& path) {
  // Any text is accepted as a key id, including blank ones. Repeated ids collapse in the set. A
  // non-array, or an array with a non-text element, raises WrongType naming the file path.
  Value v = read_json_file(path);
  if (!doc::is_text_list(&v, {.elements = doc::TextRule::Any}))
    throw WrongType(path + " must be a JSON array of key ids");
  TrustedSet out;
  for (const auto& e : v.get_array()) out.emplace(e.get_string());
  return out;
}

// The only member names an action request may carry. refuse_unknown_members refuses any other name
// before the type or version is looked at.
constexpr std::string_view kRequestMembers[] = {"type",    "version",   "request_id",
                                                "agent",   "target",    "action",
                                                "purpose", "issued_at", "context"};

// An action request from its object form, every member required and
// checked as the record checks it (no defaults: a request handed over as a
// file carries its own time).
ActionRequest read_request(const Value& v) {
  const Object& o = doc::require_object(v, "an action request must be an object");
  doc::refuse_unknown_members(o, kRequestMembers, "unknown action request members: ");
  if (!member_is(v, "type", "quorvanta:ActionRequest")) throw InvalidInput("not an action request");
  if (!member_is(v, "version", "0.1")) throw InvalidInput("unsupported action request version");
  // Each of the five text members is required and must not be blank. The error message names the
  // member, for example "purpose must be a non-empty string".
  auto text = [&](std::string_view name) {
    return std::string(doc::require_text(o, name, doc::TextRule::NonBlank,
                                         std::string(name) + " must be a non-empty string"));
  };
  ActionRequestInit init{.request_id = text("request_id"),
                         .agent = text("agent"),
                         .target = text("target"),
                         .action = text("action"),
                         .purpose = text("purpose")};
  // Any object is accepted as context, including an empty one, and it is stored unchanged. A
  // missing member, an array or a string all raise the same InvalidInput.
  const Value* context = find_member(v, "context");
  if (context == nullptr || !context->is_object()) throw InvalidInput("context must be an object");
  init.context = *context;
  init.issued_at = doc::require_time(o, "issued_at", "issued_at");
  return ActionRequest(std::move(init));
}

// run_verifier_call has already checked that a holds exactly three paths: capability, request,
// issuers.
std::string verify_capability_call(const std::vector<std::string>& a) {
  Value capability = read_json_file(a[0]);
  ActionRequest request = read_request(read_json_file(a[1]));
  const TrustedSet issuers = key_ids(a[2]);
  // The gate is built anew for each call. Its replay store therefore starts empty, and the same
  // capability checked in two separate calls is never treated as a replay.
  ActionGate gate(ActionGateOptions{.trusted_issuers = {issuers.begin(), issuers.end()}});
  // authorize raises on any refusal, so reaching the return means the capability was accepted for
  // this request.
  gate.authorize(capability, request);
  return "CAPABILITY VALID";
}

std::string verify_receipts_call(const std::vector<std::string>& a) {
  Value entries = read_json_file(a[0]);
  TrustedSet executors = key_ids(a[1]);
  // verify_receipt_chain reports a bad chain by returning false. That result is turned into
  // InvalidInput here, so a bad chain ends with exit status 1 like every other refusal.
  if (!verify_receipt_chain(entries, ReceiptChainOptions{.trusted_executors = executors}))
    throw InvalidInput("receipt chain is invalid");
  return "RECEIPT CHAIN VALID (" + std::to_string(entries.get_array().size()) + " receipts)";
}

std::string verify_policy_bundle_call(const std::vector<std::string>& a) {
  // The trusted authorities come from the second file, and the policy id the bundle must name
  // comes verbatim from the third argument.
  Object payload = verify_policy_bundle(
      read_json_file(a[0]),
      VerifyPolicyBundleOptions{.trusted_authorities = key_ids(a[1]), .expected_policy_id = a[2]});
  return "POLICY BUNDLE VALID (" + std::string(payload.at("policy_id").get_string()) + " version " +
         std::to_string(policy_bundle_version(payload)) + ")";
}

// "<policy id>:<version>" split at the last colon: the id not blank, the
// version a positive decimal integer without sign or leading zero.
std::pair<std::string, Int> revoked_entry(const std::string& entry) {
  // The split uses the last colon, so the id may itself contain colons. For example, "a:b:7" gives
  // id "a:b" and version 7, while a text with no colon gets an empty id and empty digits and is
  // refused.
  const std::size_t colon = entry.rfind(':');
  const std::string id = colon == std::string::npos ? "" : entry.substr(0, colon);
  const std::string digits = colon == std::string::npos ? "" : entry.substr(colon + 1);
  // A leading '0' is refused, which rejects both "p:0" and "p:07". The limit of 16 digits keeps
  // stoll within range. The check after it then refuses anything above 9007199254740991 (2^53 −
  // 1).
  bool ok = !is_blank(id) && !digits.empty() && digits[0] != '0' && digits.size() <= 16;
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  Int version = ok ? std::stoll(digits) : 0;
  if (!ok || version > 9007199254740991LL)
    throw InvalidInput("revoked version " + entry + " is not \"<policy id>:<version>\"");
  return {id, version};
}

std::string current_policy_version_call(const std::vector<std::string>& a) {
  Value bundles = read_json_file(a[0]);
  if (!bundles.is_array()) throw WrongType("policy bundles must be an array of bundle payloads");
  std::vector<std::pair<std::string, Int>> revoked;
  // The revoked list is optional. With only one argument no version is revoked, and the result is
  // simply the registry's current version.
  if (a.size() == 2) {
    Value list = read_json_file(a[1]);
    if (!doc::is_text_list(&list, {.elements = doc::TextRule::Any}))
      throw WrongType("revoked versions must be an array of texts");
    for (const auto& e : list.get_array())
      revoked.push_back(revoked_entry(std::string(e.get_string())));
  }
  // The payloads carry no signature: each is read as handed over (no
  // trust test), checked for its form and window, and stored in a registry,
  // which resolves the current version. One version must not be given by
  // two different payloads.
  std::optional<std::string> policy_id;
  // Holds pointers into `bundles`, which lives until the function returns.
  std::map<std::int64_t, const Value*> by_version;
  PolicyRegistry registry;
  for (const auto& b : bundles.get_array()) {
    const Object& p = doc::require_object(b, "each bundle payload must be an object");
    if (!member_is(b, "type", "quorvanta:PolicyBundle"))
      throw InvalidInput("wrong policy bundle type");
    if (!member_is(b, "schema_version", "0.1"))
      throw InvalidInput("unsupported policy bundle version");
    const std::string id(doc::require_text(p, "policy_id", doc::TextRule::NonBlank,
                                           "policy_id must be a non-empty string"));
    // The first payload fixes the policy id, and every later payload must repeat it.
    if (policy_id && *policy_id != id)
      throw InvalidInput("bundle payloads name more than one policy");
    policy_id = id;
    const std::int64_t version = policy_bundle_version(p);
    // Its result is discarded; only an exception it raises has any effect here.
    canonical_json(b);
    // The comparison is strict, so a window whose not_after equals its not_before is refused.
    if (doc::require_time(p, "not_after", "not_after") <=
        doc::require_time(p, "not_before", "not_before"))
      throw InvalidInput("not_after must be after not_before");
    // A repeated version is accepted only when its JSON equals the first payload's. Such an
    // identical duplicate is still stored in the registry a second time.
    auto [at, fresh] = by_version.emplace(version, &b);
    if (!fresh && !json_values_equal(*at->second, b))
      throw InvalidInput("a different bundle is already active for this version");
    registry.store_verified(std::make_shared<const Object>(p));
  }
  // Revocations are applied only after every payload has been stored in the registry.
  for (const auto& [id, version] : revoked) registry.revoke(id, version);
  // An empty bundles array leaves policy_id unset, and the answer is {"version": null}.
  std::optional<std::int64_t> current =
      policy_id ? registry.current_version(*policy_id) : std::nullopt;
  return "{\"version\": " + (current ? std::to_string(*current) : std::string("null")) + "}";
}

}  // namespace

// An unknown name gives an empty view, which callers can test for.
std::string_view verifier_call_arguments(std::string_view call) {
  if (call == "verify-capability") return "<capability.json> <request.json> <issuers.json>";
  if (call == "verify-receipts") return "<receipts.json> <executors.json>";
  if (call == "verify-policy-bundle") return "<bundle.json> <authorities.json> <policy-id>";
  if (call == "current-policy-version") return "<bundles.json> [revoked.json]";
  return {};
}

// The argument counts are exact. A known name with the wrong count returns nullopt, like an
// unknown name, so the program treats it as a usage error rather than a refusal.
std::optional<std::string> run_verifier_call(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const std::string& call = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (call == "verify-capability" && rest.size() == 3) return verify_capability_call(rest);
  if (call == "verify-receipts" && rest.size() == 2) return verify_receipts_call(rest);
  if (call == "verify-policy-bundle" && rest.size() == 3) return verify_policy_bundle_call(rest);
  if (call == "current-policy-version" && (rest.size() == 1 || rest.size() == 2))
    return current_policy_version_call(rest);
  return std::nullopt;
}

std::string run_verifier_batch(const Value& calls, const VerifierBatchOptions& options) {
  if (!calls.is_array()) throw WrongType("a batch must be an array of calls");
  std::string out;
  for (const auto& c : calls.get_array()) {
    // One malformed call throws WrongType for the whole batch. The lines already built for earlier
    // calls are then discarded, even though those calls have already run.
    if (!doc::is_text_list(&c, {.elements = doc::TextRule::Any}))
      throw WrongType("each call of a batch must be an array of texts");
    std::vector<std::string> args;
    for (const auto& a : c.get_array()) args.emplace_back(a.get_string());
    Object result;
    try {
      if (std::optional<std::string> line = run_verifier_call(args)) {
        result["status"] = 0;
        result["out"] = *line + "\n";
        result["err"] = "";
      } else {
        // When no usage callback is set, err stays empty while status is still 2.
        result["status"] = 2;
        result["out"] = "";
        result["err"] = options.usage ? options.usage(args) : std::string();
      }
    } catch (const std::exception& e) {
      result["status"] = 1;
      result["out"] = "";
      result["err"] = options.failure_prefix + written_failure(e) + "\n";
    }
    // Each result becomes one compact JSON object followed by a line break, in the same order as
    // the calls.
    out += to_compact_json(Value(std::move(result)));
    out += "\n";
  }
  return out;
}

}  // namespace quorvanta
