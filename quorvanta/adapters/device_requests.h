// Device request adapters: one command in a device standard's vocabulary
// (a Matter cluster command, an OPC UA method call, a ROS 2 action goal, a
// W3C Web of Things action) in, one ActionRequest out, with the agent,
// target and action built by a fixed rule and the request context stamped
// with adapter-owned members (`transport`, `adapter_profile`, and for ROS 2
// `namespace`) that a caller can never set or override.
//
//   ActionRequest r = matter_command_request({
//       .fabric_identity = "urn:fabric:home", .node_id = 42, .endpoint = 1,
//       .cluster = "OnOff", .command = "toggle", .purpose = "comfort",
//       .request_id = "urn:req:1"});
//   // r.target() == "matter:42:1:OnOff"
//
// Every request is issued at the current UTC time. A request that is itself
// invalid (a blank agent, an empty Thing id, ...) is refused by the request
// record's own validation.
//
// Pure functions of their arguments: safe to call from any number of
// threads at once.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/types.h"

namespace quorvanta::devices {

// The adapter-owned context members, per standard.
namespace matter {
inline constexpr std::string_view kTransport = "matter";
inline constexpr std::string_view kAdapterProfile = "matter-command-v0.1";
}  // namespace matter
namespace opcua {
inline constexpr std::string_view kTransport = "opcua";
inline constexpr std::string_view kAdapterProfile = "opcua-method-v0.1";
}  // namespace opcua
namespace ros2 {
inline constexpr std::string_view kTransport = "ros2";
inline constexpr std::string_view kAdapterProfile = "ros2-action-v0.1";
// The ROS namespace used when none is given.
inline constexpr std::string_view kDefaultNamespace = "/";
}  // namespace ros2
namespace wot {
inline constexpr std::string_view kTransport = "wot";
inline constexpr std::string_view kAdapterProfile = "wot-action-v0.1";
}  // namespace wot

// The caller's context (absent or null: none) merged with the
// adapter-owned members `system`: the caller's members first, in their
// order, then the adapter's, in theirs. Throws WrongType when `supplied` is
// present and not an object, and InvalidInput "reserved adapter context
// keys: <names>" (every offending name, sorted by code point) when the
// caller uses a name of `system`.
Object trusted_context(const Object& system, const std::optional<Value>& supplied = std::nullopt);

// A Matter node id: a text, or an integer (written in decimal, a negative
// one with its minus sign), from -2^63 to 2^64-1. A boolean or a
// floating-point value does not convert.
class MatterNodeId {
 public:
  MatterNodeId(std::string text) : text_(std::move(text)) {}  // NOLINT: implicit by design
  MatterNodeId(std::string_view text) : text_(text) {}        // NOLINT
  MatterNodeId(const char* text) : text_(text) {}             // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) MatterNodeId(T v)  // NOLINT
      : text_(std::to_string(v)), integer_(true) {}
  MatterNodeId(bool) = delete;
  MatterNodeId(double) = delete;
  MatterNodeId(float) = delete;

  // From a JSON value: a text, or an integer. WrongType for any other kind
  // (a boolean, 1.0, null, ...).
  static MatterNodeId from_json(const Value& v);

  // The text, or the integer's decimal digits.
  const std::string& text() const { return text_; }
  bool is_integer() const { return integer_; }

 private:
  std::string text_;
  bool integer_ = false;
};

struct MatterCommandRequestOptions {
  std::string fabric_identity;  // the agent
  MatterNodeId node_id;
  Int endpoint;
  std::string cluster;
  std::string command;  // the action
  std::string purpose;
  std::string request_id;
  std::optional<Value> context = std::nullopt;
};
// Target "matter:" + percent-encoded node id + ":" + endpoint in decimal +
// ":" + percent-encoded cluster; context {..., transport "matter",
// adapter_profile "matter-command-v0.1"}.
ActionRequest matter_command_request(MatterCommandRequestOptions options);

struct OpcuaMethodRequestOptions {
  std::string session_identity;  // the agent
  std::string server_uri;
  std::string node_id;
  std::string method;  // the action
  std::string purpose;
  std::string request_id;
  std::optional<Value> context = std::nullopt;
};
// Target "opcua:" + percent-encoded server URI + ":" + percent-encoded node
// id; context {..., transport "opcua", adapter_profile "opcua-method-v0.1"}.
ActionRequest opcua_method_request(OpcuaMethodRequestOptions options);

struct RosActionRequestOptions {
  std::string node_identity;    // the agent
  std::string action_name;      // the action
  std::string physical_target;  // the target, unchanged
  std::string purpose;
  std::string request_id;
  // Written as the context member "namespace".
  std::string ros_namespace = std::string(ros2::kDefaultNamespace);
  std::optional<Value> context = std::nullopt;
};
// Context {..., transport "ros2", adapter_profile "ros2-action-v0.1",
// namespace}.
ActionRequest ros_action_request(RosActionRequestOptions options);

// The actions a Thing Description offers, in the description's order:
// name -> {target (the Thing's id), title (the action's `title` as given,
// or its name), safe, idempotent}; a flag is true when the action's
// metadata is an object whose member is present and non-empty (so the text
// "false" counts as true). The Thing's id is `id` when non-empty, else
// `@id`, and must be a text; it is needed only once there is an action.
// Throws WrongType when `description` is not an object, InvalidInput
// "WoT actions must be an object" or "WoT Thing Description requires an
// id".
Object describe_wot_actions(const Value& description);

struct WotActionRequestOptions {
  std::string action_name;  // the action; one the description offers
  std::string agent;
  std::string purpose;
  std::string request_id;
  std::optional<Value> context = std::nullopt;
};
// Target the Thing's id; context {..., transport "wot", adapter_profile
// "wot-action-v0.1"}. The errors of describe_wot_actions, in its order,
// then InvalidInput "unknown WoT action: <name>".
ActionRequest wot_action_request(const Value& description, WotActionRequestOptions options);

}  // namespace quorvanta::devices
