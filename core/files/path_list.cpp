/*
 * Packs paths end to end in one string, each found again by its end offset.
 */
#include "core/files/path_list.h"

namespace mkav {

PathList::PathList(std::initializer_list<std::filesystem::path> paths) {
  for (const std::filesystem::path& p : paths) push_back(p);
}

PathList::Text PathList::Native(std::size_t i) const {
  // With ends_ {4, 9}, path 1 is the 5 characters from 4.
  const u64 start = i == 0 ? 0 : ends_[i - 1];
  return text_.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(ends_[i] - start));
}

void PathList::Append(const Text& native) {
  text_ += native;
  ends_.push_back(text_.size());
}

void PathList::clear() {
  // Swapping frees the memory too; clear() may keep it.
  Text().swap(text_);
  std::vector<u64>().swap(ends_);
}

void PathList::reserve(std::size_t paths, std::size_t characters) {
  ends_.reserve(paths);
  text_.reserve(characters);
}

}  // namespace mkav
