// What the console program's tests share: a fresh folder per test with a
// TMPDIR of its own inside it, a small tree of real files, and the level
// option to compress with in this build.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/cli/runner.h"
#include "tests/support/temp_folder.h"

namespace kavtest {

class CliTest : public ::testing::Test {
 protected:
  CliTest();

  const std::filesystem::path& dir() const { return folder_->path(); }
  // The program's temporary folder, which must be empty when a command ends.
  std::filesystem::path tmp() const { return dir() / "tmp"; }
  Outcome Mkav(const std::vector<std::string>& args, const std::string& input = "");
  // The name of a temporary file the program left behind, else empty: in
  // tmp(), or under wine in the prefix's %TEMP%, which wine takes from its
  // registry.
  std::string TempLeft() const;
  Outcome Shell(const std::string& command) { return RunShell(command, dir()); }

  // A tree under dir()/name: text, source code, an executable with mode
  // 0750, random and empty files, a sub-folder, a link, set times.
  void MakeTree(const std::string& name);

 private:
  std::unique_ptr<TempFolder> folder_;
};

// "-fast" in a build whose default tier's codecs are not all built, else
// "-balanced", the default.
std::string BuiltLevel();

// True when every codec the tier names is built.
bool TierBuilt(const std::string& tier);

// The lines of a text.
std::vector<std::string> Lines(const std::string& text);

}  // namespace kavtest
