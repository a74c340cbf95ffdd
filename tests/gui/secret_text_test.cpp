#include "gui/secret_text.h"

#include <gtest/gtest.h>

#include <utility>

namespace KAV_TEST_FILE_SCOPE {
namespace {

using plat::SecretText;

// The bytes still owned by a text, up to its capacity.
bool Wiped(const std::string& s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (s.data()[i] != 0) return false;
  }
  return true;
}

TEST(SecretText, WipesWhatItNoLongerHolds) {
  SecretText a("hunter2");
  const std::string& a_text = a.str();
  SecretText b(a);  // a copy is a secret of its own
  EXPECT_EQ(b.str(), "hunter2");

  a = "pw";  // shorter: the old tail is wiped in place
  EXPECT_EQ(a.str(), "pw");
  EXPECT_EQ(a_text.data(), a.str().data());  // no new storage
  EXPECT_TRUE(Wiped(std::string(a_text.data() + 3, 5), 5));

  SecretText c(std::move(b));  // moved from: nothing left behind
  EXPECT_EQ(c.str(), "hunter2");
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(Wiped(b.str(), 7));

  const char* bytes = c.str().data();
  c.clear();
  EXPECT_TRUE(c.empty());
  for (int i = 0; i < 7; ++i) EXPECT_EQ(bytes[i], 0);

  const std::string long_text(1000, 'p');  // beyond the reserved room
  c = long_text;
  EXPECT_EQ(c.str(), long_text);
  c = std::string_view(c.str()).substr(10, 3);  // a view of its own bytes
  EXPECT_EQ(c.str(), "ppp");
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
