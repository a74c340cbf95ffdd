/*
 * Checks the order in which classes, and the slots within a class, can be decoded when stages read
 * other columns through keys. The builders make bare classes and hang keys on their slots;
 * topo_order and slot_order then have to place each column after those it reads. Both return false
 * on a cycle and throw on a number outside the frame. They break ties differently: classes come
 * out in passes, slots lowest ready first.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "coders/mathcodec/model/decode_order.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mc::mcvec;
using mc::tv::Cls;
using mc::tv::Frame;
using mc::tv::Key;
using mc::tv::Part;
using mc::tv::TStage;

// A named class of `n` slots behind a leading literal.
Cls NumClass(int n) {
  Cls c;
  c.named = true;
  // The literal takes part 0, so slot s sits in part s + 1.
  c.parts.push_back(Part{});
  c.parts[0].text = "x";
  for (int s = 0; s < n; ++s) {
    Part p;
    p.lit = false;
    c.parts.push_back(p);
    c.slot_parts.push_back(s + 1);
  }
  c.nslots = n;
  return c;
}

// Adds a stage to slot s (main list, or the second list) reading `key`.
void Reads(Cls& c, int s, int kind, int a, int b, bool second = false) {
  // For the slot kinds used here, a is the class and b the slot that is read. Neither is checked,
  // which lets the tests plant numbers out of range.
  TStage st;
  st.type = 4;
  Key k;
  k.kind = kind;
  k.a = a;
  k.b = b;
  st.keys = {k};
  auto& slot = c.parts[static_cast<size_t>(c.slot_parts[static_cast<size_t>(s)])].slot;
  (second ? slot.stages2 : slot.stages).push_back(st);
}

Frame FrameOf(mcvec<Cls> classes) {
  Frame f;
  f.classes = std::move(classes);
  // Kept equal to the number of classes, the bound that keys and links are held against.
  f.ncls = static_cast<int>(f.classes.size());
  return f;
}

TEST(MathcodecOrder, ClassesComeOutInPasses) {
  // 0 reads 1, 1 reads 2, 3 is free.
  mcvec<Cls> cls = {NumClass(1), NumClass(1), NumClass(1), NumClass(1)};
  Reads(cls[0], 0, 0, 1, 0);
  Reads(cls[1], 0, 6, 2, 0, true);
  Frame f = FrameOf(cls);
  mcvec<int> order;
  EXPECT_TRUE(mc::m2::dtx::topo_order(f, order));
  // The first pass finds 2 and 3 ready, the next 1, the last 0. Taking the lowest ready class each
  // time would give 2, 1, 0, 3 instead.
  EXPECT_EQ(order, (mcvec<int>{2, 3, 1, 0}));
  // A count link makes the free class wait for class 0.
  f.links.push_back({3, 0, 0});
  EXPECT_TRUE(mc::m2::dtx::topo_order(f, order));
  EXPECT_EQ(order, (mcvec<int>{2, 1, 0, 3}));
}

TEST(MathcodecOrder, ClassDependencyRules) {
  // Class 0 holds the key in each case, so {1, 0} means that the key blocked it and {0, 1} that it
  // did not.
  const struct {
    const char* name;
    int kind;
    int a;
    int b;
    bool named;
    mcvec<int> want;
  } cases[] = {
      {"own class never blocks", 0, 0, 0, true, {0, 1}},
      {"kind 4 counts its class", 4, 1, 0, true, {1, 0}},
      {"kind 7 counts both classes", 7, 0, 1, true, {1, 0}},
      {"misc class keys ignored", 0, 1, 0, false, {0, 1}},
  };
  for (const auto& c : cases) {
    mcvec<Cls> cls = {NumClass(1), NumClass(1)};
    cls[0].named = c.named;
    Reads(cls[0], 0, c.kind, c.a, c.b);
    mcvec<int> order;
    EXPECT_TRUE(mc::m2::dtx::topo_order(FrameOf(cls), order)) << c.name;
    EXPECT_EQ(order, c.want) << c.name;
  }
}

TEST(MathcodecOrder, ClassCycleAndBadNumbers) {
  mcvec<Cls> cls = {NumClass(1), NumClass(1), NumClass(1)};
  Reads(cls[0], 0, 0, 1, 0);
  Reads(cls[1], 0, 0, 0, 0);
  // The stale 9 shows that the result is cleared first.
  mcvec<int> order = {9};
  EXPECT_FALSE(mc::m2::dtx::topo_order(FrameOf(cls), order));
  // Classes 0 and 1 wait for each other; on failure the list still holds the class that could be
  // placed.
  EXPECT_EQ(order, (mcvec<int>{2}));
  EXPECT_TRUE(mc::m2::dtx::topo_order(Frame{}, order));
  EXPECT_TRUE(order.empty());
  mcvec<Cls> bad = {NumClass(1)};
  Reads(bad[0], 0, 0, 5, 0);
  EXPECT_THROW(mc::m2::dtx::topo_order(FrameOf(bad), order), std::runtime_error);
  Frame link = FrameOf({NumClass(1)});
  // Links are checked like keys: class 4 does not exist in a frame of one.
  link.links.push_back({4, 0, 0});
  EXPECT_THROW(mc::m2::dtx::topo_order(link, order), std::runtime_error);
}

TEST(MathcodecOrder, SlotsComeOutLowestReadyFirst) {
  // Slot 0 reads 1, 1 reads 2, 3 free.
  Cls c = NumClass(4);
  Reads(c, 0, 0, 0, 1);
  Reads(c, 1, 1, 0, 2, true);
  Reads(c, 3, 0, 0, 3);  // itself: never blocks
  Reads(c, 2, 4, 0, 0);  // a latent: no slot dependency
  Reads(c, 2, 0, 1, 3);  // another class: no slot dependency
  mcvec<int> order;
  EXPECT_TRUE(mc::m2::dtx::slot_order(FrameOf({NumClass(1), c}), 1, order));
  // As class 1, only the key naming class 1 (slot 2 reads 3) counts.
  EXPECT_EQ(order, (mcvec<int>{0, 1, 3, 2}));
  EXPECT_TRUE(mc::m2::dtx::slot_order(FrameOf({c}), 0, order));
  // Slots 2 and 3 are ready at first. Taking 2 frees 1, and 1 frees 0, both lower than 3, so 3
  // comes last.
  EXPECT_EQ(order, (mcvec<int>{2, 1, 0, 3}));
  std::set<int> deps;
  mc::m2::dtx::slot_deps_of(c, 0, 2, deps);
  EXPECT_TRUE(deps.empty());
  mc::m2::dtx::slot_deps_of(c, 0, 3, deps);
  // The dependency list does include the slot itself; slot_order is what disregards it.
  EXPECT_EQ(deps, (std::set<int>{3}));
}

TEST(MathcodecOrder, SlotCycleAndEmptyClass) {
  Cls c = NumClass(3);
  Reads(c, 0, 0, 0, 1);
  Reads(c, 1, 2, 0, 0);
  mcvec<int> order;
  EXPECT_FALSE(mc::m2::dtx::slot_order(FrameOf({c}), 0, order));
  // Slots 0 and 1 read each other, so only slot 2 is placed.
  EXPECT_EQ(order, (mcvec<int>{2}));
  EXPECT_TRUE(mc::m2::dtx::slot_order(FrameOf({NumClass(0)}), 0, order));
  EXPECT_TRUE(order.empty());
  Cls bad = NumClass(1);
  Reads(bad, 0, 0, 0, 7);
  EXPECT_THROW(mc::m2::dtx::slot_order(FrameOf({bad}), 0, order), std::runtime_error);
  // This time the class number is also out of range, as the frame has only class 0.
  EXPECT_THROW(mc::m2::dtx::slot_order(FrameOf({bad}), 1, order), std::runtime_error);
}

TEST(MathcodecOrder, SlotFormatOfItsPart) {
  Cls c = NumClass(2);
  c.parts[2].slot.fmt.type = 5;
  // Slot 1 is part 2, behind the literal; slot 0 keeps the default type 0, and slot 2 is past the
  // end.
  EXPECT_EQ(mc::m2::dtx::slot_fmt(c, 1).type, 5);
  EXPECT_EQ(mc::m2::dtx::slot_fmt(c, 0).type, 0);
  EXPECT_THROW(mc::m2::dtx::slot_fmt(c, 2), std::runtime_error);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
