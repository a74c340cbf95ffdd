/*
 * Switches the calling thread's character type to UTF-8 for an object's lifetime, through one
 * locale made at first use and shared from then on.
 */
#include "core/foreign/utf8_names.h"

#include <archive.h>
#include <locale.h>

namespace mkav {
namespace {

locale_t Utf8Ctype() {
  static const locale_t ctype = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return ctype;
}

}  // namespace

void ReadNamesAsUtf8(archive*) {}

void SettleUtf8Names(archive_entry*) {}

// uselocale returns the locale it replaces; if C.UTF-8 cannot be made, previous_ stays null and
// the thread's setting is left alone.
Utf8Names::Utf8Names() : previous_(Utf8Ctype() ? uselocale(Utf8Ctype()) : locale_t{}) {}

Utf8Names::~Utf8Names() {
  if (previous_) uselocale(static_cast<locale_t>(previous_));
}

}  // namespace mkav
