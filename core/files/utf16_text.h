// UTF-8 text and the UTF-16 text of the Windows calls, converted both ways
// (code points up to U+10FFFF; supplementary ones as surrogate pairs), and
// the system's own text for an error in UTF-8.
// Windows only: one converter for the console, the window, foreign names
// and paths. Text longer than the system converts at once (2^31 - 1 units)
// gives empty text, or nothing from the strict forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mkav {

// UTF-8 of UTF-16 `text`; an unpaired surrogate becomes U+FFFD. Empty for
// empty text.
std::string Utf8Text(std::wstring_view text);

// UTF-8 of UTF-16 `text`, only when it is valid UTF-16: nothing when it
// holds an unpaired surrogate.
std::optional<std::string> StrictUtf8Text(std::wstring_view text);

// UTF-16 of UTF-8 `text`; each byte sequence that is not UTF-8 becomes
// U+FFFD. Empty for empty text.
std::wstring Utf16Text(std::string_view text);

// UTF-16 of UTF-8 `text`, only when it is valid UTF-8: nothing otherwise.
std::optional<std::wstring> StrictUtf16Text(std::string_view text);

// The system's own text for the Win32 error `code`, in the system's
// language (FormatMessageW), as UTF-8 without its closing period and line
// end; empty when the system has none.
std::string SystemMessage(unsigned long code);

}  // namespace mkav
