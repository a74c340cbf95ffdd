// The whole-file filters (worksheets, 12; JPEG images, 13): each replaces a
// member file by a stored form of its own, one mode byte (0 the file
// unchanged, 1 the filtered form) and its data, so the stored length differs
// from the file's and the container keeps both.
#pragma once

#include <vector>

#include "core/common/spare_threads.h"
#include "core/common/types.h"

namespace mkav {

struct WholeFileFilter {
  // Writes the stored form of a whole file; never fails, `out` is never empty.
  // `spare` (may be null) lends threads to filters that can use them; the
  // form does not depend on how many.
  void (*filter_file)(const u8* data, u64 size, std::vector<u8>* out, SpareThreads* spare);
  // The bare transform; false when the file cannot be transformed.
  bool (*encode)(const u8* data, u64 size, std::vector<u8>* out);
  // Restores a file from its stored form; true only when `out` then holds
  // exactly `size` bytes, and it never grows far past that size.
  bool (*unfilter_file)(const u8* data, u64 n, u64 size, std::vector<u8>* out);
  // The most memory filter_file is expected to hold for this file, the file
  // included; for scheduling filterings, never a limit on them.
  u64 (*filter_memory)(const u8* data, u64 size);
  // The most memory unfilter_file is expected to hold for this stored form,
  // its input included, from the sizes and what the form's header tells; for
  // scheduling restores, never a limit on them.
  u64 (*restore_memory)(const u8* data, u64 n, u64 size);
};

// The whole-file filter of a filter id; null for ids that have none.
const WholeFileFilter* WholeFilter(u8 id);

// Writes a stored form: mode 1 and `form`, or, where `form` is null, mode 0
// and the file as it is.
void StoreWholeForm(const u8* data, u64 size, const std::vector<u8>* form, std::vector<u8>* out);

// What the mode byte of a stored form says.
enum class WholeForm { kDamaged, kKept, kFiltered };

// Reads the mode byte of a stored form of `n` bytes: for mode 0 copies the
// file into `out`, whose size must be `size` (kKept); for mode 1 leaves the
// filtered form after the mode byte to the filter (kFiltered).
WholeForm OpenWholeForm(const u8* data, u64 n, u64 size, std::vector<u8>* out);

}  // namespace mkav
