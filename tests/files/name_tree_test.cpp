#include "core/files/name_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mkav {
namespace {

// A search by hash that confirms the text.
NameTree::Node Find(const NameTree& tree, NameTree::Node parent, u64 hash, const std::string& text) {
  return tree.Find(parent, hash, [&](NameTree::Node n) { return tree.Text(n) == text; });
}

// Names of one hash are nodes of their own, under one folder and under two
// folders of one hash: each is found by its text and its folder, and a
// text of the same hash that was never added is not found.
TEST(NameTree, NamesOfOneHashAreNodesOfTheirOwn) {
  NameTree tree;
  constexpr u64 kHash = 0x1234;
  const NameTree::Node a = tree.Add(NameTree::kRoot, kHash, "a", 1);
  const NameTree::Node b = tree.Add(NameTree::kRoot, kHash, "b", 2);
  ASSERT_NE(a, b);
  EXPECT_EQ(Find(tree, NameTree::kRoot, kHash, "a"), a);
  EXPECT_EQ(Find(tree, NameTree::kRoot, kHash, "b"), b);
  EXPECT_EQ(Find(tree, NameTree::kRoot, kHash, "c"), NameTree::kNone);
  EXPECT_EQ(tree.flags(a), 1);
  EXPECT_EQ(tree.flags(b), 2);
  // Below them, the same text and the same hash twice: told apart by folder.
  const NameTree::Node in_a = tree.Add(a, 99, "f.txt", 0);
  const NameTree::Node in_b = tree.Add(b, 99, "f.txt", 0);
  EXPECT_EQ(Find(tree, a, 99, "f.txt"), in_a);
  EXPECT_EQ(Find(tree, b, 99, "f.txt"), in_b);
  EXPECT_EQ(Find(tree, in_a, 99, "f.txt"), NameTree::kNone);
  // Many of one hash, and the hashes 0 and 1 that the slots keep as one.
  std::vector<NameTree::Node> many;
  for (int i = 0; i < 1000; ++i) many.push_back(tree.Add(in_a, 7, std::to_string(i), 0));
  const NameTree::Node zero = tree.Add(NameTree::kRoot, 0, "zero", 0);
  const NameTree::Node one = tree.Add(NameTree::kRoot, 1, "one", 0);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(Find(tree, in_a, 7, std::to_string(i)), many[i]) << i;
  EXPECT_EQ(Find(tree, NameTree::kRoot, 0, "zero"), zero);
  EXPECT_EQ(Find(tree, NameTree::kRoot, 1, "one"), one);
}

// A node's text and flags change in place; the search finds it by its text
// of now.
TEST(NameTree, ANodeKeepsItsPlaceWhenItsTextOrFlagsChange) {
  NameTree tree;
  const NameTree::Node n = tree.Add(NameTree::kRoot, 5, "README", 1);
  tree.SetText(n, "readme");
  tree.Mark(n, 4);
  EXPECT_EQ(tree.Text(n), "readme");
  EXPECT_EQ(tree.flags(n), 5);
  EXPECT_EQ(Find(tree, NameTree::kRoot, 5, "readme"), n);
  EXPECT_EQ(Find(tree, NameTree::kRoot, 5, "README"), NameTree::kNone);
}

}  // namespace
}  // namespace mkav
