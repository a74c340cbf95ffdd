/*
 * Splits a tables blob into typed columns and rebuilds the same bytes from them. Analyzer reads
 * the blob front to back through In and appends each field, or its difference from a prediction,
 * to a column; Synthesizer walks the columns in the same order, one cursor for each, and writes
 * through Out. Both keep the same running state: the previous name, the recent times, the last
 * class by extension, the file sizes and the chained numbers. A change to the order or to a
 * prediction on one side must be made on the other too. ToTokens and FromTokens then turn a number
 * column into byte tokens with a string of extra bits, and back.
 */
#include "core/codec/tables/model.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/common/leb128.h"

namespace mkav::tables {

// Indexed by Column, so the rows must follow that enum. The flag says whether a column lives in
// `numbers` or in `bytes`. The payload is written and read in this order too, and one without a
// header stops after kColumnsWithoutHeader rows.
const std::array<ColumnInfo, kColumnCount> kColumns = {{
    {"flags", false},           {"name prefix", true},      {"name suffix", false},
    {"mtime token", false},     {"mtime new", true},        {"mtime far", true},
    {"mode", true},             {"link", false},            {"size", true},
    {"dup", true},              {"class", false},           {"recipe entry", true},
    {"recipe skeleton", true},  {"recipe segments", true},  {"recipe crc", false},
    {"seg kind", false},        {"seg levels", false},      {"seg window", false},
    {"seg part", true},         {"seg count", true},        {"seg diff", true},
    {"seg literal", true},      {"seg deflated", true},     {"stream class", false},
    {"stream filter", false},   {"stream members", true},   {"member delta", true},
    {"filtered", true},         {"tables crc", false},      {"block codec", false},
    {"block stream", true},     {"block raw", true},        {"block size", true},
    {"block crc", false},       {"block pos", true},
}};

namespace {

constexpr u8 kFlagFolder = 0x01;
constexpr u8 kFlagDuplicate = 0x02;
constexpr u8 kFlagPermissions = 0x10;
constexpr u8 kFlagLink = 0x20;
// Six flag bits are accepted. Those without a constant here are carried through the flags column
// unchanged.
constexpr u8 kMaxFlags = 63;
constexpr u8 kMaxSegmentKind = 5;
constexpr u8 kFilterXlsx = 12;
constexpr u8 kFilterJpeg = 13;
constexpr u8 kClassAsBefore = 255;  // also "no class seen yet" in the bucket table
// Positions in the recent list are the tokens 0 to 63, so the two tokens below start at 64; a
// longer list would collide with them.
constexpr int kRecentTimes = 64;
constexpr u8 kTokenNewTime = 64;
constexpr u8 kTokenOlderTime = 65;
constexpr u64 kBuckets = 4096;
constexpr u64 kBlockFixedBytes = 5;  // codec byte and CRC of a block entry
constexpr char kMagic[] = "MKAV";

// Maps a wrapped 64-bit difference, read as signed, to a small number when it is near zero: 0, -1,
// 1, -2 become 0, 1, 2, 3. The arithmetic shift yields all ones for a negative value, so -3
// becomes -6 ^ -1 = 5.
u64 ZigZag(u64 difference) {
  return (difference << 1) ^ static_cast<u64>(static_cast<i64>(difference) >> 63);
}
// The exact inverse: for 5 it is 2 ^ all ones, which is -3 modulo 2^64.
u64 UnZigZag(u64 z) { return (z >> 1) ^ (0 - (z & 1)); }

// These filters store one more number per member after the member list. Both directions ask here,
// so they agree on whether those numbers follow.
bool HasFilteredSizes(u8 filter) { return filter == kFilterXlsx || filter == kFilterJpeg; }

// Extension bucket: FNV-1a over the bytes after the last '.' that follows the
// last '/', folded to 12 bits. No extension hashes the empty string.
u64 Bucket(std::string_view name) {
  // A dot inside a folder name must not count: in "a.b/readme" the last dot lies before `from`, so
  // the name has no extension. In ".profile" the dot is at `from`, so "profile" is the extension.
  const std::size_t slash = name.rfind('/');
  const std::size_t from = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = name.rfind('.');
  u32 h = 0x811C9DC5u;
  if (dot != std::string_view::npos && dot >= from) {
    for (std::size_t i = dot + 1; i < name.size(); ++i) {
      h = (h ^ static_cast<u8>(name[i])) * 0x01000193u;
    }
  }
  // Two extensions may share a bucket. That only makes the class prediction worse, since both
  // directions compute the same bucket from the same name.
  return (h ^ (h >> 12)) & (kBuckets - 1);
}

// Start and end of every '/'-separated component. Empty components count, so
// every name has at least one: the empty name (the one before the first
// entry) is a single empty component.
struct Components {
  // Starts as the split of the empty name, so that Count() is 1 before the first entry on both
  // sides.
  Components() { Split({}); }

  std::vector<u64> start, end;

  // Offsets, not views, are kept, so they apply to whichever copy of the string the caller holds.
  // "a//b" gives the starts 0, 2, 3 and the ends 1, 2, 4; the middle component is empty.
  void Split(std::string_view s) {
    start.clear();
    end.clear();
    start.push_back(0);
    for (u64 i = 0; i < s.size(); ++i) {
      if (s[i] != '/') continue;
      end.push_back(i);
      start.push_back(i + 1);
    }
    end.push_back(s.size());
  }
  u64 Count() const { return start.size(); }
};

// The recent and distinct modification times shared by both directions.
class TimeModel {
 public:
  // Room for the distinct times of about n entries.
  void Reserve(u64 n) {
    // Capacity only. Analysis caps n by what the blob could hold, so a false entry count does not
    // reserve memory out of proportion.
    distinct_.reserve(n);
    index_.reserve(n);
  }

  // Analysis: the token of `t`; "mtime new" and "mtime far" get their value.
  u8 Code(u64 t, Model& m) {
    // The position in the recent list is the token itself, taken before the time moves to the
    // front. Restore makes the same move, which keeps the two lists equal.
    for (int i = 0; i < count_; ++i) {
      if (recent_[i] == t) {
        ToFront(i, t);
        return static_cast<u8>(i);
      }
    }
    // A time that fell off the recent list is named by its distance back from the newest distinct
    // time: with 100 distinct times, the one at index 10 gives 89.
    const auto it = index_.find(t);
    if (it != index_.end()) {
      m.columns[kMtimeFar].numbers.push_back(distinct_.size() - 1 - it->second);
      ToFront(count_, t);
      return kTokenOlderTime;
    }
    // The plain wrapped difference is stored for now; DivideTimes scales and zigzags it once all
    // are known. It is taken from the last new time, not the last entry's time, and the first one
    // is taken from 0.
    m.columns[kMtimeNew].numbers.push_back(t - last_new_);
    last_new_ = t;
    index_.emplace(t, distinct_.size());
    distinct_.push_back(t);
    ToFront(count_, t);
    return kTokenNewTime;
  }

  // Synthesis: the time of a token, the next column values taken by `next`.
  template <class Next>
  bool Restore(u8 token, u64 step, Next&& next, u64* t) {
    // A token below 64 that points past the filled part of the list fails this test and ends in
    // the refusal below.
    if (token < count_) {
      *t = recent_[token];
      ToFront(token, *t);
      return true;
    }
    u64 x = 0;
    if (token == kTokenNewTime) {
      // Undoes DivideTimes: the signed quotient times the step is the original difference modulo
      // 2^64, so times that go backwards are restored too.
      if (!next(kMtimeNew, &x)) return false;
      *t = last_new_ + static_cast<u64>(UnZigZag(x)) * step;
      last_new_ = *t;
      distinct_.push_back(*t);
    } else if (token == kTokenOlderTime) {
      // The bound also covers an empty list, where every distance is refused.
      if (!next(kMtimeFar, &x) || x >= distinct_.size()) return false;
      *t = distinct_[distinct_.size() - 1 - x];
    } else {
      return false;
    }
    ToFront(count_, *t);
    return true;
  }

 private:
  // Moves the entry at i (or a new one, i == count_) to the front; the
  // oldest of a full list falls off.
  void ToFront(int i, u64 t) {
    // A new time lengthens the list until it holds 64. When it is full, i is 64 and the shift is
    // cut to 63, so the last entry is overwritten. For a known time at i = 2 only entries 0 and 1
    // move, closing the gap it leaves.
    if (i == count_ && count_ < kRecentTimes) ++count_;
    const int shift = std::min(i, count_ - 1);
    std::memmove(&recent_[1], &recent_[0], shift * sizeof(u64));
    recent_[0] = t;
  }

  u64 recent_[kRecentTimes] = {};
  int count_ = 0;
  u64 last_new_ = 0;
  // In order of first appearance; the "mtime far" distances count back from its end.
  std::vector<u64> distinct_;
  std::unordered_map<u64, u64> index_;  // analysis only
};

// Reads the blob; numbers must be minimal LEB128 since synthesis writes
// nothing else.
class In {
 public:
  In(const u8* data, u64 size) : begin_(data), p_(data), end_(data + size) {}
  // Stays false once a read has failed, and failed number reads give 0, so callers may make
  // several reads and test it once before relying on them.
  bool ok = true;

  u64 Offset() const { return static_cast<u64>(p_ - begin_); }
  bool AtEnd() const { return p_ == end_; }
  u64 Left() const { return static_cast<u64>(end_ - p_); }

  u8 U8() {
    if (p_ == end_) return Bad();
    return *p_++;
  }
  const u8* Take(u64 n) {
    // Compared with the bytes left rather than by moving the pointer first, so a huge n cannot
    // carry it past the end.
    if (n > Left()) {
      ok = false;
      return nullptr;
    }
    const u8* at = p_;
    p_ += n;
    return at;
  }
  // The next byte for the LEB128 reader; false at the end.
  bool Next(u8* byte) {
    if (p_ == end_) return false;
    *byte = *p_++;
    return true;
  }
  u64 Leb() {
    u64 v = 0;
    // Nine bytes carry 63 bits, so a tenth may add only one. A padded form such as 80 00 for zero
    // must be refused, because synthesis would write 00 and the blob would not come back the same.
    const Leb128Rules rules{.max_tenth = 1, .minimal = true};
    return ReadLeb128([this](u8* byte) { return Next(byte); }, &v, rules) ? v : Bad();
  }

 private:
  u8 Bad() {
    ok = false;
    return 0;
  }

  const u8* begin_;
  const u8* p_;
  const u8* end_;
};

// One pass over the blob. The blob must outlive this object, since the previous name is kept as a
// view into it, and the model is filled as the pass goes, so a failed run leaves it partly filled.
class Analyzer {
 public:
  Analyzer(const u8* data, u64 size, Model& model) : in_(data, size), size_(size), m_(model) {
    // FileFields refuses 255 as a real class, so this value can stand for "nothing seen" without
    // ambiguity.
    class_of_.fill(kClassAsBefore);
  }

  bool Run() {
    if (m_.has_header && !Header()) return false;
    if (!Entries() || !Recipes() || !Streams()) return false;
    // Taken before the block list is read, as the end of the entries, recipes and streams;
    // CopyBodyEnd returns it.
    m_.tables_end = in_.Offset();
    if (m_.has_header && !Blocks()) return false;
    // Bytes after the last section have no column to go to, so a blob that has some cannot be
    // modelled.
    if (!in_.ok || !in_.AtEnd()) return false;
    // Comes last because the common divisor depends on every new time.
    DivideTimes();
    return true;
  }

 private:
  void Num(Column c, u64 v) { m_.columns[c].numbers.push_back(v); }
  void Byte(Column c, u8 v) { m_.columns[c].bytes.push_back(v); }
  void Bytes(Column c, const u8* p, u64 n) {
    m_.columns[c].bytes.insert(m_.columns[c].bytes.end(), p, p + n);
  }
  bool Count(u64* n) {
    *n = in_.Leb();
    // Each counted thing takes at least one byte of the blob, so a larger count must be false and
    // is refused before any loop runs on it.
    return in_.ok && *n <= size_;
  }
  // A length-prefixed string without zero bytes, viewed in the blob.
  bool String(std::string_view* s) {
    u64 n = 0;
    if (!Count(&n)) return false;
    const u8* p = in_.Take(n);
    // The name and link columns end each string with a 0 byte, so a string that contains one could
    // not be split off again.
    if (p == nullptr || std::memchr(p, 0, n) != nullptr) return false;
    *s = std::string_view(reinterpret_cast<const char*>(p), n);
    return true;
  }
  // A chained number: the zigzag of its difference to the previous one.
  void Chained(Column c, u64 v, u64* previous) {
    // The subtraction wraps, so numbers may go down as well as up: 10, 12, 11 after 0 are stored
    // as 20, 4, 1.
    Num(c, ZigZag(v - *previous));
    *previous = v;
  }

  bool Header();
  bool Entries();
  bool Entry(u64 i);
  bool FileFields(u64 i, u8 flags, std::string_view name);
  void Name(std::string_view name);
  bool Recipes();
  bool Segment();
  bool Part();
  bool Streams();
  bool Blocks();
  void DivideTimes();

  In in_;
  const u64 size_;
  Model& m_;
  // A view into the blob, not a copy.
  std::string_view previous_name_;
  Components previous_parts_, parts_;
  TimeModel times_;
  std::array<u8, kBuckets> class_of_;
  std::vector<u64> file_size_;  // per entry; kAllOnes for folders and links
  // A member rather than a local because the chain runs on through all segments of all recipes.
  u64 part_chain_ = 0;
};

bool Analyzer::Header() {
  // Four magic bytes, two bytes of version and flags with the low one first, and the tier. The
  // magic is not modelled; synthesis writes it back.
  const u8* h = in_.Take(7);
  if (h == nullptr || std::memcmp(h, kMagic, 4) != 0) return false;
  m_.header.version_flags = static_cast<u16>(h[4] | h[5] << 8);
  m_.header.tier = h[6];
  return true;
}

bool Analyzer::Entries() {
  if (!Count(&m_.entries)) return false;
  // An entry takes at least four bytes of the blob.
  times_.Reserve(std::min(m_.entries, size_ / 4));
  for (u64 i = 0; i < m_.entries; ++i) {
    if (!Entry(i)) return false;
  }
  return true;
}

bool Analyzer::Entry(u64 i) {
  const u8 flags = in_.U8();
  if (!in_.ok || flags > kMaxFlags) return false;
  Byte(kFlags, flags);
  std::string_view name;
  if (!String(&name)) return false;
  Name(name);
  const u64 time = in_.Leb();
  if (!in_.ok) return false;
  Byte(kMtimeToken, times_.Code(time, m_));
  if (flags & kFlagPermissions) {
    Num(kMode, in_.Leb());
    if (!in_.ok) return false;
  }
  // Tested before the folder flag, so an entry with both is read as a link. Synthesizer::Entry
  // must test in the same order.
  if (flags & kFlagLink) {
    std::string_view target;
    if (!String(&target)) return false;
    Bytes(kLink, reinterpret_cast<const u8*>(target.data()), target.size());
    Byte(kLink, 0);
    // Links and folders get a place too, so that the index in this list stays the entry number;
    // the value keeps duplicates from referring to them.
    file_size_.push_back(kAllOnes);
    return true;
  }
  if (flags & kFlagFolder) {
    file_size_.push_back(kAllOnes);
    return true;
  }
  return FileFields(i, flags, name);
}

bool Analyzer::FileFields(u64 i, u8 flags, std::string_view name) {
  const u64 size = in_.Leb();
  const u8 file_class = in_.U8();
  // 255 is the "as before" marker in the class column, so a file that really had this class could
  // not be told from it.
  if (!in_.ok || file_class == kClassAsBefore) return false;
  if (flags & kFlagDuplicate) {
    const u64 original = in_.Leb();
    // The size of a duplicate is not stored but taken from its original in synthesis, so the
    // original must be an earlier file of exactly this size.
    if (!in_.ok || original >= i || file_size_[original] == kAllOnes ||
        file_size_[original] != size) {
      return false;
    }
    // The distance back, at least 1: entry 9 repeating entry 4 stores 5.
    Num(kDup, i - original);
  } else {
    Num(kSize, size);
  }
  u8& seen = class_of_[Bucket(name)];
  // Files of one extension mostly share a class, so a repeat becomes the single value 255 and the
  // column turns into long runs.
  Byte(kClass, file_class == seen ? kClassAsBefore : file_class);
  seen = file_class;
  file_size_.push_back(size);
  return true;
}

void Analyzer::Name(std::string_view name) {
  if (!m_.component_names) {
    // Plain form: the count of leading bytes shared with the previous name, then the rest.
    // "src/b.cpp" after "src/a.cpp" stores 4 and "b.cpp".
    const auto diff = std::mismatch(previous_name_.begin(), previous_name_.end(), name.begin(),
                                    name.end());
    const u64 common = static_cast<u64>(diff.first - previous_name_.begin());
    Num(kNamePrefix, common);
    Bytes(kNameSuffix, reinterpret_cast<const u8*>(name.data()) + common, name.size() - common);
    Byte(kNameSuffix, 0);
  } else {
    parts_.Split(name);
    const u64 p = previous_parts_.Count();
    const u64 c = parts_.Count();
    u64 m = 0;
    // m counts the leading components that are equal in full; lengths are compared first, so "ab"
    // does not match "abc".
    while (m < std::min(p, c)) {
      const u64 a = previous_parts_.end[m] - previous_parts_.start[m];
      const u64 b = parts_.end[m] - parts_.start[m];
      if (a != b || previous_name_.compare(previous_parts_.start[m], a, name, parts_.start[m], b)) {
        break;
      }
      ++m;
    }
    if (m == c) {
      // The name is made of the previous name's first components alone, so no suffix is stored.
      // With m from 1 to p the value lies in p + 1 to 2p, apart from the values 0 to p below:
      // "a/b" after "a/b/c" has p = 3 and m = 2 and stores 5.
      Num(kNamePrefix, 2 * p + 1 - m);
    } else {
      // The number of components dropped from the previous name: "src/b.cpp" after "src/a.cpp"
      // stores 1 and "b.cpp". The slash before the suffix is implied.
      Num(kNamePrefix, p - m);
      const u64 from = parts_.start[m];
      Bytes(kNameSuffix, reinterpret_cast<const u8*>(name.data()) + from, name.size() - from);
      Byte(kNameSuffix, 0);
    }
    std::swap(previous_parts_, parts_);
  }
  previous_name_ = name;
}

bool Analyzer::Recipes() {
  if (!Count(&m_.recipes)) return false;
  // Both chains start at 0 and run across all recipes; Synthesizer::Recipes starts them the same
  // way.
  u64 entry = 0;
  u64 base = 0;
  for (u64 r = 0; r < m_.recipes; ++r) {
    const u64 e = in_.Leb();
    const u64 b = in_.Leb();
    const u8* crc = in_.Take(4);
    u64 segments = 0;
    if (!in_.ok || crc == nullptr || !Count(&segments)) return false;
    Chained(kRecipeEntry, e, &entry);
    Chained(kRecipeSkeleton, b, &base);
    Bytes(kRecipeCrc, crc, 4);
    Num(kRecipeSegments, segments);
    for (u64 s = 0; s < segments; ++s) {
      if (!Segment()) return false;
    }
  }
  return true;
}

bool Analyzer::Part() {
  const u64 part = in_.Leb();
  if (!in_.ok) return false;
  Chained(kSegPart, part, &part_chain_);
  return true;
}

// The kind decides which fields follow. Kinds 0 and 3 have one literal number; 1 has a part,
// levels, window and the deflated number; 5 has a counted list of parts, and 2 and 4 a single
// part, each then followed by the diff and deflated numbers.
bool Analyzer::Segment() {
  const u8 kind = in_.U8();
  if (!in_.ok || kind > kMaxSegmentKind) return false;
  Byte(kSegKind, kind);
  if (kind == 0 || kind == 3) {
    Num(kSegLiteral, in_.Leb());
    return in_.ok;
  }
  if (kind == 1) {
    if (!Part()) return false;
    Byte(kSegLevels, in_.U8());
    Byte(kSegWindow, in_.U8());
  } else if (kind == 5) {
    u64 count = 0;
    if (!Count(&count)) return false;
    Num(kSegCount, count);
    for (u64 k = 0; k < count; ++k) {
      if (!Part()) return false;
    }
  } else if (!Part()) {
    return false;
  }
  if (kind != 1) Num(kSegDiff, in_.Leb());
  Num(kSegDeflated, in_.Leb());
  return in_.ok;
}

bool Analyzer::Streams() {
  if (!Count(&m_.streams)) return false;
  // Not reset per stream, so the first member of a stream is stored relative to the last member of
  // the one before.
  u64 member = 0;
  for (u64 s = 0; s < m_.streams; ++s) {
    const u8 file_class = in_.U8();
    const u8 filter = in_.U8();
    u64 members = 0;
    if (!in_.ok || !Count(&members)) return false;
    Byte(kStreamClass, file_class);
    Byte(kStreamFilter, filter);
    Num(kStreamMembers, members);
    for (u64 k = 0; k < members; ++k) {
      const u64 m = in_.Leb();
      if (!in_.ok) return false;
      Chained(kMemberDelta, m, &member);
    }
    if (!HasFilteredSizes(filter)) continue;
    for (u64 k = 0; k < members; ++k) {
      Num(kFiltered, in_.Leb());
      if (!in_.ok) return false;
    }
  }
  return true;
}

bool Analyzer::Blocks() {
  const u8* crc = in_.Take(4);
  if (crc == nullptr) return false;
  Bytes(kTablesCrc, crc, 4);
  if (!Count(&m_.blocks)) return false;
  u64 stream_chain = 0;
  u64 offset = 0;
  u64 packed = 0;
  for (u64 k = 0; k < m_.blocks; ++k) {
    const u8 codec = in_.U8();
    const u64 stream = in_.Leb();
    const u64 raw = in_.Leb();
    const u64 size = in_.Leb();
    const u8* block_crc = in_.Take(4);
    const u64 position = in_.Leb();
    // Must precede the copy of block_crc, which is null when the bytes ran out.
    if (!in_.ok) return false;
    Byte(kBlockCodec, codec);
    Chained(kBlockStream, stream, &stream_chain);
    Num(kBlockRaw, raw);
    Num(kBlockSize, size);
    Bytes(kBlockCrc, block_crc, 4);
    // Predicts that this block's data follows its own entry fields, which follow the previous
    // block's data. After a block at 1000 with 500 bytes, stream 3, raw 300 and size 200 predict
    // 1000 + 500 + 5 + 1 + 2 + 2 = 1510, and a position of 1510 stores 0. The first block's
    // difference carries the starting offset.
    const u64 predicted =
        offset + packed + kBlockFixedBytes + Leb128Length(stream) + Leb128Length(raw) + Leb128Length(size);
    Num(kBlockPos, ZigZag(position - predicted));
    offset = position;
    packed = size;
  }
  return true;
}

// The new times, read as signed differences, are divided by their greatest
// common divisor: whole seconds in nanoseconds shrink to small numbers.
void Analyzer::DivideTimes() {
  std::vector<u64>& values = m_.columns[kMtimeNew].numbers;
  // Negating as unsigned also handles the most negative difference, whose magnitude 2^63 does not
  // fit a signed number.
  auto magnitude = [](u64 v) { return static_cast<i64>(v) < 0 ? 0 - v : v; };
  u64 step = 0;
  for (u64 v : values) step = std::gcd(step, magnitude(v));
  // No new times, or only zero differences. The step must not stay 0: it divides below, and Decode
  // refuses it.
  if (step == 0) step = 1;
  for (u64& v : values) {
    // The sign is put back after dividing the magnitude. Differences of 5, 2 and -1 seconds in
    // nanoseconds have the step 1000000000 and become 10, 4 and 1.
    const u64 q = magnitude(v) / step;
    v = ZigZag(static_cast<i64>(v) < 0 ? 0 - q : q);
  }
  m_.mtime_step = step;
}

// ---- Synthesis ----

// The rebuilt blob, written straight into the caller's room for it and
// never longer than that.
class Out {
 public:
  Out(u8* dst, u64 limit) : dst_(dst), limit_(limit) {}
  bool ok = true;

  void Put(const u8* p, u64 n) {
    // size_ does not exceed limit_, so the subtraction cannot wrap. After one refusal nothing more
    // is written, even if it would fit.
    if (!ok || n > limit_ - size_) {
      ok = false;
      return;
    }
    // An empty column may hand over a null pointer, which memcpy must not get even for zero bytes.
    if (n != 0) std::memcpy(dst_ + size_, p, n);
    size_ += n;
  }
  void Put(u8 b) { Put(&b, 1); }
  void Leb(u64 v) {
    // Ten groups of seven bits cover 64 bits. The loop stops at the last nonzero group, giving the
    // minimal form that In demands: 300 becomes AC 02.
    u8 bytes[10];
    int n = 0;
    while (v >= 0x80) {
      bytes[n++] = static_cast<u8>(v | 0x80);
      v >>= 7;
    }
    bytes[n++] = static_cast<u8>(v);
    Put(bytes, n);
  }
  void String(const std::string& s) {
    Leb(s.size());
    Put(reinterpret_cast<const u8*>(s.data()), s.size());
  }
  u64 size() const { return size_; }

 private:
  u8* const dst_;
  const u64 limit_;
  u64 size_ = 0;
};

// Every walk stops at the first write past the limit, so that no crafted
// column can make the work outgrow the output.
class Synthesizer {
 public:
  Synthesizer(const Model& model, u64 size, u8* dst)
      : m_(model), size_(size), out_(dst, size) {
    class_of_.fill(kClassAsBefore);
  }

  bool Run() {
    // Must come first: it refuses false counts before the loops below run on them.
    if (!Shapes()) return false;
    if (m_.has_header) {
      out_.Put(reinterpret_cast<const u8*>(kMagic), 4);
      out_.Put(static_cast<u8>(m_.header.version_flags));
      out_.Put(static_cast<u8>(m_.header.version_flags >> 8));
      out_.Put(m_.header.tier);
    }
    if (!Entries() || !Recipes() || !Streams()) return false;
    if (m_.has_header && !Blocks()) return false;
    // A short result is refused as well as a long one, since the caller's room would be partly
    // unwritten.
    return out_.ok && out_.size() == size_;
  }

 private:
  u64 Size(Column c) const {
    return kColumns[c].numbers ? m_.columns[c].numbers.size() : m_.columns[c].bytes.size();
  }
  bool Shapes() const;
  bool Byte(Column c, u8* b) {
    const std::vector<u8>& v = m_.columns[c].bytes;
    if (at_[c] >= v.size()) return false;
    *b = v[at_[c]++];
    return true;
  }
  bool Num(Column c, u64* x) {
    const std::vector<u64>& v = m_.columns[c].numbers;
    if (at_[c] >= v.size()) return false;
    *x = v[at_[c]++];
    return true;
  }
  bool PutBytes(Column c, u64 n) {
    const std::vector<u8>& v = m_.columns[c].bytes;
    // The cursor does not pass the column's end, so the subtraction cannot wrap.
    if (n > v.size() - at_[c]) return false;
    out_.Put(v.data() + at_[c], n);
    at_[c] += n;
    return true;
  }
  // Up to the next 0 byte, which is consumed.
  bool Terminated(Column c, std::string* s) {
    const std::vector<u8>& v = m_.columns[c].bytes;
    const u8* from = v.data() + at_[c];
    const void* zero = std::memchr(from, 0, v.size() - at_[c]);
    if (zero == nullptr) return false;
    const u64 n = static_cast<u64>(static_cast<const u8*>(zero) - from);
    s->assign(reinterpret_cast<const char*>(from), n);
    at_[c] += n + 1;
    return true;
  }
  bool PutNum(Column c) {
    u64 v = 0;
    if (!Num(c, &v)) return false;
    out_.Leb(v);
    return true;
  }
  bool PutChained(Column c, u64* previous) {
    u64 z = 0;
    if (!Num(c, &z)) return false;
    *previous += UnZigZag(z);
    out_.Leb(*previous);
    return true;
  }

  bool Entries();
  bool Entry(u64 i);
  bool FileFields(u64 i, u8 flags, const std::string& name);
  bool Name(std::string* name);
  bool Recipes();
  bool Segment();
  bool Streams();
  bool Blocks();

  const Model& m_;
  const u64 size_;
  Out out_;
  // The read position in each column; reading through Byte, Num, PutBytes or Terminated moves it
  // on.
  std::array<u64, kColumnCount> at_ = {};
  std::string previous_name_;
  Components previous_parts_;
  TimeModel times_;
  std::array<u8, kBuckets> class_of_;
  std::vector<u64> file_size_;
  u64 part_chain_ = 0;
};

bool Synthesizer::Shapes() const {
  if (m_.entries > size_ || m_.recipes > size_ || m_.streams > size_ ||
      (m_.has_header && m_.blocks > size_)) {
    return false;
  }
  // Only columns with a fixed number of values per entry, recipe, stream or block can be checked
  // ahead. The lengths of the others depend on flags, kinds and counts, so running out is found
  // while reading.
  auto per = [&](Column c, u64 count, u64 width) { return Size(c) == count * width; };
  if (!per(kFlags, m_.entries, 1) || !per(kNamePrefix, m_.entries, 1) ||
      !per(kMtimeToken, m_.entries, 1) || !per(kRecipeEntry, m_.recipes, 1) ||
      !per(kRecipeSkeleton, m_.recipes, 1) || !per(kRecipeSegments, m_.recipes, 1) ||
      !per(kRecipeCrc, m_.recipes, 4) || !per(kStreamClass, m_.streams, 1) ||
      !per(kStreamFilter, m_.streams, 1) || !per(kStreamMembers, m_.streams, 1)) {
    return false;
  }
  if (!m_.has_header) return true;
  return per(kTablesCrc, 1, 4) && per(kBlockCodec, m_.blocks, 1) &&
         per(kBlockStream, m_.blocks, 1) && per(kBlockRaw, m_.blocks, 1) &&
         per(kBlockSize, m_.blocks, 1) && per(kBlockPos, m_.blocks, 1) &&
         per(kBlockCrc, m_.blocks, 4);
}

bool Synthesizer::Entries() {
  out_.Leb(m_.entries);
  for (u64 i = 0; i < m_.entries; ++i) {
    if (!out_.ok || !Entry(i)) return false;
  }
  return true;
}

bool Synthesizer::Entry(u64 i) {
  u8 flags = 0;
  if (!Byte(kFlags, &flags) || flags > kMaxFlags) return false;
  out_.Put(flags);
  std::string name;
  if (!Name(&name)) return false;
  out_.String(name);
  u8 token = 0;
  u64 time = 0;
  if (!Byte(kMtimeToken, &token)) return false;
  if (!times_.Restore(token, m_.mtime_step, [this](Column c, u64* x) { return Num(c, x); },
                      &time)) {
    return false;
  }
  out_.Leb(time);
  if ((flags & kFlagPermissions) && !PutNum(kMode)) return false;
  if (flags & kFlagLink) {
    std::string target;
    if (!Terminated(kLink, &target)) return false;
    out_.String(target);
    file_size_.push_back(kAllOnes);
    return true;
  }
  if (flags & kFlagFolder) {
    file_size_.push_back(kAllOnes);
    return true;
  }
  return FileFields(i, flags, name);
}

bool Synthesizer::FileFields(u64 i, u8 flags, const std::string& name) {
  u64 size = 0;
  u64 original = 0;
  if (flags & kFlagDuplicate) {
    u64 distance = 0;
    // A distance from 1 to i keeps the original among the entries already rebuilt, so file_size_
    // has its size.
    if (!Num(kDup, &distance) || distance == 0 || distance > i) return false;
    original = i - distance;
    size = file_size_[original];
    if (size == kAllOnes) return false;
  } else if (!Num(kSize, &size)) {
    return false;
  }
  u8 file_class = 0;
  if (!Byte(kClass, &file_class)) return false;
  u8& seen = class_of_[Bucket(name)];
  if (file_class == kClassAsBefore) file_class = seen;
  // Still 255 means that the marker was used before any file of this bucket had a class.
  if (file_class == kClassAsBefore) return false;
  seen = file_class;
  // Written only now because the class had to be resolved first; the blob's order is size, class,
  // original.
  out_.Leb(size);
  out_.Put(file_class);
  if (flags & kFlagDuplicate) out_.Leb(original);
  file_size_.push_back(size);
  return true;
}

bool Synthesizer::Name(std::string* name) {
  u64 v = 0;
  if (!Num(kNamePrefix, &v)) return false;
  if (!m_.component_names) {
    std::string suffix;
    if (v > previous_name_.size() || !Terminated(kNameSuffix, &suffix)) return false;
    *name = previous_name_.substr(0, v) + suffix;
  } else {
    const u64 p = previous_parts_.Count();
    // Keeps every index into previous_parts_ below in range: 2p - v and p - v - 1 both lie between
    // 0 and p - 1.
    if (v > 2 * p) return false;
    // No suffix: with "a/b/c" before and v = 5, the name ends where component 2 * 3 - 5 = 1 ends,
    // giving "a/b".
    if (v > p) {
      *name = previous_name_.substr(0, previous_parts_.end[2 * p - v]);
    } else {
      std::string suffix;
      // With v = p nothing is shared and the suffix is the whole name, without a slash. Otherwise
      // p - v components are kept: v = 1 after "src/a.cpp" keeps "src" and adds "/" and the
      // suffix.
      if (!Terminated(kNameSuffix, &suffix)) return false;
      *name = v == p ? suffix : previous_name_.substr(0, previous_parts_.end[p - v - 1]) + '/' +
                                    suffix;
    }
    previous_parts_.Split(*name);
  }
  previous_name_ = *name;
  return true;
}

bool Synthesizer::Recipes() {
  out_.Leb(m_.recipes);
  u64 entry = 0;
  u64 base = 0;
  for (u64 r = 0; r < m_.recipes; ++r) {
    if (!out_.ok) return false;
    u64 segments = 0;
    if (!PutChained(kRecipeEntry, &entry) || !PutChained(kRecipeSkeleton, &base) ||
        !PutBytes(kRecipeCrc, 4) || !Num(kRecipeSegments, &segments)) {
      return false;
    }
    out_.Leb(segments);
    for (u64 s = 0; s < segments; ++s) {
      if (!out_.ok || !Segment()) return false;
    }
  }
  return true;
}

bool Synthesizer::Segment() {
  u8 kind = 0;
  if (!Byte(kSegKind, &kind) || kind > kMaxSegmentKind) return false;
  out_.Put(kind);
  if (kind == 0 || kind == 3) return PutNum(kSegLiteral);
  if (kind == 1) {
    if (!PutChained(kSegPart, &part_chain_) || !PutBytes(kSegLevels, 1) ||
        !PutBytes(kSegWindow, 1)) {
      return false;
    }
  } else if (kind == 5) {
    u64 count = 0;
    // Each part writes at least one byte, so a count above the blob size cannot be met.
    if (!Num(kSegCount, &count) || count > size_) return false;
    out_.Leb(count);
    for (u64 k = 0; k < count; ++k) {
      if (!out_.ok || !PutChained(kSegPart, &part_chain_)) return false;
    }
  } else if (!PutChained(kSegPart, &part_chain_)) {
    return false;
  }
  if (kind != 1 && !PutNum(kSegDiff)) return false;
  return PutNum(kSegDeflated);
}

bool Synthesizer::Streams() {
  out_.Leb(m_.streams);
  u64 member = 0;
  for (u64 s = 0; s < m_.streams; ++s) {
    if (!out_.ok) return false;
    u8 filter = 0;
    u64 members = 0;
    if (!PutBytes(kStreamClass, 1) || !Byte(kStreamFilter, &filter) ||
        !Num(kStreamMembers, &members) || members > size_) {
      return false;
    }
    out_.Put(filter);
    out_.Leb(members);
    for (u64 k = 0; k < members; ++k) {
      if (!out_.ok || !PutChained(kMemberDelta, &member)) return false;
    }
    if (!HasFilteredSizes(filter)) continue;
    for (u64 k = 0; k < members; ++k) {
      if (!out_.ok || !PutNum(kFiltered)) return false;
    }
  }
  return true;
}

bool Synthesizer::Blocks() {
  if (!PutBytes(kTablesCrc, 4)) return false;
  out_.Leb(m_.blocks);
  u64 stream = 0;
  u64 offset = 0;
  u64 packed = 0;
  for (u64 k = 0; k < m_.blocks; ++k) {
    if (!out_.ok) return false;
    u64 raw = 0;
    u64 size = 0;
    u64 z = 0;
    u64 delta = 0;
    if (!PutBytes(kBlockCodec, 1) || !Num(kBlockStream, &delta) || !Num(kBlockRaw, &raw) ||
        !Num(kBlockSize, &size)) {
      return false;
    }
    stream += UnZigZag(delta);
    out_.Leb(stream);
    out_.Leb(raw);
    out_.Leb(size);
    // The position comes after the CRC in the blob, and its prediction needs the stream, raw and
    // size values just restored, because their coded lengths are part of it.
    if (!PutBytes(kBlockCrc, 4) || !Num(kBlockPos, &z)) return false;
    const u64 predicted =
        offset + packed + kBlockFixedBytes + Leb128Length(stream) + Leb128Length(raw) + Leb128Length(size);
    offset = predicted + UnZigZag(z);
    packed = size;
    out_.Leb(offset);
  }
  return true;
}

}  // namespace

// Appends to the model's columns, so it needs a fresh Model; after a failed try EncodeOnce resets
// it before trying the other name form.
bool Analyze(const u8* data, u64 size, bool has_header, bool component_names, Model* model) {
  model->has_header = has_header;
  model->component_names = component_names;
  return Analyzer(data, size, *model).Run();
}

bool Synthesize(const Model& model, u64 size, std::vector<u8>* out) {
  out->assign(size, 0);
  // `out` holds the whole blob on success and is empty on failure, so no partial result is left
  // behind.
  if (SynthesizeInto(model, out->data(), size)) return true;
  out->clear();
  return false;
}

bool SynthesizeInto(const Model& model, u8* dst, u64 size) {
  return Synthesizer(model, size, dst).Run();
}

// A value below 16 is its own token. A larger one with its top bit at c gives 4c plus the next two
// bits, and its c - 2 low bits go to `bits`. 100 is 1100100 in binary: c = 6, the next bits are
// 10, so the token is 26 and the four bits 0100 follow. The largest token is 4 * 63 + 3 = 255,
// which still fits a byte.
void ToTokens(const std::vector<u64>& values, std::vector<u8>* tokens, std::vector<u8>* bits) {
  tokens->clear();
  bits->clear();
  tokens->reserve(values.size());
  u64 pending = 0;
  int count = 0;
  for (u64 v : values) {
    if (v < 16) {
      tokens->push_back(static_cast<u8>(v));
      continue;
    }
    const int c = 63 - __builtin_clzll(v);
    tokens->push_back(static_cast<u8>(4 * c + ((v >> (c - 2)) & 3)));
    // In pieces of at most 32 bits so that `pending` never overflows.
    for (int left = c - 2; left > 0;) {
      const int take = std::min(left, 32);
      // Low bits go first. Fewer than 8 bits wait here from before, so with 32 more `pending`
      // holds at most 39.
      pending |= (v & ((u64{1} << take) - 1)) << count;
      count += take;
      v >>= take;
      left -= take;
      for (; count >= 8; count -= 8, pending >>= 8) bits->push_back(static_cast<u8>(pending));
    }
  }
  // The last byte is filled up with zero bits.
  if (count > 0) bits->push_back(static_cast<u8>(pending));
}

u64 ExtraBits(const std::vector<u8>& tokens) {
  u64 k = 0;
  for (u8 t : tokens) {
    // t >> 2 is the position of the top bit, and two of the bits below it are already in the
    // token. Decoding uses this sum to learn whether an item of extra bits follows at all.
    if (t >= 16) k += (t >> 2) - 2;
  }
  return k;
}

bool FromTokens(const std::vector<u8>& tokens, const std::vector<u8>& bits,
                std::vector<u64>* values) {
  // The exact length is required, which also keeps bits[next++] below within the vector.
  if (bits.size() != (ExtraBits(tokens) + 7) / 8) return false;
  values->clear();
  values->reserve(tokens.size());
  u64 pending = 0;
  int count = 0;
  std::size_t next = 0;
  for (u8 t : tokens) {
    if (t < 16) {
      values->push_back(t);
      continue;
    }
    const int c = t >> 2;
    u64 low = 0;
    for (int got = 0; got < c - 2;) {
      const int take = std::min(c - 2 - got, 32);
      // Loads only as many bytes as this piece needs; bits left over stay for the next value.
      while (count < take) {
        pending |= u64{bits[next++]} << count;
        count += 8;
      }
      low |= (pending & ((u64{1} << take) - 1)) << got;
      pending >>= take;
      count -= take;
      got += take;
    }
    // Puts back the top bit and the two bits from the token above the low bits: token 26 with low
    // bits 4 gives (4 + 2) << 4 | 4 = 100.
    values->push_back((u64{4} + (t & 3)) << (c - 2) | low);
  }
  return true;
}

}  // namespace mkav::tables
