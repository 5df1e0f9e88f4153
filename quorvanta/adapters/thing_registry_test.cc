// The Thing discovery registry: registration, the discovery boundary for
// policy pointers, resolution in description order, and every refusal.
#include "quorvanta/adapters/thing_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/core/testkit/things.h"

namespace quorvanta::things {
namespace {

// Collects action names in stored order so the order taken from the description can be compared.
std::vector<std::string> names_of(const DiscoveryResolution& r) {
  std::vector<std::string> names;
  for (const ThingActions& a : r.actions()) names.push_back(a.name());
  return names;
}

// Registered without options, so the record has no pointer, is unauthenticated and keeps the
// default source; the expected JSON also pins the key order of to_dict.
TEST(ThingRegistry, RegistersAndResolvesTheSeed) {
  ThingRegistry registry;
  EXPECT_EQ(registry.register_thing(parse_json(qvtest::kWotSeed)), "urn:quorvanta:fuzz:thing:1");
  const DiscoveryResolution r = registry.resolve("urn:quorvanta:fuzz:thing:1");
  EXPECT_EQ(r.thing_id(), "urn:quorvanta:fuzz:thing:1");
  EXPECT_EQ(names_of(r), (std::vector<std::string>{"open", "close"}));
  EXPECT_EQ(r.action("open"),
            ThingActions({.name = "open", .title = "Open", .safe = true, .idempotent = true}));
  // Fields left out of the init compare as false, matching an action that is neither safe nor
  // idempotent.
  EXPECT_EQ(r.action("close"), ThingActions({.name = "close", .title = "Close"}));
  EXPECT_FALSE(r.policy_pointer().has_value());
  EXPECT_FALSE(r.authenticated());
  EXPECT_EQ(r.source(), "wot-td");
  EXPECT_EQ(to_compact_json(r.to_dict()),
            R"({"thing_id":"urn:quorvanta:fuzz:thing:1","actions":[)"
            R"({"name":"open","title":"Open","safe":true,"idempotent":true},)"
            R"({"name":"close","title":"Close","safe":false,"idempotent":false}],)"
            R"("policy_pointer":null,"authenticated":false,"source":"wot-td"})");
  // Lookup is case-sensitive, and printable switches to double quotes when the name itself holds a
  // single quote.
  EXPECT_RAISES(MissingField, r.action("Open"),
                "unknown action 'Open' on urn:quorvanta:fuzz:thing:1");
  EXPECT_RAISES(MissingField, r.action("it's"),
                "unknown action \"it's\" on urn:quorvanta:fuzz:thing:1");
}

// Three registrations cover a pointer with authentication and a custom source, the defaults, and a
// blank source.
TEST(ThingRegistry, RealisticDescriptionsInDescriptionOrderWithTitlesAsText) {
  ThingRegistry registry;
  EXPECT_EQ(
      registry.register_thing(
          parse_json(qvtest::kDoorLock),
          {.policy_pointer = "urn:quorvanta:policy:door", .authenticated = true, .source = "mdns"}),
      "urn:uuid:6f1b5a3e-2c4d-4e8f-9a0b-1c2d3e4f5a6b");
  EXPECT_EQ(registry.register_thing(parse_json(qvtest::kRobotArm)), "urn:dev:ops:arm-7-cell-3");
  // A source of a single space counts as blank, so the lamp is recorded under wot-td.
  EXPECT_EQ(registry.register_thing(parse_json(qvtest::kLamp), {.source = " "}),
            "urn:dev:ops:32473-WoTLamp-1234");

  const DiscoveryResolution door =
      registry.resolve("urn:uuid:6f1b5a3e-2c4d-4e8f-9a0b-1c2d3e4f5a6b");
  EXPECT_EQ(names_of(door), (std::vector<std::string>{"unlock", "lock"}));  // not name order
  EXPECT_EQ(door.policy_pointer(), std::optional<std::string>("urn:quorvanta:policy:door"));
  EXPECT_TRUE(door.authenticated());
  EXPECT_EQ(door.source(), "mdns");
  EXPECT_TRUE(door.action("lock").idempotent());

  const DiscoveryResolution arm = registry.resolve("urn:dev:ops:arm-7-cell-3");
  EXPECT_EQ(names_of(arm), (std::vector<std::string>{"moveTo", "gripper/close", "home"}));
  EXPECT_EQ(arm.action("gripper/close").title(), "gripper/close");

  const DiscoveryResolution lamp = registry.resolve("urn:dev:ops:32473-WoTLamp-1234");
  EXPECT_EQ(lamp.action("fade").title(), "2");  // an integer title as its digits
  EXPECT_EQ(lamp.source(), "wot-td");           // a blank source is replaced

  // Sorted bytewise, not by registration: "urn:dev" precedes "urn:uuid" because 'd' is below 'u',
  // and "32473" precedes "arm" because '3' is below 'a'.
  EXPECT_EQ(registry.list_ids(),
            (std::vector<std::string>{"urn:dev:ops:32473-WoTLamp-1234", "urn:dev:ops:arm-7-cell-3",
                                      "urn:uuid:6f1b5a3e-2c4d-4e8f-9a0b-1c2d3e4f5a6b"}));
}

// Each refusal runs against a registry holding only the seed, and afterwards the id list and the
// seed's serialised record must match exactly.
TEST(ThingRegistry, RefusalsStoreNothing) {
  ThingRegistry registry;
  registry.register_thing(parse_json(qvtest::kWotSeed));
  const std::string before =
      to_compact_json(registry.resolve("urn:quorvanta:fuzz:thing:1").to_dict());

  struct Case {
    std::string description;
    RegisterThingOptions options;
    std::string expected;
  };
  // The first two cases give an empty summary and the next three are refused by
  // describe_wot_actions with its own messages; the rest reach the duplicate, pointer and title
  // checks in that order. In the array-title case action a is valid, yet nothing of urn:x is kept.
  const std::vector<Case> cases = {
      {R"({"actions":{}})", {}, "InvalidInput: thing description has no actions to discover"},
      {R"({"id":"urn:x"})", {}, "InvalidInput: thing description has no actions to discover"},
      {R"({"id":"urn:x","actions":null})", {}, "InvalidInput: WoT actions must be an object"},
      {R"({"actions":{"a":{}}})", {}, "InvalidInput: WoT Thing Description requires an id"},
      {"[]", {}, "WrongType: WoT Thing Description must be a JSON object"},
      {qvtest::kWotSeed,
       {},
       "InvalidInput: thing 'urn:quorvanta:fuzz:thing:1' is already registered"},
      // The duplicate is found before the pointer.
      {qvtest::kWotSeed,
       {.policy_pointer = "urn:p"},
       "InvalidInput: thing 'urn:quorvanta:fuzz:thing:1' is already registered"},
      {R"({"id":"urn:x","actions":{"a":{}}})",
       {.policy_pointer = "urn:p"},
       "InvalidInput: unauthenticated discovery cannot carry a granting policy pointer"},
      {R"({"id":"urn:x","actions":{"a":{}}})",
       {.policy_pointer = ""},
       "InvalidInput: unauthenticated discovery cannot carry a granting policy pointer"},
      {R"({"id":"it's","actions":{"a":{}}})",
       {.policy_pointer = "urn:p"},
       "InvalidInput: unauthenticated discovery cannot carry a granting policy pointer"},
      {R"({"id":"urn:x","actions":{"a":{"title":"A"},"b":{"title":["B"]}}})",
       {},
       "WrongType: thing action title must be a text or an integer"},
      {R"({"id":"urn:x","actions":{"a":{"title":1.5}}})",
       {},
       "WrongType: thing action title must be a text or an integer"},
  };
  // Each failure is compared as its "Kind: message" text; the two checks after it confirm that no
  // refused case stored even part of a record.
  for (const Case& c : cases) {
    EXPECT_EQ(
        qvtest::written([&] { registry.register_thing(parse_json(c.description), c.options); }),
        c.expected)
        << c.description;
    EXPECT_EQ(registry.list_ids(), std::vector<std::string>{"urn:quorvanta:fuzz:thing:1"});
    EXPECT_EQ(to_compact_json(registry.resolve("urn:quorvanta:fuzz:thing:1").to_dict()), before);
  }

  // The same pointer on an authenticated registration is stored, an empty one too.
  EXPECT_EQ(registry.register_thing(parse_json(R"({"id":"urn:x","actions":{"a":{}}})"),
                                    {.policy_pointer = "", .authenticated = true}),
            "urn:x");
  // An empty pointer is stored as the empty text, not dropped to none.
  EXPECT_EQ(registry.resolve("urn:x").policy_pointer(), std::optional<std::string>(""));
}

// Mixed first bytes show the ordering: 'Z' (0x5A) is below 'u' (0x75), which is below '~' (0x7E),
// which is below 0xC3, the first UTF-8 byte of 'ü'; "urn:a" precedes "urn:a:1" as its prefix.
TEST(ThingRegistry, RemoveResolveAndOrder) {
  ThingRegistry registry;
  for (const char* id : {"urn:b", "urn:a", "ü", "Z", "urn:a:1", "~"}) {
    registry.register_thing(
        parse_json(std::string(R"({"id":")") + id + R"(","actions":{"x":{}}})"));
  }
  // Code-point order, whatever the order of registration.
  EXPECT_EQ(registry.list_ids(),
            (std::vector<std::string>{"Z", "urn:a", "urn:a:1", "urn:b", "~", "ü"}));

  EXPECT_RAISES(InvalidInput, registry.resolve("urn:c"), "unknown thing 'urn:c'");
  EXPECT_RAISES(InvalidInput, registry.remove("urn:c"), "unknown thing 'urn:c'");
  EXPECT_RAISES(InvalidInput, registry.resolve("it's"), "unknown thing \"it's\"");

  // Registering the same parsed seed again after remove shows the id is free again and can take
  // different options.
  const Value seed = parse_json(qvtest::kWotSeed);
  registry.register_thing(seed);
  EXPECT_RAISES(InvalidInput, registry.register_thing(seed),
                "thing 'urn:quorvanta:fuzz:thing:1' is already registered");
  registry.remove("urn:quorvanta:fuzz:thing:1");
  EXPECT_RAISES(InvalidInput, registry.resolve("urn:quorvanta:fuzz:thing:1"),
                "unknown thing 'urn:quorvanta:fuzz:thing:1'");
  EXPECT_EQ(registry.register_thing(seed, {.authenticated = true}), "urn:quorvanta:fuzz:thing:1");
  EXPECT_TRUE(registry.resolve("urn:quorvanta:fuzz:thing:1").authenticated());
  // Six ids from the loop plus the re-registered seed; the refused duplicate added nothing.
  EXPECT_EQ(registry.size(), 7u);
}

}  // namespace
}  // namespace quorvanta::things
