// The writer side of a templated class's streams, shared by the text, table and fields kinds.
#include "coders/mathcodec/model/class_streams.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace mc::tv {

namespace {
// Most blanks a pad value holds on either side.
constexpr u64 kMaxPad = 7;
using Side = mcvec<mcvec<i64>>;

// Applies a stage list in order; the side streams of each stage in turn.
mcvec<Side> run_stages(Fwd& fwd, const mcvec<TStage>& stages, mcvec<i64>& col, mcvec<i64>* snapshot) {
  // Entry i holds the side streams of stage i, kept even when a stage makes none, so that
  // put_staged can walk the stages backwards.
  mcvec<Side> sides;
  for (const TStage& st : stages) {
    Side side;
    fwd.forward(st, col, side);
    sides.push_back(std::move(side));
    // With several flagged stages the last one wins, since each overwrites the copy taken before
    // it.
    if (st.flag && snapshot != nullptr) *snapshot = col;
  }
  return sides;
}

// The staged column, then the side streams, last stage first.
void put_staged(mcvec<mcvec<i64>>& out, mcvec<i64>&& col, mcvec<Side>&& sides) {
  out.push_back(std::move(col));
  for (size_t i = sides.size(); i-- > 0;) {
    for (auto& s : sides[i]) out.push_back(std::move(s));
  }
}

// Texts of such a slot go out without a length stream, the format's width standing in for it.
bool fixed_width(const Fmt& f) { return f.align == 2 && f.width > 0; }

// Sends the two hint lists as they are, then expands them into the model's latent column for keys
// to read. With n = 5, runs 2, 0, 1 and values 7, 9, 4 the column becomes 7, 7, 4, 0, 0.
void emit_latent(const Hints& hints, int cls, int o, const Cls& c, u64 n, Fwd& fwd) {
  const LatHint& h = hints.latents[static_cast<size_t>(cls)][static_cast<size_t>(o)];
  fwd.out.push_back(h.runs);
  fwd.out.push_back(h.vals);
  const bool integer = c.lat_kinds[static_cast<size_t>(o)] == 0;
  mcvec<i64>& col = integer ? fwd.model.lat_i[static_cast<size_t>(cls)][static_cast<size_t>(o)]
                            : fwd.model.lat_d[static_cast<size_t>(cls)][static_cast<size_t>(o)];
  // Rows that no run reaches keep this zero.
  col.assign(n, 0);
  u64 row = 0;
  for (size_t j = 0; j < h.runs.size(); ++j) {
    const i64 len = h.runs.data()[j];
    if (len <= 0) continue;
    // Checked against the rows still free before writing, because the fill below goes through
    // data() with no check of its own.
    if (static_cast<u64>(len) > n - row) mcvec_out_of_range();
    // A non-integer latent is held in the column scaled by 2^20, so 3 becomes 3145728; the shift
    // is done unsigned to keep negative values well defined.
    const i64 v = integer ? h.vals[j] : static_cast<i64>(static_cast<u64>(h.vals[j]) << 20);
    for (i64 k = 0; k < len; ++k) col.data()[row++] = v;
  }
}

// The order of streams is fixed: staged column, its side streams, negative-zero rows, the three
// exception streams, then the print modes with their sides and the fine parameters. The optional
// groups depend on the slot's format alone, so a group that is switched on is sent even when its
// lists are empty.
void emit_value_slot(const Slot& slot, int cls, int s, ParsedClass& rows, u64 n, Fwd& fwd) {
  Decoder& model = fwd.model;
  if (!model.need_done) model.init_need();
  const size_t c = static_cast<size_t>(cls);
  const size_t k = static_cast<size_t>(s);
  mcvec<i64> values;
  // Parsed values take precedence; the model's column is used only when it has exactly one value
  // per row.
  if (!rows.values[k].empty()) {
    values = rows.values[k];
  } else if (n > 0 && model.values[c][k].size() == n) {
    values = model.values[c][k];
  }
  mcvec<i64> col = values;
  mcvec<i64> snapshot;
  bool flagged = std::any_of(slot.stages.begin(), slot.stages.end(), [](const TStage& st) { return st.flag; });
  mcvec<Side> sides = run_stages(fwd, slot.stages, col, &snapshot);
  // Must come before put_staged, which moves the column away.
  if (model.need_raw[c][k] != 0) model.raw[c][k] = col;
  // A flagged stage defines the intermediate column, namely the column right after that stage.
  // Without one, the values from before the first stage are kept, and only if some key needs them.
  if (flagged) {
    model.inter[c][k] = std::move(snapshot);
  } else if (model.need_inter[c][k] != 0) {
    model.inter[c][k] = values;
  }
  put_staged(fwd.out, std::move(col), std::move(sides));
  if (slot.fmt.neg_zero != 0) {
    mcvec<i64> nz;
    const mcvec<u8>& flags = rows.neg_zero[k];
    for (size_t r = 0; r < flags.size(); ++r) {
      if (flags.data()[r] != 0) nz.push_back(static_cast<i64>(r));
    }
    fwd.out.push_back(std::move(nz));
  }
  if (slot.fmt.exceptions != 0) {
    mcvec<i64> gaps;
    mcvec<i64> lens;
    mcvec<i64> bytes;
    int prev = 0;
    const mcvec<int>& exc = rows.exc_rows[k];
    const mcvec<std::string>& texts = rows.exc_texts[k];
    for (size_t i = 0; i < exc.size(); ++i) {
      // Rows are sent as distances from the previous one, the first from row 0: rows 3, 7, 12 give
      // 3, 4, 5.
      gaps.push_back(exc.data()[i] - prev);
      prev = exc.data()[i];
      const std::string& t = texts[i];
      lens.push_back(static_cast<i64>(t.size()));
      for (char ch : t) bytes.push_back(static_cast<u8>(ch));
    }
    fwd.out.push_back(std::move(gaps));
    fwd.out.push_back(std::move(lens));
    fwd.out.push_back(std::move(bytes));
  }
  if (slot.fmt.ext != 0) {
    if (k >= rows.fp_modes.size() || k >= rows.fp_fine.size()) fail("float print columns");
    // A copy, because the stages rewrite the column in place and the parsed rows stay as they
    // were.
    mcvec<i64> modes = rows.fp_modes[k];
    mcvec<Side> mode_sides = run_stages(fwd, slot.stages2, modes, nullptr);
    put_staged(fwd.out, std::move(modes), std::move(mode_sides));
    fwd.out.push_back(rows.fp_fine[k]);
  }
}

// Mode 3 builds a first-seen dictionary and is the one mode that runs stages and fills model
// columns; mode 1 builds a sorted dictionary; the other modes send the bytes of the texts in row
// order.
void emit_token_slot(const Slot& slot, int cls, int s, ParsedClass& rows, Fwd& fwd) {
  const mcvec<std::string>& tokens = rows.tokens[static_cast<size_t>(s)];
  const bool fixed = fixed_width(slot.fmt);
  if (slot.tok_mode == 3) {
    mcvec<std::string> middles;
    mcvec<i64> pads;
    const bool padded = (slot.tok_flags & 1) != 0;
    if (padded) split_pads(tokens, middles, pads);
    mcvec<mcvec<i64>> dict;
    mcvec<i64> ids;
    dict1_forward(slot, padded ? middles : tokens, dict, &ids);
    // dict1_forward puts the index column first and the sub-streams after it, which is why the
    // loop further down starts at 1.
    mcvec<i64> idx = std::move(dict[0]);
    mcvec<Side> sides = run_stages(fwd, slot.stages, idx, nullptr);
    Decoder& model = fwd.model;
    const size_t c = static_cast<size_t>(cls);
    const size_t k = static_cast<size_t>(s);
    // The raw column is the index after its stages, while the other two hold the plain token ids.
    // The ids are copied once before they are moved, so these lines cannot be swapped.
    model.raw[c][k] = idx;
    model.values[c][k] = ids;
    model.inter[c][k] = std::move(ids);
    put_staged(fwd.out, std::move(idx), std::move(sides));
    if (padded) {
      mcvec<Side> pad_sides = run_stages(fwd, slot.stages2, pads, nullptr);
      put_staged(fwd.out, std::move(pads), std::move(pad_sides));
    }
    for (size_t i = 1; i < dict.size(); ++i) fwd.out.push_back(std::move(dict[i]));
    return;
  }
  mcvec<i64> bytes;
  mcvec<i64> lens;
  if (slot.tok_mode == 1) {
    // The tokens b, a, b give the dictionary a, b and the indexes 1, 0, 1.
    mcvec<std::string> sorted(tokens.begin(), tokens.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    mcvec<i64> idx;
    idx.reserve(tokens.size());
    for (const std::string& t : tokens) {
      idx.push_back(std::lower_bound(sorted.begin(), sorted.end(), t) - sorted.begin());
    }
    for (const std::string& t : sorted) {
      // The cast to u8 keeps bytes from 128 up positive where char is signed.
      for (char ch : t) bytes.push_back(static_cast<u8>(ch));
      lens.push_back(static_cast<i64>(t.size()));
    }
    fwd.out.push_back(std::move(bytes));
    if (!fixed) fwd.out.push_back(std::move(lens));
    fwd.out.push_back(std::move(idx));
    return;
  }
  for (const std::string& t : tokens) {
    for (char ch : t) bytes.push_back(static_cast<u8>(ch));
    // The line feed ends each text in place of a length, so the texts must hold none themselves.
    if (slot.tok_mode == 2) bytes.push_back('\n');
    lens.push_back(static_cast<i64>(t.size()));
  }
  fwd.out.push_back(std::move(bytes));
  if (slot.tok_mode != 2 && !fixed) fwd.out.push_back(std::move(lens));
}

}  // namespace

// Follows the steps that set_class_steps lays down, so they must be set beforehand. In a step the
// first number is 0 for a latent; otherwise the second is a slot index, which slot_parts turns
// into a position among the parts, literals included. Format type 2 marks a slot of texts.
void emit_class(const Frame& frame, const Hints& hints, int cls, ParsedClass& rows, u64 n, Fwd& fwd) {
  const Cls& c = frame.classes[static_cast<size_t>(cls)];
  for (const auto& [is_slot, index] : c.steps) {
    if (is_slot == 0) {
      emit_latent(hints, cls, index, c, n, fwd);
      continue;
    }
    const int part = c.slot_parts[static_cast<size_t>(index)];
    const Slot& slot = c.parts[static_cast<size_t>(part)].slot;
    if (slot.fmt.type == 2) {
      emit_token_slot(slot, cls, index, rows, fwd);
    } else {
      emit_value_slot(slot, cls, index, rows, n, fwd);
    }
  }
}

// Tokens a, b, a give the index column 0, 0, 1 and the ids 0, 1, 0. The map's keys are views into
// `tokens`, which must therefore stay unchanged during the call.
void dict1_forward(const Slot& slot, const mcvec<std::string>& tokens, mcvec<mcvec<i64>>& out,
                   mcvec<i64>* ids) {
  mcvec<i64> index;
  index.reserve(tokens.size());
  mcvec<mcvec<i64>> subs(static_cast<size_t>(slot.tok_ctx < 0 ? 0 : slot.tok_ctx));
  std::unordered_map<std::string_view, i64> seen;
  for (const std::string& tok : tokens) {
    // The map's size is read before the insertion, so the first new token gets id 0.
    const auto [it, fresh] = seen.emplace(tok, static_cast<i64>(seen.size()));
    if (!fresh) {
      index.push_back(it->second + 1);
    } else {
      index.push_back(0);
      // For a new token "ab", a goes to the sub-stream routed from kEntryStart, b to the one
      // routed from a, and the closing tok_byte to the one routed from b. An empty token sends
      // just tok_byte, routed from kEntryStart.
      int ctx = kEntryStart;
      for (char c : tok) {
        const u8 b = static_cast<u8>(c);
        subs[static_cast<size_t>(slot.ctx_map[ctx])].push_back(b);
        ctx = b;
      }
      subs[static_cast<size_t>(slot.ctx_map[ctx])].push_back(slot.tok_byte);
    }
    if (ids != nullptr) ids->push_back(it->second);
  }
  out.push_back(std::move(index));
  for (auto& s : subs) out.push_back(std::move(s));
}

// Leading blanks are taken first and trailing ones only from what is left, so no blank counts
// twice: ten blanks give lead 7, trail 3 and an empty middle.
void split_pads(const mcvec<std::string>& tokens, mcvec<std::string>& rest, mcvec<i64>& pads) {
  pads.clear();
  for (const std::string& tok : tokens) {
    const u64 len = tok.size();
    u64 lead = 0;
    while (lead < len && lead < kMaxPad && tok[lead] == ' ') ++lead;
    u64 trail = 0;
    while (trail < kMaxPad && lead + trail < len && tok[len - 1 - trail] == ' ') ++trail;
    rest.push_back(tok.substr(lead, len - lead - trail));
    // Both counts stay below 8, so the pair can be split again by dividing by 8. Two leading and
    // one trailing blank give 17.
    pads.push_back(static_cast<i64>(8 * lead + trail));
  }
}

}  // namespace mc::tv
