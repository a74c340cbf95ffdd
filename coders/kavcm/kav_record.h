// `kavdrive::BlockRecord`: the record that opens every kavcm block (level,
// model set, version 1, flags with the line-wrap bit, content, then the LEB128
// integer 500000), and the factory of the block's coder and line-wrap layer.
#pragma once

#include "coders/kavcm/kav_flow.h"
#include "coders/kavcm/kav_linewrap.h"

namespace kavdrive {

class BlockRecord {
 public:
  // A record for encoding; layer = (content is text).
  BlockRecord(kavcoder::ModelSet set, mkav::u8 level, kavcoder::Content content);
  // Reads exactly the record's bytes from `in`; invalid when they are short,
  // malformed or out of range.
  explicit BlockRecord(kavflow::Input* in);

  // Writes the 8-byte stored form.
  void store(kavflow::Output* out) const;
  // A super record for a block below 4 MiB becomes a max record.
  void fit_to_block(mkav::u64 n);
  // The block coder of the record's shape, or null when the record is invalid
  // or names no shape built here. The caller frees it.
  kavcoder::Coder* new_coder() const;
  // The line-wrap layer over an input (forward) or an output (reverse), or
  // null without the layer flag. The caller frees it.
  LineWrapFilter* new_layer(kavflow::Input* in) const;
  LineWrapFilter* new_layer(kavflow::Output* out) const;

  mkav::u8 level = 0;
  mkav::u8 model_set = 0;
  mkav::u8 content = 0;
  bool layer = false;
  bool valid = false;

 private:
  bool check() const;
};

}  // namespace kavdrive
