/*
 * Builds a Merkle tree over the members of a JSON object, then uses it to issue per-member proofs,
 * a root and redactions, and to check them. Tree sorts the members bytewise by name and hashes
 * each one as a leaf. It keeps each level's node hashes in one flat buffer and uses pad_hash for
 * nodes that cover only pads. merkle_proofs, merkle_root and merkle_redact each build a fresh Tree
 * and read its root and proofs. verify_field replays a proof upward from a leaf hash through
 * node_hash, and verify_merkle_redaction runs verify_field on every entry of a redaction.
 */
#include "quorvanta/evidence/merkle.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/document.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"

namespace quorvanta {
namespace {

// The byte template in digest_node_hash and the stride of every level buffer in Tree both depend
// on each digest text having exactly this length.
constexpr std::size_t kHashText = 71;  // "sha256:" + 64 hex digits

// digest({"field": name, "value": value}); canonical JSON sorts "field"
// before "value", so the bytes are written in that order directly.
// `name_v` and `scratch` are reused between calls to spare allocations.
std::string leaf_hash(std::string_view name, const Value& value, Value& name_v,
                      std::string& scratch) {
  // name_v is reused as a string Value, so writing it through append_canonical_json applies the
  // writer's escaping to the name.
  name_v.get_string().assign(json::string_view(name.data(), name.size()));
  // assign discards whatever the previous call left in scratch.
  scratch.assign("{\"field\":");
  append_canonical_json(scratch, name_v);
  scratch.append(",\"value\":");
  append_canonical_json(scratch, value);
  scratch.push_back('}');
  return sha256_digest_of_bytes(scratch);
}

// digest({"left": left, "right": right}) for digest-shaped children: the
// canonical bytes are exactly {"left":"<left>","right":"<right>"} (nothing
// to escape, names already in order).
std::string digest_node_hash(std::string_view left, std::string_view right) {
  // 9 bytes for {"left":", 11 for ","right":" and 2 for "}, 164 in all. Callers must pass two
  // texts of exactly kHashText characters so that the five pieces fill the array exactly.
  std::array<char, 9 + kHashText + 11 + kHashText + 2> bytes;
  char* p = bytes.data();
  const auto put = [&p](std::string_view s) { p = std::copy(s.begin(), s.end(), p); };
  put("{\"left\":\"");
  put(left);
  put("\",\"right\":\"");
  put(right);
  put("\"}");
  return sha256_digest_of_bytes(std::string_view(bytes.data(), bytes.size()));
}

// The same for any texts: the template where it applies, else the writer.
std::string node_hash(std::string_view left, std::string_view right) {
  // Proof steps handed to verify_field may carry any text, such as one with quotes or of another
  // length. Such texts go through the general writer, which escapes them; canonical JSON failures
  // throw from there.
  if (is_digest_shaped(left) && is_digest_shaped(right)) return digest_node_hash(left, right);
  Object node;
  node.reserve(2);
  node.emplace("left", json::string_view(left.data(), left.size()));
  node.emplace("right", json::string_view(right.data(), right.size()));
  return digest(Value(std::move(node)));
}

// The hash of a subtree of only pad leaves, by height (0: the pad leaf).
std::string_view pad_hash(std::size_t height) {
  // Built on the first call. Entry h is the root of a full subtree of 2^h pad leaves, for heights
  // 0 to 63.
  static const std::vector<std::string> pads = [] {
    std::vector<std::string> v;
    v.push_back(digest(Value(Object{{"pad", true}})));
    // A pad subtree of height h is two pad subtrees of height h-1 joined, so each entry pairs the
    // previous one with itself.
    for (int h = 1; h < 64; ++h) v.push_back(digest_node_hash(v.back(), v.back()));
    return v;
  }();
  return pads[height];
}

// The tree over a document, built once: the members in leaf order and,
// per level, the hashes of the nodes that cover at least one member (a
// node further right covers only pads: its hash is pad_hash(level)). Each
// level is one buffer of 71-character hash texts.
class Tree {
 public:
  explicit Tree(const Object& document) {
    members_.reserve(document.size());
    // Member keeps a view of the document's key and a pointer to its pair, so a Tree must not
    // outlive the document it was built from.
    for (const auto& m : document) members_.push_back(Member(text_view(m.key()), &m));
    // Bytewise, that is code-point order; documents already in that order
    // skip the sort. The first 16 bytes, read big-endian and zero-padded,
    // order two names whenever they differ; equal ones need the full
    // comparison (a name may hold zero bytes).
    const auto by_name = [](const Member& a, const Member& b) {
      // Example: "B" (0x42…) and "a" (0x61…) differ in head[0], so B comes first. "a" and "a\0"
      // have equal zero-padded heads, so the full comparison puts the shorter "a" first.
      if (a.head != b.head) return a.head < b.head;
      return a.name < b.name;
    };
    if (!std::is_sorted(members_.begin(), members_.end(), by_name))
      std::sort(members_.begin(), members_.end(), by_name);
    // An empty tree leaves levels_ and counts_ empty, so root() and proof() must not be called on
    // it; callers check empty() first.
    if (members_.empty()) return;
    std::string level;
    level.reserve(members_.size() * kHashText);
    Value name_v(json::string_kind);
    std::string scratch;
    // Every value is hashed here, up front, so a value canonical JSON refuses throws before any
    // caller looks up a name.
    for (const Member& m : members_)
      level.append(leaf_hash(m.name, m.pair->value(), name_v, scratch));
    counts_.push_back(members_.size());
    levels_.push_back(std::move(level));
    // Each pass halves the count, rounding up. Example: 5 leaves give levels of 5, 3, 2 and 1
    // nodes, so proofs have 3 steps.
    while (counts_.back() > 1) {
      const std::size_t height = levels_.size() - 1;
      const std::size_t below = counts_.back();
      std::string up;
      up.reserve((below + 1) / 2 * kHashText);
      // With an odd count, the last i+1 equals below, and hash() returns pad_hash(height) as that
      // node's partner.
      for (std::size_t i = 0; i < below; i += 2)
        up.append(digest_node_hash(hash(height, i), hash(height, i + 1)));
      counts_.push_back((below + 1) / 2);
      levels_.push_back(std::move(up));
    }
  }

  bool empty() const { return members_.empty(); }
  std::size_t size() const { return members_.size(); }
  const json::key_value_pair& member(std::size_t i) const { return *members_[i].pair; }
  // The top level always holds exactly one node.
  std::string_view root() const { return hash(levels_.size() - 1, 0); }

  // The hash of node i at `height`; a pad subtree beyond the members.
  std::string_view hash(std::size_t height, std::size_t i) const {
    // Example: with 3 members, hash(0, 3) is pad_hash(0); at level 1 (2 nodes), hash(1, 1) is
    // stored and hash(1, 2) would be pad_hash(1).
    if (i >= counts_[height]) return pad_hash(height);
    return std::string_view(levels_[height]).substr(i * kHashText, kHashText);
  }

  // The leaf position of `name`, or npos.
  std::size_t position(std::string_view name) const {
    // Searching by name alone is valid because head order always agrees with bytewise name order,
    // so the sorted order is the same.
    const auto it =
        std::lower_bound(members_.begin(), members_.end(), name,
                         [](const Member& m, std::string_view n) { return m.name < n; });
    if (it == members_.end() || it->name != name) return npos;
    return static_cast<std::size_t>(it - members_.begin());
  }

  Array proof(std::size_t p) const {
    Array steps;
    steps.reserve(levels_.size() - 1);
    for (std::size_t height = 0; height + 1 < levels_.size(); ++height) {
      // An even p has its sibling at p+1 on the right; an odd p has its sibling at p-1 on the
      // left. p >>= 1 then moves to the parent's index. Example with 3 members, p = 2: the first
      // step is the pad leaf on the right (left false); p becomes 1, and the second step is node 0
      // on the left (left true).
      const std::size_t sibling = p ^ 1;
      const std::string_view h = hash(height, sibling);
      Object step;
      step.reserve(2);
      step.emplace("hash", json::string_view(h.data(), h.size()));
      step.emplace("left", sibling < p);
      steps.emplace_back(std::move(step));
      p >>= 1;
    }
    return steps;
  }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  struct Member {
    Member(std::string_view n, const json::key_value_pair* p) : name(n), pair(p) {
      // Byte i goes into word i/8 at shift 8*(7 - i%8), so byte 0 is the most significant.
      // Example: "ab" gives head[0] = 0x6162000000000000 and head[1] = 0.
      for (std::size_t i = 0; i < 16; ++i) {
        // The unsigned char cast makes bytes of 0x80 and above sort after ASCII, which matches
        // bytewise order.
        const std::uint64_t byte = i < n.size() ? static_cast<unsigned char>(n[i]) : 0;
        head[i / 8] |= byte << (8 * (7 - i % 8));
      }
    }
    std::string_view name;
    const json::key_value_pair* pair;
    std::array<std::uint64_t, 2> head{};
  };
  std::vector<Member> members_;
  std::vector<std::string> levels_;
  std::vector<std::size_t> counts_;
};

}  // namespace

// Entries come out in leaf order, and the same root text is copied into every entry.
Object merkle_proofs(const Object& document) {
  const Tree tree(document);
  Object out;
  out.reserve(tree.size());
  // Returning here avoids root(), which has no level to read on an empty tree.
  if (tree.empty()) return out;
  const Value root(json::string_view(tree.root().data(), tree.root().size()));
  for (std::size_t i = 0; i < tree.size(); ++i) {
    Object entry;
    entry.reserve(3);
    entry.emplace("value", tree.member(i).value());
    entry.emplace("root", root);
    entry.emplace("proof", tree.proof(i));
    out.emplace(tree.member(i).key(), std::move(entry));
  }
  return out;
}

std::string merkle_root(const Object& document) {
  const Tree tree(document);
  if (tree.empty()) throw InvalidInput("an empty document has no Merkle root");
  return std::string(tree.root());
}

bool verify_field(std::string_view root, std::string_view field, const Value& value,
                  const Value& proof) noexcept {
  try {
    if (!proof.is_array()) return false;
    std::string scratch;
    Value name_v(json::string_kind);
    // A field or value that canonical JSON refuses throws here and ends in the catch, which
    // returns false.
    std::string current = leaf_hash(field, value, name_v, scratch);
    for (const Value& step : proof.get_array()) {
      const Object* s = step.if_object();
      if (s == nullptr) return false;
      const Value* hash = s->if_contains("hash");
      if (hash == nullptr || !hash->is_string()) return false;
      const Value* left = s->if_contains("left");
      const std::string_view sibling = text_view(hash->get_string());
      current = (left != nullptr && !is_empty_value(*left)) ? node_hash(sibling, current)
                                                            : node_hash(current, sibling);
    }
    // An exact text comparison: a root that differs in case or length never matches.
    return current == root;
  } catch (...) {
    return false;
  }
}

// The Tree is built before any name is looked up, so a canonical failure in any member wins over
// an unknown-field error. The visible names keep their order and repeats.
Object merkle_redact(const Object& document, std::span<const std::string> visible) {
  const Tree tree(document);
  Array entries;
  entries.reserve(visible.size());
  for (const std::string& name : visible) {
    const std::size_t p = tree.position(name);
    if (p == Tree::npos) throw InvalidInput("unknown field " + single_quoted(name));
    Object entry;
    entry.reserve(3);
    entry.emplace("field", tree.member(p).key());
    entry.emplace("value", tree.member(p).value());
    entry.emplace("proof", tree.proof(p));
    entries.emplace_back(std::move(entry));
  }
  // Also reached for an empty document with no names, before root() would be read from an empty
  // tree.
  if (entries.empty()) throw InvalidInput("at least one visible field is required");
  Object out;
  out.reserve(4);
  out.emplace("type", kMerkleRedactionType);
  out.emplace("schema_version", kMerkleRedactionVersion);
  out.emplace("root", json::string_view(tree.root().data(), tree.root().size()));
  out.emplace("visible", std::move(entries));
  return out;
}

namespace {
const Object& document_object(const Value& document) {
  if (!document.is_object()) throw WrongType("document must be an object");
  return document.get_object();
}
}  // namespace

Object merkle_proofs(const Value& document) { return merkle_proofs(document_object(document)); }

Object merkle_redact(const Value& document, std::span<const std::string> visible) {
  return merkle_redact(document_object(document), visible);
}

bool verify_merkle_redaction(const Value& redaction, const MerkleVerifyOptions& options) noexcept {
  try {
    const Object* r = redaction.if_object();
    if (r == nullptr || !doc::is_text_equal(find_member(*r, "type"), kMerkleRedactionType) ||
        !doc::is_text_equal(find_member(*r, "schema_version"), kMerkleRedactionVersion))
      return false;
    const Value* root = r->if_contains("root");
    const Value* visible = r->if_contains("visible");
    if (root == nullptr || !root->is_string() || visible == nullptr || !visible->is_array() ||
        visible->get_array().empty())
      return false;
    const std::string_view root_text = text_view(root->get_string());
    // The pinned root is checked before any entry is hashed.
    if (options.expected_root && root_text != *options.expected_root) return false;
    // An entry without `value` is read as null, and one without `proof` as an empty proof. Such an
    // entry verifies only when null, or a one-member tree, is what it stands for.
    static const Value kNoValue = nullptr;
    static const Value kNoProof = Array{};
    for (const Value& e : visible->get_array()) {
      const Object* entry = e.if_object();
      if (entry == nullptr) return false;
      const Value* field = entry->if_contains("field");
      if (field == nullptr || !field->is_string()) return false;
      const Value* value = entry->if_contains("value");
      const Value* proof = entry->if_contains("proof");
      // Every entry is checked against the same root_text; the first failure ends the loop with
      // false.
      if (!verify_field(root_text, text_view(field->get_string()), value ? *value : kNoValue,
                        proof ? *proof : kNoProof))
        return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace quorvanta
