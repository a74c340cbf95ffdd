// The settings file as people save it: UTF-8 with or without a byte-order
// mark, UTF-16 of either byte order (Windows' "Unicode"), line feeds or
// carriage returns and line feeds; and a file that is there but cannot be
// read, which counts as absent and is named by SettingsProblem.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/files/fsutil.h"
#include "core/files/settings.h"
#include "tests/support/temp_folder.h"
#include "tests/support/utf16_bytes.h"

namespace mkav {
namespace {

namespace fs = std::filesystem;
using kavtest::Utf16Bytes;

constexpr char kNotText[] = "it is not text (UTF-8, or UTF-16 with a byte-order mark)";

// The literal's bytes, NUL characters included.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// ASCII text as UTF-32 LE bytes after its byte-order mark.
std::string Utf32(std::string_view ascii) {
  std::string bytes = Bytes("\xFF\xFE\0\0");
  for (const char c : ascii) bytes += std::string{c, '\0', '\0', '\0'};
  return bytes;
}

class SettingsText : public ::testing::Test {
 protected:
  SettingsText() { places_.settings = temp_.path() / "MarvaneKAV" / "settings.ini"; }

  void Put(const std::string& bytes) {
    fs::create_directories(places_.settings.parent_path());
    std::ofstream(places_.settings, std::ios::binary) << bytes;
  }
  std::string Get() const {
    std::ifstream in(places_.settings, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string Problem(const std::string& why) const {
    return "cannot read the settings file " + ShownName(places_.settings) + ": " + why +
           "; its settings are not used";
  }

  kavtest::TempFolder temp_{"settings-text"};
  ConfigPlaces places_;  // no policy places: the machine's own stay out
};

TEST_F(SettingsText, EveryEncodingAPersonSavesReadsAndOtherBytesAreNamed) {
  const std::u16string lines = u"a=\u00e9\u4e2d\r\nrecovery=5\r\nmark_of_the_web=0\r\n";
  const std::u16string plain = u"recovery=5\nmark_of_the_web=0\n";
  const std::string utf8 = "a=\xc3\xa9\xe4\xb8\xad\nrecovery=5\nmark_of_the_web=0\n";
  const std::string le = "\xFF\xFE";
  struct Case {
    const char* what;
    std::string bytes;
    bool reads;  // else the file counts as absent: no record, the mark copied
  };
  const Case cases[] = {
      {"UTF-8", utf8, true},
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + utf8, true},
      {"UTF-8 with carriage returns", "a=1\r\nrecovery=5\r\nmark_of_the_web=0\r\n", true},
      {"UTF-16 LE with its mark", le + Utf16Bytes(lines), true},
      {"UTF-16 BE with its mark", "\xFE\xFF" + Utf16Bytes(lines, true), true},
      {"UTF-16 LE, line feeds only", le + Utf16Bytes(plain), true},
      {"UTF-16 with a surrogate pair", le + Utf16Bytes(u"a=\xd83d\xde00\n" + plain), true},
      // Bytes that are no UTF-8 in a line the program does not know: the
      // other lines still count, as they always did.
      {"Latin-1 in another line", "a=caf\xE9\nrecovery=5\nmark_of_the_web=0\n", true},
      {"UTF-16 LE without its mark", Utf16Bytes(lines), false},
      {"UTF-16 cut in a character", le + Utf16Bytes(plain) + "x", false},
      {"UTF-16 with a lone high surrogate", le + Utf16Bytes(plain + u"\xd83d"), false},
      {"UTF-16 with a lone low surrogate", le + Utf16Bytes(u"\xde00\n" + plain), false},
      {"UTF-32 LE with its mark", Utf32("recovery=5\nmark_of_the_web=0\n"), false},
      {"a NUL in UTF-8", Bytes("recovery=5\nmark_of_the_web=0\n\0"), false},
      {"binary bytes", Bytes("\x7F" "ELF\x02\x01\x01\0\0\0\nrecovery=5\nmark_of_the_web=0\n"), false},
  };
  for (const Case& c : cases) {
    Put(c.bytes);
    EXPECT_EQ(RecoveryDefault(places_), c.reads ? 5 : 0) << c.what;
    EXPECT_EQ(MarkOfTheWebDefault(places_), !c.reads) << c.what;
    EXPECT_EQ(SettingsProblem(places_), c.reads ? "" : Problem(kNotText)) << c.what;
  }
}

TEST_F(SettingsText, NoFileOrNoTextIsNoProblem) {
  EXPECT_EQ(SettingsProblem(places_), "");  // no folder
  for (const char* bytes : {"", "\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF", "\n\r\n"}) {
    Put(bytes);
    EXPECT_EQ(SettingsProblem(places_), "");
    EXPECT_EQ(RecoveryDefault(places_), 0);
    EXPECT_TRUE(MarkOfTheWebDefault(places_));
  }
  places_.settings.clear();
  EXPECT_EQ(SettingsProblem(places_), "");
}

// A settings file is a few lines: one over 1 MiB is never read whole.
TEST_F(SettingsText, AFileOverOneMebibyteIsNotRead) {
  std::string bytes = "recovery=5\n";
  bytes.resize(1 << 20, 'x');
  Put(bytes);
  EXPECT_EQ(SettingsProblem(places_), "");
  EXPECT_EQ(RecoveryDefault(places_), 5);
  Put(bytes + "\n");
  EXPECT_EQ(SettingsProblem(places_), Problem("it is larger than 1 MiB"));
  EXPECT_EQ(RecoveryDefault(places_), 0);
}

TEST_F(SettingsText, AFolderInItsPlaceIsNamed) {
  fs::create_directories(places_.settings);
  EXPECT_EQ(SettingsProblem(places_), Problem("it is not a file"));
  EXPECT_EQ(RecoveryDefault(places_), 0);
  EXPECT_FALSE(SetRecoveryDefault(5, places_));
}

// Rewriting keeps the other lines of a UTF-16 file, now in UTF-8; a file
// that cannot be read is left as it was rather than replaced.
TEST_F(SettingsText, SetRecoveryDefaultRewritesInUtf8AndLeavesWhatItCannotRead) {
  Put("\xFF\xFE" + Utf16Bytes(u"a=\u00e9\r\nrecovery=3\r\nmark_of_the_web=0\r\n"));
  ASSERT_TRUE(SetRecoveryDefault(10, places_));
  EXPECT_EQ(Get(), "a=\xc3\xa9\nmark_of_the_web=0\nrecovery=10\n");
  EXPECT_EQ(RecoveryDefault(places_), 10);

  const std::string garbled = Utf16Bytes(u"a=1\r\nrecovery=3\r\n");
  Put(garbled);
  EXPECT_FALSE(SetRecoveryDefault(10, places_));
  EXPECT_EQ(Get(), garbled);
}

}  // namespace
}  // namespace mkav
