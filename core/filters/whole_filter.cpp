#include "core/filters/whole_filter.h"

#include "core/common/saturating.h"
#include "core/filters/filter_ids.h"
#include "core/filters/jpeg_filter.h"
#include "core/filters/sheets_filter.h"

namespace mkav {

const WholeFileFilter* WholeFilter(u8 id) {
  static constexpr WholeFileFilter kSheets{
      [](const u8* data, u64 size, std::vector<u8>* out, SpareThreads*) { XlsxFilterFile(data, size, out); },
      XlsxEncode, XlsxUnfilterFile,
      // The file, the encoder's tables and its form (each under the file's
      // size), the check's decoding of the form as restoring takes it, and
      // the stored form.
      [](const u8*, u64 size) {
        const u64 twice = SaturatingAdd(size, size);
        return SaturatingAdd(SaturatingAdd(twice, twice), twice);
      },
      // The worksheet decoder holds its form, tables that grow with the form
      // and its output, whose reserve stays under twice the file's size.
      [](const u8*, u64 n, u64 size) { return SaturatingAdd(SaturatingAdd(n, n), SaturatingAdd(size, size)); }};
  static constexpr WholeFileFilter kJpeg{JpegFilterFile, JpegEncode, JpegUnfilterFile, JpegFilterMemory,
                                         JpegRestoreMemory};
  if (id == kFilterXlsx) return &kSheets;
  if (id == kFilterJpeg) return &kJpeg;
  return nullptr;
}

void StoreWholeForm(const u8* data, u64 size, const std::vector<u8>* form, std::vector<u8>* out) {
  out->assign(1, form != nullptr ? 1 : 0);
  if (form != nullptr) {
    out->insert(out->end(), form->begin(), form->end());
  } else {
    out->insert(out->end(), data, data + size);
  }
}

WholeForm OpenWholeForm(const u8* data, u64 n, u64 size, std::vector<u8>* out) {
  out->clear();
  if (n == 0 || data[0] > 1) return WholeForm::kDamaged;
  if (data[0] == 1) return WholeForm::kFiltered;
  if (n - 1 != size) return WholeForm::kDamaged;
  out->assign(data + 1, data + n);
  return WholeForm::kKept;
}

}  // namespace mkav
