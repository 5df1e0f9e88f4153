/*
 * Checks the Merkle functions against a plain reference implementation, pinned digests and
 * hand-built proofs. ref_leaf, ref_node and ref_root rebuild the tree with the general canonical
 * writer over explicit objects, padding to a power of two, so each fast path in the library is
 * compared with straightforward code. The named tests cover known roots and name order, tree
 * shapes and sizes, how `left` is read, malformed proofs and redactions, sibling texts that are
 * not digests, and pinned roots. A seeded test draws random documents, checks that every proof
 * verifies, and checks that single mutations of a proof fail.
 */
#include "quorvanta/evidence/merkle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

using qvtest::member_names;
using qvtest::written;

// The tree computed the plain way, with the general canonical writer for
// every node: the reference the fast paths must agree with.
std::string ref_leaf(std::string_view field, const Value& value) {
  // The leaf is built as a real two-member object, so the writer itself orders and escapes it.
  return digest(
      Value(Object{{"field", json::string_view(field.data(), field.size())}, {"value", value}}));
}
// An inner node hashed through the general writer, whatever the texts look like.
std::string ref_node(const std::string& l, const std::string& r) {
  return digest(Value(Object{{"left", l}, {"right", r}}));
}
// Rebuilds the whole tree level by level, padding the leaf level to a power of two, which the
// library avoids storing.
std::string ref_root(const Object& doc) {
  std::vector<std::string> keys = member_names(doc);
  // Sorting std::string compares bytes, which gives the same code-point order the library uses.
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> level;
  for (const auto& k : keys) level.push_back(ref_leaf(k, doc.at(k)));
  // Example: 5 leaves give width 8, so three pad leaves are appended.
  std::size_t width = 1;
  while (width < level.size()) width *= 2;
  level.resize(width, digest(Value(Object{{"pad", true}})));
  // The width is a power of two, so i+1 is always in range and every level halves cleanly until
  // one node is left.
  while (level.size() > 1) {
    std::vector<std::string> up;
    for (std::size_t i = 0; i < level.size(); i += 2)
      up.push_back(ref_node(level[i], level[i + 1]));
    level = up;
  }
  return level[0];
}

const std::string kPad = "sha256:3b27d4a28f8a21d2a5ecada062a5ec16e3a0810351aae65019005fc8624f62bf";

// Pinned roots catch any change to the leaf, node or pad bytes or to the member order, not just
// disagreement with the reference.
TEST(Merkle, KnownRoots) {
  const Value sorted = parse_json(R"({"a":1,"B":2,"\uff61":3,"\ud83d\ude00":4})");
  const Object proofs = merkle_proofs(sorted.as_object());
  // Code-point order: B, a, U+FF61, U+1F600 (UTF-16 order would put U+1F600 before U+FF61).
  EXPECT_EQ(member_names(proofs),
            (std::vector<std::string>{"B", "a", "\xef\xbd\xa1", "\xf0\x9f\x98\x80"}));
  // All four members share this one root, and merkle_root returns the same text.
  const Value root = "sha256:68bcf099987d89fd2c93929cc39724dad47e8299c80cae079e5a842ceac65a83";
  for (const auto& m : proofs) EXPECT_EQ(m.value().at("root"), root);
  EXPECT_EQ(merkle_root(sorted.as_object()), root.as_string());

  // Three members make a four-leaf tree whose last leaf is a pad.
  const Value three = parse_json(R"({"x":true,"y":null,"z":"\u00e9"})");
  const Object p3 = merkle_proofs(three.as_object());
  EXPECT_EQ(p3.at("x").at("root"),
            "sha256:4b3d9de6e53c8f105e8240d2cbe8bb9cb68d83ca27f0728e9108701b1d36fab5");
  EXPECT_EQ(digest(Value(Object{{"pad", true}})), kPad);
  const Array& z = p3.at("z").at("proof").as_array();
  // ceil(log2 3) = 2 steps for every member.
  ASSERT_EQ(z.size(), 2u);
  // z sits at leaf 2, so its first sibling is the pad leaf at 3, on the right.
  EXPECT_EQ(z[0], (Object{{"hash", kPad}, {"left", false}}));
  // Step members come out as hash, then left; entries as value, root, proof, in the order the
  // library inserts them.
  EXPECT_EQ(member_names(z[0].as_object()), (std::vector<std::string>{"hash", "left"}));
  EXPECT_EQ(member_names(p3.at("z").as_object()),
            (std::vector<std::string>{"value", "root", "proof"}));
  for (const auto& m : p3) EXPECT_EQ(m.value().at("proof").as_array().size(), 2u);
  // x is a left child: its sibling y stands on the right, then the right half.
  EXPECT_EQ(p3.at("x").at("proof").as_array()[0].at("left"), false);
  EXPECT_EQ(p3.at("y").at("proof").as_array()[0].at("left"), true);
  EXPECT_EQ(p3.at("z").at("proof").as_array()[1].at("left"), true);
}

TEST(Merkle, TreeShapes) {
  // An empty document gives an empty result rather than an error, unlike merkle_root.
  EXPECT_EQ(merkle_proofs(Object{}), Object{});
  EXPECT_EQ(merkle_proofs(Value(Object{{"a", 1}})), merkle_proofs(Object{{"a", 1}}));
  // The type and message of the thrown error are compared as text.
  EXPECT_EQ(written([] { merkle_proofs(Value(Array{})); }),
            "WrongType: document must be an object");
  EXPECT_EQ(written([] { merkle_redact(Value("doc"), std::vector<std::string>{"a"}); }),
            "WrongType: document must be an object");
  EXPECT_THROW(merkle_root(Object{}), InvalidInput);

  // With one member, the leaf is the root and the proof is empty.
  const Object one = {{"only", Array{1, "x"}}};
  const Object p1 = merkle_proofs(one);
  EXPECT_EQ(p1.at("only").at("root"), Value(ref_leaf("only", one.at("only"))));
  EXPECT_EQ(p1.at("only").at("proof"), Array{});
  // An empty proof verifies when the root is the leaf hash itself.
  EXPECT_TRUE(verify_field(ref_leaf("only", one.at("only")), "only", one.at("only"), Array{}));

  // Member order in the document does not matter: sorted or not, one tree.
  const Object in_order = {{"B", 1}, {"a", 2}, {"\xc3\xa9", 3}};
  const Object reversed = {{"\xc3\xa9", 3}, {"a", 2}, {"B", 1}};
  EXPECT_EQ(merkle_proofs(in_order), merkle_proofs(reversed));
  EXPECT_EQ(merkle_root(in_order), ref_root(reversed));

  // Names that share long heads, or differ only by zero bytes or length.
  Object tricky;
  // These names stress the 16-byte head. "a", "a\0" and "a\0b" have equal heads. The 16-x names
  // fill the head, so they differ only past it. The 15-x names differ at the head's last byte. The
  // empty name pads to all zeros.
  for (const std::string& name :
       {std::string("a"), std::string("a\0", 2), std::string("a\0b", 3), std::string(""),
        std::string(16, 'x'), std::string(16, 'x') + "a",
        std::string(16, 'x') + std::string("\0", 1), std::string(15, 'x') + "\xf0\x9f\x98\x80",
        std::string(15, 'x') + "\xef\xbd\xa1"})
    tricky[json::string_view(name.data(), name.size())] = name.size();
  std::vector<std::string> expected = member_names(tricky);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(member_names(merkle_proofs(tricky)), expected);
  EXPECT_EQ(merkle_root(tricky), ref_root(tricky));

  // Sizes around powers of two. 9 members give 4 steps and 17 give 5, most of them over pad
  // subtrees.
  for (int n : {2, 3, 4, 5, 8, 9, 17}) {
    Object doc;
    for (int i = 0; i < n; ++i) doc["m" + std::to_string(i)] = i;
    const Object proofs = merkle_proofs(doc);
    std::size_t steps = 0;
    while ((std::size_t{1} << steps) < static_cast<std::size_t>(n)) ++steps;
    for (const auto& m : proofs) {
      EXPECT_EQ(m.value().at("proof").as_array().size(), steps) << n;
      EXPECT_EQ(m.value().at("root"), Value(ref_root(doc))) << n;
      EXPECT_EQ(m.value().at("value"), doc.at(m.key()));
      EXPECT_TRUE(
          verify_field(ref_root(doc), m.key(), m.value().at("value"), m.value().at("proof")));
    }
  }
}

// With two members, one step decides the whole proof, so each `left` value is tested on its own.
TEST(Merkle, LeftCountsAsTrueExactlyWhenNonEmpty) {
  // Two members: a's sibling b stands on the right, b's sibling a on the left.
  const Object doc = {{"a", 1}, {"b", 2}};
  const Object proofs = merkle_proofs(doc);
  const std::string root = proofs.at("a").at("root").as_string().c_str();
  const Value a_hash = proofs.at("b").at("proof").as_array()[0].at("hash");
  const Value b_hash = proofs.at("a").at("proof").as_array()[0].at("hash");
  struct Case {
    Value left;
    bool counts_true;
  };
  // Truthy and empty values of every JSON type, including -0.0, a one-element array and an object
  // whose only member is null.
  const std::vector<Case> cases = {
      {true, true},   {1, true},        {-1, true},       {0.5, true},
      {"x", true},    {" ", true},      {Array{0}, true}, {Object{{"k", nullptr}}, true},
      {false, false}, {nullptr, false}, {0, false},       {0.0, false},
      {-0.0, false},  {"", false},      {Array{}, false}, {Object{}, false},
  };
  for (const auto& c : cases) {
    // b's proof with `left` replaced: verifies exactly when it counts as true.
    const Array b_proof = {Object{{"hash", a_hash}, {"left", c.left}}};
    // b is the right child, so its proof verifies only when `left` is read as true.
    EXPECT_EQ(verify_field(root, "b", 2, b_proof), c.counts_true) << json::serialize(c.left);
    // a's proof with `left` replaced: verifies exactly when it counts as false.
    const Array a_proof = {Object{{"hash", b_hash}, {"left", c.left}}};
    // a is the left child, so its proof verifies only when `left` is read as false.
    EXPECT_EQ(verify_field(root, "a", 1, a_proof), !c.counts_true) << json::serialize(c.left);
  }
  // An absent `left` counts as false.
  EXPECT_TRUE(verify_field(root, "a", 1, Array{Object{{"hash", b_hash}}}));
  EXPECT_FALSE(verify_field(root, "b", 2, Array{Object{{"hash", a_hash}}}));
}

// Each call changes one thing relative to the good proof and expects false rather than an
// exception.
TEST(Merkle, VerifyFieldRefusesMalformedProofs) {
  const Object doc = {{"a", 1}, {"b", 2}};
  const Object proofs = merkle_proofs(doc);
  const std::string root = proofs.at("a").at("root").as_string().c_str();
  const Value good = proofs.at("a").at("proof");
  ASSERT_TRUE(verify_field(root, "a", 1, good));
  // A proof that is an object, a text or null is not an array.
  EXPECT_FALSE(verify_field(root, "a", 1, Value(Object{})));
  EXPECT_FALSE(verify_field(root, "a", 1, Value("proof")));
  EXPECT_FALSE(verify_field(root, "a", 1, Value(nullptr)));
  // A step that is not an object, has no hash, or has a numeric hash.
  EXPECT_FALSE(verify_field(root, "a", 1, Array{"step"}));
  EXPECT_FALSE(verify_field(root, "a", 1, Array{Object{{"left", false}}}));
  EXPECT_FALSE(verify_field(root, "a", 1, Array{Object{{"hash", 1}, {"left", false}}}));
  // A value that cannot be written as canonical JSON.
  EXPECT_FALSE(verify_field(root, "a", std::numeric_limits<double>::infinity(), good));
  EXPECT_FALSE(verify_field(root, "a", std::uint64_t{18446744073709551615ull}, good));
  EXPECT_FALSE(verify_field(root, "\xff", 1, good));  // not UTF-8: canonical JSON refuses it
  // A changed value or a changed case in the field gives another leaf.
  EXPECT_FALSE(verify_field(root, "a", 2, good));
  EXPECT_FALSE(verify_field(root, "A", 1, good));
  // The root cut to 70 characters can never equal the 71-character result.
  EXPECT_FALSE(verify_field(root.substr(0, 70), "a", 1, good));
  // 1.0 is canonically 1, so it still verifies.
  EXPECT_TRUE(verify_field(root, "a", 1.0, good));
  // true and 1 write differently, so their leaves differ.
  EXPECT_FALSE(verify_field(root, "a", true, good));
}

// These sibling texts cannot use the fixed template, so verify_field must take node_hash's general
// path, and its result must match ref_node.
TEST(Merkle, SiblingTextsThatAreNotDigestsTakeTheGeneralWriter) {
  const Value value = "v";
  // A quote and a backslash that need escaping, U+2028, an empty text, uppercase hex, and 63 hex
  // digits that are one short of a digest.
  const std::vector<std::string> siblings = {
      "quote \" here",       "back\\slash",
      "line\xe2\x80\xa8sep", "",
      "sha256:ABC",          "sha256:" + std::string(63, 'a')};
  for (const std::string& sibling : siblings) {
    const std::string leaf = ref_leaf("f", value);
    const std::string as_right = ref_node(leaf, sibling);
    const std::string as_left = ref_node(sibling, leaf);
    EXPECT_TRUE(
        verify_field(as_right, "f", value, Array{Object{{"hash", sibling}, {"left", false}}}))
        << sibling;
    EXPECT_TRUE(verify_field(as_left, "f", value, Array{Object{{"hash", sibling}, {"left", true}}}))
        << sibling;
    // With an asymmetric sibling, swapping sides changes the node hash, so the wrong `left` fails.
    EXPECT_FALSE(
        verify_field(as_left, "f", value, Array{Object{{"hash", sibling}, {"left", false}}}))
        << sibling;
  }
  // A sibling that is not valid UTF-8 cannot be written: false, not an error.
  EXPECT_FALSE(verify_field("x", "f", value, Array{Object{{"hash", "\xc3"}, {"left", false}}}));
}

TEST(Merkle, RedactRevealsInTheOrderAskedAndKeepsRepeats) {
  const Object doc = {{"name", "door-7"}, {"pin", 1234}, {"zone", Object{{"floor", 2}}}};
  // Out of leaf order and with zone repeated, to show both are kept.
  const std::vector<std::string> visible = {"zone", "name", "zone"};
  const Object r = merkle_redact(doc, visible);
  EXPECT_EQ(member_names(r),
            (std::vector<std::string>{"type", "schema_version", "root", "visible"}));
  EXPECT_EQ(r.at("type"), "quorvanta:MerkleRedaction");
  EXPECT_EQ(r.at("schema_version"), "0.1");
  EXPECT_EQ(r.at("root"), Value(ref_root(doc)));
  const Array& entries = r.at("visible").as_array();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(member_names(entries[0].as_object()),
            (std::vector<std::string>{"field", "value", "proof"}));
  EXPECT_EQ(entries[0].at("field"), "zone");
  EXPECT_EQ(entries[1].at("field"), "name");
  // A repeated name yields an identical entry.
  EXPECT_EQ(entries[2], entries[0]);
  const Object proofs = merkle_proofs(doc);
  // A redaction's proof for a member equals merkle_proofs' proof for it.
  EXPECT_EQ(entries[1].at("proof"), proofs.at("name").at("proof"));
  EXPECT_EQ(entries[1].at("value"), "door-7");
  EXPECT_TRUE(verify_merkle_redaction(Value(r)));
  // Verifies against its own root and against the reference root pinned through the options.
  EXPECT_TRUE(verify_merkle_redaction(Value(r), {.expected_root = ref_root(doc)}));

  // The lookup stops at "it's". The message shows the name single-quoted, with its apostrophe
  // backslash-escaped.
  EXPECT_EQ(written([&] {
              merkle_redact(doc, std::vector<std::string>{"name", "it's"});
            }),
            "InvalidInput: unknown field 'it\\'s'");
  // Lookup is case-sensitive: "Name" is not "name".
  EXPECT_EQ(written([&] { merkle_redact(doc, std::vector<std::string>{"Name"}); }),
            "InvalidInput: unknown field 'Name'");
  EXPECT_EQ(written([&] { merkle_redact(doc, std::vector<std::string>{}); }),
            "InvalidInput: at least one visible field is required");
  // An empty document with no names gets the missing-names error, not an unknown-field one.
  EXPECT_EQ(written([&] { merkle_redact(Object{}, std::vector<std::string>{}); }),
            "InvalidInput: at least one visible field is required");
  // Canonical-JSON failures come first.
  const Object bad = {{"a", std::numeric_limits<double>::quiet_NaN()}, {"b", 1}};
  // The NaN in a fails while the tree is built, before the unknown name zz is looked up, so both
  // errors read the same.
  EXPECT_EQ(written([&] { merkle_redact(bad, std::vector<std::string>{"zz"}); }),
            written([] { canonical_json(Value(std::numeric_limits<double>::quiet_NaN())); }));
}

TEST(Merkle, MalformedRedactionsAreFalse) {
  const Object doc = {{"a", 1}, {"b", nullptr}, {"c", Array{}}};
  const Value r = Value(merkle_redact(doc, std::vector<std::string>{"a", "b"}));
  // The untouched redaction verifies, so each false below comes from its single change.
  ASSERT_TRUE(verify_merkle_redaction(r));
  using Change = std::function<void(Object&)>;
  // Each case changes one part: the header, the root, the shape of visible, or the first entry's
  // field, value or proof.
  const std::vector<std::pair<std::string, Change>> cases = {
      {"type", [](Object& o) { o["type"] = "quorvanta:Redaction"; }},
      {"version", [](Object& o) { o["schema_version"] = "0.2"; }},
      {"root absent", [](Object& o) { o.erase("root"); }},
      {"root not text", [](Object& o) { o["root"] = 1; }},
      {"another root", [](Object& o) { o["root"] = "sha256:" + std::string(64, '0'); }},
      {"visible empty", [](Object& o) { o["visible"] = Array{}; }},
      {"visible absent", [](Object& o) { o.erase("visible"); }},
      {"visible object", [](Object& o) { o["visible"] = Object{}; }},
      {"entry not object", [](Object& o) { o["visible"].as_array().push_back("a"); }},
      {"field a number", [](Object& o) { o["visible"].as_array()[0].as_object()["field"] = 1; }},
      {"field absent", [](Object& o) { o["visible"].as_array()[0].as_object().erase("field"); }},
      {"value changed", [](Object& o) { o["visible"].as_array()[0].as_object()["value"] = 2; }},
      {"proof not array",
       [](Object& o) { o["visible"].as_array()[0].as_object()["proof"] = Object{}; }},
      {"proof absent", [](Object& o) { o["visible"].as_array()[0].as_object().erase("proof"); }},
  };
  for (const auto& [what, change] : cases) {
    // Each case works on a fresh copy of the good redaction.
    Value changed = r;
    change(changed.as_object());
    EXPECT_FALSE(verify_merkle_redaction(changed)) << what;
  }
  // A redaction that is not an object.
  EXPECT_FALSE(verify_merkle_redaction(Value(Array{})));
  // b holds null: an entry without `value` reads it as null.
  Value no_value = r;
  no_value.as_object()["visible"].as_array()[1].as_object().erase("value");
  EXPECT_TRUE(verify_merkle_redaction(no_value));
  // A one-member document: an entry without `proof` reads an empty proof.
  Value single = Value(merkle_redact(Object{{"k", "v"}}, std::vector<std::string>{"k"}));
  single.as_object()["visible"].as_array()[0].as_object().erase("proof");
  EXPECT_TRUE(verify_merkle_redaction(single));
}

TEST(Merkle, PinnedRootRefusesMadeUpDocuments) {
  const Object real = {{"pin", 1234}, {"owner", "vexo"}};
  const Object made_up = {{"pin", 9999}, {"owner", "vexo"}};
  // The pinned root comes from the real document; the forged redaction carries a root of its own.
  const std::string pinned = merkle_root(real);
  const Value forged = Value(merkle_redact(made_up, std::vector<std::string>{"pin"}));
  EXPECT_TRUE(verify_merkle_redaction(forged));  // consistent with its own root only
  EXPECT_FALSE(verify_merkle_redaction(forged, {.expected_root = pinned}));
  EXPECT_TRUE(verify_merkle_redaction(Value(merkle_redact(real, std::vector<std::string>{"pin"})),
                                      {.expected_root = pinned}));
}

// ---- Seeded property and mutation test ----

std::string random_name(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {"a",
                                                  "B",
                                                  "z",
                                                  "0",
                                                  "_",
                                                  " ",
                                                  "\"",
                                                  "\\",
                                                  "\t",
                                                  "\n",
                                                  "\x01",
                                                  "\x1f",
                                                  "\x7f",
                                                  "\xc3\xa9",
                                                  "\xe2\x80\xa8",
                                                  "\xef\xbd\xa1",
                                                  "\xef\xbf\xbf",
                                                  "\xf0\x9f\x98\x80",
                                                  "\xf4\x8f\xbf\xbf"};
  std::string s;
  // Zero to five pieces, so the empty name can appear.
  const int n = std::uniform_int_distribution<int>(0, 5)(rng);
  for (int i = 0; i < n; ++i)
    s += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
  return s;
}

Value random_value(std::mt19937& rng, int depth) {
  // Beyond depth 2 only scalars (cases 0 to 5) are drawn, which bounds nesting. Shallower draws
  // can also give an array (6) or an object (7).
  switch (std::uniform_int_distribution<int>(0, depth > 2 ? 5 : 7)(rng)) {
    case 0:
      return nullptr;
    case 1:
      return std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    case 2:
      return std::uniform_int_distribution<std::int64_t>(-1000, 1000)(rng);
    case 3:
      return std::uniform_real_distribution<double>(-10, 10)(rng);
    case 4:
      return Value(random_name(rng));
    case 5:
      // Zero gets its own draw besides the random integers of case 2.
      return 0;
    case 6: {
      Array a;
      const int n = std::uniform_int_distribution<int>(0, 3)(rng);
      for (int i = 0; i < n; ++i) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      Object o;
      const int n = std::uniform_int_distribution<int>(0, 3)(rng);
      for (int i = 0; i < n; ++i) o[random_name(rng)] = random_value(rng, depth + 1);
      return o;
    }
  }
}

TEST(Merkle, SeededPropertyAndMutations) {
  // A fixed seed makes every run draw the same documents and mutations.
  std::mt19937 rng(20261215);
  // The edges of the size range, then sizes drawn from it.
  std::vector<int> sizes = {1, 2, 3, 64, 65, 70};
  for (int i = 0; i < 10; ++i) sizes.push_back(std::uniform_int_distribution<int>(1, 70)(rng));
  for (int round = 0; round < static_cast<int>(sizes.size()); ++round) {
    const int target = sizes[static_cast<std::size_t>(round)];
    Object doc;
    while (static_cast<int>(doc.size()) < target)
      doc[random_name(rng) + std::to_string(doc.size())] = random_value(rng, 0);
    const Object proofs = merkle_proofs(doc);
    ASSERT_EQ(proofs.size(), doc.size());
    const std::string root = ref_root(doc);
    // A root from an unrelated one-member document, which no proof here should reach.
    const std::string other_root = ref_root(Object{{"other", round}});
    std::vector<std::string> keys = member_names(proofs);
    // merkle_proofs returns names in bytewise order, which std::is_sorted on std::string checks.
    ASSERT_TRUE(std::is_sorted(keys.begin(), keys.end()));

    for (std::size_t k = 0; k < keys.size(); ++k) {
      const std::string& field = keys[k];
      const Value& value = proofs.at(field).at("value");
      const Array& proof = proofs.at(field).at("proof").as_array();
      ASSERT_EQ(proofs.at(field).at("root"), Value(root));
      ASSERT_TRUE(verify_field(root, field, value, proof)) << round << " " << field;
      EXPECT_FALSE(verify_field(other_root, field, value, proof));
      // Changing the field text or wrapping the value in an array gives a different leaf.
      EXPECT_FALSE(verify_field(root, field + "x", value, proof));
      EXPECT_FALSE(verify_field(root, field, Array{value}, proof));
      if (keys.size() > 1) {
        // The next name, wrapping to the first: another member's proof must not fit this leaf.
        const std::string& neighbour = keys[(k + 1) % keys.size()];
        EXPECT_FALSE(verify_field(root, field, value, proofs.at(neighbour).at("proof")));
      }
      // A one-member document has an empty proof and nothing to mutate.
      if (proof.empty()) continue;
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, proof.size() - 1)(rng);
      {  // one hash character changed
        Array m = proof;
        json::string& h = m[at].as_object()["hash"].as_string();
        // Positions 7 to 70 are the characters after the 7-character "sha256:" prefix. Writing '1'
        // over '0', and '0' over anything else, always changes the character.
        const std::size_t c = std::uniform_int_distribution<std::size_t>(7, 70)(rng);
        h[c] = h[c] == '0' ? '1' : '0';
        EXPECT_FALSE(verify_field(root, field, value, m));
      }
      {  // one `left` flipped
        Array m = proof;
        // Generated proofs hold `left` as a boolean, so as_bool reads it directly.
        bool& left = m[at].as_object()["left"].as_bool();
        left = !left;
        EXPECT_FALSE(verify_field(root, field, value, m));
      }
      {  // a step dropped
        Array m = proof;
        // Dropping a step makes the proof one level short.
        m.erase(m.begin() + static_cast<std::ptrdiff_t>(at));
        EXPECT_FALSE(verify_field(root, field, value, m));
      }
      {  // a step added
        Array m = proof;
        // Duplicating a step adds an extra level.
        m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), proof[at]);
        EXPECT_FALSE(verify_field(root, field, value, m));
      }
      if (proof.size() > 1) {  // a step moved
        Array m = proof;
        // The rotation moves the first step to the end. The comparison skips a rotation that
        // leaves the proof unchanged, which then would still verify.
        std::rotate(m.begin(), m.begin() + 1, m.end());
        if (m != proof) {
          EXPECT_FALSE(verify_field(root, field, value, m));
        }
      }
    }
    // A redaction of a few members verifies, also against the pinned root.
    std::vector<std::string> shown = {keys[0], keys[keys.size() / 2], keys[0]};
    const Value r = Value(merkle_redact(doc, shown));
    EXPECT_TRUE(verify_merkle_redaction(r, {.expected_root = root}));
    // The same redaction fails against a root it was not built for.
    EXPECT_FALSE(verify_merkle_redaction(r, {.expected_root = other_root}));
  }
}

}  // namespace
}  // namespace quorvanta
