#include "core/filters/whole_filter.h"

#include "core/filters/filter_ids.h"
#include "core/filters/sheets_filter.h"

namespace mkav {

const WholeFileFilter* WholeFilter(u8 id) {
  static constexpr WholeFileFilter kSheets{XlsxFilterFile, XlsxEncode, XlsxUnfilterFile};
  if (id == kFilterXlsx) return &kSheets;
  return nullptr;
}

}  // namespace mkav
