// Test-only: a deterministic mutator of JSON documents for the adapter
// mutation tests. Each mutation applies one to three random edits anywhere
// in the document: remove a member or element, rename a member in place,
// replace a value by one of another kind, swap in a value from elsewhere in
// the original, nest a value one level deeper or shallower, or add a
// member or element. The same seed gives the same documents.
//
// Not thread-safe: one mutator per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quorvanta/core/json.h"

namespace qvtest {

using quorvanta::Array;
using quorvanta::Object;
using quorvanta::Value;

// Every node of `v`, root first.
inline void collect_nodes(Value& v, std::vector<Value*>& out) {
  out.push_back(&v);
  if (v.is_object()) {
    for (auto& kv : v.get_object()) collect_nodes(kv.value(), out);
  } else if (v.is_array()) {
    for (auto& e : v.get_array()) collect_nodes(e, out);
  }
}

class DocumentMutator {
 public:
  // `names`: member names a rename or an addition may use; `pool`:
  // replacement values (every JSON kind, the texts the adapter gives
  // meaning to). Both must be non-empty.
  DocumentMutator(std::uint64_t seed, std::vector<std::string> names, std::vector<Value> pool)
      : rng_(seed), names_(std::move(names)), pool_(std::move(pool)) {}

  // A mutated copy of `original`; the original is never changed.
  Value mutate(const Value& original) {
    Value v = original;
    const int rounds = 1 + static_cast<int>(draw(3));
    for (int r = 0; r < rounds; ++r) mutate_once(v, original);
    return v;
  }

  // A uniform draw from 0 to n-1, from the mutator's own generator.
  std::size_t draw(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

 private:
  void mutate_once(Value& root, const Value& original) {
    std::vector<Value*> nodes;
    collect_nodes(root, nodes);
    Value& node = *nodes[draw(nodes.size())];
    switch (draw(7)) {
      case 0:  // remove a member or element
        if (node.is_object() && !node.get_object().empty()) {
          auto& o = node.get_object();
          o.erase(o.begin() + static_cast<std::ptrdiff_t>(draw(o.size())));
        } else if (node.is_array() && !node.get_array().empty()) {
          auto& a = node.get_array();
          a.erase(a.begin() + static_cast<std::ptrdiff_t>(draw(a.size())));
        }
        break;
      case 1:  // rename a member, keeping its place
        if (node.is_object() && !node.get_object().empty()) {
          const auto& o = node.get_object();
          const std::size_t at = draw(o.size());
          const std::string& name = names_[draw(names_.size())];
          Object renamed;
          std::size_t i = 0;
          for (const auto& kv : o) {
            if (i++ == at) {
              renamed[name] = kv.value();
            } else if (!renamed.contains(kv.key())) {
              renamed[kv.key()] = kv.value();
            }
          }
          node = std::move(renamed);
        }
        break;
      case 2:  // retype: a value of some other kind
        node = pool_[draw(pool_.size())];
        break;
      case 3: {  // swap in a value from elsewhere in the original
        std::vector<Value*> from;
        Value copy = original;
        collect_nodes(copy, from);
        node = *from[draw(from.size())];
        break;
      }
      case 4:  // deeper nesting
        if (draw(2) == 0) {
          node = Array{node};
        } else {
          Object o;
          o[draw(2) == 0 ? "@id" : "uid"] = node;
          node = std::move(o);
        }
        break;
      case 5:  // shallower nesting
        if (node.is_array() && !node.get_array().empty()) {
          Value first = node.get_array()[0];
          node = std::move(first);
        } else if (node.is_object() && !node.get_object().empty()) {
          Value first = node.get_object().begin()->value();
          node = std::move(first);
        }
        break;
      case 6:  // add a member or element
        if (node.is_object()) {
          node.get_object()[names_[draw(names_.size())]] = pool_[draw(pool_.size())];
        } else if (node.is_array()) {
          node.get_array().push_back(pool_[draw(pool_.size())]);
        }
        break;
    }
  }

  std::mt19937_64 rng_;
  std::vector<std::string> names_;
  std::vector<Value> pool_;
};

}  // namespace qvtest
