// Quoting for the Windows command line: any text, quoted and placed among
// other words, must come back unchanged from the splitter of the same rules;
// and any argument text must split without a crash or a hang. The input is
// read both as UTF-16 code units and as UTF-8 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell/menu_core.h"

namespace {

template <class C>
void Check(const std::basic_string<C>& text) {
  std::basic_string<C> line(1, C('x'));
  line += C(' ');
  line += shellcmd::QuoteArgument(text);
  line += C('\t');
  line += C('y');
  const auto words = shellcmd::SplitArguments<C>(line);
  if (words.size() != 3 || words[1] != text) std::abort();
  (void)shellcmd::SplitArguments<C>(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1 << 16)) return 0;
  Check(std::string(reinterpret_cast<const char*>(data), size));
  std::wstring wide;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    wide += static_cast<wchar_t>(data[i] | data[i + 1] << 8);
  }
  Check(wide);
  return 0;
}
