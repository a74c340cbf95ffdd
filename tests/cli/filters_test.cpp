// The content filters through the program: every -filter= name round-trips
// real files (x86-64 ELF and MinGW-w64 PE programs, ARM, Thumb-2, ARM64 and
// RISC-V programs from Debian's cross compilers, a WAV sound from sox, 24-
// and 32-bit BMPs, float arrays, UTF-16 text, empty and one-byte files) and
// the listing names it; without -filter= the executables get x64 or
// x64+unwind; an image that already carries the unwind filter's mark comes
// back unchanged in both modes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "core/filters/filter_unwind.h"
#include "tests/cli/cli_fixture.h"
#include "tests/support/mingw_library.h"
#include "tests/support/samples.h"
#include "tests/support/temp_folder.h"

namespace kavtest {
namespace fs = std::filesystem;
namespace KAV_TEST_FILE_SCOPE {
namespace {

constexpr char kProgram[] = R"(#include <stdio.h>
#include <stdlib.h>
#include <string.h>
static int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
static void fill(char* out, int n) { for (int i = 0; i < n; ++i) out[i] = (char)(fib(i % 20) + i); }
int main(int argc, char** argv) {
  char buf[256];
  fill(buf, sizeof buf);
  printf("%d %s %d\n", fib(argc + 20), getenv("HOME"), (int)strlen(argv[0]) + buf[7]);
  return 0;
}
)";

void Le(std::string& out, mkav::u32 v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A bitmap of `bits` (24 or 32) per pixel with a smooth gradient.
std::string Bitmap(int bits, int width, int height) {
  const int row = (width * bits / 8 + 3) & ~3;
  std::string bmp = "BM";
  Le(bmp, 54 + row * height, 4);
  Le(bmp, 0, 4);
  Le(bmp, 54, 4);
  Le(bmp, 40, 4);
  Le(bmp, width, 4);
  Le(bmp, height, 4);
  Le(bmp, 1, 2);
  Le(bmp, bits, 2);
  bmp.append(24, '\0');
  for (int y = 0; y < height; ++y) {
    std::string line;
    for (int x = 0; x < width; ++x) {
      line.push_back(static_cast<char>(x + y));
      line.push_back(static_cast<char>(2 * x + y / 3));
      line.push_back(static_cast<char>(x * y / 64));
      if (bits == 32) line.push_back('\xFF');
    }
    line.resize(row, '\0');
    bmp += line;
  }
  return bmp;
}

std::string Floats(int n) {
  std::string out(4 * n, '\0');
  for (int i = 0; i < n; ++i) {
    const float v = static_cast<float>(std::sin(i * 0.01) * 1000.0);
    std::memcpy(&out[4 * i], &v, 4);
  }
  return out;
}

std::string Utf16(const Bytes& text, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n && i < text.size(); ++i) {
    out.push_back(static_cast<char>(text[i]));
    out.push_back('\0');
  }
  return out;
}

// Each program or file is made once in a folder of the suite's own, when a
// test first asks for it; tests copy them into their own folders.
class FilterTest : public CliTest {
 protected:
  static void SetUpTestSuite() { fixtures_ = new TempFolder("filters"); }
  static void TearDownTestSuite() { delete fixtures_; }

  // Copies fixtures into the folder `into` of this test, making them first
  // where needed.
  void Take(const std::string& into, const std::vector<std::string>& names) {
    fs::create_directories(dir() / into);
    for (const std::string& name : names) {
      const fs::path made = fixtures_->path() / name;
      if (!fs::exists(made)) Make(name);
      fs::copy_file(made, dir() / into / name);
    }
  }

  // Compresses `input` with `options`, then extracts and compares it; the
  // stream lines of the listing.
  std::vector<std::string> RoundTrip(const std::vector<std::string>& options,
                                     const std::string& input) {
    std::vector<std::string> args = {"c", "-fast"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {input, "x.kav"});
    fs::remove(dir() / "x.kav");
    const Outcome c = Mkav(args);
    EXPECT_EQ(c.code, 0) << c.err;
    fs::remove_all(dir() / "x");
    const Outcome d = Mkav({"d", "x.kav", "x"});
    EXPECT_EQ(d.code, 0) << d.err;
    EXPECT_EQ(CompareTrees(dir() / input, dir() / "x" / input), "");
    std::vector<std::string> streams;
    for (const std::string& line : Lines(Mkav({"l", "-v", "x.kav"}).out)) {
      if (line.rfind("  stream ", 0) == 0) streams.push_back(line);
    }
    return streams;
  }

 private:
  static void Make(const std::string& name) {
    const fs::path& at = fixtures_->path();
    const std::map<std::string, std::string> commands = {
        {"x86_64", "gcc -O2 -o x86_64 program.c"},
        {"arm", "arm-linux-gnueabihf-gcc -O2 -marm -o arm program.c"},
        {"thumb", "arm-linux-gnueabihf-gcc -O2 -mthumb -o thumb program.c"},
        {"arm64", "aarch64-linux-gnu-gcc -O2 -o arm64 program.c"},
        {"riscv", "riscv64-linux-gnu-gcc -O2 -o riscv program.c"},
        {"library.dll", "x86_64-w64-mingw32-g++ -O2 -shared -o library.dll library.cpp"},
        {"tone.wav", "sox -n -r 44100 -c 2 -b 16 tone.wav synth 0.3 sine 440 sine 660"},
    };
    if (const auto command = commands.find(name); command != commands.end()) {
      WriteFile(at / "program.c", kProgram);
      WriteFile(at / "library.cpp", kMingwLibrarySource);
      const Outcome o = RunShell(command->second, at);
      ASSERT_EQ(o.code, 0) << command->second << ": " << o.err;
      return;
    }
    const std::map<std::string, std::string> files = {
        {"image24.bmp", Bitmap(24, 120, 90)},  {"image32.bmp", Bitmap(32, 120, 90)},
        {"samples.f32", Floats(20000)},        {"notes-utf16.txt", Utf16(SampleText(), 30000)},
        {"empty", ""},                         {"one", "x"},
    };
    WriteFile(at / name, files.at(name));
  }

  static TempFolder* fixtures_;
};

TempFolder* FilterTest::fixtures_ = nullptr;

// The stream lines that end with " + name".
int Ending(const std::vector<std::string>& lines, const std::string& name) {
  int count = 0;
  for (const std::string& line : lines) {
    const std::string end = " + " + name;
    count += line.size() >= end.size() &&
             line.compare(line.size() - end.size(), end.size(), end) == 0;
  }
  return count;
}

TEST_F(FilterTest, EveryFilterRoundTripsRealFiles) {
  Take("tree", {"x86_64", "arm", "thumb", "arm64", "riscv", "library.dll", "tone.wav",
                "image24.bmp", "image32.bmp", "samples.f32", "notes-utf16.txt", "empty", "one"});
  struct Case {
    const char* option;
    const char* listed;  // the name the listing shows
  };
  const Case cases[] = {{"x86", "x86"},     {"x64", "x64"},     {"arm64", "arm64"},
                        {"armt", "armt"},   {"arm", "arm"},     {"riscv", "riscv"},
                        {"wav", "wav"},     {"bmp", "bmp"},     {"float", "float"},
                        {"utf16", "utf16"}, {"x64pe", "x64+unwind"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const std::vector<std::string> streams =
        RoundTrip({std::string("-filter=") + c.option}, "tree");
    EXPECT_GT(Ending(streams, c.listed), 0) << streams.size();
  }
  const std::vector<std::string> none = RoundTrip({"-filter=none"}, "tree");
  for (const std::string& line : none) EXPECT_EQ(line.find(" + "), std::string::npos) << line;
}

// Without -filter=, an x86-64 executable gets the x64 filter and an x64 DLL
// with an exception directory the unwind filter.
TEST_F(FilterTest, AutomaticChoiceForExecutables) {
  Take("elf", {"x86_64"});
  Take("pe", {"library.dll"});
  const std::vector<std::string> elf = RoundTrip({}, "elf");
  ASSERT_EQ(elf.size(), 1u);
  EXPECT_EQ(Ending(elf, "x64"), 1) << elf[0];
  const std::vector<std::string> pe = RoundTrip({}, "pe");
  ASSERT_EQ(pe.size(), 1u);
  EXPECT_EQ(Ending(pe, "x64+unwind"), 1) << pe[0];
}

// A DLL that already carries the unwind filter's mark (an image the filter
// wrote) is stored under x64 in both modes, and comes back unchanged.
TEST_F(FilterTest, MarkedImageComesBackUnchanged) {
  Take("pe", {"library.dll"});
  const std::string original = ReadFile(dir() / "pe" / "library.dll");
  std::string marked = original;
  ASSERT_TRUE(mkav::UnwindEncodeChecked(reinterpret_cast<mkav::u8*>(marked.data()), marked.size()));
  WriteFile(dir() / "pe" / "marked.dll", marked);
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"-filter=x64pe"}}) {
    SCOPED_TRACE(options.empty() ? "automatic" : options[0]);
    const std::vector<std::string> streams = RoundTrip(options, "pe");
    EXPECT_EQ(Ending(streams, "x64+unwind"), 0);
    EXPECT_EQ(ReadFile(dir() / "x" / "pe" / "marked.dll"), marked);
    EXPECT_EQ(ReadFile(dir() / "x" / "pe" / "library.dll"), original);
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavtest
