#include "gui/frame_fingerprint.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/gui/headless.h"

namespace KAV_TEST_FILE_SCOPE {
namespace {

// A frame with a panel, a line inside the region (20, 20)-(120, 60) when
// `inside` is set, and a 50 × 30 rectangle at `at`.
void Scene(bool inside, ImVec2 at) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(ImVec2(0, 0), ImVec2(300, 200), IM_COL32(10, 20, 30, 255));
  if (inside) list->AddLine(ImVec2(60, 25), ImVec2(60, 55), IM_COL32_WHITE);
  list->AddRectFilled(at, ImVec2(at.x + 50, at.y + 30), IM_COL32(200, 0, 0, 255));
}

struct Prints {
  std::uint64_t whole, outside;
};

Prints Of(guitest::Headless& ui, const std::function<void()>& draw) {
  ui.Frame(draw);
  const ImVec4 region(20, 20, 120, 60);
  return {framecache::Fingerprint(ImGui::GetDrawData()), framecache::Outside(ImGui::GetDrawData(), region)};
}

// A change wholly inside the region leaves what lies outside it alone; any
// other change, also one that moves a shape into the region, does not.
TEST(FrameCache, OutsideChangesOnlyWithWhatLiesOutsideTheRegion) {
  guitest::Headless ui(ImVec2(300, 200));
  const ImVec2 away(150, 100);
  const Prints base = Of(ui, [&] { Scene(false, away); });
  const Prints caret = Of(ui, [&] { Scene(true, away); });
  EXPECT_NE(caret.whole, base.whole);
  EXPECT_EQ(caret.outside, base.outside);
  EXPECT_NE(Of(ui, [] { Scene(false, ImVec2(160, 100)); }).outside, base.outside);
  EXPECT_NE(Of(ui, [] { Scene(false, ImVec2(100, 40)); }).outside, base.outside) << "across the region's edge";
  EXPECT_NE(Of(ui, [] { Scene(false, ImVec2(30, 25)); }).outside, base.outside) << "moved into the region";
  EXPECT_EQ(Of(ui, [&] { Scene(false, away); }).whole, base.whole);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
