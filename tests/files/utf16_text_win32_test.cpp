#include "core/files/utf16_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/files/fsutil.h"

namespace mkav {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Text with an exact form on both sides converts the same way strictly or
// not, both ways: ASCII, two-byte and three-byte characters, a
// supplementary one as a surrogate pair, NUL inside, and nothing.
TEST(Utf16Text, ValidTextRoundTrips) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  };
  const std::vector<Case> cases = {
      {"", std::wstring()},
      {"plain.txt", L"plain.txt"},
      {"\xD0\xBF\xD1\x80\xD0\xB8", L"\x043F\x0440\x0438"},
      {"\xE6\x96\x87", L"\x6587"},
      {"\xF0\x9F\x98\x80", L"\xD83D\xDE00"},
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(Utf8Text(c.utf16), c.utf8);
    EXPECT_EQ(StrictUtf8Text(c.utf16), std::optional<std::string>(c.utf8));
    EXPECT_EQ(Utf16Text(c.utf8), c.utf16);
    EXPECT_EQ(StrictUtf16Text(c.utf8), std::optional<std::wstring>(c.utf16));
  }
}

// An unpaired surrogate (high or low, alone, at either end) has no UTF-8
// form: replaced by U+FFFD, or refused by the strict form, never dropped
// or encoded as it stands.
TEST(Utf16Text, UnpairedSurrogateIsReplacedOrRefused) {
  struct Case {
    std::wstring utf16;
    std::string replaced;
  };
  const std::vector<Case> cases = {
      {L"\xD83D", kReplacement},
      {L"a\xDE00", "a" + kReplacement},
      {L"\xD83D" L"b", kReplacement + "b"},
      {L"\xDE00\xD83D", kReplacement + kReplacement},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replaced);
    EXPECT_EQ(Utf8Text(c.utf16), c.replaced);
    EXPECT_EQ(StrictUtf8Text(c.utf16), std::nullopt);
  }
}

// Bytes that are not UTF-8 (a lone lead byte, a lone continuation byte, a
// byte UTF-8 never uses, a surrogate encoded as if it were a character)
// become U+FFFD, or are refused by the strict form.
TEST(Utf16Text, BytesThatAreNotUtf8AreReplacedOrRefused) {
  const std::vector<std::string> cases = {"a\xC3", "\x80z", "\xFF", "\xED\xA0\xBD"};
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    const std::wstring text = Utf16Text(bytes);
    EXPECT_NE(text.find(L'\xFFFD'), std::wstring::npos);
    for (const wchar_t unit : text) EXPECT_FALSE(unit >= 0xD800 && unit <= 0xDFFF);
    EXPECT_EQ(StrictUtf16Text(bytes), std::nullopt);
  }
}

// Paths convert through the strict forms: a name with no exact form on the
// other side raises the path library's conversion error, which callers
// catch as a system error, instead of naming some other file.
TEST(Utf16Text, PathsWithoutAnExactFormRaiseTheConversionError) {
  const auto illegal = [](const std::system_error& e) {
    return e.code() == std::make_error_code(std::errc::illegal_byte_sequence);
  };
  try {
    PathFromUtf8("name\xFF");
    ADD_FAILURE() << "PathFromUtf8 took bytes that are not UTF-8";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_TRUE(illegal(e)) << e.what();
  }
  try {
    Utf8Name(std::filesystem::path(L"C:\\dir\\\xD83D"));
    ADD_FAILURE() << "Utf8Name took an unpaired surrogate";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_TRUE(illegal(e)) << e.what();
  }
  EXPECT_EQ(PathFromUtf8("C:\\\xD0\xBF").native(), L"C:\\\x043F");
  EXPECT_EQ(Utf8Name(std::filesystem::path(L"\\\\?\\C:\\\xD83D\xDE00")), "C:/\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace mkav
