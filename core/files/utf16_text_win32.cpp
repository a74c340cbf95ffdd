/*
 * Converts between UTF-16 and UTF-8 by asking the system twice, first for the size and then for
 * the text. The flags given to the two private helpers decide whether malformed input is replaced
 * or refused. The lenient forms turn a refusal into empty text, while the strict ones pass it on
 * as nothing. System error messages take the lenient path and are then trimmed.
 */
#include "core/files/utf16_text.h"

#include <windows.h>

#include <climits>

namespace mkav {
namespace {

// The conversions take int lengths; longer text is refused, never cut.
bool Fits(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

std::optional<std::string> ToUtf8(std::wstring_view text, DWORD flags) {
  if (text.empty()) return std::string();
  if (!Fits(text.size())) return std::nullopt;
  const int length = static_cast<int>(text.size());
  // The explicit length lets embedded NULs through and counts no terminator: L"é" is one unit and
  // gives size 2.
  const int size =
      WideCharToMultiByte(CP_UTF8, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, flags, text.data(), length, out.data(), size, nullptr,
                          nullptr) != size) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::wstring> ToUtf16(std::string_view text, DWORD flags) {
  if (text.empty()) return std::wstring();
  if (!Fits(text.size())) return std::nullopt;
  const int length = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, flags, text.data(), length, nullptr, 0);
  // Empty input has already returned, so zero here means failure, such as malformed bytes under
  // MB_ERR_INVALID_CHARS.
  if (size <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  if (MultiByteToWideChar(CP_UTF8, flags, text.data(), length, out.data(), size) != size) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string Utf8Text(std::wstring_view text) { return ToUtf8(text, 0).value_or(std::string()); }

std::optional<std::string> StrictUtf8Text(std::wstring_view text) {
  return ToUtf8(text, WC_ERR_INVALID_CHARS);
}

std::wstring Utf16Text(std::string_view text) { return ToUtf16(text, 0).value_or(std::wstring()); }

std::optional<std::wstring> StrictUtf16Text(std::string_view text) {
  return ToUtf16(text, MB_ERR_INVALID_CHARS);
}

// The text is the system's, so its inserts are left as they are: nothing
// here could fill them.
std::string SystemMessage(unsigned long code) {
  wchar_t* text = nullptr;
  // The system stores the address of its own allocation in `text`, hence the cast; LocalFree must
  // release it and accepts null.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = length > 0 ? Utf8Text(std::wstring_view(text, length)) : std::string();
  LocalFree(text);
  // The line end goes first because the period stands before it: "Denied.\r\n" becomes "Denied."
  // and then "Denied".
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ')) {
    message.pop_back();
  }
  if (!message.empty() && message.back() == '.') message.pop_back();
  return message;
}

}  // namespace mkav
