// Names held as a tree of their components: each node is one component
// under the node of its folder, its text kept once, so that the names of a
// folder of a million files, or one name under a hundred thousand folders,
// cost by their own length and never by their folders' paths again for
// each name.
//
// A node is looked up by a hash of its whole name, which the caller chains
// over the components (NameHashOn) so that a deep name is hashed in one pass
// over it, and is confirmed by its folder's node and by the caller's own
// comparison of its text. A hash is only where the search starts: two names
// of one hash are two nodes, and a hash met costs a comparison of one
// component, never a name taken for another.
//
// Nodes are never removed. A few bits of flags go with each, the caller's
// to give meaning to.
#pragma once

#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/types.h"
#include "core/files/hash_slots.h"

namespace mkav {

class NameTree {
 public:
  using Node = u32;
  static constexpr Node kRoot = 0;  // the empty name: the folder itself
  static constexpr Node kNone = 0xFFFFFFFF;

  NameTree() { items_.push_back({0, 0, kNone}), flags_.push_back(0); }

  // Room for `nodes` nodes in all without growing the index.
  void Reserve(std::size_t nodes) {
    index_.Reserve(nodes);
    items_.reserve(nodes);
    flags_.reserve(nodes);
  }

  // The node under `parent` whose name hashes to `hash` and for which
  // `same(node)` holds, or kNone.
  template <class Same>
  Node Find(Node parent, u64 hash, Same same) const {
    for (u64 key = hash;; key = Next(key)) {
      const u64* node = index_.Find(key);
      if (node == nullptr) return kNone;
      const Node n = static_cast<Node>(*node);
      if (items_[n].parent == parent && same(n)) return n;
    }
  }

  // A new node of `text` under `parent`, its name hashing to `hash`, with
  // `flags`. The caller has found none that stands for the same name.
  Node Add(Node parent, u64 hash, std::string_view text, u8 flags) {
    if (items_.size() >= kNone || text.size() > 0xFFFFFFFF) throw std::bad_alloc();
    const Node n = static_cast<Node>(items_.size());
    items_.push_back({texts_.size(), static_cast<u32>(text.size()), parent});
    flags_.push_back(flags);
    texts_.append(text);
    // A key already held by a name of the same hash passes the search on
    // along the hash's chain of keys.
    for (u64 key = hash; !index_.Insert(key, n); key = Next(key)) {
    }
    return n;
  }

  std::string_view Text(Node n) const {
    return std::string_view(texts_).substr(items_[n].text_at, items_[n].length);
  }
  // Gives the node another text that stands for the same name.
  void SetText(Node n, std::string_view text) {
    if (text.size() > 0xFFFFFFFF) throw std::bad_alloc();
    items_[n].text_at = texts_.size();
    items_[n].length = static_cast<u32>(text.size());
    texts_.append(text);
  }

  u8 flags(Node n) const { return flags_[n]; }
  void Mark(Node n, u8 flags) { flags_[n] |= flags; }

 private:
  // The key after `key` in a hash's chain: a step of its own, so that the
  // chains of two hashes part at once.
  static u64 Next(u64 key) { return key * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull; }

  struct Item {
    u64 text_at;  // in texts_
    u32 length;
    Node parent;
  };
  std::vector<Item> items_;
  std::vector<u8> flags_;
  std::string texts_;
  HashSlots index_;  // a key of the node's hash chain -> the node
};

}  // namespace mkav
