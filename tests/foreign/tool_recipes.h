// The foreign archives the suite has Linux tools make, as a table: each
// test makes its own by key, and ForeignFixtures.* makes them all at once
// (on Linux with KAV_FIXTURES_OUT set, for a Windows run of the suite,
// which cannot run the tools and reads what that run left; see ToolFixture).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/samples.h"

namespace kavtest {

using Tree = std::map<std::string, Bytes>;

// The first `n` bytes of the sample text.
Bytes Text(size_t n);

// Nested folders, an empty file and a file larger than one 1 MiB read.
const Tree& NestedTree();
// For the formats that hold no folders.
const Tree& FlatTree();

// One archive format of the round-trip table.
struct FormatCase {
  const char* label;
  const char* archive;
  bool flat;            // made from FlatTree, else from NestedTree
  std::string command;  // run in "src" beside the archive ("py:" a python3
                        // script); empty: byte-built by the test
};
const std::vector<FormatCase>& FormatCases();

// Files Linux tools make: `inputs` written into a folder, then `command`
// (or, when `python` is set, a python3 script) run there leaves `made`.
struct ToolRecipe {
  std::string key;  // unique: the files are shared as "foreign-<key>-<i>"
  Tree inputs;
  std::string command;
  bool python = false;
  std::vector<std::string> made;
};

// Every recipe of the suite.
const std::vector<ToolRecipe>& ToolRecipes();

// The recipe named `key` (the format cases' keys are "formats-<label>");
// throws std::out_of_range for an unknown one.
const ToolRecipe& Recipe(const std::string& key);

// Writes the recipe's inputs into `folder` and makes its files there. Where
// the tools cannot run (Windows) the files a Linux run shared are written
// there instead. False when one cannot be had.
bool MakeToolFiles(const std::filesystem::path& folder, const ToolRecipe& recipe);

}  // namespace kavtest
