// Deterministic mutation test of the IEEE 7012 terms adapter, the WoT
// action summary and request, and the Thing registry: thousands of damaged
// documents must each end in a result or in one of the system's error
// kinds, never in a crash or a foreign exception; nothing accepted invents
// a wildcard; and a failed registration leaves the registry exactly as it
// was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvanta/adapters/device_requests.h"
#include "quorvanta/adapters/myterms.h"
#include "quorvanta/adapters/thing_registry.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/testkit/mutation.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/core/testkit/things.h"

namespace quorvanta {
namespace {

// The seed terms document of the adapter fuzz harness, and a richer one.
const char* const kTermsSeeds[] = {
    R"({"id":"urn:quorvanta:fuzz:myterms:1","subject":"person:owner","issuer":"trusted",
        "target":"urn:quorvanta:fuzz:target:1",
        "terms":[{"effect":"allow","action":"open","agents":["robot-1"],"purposes":["delivery"]}]})",
    R"({"id":"urn:terms:alice","subject":"person:alice","issuer":"urn:issuer:alice",
        "profile":"urn:quorvanta:myterms:v1","version":"2025-01",
        "terms":[{"effect":"allow","action":"open","target":"urn:home:door-*","agents":["robot-1",7],
                  "purposes":"delivery","obligations":["emitActionReceipt","notifyMe"],
                  "constraints":{"max_force_newtons":40,"allowed_zones":["hall"],
                                 "requires_human_present":true,"required_context":{"zone":"hall"}}},
                 {"effect":"deny","action":"record"},
                 {"action":"train_on_data","agents":"*","target":"*"}]})",
};

// Member names handed to the terms mutator: those the adapter reads, plus "speed", the miscased
// "Subject", the empty name and an unknown "extra_1", so mutated documents mix valid, misspelled
// and foreign members.
const std::vector<std::string> kTermsNames = {"id",
                                              "subject",
                                              "issuer",
                                              "target",
                                              "terms",
                                              "profile",
                                              "version",
                                              "effect",
                                              "action",
                                              "agents",
                                              "purposes",
                                              "constraints",
                                              "obligations",
                                              "max_force_newtons",
                                              "requires_human_present",
                                              "required_context",
                                              "speed",
                                              "Subject",
                                              "",
                                              "extra_1"};

// Member names for the Thing Description mutator, with both "id" and "@id", the action names
// "open" and "close" and an unknown "extra_7" beside the usual WoT fields.
const std::vector<std::string> kWotNames = {"id",
                                            "@id",
                                            "actions",
                                            "title",
                                            "safe",
                                            "idempotent",
                                            "forms",
                                            "input",
                                            "open",
                                            "close",
                                            "securityDefinitions",
                                            "href",
                                            "",
                                            "extra_7"};

// Parses each text in order, so the pool's positions match the argument list.
std::vector<Value> pool_of(std::initializer_list<const char*> texts) {
  std::vector<Value> pool;
  for (const char* t : texts) pool.push_back(parse_json(t));
  return pool;
}

const std::vector<Value>& common_pool() {
  // A function-local static, built on the first call and shared by both mutators; it holds
  // boundary numbers such as the largest uint64, the smallest int64 and -0.0, strings that spell
  // booleans or the wildcard, and small objects whose fields have the wrong type.
  static const std::vector<Value> pool = pool_of({"null",
                                                  "true",
                                                  "false",
                                                  "0",
                                                  "1",
                                                  "-1",
                                                  "2",
                                                  "0.5",
                                                  "1.0",
                                                  "-0.0",
                                                  "18446744073709551615",
                                                  "-9223372036854775808",
                                                  R"("")",
                                                  R"(" ")",
                                                  R"("*")",
                                                  R"("open")",
                                                  R"("allow")",
                                                  R"("deny")",
                                                  R"("false")",
                                                  R"("true")",
                                                  R"("urn:quorvanta:fuzz:target:1")",
                                                  "[]",
                                                  "{}",
                                                  R"([""])",
                                                  "[null]",
                                                  "[1.5]",
                                                  R"(["*"])",
                                                  R"({"id":"x"})",
                                                  R"({"@id":""})",
                                                  R"({"requires_human_present":"true"})",
                                                  R"({"max_force_newtons":-1})",
                                                  R"({"title":"T","safe":"no"})",
                                                  R"({"open":{}})"});
  return pool;
}

// One of the system's error kinds that an adapter may raise for a bad
// document; anything else is a crash.
bool clean_kind(std::string_view kind) {
  // Only these three kinds pass; an Error of any other kind is still counted as rejected but also
  // fails the test.
  return kind == "InvalidInput" || kind == "WrongType" || kind == "MissingField";
}

// Counts both outcomes so a test can demand that the mutations produce many acceptances and many
// rejections, not nearly all of one.
struct Tally {
  int accepted = 0;
  int rejected = 0;
};

// Runs `f`; a returned value goes to `check`, a system error is counted,
// anything else fails the test.
template <typename F, typename Check>
void classify(const char* what, const Value& d, Tally& tally, F&& f, Check&& check) {
  // Holding the result in an optional lets `check` run after the try block, so an exception raised
  // by the checks themselves is never mistaken for the adapter rejecting the document.
  std::optional<decltype(f())> result;
  try {
    // emplace runs only when `f` returns; if it throws, `result` stays empty and nothing is
    // counted as accepted.
    result.emplace(f());
  } catch (const Error& e) {
    // Counted before the kind is checked, so an unexpected kind both counts as a rejection and
    // fails.
    ++tally.rejected;
    if (!clean_kind(e.kind()))
      ADD_FAILURE() << what << ": " << e.written() << "\n" << to_compact_json(d);
  } catch (const std::exception& e) {
    // Catch clauses are tried in order, so a system Error is matched by the first clause before
    // this one is reached.
    ADD_FAILURE() << what << " threw a foreign exception: " << e.what() << "\n"
                  << to_compact_json(d);
  } catch (...) {
    ADD_FAILURE() << what << " threw a non-exception\n" << to_compact_json(d);
  }
  if (result) {
    ++tally.accepted;
    check(*result);
  }
}

// Matches only an element that is exactly "*", not a pattern such as "urn:home:door-*".
bool has_star(const std::vector<std::string>& v) {
  return std::find(v.begin(), v.end(), "*") != v.end();
}

// True when `v` (a member of a term or document) spells the wildcard.
bool spells_star(const Value* v) {
  // Searches the compact JSON text for a quoted "*", so a bare string, an array element or a
  // nested value spelling the wildcard all count; "urn:home:door-*" does not, because its star is
  // preceded by '-' rather than a quote.
  return v != nullptr && to_compact_json(*v).find("\"*\"") != std::string::npos;
}

TEST(TermsAndThingsMutation, TermsDocumentsEndInRulesOrASystemError) {
  // A fixed seed keeps the mutations, and so any failure, reproducible; 2 seeds times 1500 gives
  // 3000 documents.
  qvtest::DocumentMutator mutator(7012, kTermsNames, common_pool());
  Tally tally;
  for (const char* seed_text : kTermsSeeds) {
    const Value seed = parse_json(seed_text);
    // Each unmutated seed must convert, so every rejection below comes from a mutation.
    ASSERT_NO_THROW(myterms::myterms_to_rules(seed)) << seed_text;
    for (int i = 0; i < 1500; ++i) {
      const Value d = mutator.mutate(seed);
      classify(
          "myterms_to_rules", d, tally, [&] { return myterms::myterms_to_rules(d); },
          [&](const std::vector<PolicyRule>& rules) {
            // An allow rule's wildcards are never invented: the term or
            // the document wrote them.
            const Value* listed = find_member(d, "terms");
            // An accepted document without a "terms" member must give no rules, as the seed edit
            // that removes "terms" also shows.
            if (listed == nullptr) {
              EXPECT_TRUE(rules.empty());
              return;
            }
            const Array& terms = listed->as_array();
            // Rules pair with terms by index, one rule per term, which is what lets `t` look up
            // the source term.
            ASSERT_EQ(rules.size(), terms.size());
            for (std::size_t t = 0; t < rules.size(); ++t) {
              const PolicyRule& r = rules[t];
              if (!r.is_allow()) continue;
              const Object& term = terms[t].as_object();
              // A wildcard target may come from the term itself or from the document-level target;
              // the first seed writes its target only at document level.
              if (r.target() == "*") {
                EXPECT_TRUE(spells_star(find_member(term, "target")) ||
                            spells_star(find_member(d, "target")))
                    << "invented wildcard target\n"
                    << to_compact_json(d);
              }
              // A rule's subjects come from the term's "agents", so a "*" subject must be spelled
              // there.
              if (has_star(r.subjects())) {
                EXPECT_TRUE(spells_star(find_member(term, "agents"))) << "invented wildcard agent\n"
                                                                      << to_compact_json(d);
              }
              if (has_star(r.purposes())) {
                EXPECT_TRUE(spells_star(find_member(term, "purposes")))
                    << "invented wildcard purpose\n"
                    << to_compact_json(d);
              }
            }
          });
    }
  }
  // Both thresholds guard against a mutator that barely changes documents or breaks nearly all of
  // them.
  EXPECT_GT(tally.accepted, 100);
  EXPECT_GT(tally.rejected, 100);
}

// The outcomes the adapter fuzz harness relies on for its two seeds.
TEST(TermsAndThingsMutation, SeedEditsTheFuzzHarnessReliesOn) {
  // Parses the text afresh, optionally erases one top-level member and optionally adds "extra_17",
  // whose value is a second parse of the same text.
  const auto edited = [](const char* text, const char* remove, bool add_extra) {
    Value v = parse_json(text);
    if (remove != nullptr) v.as_object().erase(remove);
    if (add_extra) v.as_object()["extra_17"] = parse_json(text);
    return v;
  };
  // As the expectations show, `written` yields "no error" or "Kind: message".
  const auto terms = [](const Value& v) {
    return qvtest::written([&] { myterms::myterms_to_rules(v); });
  };
  const auto wot = [](const Value& v) {
    return qvtest::written([&] { devices::describe_wot_actions(v); });
  };
  const char* seed = kTermsSeeds[0];
  EXPECT_EQ(terms(edited(seed, nullptr, false)), "no error");
  // The terms adapter rejects any unknown top-level member and names it.
  EXPECT_EQ(terms(edited(seed, nullptr, true)),
            "InvalidInput: unsupported terms document fields: extra_17");
  EXPECT_EQ(terms(edited(seed, "subject", false)), "MissingField: 'subject'");
  // With the document-level target removed, the allow term has none, and the adapter rejects it
  // rather than defaulting to a wildcard.
  EXPECT_EQ(terms(edited(seed, "target", false)),
            "InvalidInput: allow term target must be explicit");
  // A terms document with no "terms" member is accepted.
  EXPECT_EQ(terms(edited(seed, "terms", false)), "no error");
  EXPECT_EQ(wot(edited(qvtest::kWotSeed, nullptr, false)), "no error");
  // Unlike the terms adapter, the WoT summary accepts an unknown top-level member.
  EXPECT_EQ(wot(edited(qvtest::kWotSeed, nullptr, true)), "no error");
  EXPECT_EQ(wot(edited(qvtest::kWotSeed, "id", false)),
            "InvalidInput: WoT Thing Description requires an id");
  EXPECT_EQ(wot(edited(qvtest::kWotSeed, "actions", false)), "no error");
  // Non-object roots, including the string "*", are rejected by both adapters with WrongType.
  for (const char* scalar : {"null", R"("*")", "17"}) {
    EXPECT_EQ(terms(parse_json(scalar)), "WrongType: terms document must be a JSON object");
    EXPECT_EQ(wot(parse_json(scalar)), "WrongType: WoT Thing Description must be a JSON object");
  }
}

// A registry's whole observable state.
std::string snapshot(const things::ThingRegistry& registry) {
  // Concatenates every listed Thing's resolved dictionary, one per line, so comparing two
  // snapshots detects any added, removed or altered entry.
  std::string s;
  for (const std::string& id : registry.list_ids()) {
    s += to_compact_json(registry.resolve(id).to_dict());
    s += '\n';
  }
  return s;
}

TEST(TermsAndThingsMutation, ThingDescriptionsEndInAResultOrASystemError) {
  const char* seeds[] = {qvtest::kWotSeed, qvtest::kDoorLock, qvtest::kRobotArm, qvtest::kLamp};
  // Its own fixed seed keeps these mutations reproducible; 4 seeds times 500 gives 2000 documents.
  qvtest::DocumentMutator mutator(20261216, kWotNames, common_pool());
  Tally summaries, requests, registrations;

  // A registry holding every seed but the first, so duplicates and fresh
  // ids both occur.
  things::ThingRegistry registry;
  // Starting at index 1 leaves kWotSeed unregistered, while mutations of the other seeds may keep
  // an id that is already taken.
  for (std::size_t s = 1; s < std::size(seeds); ++s) {
    registry.register_thing(parse_json(seeds[s]),
                            {.policy_pointer = "urn:p", .authenticated = true});
  }

  for (const char* seed_text : seeds) {
    const Value seed = parse_json(seed_text);
    ASSERT_NO_THROW(devices::describe_wot_actions(seed)) << seed_text;
    for (int i = 0; i < 500; ++i) {
      const Value d = mutator.mutate(seed);
      classify(
          "describe_wot_actions", d, summaries, [&] { return devices::describe_wot_actions(d); },
          [](const Object&) {});
      // Each document is asked for three action names, so one document can give both accepted and
      // rejected requests.
      for (const char* name : {"open", "unlock", "moveTo"}) {
        classify(
            "wot_action_request", d, requests,
            [&] {
              return devices::wot_action_request(d, {.action_name = name,
                                                     .agent = "robot-1",
                                                     .purpose = "delivery",
                                                     .request_id = "urn:r"});
            },
            [&](const ActionRequest& r) {
              // Only an offered action of a Thing with a text id.
              const Object summary = devices::describe_wot_actions(d);
              // An accepted request implies the summary offers that action, and the request's
              // target is the summary's target for it.
              ASSERT_NE(find_member(summary, name), nullptr) << to_compact_json(d);
              EXPECT_EQ(r.target(), summary.at(name).at("target").as_string());
              EXPECT_EQ(r.context().at("transport"), "wot");
            });
      }

      const std::string before = snapshot(registry);
      const std::size_t count = registry.size();
      // Option 0 gives no policy pointer and no authentication, 1 a pointer but no authentication,
      // 2 a pointer with authentication.
      const std::size_t option = mutator.draw(3);
      things::RegisterThingOptions options;
      if (option >= 1) options.policy_pointer = "urn:quorvanta:policy:x";
      options.authenticated = option == 2;
      classify(
          "register_thing", d, registrations, [&] { return registry.register_thing(d, options); },
          [&](const std::string& id) {
            EXPECT_EQ(registry.size(), count + 1);
            // A registration carrying a policy pointer is accepted only when authenticated, so
            // option 1 must never succeed.
            EXPECT_TRUE(options.authenticated || !options.policy_pointer) << to_compact_json(d);
            const things::DiscoveryResolution r = registry.resolve(id);
            // The resolved Thing must expose exactly as many actions as the summary lists for the
            // same document.
            EXPECT_EQ(r.actions().size(), devices::describe_wot_actions(d).size());
            // Removing the new id must restore the earlier snapshot, so registration leaves
            // nothing behind once undone.
            registry.remove(id);
            EXPECT_EQ(snapshot(registry), before);
          });
      // Whatever happened, the registry is back to its state before.
      ASSERT_EQ(snapshot(registry), before) << to_compact_json(d);
    }
  }
  // Each of the three operations must see both outcomes more than 50 times across the 2000
  // documents.
  for (const Tally* t : {&summaries, &requests, &registrations}) {
    EXPECT_GT(t->accepted, 50);
    EXPECT_GT(t->rejected, 50);
  }
}

}  // namespace
}  // namespace quorvanta
