// Text-like frames and their regions for the tests and the fuzz seeds:
// value formats, classes built from literals and slots, a log sample with
// every feature of the text model, and text and nlmap regions with their
// streams as the region kinds' forward transforms write them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "coders/mathcodec/regions/text.h"

namespace mctest {

using mc::i64;
using mc::mcvec;
using mc::u64;
using mc::u8;

mc::tv::Fmt Int();
// A token slot's format: free width, padded after, unless told.
mc::tv::Fmt Token(int width = 0, int align = 1);
// Two exact decimals, with negative zeros and exceptions.
mc::tv::Fmt Fixed2();
// Eight zero-filled hexadecimal digits, with exceptions.
mc::tv::Fmt Hex8();
mc::tv::Fmt Date();

// A templated class: a literal where the format is null, else a slot;
// every slot decoded in order.
mc::tv::Cls Class(const std::vector<std::pair<std::string, const mc::tv::Fmt*>>& parts);
// The catch-all class, with runs.
mc::tv::Cls Misc();
// The frame as a reader sees it: written and read back for `len` bytes,
// which derives class names and slot counts.
mc::tv::Frame Reparse(mc::tv::Frame f, u64 len);

// A log with a header, data lines and a closing line per record, a catch-
// all line, escaped records, exceptions (hexadecimal ones too), a negative
// zero, latents of kinds 0 and 1, the data's token slot in `token_mode`,
// and optionally a tail without line feed.
struct LogCase {
  mc::tv::Frame frame;
  mc::tv::Hints hints;
  std::string text;
};
LogCase Log(int token_mode, bool final_lf);

// A region with the streams its kind's forward writes.
struct TextRegionSet {
  mc::m2::Region region;
  mc::m2::Streams streams;
};
TextRegionSet TextRegion(const LogCase& lc);
// An nlmap region of `text`, whose markup transform must apply, with a
// frame of the catch-all class only.
TextRegionSet NlmapRegion(const std::string& text);

}  // namespace mctest
