/*
 * Builds registry records from the per-action summary that describe_wot_actions makes of a Thing
 * Description, keeps them in a map keyed by id, and turns records back into JSON objects.
 * register_thing runs every check and converts every title before it touches the map, so a refused
 * registration leaves the map as it was. resolve, list_ids and remove only read or erase entries
 * already present.
 */
#include "quorvanta/adapters/thing_registry.h"

#include <utility>

#include "quorvanta/adapters/device_requests.h"
#include "quorvanta/adapters/documents.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"

namespace quorvanta::things {
namespace {

// Views the same characters as the JSON library's string_view; it owns no storage, so s must stay
// alive while the view is used.
json::string_view js(std::string_view s) { return {s.data(), s.size()}; }

// Shared by resolve and remove so both raise the same InvalidInput text; printable picks the
// quoting, 'urn:c' but "it's".
[[noreturn]] void unknown_thing(std::string_view thing_id) {
  throw InvalidInput("unknown thing " + printable(thing_id));
}

}  // namespace

ThingActions::ThingActions(ThingActionsInit init)
    : name_(std::move(init.name)),
      title_(std::move(init.title)),
      safe_(init.safe),
      idempotent_(init.idempotent) {}

// Keys go in as name, title, safe, idempotent, and the serialised JSON keeps that order.
Object ThingActions::to_dict() const {
  Object o;
  o.reserve(4);
  o.emplace("name", js(name_));
  o.emplace("title", js(title_));
  o.emplace("safe", safe_);
  o.emplace("idempotent", idempotent_);
  return o;
}

DiscoveryResolution::DiscoveryResolution(DiscoveryResolutionInit init)
    : thing_id_(std::move(init.thing_id)),
      actions_(std::move(init.actions)),
      policy_pointer_(std::move(init.policy_pointer)),
      authenticated_(init.authenticated),
      source_(std::move(init.source)) {}

// Linear scan in description order on exact bytes, so "Open" does not find "open"; on a repeated
// name the first match is returned.
const ThingActions& DiscoveryResolution::action(std::string_view name) const {
  for (const ThingActions& a : actions_) {
    if (a.name() == name) return a;
  }
  throw MissingField("unknown action " + printable(name) + " on " + thing_id_);
}

Object DiscoveryResolution::to_dict() const {
  Object o;
  o.reserve(5);
  o.emplace("thing_id", js(thing_id_));
  Array actions;
  actions.reserve(actions_.size());
  for (const ThingActions& a : actions_) actions.emplace_back(a.to_dict());
  o.emplace("actions", std::move(actions));
  // An absent pointer becomes JSON null while an empty one stays the empty text, so the two stay
  // distinct in the output.
  o.emplace("policy_pointer", policy_pointer_ ? Value(js(*policy_pointer_)) : Value(nullptr));
  o.emplace("authenticated", authenticated_);
  o.emplace("source", js(source_));
  return o;
}

std::string ThingRegistry::register_thing(const Value& description,
                                          const RegisterThingOptions& options) {
  // Errors from summarising a malformed description propagate from here, before any registry check
  // runs.
  const Object summary = devices::describe_wot_actions(description);
  if (summary.empty()) throw InvalidInput("thing description has no actions to discover");
  // The id is the first action's target; the empty summary was refused just above, so begin() can
  // be dereferenced.
  const json::string& id_text = summary.begin()->value().get_object().at("target").get_string();
  std::string id(id_text.data(), id_text.size());
  // lower_bound both detects the duplicate and yields the hint reused by emplace_hint, so the map
  // is searched once.
  auto at = things_.lower_bound(id);
  if (at != things_.end() && at->first == id) {
    throw InvalidInput("thing " + printable(id) + " is already registered");
  }
  // Runs after the duplicate test, so a known id given with a pointer reports the duplicate; a
  // present but empty pointer still counts.
  if (options.policy_pointer && !options.authenticated) {
    throw InvalidInput("unauthenticated discovery cannot carry a granting policy pointer");
  }

  std::vector<ThingActions> actions;
  actions.reserve(summary.size());
  for (const auto& kv : summary) {
    const Object& entry = kv.value().get_object();
    // A text title is kept as it is and an integer becomes its digits (2 gives "2"); an array or
    // 1.5 yields nothing and aborts before anything is stored.
    auto title = adapters::text_or_integer(entry.at("title"));
    if (!title) throw WrongType("thing action title must be a text or an integer");
    actions.emplace_back(ThingActionsInit{
        .name = std::string(kv.key()),
        .title = std::move(*title),
        .safe = entry.at("safe").get_bool(),
        .idempotent = entry.at("idempotent").get_bool(),
    });
  }
  // Reached only after all checks and title conversions succeed; nothing was inserted since
  // lower_bound, so the hint is still valid.
  things_.emplace_hint(
      at, id,
      DiscoveryResolution(DiscoveryResolutionInit{
          .thing_id = id,
          .actions = std::move(actions),
          .policy_pointer = options.policy_pointer,
          .authenticated = options.authenticated,
          .source = is_blank(options.source) ? std::string("wot-td") : options.source,
      }));
  return id;
}

DiscoveryResolution ThingRegistry::resolve(std::string_view thing_id) const {
  auto it = things_.find(thing_id);
  if (it == things_.end()) unknown_thing(thing_id);
  // Returned by value, so a later remove or re-registration leaves the caller's record unchanged.
  return it->second;
}

std::vector<std::string> ThingRegistry::list_ids() const {
  std::vector<std::string> ids;
  ids.reserve(things_.size());
  // Map iteration follows key order, so the ids come out sorted bytewise.
  for (const auto& kv : things_) ids.push_back(kv.first);
  return ids;
}

void ThingRegistry::remove(std::string_view thing_id) {
  auto it = things_.find(thing_id);
  if (it == things_.end()) unknown_thing(thing_id);
  things_.erase(it);
}

}  // namespace quorvanta::things
