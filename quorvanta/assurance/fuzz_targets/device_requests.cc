// The device request adapters over arbitrary JSON: a Thing Description
// summary and its action requests, and, for an array of texts, the Matter,
// OPC UA and ROS 2 requests built from them.
#include "quorvanta/adapters/device_requests.h"

#include "quorvanta/assurance/fuzz_targets/fuzz_target.h"
#include "quorvanta/core/json.h"

using namespace quorvanta;

namespace {

// Element i as text, or the empty string when the array is too short or the element is not a text.
// Any array, short or mixed, thus reaches the builders, which decide whether to refuse. For
// example, [1] gives "" at every position.
std::string text_at(const Array& a, std::size_t i) {
  if (i >= a.size() || !a[i].is_string()) return "";
  return std::string(a[i].get_string());
}

}  // namespace

// A clean refusal of the bytes as JSON ends the input. Otherwise the value goes through the WoT
// path first and, when it is an array, through the three device builders. The builders read it
// positionally: 0 identity, 1 node or server URI or namespace, 2 cluster or node id or physical
// target, 3 command or method or action name, 4 purpose, 5 request id, 6 context.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Value v;
  if (!fuzzing::refused_cleanly_or_ran([&] { v = parse_json(fuzzing::as_text(data, size)); }))
    return 0;
  Object actions;
  // A request is built for each action name the summary lists. A builder's refusal is clean, but
  // an accepted request whose context transport is not "wot" aborts the run.
  if (fuzzing::refused_cleanly_or_ran([&] { actions = devices::describe_wot_actions(v); })) {
    for (const auto& kv : actions) {
      (void)fuzzing::refused_cleanly_or_ran([&] {
        const ActionRequest r =
            devices::wot_action_request(v, {.action_name = std::string(kv.key()),
                                            .agent = "urn:quorvanta:fuzz:agent:1",
                                            .purpose = "delivery",
                                            .request_id = "urn:quorvanta:fuzz:request:1"});
        fuzzing::require(r.context().at("transport") == Value("wot"), "wot transport overridden");
      });
    }
  }
  if (v.is_array()) {
    const Array& a = v.get_array();
    // Element 6, of any JSON type, becomes the context of all three requests; it is absent when
    // the array has six elements or fewer.
    const std::optional<Value> context = a.size() > 6 ? std::optional<Value>(a[6]) : std::nullopt;
    (void)fuzzing::refused_cleanly_or_ran([&] {
      // The node id is read inside the Matter call's own refusal scope, so a bad element 1 refuses
      // only that call. A one-element array gets node "1".
      const devices::MatterNodeId node =
          a.size() > 1 ? devices::MatterNodeId::from_json(a[1]) : devices::MatterNodeId("1");
      (void)devices::matter_command_request({.fabric_identity = text_at(a, 0),
                                             .node_id = node,
                                             .endpoint = 1,
                                             .cluster = text_at(a, 2),
                                             .command = text_at(a, 3),
                                             .purpose = text_at(a, 4),
                                             .request_id = text_at(a, 5),
                                             .context = context});
    });
    (void)fuzzing::refused_cleanly_or_ran([&] {
      (void)devices::opcua_method_request({.session_identity = text_at(a, 0),
                                           .server_uri = text_at(a, 1),
                                           .node_id = text_at(a, 2),
                                           .method = text_at(a, 3),
                                           .purpose = text_at(a, 4),
                                           .request_id = text_at(a, 5),
                                           .context = context});
    });
    (void)fuzzing::refused_cleanly_or_ran([&] {
      // The ROS 2 request takes its action name from element 3 and its namespace from element 1.
      // Like the WoT path, an accepted request must keep transport "ros2".
      const ActionRequest r = devices::ros_action_request({.node_identity = text_at(a, 0),
                                                           .action_name = text_at(a, 3),
                                                           .physical_target = text_at(a, 2),
                                                           .purpose = text_at(a, 4),
                                                           .request_id = text_at(a, 5),
                                                           .ros_namespace = text_at(a, 1),
                                                           .context = context});
      fuzzing::require(r.context().at("transport") == Value("ros2"), "ros2 transport overridden");
    });
  }
  // Always 0: findings surface only as an abort from require or as a non-system exception escaping
  // a builder.
  return 0;
}
