// The Thing discovery registry: Things announced by W3C Web of Things Thing
// Descriptions, recorded with the actions they offer and keyed by the
// Thing's id.
//
// It holds the discovery boundary: discovery data must be authenticated
// before it can point to anything that grants permission, so a
// registration that is not authenticated cannot carry a policy pointer.
// The registry stores the pointer and hands it back; what it designates is
// the caller's business.
//
// ThingActions and DiscoveryResolution are immutable values, safe to share
// between threads. ThingRegistry has no lock: a registry shared between
// threads is serialised by its caller.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/core/json.h"

namespace quorvanta::things {

struct ThingActionsInit {
  std::string name;
  std::string title;
  bool safe = false;
  bool idempotent = false;
};

// One action a Thing offers.
class ThingActions {
 public:
  explicit ThingActions(ThingActionsInit init);

  const std::string& name() const { return name_; }
  const std::string& title() const { return title_; }
  bool safe() const { return safe_; }
  bool idempotent() const { return idempotent_; }

  // name, title, safe, idempotent.
  Object to_dict() const;
  friend bool operator==(const ThingActions&, const ThingActions&) = default;

 private:
  std::string name_, title_;
  bool safe_ = false;
  bool idempotent_ = false;
};

struct DiscoveryResolutionInit {
  std::string thing_id;
  std::vector<ThingActions> actions;  // in the Thing Description's order
  std::optional<std::string> policy_pointer = std::nullopt;
  bool authenticated = false;
  std::string source = "wot-td";
};

// A registered Thing as the registry resolves it.
class DiscoveryResolution {
 public:
  explicit DiscoveryResolution(DiscoveryResolutionInit init);

  const std::string& thing_id() const { return thing_id_; }
  const std::vector<ThingActions>& actions() const { return actions_; }
  const std::optional<std::string>& policy_pointer() const { return policy_pointer_; }
  bool authenticated() const { return authenticated_; }
  const std::string& source() const { return source_; }

  // The first action named exactly `name`. Throws MissingField
  // "unknown action '<name>' on <thing id>".
  const ThingActions& action(std::string_view name) const;

  // thing_id, actions, policy_pointer (null when none), authenticated,
  // source.
  Object to_dict() const;
  friend bool operator==(const DiscoveryResolution&, const DiscoveryResolution&) = default;

 private:
  std::string thing_id_;
  std::vector<ThingActions> actions_;
  std::optional<std::string> policy_pointer_;
  bool authenticated_ = false;
  std::string source_;
};

struct RegisterThingOptions {
  // Given (even empty) only on an authenticated registration.
  std::optional<std::string> policy_pointer = std::nullopt;
  bool authenticated = false;
  // Recorded when not blank, else "wot-td".
  std::string source = "wot-td";
};

class ThingRegistry {
 public:
  ThingRegistry() = default;

  // Registers the Thing a description announces and returns its id, the
  // `target` of the first action describe_wot_actions gives. Checks in
  // order: the summary (its errors propagate), at least one action
  // ("thing description has no actions to discover"), an id not yet
  // registered ("thing '<id>' is already registered"), no pointer without
  // authentication ("unauthenticated discovery cannot carry a granting
  // policy pointer"), then every title read as text (a text as it is, an
  // integer as its digits; WrongType for any other kind). InvalidInput
  // unless stated; on any failure nothing is stored.
  //   registry.register_thing(td, {.policy_pointer = "urn:p", .authenticated = true});
  std::string register_thing(const Value& description, const RegisterThingOptions& options = {});

  // The record of a registered id. Throws InvalidInput "unknown thing '<id>'".
  DiscoveryResolution resolve(std::string_view thing_id) const;
  // Every registered id, sorted by code point.
  std::vector<std::string> list_ids() const;
  // Deletes a registered id's record. Throws InvalidInput "unknown thing '<id>'".
  void remove(std::string_view thing_id);
  std::size_t size() const { return things_.size(); }

 private:
  // std::string orders bytewise, which for UTF-8 is code-point order.
  std::map<std::string, DiscoveryResolution, std::less<>> things_;
};

}  // namespace quorvanta::things
