/*
 * Exercises the registry through its public calls with fixed instants, so expiry is tested at
 * exact microsecond edges rather than by waiting. Cases cover lifetime validation, identifier
 * format and uniqueness, refusals shared by issue and rotate, the inclusive lifetime bound, the
 * shape check before lookup, rotation confined to one pair, and repeated revocation.
 */
#include "quorvanta/evidence/rotating_identifiers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

using qvtest::written;

// A static identifier reused across tests; it contains colons, which static ids may hold, unlike
// namespaces.
constexpr std::string_view kRobot = "urn:quorvanta:agent:vexo:delivery-robot-07";
const Instant kT = Instant::from_utc(2026, 8, 14);

// Mirrors the registry's format independently: the exact prefix with the namespace, then 24
// lowercase hex digits and nothing more.
bool has_ephemeral_form(const std::string& id, std::string_view ns) {
  const std::string prefix = "urn:quorvanta:ephemeral:" + std::string(ns) + ":";
  if (id.size() != prefix.size() + 24 || !id.starts_with(prefix)) return false;
  for (char c : id.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(RotatingIdentifiers, LifetimeMustBeAPositiveInteger) {
  EXPECT_EQ(RotatingIdentifierRegistry().lifetime_seconds(), 300);
  EXPECT_EQ(RotatingIdentifierRegistry({.lifetime_seconds = 1}).lifetime_seconds(), 1);
  for (std::int64_t bad :
       {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()})
    EXPECT_RAISES(InvalidInput, RotatingIdentifierRegistry({.lifetime_seconds = bad}),
                  "lifetime_seconds must be a positive integer");
  // A lifetime too long to count in microseconds never expires, never overflows.
  RotatingIdentifierRegistry forever(
      {.lifetime_seconds = std::numeric_limits<std::int64_t>::max()});
  // With the largest lifetime and instants at the two ends of the 64-bit microsecond range, both
  // the age and the bound exceed 64 bits; the registry's 128-bit arithmetic still finds the age
  // within the lifetime.
  const std::string id = forever.issue(
      "fleet", kRobot, Instant::from_micros(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(forever.resolve(id, Instant::from_micros(std::numeric_limits<std::int64_t>::max())),
            kRobot);
  // `RotatingIdentifierRegistry({.lifetime_seconds = true})` does not compile.
  static_assert(!std::is_constructible_v<Int, bool>);
}

TEST(RotatingIdentifiers, IssueFormatsAndResolves) {
  RotatingIdentifierRegistry registry;
  const std::string a = registry.issue("fleet", kRobot, kT);
  const std::string b = registry.issue("fleet", kRobot, kT);
  EXPECT_TRUE(has_ephemeral_form(a, "fleet")) << a;
  EXPECT_TRUE(has_ephemeral_form(b, "fleet")) << b;
  EXPECT_NE(a, b);
  EXPECT_EQ(registry.resolve(a, kT), kRobot);
  EXPECT_EQ(registry.resolve(b, kT), kRobot);
  EXPECT_EQ(registry.active_count(), 2u);
  // Fresh random bytes each time: no repeats over many identifiers.
  std::set<std::string> seen;
  // 200 identifiers for the same pair must all differ; the set collapses any repeat, so its size
  // catches a collision.
  for (int i = 0; i < 200; ++i) seen.insert(registry.issue("a.b-9", "s"));
  EXPECT_EQ(seen.size(), 200u);
  // Without `now` the current time is used.
  EXPECT_EQ(registry.resolve(*seen.begin()), "s");
}

TEST(RotatingIdentifiers, IssueRefusals) {
  RotatingIdentifierRegistry registry;
  const std::string ns_e = "InvalidInput: namespace must match the Quorvanta namespace grammar";
  const std::string id_e = "InvalidInput: static_id must be a non-empty string";
  struct Case {
    std::string ns, static_id, expected;
  };
  // Namespace refusals include uppercase, underscore, 64 characters, empty, a colon and a trailing
  // newline; {"Fleet", ""} shows the namespace is checked before the static id; 63 characters is
  // the accepted length.
  const std::vector<Case> cases = {
      {"Fleet", "x", ns_e},
      {"fl_eet", "x", ns_e},
      {std::string(64, 'f'), "x", ns_e},
      {"", "x", ns_e},
      {"fleet:x", "x", ns_e},
      {"fleet\n", "x", ns_e},
      {"Fleet", "", ns_e},
      {"fleet", "", id_e},
      {"fleet", " \t", id_e},
      {std::string(63, 'f'), "x", "no error"},
  };
  for (const auto& c : cases) {
    // Each case runs through both issue and rotate, so both must share the same checks and
    // messages.
    EXPECT_EQ(written([&] { registry.issue(c.ns, c.static_id, kT); }), c.expected) << c.ns;
    EXPECT_EQ(written([&] { registry.rotate(c.ns, c.static_id, kT); }), c.expected) << c.ns;
  }
  EXPECT_EQ(registry.active_count(), 1u);  // the accepted namespace: issued, then rotated
}

TEST(RotatingIdentifiers, LifetimeEdges) {
  RotatingIdentifierRegistry registry({.lifetime_seconds = 300});
  const std::string id = registry.issue("fleet", kRobot, kT);
  EXPECT_EQ(registry.resolve(id, kT.plus_micros(300'000'000)), kRobot);     // exactly the lifetime
  // A negative age of an hour never exceeds the bound, and resolving changes no state, so later
  // calls still measure age from kT.
  EXPECT_EQ(registry.resolve(id, kT.plus_micros(-3'600'000'000)), kRobot);  // before its creation
  const std::string other = registry.issue("fleet", kRobot, kT);
  EXPECT_EQ(registry.active_count(), 2u);
  // Expired entries still count until something removes them.
  EXPECT_EQ(registry.active_count(), 2u);
  // One microsecond past the lifetime expires the entry and removes it in the same call, dropping
  // the count from 2 to 1.
  EXPECT_EQ(written([&] { registry.resolve(id, kT.plus_micros(300'000'001)); }),
            "InvalidInput: ephemeral identifier '" + id + "' has expired");
  EXPECT_EQ(registry.active_count(), 1u);
  // Once removed, the same identifier reports not active rather than expired, even at an instant
  // within its lifetime.
  EXPECT_EQ(written([&] { registry.resolve(id, kT); }),
            "InvalidInput: ephemeral identifier '" + id + "' is not active");
  EXPECT_EQ(registry.resolve(other, kT.plus_micros(300'000'000)), kRobot);

  RotatingIdentifierRegistry short_lived({.lifetime_seconds = 1});
  const std::string s = short_lived.issue("fleet", "x", kT);
  // With a 1 s lifetime the bound is 1000000 µs: equal resolves, one more expires.
  EXPECT_EQ(short_lived.resolve(s, kT.plus_micros(1'000'000)), "x");
  EXPECT_EQ(written([&] { short_lived.resolve(s, kT.plus_micros(1'000'001)); }),
            "InvalidInput: ephemeral identifier '" + s + "' has expired");
}

TEST(RotatingIdentifiers, ResolveChecksTheFormFirst) {
  RotatingIdentifierRegistry registry;
  const std::string id = registry.issue("fleet", kRobot, kT);
  const std::string hex = id.substr(id.size() - 24);
  const auto invalid = [](const std::string& v) {
    return "InvalidInput: '" + v + "' is not a valid ephemeral identifier";
  };
  // Each differs from a valid identifier in one way: 23 or 25 digits, uppercase digits, uppercase
  // namespace, empty namespace, wrong prefix, or empty text.
  const std::vector<std::string> malformed = {
      "urn:quorvanta:ephemeral:fleet:" + hex.substr(1),
      "urn:quorvanta:ephemeral:fleet:" + hex + "0",
      "urn:quorvanta:ephemeral:fleet:" + std::string(24, 'A'),
      "urn:quorvanta:ephemeral:Fleet:" + hex,
      "urn:quorvanta:ephemeral::" + hex,
      "urn:quorvanta:agent:fleet:" + hex,
      "",
  };
  for (const auto& v : malformed) EXPECT_EQ(written([&] { registry.resolve(v, kT); }), invalid(v));
  // Quote and control characters are escaped inside the quotes.
  EXPECT_EQ(written([&] { registry.resolve(id + "\n", kT); }),
            "InvalidInput: '" + id + "\\n' is not a valid ephemeral identifier");
  EXPECT_EQ(written([&] { registry.resolve("it's", kT); }),
            "InvalidInput: 'it\\'s' is not a valid ephemeral identifier");
  const std::string unknown = "urn:quorvanta:ephemeral:fleet:" + std::string(24, '0');
  EXPECT_EQ(written([&] { registry.resolve(unknown, kT); }),
            "InvalidInput: ephemeral identifier '" + unknown + "' is not active");
  EXPECT_EQ(registry.active_count(), 1u);
}

TEST(RotatingIdentifiers, RotateWithdrawsOnlyItsPair) {
  RotatingIdentifierRegistry registry({.lifetime_seconds = 10});
  const std::string a = registry.issue("fleet", kRobot, kT);
  // Created 60 s before kT with a 10 s lifetime, so it is already past its lifetime when rotate
  // runs, yet still held.
  const std::string b =
      registry.issue("fleet", kRobot, kT.plus_micros(-60'000'000));  // already expired
  const std::string elsewhere = registry.issue("depot", kRobot, kT);
  const std::string neighbour = registry.issue("fleet", "urn:quorvanta:agent:vexo:other", kT);
  EXPECT_EQ(registry.active_count(), 4u);

  // Rotation withdraws a and b, expired or not, and adds c: four entries become three.
  const std::string c = registry.rotate("fleet", kRobot, kT);
  EXPECT_TRUE(has_ephemeral_form(c, "fleet"));
  EXPECT_EQ(registry.active_count(), 3u);
  for (const std::string& gone : {a, b})
    EXPECT_EQ(written([&] { registry.resolve(gone, kT); }),
              "InvalidInput: ephemeral identifier '" + gone + "' is not active");
  EXPECT_EQ(registry.resolve(c, kT), kRobot);
  // The same static id in another namespace and another static id in the same namespace both
  // survive, since the index key is the full pair.
  EXPECT_EQ(registry.resolve(elsewhere, kT), kRobot);
  EXPECT_EQ(registry.resolve(neighbour, kT), "urn:quorvanta:agent:vexo:other");

  // Rotating a pair with nothing active just issues.
  const std::string d = registry.rotate("new", "s", kT);
  EXPECT_EQ(registry.resolve(d, kT), "s");
  EXPECT_EQ(registry.active_count(), 4u);
  // The index follows revocations and expiries: rotating afterwards is exact.
  registry.revoke(c);
  // Revoking c, the pair's only identifier, dropped its index set, so rotation finds nothing to
  // withdraw and just adds e.
  const std::string e = registry.rotate("fleet", kRobot, kT);
  EXPECT_EQ(registry.active_count(), 4u);
  EXPECT_EQ(registry.resolve(e, kT), kRobot);
}

TEST(RotatingIdentifiers, RevokeTwice) {
  RotatingIdentifierRegistry registry;
  const std::string id = registry.issue("fleet", kRobot, kT);
  registry.revoke(id);
  EXPECT_EQ(registry.active_count(), 0u);
  // A second revoke finds no entry and throws the not-active error without changing anything.
  EXPECT_EQ(written([&] { registry.revoke(id); }),
            "InvalidInput: ephemeral identifier '" + id + "' is not active");
  // No format check: any text is simply not active.
  EXPECT_EQ(written([&] { registry.revoke("x'y"); }),
            "InvalidInput: ephemeral identifier 'x\\'y' is not active");
}

}  // namespace
}  // namespace quorvanta
