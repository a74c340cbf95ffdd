// A table of 64-bit hashes, each with a value or none, in one array of slots
// probed in a line: 8 bytes a slot for a set and 16 with values, at most
// three quarters full, where a node of a standard map takes three to six
// times that. For per-file bookkeeping that an extraction of millions of
// files keeps for every one of them.
//
// Keys are hashes already and are only mixed, not hashed again. 0 marks an
// empty slot, so a key of 0 is kept as 1. A key stands for no text: callers
// confirm what they find by the text itself (NameTree).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/common/types.h"

namespace mkav {

class HashSlots {
 public:
  // Keeps a value with each key when `values`, else only the keys.
  explicit HashSlots(bool values = true) : values_wanted_(values) {}

  // Room for `n` keys in all without growing.
  void Reserve(std::size_t n) {
    if (Room() < n) Place(n + n / 3 + 1);
  }

  // Whether `key` is there, and the value kept with it (0 without values).
  bool Contains(u64 key) const { return Slot(key) != kNone; }
  const u64* Find(u64 key) const {
    static const u64 kNoValue = 0;
    const std::size_t i = Slot(key);
    if (i == kNone) return nullptr;
    return values_.empty() ? &kNoValue : &values_[i];
  }

  // Keeps `key` with `value` (dropped without values) unless the key is
  // there already; true when it was not.
  bool Insert(u64 key, u64 value = 0) {
    if (Contains(key)) return false;
    if (used_ >= Room()) Place(keys_.empty() ? 16 : keys_.size() + keys_.size() / 2);
    std::size_t i = Home(Stored(key));
    while (keys_[i] != 0) i = Next(i);
    keys_[i] = Stored(key);
    if (!values_.empty()) values_[i] = value;
    ++used_;
    return true;
  }

  std::size_t size() const { return used_; }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};

  static u64 Stored(u64 key) { return key == 0 ? 1 : key; }
  // Three quarters of the slots: a quarter of them, at least 4, stay empty,
  // which every search for a missing key ends at.
  std::size_t Room() const { return keys_.size() - keys_.size() / 4; }
  // The key mixed, then scaled onto the slots: a hash's bits need not be
  // spread well, and the slots need not be a power of two.
  std::size_t Home(u64 key) const {
    const u64 mixed = key * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>((static_cast<unsigned __int128>(mixed) * keys_.size()) >> 64);
  }
  std::size_t Next(std::size_t i) const { return i + 1 == keys_.size() ? 0 : i + 1; }

  std::size_t Slot(u64 key) const {
    if (keys_.empty()) return kNone;
    for (std::size_t i = Home(Stored(key));; i = Next(i)) {
      if (keys_[i] == Stored(key)) return i;
      if (keys_[i] == 0) return kNone;
    }
  }

  // Makes `slots` slots (16 at least) and places every key again.
  void Place(std::size_t slots) {
    slots = std::max<std::size_t>(slots, 16);
    std::vector<u64> keys(slots);
    std::vector<u64> values(values_wanted_ ? slots : 0);
    keys.swap(keys_);
    values.swap(values_);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (keys[k] == 0) continue;
      std::size_t i = Home(keys[k]);
      while (keys_[i] != 0) i = Next(i);
      keys_[i] = keys[k];
      if (!values_.empty()) values_[i] = values[k];
    }
  }

  bool values_wanted_;
  std::vector<u64> keys_;    // 0: an empty slot
  std::vector<u64> values_;  // beside keys_, or empty without values
  std::size_t used_ = 0;
};

}  // namespace mkav
