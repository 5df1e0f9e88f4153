// The device request adapters: targets and contexts built by each adapter,
// the trusted merge, percent-encoding (with a property test over random
// Unicode texts), the WoT action summary, and an end-to-end run of a
// person's terms deciding requests built by every adapter.
#include "quorvanta/adapters/device_requests.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "quorvanta/adapters/myterms.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/core/testkit/things.h"
#include "quorvanta/core/text.h"
#include "quorvanta/policy/engine.h"

namespace quorvanta::devices {
namespace {

// No boolean or floating-point value converts silently to a node id or an
// endpoint.
static_assert(!std::is_constructible_v<MatterNodeId, bool>);
static_assert(!std::is_constructible_v<MatterNodeId, double>);
// Int must not take a bool either, so a flag cannot pass as an endpoint.
static_assert(!std::is_convertible_v<bool, Int>);
// Integer node ids convert implicitly, which lets the case tables below write std::uint64_t values
// directly.
static_assert(std::is_convertible_v<std::uint64_t, MatterNodeId>);

// The compact form keeps member order, so each expected context string also checks the order of
// its members.
std::string compact(const Object& o) { return to_compact_json(Value(o)); }

// Agent, command, purpose and request id are fixed; only the node, endpoint, cluster and context
// vary across tests.
ActionRequest matter(MatterNodeId node, Int endpoint, std::string cluster,
                     std::optional<Value> context = std::nullopt) {
  return matter_command_request({.fabric_identity = "urn:fabric:home",
                                 .node_id = std::move(node),
                                 .endpoint = endpoint,
                                 .cluster = std::move(cluster),
                                 .command = "toggle",
                                 .purpose = "comfort",
                                 .request_id = "urn:req:1",
                                 .context = std::move(context)});
}

TEST(MatterCommand, TargetActionAndContext) {
  const ActionRequest r = matter(42, 1, "OnOff");
  EXPECT_EQ(r.target(), "matter:42:1:OnOff");
  EXPECT_EQ(r.action(), "toggle");
  EXPECT_EQ(r.agent(), "urn:fabric:home");
  EXPECT_EQ(r.purpose(), "comfort");
  EXPECT_EQ(r.request_id(), "urn:req:1");
  // With no caller context, only the two adapter members appear, transport first.
  EXPECT_EQ(compact(r.context()),
            R"({"transport":"matter","adapter_profile":"matter-command-v0.1"})");

  struct Case {
    MatterNodeId node;
    std::int64_t endpoint;
    std::string cluster;
    std::string target;
  };
  // Each case isolates one encoding rule. A raw colon becomes %3A, and "%" itself becomes %25.
  // Each UTF-8 byte is escaped with upper-case hex, and the unreserved "-._~" stay as they are.
  // "!'()*" are escaped even though encodeURIComponent leaves them alone.
  const std::vector<Case> cases = {
      {42, 1, "OnOff", "matter:42:1:OnOff"},
      {"42", 1, "OnOff", "matter:42:1:OnOff"},  // an integer is written in decimal first
      {std::uint64_t{18446744073709551615u}, 65534, "OnOff",
       "matter:18446744073709551615:65534:OnOff"},
      {"0x1A2B:3C", 0, "OnOff", "matter:0x1A2B%3A3C:0:OnOff"},
      {7, 2, "Door Lock/1", "matter:7:2:Door%20Lock%2F1"},
      {7, 2, "100%", "matter:7:2:100%25"},
      {7, 2, "Türschloss ü", "matter:7:2:T%C3%BCrschloss%20%C3%BC"},
      {7, 2, "a-b.c_d~e", "matter:7:2:a-b.c_d~e"},
      {7, 2, "!'()*", "matter:7:2:%21%27%28%29%2A"},
      {-1, 1, "OnOff", "matter:-1:1:OnOff"},
      {std::int64_t{-9223372036854775807 - 1}, 1, "OnOff", "matter:-9223372036854775808:1:OnOff"},
  };
  for (const Case& c : cases) {
    // The cluster is streamed into the failure message to show which case broke.
    EXPECT_EQ(matter(c.node, c.endpoint, c.cluster).target(), c.target) << c.cluster;
  }
}

TEST(MatterCommand, NodeIdKinds) {
  // Only the integral constructor sets is_integer, whether the value is signed or unsigned.
  EXPECT_TRUE(MatterNodeId(5u).is_integer());
  // A text made of digits stays a text.
  EXPECT_FALSE(MatterNodeId("5").is_integer());
  EXPECT_TRUE(MatterNodeId(-1).is_integer());
  // The largest unsigned 64-bit value from JSON converts without loss of digits.
  EXPECT_EQ(MatterNodeId::from_json(parse_json("18446744073709551615")).text(),
            "18446744073709551615");
  EXPECT_EQ(MatterNodeId::from_json(parse_json(R"("node-9")")).text(), "node-9");
  // Any integer is a node id, a negative one included.
  EXPECT_EQ(MatterNodeId::from_json(parse_json("-3")).text(), "-3");
  // The smallest signed 64-bit value keeps its minus sign and every digit.
  EXPECT_EQ(MatterNodeId::from_json(parse_json("-9223372036854775808")).text(),
            "-9223372036854775808");
  // Every non-text, non-integer JSON kind gets the same WrongType message.
  for (const char* bad : {"true", "1.0", "null", "[1]", "{}"}) {
    EXPECT_RAISES(WrongType, MatterNodeId::from_json(parse_json(bad)),
                  "matter node_id must be a text or an integer");
  }
}

// Session, method, purpose and request id are fixed; only the server URI and node id vary.
ActionRequest opcua(std::string server, std::string node) {
  return opcua_method_request({.session_identity = "urn:session:op-1",
                               .server_uri = std::move(server),
                               .node_id = std::move(node),
                               .method = "open",
                               .purpose = "maintenance",
                               .request_id = "urn:req:2"});
}

TEST(OpcuaMethod, TargetsForEveryNodeIdKind) {
  const ActionRequest r = opcua("urn:plant:plc-1", "ns=2;s=Valve");
  // The colons, "=" and ";" inside both parts are escaped, leaving the one separator colon raw.
  EXPECT_EQ(r.target(), "opcua:urn%3Aplant%3Aplc-1:ns%3D2%3Bs%3DValve");
  EXPECT_EQ(r.agent(), "urn:session:op-1");
  EXPECT_EQ(r.action(), "open");
  EXPECT_EQ(compact(r.context()), R"({"transport":"opcua","adapter_profile":"opcua-method-v0.1"})");

  // Numeric, string, GUID and opaque node id forms. The string form carries a space and a slash,
  // and the opaque form carries "/" and "=".
  const std::vector<std::pair<std::string, std::string>> nodes = {
      {"i=85", "i%3D85"},
      {"ns=3;i=1001", "ns%3D3%3Bi%3D1001"},
      {"ns=2;s=Line 1/Valve", "ns%3D2%3Bs%3DLine%201%2FValve"},
      {"ns=4;g=09087e75-8e5e-499b-954f-f2a9603db28a",
       "ns%3D4%3Bg%3D09087e75-8e5e-499b-954f-f2a9603db28a"},
      {"ns=5;b=M/RbKBsRVkePCePcx24oRA==", "ns%3D5%3Bb%3DM%2FRbKBsRVkePCePcx24oRA%3D%3D"},
  };
  for (const auto& [node, encoded] : nodes) {
    // The server URI's "://", port colon and path slashes are all escaped.
    EXPECT_EQ(opcua("opc.tcp://plc-1.example:4840/UA/Server", node).target(),
              "opcua:opc.tcp%3A%2F%2Fplc-1.example%3A4840%2FUA%2FServer:" + encoded);
  }
  // The parts can never run into each other.
  EXPECT_NE(opcua("urn:a", "b:c").target(), opcua("urn:a:b", "c").target());
}

// The default ns matches ros2::kDefaultNamespace, so ros() builds the same request as leaving
// ros_namespace unset.
ActionRequest ros(std::optional<Value> context = std::nullopt, std::string ns = "/") {
  return ros_action_request({.node_identity = "urn:ros:nav",
                             .action_name = "navigate",
                             .physical_target = "urn:site:dock-4",
                             .purpose = "delivery",
                             .request_id = "urn:req:3",
                             .ros_namespace = std::move(ns),
                             .context = std::move(context)});
}

TEST(RosAction, TargetUnchangedAndNamespaceOwnedByTheAdapter) {
  // Built without ros_namespace, so the options' default is what lands in the context.
  const ActionRequest r = ros_action_request({.node_identity = "urn:ros:nav",
                                              .action_name = "navigate",
                                              .physical_target = "urn:site:dock-4",
                                              .purpose = "delivery",
                                              .request_id = "urn:req:3"});
  EXPECT_EQ(r.target(), "urn:site:dock-4");
  EXPECT_EQ(r.action(), "navigate");
  EXPECT_EQ(r.agent(), "urn:ros:nav");
  EXPECT_EQ(compact(r.context()),
            R"({"transport":"ros2","adapter_profile":"ros2-action-v0.1","namespace":"/"})");
  // A given namespace replaces the default in the adapter-owned member.
  EXPECT_EQ(ros(std::nullopt, "/fleet/arm3").context().at("namespace"), "/fleet/arm3");
  // As these expectations show, written yields "Kind: message" for a thrown error and "no error"
  // when nothing throws.
  EXPECT_EQ(qvtest::written([] { ros(parse_json(R"({"namespace":"/x"})")); }),
            "InvalidInput: reserved adapter context keys: namespace");
}

TEST(TrustedContext, MergeOrderAndReservedNames) {
  Object system;
  system["transport"] = "ros2";
  system["adapter_profile"] = "ros2-action-v0.1";
  system["namespace"] = "/";
  // With no caller context, the result is system alone, in its order.
  EXPECT_EQ(compact(trusted_context(system)),
            R"({"transport":"ros2","adapter_profile":"ros2-action-v0.1","namespace":"/"})");
  // A JSON null context behaves exactly like an absent one.
  EXPECT_EQ(compact(trusted_context(system, Value(nullptr))), compact(trusted_context(system)));
  // Caller members come first in their own order, followed by the system members.
  EXPECT_EQ(
      compact(trusted_context(system, parse_json(R"({"risk_tier":1,"zone":"a"})"))),
      R"({"risk_tier":1,"zone":"a","transport":"ros2","adapter_profile":"ros2-action-v0.1","namespace":"/"})");

  struct Case {
    const char* context;
    const char* expected;
  };
  // A reserved name is refused whatever its value, null included. Several offenders are reported
  // sorted, not in the order given. A name differing only in case is accepted. A text, an array of
  // pairs or a number is not an object, and fails with WrongType.
  const Case cases[] = {
      {R"({"risk_tier":1,"transport":"x"})",
       "InvalidInput: reserved adapter context keys: transport"},
      {R"({"transport":1,"zone":"a","namespace":3,"adapter_profile":2})",
       "InvalidInput: reserved adapter context keys: adapter_profile, namespace, transport"},
      {R"({"transport":null})", "InvalidInput: reserved adapter context keys: transport"},
      {R"({"Transport":"x"})", "no error"},  // names compare exactly
      {R"("transport")", "WrongType: adapter context must be a JSON object"},
      {R"([["transport","matter"]])", "WrongType: adapter context must be a JSON object"},
      {"0", "WrongType: adapter context must be a JSON object"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qvtest::written([&] { trusted_context(system, parse_json(c.context)); }), c.expected)
        << c.context;
  }
}

TEST(DeviceRequests, EveryBuilderStampsItsContextAfterTheCallersAndRefusesForgery) {
  // A caller member that no adapter owns passes through ahead of the stamped members.
  const Value ctx = parse_json(R"({"risk_tier":1})");
  EXPECT_EQ(compact(matter(42, 1, "OnOff", ctx).context()),
            R"({"risk_tier":1,"transport":"matter","adapter_profile":"matter-command-v0.1"})");
  EXPECT_EQ(
      compact(ros(ctx).context()),
      R"({"risk_tier":1,"transport":"ros2","adapter_profile":"ros2-action-v0.1","namespace":"/"})");
  // One forged member is enough to refuse the whole request, even next to an allowed one.
  const Value forged = parse_json(R"({"risk_tier":1,"transport":"x"})");
  EXPECT_EQ(qvtest::written([&] { matter(42, 1, "OnOff", forged); }),
            "InvalidInput: reserved adapter context keys: transport");
  EXPECT_EQ(
      qvtest::written([&] {
        // Even the exact value the adapter would write itself is refused.
        opcua_method_request({.session_identity = "s",
                              .server_uri = "u",
                              .node_id = "n",
                              .method = "m",
                              .purpose = "p",
                              .request_id = "r",
                              .context = parse_json(R"({"adapter_profile":"opcua-method-v0.1"})")});
      }),
      "InvalidInput: reserved adapter context keys: adapter_profile");
  // The seed description passes its checks, so the failure shown is the context's.
  EXPECT_EQ(qvtest::written([&] {
              wot_action_request(parse_json(qvtest::kWotSeed), {.action_name = "open",
                                                                .agent = "a",
                                                                .purpose = "p",
                                                                .request_id = "r",
                                                                .context = parse_json("[]")});
            }),
            "WrongType: adapter context must be a JSON object");
  // The request record's own validation.
  EXPECT_EQ(qvtest::written([] {
              // A blank agent passes the adapter untouched and is refused by the ActionRequest
              // itself.
              matter_command_request({.fabric_identity = " ",
                                      .node_id = 1,
                                      .endpoint = 1,
                                      .cluster = "OnOff",
                                      .command = "on",
                                      .purpose = "p",
                                      .request_id = "r"});
            }),
            "InvalidInput: agent must be a non-empty string");
  // A minimal OPC UA request with no context builds without error.
  EXPECT_EQ(qvtest::written([] { opcua("u", "n"); }), "no error");
}

// ---------------------------------------------------------------------------
// Percent-encoding

// A random text of code points drawn from pools that matter here: the
// unreserved set, what encodeURIComponent leaves alone, reserved
// delimiters, controls, other BMP characters and astral ones.
std::string random_text(std::mt19937_64& rng) {
  static const std::u32string kSpecial = U"!'()*:/?#[]@$&+,;=% \"<>\\^`{|}-._~";
  // Lengths 0 to 12 include the empty text; each character comes from one of six pools chosen
  // evenly.
  std::uniform_int_distribution<int> length(0, 12), pool(0, 5);
  std::string out;
  const int n = length(rng);
  for (int i = 0; i < n; ++i) {
    char32_t cp = 0;
    switch (pool(rng)) {
      case 0:
        // Printable ASCII.
        cp = std::uniform_int_distribution<char32_t>(0x20, 0x7E)(rng);
        break;
      case 1:
        cp = kSpecial[std::uniform_int_distribution<std::size_t>(0, kSpecial.size() - 1)(rng)];
        break;
      case 2:
        // Controls 0x00 to 0x1E, with DEL drawn in place of 0x1F.
        cp = std::uniform_int_distribution<char32_t>(0, 0x1F)(rng);
        if (cp == 0x1F) cp = 0x7F;
        break;
      case 3:
        // The non-ASCII code points below the surrogate range, which take two or three UTF-8
        // bytes.
        cp = std::uniform_int_distribution<char32_t>(0x80, 0xD7FF)(rng);
        break;
      case 4:
        // The range 0xE000 to 0xFFFD skips the surrogates and the two last BMP code points, so
        // every draw is a Unicode scalar value that encodes to valid UTF-8.
        cp = std::uniform_int_distribution<char32_t>(0xE000, 0xFFFD)(rng);
        break;
      default:
        // Supplementary planes, each taking four UTF-8 bytes.
        cp = std::uniform_int_distribution<char32_t>(0x10000, 0x10FFFF)(rng);
        break;
    }
    qvtest::append_utf8(out, cp);
  }
  return out;
}

// The unreserved set of RFC 3986, the only characters the encoder may leave raw.
bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}
// Returning -1 for 'a' to 'f' makes strict_decode reject lower-case escapes, which checks that the
// encoder writes upper-case hex.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case digits are not allowed
}

// Decodes an encoding made only of unreserved characters and %XX with
// upper-case digits; nullopt for anything else.
std::optional<std::string> strict_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (unreserved(s[i])) {
      out.push_back(s[i]);
      continue;
    }
    // Any other raw byte, a "%" with fewer than two following characters, or a non-hex digit makes
    // the encoding invalid. This catches a reserved character left unescaped.
    if (s[i] != '%' || i + 2 >= s.size() || hex_value(s[i + 1]) < 0 || hex_value(s[i + 2]) < 0) {
      return std::nullopt;
    }
    // Two hex digits form one byte; for example "%3A" gives 3*16+10 = 58, a colon.
    out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
    // Skips the two digits; the loop's own increment moves past the last one.
    i += 2;
  }
  return out;
}

TEST(PercentEncoding, FixedCases) {
  // An empty text encodes to an empty text.
  EXPECT_EQ(percent_encode(""), "");
  // The unreserved characters pass through unchanged.
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("/:%"), "%2F%3A%25");
  // The length-2 string keeps the NUL byte, checking that the encoder works on bytes rather than
  // stopping at a terminator.
  EXPECT_EQ(percent_encode(std::string("\0\x7f", 2)), "%00%7F");
  EXPECT_EQ(percent_encode("\xF0\x9F\xA4\x96"), "%F0%9F%A4%96");  // U+1F916, upper-case hex
}

TEST(PercentEncoding, PropertyOverRandomUnicodeTexts) {
  // A fixed seed makes any failure reproducible.
  std::mt19937_64 rng(7012);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = random_text(rng);
    const std::string encoded = percent_encode(text);
    const auto decoded = strict_decode(encoded);
    // Decoding must succeed, showing the encoding uses only unreserved characters and upper-case
    // escapes. It must also give back the original bytes.
    ASSERT_TRUE(decoded.has_value()) << encoded;
    ASSERT_EQ(*decoded, text) << encoded;
    // Stricter than encodeURIComponent. Having no raw colon is what keeps the parts of a target
    // apart.
    ASSERT_EQ(encoded.find_first_of("!'()*:/"), std::string::npos) << encoded;
  }

  // Different (node, endpoint, cluster) triples never give the same target.
  std::map<std::string, std::tuple<std::string, std::int64_t, std::string>> seen;
  // The endpoint range includes negatives, so the minus sign is exercised too.
  std::uniform_int_distribution<std::int64_t> endpoint(-2, 12);
  for (int i = 0; i < 3000; ++i) {
    // Short texts from a narrow alphabet, so that near-collisions are common.
    std::string node = i % 3 == 0 ? std::to_string(i % 50) : random_text(rng).substr(0, 4);
    std::string cluster = random_text(rng).substr(0, 4);
    const std::int64_t ep = endpoint(rng);
    const auto triple = std::make_tuple(node, ep, cluster);
    const std::string target = matter(node, ep, cluster).target();
    auto [it, fresh] = seen.emplace(target, triple);
    // A repeated target is only acceptable from the identical triple; any other repeat is a
    // collision.
    ASSERT_TRUE(fresh || it->second == triple) << target;
    // rfind at position 0 tests that the target starts with "matter:".
    ASSERT_EQ(target.rfind("matter:", 0), 0u);
  }
}

// ---------------------------------------------------------------------------
// Web of Things

TEST(WotActions, SeedSummaryAndRequest) {
  const Value seed = parse_json(qvtest::kWotSeed);
  // Entries follow the description's action order: open before close.
  EXPECT_EQ(
      compact(describe_wot_actions(seed)),
      R"({"open":{"target":"urn:quorvanta:fuzz:thing:1","title":"Open","safe":true,"idempotent":true},)"
      R"("close":{"target":"urn:quorvanta:fuzz:thing:1","title":"Close","safe":false,"idempotent":false}})");
  const ActionRequest r = wot_action_request(seed, {.action_name = "open",
                                                    .agent = "robot-1",
                                                    .purpose = "delivery",
                                                    .request_id = "urn:req:4"});
  EXPECT_EQ(r.target(), "urn:quorvanta:fuzz:thing:1");
  EXPECT_EQ(r.action(), "open");
  EXPECT_EQ(r.agent(), "robot-1");
  EXPECT_EQ(compact(r.context()), R"({"transport":"wot","adapter_profile":"wot-action-v0.1"})");
  // Action names compare case-sensitively.
  EXPECT_EQ(
      qvtest::written([&] {
        wot_action_request(
            seed,
            {.action_name = "Open", .agent = "robot-1", .purpose = "delivery", .request_id = "r"});
      }),
      "InvalidInput: unknown WoT action: Open");
}

TEST(WotActions, RealisticDescriptionsKeepDescriptionOrder) {
  EXPECT_EQ(
      compact(describe_wot_actions(parse_json(qvtest::kDoorLock))),
      R"({"unlock":{"target":"urn:uuid:6f1b5a3e-2c4d-4e8f-9a0b-1c2d3e4f5a6b","title":"Unlock","safe":false,"idempotent":false},)"
      R"("lock":{"target":"urn:uuid:6f1b5a3e-2c4d-4e8f-9a0b-1c2d3e4f5a6b","title":"Lock","safe":false,"idempotent":true}})");
  // gripper/close has no title, so its name is used, slash included.
  EXPECT_EQ(
      compact(describe_wot_actions(parse_json(qvtest::kRobotArm))),
      R"({"moveTo":{"target":"urn:dev:ops:arm-7-cell-3","title":"Move to pose","safe":false,"idempotent":false},)"
      R"("gripper/close":{"target":"urn:dev:ops:arm-7-cell-3","title":"gripper/close","safe":false,"idempotent":false},)"
      R"("home":{"target":"urn:dev:ops:arm-7-cell-3","title":"Return home","safe":false,"idempotent":true}})");
  // toggle has no title, so its name is used. fade's title is the number 2 and is kept as a
  // number.
  EXPECT_EQ(
      compact(describe_wot_actions(parse_json(qvtest::kLamp))),
      R"({"toggle":{"target":"urn:dev:ops:32473-WoTLamp-1234","title":"toggle","safe":false,"idempotent":false},)"
      R"("fade":{"target":"urn:dev:ops:32473-WoTLamp-1234","title":2,"safe":false,"idempotent":false}})");
  // The action name is looked up as given, slash included, and the caller's member is kept ahead
  // of the adapter's.
  const ActionRequest r = wot_action_request(parse_json(qvtest::kRobotArm),
                                             {.action_name = "gripper/close",
                                              .agent = "urn:cell:3:controller",
                                              .purpose = "assembly",
                                              .request_id = "urn:req:5",
                                              .context = parse_json(R"({"force_newtons":12})")});
  EXPECT_EQ(r.target(), "urn:dev:ops:arm-7-cell-3");
  EXPECT_EQ(compact(r.context()),
            R"({"force_newtons":12,"transport":"wot","adapter_profile":"wot-action-v0.1"})");
}

TEST(WotActions, FlagsTitlesAndIds) {
  // Flags follow the empty-value rule: the text "false" is non-empty.
  const Value flags = parse_json(R"({"id":"urn:t","actions":{
    "a":{"safe":"false","idempotent":1},
    "b":{"safe":0,"idempotent":""},
    "c":{"safe":[],"idempotent":{}},
    "d":{"safe":null,"idempotent":[0]},
    "e":"just a text",
    "f":{"title":null,"safe":{"x":1}}}})");
  // a: the text "false" and 1 are both non-empty. b: 0 and "" are empty. c: [] and {} are empty.
  // d: null is empty but [0] is not. e: text metadata yields the name and two false flags. f: a
  // present null title stays null rather than becoming the name.
  EXPECT_EQ(compact(describe_wot_actions(flags)),
            R"({"a":{"target":"urn:t","title":"a","safe":true,"idempotent":true},)"
            R"("b":{"target":"urn:t","title":"b","safe":false,"idempotent":false},)"
            R"("c":{"target":"urn:t","title":"c","safe":false,"idempotent":false},)"
            R"("d":{"target":"urn:t","title":"d","safe":false,"idempotent":true},)"
            R"("e":{"target":"urn:t","title":"e","safe":false,"idempotent":false},)"
            R"("f":{"target":"urn:t","title":null,"safe":true,"idempotent":false}})");

  struct Case {
    const char* description;
    const char* target_or_error;
  };
  // Priority and fallback of the Thing id. 0 and false count as empty and fall back to @id, while
  // an empty @id is still accepted. A non-empty id that is not a text, such as 5 or an array, is
  // an error with no fallback. A null actions member is refused even when an id is present.
  const Case cases[] = {
      {R"({"id":"urn:a","@id":"urn:b","actions":{"x":{}}})", "urn:a"},
      {R"({"id":"","@id":"urn:b","actions":{"x":{}}})", "urn:b"},
      {R"({"id":null,"@id":"urn:b","actions":{"x":{}}})", "urn:b"},
      {R"({"id":0,"@id":"urn:b","actions":{"x":{}}})", "urn:b"},
      {R"({"id":false,"@id":"urn:b","actions":{"x":{}}})", "urn:b"},
      {R"({"@id":"","actions":{"x":{}}})", ""},
      {R"({"id":5,"@id":"urn:b","actions":{"x":{}}})",
       "InvalidInput: WoT Thing Description requires an id"},
      {R"({"id":["urn:a"],"actions":{"x":{}}})",
       "InvalidInput: WoT Thing Description requires an id"},
      {R"({"@id":7,"actions":{"x":{}}})", "InvalidInput: WoT Thing Description requires an id"},
      {R"({"actions":{"x":{}}})", "InvalidInput: WoT Thing Description requires an id"},
      {R"({"actions":null,"id":"urn:a"})", "InvalidInput: WoT actions must be an object"},
      {R"({"actions":[],"id":"urn:a"})", "InvalidInput: WoT actions must be an object"},
      {R"({"actions":"open"})", "InvalidInput: WoT actions must be an object"},
      {"[]", "WrongType: WoT Thing Description must be a JSON object"},
      {"null", "WrongType: WoT Thing Description must be a JSON object"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      const Object s = describe_wot_actions(parse_json(c.description));
      // Every case has one action "x", whose target is the chosen id.
      got = std::string(s.at("x").at("target").as_string());
    } catch (const Error& e) {
      // Errors are compared through their written text, the same form as the expected strings.
      got = e.written();
    }
    EXPECT_EQ(got, c.target_or_error) << c.description;
  }
  // Without actions, no id is needed.
  EXPECT_TRUE(describe_wot_actions(parse_json(R"({"actions":{}})")).empty());
  EXPECT_TRUE(describe_wot_actions(parse_json(R"({"title":"no actions"})")).empty());
}

// wot_action_request checks without building the summary: it must fail
// exactly as the summary and the name lookup would, in the same order.
TEST(WotActions, RequestFailsExactlyAsTheSummaryWould) {
  // Covers the realistic descriptions and edge descriptions: empty or absent actions, a missing
  // id, null actions, ids that are empty throughout, a non-object description, and a non-text id.
  const char* descriptions[] = {qvtest::kWotSeed,
                                qvtest::kDoorLock,
                                qvtest::kRobotArm,
                                qvtest::kLamp,
                                R"({"actions":{}})",
                                R"({"id":"urn:a"})",
                                R"({"actions":{"open":{}}})",
                                R"({"actions":null})",
                                R"({"id":"","@id":"","actions":{"open":{}}})",
                                R"("x")",
                                R"({"id":3,"actions":{"open":1}})"};
  for (const char* text : descriptions) {
    const Value d = parse_json(text);
    // Names include ones no description offers and the empty name.
    for (const char* name : {"open", "lock", "home", "gripper/close", "missing", ""}) {
      std::string expected;
      try {
        const Object s = describe_wot_actions(d);
        const Value* entry = find_member(s, name);
        if (entry == nullptr) throw InvalidInput(std::string("unknown WoT action: ") + name);
        expected = "target " + std::string(entry->at("target").as_string());
        // Building the record directly puts its own validation errors into the expected text. An
        // example is the empty target when both id and @id are empty. substr(7) strips the 7-byte
        // "target " prefix.
        ActionRequest({.request_id = "r",
                       .agent = "a",
                       .target = expected.substr(7),
                       .action = name,
                       .purpose = "p"});
      } catch (const Error& e) {
        expected = e.written();
      }
      std::string got;
      try {
        // The same "target " prefix makes a success comparable with the reference path's.
        got = "target " +
              wot_action_request(
                  d, {.action_name = name, .agent = "a", .purpose = "p", .request_id = "r"})
                  .target();
      } catch (const Error& e) {
        got = e.written();
      }
      EXPECT_EQ(got, expected) << text << " / " << name;
    }
  }
}

// ---------------------------------------------------------------------------
// End to end: a person's terms decide the requests every adapter builds.

TEST(DeviceRequests, TermsDecideRequestsBuiltByEveryAdapter) {
  // The terms become rules whose ids end in #term-N by position, as the matched ids below show.
  const auto rules = myterms::myterms_to_rules(parse_json(R"({
    "id": "urn:terms:alice", "subject": "person:alice", "issuer": "urn:issuer:alice",
    "terms": [
      {"effect": "allow", "action": "toggle", "target": "matter:*", "agents": "urn:fabric:home",
       "purposes": "comfort", "constraints": {"required_context": {"transport": "matter"}}},
      {"effect": "deny", "action": "toggle", "target": "matter:13:*"},
      {"effect": "allow", "action": "open", "target": "opcua:urn%3Aplant%3Aplc-1:*",
       "agents": "urn:session:op-1", "purposes": "maintenance"},
      {"effect": "allow", "action": "navigate", "target": "urn:site:dock-*", "agents": "urn:ros:nav",
       "purposes": "delivery", "constraints": {"required_context": {"namespace": "/"}}},
      {"effect": "allow", "action": "open", "target": "urn:quorvanta:fuzz:thing:1",
       "agents": ["robot-1"], "purposes": ["delivery"]},
      {"effect": "deny", "action": "open", "target": "urn:quorvanta:fuzz:thing:1",
       "constraints": {"required_context": {"risk_tier": [3, 4]}}}
    ]})"));
  // The engine trusts only this issuer, the one named in the terms.
  const PolicyEngine engine(rules, {.trusted_policy_issuers = {"urn:issuer:alice"}});

  Decision d = engine.evaluate(matter(42, 1, "OnOff"));
  // term-0 matches: the target fits matter:*, and the Matter builder stamped transport "matter".
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.matched_policy_ids, std::vector<std::string>{"urn:terms:alice#term-0"});
  // A deny term beats the allow.
  d = engine.evaluate(matter(13, 1, "OnOff"));
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, "explicit_deny");

  // The transport requirement is met only through the Matter builder: the
  // same target, action, agent and purpose over ROS 2 carry "ros2", and a
  // caller cannot forge "matter" into any builder's context.
  const auto ros_to_matter = [](std::optional<Value> ctx) {
    return ros_action_request({.node_identity = "urn:fabric:home",
                               .action_name = "toggle",
                               .physical_target = "matter:42:1:OnOff",
                               .purpose = "comfort",
                               .request_id = "urn:req:6",
                               .context = std::move(ctx)});
  };
  // The ROS 2 builder stamps "ros2", so term-0's required transport fails and no other term allows
  // the request.
  d = engine.evaluate(ros_to_matter(std::nullopt));
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, "default_deny");
  // The forged "matter" transport is refused by the ROS 2 builder and the Matter builder alike.
  EXPECT_RAISES(InvalidInput, ros_to_matter(parse_json(R"({"transport":"matter"})")),
                "reserved adapter context keys: transport");
  EXPECT_RAISES(InvalidInput, matter(42, 1, "OnOff", parse_json(R"({"transport":"matter"})")),
                "reserved adapter context keys: transport");

  // The term's target prefix is written with the same %3A escapes the adapter produces.
  d = engine.evaluate(opcua("urn:plant:plc-1", "ns=2;s=Valve"));
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.matched_policy_ids, std::vector<std::string>{"urn:terms:alice#term-2"});
  // No term names plc-2, so the request is not allowed.
  EXPECT_FALSE(engine.evaluate(opcua("urn:plant:plc-2", "ns=2;s=Valve")).allowed);

  // The default namespace "/" meets the navigate term's required context.
  d = engine.evaluate(ros());
  EXPECT_TRUE(d.allowed);
  // Any other namespace misses it.
  EXPECT_FALSE(engine.evaluate(ros(std::nullopt, "/other")).allowed);

  const Value thing = parse_json(qvtest::kWotSeed);
  const auto wot = [&](std::optional<Value> ctx) {
    return wot_action_request(thing, {.action_name = "open",
                                      .agent = "robot-1",
                                      .purpose = "delivery",
                                      .request_id = "urn:req:7",
                                      .context = std::move(ctx)});
  };
  // Without risk_tier, or with 1, which is not among 3 and 4, the deny term does not apply and the
  // allow stands.
  EXPECT_TRUE(engine.evaluate(wot(std::nullopt)).allowed);
  EXPECT_TRUE(engine.evaluate(wot(parse_json(R"({"risk_tier":1})"))).allowed);
  // risk_tier 3 is in the deny term's list, so the deny wins over the allow.
  d = engine.evaluate(wot(parse_json(R"({"risk_tier":3})")));
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, "explicit_deny");
}

}  // namespace
}  // namespace quorvanta::devices
