/*
 * Turns one device-standard command into an ActionRequest. Each public builder first composes its
 * target; the Matter and OPC UA builders percent-encode every part, so the only raw colons are the
 * separators. stamped_context then takes over the options' own context object, refuses any caller
 * key that an adapter member uses, and appends those members last. build moves everything into
 * ActionRequestInit, and the record then applies its own validation. The two WoT functions call
 * description_object, wot_actions and required_thing_id in the same order, so both reject a bad
 * description with the same error.
 */
#include "quorvanta/adapters/device_requests.h"

#include <array>
#include <utility>
#include <vector>

#include "quorvanta/core/document.h"
#include "quorvanta/core/text.h"

namespace quorvanta::devices {
namespace {

// One adapter-owned context member.
struct OwnedMember {
  // Views only. For ROS 2 the value views the options' ros_namespace, which lives for the whole
  // builder call.
  std::string_view name;
  std::string_view value;
};

// The caller's context object; nullptr for absent or null.
const Object* caller_object(const std::optional<Value>& supplied) {
  // Absent and JSON null alike mean no caller members, so the result holds only the adapter's.
  if (!supplied || supplied->is_null()) return nullptr;
  const Object* o = supplied->if_object();
  // Any other kind, such as an array, a text or a number, is refused rather than ignored.
  if (o == nullptr) throw WrongType("adapter context must be a JSON object");
  return o;
}

// The names go to join_sorted_names, so one message lists every offending name in sorted order.
[[noreturn]] void refuse_reserved(std::vector<std::string> names) {
  throw InvalidInput("reserved adapter context keys: " + join_sorted_names(std::move(names)));
}

// trusted_context for the builders: the caller's context is taken over
// rather than copied, and the adapter's members are written straight into
// it, so a command costs no intermediate object.
template <std::size_t N>
Value stamped_context(std::optional<Value>& supplied, const std::array<OwnedMember, N>& owned) {
  // Runs first, so a non-object context fails with WrongType before any reserved name is looked
  // for.
  const Object* caller = caller_object(supplied);
  Object out;
  if (caller != nullptr) {
    // Every colliding name is gathered before throwing. A member counts by presence alone, even
    // with a null value, and names compare exactly.
    std::vector<std::string> reserved;
    for (const OwnedMember& m : owned) {
      if (caller->contains(m.name)) reserved.emplace_back(m.name);
    }
    if (!reserved.empty()) refuse_reserved(std::move(reserved));
    // The builders take their options by value, so the caller's object is taken over rather than
    // rebuilt. supplied is not read again.
    out = std::move(supplied->get_object());
  }
  out.reserve(out.size() + N);
  // Appended after the caller's members, in the array's order; no clash is possible once the check
  // above has passed.
  for (const OwnedMember& m : owned) out.emplace(m.name, m.value);
  return out;
}

// ActionRequest's own validation can throw here, for instance on a blank agent.
ActionRequest build(std::string&& request_id, std::string&& agent, std::string&& target,
                    std::string&& action, std::string&& purpose, Value&& context) {
  return ActionRequest(ActionRequestInit{
      .request_id = std::move(request_id),
      .agent = std::move(agent),
      .target = std::move(target),
      .action = std::move(action),
      .purpose = std::move(purpose),
      .context = std::move(context),
  });
}

// The Thing's id: `id` when non-empty, else `@id`; nullptr when the chosen
// value is not a text.
const json::string* thing_id(const Object& description) {
  // A non-empty id is kept even when it is not a text, so {"id":5,"@id":"urn:b"} yields nullptr
  // with no fallback. An id that is null, 0, false or "" falls back to @id.
  const Value* id = find_member(description, "id");
  const Value* chosen =
      (id != nullptr && !is_empty_value(*id)) ? id : find_member(description, "@id");
  return chosen != nullptr ? chosen->if_string() : nullptr;
}

const Object& description_object(const Value& description) {
  const Object* o = description.if_object();
  if (o == nullptr) throw WrongType("WoT Thing Description must be a JSON object");
  return *o;
}

// The description's actions (absent: none).
const Object* wot_actions(const Object& description) {
  // A present null counts as present and is refused; only an absent member means no actions.
  const Value* actions = find_member(description, "actions");
  if (actions == nullptr) return nullptr;
  const Object* o = actions->if_object();
  if (o == nullptr) throw InvalidInput("WoT actions must be an object");
  return o;
}

// The Thing's id, needed once the description has an action.
const json::string& required_thing_id(const Object& description) {
  // Checked only here, so a description whose actions are absent or empty never needs an id.
  const json::string* id = thing_id(description);
  if (id == nullptr) throw InvalidInput("WoT Thing Description requires an id");
  return *id;
}

// Per is_empty_value, the text "false" and 1 give true, while 0, "", [] and null give false.
// Metadata that is not an object gives false.
bool flag(const Object* meta, std::string_view name) {
  if (meta == nullptr) return false;
  const Value* v = find_member(*meta, name);
  return v != nullptr && !is_empty_value(*v);
}

}  // namespace

Object trusted_context(const Object& system, const std::optional<Value>& supplied) {
  // Same checks as stamped_context, but supplied stays untouched because the members are written
  // into a new object.
  const Object* caller = caller_object(supplied);
  Object out;
  out.reserve((caller != nullptr ? caller->size() : 0) + system.size());
  if (caller != nullptr) {
    std::vector<std::string> reserved;
    for (const auto& kv : *caller) {
      if (system.contains(kv.key())) reserved.emplace_back(kv.key());
    }
    if (!reserved.empty()) refuse_reserved(std::move(reserved));
    // Caller members first, in their order, then system's; no key can repeat after the check.
    for (const auto& kv : *caller) out.emplace(kv.key(), kv.value());
  }
  for (const auto& kv : system) out.emplace(kv.key(), kv.value());
  return out;
}

// The unsigned case is tried first, so 18446744073709551615 keeps all its digits. Booleans,
// floats, null, arrays and objects all throw.
MatterNodeId MatterNodeId::from_json(const Value& v) {
  if (const json::string* s = v.if_string()) return MatterNodeId(std::string_view(*s));
  if (v.is_uint64()) return MatterNodeId(v.get_uint64());
  if (v.is_int64()) return MatterNodeId(v.get_int64());
  throw WrongType("matter node_id must be a text or an integer");
}

ActionRequest matter_command_request(MatterCommandRequestOptions o) {
  const std::string& node = o.node_id.text();
  const std::string endpoint = std::to_string(o.endpoint.value());
  std::string target;
  // An upper bound: "matter:" plus two colons is 9 bytes, and encoding turns each byte into at
  // most 3. For example, node "42", endpoint 1 and "OnOff" reserve 9+6+1+15 = 31 bytes for the
  // 17-byte "matter:42:1:OnOff".
  target.reserve(9 + 3 * node.size() + endpoint.size() + 3 * o.cluster.size());
  target.append("matter:");
  // A colon inside the node id becomes %3A, so "0x1A2B:3C" cannot be read as two parts.
  append_percent_encoded(target, node);
  target.push_back(':');
  target.append(endpoint);
  target.push_back(':');
  append_percent_encoded(target, o.cluster);
  return build(std::move(o.request_id), std::move(o.fabric_identity), std::move(target),
               std::move(o.command), std::move(o.purpose),
               stamped_context(o.context, std::array<OwnedMember, 2>{
                                              {{"transport", matter::kTransport},
                                               {"adapter_profile", matter::kAdapterProfile}}}));
}

ActionRequest opcua_method_request(OpcuaMethodRequestOptions o) {
  std::string target;
  // "opcua:" plus one separator is 7 bytes, plus at most 3 per encoded byte.
  target.reserve(7 + 3 * o.server_uri.size() + 3 * o.node_id.size());
  target.append("opcua:");
  append_percent_encoded(target, o.server_uri);
  target.push_back(':');
  append_percent_encoded(target, o.node_id);
  return build(std::move(o.request_id), std::move(o.session_identity), std::move(target),
               std::move(o.method), std::move(o.purpose),
               stamped_context(o.context, std::array<OwnedMember, 2>{
                                              {{"transport", opcua::kTransport},
                                               {"adapter_profile", opcua::kAdapterProfile}}}));
}

ActionRequest ros_action_request(RosActionRequestOptions o) {
  // The target is physical_target unchanged. Because namespace is an adapter member, a caller
  // context that sets it is refused.
  Value context = stamped_context(
      o.context, std::array<OwnedMember, 3>{{{"transport", ros2::kTransport},
                                             {"adapter_profile", ros2::kAdapterProfile},
                                             {"namespace", o.ros_namespace}}});
  return build(std::move(o.request_id), std::move(o.node_identity), std::move(o.physical_target),
               std::move(o.action_name), std::move(o.purpose), std::move(context));
}

Object describe_wot_actions(const Value& description) {
  const Object& td = description_object(description);
  const Object* actions = wot_actions(td);
  Object summary;
  // Absent and empty actions both give an empty summary without the id being looked at.
  if (actions == nullptr || actions->empty()) return summary;
  const json::string& id = required_thing_id(td);
  summary.reserve(actions->size());
  for (const auto& kv : *actions) {
    const Object* meta = kv.value().if_object();
    const Value* title = meta != nullptr ? find_member(*meta, "title") : nullptr;
    Object entry;
    entry.reserve(4);
    entry.emplace("target", id);
    // A present title is kept as whatever kind it is, null or a number included. Only an absent
    // title falls back to the name.
    entry.emplace("title", title != nullptr ? *title : Value(kv.key()));
    entry.emplace("safe", flag(meta, "safe"));
    entry.emplace("idempotent", flag(meta, "idempotent"));
    summary.emplace(kv.key(), std::move(entry));
  }
  return summary;
}

ActionRequest wot_action_request(const Value& description, WotActionRequestOptions o) {
  // The checks of describe_wot_actions, in its order, without building the
  // summary: the action name is looked up in the description itself.
  const Object& td = description_object(description);
  const Object* actions = wot_actions(td);
  const json::string* id = nullptr;
  // id stays null when actions are absent or empty, which then reports the same unknown-action
  // error as a missing name.
  if (actions != nullptr && !actions->empty()) id = &required_thing_id(td);
  // contains runs only when id is set, which implies actions is non-null. Names compare exactly,
  // so "Open" is unknown.
  if (id == nullptr || !actions->contains(o.action_name)) {
    throw InvalidInput("unknown WoT action: " + o.action_name);
  }
  // The id is copied into a string the record owns, since the description is only borrowed.
  return build(std::move(o.request_id), std::move(o.agent), std::string(id->data(), id->size()),
               std::move(o.action_name), std::move(o.purpose),
               stamped_context(o.context, std::array<OwnedMember, 2>{
                                              {{"transport", wot::kTransport},
                                               {"adapter_profile", wot::kAdapterProfile}}}));
}

}  // namespace quorvanta::devices
