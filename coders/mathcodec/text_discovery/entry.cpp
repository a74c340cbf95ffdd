// The entry of text discovery: lexing modes, keyed lines and attempts.
#include "coders/mathcodec/text_discovery/entry.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <utility>

#include "coders/mathcodec/lines/format_inference.h"
#include "coders/mathcodec/lines/lexer.h"
#include "coders/mathcodec/lines/markup_transform.h"
#include "coders/mathcodec/model/class_streams.h"
#include "coders/mathcodec/model/frame.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/slots/slot_planning.h"
#include "coders/mathcodec/text_discovery/frame_builder.h"

namespace mc::m2 {
namespace dtx {

namespace {

// Segments of this size or less are never text regions.
constexpr u64 kMinText = 4095;
// Fewer lines than this give no line structure worth a frame.
constexpr u64 kMinLines = 64;
// The token-shape test skips longer sample lines.
constexpr u64 kMaxKeyedLine = 1500;

// The order settles ties: vote replaces its choice only for a strictly larger count, so an earlier
// entry wins when two are equally common.
constexpr std::array<u8, 4> kDelims = {',', ';', '\t', '|'};

// The view leaves out the line feed and points into the buffer behind `lines.data`, which must
// outlive it.
std::string_view line_at(const Lines& lines, u64 i) {
  const u64 s = lines.starts[i];
  return {reinterpret_cast<const char*>(lines.data) + s, lines.ends[i] - s};
}

// Counts lines that hold a delimiter at least once, not its occurrences, and returns the byte
// value, or -1 when none reaches 90 % of the lines. With 100 lines, commas in 95 and semicolons in
// 97, the result is the semicolon; with 89 and 80 it is -1. For a count of zero every delimiter
// qualifies and the comma is returned.
template <class LineAt>
int vote(u64 count, LineAt line) {
  std::array<u64, kDelims.size()> found{};
  for (u64 i = 0; i < count; ++i) {
    const std::string_view s = line(i);
    for (size_t d = 0; d < kDelims.size(); ++d) {
      if (s.find(static_cast<char>(kDelims[d])) != std::string_view::npos) ++found[d];
    }
  }
  int best = -1;
  u64 best_count = 0;
  for (size_t d = 0; d < kDelims.size(); ++d) {
    const bool eligible = static_cast<double>(found[d]) >= 0.9 * static_cast<double>(count);
    if (eligible && (best < 0 || found[d] > best_count)) {
      best = kDelims[d];
      best_count = found[d];
    }
  }
  return best;
}

// The id of `key` in `ids`, numbering keys by first appearance; a new key
// is appended to `list`.
int intern(std::unordered_map<std::string, int>& ids, mcvec<std::string>& list, const std::string& key) {
  // The size is read before anything is appended, so a new id is the key's index in `list`. This
  // holds only while `list` starts empty together with `ids` and grows through this function
  // alone.
  const auto [it, fresh] = ids.try_emplace(key, static_cast<int>(list.size()));
  if (fresh) list.push_back(key);
  return it->second;
}

// Sums line lengths (each with its line feed) over the lines whose key
// occurs at least twice; `key_of` holds an index into `counts` per line,
// -1 for lines without a key.
u64 repeated_bytes(const mcvec<std::string_view>& sample, const mcvec<int>& key_of, const mcvec<u64>& counts) {
  u64 sum = 0;
  for (u64 i = 0; i < sample.size(); ++i) {
    if (key_of[i] >= 0 && counts[static_cast<u64>(key_of[i])] >= 2) sum += sample[i].size() + 1;
  }
  return sum;
}

// Most of the sampled bytes lie in lines whose token shape recurs.
bool token_shape_passes(const mcvec<std::string_view>& sample) {
  const int delim = vote_delim(sample);
  std::unordered_map<std::string, int> ids;
  mcvec<std::string> keys;
  mcvec<u64> counts;
  mcvec<int> key_of(sample.size(), -1);
  mcvec<DTok> toks;
  std::string key;
  u64 all = 0;
  for (u64 i = 0; i < sample.size(); ++i) {
    const std::string_view line = sample[i];
    all += line.size() + 1;
    // An overlong line has already been added to `all` but keeps key -1, so it weighs against
    // passing.
    if (line.size() > kMaxKeyedLine) continue;
    tokens_x(bytes(line), line.size(), delim, toks);
    dkey(line, toks, key);
    const int id = intern(ids, keys, key);
    // Ids come without gaps, so a new one equals the size of `counts` and needs exactly one more
    // entry.
    if (static_cast<u64>(id) == counts.size()) counts.push_back(0);
    ++counts[static_cast<u64>(id)];
    key_of[i] = id;
  }
  // Exactly half is enough: of 1000 sampled bytes, 500 in recurring lines pass and 499 do not.
  return !(0.5 * static_cast<double>(all) > static_cast<double>(repeated_bytes(sample, key_of, counts)));
}

// At least half the sampled bytes lie in markup or JSON-like lines, and at
// least half in lines whose skeleton recurs.
bool lexer_shape_passes(const mcvec<std::string_view>& sample) {
  std::unordered_map<std::string, int> ids;
  mcvec<std::string> skels;
  mcvec<u64> counts;
  mcvec<int> key_of(sample.size(), -1);
  std::string skel;
  u64 all = 0;
  u64 markup = 0;
  for (u64 i = 0; i < sample.size(); ++i) {
    const std::string_view line = sample[i];
    all += line.size() + 1;
    // The return value decides only the markup share. The skeleton is interned either way, so
    // lines that are not markup still count towards recurrence.
    if (lex_line(bytes(line), line.size(), skel, nullptr)) markup += line.size() + 1;
    const int id = intern(ids, skels, skel);
    if (static_cast<u64>(id) == counts.size()) counts.push_back(0);
    ++counts[static_cast<u64>(id)];
    key_of[i] = id;
  }
  const double half = 0.5 * static_cast<double>(all);
  return static_cast<double>(markup) >= half &&
         static_cast<double>(repeated_bytes(sample, key_of, counts)) >= half;
}

// Skeletons have no finer and coarser form, so token and shape ids are the same number and both
// key lists hold the same strings. Relies on `td.keys` being empty on entry, which key_lines
// ensures.
void key_by_skeleton(TD& td) {
  Keys& keys = td.keys;
  std::unordered_map<std::string, int> ids;
  std::string skel;
  for (u64 i = 0; i < td.lines.count; ++i) {
    const std::string_view line = line_at(td.lines, i);
    lex_line(bytes(line), line.size(), skel, nullptr);
    const int id = intern(ids, keys.tok_keys, skel);
    if (static_cast<u64>(id) == keys.shape_keys.size()) keys.shape_keys.push_back(skel);
    keys.tok_id.push_back(id);
    keys.shape_id.push_back(id);
  }
}

// Lines with equal images lex to equal tokens, so each image is lexed once.
void key_by_tokens(TD& td) {
  Keys& keys = td.keys;
  td.delim = vote_delim(td.lines);
  const u8* table = shape_table();
  std::unordered_map<std::string, std::pair<int, int>> by_image;
  std::unordered_map<std::string, int> tok_ids;
  std::unordered_map<std::string, int> shape_ids;
  std::string image;
  std::string key;
  mcvec<DTok> toks;
  for (u64 i = 0; i < td.lines.count; ++i) {
    const std::string_view line = line_at(td.lines, i);
    image.resize(line.size());
    // The image has one byte per input byte, so token positions carry over between lines that
    // share it: "ab-12" and "xy-90" both become "aa-00".
    for (u64 j = 0; j < line.size(); ++j) image[j] = static_cast<char>(table[static_cast<u8>(line[j])]);
    auto it = by_image.find(image);
    if (it == by_image.end()) {
      tokens_x(bytes(line), line.size(), td.delim, toks);
      // `key` is one buffer for both kinds of key, so the token key must be interned before dkey
      // refills it. The two id spaces are numbered separately, and different images may still end
      // up with the same id.
      token_key(line, toks, key);
      const int tok = intern(tok_ids, keys.tok_keys, key);
      dkey(line, toks, key);
      const int shape = intern(shape_ids, keys.shape_keys, key);
      it = by_image.emplace(image, std::make_pair(tok, shape)).first;
    }
    keys.tok_id.push_back(it->second.first);
    keys.shape_id.push_back(it->second.second);
  }
}

// The least number of lines a group needs: 0.2 % of the lines, rounded
// up, within 2..16 in token mode; 2 for skeletons.
u64 min_support_of(bool lexer, u64 n_lines) {
  if (lexer) return 2;
  // Adding 499 rounds the division up: 3000 lines give 6. Up to 1000 lines the lower bound 2
  // holds, and from 7501 lines on the result stays at 16.
  return std::clamp<u64>((n_lines + 499) / 500, 2, 16);
}

}  // namespace

// Built on the first call in each thread; the returned pointer refers to that thread's own table
// and is valid only as long as the thread lives.
const u8* shape_table() {
  thread_local std::array<u8, 256> t;
  thread_local bool init = false;
  if (!init) {
    for (int b = 0; b < 256; ++b) {
      u8 v = static_cast<u8>(b);
      if (b >= '0' && b <= '9') v = '0';
      if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_') v = 'a';
      // Must follow the letter rule, which has just turned both capitals into 'a'; here they get
      // their own value back.
      if (b == 'T' || b == 'Z') v = static_cast<u8>(b);
      t[static_cast<size_t>(b)] = v;
    }
    init = true;
  }
  return t.data();
}

int vote_delim(const mcvec<std::string_view>& lines) {
  return vote(lines.size(), [&](u64 i) { return lines[i]; });
}

int vote_delim(const Lines& lines) {
  return vote(lines.count, [&](u64 i) { return line_at(lines, i); });
}

// Only lines closed by a line feed are listed; what follows the last one is left to `tail`. For
// "ab\ncd" there is one line, from 0 to 2, and the tail starts at 3. The bytes are not copied, so
// `data` must outlive the result.
Lines cut_lines(const u8* data, u64 size) {
  Lines lines;
  lines.data = data;
  lines.size = size;
  u64 s = 0;
  while (s < size) {
    const void* lf = std::memchr(data + s, '\n', size - s);
    if (lf == nullptr) break;
    const u64 e = static_cast<u64>(static_cast<const u8*>(lf) - data);
    lines.starts.push_back(s);
    lines.ends.push_back(e);
    s = e + 1;
  }
  lines.count = lines.starts.size();
  lines.tail = lines.count == 0 ? 0 : lines.ends.back() + 1;
  return lines;
}

// Each token adds its kind and one position in four bytes, lowest first; kind 4 also adds its
// first byte. A kind 1 token ending at 5 gives the bytes 1, 5, 0, 0, 0. Tokens of kind 3 leave no
// trace, so lines differing only in those share a key.
void token_key(std::string_view line, const mcvec<DTok>& toks, std::string& key) {
  key.clear();
  for (const DTok& t : toks) {
    if (t.kind == 3) continue;
    key.push_back(static_cast<char>(t.kind));
    // Kind 1 is placed by its end, so tokens of different length that are aligned on the right
    // still match.
    const u32 at = t.kind == 1 ? t.end : t.begin;
    for (int b = 0; b < 4; ++b) key.push_back(static_cast<char>(at >> (8 * b)));
    if (t.kind == 4) key.push_back(line[t.begin]);
  }
}

// Needs `td.lines` and `td.lexer_mode` set beforehand. Clearing the old keys makes the ids start
// from zero again.
void key_lines(TD& td) {
  td.keys = Keys{};
  if (td.lexer_mode) {
    td.delim = -1;
    key_by_skeleton(td);
  } else {
    key_by_tokens(td);
  }
}

// The order of the result matters, since attempt_modes stops at the first mode that succeeds: the
// lexer is tried before tokens. The result is empty when no sample can be taken or neither test
// passes.
mcvec<Mode> choose_modes(const u8* text, u64 size) {
  mcvec<std::string_view> sample;
  u64 nl = 0;
  if (!pick_sample(text, size, sample, &nl)) return {};
  mcvec<Mode> modes;
  if (lexer_shape_passes(sample)) modes.push_back(Mode::kLexer);
  if (token_shape_passes(sample)) modes.push_back(Mode::kToken);
  return modes;
}

// Returns the state of the first run that yields 0, or null. A result of 2 earns the mode one more
// run, with the second argument false instead of true; a second 2, or another nonzero result,
// moves on to the next mode. The returned state points into `text`, which must outlive it.
std::unique_ptr<TD> attempt_modes(const u8* text, u64 size, bool debug, const mcvec<Mode>& modes,
                                  const RunFn& run_fn) {
  const Lines lines = cut_lines(text, size);
  if (lines.count < kMinLines) return nullptr;
  for (const Mode mode : modes) {
    const bool lexer = mode == Mode::kLexer;
    // Keys depend only on the mode: made once, copied into every attempt's
    // fresh state so that nothing the builder changes crosses attempts.
    TD keyed;
    keyed.lines = lines;
    keyed.lexer_mode = lexer;
    key_lines(keyed);
    bool retry = false;
    for (;;) {
      check_cancel();
      auto td = std::make_unique<TD>();
      td->data = text;
      td->size = size;
      td->debug = debug;
      td->lines = lines;
      td->n_lines = lines.count;
      td->keys = keyed.keys;
      td->delim = keyed.delim;
      td->lexer_mode = lexer;
      td->min_support = min_support_of(lexer, lines.count);
      const int result = run_fn(*td, !retry);
      if (result == 0) return td;
      if (result != 2 || retry) break;
      retry = true;
    }
  }
  return nullptr;
}

// `n` is the length of the original segment and `m` that of the text the frame describes. With
// `nlmap` the body starts with `subst`, `mode` and `m` and the kind is 10; otherwise it is the
// frame alone under kind 8.
Region text_region(const tv::Frame& frame, u64 n, bool nlmap, int subst, int mode, u64 m) {
  mcvec<u8> body;
  if (nlmap) {
    body.push_back(static_cast<u8>(subst));
    body.push_back(static_cast<u8>(mode));
    put_uv(body, m);
  }
  const mcvec<u8> frame_body = wr_text_body(frame);
  body.insert(body.end(), frame_body.begin(), frame_body.end());
  const int kind = nlmap ? 10 : 8;
  Rd rd{body.data(), body.data() + body.size()};
  // The program is read back from the serialized body, so it reflects the bytes stored in the
  // region. This has to happen before `body` is moved away.
  std::shared_ptr<const FP> prog = kind_of(kind).read(rd, n);
  return Region{n, kind, std::move(prog), std::move(body)};
}

// Every return of false comes before `prog` is touched, so the caller's program survives a failed
// search. `transformed` is declared ahead of `td` because the state points into it and must be
// destroyed first.
bool discover_text_with(const u8* p, u64 n, Prog& prog, bool debug, const RunFn& run_fn) {
  if (n <= kMinText) return false;
  mcvec<u8> transformed;
  int subst = 0;
  int mode = 0;
  const bool nlmap = markup_transform(p, n, transformed, subst, mode);
  const u8* text = nlmap ? transformed.data() : p;
  const u64 m = nlmap ? transformed.size() : n;
  const mcvec<Mode> modes = choose_modes(text, m);
  if (modes.empty()) return false;
  const std::unique_ptr<TD> td = attempt_modes(text, m, debug, modes, run_fn);
  if (!td) return false;
  if (!td->sand) fail("text: an accepted attempt without a frame");
  Region region = text_region(td->sand->frame, n, nlmap, subst, mode, m);
  prog.clear();
  prog.push_back(std::move(region));
  // The forward refuses hints made for a text of another length.
  tv::Hints& hints = mc_tls_obj(g_text_hints_p);
  // The length is `m`, not `n`, because the lines were cut from the text after the markup
  // transform.
  hints.len = m;
  g_hints = &hints;
  return true;
}

bool discover_text_impl(const u8* p, u64 n, Prog& prog, bool debug) {
  return discover_text_with(p, n, prog, debug, run);
}

}  // namespace dtx

// A std::exception thrown during the search counts as no text found; anything thrown of another
// type still reaches the caller.
bool discover_text(const u8* p, u64 n, Prog& prog, bool debug) {
  try {
    return dtx::discover_text_impl(p, n, prog, debug);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace mc::m2
