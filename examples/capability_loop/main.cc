// A whole authorization loop as a robotics project would write it against
// an installed Quorvanta: a policy allows one robot to open one door for
// deliveries; the issuer signs a capability for the request, the gate
// verifies and consumes it right before the door moves, and the executor
// signs a hash-chained receipt afterwards.
#include <iostream>
#include <memory>

#include "quorvanta/core/envelope.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/records.h"
#include "quorvanta/enforcement/gate.h"
#include "quorvanta/enforcement/issuer.h"
#include "quorvanta/enforcement/receipts.h"
#include "quorvanta/policy/engine.h"

int main() {
  using namespace quorvanta;
  try {
    const std::string owner = "urn:person:space-owner";
    PolicyEngine engine({PolicyRule(PolicyRuleInit{.policy_id = "urn:policy:door-7:delivery",
                                                   .issuer = owner,
                                                   .target = "urn:space:demo:door-7",
                                                   .effect = "allow",
                                                   .actions = {"open"},
                                                   .subjects = {"urn:robot:delivery-1"},
                                                   .purposes = {"delivery"}})},
                        PolicyEngineOptions{.trusted_policy_issuers = {owner}});

    auto issuer_key = std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate());
    auto executor_key = std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate());
    CapabilityIssuer issuer(issuer_key);
    ActionGate gate(ActionGateOptions{.trusted_issuers = {issuer_key->kid()}});
    ReceiptLog receipts(executor_key);

    ActionRequest request(ActionRequestInit{.request_id = "urn:request:example-1",
                                            .agent = "urn:robot:delivery-1",
                                            .target = "urn:space:demo:door-7",
                                            .action = "open",
                                            .purpose = "delivery"});
    Decision decision = engine.evaluate(request);
    if (!decision.allowed) {
      std::cerr << "denied\n";
      return 1;
    }
    Value capability(issuer.issue(request, decision, IssueOptions{.ttl_seconds = 30}));

    VerifiedCapability verified = gate.authorize(capability, request);
    // ... the door opens here ...
    receipts.append(verified, Value("succeeded"));

    // The same capability cannot move the door twice.
    try {
      gate.authorize(capability, request);
      std::cerr << "replay was not refused\n";
      return 1;
    } catch (const PermissionDenied& e) {
      std::cout << "second use refused: " << e.what() << "\n";
    }
    ReceiptChainOptions chain;
    chain.trusted_executors.emplace();
    chain.trusted_executors->insert(executor_key->kid());
    bool chain_ok = verify_receipt_chain(receipts.entries(), chain);
    std::cout << "receipts: " << receipts.entries().size() << ", chain "
              << (chain_ok ? "verifies" : "BROKEN") << "\n";
    return chain_ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "error: " << written_failure(e) << "\n";
    return 1;
  }
}
