// The executable-code codecs through the console program: each profile
// restores a tree exactly, and a damaged block is caught by its checksum.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/cli/cli_fixture.h"
#include "tests/support/dotnet_builder.h"
#include "tests/support/samples.h"

namespace kavtest {
namespace fs = std::filesystem;
namespace {

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A small tree of every kind of content, so that three profiles stay quick
// in a sanitizer build.
void SmallTree(const fs::path& root) {
  const auto text = [](const Bytes& b, size_t n) {
    return std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
  };
  fs::create_directories(root / "docs");
  WriteFile(root / "docs" / "licence.txt", text(SampleText(), 30000));
  WriteFile(root / "docs" / "source.cpp", text(SampleSource(), 20000));
  WriteFile(root / "tool", text(SampleElf(), 30000));
  WriteFile(root / "noise.bin", text(SampleRandom(10000, 7), 10000));
  WriteFile(root / "image.bmp", text(SampleImage(), 15000));
  WriteFile(root / "packed.gz", text(SampleCompressed(), 15000));
  WriteFile(root / "empty", "");
  WriteFile(root / "one", "x");
}

TEST_F(CliTest, KavbinProfilesRestoreTheTree) {
  SmallTree(dir() / "dir");
  for (const char* codec : {"-codec=kavbin-f", "-codec=kavbin-b", "-codec=kavbin-m"}) {
    SCOPED_TRACE(codec);
    fs::remove(dir() / "dir.kav");
    fs::remove_all(dir() / "out");
    const Outcome c = Mkav({"c", codec, "dir"});
    ASSERT_EQ(c.code, 0) << c.err;
    const Outcome t = Mkav({"t", "dir.kav"});
    EXPECT_EQ(t.code, 0) << t.err;
    const Outcome l = Mkav({"l", "-v", "dir.kav"});
    EXPECT_NE(l.out.find("kavbin"), std::string::npos) << l.out;
    ASSERT_EQ(Mkav({"d", "dir.kav", "out"}).code, 0);
    for (const char* file : {"docs/licence.txt", "docs/source.cpp", "tool", "noise.bin",
                             "image.bmp", "packed.gz", "empty", "one"}) {
      EXPECT_EQ(FileText(dir() / "out" / "dir" / file), FileText(dir() / "dir" / file)) << file;
    }
  }
}

TEST_F(CliTest, KavbinFlippedByteIsAChecksumMismatch) {
  const Bytes& elf = SampleElf();
  WriteFile(dir() / "tool", std::string(elf.begin(), elf.begin() + std::min<size_t>(elf.size(), 100000)));
  ASSERT_EQ(Mkav({"c", "-codec=kavbin-b", "tool"}).code, 0);
  const auto size = fs::file_size(dir() / "tool.kav");
  {
    // The middle of the archive lies inside the block's coder words.
    std::fstream f(dir() / "tool.kav", std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(size / 2));
    const char c = static_cast<char>(f.get());
    f.seekp(static_cast<std::streamoff>(size / 2));
    f.put(static_cast<char>(c ^ 0x10));
  }
  const Outcome t = Mkav({"t", "tool.kav"});
  EXPECT_EQ(t.code, 3);
  EXPECT_NE(t.err.find("checksum mismatch"), std::string::npos) << t.err;
}

// .NET assemblies: with the kavbin codec its own .NET filter runs inside the
// stream; without -codec the archive's .NET content filter is recorded on
// their stream. Both come back byte for byte.
TEST_F(CliTest, DotnetAssembliesComeBackExactly) {
  fs::create_directories(dir() / "net");
  const auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  WriteFile(dir() / "net" / "app.dll", text(BuildDotnetImage(false).bytes));
  WriteFile(dir() / "net" / "app64.dll", text(BuildDotnetImage(true).bytes));
  WriteFile(dir() / "net" / "readme.txt", text(Bytes(SampleText().begin(), SampleText().begin() + 5000)));
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-codec=kavbin-b"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(options.empty() ? "automatic" : options[0]);
    fs::remove(dir() / "net.kav");
    fs::remove_all(dir() / "out");
    std::vector<std::string> args = {"c"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("net");
    const Outcome c = Mkav(args);
    ASSERT_EQ(c.code, 0) << c.err;
    const Outcome l = Mkav({"l", "-v", "net.kav"});
    int dotnet_streams = 0;
    for (const std::string& line : Lines(l.out)) {
      if (line.rfind("  stream ", 0) == 0 && line.size() > 7 && line.compare(line.size() - 7, 7, " + .NET") == 0) {
        ++dotnet_streams;
      }
    }
    EXPECT_EQ(dotnet_streams > 0, options.empty()) << l.out;
    ASSERT_EQ(Mkav({"d", "net.kav", "out"}).code, 0);
    for (const char* file : {"app.dll", "app64.dll", "readme.txt"}) {
      EXPECT_EQ(FileText(dir() / "out" / "net" / file), FileText(dir() / "net" / file)) << file;
    }
  }
}

}  // namespace
}  // namespace kavtest
