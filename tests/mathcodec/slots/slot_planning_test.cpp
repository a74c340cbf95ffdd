#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "coders/mathcodec/model/decode_order.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/slots/pipeline_pick.h"
#include "coders/mathcodec/slots/slot_planning.h"
#include "tests/mathcodec/stream_builder.h"
#include "tests/mathcodec/text_builder.h"

namespace mctest {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using mc::m2::dtx::LatP;
using mc::m2::dtx::NumPlan;
using mc::m2::dtx::ParKey;
using mc::m2::dtx::PtrSlot;
using mc::m2::dtx::TD;
using mc::tv::Cls;
using mc::tv::Frame;
using mc::tv::Fmt;
using mc::tv::Key;
using mc::tv::TStage;
using Steps = mcvec<std::pair<int, int>>;

class McSlotPlan : public ::testing::Test {
 protected:
  void TearDown() override { mc::ResetState(); }

  mc::tv::Hints& Hints() { return mc::mc_tls_obj(mc::m2::g_text_hints_p); }

  // A state as the record phase leaves it: `classes` (misc last) in a new
  // sandbox, and the lines of `text` with their classes.
  void Start(mcvec<Cls> classes, const std::string& text_in, const mcvec<int>& cls_of_line) {
    text = text_in;
    td.data = reinterpret_cast<const u8*>(text.data());
    td.size = text.size();
    td.n_lines = cls_of_line.size();
    td.cls_of_line = cls_of_line;
    td.sand = std::make_unique<mc::m2::dtx::Sand>();
    Frame& f = td.sand->frame;
    f.len = text.size();
    f.ncls = static_cast<int>(classes.size());
    f.nnamed = f.ncls - 1;
    for (u64 c = 0; c < classes.size(); ++c) {
      classes[c].steps.clear();
      classes[c].runs = false;
      classes[c].name = c + 1 < classes.size() ? "L" + std::to_string(c) : "misc";
    }
    f.classes = std::move(classes);
    const u64 count = f.classes.size();
    td.cls_data.resize(count);
    for (u64 c = 0; c < count; ++c) {
      td.cls_data[c].num_cols.resize(static_cast<u64>(f.classes[c].nslots));
      td.cls_data[c].text_cols.resize(static_cast<u64>(f.classes[c].nslots));
    }
    for (u64 j = 0; j < cls_of_line.size(); ++j) {
      td.cls_data[static_cast<u64>(cls_of_line[j])].line_idx.push_back(static_cast<mc::u32>(j));
    }
    td.run_len_sets.resize(count);
    td.free_runs.assign(count, 0);
  }

  // Records from the record index of every line; each class's first rows.
  void Records(const mcvec<int>& rec_of_line) {
    td.rec_of_line = rec_of_line;
    td.n_records = rec_of_line.empty() ? 0 : static_cast<u64>(rec_of_line.back()) + 1;
    td.rec_first_row.assign(td.cls_data.size(), mcvec<u64>(td.n_records + 1, 0));
    for (u64 c = 0; c < td.cls_data.size(); ++c) {
      for (const mc::u32 line : td.cls_data[c].line_idx) ++td.rec_first_row[c][static_cast<u64>(rec_of_line[line]) + 1];
      for (u64 r = 0; r < td.n_records; ++r) td.rec_first_row[c][r + 1] += td.rec_first_row[c][r];
    }
  }

  // Batches of three timed items closed by a literal line, one stray line
  // in the last batch: item lines (L0), the closing lines (L1, which ends
  // a record), the stray line (misc).
  void Batches() {
    const Fmt i = Int();
    std::string t;
    mcvec<int> cls;
    mcvec<int> rec;
    const int ms[12] = {10, 12, 15, 11, 13, 14, 10, 16, 12, 9, 10, 11};
    for (int r = 0; r < 4; ++r) {
      for (int k = 0; k < 3; ++k) {
        const int id = 3 * r + k;
        t += "item " + std::to_string(id + 1) + " took " + std::to_string(ms[id]) + "ms\n";
        cls.push_back(0);
        rec.push_back(r);
      }
      if (r == 3) {
        t += "stray line\n";
        cls.push_back(2);
        rec.push_back(r);
      }
      t += "end of batch\n";
      cls.push_back(1);
      rec.push_back(r);
    }
    Start({Class({{"item ", nullptr}, {"", &i}, {" took ", nullptr}, {"", &i}, {"ms", nullptr}}),
           Class({{"end of batch", nullptr}}), Misc()},
          t, cls);
    td.sand->frame.rec_cls = 1;
    Records(rec);
    for (int id = 0; id < 12; ++id) {
      td.cls_data[0].num_cols[0].push_back(id + 1);
      td.cls_data[0].num_cols[1].push_back(ms[id]);
    }
    td.run_len_sets[0] = {3};
    td.run_len_sets[1] = {1};
    td.free_runs[2] = 1;
    td.layouts = {{{0, 1, 3}, {1, 1, 1}}};
  }

  // Per record sixteen node values (L0) of four trees and twelve edges (L1)
  // naming, by row within the record, the parent of each node that is no
  // root; a node's value is its parent's plus a little. The edges' run
  // length is linked to the nodes' first value, so that the nodes cannot
  // come first once they are coded against their parents.
  void Forest() {
    const Fmt i = Int();
    std::mt19937_64 rng(41);
    std::string t;
    mcvec<int> cls;
    mcvec<int> rec;
    mcvec<i64> nodes;
    mcvec<i64> from;
    mcvec<i64> to;
    for (int r = 0; r < 8; ++r) {
      i64 v[16];
      for (int j = 0; j < 16; ++j) {
        if (j % 4 == 0) {
          v[j] = static_cast<i64>(rng() % 1000000000);
          continue;
        }
        const int p = static_cast<int>(rng() % static_cast<u64>(j));
        v[j] = v[p] + static_cast<i64>(rng() % 4);
        from.push_back(p + 1);
        to.push_back(j + 1);
      }
      for (int j = 0; j < 16; ++j) {
        t += "node " + std::to_string(v[j]) + "\n";
        nodes.push_back(v[j]);
        cls.push_back(0);
        rec.push_back(r);
      }
      for (u64 e = from.size() - 12; e < from.size(); ++e) {
        t += "edge " + std::to_string(from[e]) + " " + std::to_string(to[e]) + "\n";
        cls.push_back(1);
        rec.push_back(r);
      }
    }
    Start({Class({{"node ", nullptr}, {"", &i}}), Class({{"edge ", nullptr}, {"", &i}, {" ", nullptr}, {"", &i}}),
           Misc()},
          t, cls);
    Records(rec);
    td.cls_data[0].num_cols[0] = nodes;
    td.cls_data[1].num_cols = {from, to};
    td.count_links[1] = {0, 0};
    ptr_slots[1] = {{0, 0}, {1, 0}};
    par_keys = {{0, 1, 0, 1}};
  }

  std::string text;
  TD td;
  std::map<int, mcvec<PtrSlot>> ptr_slots;
  mcvec<ParKey> par_keys;
};

Steps SlotSteps(int slots) {
  Steps out;
  for (int s = 0; s < slots; ++s) out.emplace_back(1, s);
  return out;
}

bool AnyStageOfType(const Frame& f, int type) {
  for (const Cls& c : f.classes) {
    for (const mc::tv::Part& p : c.parts) {
      for (const TStage& st : p.slot.stages) {
        if (st.type == type) return true;
      }
    }
  }
  return false;
}

std::string Decoded(const Frame& frame, const mcvec<mcvec<i64>>& streams) {
  StreamBuilder b;
  for (const auto& s : streams) b.plain(s);
  Container c = b.finish();
  mc::tv::Src src = c.source(frame.len + 64);
  mcvec<u8> out;
  mc::tv::decode_frame(frame, src, out);
  return std::string(out.begin(), out.end());
}

TEST_F(McSlotPlan, SmallFrameIsCompleteAndCodesItsText) {
  Batches();
  Hints().line_cls = {9, 9};
  Hints().latents = {{mc::tv::LatHint{{1}, {1}}}};
  ASSERT_EQ(mc::m2::dtx::plan_slots(td, ptr_slots, par_keys), 0);
  const Frame& f = td.sand->frame;

  EXPECT_EQ(f.order, (mcvec<int>{0, 1, 2}));
  EXPECT_EQ(f.skels, (mcvec<mcvec<mc::tv::El>>{{{0, 1, 3}, {1, 1, 1}}}));
  EXPECT_TRUE(f.links.empty());
  EXPECT_TRUE(f.rels.empty());
  // No planner touched a class: no latents, and only slots to decode.
  EXPECT_TRUE(f.classes[0].lat_kinds.empty());
  EXPECT_EQ(f.classes[0].steps, SlotSteps(2));
  EXPECT_TRUE(f.classes[1].steps.empty());
  EXPECT_TRUE(f.classes[2].steps.empty());
  EXPECT_EQ(f.classes[0].runs, false);
  EXPECT_EQ(f.classes[1].runs, false);
  EXPECT_EQ(f.classes[2].runs, true);

  // The model holds what the region's forward will: records per row,
  // first rows per record, the value columns moved in.
  const mc::tv::Decoder& model = td.sand->fwd.model;
  EXPECT_EQ(model.lines, 4u);
  EXPECT_EQ(model.rows[0], (mcvec<i64>{0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3}));
  EXPECT_EQ(model.rows[2], (mcvec<i64>{3}));
  EXPECT_EQ(model.line_row[0], (mcvec<i64>{0, 3, 6, 9, 12}));
  EXPECT_EQ(model.line_row[2], (mcvec<i64>{0, 0, 0, 0, 1}));
  EXPECT_EQ(model.values[0][1], (mcvec<i64>{10, 12, 15, 11, 13, 14, 10, 16, 12, 9, 10, 11}));
  EXPECT_TRUE(td.cls_data[0].num_cols[0].empty());

  // The hints replace what an earlier segment left.
  const mc::tv::Hints& h = Hints();
  EXPECT_EQ(h.line_cls, (mcvec<i64>{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 1}));
  EXPECT_EQ(h.const_counts, (mcvec<mcvec<i64>>{{3}, {1}, {}}));
  ASSERT_EQ(h.latents.size(), 3u);
  for (const auto& list : h.latents) EXPECT_TRUE(list.empty());
  EXPECT_EQ(h.len, text.size());

  // The frame survives its own writer and reader, and with the hints the
  // region's forward and inverse give the text back.
  EXPECT_EQ(Reparse(f, text.size()), f);
  const auto streams = mc::tv::forward_frame(f, h, td.data, td.size);
  EXPECT_EQ(Decoded(f, streams), text);
}

TEST_F(McSlotPlan, ParentKeysThatCloseACycleAreDropped) {
  // The fixture must make the first choice fail: with the parent keys the
  // nodes are coded against their parents, and the classes form a cycle.
  Forest();
  {
    TD probe;
    probe.sand = std::make_unique<mc::m2::dtx::Sand>();
    probe.sand->frame = td.sand->frame;
    probe.cls_data = td.cls_data;
    probe.rec_of_line = td.rec_of_line;
    probe.n_records = td.n_records;
    probe.rec_first_row = td.rec_first_row;
    mc::m2::dtx::load_sandbox(probe);
    probe.sand->frame.links = {{1, 0, 0}};
    ASSERT_TRUE(mc::m2::dtx::pick_pipelines(probe, true, ptr_slots, par_keys, {}));
    ASSERT_TRUE(AnyStageOfType(probe.sand->frame, 6));
    mcvec<int> order;
    ASSERT_FALSE(mc::m2::dtx::topo_order(probe.sand->frame, order));
  }
  ASSERT_EQ(mc::m2::dtx::plan_slots(td, ptr_slots, par_keys), 0);
  const Frame& f = td.sand->frame;
  EXPECT_TRUE(f.rels.empty());
  EXPECT_FALSE(AnyStageOfType(f, 6));
  EXPECT_EQ(f.links, (mcvec<std::array<int, 3>>{{1, 0, 0}}));
  EXPECT_EQ(f.order, (mcvec<int>{0, 1, 2}));
  EXPECT_EQ(f.classes[1].steps, SlotSteps(2));
}

TEST_F(McSlotPlan, NoClassOrderRejectsAndKeepsTheHints) {
  // Two classes whose run lengths come from each other have no order with
  // or without references.
  Batches();
  td.count_links[0] = {1, 0};
  td.count_links[1] = {0, 0};
  Hints().line_cls = {7};
  EXPECT_EQ(mc::m2::dtx::plan_slots(td, ptr_slots, par_keys), 1);
  EXPECT_EQ(Hints().line_cls, (mcvec<i64>{7}));
}

TEST_F(McSlotPlan, LatentHints) {
  struct Case {
    bool fl;
    mcvec<i64> vals;
    mcvec<i64> starts;
    mcvec<i64> codes;
    u64 rows;
    mcvec<i64> runs;
    mcvec<i64> out;
  };
  const Case cases[] = {
      {false, {5, 5, 5, 7, 7}, {}, {}, 5, {3, 2}, {5, 7}},
      {false, {4, 9, 4}, {}, {}, 3, {1, 1, 1}, {4, 9, 4}},
      {false, {-1}, {}, {}, 1, {1}, {-1}},
      {false, {}, {}, {}, 0, {}, {}},
      {true, {}, {0, 4, 10}, {17, -3, 5}, 12, {4, 6, 2}, {17, -3, 5}},
      {true, {}, {0}, {8}, 1, {1}, {8}},
  };
  for (const Case& c : cases) {
    LatP lat;
    lat.fl = c.fl;
    lat.vals = c.vals;
    lat.starts = c.starts;
    lat.codes = c.codes;
    const mc::tv::LatHint h = mc::m2::dtx::latent_hint(lat, c.rows);
    EXPECT_EQ(h.runs, c.runs) << c.fl << " " << c.rows;
    EXPECT_EQ(h.vals, c.out) << c.fl << " " << c.rows;
  }
}

TStage ReadsLatent(int cls, int id) {
  TStage st;
  st.type = 13;
  Key k;
  k.kind = 4;
  k.a = cls;
  k.b = id;
  Key other;
  other.kind = 0;
  other.a = cls;
  other.b = id;
  st.keys = {k, other};
  return st;
}

TEST_F(McSlotPlan, InstallingAPlanNumbersLatentsByPosition) {
  Batches();
  mc::m2::dtx::load_sandbox(td);
  NumPlan plan;
  plan.lats.resize(2);
  plan.lats[0].id = 3;
  plan.lats[0].vals = {1, 1, 2};
  plan.lats[1].id = 7;
  plan.lats[1].fl = true;
  plan.lats[1].fvals = {0.5, -2.0};
  plan.pipes[1] = {ReadsLatent(0, 7), ReadsLatent(0, 3)};
  td.sand->frame.classes[0].lat_kinds = {5};
  td.sand->frame.classes[0].lat_args = {{1, 2, 3}};
  mc::m2::dtx::install_plan(td, 0, plan);

  // Latent keys name positions; other keys keep their numbers.
  EXPECT_EQ(plan.pipes[1][0].keys[0].b, 1);
  EXPECT_EQ(plan.pipes[1][1].keys[0].b, 0);
  EXPECT_EQ(plan.pipes[1][0].keys[1].b, 7);
  const Cls& c = td.sand->frame.classes[0];
  EXPECT_EQ(c.lat_kinds, (mcvec<int>{0, 1}));
  EXPECT_EQ(c.lat_args, (mcvec<std::array<int, 3>>{{0, 0, 0}, {0, 0, 0}}));
  const mc::tv::Decoder& model = td.sand->fwd.model;
  EXPECT_EQ(model.lat_i[0], (mcvec<mcvec<i64>>{{1, 1, 2}, {}}));
  EXPECT_EQ(model.lat_d[0],
            (mcvec<mcvec<i64>>{{}, {std::bit_cast<i64>(0.5), std::bit_cast<i64>(-2.0)}}));
}

TEST_F(McSlotPlan, ALatentKeyWithoutItsLatentFails) {
  Batches();
  mc::m2::dtx::load_sandbox(td);
  NumPlan plan;
  plan.lats.resize(1);
  plan.lats[0].id = 2;
  plan.pipes[0] = {ReadsLatent(0, 5)};
  try {
    mc::m2::dtx::install_plan(td, 0, plan);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "map::at");
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mctest
