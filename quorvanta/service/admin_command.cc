/*
 * Runs the quorvanta administrative command. main_quorvanta reads the first argument as a
 * subcommand name, finds it in a fixed table and passes the remaining arguments to that
 * subcommand's body, along with the output and error streams. Each body parses its own options,
 * reads key, policy, revocation or receipt files, and either builds and signs a bundle or forwards
 * the call to a verifier. Its text goes to deliver, which writes either a file or the output
 * stream. Every signed bundle is verified again against its own key before it is written. A thrown
 * failure becomes one error line with status 1; no arguments or an unknown command give status 2.
 */
#include "quorvanta/service/admin_command.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <ostream>
#include <string_view>
#include <system_error>
#include <variant>

#include "quorvanta/adapters/odrl.h"
#include "quorvanta/core/cli.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/time.h"
#include "quorvanta/distribution/policy_bundle.h"
#include "quorvanta/distribution/policy_registry.h"
#include "quorvanta/enforcement/revocation.h"
#include "quorvanta/enforcement/revocation_bundle.h"
#include "quorvanta/service/receipt_export.h"
#include "quorvanta/service/verifier_calls.h"

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

// Prefix of every error line written by main_quorvanta, and of the failure prefix given to batch
// runs, so both read alike.
constexpr std::string_view kProgram = "quorvanta";
// The validity of a policy bundle signed without --not-after.
constexpr double kDefaultPolicyBundleDays = 30;

// OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop as a dead store; the
// string keeps its size, only its contents are zeroed.
void secure_wipe(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

// One subcommand: its name, its line in the command's usage, and its body.
// A body returns the exit status; a failure it raises is written by
// main_quorvanta.
struct Subcommand {
  // Compared exactly with the first argument in main_quorvanta; the first table entry that matches
  // wins.
  std::string_view name;
  // Printed after the padded name in command_usage.
  std::string_view summary;
  // Receives the arguments without the subcommand name itself.
  int (*run)(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
};

// The result of a run: written durably to `path` (a temporary file of its
// own, renamed over the target once complete), or to `out` without one.
void deliver(const std::optional<std::string>& path, const std::string& text, std::ostream& out) {
  // With no path, the text goes to the output stream.
  if (path) {
    write_file_durably(*path, text);
  } else {
    write_output(out, text);
  }
}

// --- keys ------------------------------------------------------------------

int keygen(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const CommandLineGrammar grammar{
      .program = "quorvanta keygen",
      .description =
          "Creates a new signing key file (PEM PKCS#8, owner-only, never replacing an "
          "existing file) and prints its key id.",
      .options =
          {{.name = "out", .metavar = "KEY.pem", .help = "the new key file", .required = true},
           {.name = "alg",
            .metavar = "ALG",
            .help = "EdDSA (default) or ML-DSA-65",
            .default_value = std::string(kAlgEdDSA)}},
  };
  // When parsing has already handled help or a usage error, the result holds a status, and the
  // command returns it unchanged; the same pattern opens every subcommand here.
  auto parsed = parse_command_line(grammar, args, out, err);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const CommandLine& line = std::get<CommandLine>(parsed);
  const std::string alg = *line.value("alg");
  const fs::path path = *line.value("out");
  std::string pem;
  std::string kid;
  // The algorithm is matched exactly. Any other value is a usage error raised before any key is
  // generated or any file is touched.
  if (alg == kAlgEdDSA) {
    Ed25519KeyPair key = Ed25519KeyPair::generate();
    pem = key.to_pem();
    kid = key.kid();
  } else if (alg == kAlgMLDSA65) {
    MLDSA65KeyPair key = MLDSA65KeyPair::generate();
    pem = key.to_pem();
    kid = key.kid();
  } else {
    return command_line_usage_error(
        grammar, "argument --alg: invalid choice: '" + alg + "' (choose from EdDSA, ML-DSA-65)",
        err);
  }
  // A false result means the path already exists. The PEM text is wiped before that case throws,
  // so no copy of the key outlives this call in either outcome.
  const bool created = write_new_private_file(path, pem);
  secure_wipe(pem);
  if (!created) throw InvalidInput(path.string() + " already exists: a key file is never replaced");
  // The file already exists at this point, so a failed write of the key id must remove it to leave
  // no unreported key behind.
  try {
    write_output(out, kid + "\n");
  } catch (...) {
    // The key id was never reported: the run failed and leaves nothing.
    std::error_code ignored;
    // The removal's own error is discarded so that the rethrow reports the original output
    // failure.
    fs::remove(path, ignored);
    throw;
  }
  return 0;
}

int kid(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const CommandLineGrammar grammar{
      .program = "quorvanta kid",
      .description = "Prints the key id of a key file.",
      .positionals = {"KEY.pem"},
  };
  auto parsed = parse_command_line(grammar, args, out, err);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const CommandLine& line = std::get<CommandLine>(parsed);
  // read_signing_key_file applies the same permission check and parsing as the signing commands,
  // so a group-readable key is refused here too.
  write_output(out, read_signing_key_file(line.positionals()[0])->kid() + "\n");
  return 0;
}

// --- policy bundles --------------------------------------------------------

// The rules of a --rules file: a JSON array of rules in their JSON form.
std::vector<PolicyRule> read_rules_file(const fs::path& path) {
  const Value v = read_json_file(path);
  // Anything but a top-level array is refused; an element that PolicyRule::from_dict rejects fails
  // the whole read.
  if (!v.is_array()) throw WrongType(path.string() + " must be a JSON array of policy rules");
  std::vector<PolicyRule> rules;
  rules.reserve(v.get_array().size());
  for (const auto& r : v.get_array()) rules.push_back(PolicyRule::from_dict(r));
  return rules;
}

// The rules an ODRL document maps to. A bundle carries rules only, so a
// document with forbidden combinations is refused rather than signed
// without them.
std::vector<PolicyRule> read_odrl_file(const fs::path& path) {
  const Value doc = read_json_file(path);
  std::vector<PolicyRule> rules = odrl::odrl_to_rules(doc);
  // The rules are mapped first, so a mapping failure is reported before the forbidden-combination
  // check.
  if (!odrl::odrl_forbidden_combinations(doc).empty())
    throw InvalidInput(path.string() +
                       ": a policy bundle carries rules only; the document's "
                       "qv:prohibitedCombination entries would be lost");
  return rules;
}

// The payload of the signed policy bundle in `path` after every check of
// verify_policy_bundle, the window judged at its own start (a previous
// version may have expired; it is linked to, never used).
Object read_previous_policy_bundle(const fs::path& path, const std::string& policy_id) {
  const Value envelope = read_json_file(path);
  std::optional<Instant> start;
  // The start time is taken only when the envelope and payload are objects and not_before is a
  // string. Otherwise start stays empty and the verifier picks its own time. A parse_time failure
  // is thrown here, outside the try, so it is not rewrapped.
  if (envelope.is_object())
    if (const Value* payload = find_member(envelope, "payload"); payload && payload->is_object())
      if (const Value* nb = find_member(*payload, "not_before"); nb && nb->is_string())
        start = parse_time(nb->get_string());
  try {
    // No trusted authorities are given here, unlike the check of the fresh bundle; only the policy
    // id and the time are pinned.
    return verify_policy_bundle(envelope, {.expected_policy_id = policy_id, .now = start});
  } catch (const Error& e) {
    throw InvalidInput("--previous " + path.string() + " is not a valid bundle of " + policy_id +
                       ": " + e.what());
  }
}

int sign_policy_bundle_command(const std::vector<std::string>& args, std::ostream& out,
                               std::ostream& err) {
  const CommandLineGrammar grammar{
      .program = "quorvanta sign-policy-bundle",
      .description =
          "Builds and signs a policy bundle from an ODRL document (--odrl) or from rules in "
          "their JSON form (--rules). With --previous, the bundle links to that version "
          "(previous_version_digest), whose version it must exceed. Without --not-after the "
          "bundle is valid for 30 days from its start. Prints the signed bundle, or writes it to "
          "--out.",
      .options =
          {{.name = "key",
            .metavar = "KEY.pem",
            .help = "the authority's key file",
            .required = true},
           {.name = "policy-id", .metavar = "ID", .help = "the policy's id", .required = true},
           {.name = "version",
            .metavar = "N",
            .help = "the bundle's version, 1 or more",
            .integer = true,
            .required = true},
           {.name = "previous", .metavar = "BUNDLE.json", .help = "the previous signed version"},
           {.name = "odrl", .metavar = "policy.json", .help = "an ODRL policy document"},
           {.name = "rules", .metavar = "rules.json", .help = "a JSON array of policy rules"},
           {.name = "not-before", .metavar = "T", .help = "start of validity (default: now)"},
           {.name = "not-after", .metavar = "T", .help = "end of validity"},
           {.name = "out", .metavar = "F", .help = "the file to write the bundle to"}},
  };
  auto parsed = parse_command_line(grammar, args, out, err);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const CommandLine& line = std::get<CommandLine>(parsed);
  // The two presences are equal when both options or neither are given; either case is a usage
  // error.
  if (line.has("odrl") == line.has("rules"))
    return command_line_usage_error(grammar, "give one of --odrl or --rules", err);

  // The key is read and checked before the rules, so a bad key file fails before any policy file
  // is read.
  const auto key = read_signing_key_file(*line.value("key"));
  const std::string policy_id = *line.value("policy-id");
  const std::int64_t version = *line.integer("version");
  const std::vector<PolicyRule> rules = line.has("odrl") ? read_odrl_file(*line.value("odrl"))
                                                         : read_rules_file(*line.value("rules"));

  // Stays null without --previous and is passed as previous_version_digest.
  Value previous_digest = nullptr;
  if (auto previous = line.value("previous")) {
    const Object payload = read_previous_policy_bundle(*previous, policy_id);
    const std::int64_t previous_version = policy_bundle_version(payload);
    // The new version only has to be strictly greater. With a previous version of 3, both 4 and 7
    // pass and 3 fails; revocation bundles instead require exactly the next version.
    if (version <= previous_version)
      throw InvalidInput("version " + std::to_string(version) +
                         " is not greater than the previous bundle's version " +
                         std::to_string(previous_version));
    previous_digest = payload.at("policy_digest");
  }

  // One reading of the clock serves as issued_at and as the default start.
  const Instant issued_at = utc_now();
  const Instant not_before =
      line.has("not-before") ? parse_time(*line.value("not-before")) : issued_at;
  // The default end is counted from not_before, not from issued_at: 30 × 86400 = 2,592,000 seconds
  // after the start.
  const Instant not_after = line.has("not-after")
                                ? parse_time(*line.value("not-after"))
                                : not_before.plus_seconds(kDefaultPolicyBundleDays * 86400);
  const Object body = build_policy_bundle(policy_id, rules, key->kid(),
                                          {.version = Value(version),
                                           .previous_version_digest = previous_digest,
                                           .issued_at = issued_at,
                                           .not_before = not_before,
                                           .not_after = not_after});
  // The signed envelope is verified with this key as the only trusted authority, at time
  // not_before. A failure throws before deliver, so nothing is written or printed.
  const Object envelope = sign_policy_bundle(body, *key);
  // What leaves here verifies, judged at its own start.
  verify_policy_bundle(Value(envelope), {.trusted_authorities = TrustedSet{key->kid()},
                                         .expected_policy_id = policy_id,
                                         .now = not_before});
  deliver(line.value("out"), to_config_json(Value(envelope)), out);
  return 0;
}

// --- revocation bundles ----------------------------------------------------

// "CAPABILITY_ID[:REASON]": a capability id is a content id ("<prefix>:"
// and 64 lower-case hex digits); what follows it after one ":" is the
// reason. A text without such an id is taken whole as the id.
RevocationEntry revoke_argument(const std::string& text, Instant at) {
  constexpr std::size_t kHex = 64;
  auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // Each colon in turn is tried as the start of the 64-digit hex run. For "cap:" + 64 hex + ":lost
  // key", the first colon is at 3 and end is 68; text[68] is ':', so the id is the first 68
  // characters and the reason is "lost key".
  for (std::size_t colon = text.find(':'); colon != std::string::npos;
       colon = text.find(':', colon + 1)) {
    const std::size_t end = colon + 1 + kHex;
    // Once a colon is too close to the end to be followed by 64 digits, no later colon can be
    // either, so the search stops.
    if (end > text.size()) break;
    bool hex = true;
    for (std::size_t i = colon + 1; i < end && hex; ++i) hex = is_hex(text[i]);
    // A short or non-hex run, or one not followed by ':', is not an id; the search moves to the
    // next colon.
    if (!hex || (end < text.size() && text[end] != ':')) continue;
    // The text ends right after the id, so there is no reason; falling through gives the whole
    // text as the id with no reason.
    if (end == text.size()) break;
    // A text ending in "id:" gives an empty reason rather than none.
    return RevocationEntry(text.substr(0, end), text.substr(end + 1), at);
  }
  return RevocationEntry(text, std::nullopt, at);
}

// The entries of a --list file: a revocation list in its JSON form, or a
// JSON array of its entry objects.
std::vector<RevocationEntry> read_revocation_list_file(const fs::path& path) {
  const Value v = read_json_file(path);
  // A bare array holds entry objects; any other value must be a whole revocation list in its JSON
  // form.
  if (v.is_array()) {
    std::vector<RevocationEntry> entries;
    for (const auto& e : v.get_array()) entries.push_back(RevocationEntry::from_dict(e));
    return entries;
  }
  return RevocationList::from_dict(v).entries();
}

int sign_revocation_bundle_command(const std::vector<std::string>& args, std::ostream& out,
                                   std::ostream& err) {
  const CommandLineGrammar grammar{
      .program = "quorvanta sign-revocation-bundle",
      .description =
          "Builds and signs a revocation bundle. With --previous (a bundle signed with the same "
          "key), it links to that bundle, carries its revocations on, and takes the next "
          "version; without, it is the first bundle, version 1. CAPABILITY_ID is a capability "
          "id; the text after it and one ':' is the reason. Prints the signed bundle, or writes it "
          "to "
          "--out.",
      .options = {{.name = "key",
                   .metavar = "KEY.pem",
                   .help = "the authority's key file",
                   .required = true},
                  {.name = "version",
                   .metavar = "N",
                   .help = "the bundle's version",
                   .integer = true,
                   .required = true},
                  {.name = "previous",
                   .metavar = "BUNDLE.json",
                   .help = "the previous signed bundle"},
                  {.name = "revoke",
                   .metavar = "CAPABILITY_ID[:REASON]",
                   .help = "a capability to revoke (repeatable)",
                   .repeated = true},
                  {.name = "list", .metavar = "list.json", .help = "a revocation list to carry"},
                  {.name = "out", .metavar = "F", .help = "the file to write the bundle to"}},
  };
  auto parsed = parse_command_line(grammar, args, out, err);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const CommandLine& line = std::get<CommandLine>(parsed);
  // Exactly one source of entries: both or neither is a usage error.
  if (line.has("revoke") == line.has("list"))
    return command_line_usage_error(grammar, "give --revoke (one or more) or --list", err);

  const auto key = read_signing_key_file(*line.value("key"));
  const std::int64_t version = *line.integer("version");
  // One time serves as the bundle's issued_at and as the time of each --revoke entry; --list
  // entries keep their own times.
  const Instant now = utc_now();

  RevocationList list;
  std::optional<std::string> previous_digest;
  if (auto previous = line.value("previous")) {
    const Value envelope = read_json_file(*previous);
    VerifiedRevocationBundle verified;
    try {
      // Only this key is trusted, so a previous bundle signed by another key fails here and is
      // reported as not of this key.
      verified = verify_revocation_bundle_contents(envelope,
                                                   {.trusted_authorities = TrustedSet{key->kid()}});
    } catch (const Error& e) {
      throw InvalidInput("--previous " + *previous +
                         " is not a valid revocation bundle of this key: " + e.what());
    }
    // The chain allows no gaps: after version 4, only 5 is accepted.
    if (version != verified.version + 1)
      throw InvalidInput("version " + std::to_string(version) +
                         " does not follow the previous bundle's version " +
                         std::to_string(verified.version) + ": the next version is " +
                         std::to_string(verified.version + 1));
    // The link is the digest of the previous envelope's payload, which the new bundle's
    // verification below expects as its previous digest.
    previous_digest = bundle_digest(envelope.at("payload").get_object());
    // The new list starts from every revocation the previous bundle carried.
    list = verified.revocations;
  } else if (version != 1) {
    throw InvalidInput(
        "a revocation bundle without --previous starts the chain: its version is "
        "1, not " +
        std::to_string(version));
  }
  // A capability already revoked keeps its first entry: gates never
  // replace one they hold.
  if (line.has("list")) {
    for (const auto& e : read_revocation_list_file(*line.value("list"))) list.add_if_absent(e);
  } else {
    // Each --revoke text is split by revoke_argument into id and optional reason.
    for (const auto& r : line.values("revoke")) list.add_if_absent(revoke_argument(r, now));
  }
  const Object body = build_revocation_bundle(
      list, key->kid(),
      {.version = version, .previous_bundle_digest = previous_digest, .issued_at = now});
  const Object envelope = sign_revocation_bundle(body, *key);
  // The new bundle is checked against this key and the expected link. A failure throws before
  // delivery, so nothing leaves.
  verify_revocation_bundle(Value(envelope), {.trusted_authorities = TrustedSet{key->kid()},
                                             .expected_previous_digest = previous_digest});
  deliver(line.value("out"), to_config_json(Value(envelope)), out);
  return 0;
}

// --- verifier calls --------------------------------------------------------

std::string verifier_usage(std::string_view call) {
  // The one-line usage of a verifier call, built from the argument text that verifier_calls gives
  // for it.
  return "usage: quorvanta " + std::string(call) + " " +
         std::string(verifier_call_arguments(call)) + "\n";
}

// A verifier call keeps the siblings' contract: its arguments are taken as
// they stand (none is an option), only "--help" or "-h" alone asks for help.
int verifier_call(std::string_view call, const std::vector<std::string>& args, std::ostream& out,
                  std::ostream& err) {
  // "--help" or "-h" counts as a help request only as the sole argument. Alongside other arguments
  // it is passed to the call like any other.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    write_output(out, verifier_usage(call));
    return 0;
  }
  // The call name is put in front, because run_verifier_call takes the whole call with its name.
  std::vector<std::string> full{std::string(call)};
  full.insert(full.end(), args.begin(), args.end());
  std::optional<std::string> line = run_verifier_call(full);
  // An empty result is treated as a usage error: the usage goes to the error stream with status 2.
  if (!line) {
    err << verifier_usage(call) << std::flush;
    return 2;
  }
  write_output(out, *line + "\n");
  return 0;
}

// A fixed index turns each verifier call into a plain function that fits Subcommand::run. The
// index and the table entry's name are set separately, so both must stay in the order of
// kVerifierCalls.
template <std::size_t I>
int verifier(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return verifier_call(kVerifierCalls[I], args, out, err);
}

// Declared ahead because batch_usage needs it, while its definition must follow kSubcommands.
std::string command_usage();

// What a call of a batch that is no verifier call would have written.
std::string batch_usage(const std::vector<std::string>& args) {
  // A call whose first argument names a verifier call gets that call's usage; an empty call or any
  // other name gets the whole command's usage.
  for (std::string_view call : kVerifierCalls)
    if (!args.empty() && args[0] == call) return verifier_usage(call);
  return command_usage();
}

int batch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const CommandLineGrammar grammar{
      .program = "quorvanta batch",
      .description =
          "Runs many verifier calls in one process: calls.json is a JSON array of "
          "calls, each the array of its arguments; prints one line per call, "
          "{\"status\": ..., \"out\": ..., \"err\": ...}, what the call run on its "
          "own would have given.",
      .positionals = {"calls.json"},
  };
  auto parsed = parse_command_line(grammar, args, out, err);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const CommandLine& line = std::get<CommandLine>(parsed);
  // The failure prefix matches the one main_quorvanta writes, so each batch line carries the error
  // text the call alone would have printed.
  write_output(out, run_verifier_batch(read_json_file(line.positionals()[0]),
                                       {.usage = batch_usage,
                                        .failure_prefix = std::string(kProgram) + ": error: "}));
  return 0;
}

// --- the command -----------------------------------------------------------

// The subcommands, in the order of the usage text. A new subcommand is one
// entry here and its body above.
// --- receipts --------------------------------------------------------------

int export_receipts_command(const std::vector<std::string>& args, std::ostream& out,
                            std::ostream& err) {
  const CommandLineGrammar grammar{
      .program = "quorvanta export-receipts",
      .description =
          "Writes a gate's receipt chain in the receipt-log file form, from a deployment "
          "directory (--dir: its receipt-log file or journal) or from a PostgreSQL receipt store "
          "(--store-url with --password-file and --executor). Prints the chain, or writes it to "
          "--out.",
      .options = {{.name = "dir", .metavar = "DIR", .help = "a deployment directory"},
                  {.name = "store-url", .metavar = "URL", .help = "a PostgreSQL receipt store"},
                  {.name = "password-file",
                   .metavar = "FILE",
                   .help = "the store's password (owner-only file)"},
                  {.name = "tls-ca-file", .metavar = "FILE", .help = "the store's CA certificate"},
                  {.name = "executor", .metavar = "KID", .help = "the executor key id to export"},
                  {.name = "out", .metavar = "F", .help = "the file to write the chain to"}},
  };
  auto parsed = parse_command_line(grammar, args, out, err);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const CommandLine& line = std::get<CommandLine>(parsed);
  // Exactly one source: a directory or a store, not both and not neither.
  if (line.has("dir") == line.has("store-url"))
    return command_line_usage_error(grammar, "give one of --dir or --store-url", err);
  std::string text;
  if (line.has("dir")) {
    // The store options make no sense for a directory and are refused rather than ignored.
    if (line.has("password-file") || line.has("tls-ca-file") || line.has("executor"))
      return command_line_usage_error(
          grammar, "--password-file, --tls-ca-file and --executor go with --store-url", err);
    text = export_receipts_from_dir(*line.value("dir"));
  } else {
    // The password file and executor are required for a store, while the CA file stays optional.
    if (!line.has("password-file") || !line.has("executor"))
      return command_line_usage_error(grammar, "--store-url needs --password-file and --executor",
                                      err);
    ReceiptStoreExportOptions options{.url = *line.value("store-url"),
                                      .password_file = *line.value("password-file"),
                                      .executor_kid = *line.value("executor")};
    // Set only when given, so the store export otherwise uses its own default.
    if (line.has("tls-ca-file")) options.tls_ca_file = fs::path(*line.value("tls-ca-file"));
    text = export_receipts_from_store(options);
  }
  deliver(line.value("out"), text, out);
  return 0;
}

// Order of the usage text; main_quorvanta searches it from the top, so names must be unique.
constexpr Subcommand kSubcommands[] = {
    {"keygen", "create a signing key file and print its key id", keygen},
    {"kid", "print the key id of a key file", kid},
    {"sign-policy-bundle", "build and sign a policy bundle", sign_policy_bundle_command},
    {"sign-revocation-bundle", "build and sign a revocation bundle",
     sign_revocation_bundle_command},
    {"verify-capability", "check a capability against a request", verifier<0>},
    {"verify-receipts", "check a receipt chain", verifier<1>},
    {"verify-policy-bundle", "check a signed policy bundle", verifier<2>},
    {"current-policy-version", "the current version of a set of bundle payloads", verifier<3>},
    {"batch", "run many verifier calls in one process", batch},
    {"export-receipts", "write a gate's receipt chain in the receipt-log file form",
     export_receipts_command},
};

std::string command_usage() {
  // The header line; each subcommand then gets one line.
  std::string text =
      "usage: quorvanta <command> [<args>] (quorvanta <command> --help)\n\ncommands:\n";
  for (const Subcommand& s : kSubcommands) {
    std::string left = "  " + std::string(s.name);
    // The name column is padded to 26 characters, with at least two spaces after the name. "
    // keygen" (8 characters) grows to 26; a name over 22 characters pushes its summary further
    // right.
    left.resize(std::max<std::size_t>(left.size() + 2, 26), ' ');
    text += left + std::string(s.summary) + "\n";
  }
  return text;
}

}  // namespace

std::shared_ptr<const EnvelopeSigner> read_signing_key_file(const fs::path& path) {
  // The file is read in full before its mode is checked.
  std::string pem = read_regular_file(path, "key file");
  struct stat st {};
  // Any group or other permission bit (mode & 077) refuses the key. If stat itself fails, the
  // check is skipped. The text is wiped before the throw.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    secure_wipe(pem);
    throw InvalidInput("key file " + path.string() +
                       " may be read by group or others; restrict it with: chmod 600 " +
                       path.string());
  }
  std::shared_ptr<const EnvelopeSigner> key;
  try {
    // Ed25519 is tried first and ML-DSA-65 second. Only InvalidInput moves on to the next form,
    // and a second InvalidInput leaves key empty.
    key = std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::from_pem(pem));
  } catch (const InvalidInput&) {
    try {
      key = std::make_shared<const MLDSA65KeyPair>(MLDSA65KeyPair::from_pem(pem));
    } catch (const InvalidInput&) {
    }
  }
  secure_wipe(pem);
  // An empty key means neither form parsed; the PEM is already wiped before this error is raised.
  if (!key)
    throw InvalidInput("key file " + path.string() +
                       " holds no unencrypted Ed25519 or ML-DSA-65 private key in PEM PKCS#8 form");
  return key;
}

int main_quorvanta(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    // With no command at all, the usage goes to the error stream with status 2.
    if (args.empty()) {
      err << command_usage() << std::flush;
      return 2;
    }
    // Help is recognised only as the first argument; after a subcommand name it belongs to that
    // subcommand.
    if (args[0] == "-h" || args[0] == "--help") {
      write_output(out, command_usage());
      return 0;
    }
    for (const Subcommand& s : kSubcommands)
      if (args[0] == s.name)
        return s.run(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
    // The full usage comes before the error line, so the caller sees the valid commands.
    err << command_usage() << kProgram << ": error: unknown command: " << args[0] << std::endl;
    return 2;
  } catch (const std::exception& e) {
    // Any standard exception becomes one line built from written_failure, with status 1.
    err << program_error_line(kProgram, "error: " + written_failure(e)) << std::endl;
    return 1;
  } catch (...) {
    // A thrown value that is not a std::exception carries no message, so a fixed text is written.
    err << program_error_line(kProgram, "error: unexpected failure") << std::endl;
    return 1;
  }
}

}  // namespace quorvanta
