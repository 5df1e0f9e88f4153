// The identities most benchmarks share: an issuer and an executor key, the
// issuer, one request and an allow decision for it carrying one obligation.
#pragma once

#include <string>

#include "quorvanta/core/envelope.h"
#include "quorvanta/core/records.h"
#include "quorvanta/enforcement/issuer.h"

namespace quorvanta::bench {

struct BenchWorld {
  explicit BenchWorld(std::string obligation)
      : decision{.allowed = true,
                 .reason = "allowed",
                 .request_digest = request.digest(),
                 .policy_digest = "sha256:" + std::string(64, 'a'),
                 .matched_policy_ids = {"rule-1"},
                 .obligations = {std::move(obligation)}} {}

  Ed25519KeyPair issuer_key = Ed25519KeyPair::generate();
  Ed25519KeyPair executor_key = Ed25519KeyPair::generate();
  CapabilityIssuer issuer{issuer_key};
  ActionRequest request{{.request_id = "bench-1",
                         .agent = "urn:quorvanta:agent:robot-1",
                         .target = "urn:quorvanta:target:door-7",
                         .action = "qv.action.open",
                         .purpose = "delivery",
                         .context = Object{{"zone", "lobby"}}}};
  Decision decision;
};

}  // namespace quorvanta::bench
