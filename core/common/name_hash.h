#pragma once
// Hashes of names and of their folders. FNV-1a: the hash of "a/b" continues
// the hash of "a", so every folder of a deep name is hashed in one pass over
// it, not one pass each (a name of many thousand folders would cost time by
// the square of its length). Held in memory only, never stored.
#include <string_view>

#include "core/common/types.h"

namespace mkav {

inline constexpr u64 kNameHashStart = 14695981039346656037ull;

// The hash of `hash`'s text followed by `text`.
inline u64 NameHashOn(u64 hash, std::string_view text) {
  for (const unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

inline u64 NameHash(std::string_view text) { return NameHashOn(kNameHashStart, text); }

// Calls f with the hash of every folder of `name` (the text before each
// '/'), in one pass.
template <class F>
void ForEachFolderHash(std::string_view name, F f) {
  u64 hash = kNameHashStart;
  std::size_t from = 0;
  for (std::size_t i = name.find('/'); i != std::string_view::npos; i = name.find('/', i + 1)) {
    hash = NameHashOn(hash, name.substr(from, i - from));
    f(hash);
    from = i;
  }
}

}  // namespace mkav
