/*
 * Splits XML-like sheet text into a skeleton, where one mark byte stands for each value, and
 * streams of the values grouped by element, attribute and cell column, and joins them again.
 * Encoder and decoder walk the same tags in the same order and pass the same keys to a KeyTable,
 * so a stream's number is the order in which its key first appeared and the form carries no keys.
 * XlsxFilterFile decodes each new form as a trial and hands it on only if the input comes back
 * byte for byte.
 */
#include "core/filters/sheets_filter.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/filters/whole_filter.h"

namespace mkav {
namespace {

constexpr u64 kNone = ~u64{0};
constexpr u64 kMaxInteger = 999999999999999999ull;  // 18 digits
// Two 18-digit integers of opposite sign differ by at most 1999999999999999998, so every
// difference the encoder writes passes this bound. A base of 18 digits plus such a difference
// stays below 3 * 10^18, well inside i64.
constexpr u64 kMaxDifference = 2000000000000000000ull;

bool IsSpace(u8 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(u8 c) { return c >= '0' && c <= '9'; }
bool IsCapital(u8 c) { return c >= 'A' && c <= 'Z'; }
bool EndsName(u8 c) { return IsSpace(c) || c == '/' || c == '<' || c == '>'; }
// These characters start the coded items of a stream, so a value beginning with one gets a '!' in
// front: "=A1" is stored as "!=A1" and "!x" as "!!x". The decoder drops exactly one '!'.
bool NeedsBang(std::string_view v) {
  return !v.empty() && (v[0] == '!' || v[0] == '+' || v[0] == '=' || v[0] == '~');
}

std::string_view View(const u8* data, u64 from, u64 to) {
  return {reinterpret_cast<const char*>(data) + from, static_cast<size_t>(to - from)};
}

// Canonical decimal integer: optional '-', 1 to 18 digits, no leading zero
// unless the whole value is "0", no minus zero.
bool ParseInteger(std::string_view v, i64* value) {
  // Taking only the canonical spelling means std::to_string gives back the same text, which the
  // difference coding depends on; "007", "-0" and "+5" stay plain text. 18 digits cannot overflow
  // i64, and *value is written only on success.
  const bool negative = !v.empty() && v[0] == '-';
  const std::string_view digits = negative ? v.substr(1) : v;
  if (digits.empty() || digits.size() > 18) return false;
  if (digits[0] == '0' && (digits.size() > 1 || negative)) return false;
  i64 n = 0;
  for (const char c : digits) {
    if (!IsDigit(static_cast<u8>(c))) return false;
    n = n * 10 + (c - '0');
  }
  *value = negative ? -n : n;
  return true;
}

u64 DecimalDigits(u64 v) {
  u64 digits = 1;
  while (v >= 10) v /= 10, ++digits;
  return digits;
}

// True for an empty view, so the callers test for that first.
bool AllCapitals(std::string_view v) {
  for (const char c : v)
    if (!IsCapital(static_cast<u8>(c))) return false;
  return true;
}

// The position of `needle` in data[from, size), or kNone.
u64 FindText(const u8* data, u64 size, u64 from, std::string_view needle) {
  const std::string_view hay = View(data, 0, size);
  const size_t at = hay.find(needle, from);
  return at == std::string_view::npos ? kNone : at;
}

// `name` is a view into the input or, in the decoder, into the skeleton, so that buffer must
// outlive the stack. `column` is filled only from the r attribute of a "c" element and is empty
// otherwise.
struct OpenElement {
  std::string_view name;
  std::string column;
};

// The key of a text value: the innermost element, then '#' and the column of
// the element around it when that one is a cell.
void TextKey(const std::vector<OpenElement>& stack, std::string* key) {
  // For the text of a v element inside the cell B7 the key is "v#B", so each column has its own
  // stream; text directly inside that c element, itself within a row, has the key "c".
  key->clear();
  if (stack.empty()) return;
  key->append(stack.back().name);
  if (stack.size() >= 2 && !stack[stack.size() - 2].column.empty()) {
    key->push_back('#');
    key->append(stack[stack.size() - 2].column);
  }
}

void AttributeKey(std::string_view element, std::string_view attribute, std::string* key) {
  // Gives "c@r" for the r attribute of c. Should this equal some text key, the two share a stream,
  // and since both directions build equal keys the values still come back in order.
  key->assign(element);
  key->push_back('@');
  key->append(attribute);
}

// The stack, row number and key table that encoder and decoder keep alike.
struct SheetWalk {
  std::vector<OpenElement> stack;
  KeyTable keys;
  std::string key;
};

// ---- encoder ----

class SheetEncoder {
 public:
  // The streams and the stack hold views into `data`, so it must stay alive and unchanged until
  // Write has returned.
  SheetEncoder(const u8* data, u64 size) : d_(data), n_(size) {}

  bool Run() {
    skeleton_.reserve(n_ / 2);
    u64 p = 0;
    while (p < n_) {
      if (d_[p] != '<') {
        p = Text(p);
        continue;
      }
      // Special returns 0 when '<' is the last byte, and the tag test below would then read past
      // the end, so this check must come first.
      if (p + 1 >= n_) return false;
      const u64 special = Special(d_, n_, p);
      if (special == kNone) return false;
      if (special != 0) {
        skeleton_.insert(skeleton_.end(), d_ + p, d_ + special);
        p = special;
        continue;
      }
      p = d_[p + 1] == '/' ? ClosingTag(p) : StartTag(p);
      if (p == kNone) return false;
    }
    return true;
  }

  void Write(std::vector<u8>* out) const {
    std::vector<u8> form;
    u64 total = skeleton_.size() + 2;
    for (const auto& s : streams_) total += s.size() * 2 + 4;
    form.reserve(total);
    form.insert(form.end(), skeleton_.begin(), skeleton_.end());
    form.push_back(kSheetSep);
    for (const auto& s : streams_) {
      const std::string line = std::to_string(s.size()) + "\n";
      form.insert(form.end(), line.begin(), line.end());
    }
    form.push_back(kSheetSep);
    for (const auto& s : streams_) WriteStream(s, &form);
    out->swap(form);
  }

 private:
  using Values = std::vector<std::string_view>;

  static u64 PlainCost(std::string_view v) { return v.size() + 1 + (NeedsBang(v) ? 1 : 0); }

  // The first loop prices the stream in both modes and the second writes the cheaper one, plain on
  // a tie. For 1000, 1001, 1002 plain costs 5 + 5 + 5 = 15 bytes and differences 5 + 3 + 3 = 11,
  // so the items are 1000, +1, +1. The mode is not recorded, as the first byte of an item tells
  // how to read it.
  static void WriteStream(const Values& values, std::vector<u8>* form) {
    u64 plain = 0, difference = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      i64 a = 0, b = 0;
      // A repeat is written as '=' in either mode, so it adds the same two bytes to both sums.
      if (i > 0 && values[i] == values[i - 1]) {
        plain += 2, difference += 2;
      } else if (i > 0 && ParseInteger(values[i], &a) && ParseInteger(values[i - 1], &b)) {
        plain += PlainCost(values[i]);
        difference += 2 + DecimalDigits(static_cast<u64>(a > b ? a - b : b - a));
      } else {
        plain += PlainCost(values[i]);
        difference += PlainCost(values[i]);
      }
    }
    const bool differences = difference < plain;
    for (size_t i = 0; i < values.size(); ++i) {
      const std::string_view v = values[i];
      i64 a = 0, b = 0;
      if (i > 0 && v == values[i - 1]) {
        form->push_back('=');
      } else if (differences && i > 0 && ParseInteger(v, &a) && ParseInteger(values[i - 1], &b)) {
        // A drop is marked '~' and not '-', because a plain "-5" is written unescaped and already
        // starts with '-'.
        form->push_back(a >= b ? '+' : '~');
        const std::string digits = std::to_string(static_cast<u64>(a > b ? a - b : b - a));
        form->insert(form->end(), digits.begin(), digits.end());
      } else {
        if (NeedsBang(v)) form->push_back('!');
        form->insert(form->end(), v.begin(), v.end());
      }
      form->push_back(kSheetSep);
    }
  }

  void AddValue(const std::string& key, std::string_view value) {
    // Find numbers new keys in sequence, so a number equal to the stream count means a new key
    // whose stream must be opened now.
    const u64 stream = walk_.keys.Find(key);
    if (stream == streams_.size()) streams_.emplace_back();
    streams_[stream].push_back(value);
  }

  // Whitespace between tags stays in the skeleton. Other text becomes a single mark, and the value
  // keeps any spaces around it.
  u64 Text(u64 p) {
    u64 end = p;
    bool blank = true;
    while (end < n_ && d_[end] != '<') blank = blank && IsSpace(d_[end]), ++end;
    if (blank) {
      skeleton_.insert(skeleton_.end(), d_ + p, d_ + end);
    } else {
      TextKey(walk_.stack, &walk_.key);
      AddValue(walk_.key, View(d_, p, end));
      skeleton_.push_back(kSheetMark);
    }
    return end;
  }

  u64 ClosingTag(u64 p) {
    const u64 name_start = p + 2;
    u64 q = name_start;
    while (q < n_ && !IsSpace(d_[q]) && d_[q] != '<' && d_[q] != '>') ++q;
    const u64 name_end = q;
    // A nameless closing tag is the skeleton's short form, so one in the input is refused.
    if (name_end == name_start) return kNone;
    while (q < n_ && IsSpace(d_[q])) ++q;
    if (q >= n_ || d_[q] != '>') return kNone;
    // The decoder refills a dropped name from its own stack, which works only if the tag closes
    // the innermost open element.
    if (walk_.stack.empty() || walk_.stack.back().name != View(d_, name_start, name_end)) return kNone;
    // Without spaces before '>' the name is dropped. With spaces the tag is copied whole, so that
    // they survive.
    if (q == name_end) {
      skeleton_.insert(skeleton_.end(), {'<', '/', '>'});
    } else {
      skeleton_.insert(skeleton_.end(), d_ + p, d_ + q + 1);
    }
    walk_.stack.pop_back();
    return q + 1;
  }

  // Returns the position after '>', or kNone. The column that Attribute finds goes onto the stack
  // with the name; a self-closing element is not pushed, since no text or closing tag of its own
  // follows.
  u64 StartTag(u64 p) {
    u64 q = p + 1;
    while (q < n_ && !EndsName(d_[q])) ++q;
    if (q == p + 1) return kNone;
    const std::string_view name = View(d_, p + 1, q);
    skeleton_.insert(skeleton_.end(), d_ + p, d_ + q);
    std::string column;
    for (;;) {
      const u64 space_start = q;
      while (q < n_ && IsSpace(d_[q])) ++q;
      skeleton_.insert(skeleton_.end(), d_ + space_start, d_ + q);
      if (q >= n_) return kNone;
      if (d_[q] == '>') {
        skeleton_.push_back('>');
        walk_.stack.push_back({name, std::move(column)});
        return q + 1;
      }
      if (d_[q] == '/') {
        if (q + 1 >= n_ || d_[q + 1] != '>') return kNone;
        skeleton_.insert(skeleton_.end(), {'/', '>'});
        return q + 2;
      }
      // Whitespace must come before each attribute; this also refuses a '<' directly after the
      // name.
      if (q == space_start) return kNone;
      q = Attribute(name, q, &column);
      if (q == kNone) return kNone;
    }
  }

  // One attribute from its name to its closing quote; returns the position
  // after the quote.
  u64 Attribute(std::string_view element, u64 q, std::string* column) {
    const u64 name_start = q;
    while (q < n_ && !EndsName(d_[q]) && d_[q] != '=') ++q;
    if (q == name_start) return kNone;
    const std::string_view attribute = View(d_, name_start, q);
    while (q < n_ && IsSpace(d_[q])) ++q;
    if (q >= n_ || d_[q] != '=') return kNone;
    ++q;
    while (q < n_ && IsSpace(d_[q])) ++q;
    if (q >= n_ || (d_[q] != '"' && d_[q] != '\'')) return kNone;
    const u8 quote = d_[q];
    // The value runs to the next quote of the same kind, so it may contain '<', '>' and the other
    // quote.
    const u8* close = static_cast<const u8*>(std::memchr(d_ + q + 1, quote, n_ - q - 1));
    if (close == nullptr) return kNone;
    const u64 close_at = static_cast<u64>(close - d_);
    skeleton_.insert(skeleton_.end(), d_ + name_start, d_ + q + 1);
    skeleton_.push_back(kSheetMark);
    skeleton_.push_back(quote);
    std::string_view value = View(d_, q + 1, close_at);
    if (element == "row" && attribute == "r") {
      // This row number holds until another row has an r attribute; a row without one leaves it
      // unchanged, in the decoder as well.
      row_ = value;
      has_row_ = true;
    } else if (element == "c" && attribute == "r") {
      // The decoder takes a value made only of capitals for a shortened reference and appends the
      // row number. An input that already holds such a value could not be told apart, so it is
      // refused.
      if (!value.empty() && AllCapitals(value)) return kNone;
      *column = std::string(CellColumn(value));
      // In row 7 the reference "B7" is stored as "B", while "B8" stays whole. The column is a
      // prefix of the value, so substr stays in range.
      if (!column->empty() && has_row_ && value.substr(column->size()) == row_)
        value = value.substr(0, column->size());
    }
    AttributeKey(element, attribute, &walk_.key);
    AddValue(walk_.key, value);
    return close_at + 1;
  }

  const u8* d_;
  u64 n_;
  std::vector<u8> skeleton_;
  std::vector<Values> streams_;
  SheetWalk walk_;
  std::string_view row_;
  bool has_row_ = false;
};

// ---- decoder ----

class SheetDecoder {
 public:
  SheetDecoder(const u8* data, u64 size, std::vector<u8>* out, u64 limit)
      : d_(data), n_(size), out_(out), limit_(limit) {}

  bool Run() {
    if (!Sections()) return false;
    out_->clear();
    // Only a capacity guess, capped by the limit. The output can still grow and move, so earlier
    // values are remembered as offsets, not pointers.
    out_->reserve(static_cast<size_t>(std::min(limit_, n_ * 2)));
    u64 p = 0;
    const u64 end = skeleton_end_;
    while (p < end) {
      if (d_[p] != '<') {
        p = Text(p);
      } else {
        if (p + 1 >= end) return false;
        const u64 special = Special(d_, end, p);
        if (special == kNone) return false;
        if (special != 0) {
          if (!Copy(p, special)) return false;
          p = special;
          continue;
        }
        p = d_[p + 1] == '/' ? ClosingTag(p) : StartTag(p);
      }
      if (p == kNone) return false;
    }
    for (const Stream& s : streams_)
      if (s.left != 0) return false;
    // A stream declared with count 0 passes the loop above, so the key count is compared too: each
    // stream must have had a key that asked for it.
    return walk_.keys.Size() == streams_.size();
  }

 private:
  struct Stream {
    u64 next = 0;  // position of the next item
    u64 left = 0;  // items not yet read
    u64 previous = 0, previous_size = 0;  // the last value, in the output
    bool has_previous = false;
    // Whether the last value is a canonical integer, without which '+' and '~' are refused. An '='
    // leaves it as it was, since the value is the same.
    bool integer = false;
  };

  // Finds the skeleton, the count lines and every stream's first item.
  bool Sections() {
    const u8* first = static_cast<const u8*>(std::memchr(d_, kSheetSep, n_));
    if (first == nullptr) return false;
    skeleton_end_ = static_cast<u64>(first - d_);
    u64 p = skeleton_end_ + 1;
    const u8* second = static_cast<const u8*>(std::memchr(d_ + p, kSheetSep, n_ - p));
    if (second == nullptr) return false;
    const u64 counts_end = static_cast<u64>(second - d_);
    u64 total = 0;
    while (p < counts_end) {
      u64 count = 0, digits = 0;
      while (p < counts_end && IsDigit(d_[p]) && digits < 12) count = count * 10 + (d_[p++] - '0'), ++digits;
      // At most twelve digits are read, far from overflow; a longer count fails here because the
      // next byte is not a newline.
      if (digits == 0 || p >= counts_end || d_[p] != '\n') return false;
      ++p;
      total += count;
      // Each item takes at least its separator byte, so there cannot be more items than bytes.
      if (total > n_) return false;
      streams_.push_back({0, count});
    }
    p = counts_end + 1;
    for (Stream& s : streams_) {
      // Stepping over the items finds where the next stream begins and also proves that each item
      // has its separator, which Value relies on.
      s.next = p;
      for (u64 i = 0; i < s.left; ++i) {
        const u8* sep = p < n_ ? static_cast<const u8*>(std::memchr(d_ + p, kSheetSep, n_ - p)) : nullptr;
        if (sep == nullptr) return false;
        p = static_cast<u64>(sep - d_) + 1;
      }
    }
    return p == n_;
  }

  bool Append(const u8* bytes, u64 count) {
    // Each growth of the output is checked against the limit beforehand, so its size never exceeds
    // limit_ and the subtraction cannot wrap.
    if (count > limit_ - out_->size()) return false;
    out_->insert(out_->end(), bytes, bytes + count);
    return true;
  }
  bool Copy(u64 from, u64 to) { return Append(d_ + from, to - from); }
  bool Append(std::string_view s) { return Append(reinterpret_cast<const u8*>(s.data()), s.size()); }

  // Writes the next value of the key's stream; its position and size in the
  // output go to `at` and `size`.
  bool Value(const std::string& key, u64* at, u64* size) {
    // A new key takes the next number, just as in the encoder; a number beyond the declared
    // streams means a damaged form.
    const u64 number = walk_.keys.Find(key);
    if (number >= streams_.size()) return false;
    Stream& s = streams_[number];
    if (s.left == 0) return false;
    const u64 item = s.next;
    // memchr cannot return null here: Sections has already found the separator of each counted
    // item.
    const u64 item_end = static_cast<u64>(static_cast<const u8*>(std::memchr(d_ + item, kSheetSep, n_ - item)) - d_);
    s.next = item_end + 1;
    --s.left;
    const std::string_view text = View(d_, item, item_end);
    *at = out_->size();
    if (text == "=") {
      if (!s.has_previous) return false;
      if (s.previous_size > limit_ - out_->size()) return false;
      // resize may move the buffer, so both addresses are computed from offsets afterwards.
      out_->resize(out_->size() + s.previous_size);
      std::memmove(out_->data() + *at, out_->data() + s.previous, s.previous_size);
    } else if (!text.empty() && (text[0] == '+' || text[0] == '~')) {
      i64 base = 0;
      if (!s.has_previous || !s.integer) return false;
      if (!ParseInteger(View(out_->data(), s.previous, s.previous + s.previous_size), &base)) return false;
      const std::string_view digits = text.substr(1);
      // 19 digits fit in u64, so `delta` cannot overflow before it is compared with the bound
      // below.
      if (digits.empty() || digits.size() > 19) return false;
      u64 delta = 0;
      for (const char c : digits) {
        if (!IsDigit(static_cast<u8>(c))) return false;
        delta = delta * 10 + static_cast<u64>(c - '0');
      }
      if (delta > kMaxDifference) return false;
      const i64 result = text[0] == '+' ? base + static_cast<i64>(delta) : base - static_cast<i64>(delta);
      // The result must again have at most 18 digits, or the next difference could not parse it as
      // its base. After 1000, "+1" gives 1001 and then "~3" gives 998.
      if (result > static_cast<i64>(kMaxInteger) || result < -static_cast<i64>(kMaxInteger)) return false;
      if (!Append(std::to_string(result))) return false;
      s.integer = true;
    } else {
      const std::string_view value = !text.empty() && text[0] == '!' ? text.substr(1) : text;
      if (!Append(value)) return false;
      i64 ignored = 0;
      s.integer = ParseInteger(value, &ignored);
    }
    // A row number that Attribute appends later is not counted, so the remembered value is the
    // shortened "B", as in the encoder's stream, and not "B7".
    s.previous = *at;
    s.previous_size = out_->size() - *at;
    s.has_previous = true;
    *size = s.previous_size;
    return true;
  }

  u64 Text(u64 p) {
    u64 end = p;
    while (end < skeleton_end_ && d_[end] != '<') ++end;
    // The encoder writes a mark only as a whole text run, so a mark next to other bytes is refused
    // below.
    if (end == p + 1 && d_[p] == kSheetMark) {
      TextKey(walk_.stack, &walk_.key);
      u64 at = 0, size = 0;
      return Value(walk_.key, &at, &size) ? end : kNone;
    }
    if (std::memchr(d_ + p, kSheetMark, end - p) != nullptr) return kNone;
    return Copy(p, end) ? end : kNone;
  }

  u64 ClosingTag(u64 p) {
    const u64 end = skeleton_end_;
    if (p + 2 < end && d_[p + 2] == '>') {
      if (walk_.stack.empty()) return kNone;
      if (!Append("</") || !Append(walk_.stack.back().name) || !Append(">")) return kNone;
      walk_.stack.pop_back();
      return p + 3;
    }
    const u64 name_start = p + 2;
    u64 q = name_start;
    while (q < end && !IsSpace(d_[q]) && d_[q] != '<' && d_[q] != '>') ++q;
    const u64 name_end = q;
    while (q < end && IsSpace(d_[q])) ++q;
    // A named closing tag without spaces before '>' is refused, because the encoder always
    // shortens those.
    if (name_end == name_start || q == name_end || q >= end || d_[q] != '>') return kNone;
    if (walk_.stack.empty() || walk_.stack.back().name != View(d_, name_start, name_end)) return kNone;
    walk_.stack.pop_back();
    return Copy(p, q + 1) ? q + 1 : kNone;
  }

  u64 StartTag(u64 p) {
    const u64 end = skeleton_end_;
    u64 q = p + 1;
    while (q < end && !EndsName(d_[q])) ++q;
    if (q == p + 1) return kNone;
    const std::string_view name = View(d_, p + 1, q);
    if (!Copy(p, q)) return kNone;
    std::string column;
    for (;;) {
      const u64 space_start = q;
      while (q < end && IsSpace(d_[q])) ++q;
      if (!Copy(space_start, q) || q >= end) return kNone;
      if (d_[q] == '>') {
        walk_.stack.push_back({name, std::move(column)});
        return Append(">") ? q + 1 : kNone;
      }
      if (d_[q] == '/') {
        if (q + 1 >= end || d_[q + 1] != '>') return kNone;
        return Append("/>") ? q + 2 : kNone;
      }
      if (q == space_start) return kNone;
      q = Attribute(name, q, &column);
      if (q == kNone) return kNone;
    }
  }

  u64 Attribute(std::string_view element, u64 q, std::string* column) {
    const u64 end = skeleton_end_;
    const u64 name_start = q;
    while (q < end && !EndsName(d_[q]) && d_[q] != '=') ++q;
    if (q == name_start) return kNone;
    const std::string_view attribute = View(d_, name_start, q);
    while (q < end && IsSpace(d_[q])) ++q;
    if (q >= end || d_[q] != '=') return kNone;
    ++q;
    while (q < end && IsSpace(d_[q])) ++q;
    // Expects a quote, the mark and the same quote in a row; the test of q + 2 covers all three
    // reads.
    if (q + 2 >= end || (d_[q] != '"' && d_[q] != '\'') || d_[q + 1] != kSheetMark || d_[q + 2] != d_[q])
      return kNone;
    if (!Copy(name_start, q + 1)) return kNone;
    AttributeKey(element, attribute, &walk_.key);
    u64 at = 0, size = 0;
    if (!Value(walk_.key, &at, &size)) return kNone;
    if (element == "row" && attribute == "r") {
      // Copied because the output may move as it grows, and because Append must not insert a
      // vector's own bytes into itself.
      row_.assign(reinterpret_cast<const char*>(out_->data() + at), size);
      has_row_ = true;
    } else if (element == "c" && attribute == "r") {
      // Appending the row may leave this view dangling, so the column is taken from a fresh one.
      // That one includes the row: "B" in row 7 is read as "B7" and gives the column "B", as in
      // the encoder.
      const std::string_view value = View(out_->data(), at, at + size);
      if (!value.empty() && AllCapitals(value)) {
        if (!has_row_ || !Append(row_)) return kNone;
      }
      *column = std::string(CellColumn(View(out_->data(), at, out_->size())));
    }
    // Writes the closing quote by copying the opening one, then steps over quote, mark and quote.
    return Copy(q, q + 1) ? q + 3 : kNone;
  }

  const u8* d_;
  u64 n_;
  std::vector<u8>* out_;
  u64 limit_;
  u64 skeleton_end_ = 0;
  std::vector<Stream> streams_;
  SheetWalk walk_;
  std::string row_;
  bool has_row_ = false;
};

}  // namespace

// The slot count must be a power of two, since Place and the probes mask with size - 1; Grow keeps
// it so by doubling.
KeyTable::KeyTable() : slots_(64) {}

u64 KeyTable::Hash(std::string_view key) {
  u64 h = 0x14650FB0739D0383ull;
  // Xors in a byte and then multiplies, in the manner of FNV-1a. The hash only chooses slots;
  // stream numbers do not depend on it.
  for (const char c : key) h = (h ^ static_cast<u8>(c)) * 0x100000001B3ull;
  return h;
}

// The mask keeps only low bits, six of them at 64 slots, so higher bits are folded in first.
u64 KeyTable::Place(u64 hash) const { return (hash ^ (hash >> 29)) & (slots_.size() - 1); }

// Linear probing that adds the key when it is absent, so even a lookup can change the table. The
// key text in pool_ is compared as well, so equal hashes cannot merge two keys.
u64 KeyTable::Find(std::string_view key) {
  const u64 hash = Hash(key);
  u64 i = Place(hash);
  while (slots_[i].used) {
    const Slot& s = slots_[i];
    if (s.hash == hash && std::string_view(pool_).substr(s.position, s.length) == key) return s.stream;
    i = (i + 1) & (slots_.size() - 1);
  }
  slots_[i] = {hash, pool_.size(), key.size(), keys_, true};
  pool_.append(key);
  const u64 stream = keys_++;
  // At most half the slots stay used, so a probe always reaches a free one. The 33rd key turns 64
  // slots into 128.
  if (slots_.size() < 2 * keys_) Grow();
  return stream;
}

void KeyTable::Grow() {
  // After the swap `old` holds the filled slots and slots_ the empty, doubled table. The keys are
  // distinct, so placing them again needs no comparison, and their pool positions and stream
  // numbers stay valid.
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  for (const Slot& s : old) {
    if (!s.used) continue;
    u64 i = Place(s.hash);
    while (slots_[i].used) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = s;
  }
}

std::string_view CellColumn(std::string_view ref) {
  // "AB12" gives "AB"; "AB", "12", "A1B" and "ABCD1" give an empty view. Counting up to a fourth
  // letter is what makes longer names fail.
  size_t letters = 0;
  while (letters < ref.size() && letters < 4 && IsCapital(static_cast<u8>(ref[letters]))) ++letters;
  if (letters == 0 || letters > 3 || letters == ref.size()) return {};
  for (size_t i = letters; i < ref.size(); ++i)
    if (!IsDigit(static_cast<u8>(ref[i]))) return {};
  return ref.substr(0, letters);
}

u64 Special(const u8* data, u64 size, u64 position) {
  // Returns 0 for an ordinary tag, kNone for a construct that is never closed, and otherwise the
  // position after its end, which is always above 0.
  if (position + 1 >= size) return 0;
  const std::string_view rest = View(data, position, size);
  std::string_view close;
  u64 from = position;
  // Comments and CDATA also begin with "<!", so they are tested before the general case. Each
  // search starts after the opener, so the dashes that open a comment cannot help close it.
  if (rest.substr(0, 4) == "<!--") {
    close = "-->", from += 4;
  } else if (rest.substr(0, 9) == "<![CDATA[") {
    close = "]]>", from += 9;
  } else if (rest[1] == '?') {
    close = "?>", from += 2;
  } else if (rest[1] == '!') {
    close = ">", from += 2;
  } else {
    return 0;
  }
  const u64 at = FindText(data, size, from, close);
  return at == kNone ? kNone : at + close.size();
}

bool XlsxEncode(const u8* data, u64 size, std::vector<u8>* out) {
  // These two bytes give the form its structure, so input containing either is refused. The size
  // test keeps a null pointer for empty input away from memchr.
  if (size > 0 && (std::memchr(data, kSheetMark, size) != nullptr || std::memchr(data, kSheetSep, size) != nullptr))
    return false;
  SheetEncoder encoder(data, size);
  if (!encoder.Run()) return false;
  encoder.Write(out);
  return true;
}

bool XlsxDecode(const u8* data, u64 size, std::vector<u8>* out, u64 limit) {
  SheetDecoder decoder(data, size, out, limit);
  return decoder.Run();
}

void XlsxFilterFile(const u8* data, u64 size, std::vector<u8>* out) {
  std::vector<u8> form, back;
  // The input size serves as the decoding limit, and the sizes are compared before memcmp so that
  // it reads within both buffers.
  const bool filtered = XlsxEncode(data, size, &form) &&
                        XlsxDecode(form.data(), form.size(), &back, size) && back.size() == size &&
                        (size == 0 || std::memcmp(back.data(), data, size) == 0);
  StoreWholeForm(data, size, filtered ? &form : nullptr, out);
}

bool XlsxUnfilterFile(const u8* data, u64 size, u64 expected_size, std::vector<u8>* out) {
  switch (OpenWholeForm(data, size, expected_size, out)) {
    case WholeForm::kKept: return true;
    case WholeForm::kFiltered:
      // The form starts after one leading byte. The expected size is both the limit and an exact
      // requirement, so a shorter result fails too.
      return XlsxDecode(data + 1, size - 1, out, expected_size) && out->size() == expected_size;
    case WholeForm::kDamaged: break;
  }
  return false;
}

}  // namespace mkav
