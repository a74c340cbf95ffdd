// `LineWrapFilter`: the line-wrap layer of text blocks. Forward, it turns the
// line breaks of text wrapped at a fixed width into spaces and codes which
// qualifying positions were breaks in a small side stream (by line length
// against the width its analysis picks); text that does not qualify passes as
// 0 + the block. Reverse, it buffers the layer stream (at most twice the
// limit) and `finish` puts the breaks back. A malformed stream gives missing
// or partial output, never an access outside its buffers.
#pragma once

#include <vector>

#include "coders/kavcm/kav_flow.h"

namespace kavcm {

// The result of `AnalyzeWrap`.
struct WrapAnalysis {
  bool crlf = false;
  int width = 0;
  std::vector<mkav::u8> side;  // the coded side stream
  mkav::u64 breaks = 0;
  mkav::u64 candidates = 0;
};

// Whether data[0, n) qualifies for the wrapped form; fills `out` when it does.
bool AnalyzeWrap(const mkav::u8* data, mkav::u64 n, WrapAnalysis* out);

}  // namespace kavcm

class LineWrapFilter : public kavcoder::Layer {
 public:
  // Forward over `source`, or reverse into `target`; `limit` bounds what the
  // forward direction buffers.
  LineWrapFilter(kavflow::Input* source, mkav::u64 limit) : source_(source), limit_(limit) {}
  LineWrapFilter(kavflow::Output* target, mkav::u64 limit) : target_(target), limit_(limit) {}

  mkav::u64 read(mkav::u8* buffer, mkav::u64 n) override;
  mkav::u64 total_read() const override { return total_read_; }
  void finish() override;
  void write(const mkav::u8* data, mkav::u64 n) override;
  mkav::u64 total_written() const override { return total_written_; }

 private:
  void prepare();
  void read_source(mkav::u64 wanted);
  void restore();

  kavflow::Input* source_ = nullptr;
  kavflow::Output* target_ = nullptr;
  mkav::u64 limit_;
  bool prepared_ = false;
  bool finished_ = false;
  bool plain_ = false;
  bool damaged_ = false;  // a reverse stream too long to be a wrapped form
  std::vector<mkav::u8> forward_;
  mkav::u64 read_pos_ = 0;
  std::vector<mkav::u8> reverse_;
  mkav::u64 total_read_ = 0;
  mkav::u64 total_written_ = 0;
};
