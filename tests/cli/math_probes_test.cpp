// The math codec probes through the program: a folder holding a 3 MiB table
// of daily prices is probed at "balanced", its stream routed to the math codec
// and extracted bit for bit; the probes' notes and the archive do not depend
// on the thread count, on repeated runs or on speculative coding; with the
// probes switched off or a codec named no probe runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"
#include "tests/support/samples.h"

namespace kavtest {
namespace fs = std::filesystem;
namespace KAV_TEST_FILE_SCOPE {
namespace {

// Weekday rows of date, open, high, low, close and volume, the price drawn
// back towards 100, until the table holds 3 MiB.
std::string PriceTable() {
  std::string csv = "date,open,high,low,close,volume\n";
  unsigned state = 11;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  // A rough normal draw in hundredths of a per cent.
  auto move = [&next] { return static_cast<int>(next() % 201 + next() % 201) - 200; };
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = 1990, month = 1, day = 2, weekday = 2;  // 2 January 1990 was a Tuesday
  long cents = 10000;
  while (csv.size() < 3 * 1048576) {
    if (weekday >= 1 && weekday <= 5) {
      const long open = cents;
      const long close = open + open * move() / 10000 + (10000 - open) / 100;
      const long high = std::max(open, close) + std::abs(move()) * open / 20000;
      const long low = std::min(open, close) - std::abs(move()) * open / 20000;
      char row[160];
      std::snprintf(row, sizeof(row), "%04d-%02d-%02d,%ld.%02ld,%ld.%02ld,%ld.%02ld,%ld.%02ld,%u\n",
                    year, month, day, open / 100, open % 100, high / 100, high % 100, low / 100,
                    low % 100, close / 100, close % 100, 100000 + next() % 4900000);
      csv += row;
      cents = close;
    }
    weekday = (weekday + 1) % 7;
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    if (++day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
  return csv;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The lines of `err` that begin with `prefix`.
std::vector<std::string> LinesFrom(const std::string& err, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(err)) {
    if (StartsWith(line, prefix)) out.push_back(line);
  }
  return out;
}

class MathProbesTest : public CliTest {
 protected:
  void SetUp() override {
    fs::create_directories(dir() / "in");
    WriteFile(dir() / "in" / "prices.csv", PriceTable());
    WriteFile(dir() / "in" / "notes.txt", "Daily prices, one row a trading day.\n");
    // A stream of its own, no probe candidate: speculative coding may take it.
    const Bytes& source = SampleSource();
    WriteFile(
        dir() / "in" / "tool.c",
        std::string(source.begin(), source.begin() + std::min<std::size_t>(source.size(), 200000)));
  }

  // `mkav c` of in/ into `archive` with the environment and options given;
  // its standard error.
  std::string Compress(const std::string& env, const std::string& options,
                       const std::string& archive) {
    fs::remove(dir() / archive);
    const Outcome c = Shell(env + " \"$MKAV\" c " + options + " in " + archive);
    EXPECT_EQ(c.code, 0) << c.err;
    return c.err;
  }
};

TEST_F(MathProbesTest, NumericTableIsRoutedAndComesBackExactly) {
  const std::string err = Compress("MKAV_MATH_DEBUG=1", "-balanced", "x.kav");
  // The note joins the table's stream: the probe's trials cut at its start.
  const std::vector<std::string> probing = LinesFrom(err, "mathcodec: probing stream ");
  ASSERT_EQ(probing.size(), 1u) << err;
  EXPECT_TRUE(EndsWith(probing[0], "(class 0, 2 files, first in/prices.csv)")) << probing[0];
  const std::vector<std::string> notes = LinesFrom(err, "mathcodec: stream ");
  ASSERT_EQ(notes.size(), 1u) << err;
  const auto size =
      fs::file_size(dir() / "in" / "prices.csv") + fs::file_size(dir() / "in" / "notes.txt");
  EXPECT_TRUE(StartsWith(
      notes[0], "mathcodec: stream 0 (class 0, 2 files, " + std::to_string(size) + " B): "))
      << notes[0];
  EXPECT_TRUE(EndsWith(notes[0], ": routed")) << notes[0];

  const Outcome l = Mkav({"l", "-v", "x.kav"});
  ASSERT_EQ(l.code, 0) << l.err;
  EXPECT_NE(l.out.find(" mathcodec\n"), std::string::npos) << l.out;
  const Outcome t = Mkav({"t", "x.kav"});
  EXPECT_EQ(t.code, 0) << t.err;
  const Outcome d = Mkav({"d", "x.kav", "out"});
  ASSERT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(CompareTrees(dir() / "in", dir() / "out" / "in"), "");
}

TEST_F(MathProbesTest, NoProbeWhenSwitchedOffOrACodecIsNamed) {
  struct Case {
    const char* env;
    const char* options;
  };
  for (const Case& c : {Case{"MKAV_MATH_DEBUG=1 MKAV_NO_MATHCODEC=1", "-balanced"},
                        Case{"MKAV_MATH_DEBUG=1", "-codec=bsc-e2"}}) {
    SCOPED_TRACE(std::string(c.env) + " " + c.options);
    const std::string err = Compress(c.env, c.options, "x.kav");
    EXPECT_TRUE(LinesFrom(err, "mathcodec").empty()) << err;
    const Outcome l = Mkav({"l", "-v", "x.kav"});
    EXPECT_EQ(l.out.find("mathcodec"), std::string::npos) << l.out;
  }
}

// The routed stream's block reuses the probe's coding or codes anew,
// depending on timing; the bytes must not.
TEST_F(MathProbesTest, SameNotesAndArchiveOnAnyThreadCount) {
  struct Run {
    const char* env;
    const char* threads;
  };
  const Run runs[] = {{"", "-T1"},
                      {"", "-T8"},
                      {"", "-T8"},
                      {"MKAV_NO_SPECULATION=1", "-T1"},
                      {"MKAV_NO_SPECULATION=1", "-T8"}};
  std::string first_archive;
  std::vector<std::string> first_notes;
  for (const Run& run : runs) {
    SCOPED_TRACE(std::string(run.env) + " " + run.threads);
    const std::string err = Compress(std::string("MKAV_MATH_DEBUG=1 ") + run.env,
                                     std::string("-balanced ") + run.threads, "x.kav");
    const std::vector<std::string> notes = LinesFrom(err, "mathcodec: stream ");
    const std::string archive = ReadFile(dir() / "x.kav");
    ASSERT_FALSE(archive.empty());
    if (first_archive.empty()) {
      first_archive = archive;
      first_notes = notes;
      ASSERT_EQ(notes.size(), 1u) << err;
      continue;
    }
    EXPECT_EQ(notes, first_notes);
    EXPECT_TRUE(archive == first_archive);
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace kavtest
