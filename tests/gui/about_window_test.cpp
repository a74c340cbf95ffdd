#include "gui/about_window.h"

#include <gtest/gtest.h>

#include "gui/app.h"

namespace KAV_TEST_FILE_SCOPE {
namespace {

TEST(AboutWindow, BuildTextHasFourParts) {
  const std::pair<std::string, std::string> cases[] = {
      {"1.1.5", "1.1.5.0"}, {"2", "2.0.0.0"}, {"1.2.3.4", "1.2.3.4"}, {"", ".0.0.0"}};
  for (const auto& [version, build] : cases) EXPECT_EQ(BuildText(version), build) << version;
  EXPECT_EQ(BuildText(app::Version()), "1.1.5.0");
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
