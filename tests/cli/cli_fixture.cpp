/*
 * Runs the console program in a folder made fresh for each test and checks that it leaves no
 * temporary file behind. The constructor makes the folder and its tmp(), Mkav runs a command there
 * and then asks TempLeft, and MakeTree supplies input files.
 */
#include "tests/cli/cli_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

#include "core/container/tiers.h"
#include "tests/support/samples.h"

namespace kavtest {
namespace fs = std::filesystem;

namespace {

std::string Text(const Bytes& bytes, size_t limit) {
  return std::string(bytes.begin(), bytes.begin() + std::min(limit, bytes.size()));
}

void SetTime(const fs::path& path, time_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

// tmp() is built from folder_, so the folder must exist first; TempLeft's directory iterator would
// throw without tmp().
CliTest::CliTest() : folder_(std::make_unique<TempFolder>("cli")) {
  fs::create_directories(tmp());
}

Outcome CliTest::Mkav(const std::vector<std::string>& args, const std::string& input) {
  // Wine keeps its server's socket under TMPDIR: a folder of the test's own
  // would start a server per command, with the registry as last saved. The
  // Windows program's temporary folder is the prefix's anyway.
  Outcome o = RunMkav(args, dir(), input, UnderWine() ? "" : tmp().string());
  // A non-fatal check, so the caller still gets the outcome to examine.
  EXPECT_EQ(TempLeft(), "") << "a temporary file was left behind";
  return o;
}

std::string CliTest::TempLeft() const {
  const bool wine = UnderWine();
  for (const auto& item : fs::directory_iterator(wine ? WineProfile() / "Temp" : tmp())) {
    const std::string name = item.path().filename().string();
    // Wine's Temp is shared with other programs, so only names starting with "mkav-" count there;
    // in tmp() any entry does.
    if (!wine || name.starts_with("mkav-")) return name;
  }
  return "";
}

void CliTest::MakeTree(const std::string& name) {
  const fs::path root = dir() / name;
  fs::create_directories(root / "docs" / "empty");
  WriteFile(root / "docs" / "licence.txt", Text(SampleText(), 300000));
  WriteFile(root / "docs" / "source.cpp", Text(SampleSource(), 200000));
  WriteFile(root / "tool", Text(SampleElf(), 150000));
  chmod((root / "tool").c_str(), 0750);
  const Bytes random = SampleRandom(70000, 7);
  WriteFile(root / "noise.bin", std::string(random.begin(), random.end()));
  WriteFile(root / "empty", "");
  fs::create_symlink("docs/licence.txt", root / "readme");
  // Times are set last, since writing a file would renew them.
  SetTime(root / "docs" / "licence.txt", 1600000000, 123456789);
  SetTime(root / "tool", 1500000000, 0);
}

bool TierBuilt(const std::string& tier) {
  mkav::Settings settings;
  settings.tier = mkav::FindTier(tier);
  // The null test comes first, so an unknown tier name gives false without reaching UnknownCodec.
  return settings.tier != nullptr && mkav::UnknownCodec(settings).empty();
}

std::string BuiltLevel() { return TierBuilt("balanced") ? "-balanced" : "-fast"; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty line: "a\n\nb\n" gives "a", "", "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace kavtest
