/*
 * Maps a filter id to a string literal, so the result stays valid for the whole run and is never
 * freed.
 */
#include "core/filters/filter_ids.h"

namespace mkav {

const char* FilterName(u8 id) {
  switch (id) {
    case kFilterNone: return "none";
    case kFilterX86: return "x86";
    case kFilterX64: return "x64";
    case kFilterDotnet: return ".NET";
    case kFilterArm64: return "arm64";
    case kFilterArmThumb: return "armt";
    case kFilterArm: return "arm";
    case kFilterWav: return "wav";
    case kFilterBmp: return "bmp";
    case kFilterFloat: return "float";
    case kFilterUtf16: return "utf16";
    case kFilterRiscv: return "riscv";
    case kFilterXlsx: return "xlsx";
    case kFilterJpeg: return "jpeg";
    case kFilterX64Unwind: return "x64+unwind";
    // The parameter is a plain byte, so an enumerator added without a case here silently ends up
    // as "unknown".
    default: return "unknown";
  }
}

}  // namespace mkav
