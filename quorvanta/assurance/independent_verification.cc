/*
 * Builds a fixed set of signed artefacts and asks up to three external command-line verifiers to
 * check them. The artefacts are a scoped capability and its request, a two-entry receipt log, and
 * two versions of one policy bundle plus a revocation list, all written into a temporary
 * directory. A Sibling records how to launch one verifier. find_siblings locates a Node-based one
 * and a Go-based one under a root directory, and find_quorvanta locates the quorvanta program.
 * verify_with makes five fixed calls per verifier and folds exit status and output markers into
 * one check object. run marks the whole result FAIL when any verdict field is neither PASS nor
 * SKIP.
 */
#include "quorvanta/assurance/independent_verification.h"

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "quorvanta/core/document.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/process.h"
#include "quorvanta/distribution/policy_registry.h"
#include "quorvanta/enforcement/gate.h"
#include "quorvanta/enforcement/receipts.h"
#include "quorvanta/policy/engine.h"

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

// Tool names reported in each check's "tool" field.
constexpr std::string_view kToolJs = "quorvanta-js";
constexpr std::string_view kToolGo = "quorvanta-go";
constexpr std::string_view kToolQuorvanta = "quorvanta";
// Cap, in code points rather than bytes, on the stderr text quoted in a failing check's detail.
constexpr std::size_t kDetailChars = 200;

// Pairs a file name with the JSON text of v, in the form write_artefact_files later writes to
// disk.
ArtefactFile artefact(std::string name, const Value& v) {
  return {std::move(name), to_line_json(v, true)};
}

// Differs from other requests only by id, and always asks to "open" the conformance target for
// "delivery", which is what the capability from scoped grants.
ActionRequest independent_request(std::string id) {
  return ActionRequest(ActionRequestInit{.request_id = std::move(id),
                                         .agent = "urn:quorvanta:conformance:agent:1",
                                         .target = "urn:quorvanta:conformance:target:door-7",
                                         .action = "open",
                                         .purpose = "delivery"});
}

// The length (at least 1) of the maximal ill-formed subpart at s[i], the
// unit one U+FFFD replaces: the lead byte and the continuation bytes that
// could still have begun a well-formed sequence.
std::size_t ill_formed_length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // need is the number of continuation bytes the lead byte calls for; it stays 0 for ASCII, stray
  // continuation bytes and invalid leads (C0, C1, F5–FF), which makes the result 1.
  int need = 0;
  // Only the first continuation byte gets a narrowed range: E0 needs A0–BF (no overlongs), ED
  // stops at 9F (no surrogates), F0 starts at 90, and F4 stops at 8F (nothing above U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3, hi = 0x8F;
  }
  std::size_t j = i + 1;
  // Stops at the first out-of-range byte or at end of input, so j counts the lead plus the
  // accepted bytes; for E2 82 41 it returns 2, and 41 is decoded on its own next.
  for (int k = 0; k < need && j < s.size(); ++k, ++j) {
    const auto c = static_cast<unsigned char>(s[j]);
    if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) break;
  }
  return j - i;
}

// `bytes` as UTF-8 text, each ill-formed part replaced by U+FFFD.
std::string decode_replacing(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    // A positive n is taken as the byte length of one well-formed sequence at i, which is copied
    // through unchanged.
    if (int n = detail::decode_utf8(bytes, i, cp); n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      // Skipping the whole maximal subpart, never less than one byte, keeps the loop moving and
      // yields one U+FFFD per subpart, so a truncated E2 82 at the end becomes a single
      // replacement.
      i += ill_formed_length(bytes, i);
    }
  }
  return out;
}

// The first `n` characters (code points) of well-formed UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) are skipped, so i stops only at lead bytes; the prefix before
    // the (n+1)th lead holds exactly n code points, n = 0 gives empty text, and shorter text comes
    // back whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == n) return text.substr(0, i);
    ++count;
  }
  return text;
}

// A sibling ready to be called: the program, the arguments before each
// call's own, and how it runs.
struct Sibling {
  std::string_view tool;
  // nullopt makes verify_with report SKIP in every field; unavailable_because is set only in that
  // case.
  std::optional<fs::path> program = std::nullopt;  // absent: unavailable
  // Placed before each call's own arguments, e.g. the absolute script path for node, or "run
  // ./cmd/quorvanta-verify" for go.
  std::vector<std::string> prefix = {};
  ProcessOptions options = {};
  std::string unavailable_because = {};
};

// One verifier's result: the tool name, four verdicts and a free-text detail.
Object check(std::string_view tool, std::string_view capability, std::string_view receipts,
             std::string_view bundle, std::string_view current, std::string_view detail) {
  Object c;
  c["tool"] = tool;
  c["capability"] = capability;
  c["receipts"] = receipts;
  c["policy_bundle"] = bundle;
  c["policy_current_version"] = current;
  c["detail"] = detail;
  return c;
}

// Accepts any JSON number representation; unsigned values match only non-negative n, and doubles
// must be exactly equal, so 2.0 matches 2 but 2.5 does not.
bool number_equals(const Value& v, std::int64_t n) {
  if (v.is_int64()) return v.get_int64() == n;
  if (v.is_uint64()) return n >= 0 && v.get_uint64() == static_cast<std::uint64_t>(n);
  if (v.is_double()) return v.get_double() == static_cast<double>(n);
  return false;
}

// Output parsed as JSON is an object whose `version` is the number `n`.
bool reports_version(const std::string& out, std::int64_t n) {
  Value v;
  try {
    v = parse_json(out);
  } catch (const Error&) {
    return false;
  }
  const Value* version = v.is_object() ? find_member(v.get_object(), "version") : nullptr;
  return version != nullptr && number_equals(*version, n);
}

struct Call {
  std::vector<std::string> args;
  std::function<bool(const std::string& out)> passed;  // given exit status 0
};

struct Outcome {
  bool passed;
  // Decoded stderr, kept so the first failing call can be quoted in detail.
  std::string err;
};

// Runs every call in order against the files in dir and turns the outcomes into a check; a sibling
// with no program is never run.
Object verify_with(const Sibling& s, const fs::path& dir, const std::chrono::milliseconds timeout) {
  if (!s.program) return check(s.tool, "SKIP", "SKIP", "SKIP", "SKIP", "toolchain unavailable");
  auto file = [&](const char* name) { return (dir / name).string(); };
  auto contains = [](std::string marker) {
    return [marker = std::move(marker)](const std::string& out) {
      return out.find(marker) != std::string::npos;
    };
  };
  auto version = [](std::int64_t n) {
    return [n](const std::string& out) { return reports_version(out, n); };
  };
  // Order matters: outcomes 0–2 map to capability, receipts and policy_bundle, and 3–4 together
  // give policy_current_version. Version 2 is expected from both payloads, and version 1 once the
  // revocation list names version 2.
  const std::vector<Call> calls = {
      {{"verify-capability", file("capability.json"), file("request.json"), file("issuers.json")},
       contains("CAPABILITY VALID")},
      {{"verify-receipts", file("receipts.json"), file("executors.json")},
       contains("RECEIPT CHAIN VALID")},
      {{"verify-policy-bundle", file("policy-bundle-v2.json"), file("policy-authorities.json"),
        std::string(kIndependentPolicyId)},
       contains("POLICY BUNDLE VALID")},
      {{"current-policy-version", file("policy-bundles.json")}, version(2)},
      {{"current-policy-version", file("policy-bundles.json"), file("policy-revoked.json")},
       version(1)},
  };
  ProcessOptions options = s.options;
  // Every call uses the caller's timeout in place of any timeout the sibling's options carried.
  options.timeout = timeout;
  std::vector<Outcome> outcomes;
  // Any exception while launching or decoding stops the remaining calls; partial outcomes are
  // dropped and every field becomes ERROR, with written_failure's text as detail.
  try {
    for (const Call& call : calls) {
      std::vector<std::string> args = s.prefix;
      args.insert(args.end(), call.args.begin(), call.args.end());
      ProcessResult r = run_process(*s.program, args, options);
      // Decoding with replacement means markers and JSON are searched in well-formed text even if
      // the tool prints invalid bytes.
      const std::string out = decode_replacing(r.out);
      outcomes.push_back({r.status == 0 && call.passed(out), decode_replacing(r.err)});
    }
  } catch (const std::exception& e) {
    const std::string detail = written_failure(e);
    return check(s.tool, "ERROR", "ERROR", "ERROR", "ERROR", detail);
  }
  // On failure, detail becomes the first failing call's stderr cut to 200 code points; it is empty
  // if that tool wrote nothing there.
  std::string detail = "cross-verified";
  for (const Outcome& o : outcomes) {
    if (!o.passed) {
      detail = first_chars(o.err, kDetailChars);
      break;
    }
  }
  auto status = [](bool passed) { return passed ? "PASS" : "FAIL"; };
  return check(s.tool, status(outcomes[0].passed), status(outcomes[1].passed),
               status(outcomes[2].passed), status(outcomes[3].passed && outcomes[4].passed),
               detail);
}

}  // namespace

// The capability comes from an engine whose only rule allows "open" on any conformance target and
// whose only trusted issuer is the authority's kid.
std::vector<ArtefactFile> generate_independent_artefacts(const EnvelopeSigner& authority,
                                                         const CapabilityIssuer& issuer,
                                                         const ActionRequest& request) {
  const std::string authority_kid = authority.kid();
  PolicyEngine engine(
      {PolicyRule(PolicyRuleInit{.policy_id = "urn:quorvanta:conformance:independent:rule",
                                 .issuer = authority_kid,
                                 .target = "urn:quorvanta:conformance:target:*",
                                 .effect = "allow",
                                 .actions = {"open"},
                                 .obligations = {"emitActionReceipt"}})},
      PolicyEngineOptions{.trusted_policy_issuers = {authority_kid}});
  // Issues a capability for r, valid 300 seconds and limited to open/delivery on r's own target,
  // after the engine has evaluated r.
  auto scoped = [&](const ActionRequest& r) {
    return Value(
        issuer.issue_scoped(r, engine.evaluate(r),
                            IssueScopedOptions{.ttl_seconds = 300,
                                               .actions = std::vector<std::string>{"open"},
                                               .purposes = std::vector<std::string>{"delivery"},
                                               .target = r.target(),
                                               .wire_version = "1.0"}));
  };
  std::vector<ArtefactFile> files;
  files.push_back(artefact("capability.json", scoped(request)));
  files.push_back(artefact("request.json", Value(request.to_dict())));
  files.push_back(artefact("issuers.json", Value(string_array({authority_kid}))));

  // The gate trusts only the authority's kid, so each capability must pass authorize before it is
  // logged; a throw here aborts generation before any file exists.
  ActionGate gate(ActionGateOptions{.trusted_issuers = {authority_kid}});
  // A fresh executor key on every call, so receipts.json and executors.json differ from run to
  // run; executors.json lists its kid alone.
  auto executor = std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate());
  ReceiptLog log(executor);
  for (int i = 0; i < 2; ++i) {
    ActionRequest r =
        independent_request("urn:quorvanta:conformance:independent:request:" + std::to_string(i));
    VerifiedCapability verified = gate.authorize(scoped(r), r);
    log.append(verified, Value("succeeded"), AppendOptions{.request = r});
  }
  files.push_back(artefact("receipts.json", Value(log.entries())));
  files.push_back(artefact("executors.json", Value(string_array({executor->kid()}))));

  // A separate fresh key signs both versions of the same policy id, so policy-authorities.json
  // trusts only it.
  const std::string policy_id(kIndependentPolicyId);
  auto policy_key = std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate());
  PolicyAuthority policy_authority(policy_key);
  auto rule = [&](std::vector<std::string> purposes) {
    return PolicyRule(PolicyRuleInit{.policy_id = policy_id,
                                     .issuer = policy_key->kid(),
                                     .target = "*",
                                     .effect = "allow",
                                     .actions = {"open"},
                                     .purposes = std::move(purposes)});
  };
  Object v1 = policy_authority.publish(policy_id, {rule({"delivery"})}, {.ttl_seconds = 3600});
  // The checks expect this second publish to be version 2: current-policy-version must report 2,
  // and 1 once policy-revoked.json names policy_id + ":2".
  Object v2 = policy_authority.publish(policy_id, {rule({"delivery", "maintenance"})},
                                       {.ttl_seconds = 3600});
  files.push_back(artefact("policy-bundle-v2.json", Value(v2)));
  files.push_back(artefact("policy-authorities.json", Value(string_array({policy_key->kid()}))));
  // policy-bundles.json holds only the two payloads, while policy-bundle-v2.json holds the whole
  // published object that verify-policy-bundle checks.
  Array payloads;
  payloads.emplace_back(v1.at("payload"));
  payloads.emplace_back(v2.at("payload"));
  files.push_back(artefact("policy-bundles.json", Value(payloads)));
  files.push_back(artefact("policy-revoked.json", Value(string_array({policy_id + ":2"}))));
  return files;
}

void write_artefact_files(const fs::path& dir, const std::vector<ArtefactFile>& files) {
  // Names are flat, so every file lands directly in dir where verify_with's file() expects it.
  for (const ArtefactFile& f : files) write_file(dir / f.name, f.bytes);
}

IndependentVerification::IndependentVerification(IndependentVerificationOptions options)
    : options_(std::move(options)) {}

namespace {

// The two siblings as `options` find them, "quorvanta-js" first.
std::pair<Sibling, Sibling> find_siblings(const IndependentVerificationOptions& options) {
  // options.search_path wins over PATH; with neither, find_executable gets an empty string.
  std::string search_path;
  if (options.search_path) {
    search_path = *options.search_path;
  } else if (const char* env = std::getenv("PATH")) {
    search_path = env;
  }
  // An explicit root wins; otherwise the installed layout is tried, and both siblings are
  // unavailable when that fails too.
  const std::optional<fs::path> root = options.root ? options.root : installed_siblings_root();
  const std::string no_root =
      "no sibling implementations: no root was given and no share/quorvanta/implementations "
      "lies beside this program";
  auto missing = [&](const fs::path& entry) {
    return "no " + entry.string() + " below " + root->string();
  };

  Sibling js{.tool = kToolJs,
             .program = std::nullopt,
             .prefix = {},
             .options = {.environment = options.environment}};
  const fs::path cli_entry = fs::path("implementations") / "quorvanta-js" / "src" / "cli.mjs";
  // The checks run in order (tool, then root, then entry point), so unavailable_because names the
  // first missing piece.
  if (auto node = find_executable("node", search_path); !node) {
    js.unavailable_because = "node is not on the search path";
  } else if (!root) {
    js.unavailable_because = no_root;
  } else if (const fs::path cli = *root / cli_entry; !fs::is_regular_file(cli)) {
    js.unavailable_because = missing(cli_entry);
  } else {
    js.program = *node;
    // Made absolute so node finds the script whatever the child's working directory.
    js.prefix = {fs::absolute(cli).string()};
  }

  Sibling go{.tool = kToolGo, .program = std::nullopt, .prefix = {}, .options = {}};
  const fs::path go_module = fs::path("implementations") / "quorvanta-go";
  const fs::path go_entry = go_module / "cmd" / "quorvanta-verify";
  if (auto tool = find_executable("go", search_path); !tool) {
    go.unavailable_because = "go is not on the search path";
  } else if (!root) {
    go.unavailable_because = no_root;
  } else if (!fs::exists(*root / go_entry)) {
    go.unavailable_because = missing(go_entry);
  } else {
    go.program = *tool;
    go.prefix = {"run", "./cmd/quorvanta-verify"};
    // go run is started from the module directory, which is why its prefix uses the relative ./cmd
    // path.
    go.options.working_directory = fs::absolute(*root / go_module);
    go.options.environment = options.environment;
    // Appended to the caller's environment so the build fetches no modules or toolchains and does
    // not rewrite go.mod.
    for (auto [name, value] : {std::pair{"GOPROXY", "off"}, std::pair{"GOFLAGS", "-mod=readonly"},
                               std::pair{"GOTOOLCHAIN", "local"}})
      go.options.environment.emplace_back(name, value);
  }
  return {std::move(js), std::move(go)};
}

// The `quorvanta` program as `options` find it; nullopt when there is none.
std::optional<fs::path> find_quorvanta(const IndependentVerificationOptions& options) {
  if (options.quorvanta_program) {
    // An explicitly given path that is empty or not a regular file disables the quorvanta check;
    // it never falls back to searching.
    if (options.quorvanta_program->empty()) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(*options.quorvanta_program, ec)) return std::nullopt;
    return *options.quorvanta_program;
  }
  std::error_code ec;
  // On Linux this finds the running program; if the link can't be read, the search path is tried
  // next.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !self.empty()) {
    const fs::path beside = self.parent_path() / kToolQuorvanta;
    // A file beside the running program is used only if it is executable.
    if (fs::is_regular_file(beside, ec) && ::access(beside.c_str(), X_OK) == 0) return beside;
  }
  std::string search_path;
  if (options.search_path) {
    search_path = *options.search_path;
  } else if (const char* env = std::getenv("PATH")) {
    search_path = env;
  }
  return find_executable(std::string(kToolQuorvanta), search_path);
}

}  // namespace

std::optional<fs::path> installed_siblings_root() {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec || program.empty()) return std::nullopt;
  // For <prefix>/bin/tool the root is <prefix>/share/quorvanta, accepted only when its
  // implementations directory exists.
  const fs::path root = program.parent_path().parent_path() / "share" / "quorvanta";
  if (!fs::is_directory(root / "implementations", ec)) return std::nullopt;
  return root;
}

// Same lookup as run, with nothing executed; js comes first, then go.
std::vector<SiblingAvailability> IndependentVerification::availability() const {
  std::vector<SiblingAvailability> out;
  auto [js, go] = find_siblings(options_);
  for (const Sibling* s : {&js, &go})
    out.push_back({.tool = std::string(s->tool),
                   .available = s->program.has_value(),
                   .reason = s->unavailable_because});
  return out;
}

Object IndependentVerification::run(const EnvelopeSigner& authority, const CapabilityIssuer& issuer,
                                    const ActionRequest& request) const {
  const auto [js, go] = find_siblings(options_);

  // Made before the directory exists: a failure here leaves nothing behind.
  const std::vector<ArtefactFile> files =
      generate_independent_artefacts(authority, issuer, request);
  const TemporaryDirectory dir("quorvanta-independent-");
  write_artefact_files(dir.path(), files);

  Array checks;
  // js and go checks always appear, even as SKIP; quorvanta is added third only when
  // find_quorvanta finds a program.
  checks.emplace_back(verify_with(js, dir.path(), options_.timeout));
  checks.emplace_back(verify_with(go, dir.path(), options_.timeout));
  if (std::optional<fs::path> quorvanta = find_quorvanta(options_))
    checks.emplace_back(verify_with(Sibling{.tool = kToolQuorvanta,
                                            .program = *quorvanta,
                                            .prefix = {},
                                            .options = {.environment = options_.environment}},
                                    dir.path(), options_.timeout));
  bool passing = true;
  for (const auto& c : checks)
    for (const char* field :
         {"capability", "receipts", "policy_bundle", "policy_current_version"}) {
      const auto& s = c.as_object().at(field).as_string();
      // SKIP counts as passing, so a machine without node or go can still pass overall, while FAIL
      // or ERROR in any field fails it; tool and detail are not examined.
      passing = passing && (s == "PASS" || s == "SKIP");
    }

  Object result;
  result["schema_version"] = "0.1";
  result["overall_result"] = passing ? "PASS" : "FAIL";
  result["checks"] = std::move(checks);
  return result;
}

}  // namespace quorvanta
