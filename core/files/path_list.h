// The on-disk paths of an input collection, one per entry, kept as one run of
// text: a path costs its characters and an offset, where a path object keeps
// every component of itself apart as well (several hundred bytes for a path
// of a few folders). A path is made again each time it is asked for.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/common/types.h"

namespace mkav {

class PathList {
 public:
  using Text = std::filesystem::path::string_type;

  // A path made on each step: `for (const auto& p : list)` holds a copy.
  class Iterator {
   public:
    Iterator(const PathList* list, std::size_t i) : list_(list), i_(i) {}
    std::filesystem::path operator*() const { return (*list_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    const PathList* list_;
    std::size_t i_;
  };

  PathList() = default;
  PathList(std::initializer_list<std::filesystem::path> paths);

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::filesystem::path operator[](std::size_t i) const { return std::filesystem::path(Native(i)); }
  std::filesystem::path back() const { return (*this)[size() - 1]; }
  // The native text of path i, without making a path of it.
  Text Native(std::size_t i) const;
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

  void push_back(const std::filesystem::path& path) { Append(path.native()); }
  void Append(const Text& native);
  void clear();
  // Room for `paths` paths of `characters` characters in all.
  void reserve(std::size_t paths, std::size_t characters);
  // The characters of every path together.
  std::size_t characters() const { return text_.size(); }

  bool operator==(const PathList& o) const = default;

 private:
  Text text_;
  std::vector<u64> ends_;  // where each path's text ends in text_
};

}  // namespace mkav
