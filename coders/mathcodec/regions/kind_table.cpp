// The kind table: one static instance per kind id, made at start-up in this
// order.
#include <string>

#include "coders/mathcodec/regions/fields.h"
#include "coders/mathcodec/regions/image2.h"
#include "coders/mathcodec/regions/raw_record_image.h"
#include "coders/mathcodec/regions/table.h"
#include "coders/mathcodec/regions/text.h"
#include "coders/mathcodec/regions/tuple.h"
#include "coders/mathcodec/stream/program.h"

namespace mc::m2 {

// Holds the shared instances behind the region kinds and maps a numeric id to one of them. Callers
// get a reference to a static object and own nothing. Ids 0 to 2 share one class and differ in the
// id and name they are built with.
const Kind0 K_RAW(0, "raw");
const Kind0 K_RECORD(1, "record");
const Kind0 K_IMAGE(2, "image");

const KindText K_TEXT;

const KindTuple K_TUPLE;

const KindNlMap K_NLMAP;

const KindImage2 K_IMAGE2;

const KindFields K_FIELDS;
const KindTable K_TABLE;

const Kind& kind_of(int id) {
  switch (id) {
    case 0: return K_RAW;
    case 1: return K_RECORD;
    case 2: return K_IMAGE;
    case 3: return K_IMAGE2;
    case 8: return K_TEXT;
    case 9: return K_TUPLE;
    case 10: return K_NLMAP;
    case 11: return K_FIELDS;
    case 12: return K_TABLE;
    // Ids 4 to 7 have no kind and fail here too.
    default: fail("unknown frame kind " + std::to_string(id));
  }
}

}  // namespace mc::m2
