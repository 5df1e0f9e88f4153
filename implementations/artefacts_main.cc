// Writes the artefacts the sibling verifiers are handed, made by this
// library, for their test suites:
//
//   quorvanta-sibling-artefacts write <dir>
//     capability.json, request.json, issuers.json, receipts.json,
//     executors.json, policy-bundle-v2.json, policy-authorities.json,
//     policy-bundles.json and policy-revoked.json, each on one line with
//     ", " and ": ", non-ASCII escaped, no final line break.
//   quorvanta-sibling-artefacts canonical <values.json>
//     for each element of the JSON array in the file, one line with the
//     lower-case hex of its canonical JSON bytes (or "error" when it has
//     none).
#include <filesystem>
#include <iostream>
#include <memory>

#include "core/canonical.h"
#include "core/cli.h"
#include "core/envelope.h"
#include "core/files.h"
#include "core/random.h"
#include "distribution/policy_registry.h"
#include "enforcement/gate.h"
#include "enforcement/issuer.h"
#include "enforcement/receipts.h"
#include "policy/engine.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;

void write_artefact(const fs::path& dir, const std::string& name, const Value& v) {
  write_file_durably(dir / name, to_line_json(v, true));
}

Array ids(std::initializer_list<std::string> items) {
  Array a;
  for (const auto& i : items) a.emplace_back(i);
  return a;
}

int write_all(const fs::path& dir) {
  fs::create_directories(dir);
  auto authority = std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate());
  CapabilityIssuer issuer(authority);
  PolicyEngine engine({PolicyRule(PolicyRuleInit{.policy_id = "urn:quorvanta:conformance:independent:rule",
                                                 .issuer = authority->kid(),
                                                 .target = "urn:quorvanta:conformance:target:*",
                                                 .effect = "allow",
                                                 .actions = {"open"},
                                                 .obligations = {"emitActionReceipt"}})},
                      PolicyEngineOptions{.trusted_policy_issuers = {authority->kid()}});
  auto request_for = [](std::string id) {
    return ActionRequest(ActionRequestInit{.request_id = std::move(id),
                                           .agent = "urn:quorvanta:conformance:agent:1",
                                           .target = "urn:quorvanta:conformance:target:door-7",
                                           .action = "open",
                                           .purpose = "delivery"});
  };
  auto scoped = [&](const ActionRequest& r) {
    return Value(issuer.issue_scoped(r, engine.evaluate(r),
                                     IssueScopedOptions{.ttl_seconds = 300,
                                                        .actions = std::vector<std::string>{"open"},
                                                        .purposes = std::vector<std::string>{"delivery"},
                                                        .target = r.target(),
                                                        .wire_version = "1.0"}));
  };
  ActionRequest base = request_for("urn:quorvanta:conformance:independent:base");
  write_artefact(dir, "capability.json", scoped(base));
  write_artefact(dir, "request.json", Value(base.to_dict()));
  write_artefact(dir, "issuers.json", Value(ids({authority->kid()})));

  ActionGate gate(ActionGateOptions{.trusted_issuers = {authority->kid()}});
  auto executor = std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate());
  ReceiptLog log(executor);
  for (int i = 0; i < 2; ++i) {
    ActionRequest r = request_for("urn:quorvanta:conformance:independent:request:" + std::to_string(i));
    VerifiedCapability verified = gate.authorize(scoped(r), r);
    log.append(verified, Value("succeeded"), AppendOptions{.request = r});
  }
  write_artefact(dir, "receipts.json", Value(log.entries()));
  write_artefact(dir, "executors.json", Value(ids({executor->kid()})));

  const std::string policy_id = "urn:quorvanta:conformance:independent:policy";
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
  Object v2 = policy_authority.publish(policy_id, {rule({"delivery", "maintenance"})}, {.ttl_seconds = 3600});
  write_artefact(dir, "policy-bundle-v2.json", Value(v2));
  write_artefact(dir, "policy-authorities.json", Value(ids({policy_key->kid()})));
  Array payloads;
  payloads.emplace_back(v1.at("payload"));
  payloads.emplace_back(v2.at("payload"));
  write_artefact(dir, "policy-bundles.json", Value(payloads));
  write_artefact(dir, "policy-revoked.json", Value(ids({policy_id + ":2"})));
  return 0;
}

int canonical_lines(const fs::path& file) {
  Value values = parse_json(read_utf8_file(file));
  for (const auto& v : values.as_array()) {
    try {
      std::cout << to_hex(canonical_json(v)) << "\n";
    } catch (const Error&) {
      std::cout << "error\n";
    }
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace
}  // namespace quorvanta

int main(int argc, char** argv) {
  auto args = quorvanta::program_arguments(argc, argv);
  try {
    if (args.size() == 2 && args[0] == "write") return quorvanta::write_all(args[1]);
    if (args.size() == 2 && args[0] == "canonical") return quorvanta::canonical_lines(args[1]);
  } catch (const std::exception& e) {
    std::cerr << quorvanta::written_failure(e) << "\n";
    return 1;
  }
  std::cerr << "usage: quorvanta-sibling-artefacts write <dir> | canonical <values.json>\n";
  return 2;
}
