#include "core/filters/whole_filter.h"

#include "core/filters/filter_ids.h"
#include "core/filters/jpeg_filter.h"
#include "core/filters/sheets_filter.h"

namespace mkav {

const WholeFileFilter* WholeFilter(u8 id) {
  static constexpr WholeFileFilter kSheets{XlsxFilterFile, XlsxEncode, XlsxUnfilterFile};
  static constexpr WholeFileFilter kJpeg{JpegFilterFile, JpegEncode, JpegUnfilterFile};
  if (id == kFilterXlsx) return &kSheets;
  if (id == kFilterJpeg) return &kJpeg;
  return nullptr;
}

}  // namespace mkav
