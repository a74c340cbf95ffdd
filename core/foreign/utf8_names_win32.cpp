#include "core/foreign/utf8_names.h"

namespace mkav {

Utf8Names::Utf8Names() = default;

Utf8Names::~Utf8Names() = default;

}  // namespace mkav
