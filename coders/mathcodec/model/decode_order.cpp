// Decode orders of a planned frame: classes and slots.
#include "coders/mathcodec/model/decode_order.h"

namespace mc::m2::dtx {

namespace {

// Calls f on every key of the slot's main and second stage lists.
template <class F>
void each_key(const tv::Slot& slot, F f) {
  for (const mcvec<tv::TStage>* list : {&slot.stages, &slot.stages2}) {
    for (const tv::TStage& st : *list) {
      for (const tv::Key& k : st.keys) f(k);
    }
  }
}

// Whether every member of `deps` other than `self` is placed.
bool ready(const std::set<int>& deps, int self, const mcvec<u8>& placed) {
  // Passing a `self` that is no index, such as -1, switches the exception off.
  for (const int d : deps) {
    if (d != self && placed[static_cast<u64>(d)] == 0) return false;
  }
  return true;
}

}  // namespace

// A class placed early in a pass already counts for the later ones in it. If class 0 needs 2 and
// class 2 needs 1, the first pass places 1 and 2, the second 0.
bool topo_order(const tv::Frame& fr, mcvec<int>& order) {
  order.clear();
  const auto count = static_cast<u64>(fr.ncls);
  mcvec<std::set<int>> deps(count);
  // The first class of a link waits for the second.
  for (const auto& link : fr.links) deps[static_cast<u64>(link[0])].insert(link[1]);
  for (u64 i = 0; i < count; ++i) {
    const tv::Cls& cls = fr.classes[i];
    if (!cls.named) continue;
    for (const tv::Part& part : cls.parts) {
      if (part.lit) continue;
      each_key(part.slot, [&](const tv::Key& k) {
        deps.data()[i].insert(k.a);
        // For the other kinds the second number does not name a class and must not become a
        // dependency.
        if (k.kind == 7) deps.data()[i].insert(k.b);
      });
    }
  }
  mcvec<u8> placed(count);
  while (order.size() < count) {
    bool progress = false;
    for (u64 i = 0; i < count; ++i) {
      if (placed.data()[i] != 0 || !ready(deps.data()[i], static_cast<int>(i), placed)) continue;
      order.push_back(static_cast<int>(i));
      placed.data()[i] = 1;
      progress = true;
    }
    // A pass that places nothing would repeat forever, so the remaining classes wait on each
    // other.
    if (!progress) return false;
  }
  return true;
}

void slot_deps_of(const tv::Cls& cls, int c, u64 s, std::set<int>& deps) {
  each_key(slot_at(cls, s), [&](const tv::Key& k) {
    // Just these kinds carry a slot index in their second number.
    const bool slot_key = k.kind <= 3 || k.kind == 6;
    if (slot_key && k.a == c) deps.insert(k.b);
  });
}

// The search restarts at slot 0 after each placement, unlike the passes of topo_order. If slot 0
// needs 1 and slot 2 needs nothing, the order is 1, 0, 2, where passes would give 1, 2, 0.
bool slot_order(const tv::Frame& fr, int c, mcvec<int>& order) {
  order.clear();
  const tv::Cls& cls = fr.classes[static_cast<u64>(c)];
  const auto count = static_cast<u64>(cls.nslots);
  mcvec<std::set<int>> deps(count);
  for (u64 s = 0; s < count; ++s) {
    slot_deps_of(cls, c, s, deps.data()[s]);
    // A slot reading itself would otherwise look like a cycle; with that entry gone, ready gets -1
    // as self.
    deps.data()[s].erase(static_cast<int>(s));
  }
  mcvec<u8> placed(count);
  while (order.size() < count) {
    u64 s = 0;
    while (s < count && (placed.data()[s] != 0 || !ready(deps.data()[s], -1, placed))) ++s;
    if (s == count) return false;
    order.push_back(static_cast<int>(s));
    placed.data()[s] = 1;
  }
  return true;
}

const tv::Slot& slot_at(const tv::Cls& cls, u64 i) { return cls.parts[static_cast<u64>(cls.slot_parts[i])].slot; }

tv::Slot& slot_at(tv::Cls& cls, u64 i) { return cls.parts[static_cast<u64>(cls.slot_parts[i])].slot; }

bool set_class_steps(tv::Frame& fr, int c) {
  mcvec<int> slots;
  // Worked out before the list is cleared, which is what leaves the old steps intact on a cycle.
  if (!slot_order(fr, c, slots)) return false;
  tv::Cls& cls = fr.classes[static_cast<u64>(c)];
  cls.steps.clear();
  // Latents come first, marked 0, so the slots, marked 1, can read them.
  for (u64 l = 0; l < cls.lat_kinds.size(); ++l) cls.steps.emplace_back(0, static_cast<int>(l));
  for (const int s : slots) cls.steps.emplace_back(1, s);
  return true;
}

const tv::Fmt& slot_fmt(const tv::Cls& cls, u64 i) { return slot_at(cls, i).fmt; }

}  // namespace mc::m2::dtx
