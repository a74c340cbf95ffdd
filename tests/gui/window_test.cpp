#include "gui/window.h"

#include <gtest/gtest.h>

namespace KAV_TEST_FILE_SCOPE {
namespace {

using mainwindow::Hit;
using mainwindow::Rect;

TEST(MainWindow, HitTestBandsCaptionAndClient) {
  // A 900 × 520 window, title bar 64 high, its buttons from x 734.
  struct Case {
    float x, y;
    bool maximised, resizable;
    Hit hit;
  };
  const Case cases[] = {
      {0, 0, false, true, Hit::kTopLeft},
      {899, 0, false, true, Hit::kTopRight},
      {0, 519, false, true, Hit::kBottomLeft},
      {899, 519, false, true, Hit::kBottomRight},
      {6, 200, false, true, Hit::kLeft},     // 6 px in: still the band
      {7, 200, false, true, Hit::kClient},
      {893, 200, false, true, Hit::kRight},  // 7 px in from the right
      {892, 200, false, true, Hit::kClient},
      {400, 6, false, true, Hit::kTop},
      {400, 7, false, true, Hit::kCaption},
      {400, 513, false, true, Hit::kBottom},
      {400, 63.5f, false, true, Hit::kCaption},
      {400, 64, false, true, Hit::kClient},
      {733.5f, 30, false, true, Hit::kCaption},
      {734, 30, false, true, Hit::kClient},   // the title-bar buttons
      {0, 0, true, true, Hit::kCaption},      // maximised: no bands
      {899, 519, true, true, Hit::kClient},
      {0, 0, false, false, Hit::kCaption},    // task mode: no bands
      {3, 300, false, false, Hit::kClient},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mainwindow::HitTest(c.x, c.y, 900, 520, c.maximised, c.resizable, 64, 734), c.hit)
        << c.x << "," << c.y << " maximised " << c.maximised << " resizable " << c.resizable;
  }
}

TEST(MainWindow, SizeRequestsStayInsideTheWorkArea) {
  const Rect screen{0, 0, 1024, 768};
  struct Case {
    Rect window;
    int w, h;
    Rect work;
    bool moves;
    Rect placed;
  };
  const Case cases[] = {
      // too high for the screen: the work area's height, centre kept, moved in
      {{62, 124, 900, 520}, 860, 956, screen, true, {82, 0, 860, 768}},
      {{62, 124, 900, 520}, 900, 520, screen, false, {}},  // the same size: nothing
      {{62, 124, 900, 520}, 860, 790, screen, true, {82, 0, 860, 768}},
      {{0, 0, 640, 480}, 2000, 2000, screen, true, {0, 0, 1024, 768}},
      {{700, 500, 300, 200}, 600, 400, screen, true, {424, 368, 600, 400}},  // pushed back left and up
      {{100, 100, 640, 480}, 700, 500, {50, 30, 1000, 700}, true, {70, 90, 700, 500}},
      {{-200, -100, 640, 480}, 700, 500, {50, 30, 1000, 700}, true, {50, 30, 700, 500}},
  };
  for (const Case& c : cases) {
    Rect placed{-1, -1, -1, -1};
    EXPECT_EQ(mainwindow::PlaceRequest(c.window, c.w, c.h, c.work, &placed), c.moves);
    if (c.moves) {
      EXPECT_EQ(placed.x, c.placed.x) << c.w << "x" << c.h;
      EXPECT_EQ(placed.y, c.placed.y) << c.w << "x" << c.h;
      EXPECT_EQ(placed.w, c.placed.w);
      EXPECT_EQ(placed.h, c.placed.h);
    } else {
      EXPECT_EQ(placed.x, -1);
    }
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
