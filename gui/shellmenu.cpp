/*
 * Derives file and folder names from an archive's path by working on the text alone, without
 * touching the disk. The templates serve both `char` and `wchar_t`, and the overloads at the end
 * fix the character type. Converted cuts known endings off the last component and adds ".kav";
 * ExtractName reuses that result to find a folder name that differs from the archive's own. The
 * separators are passed in as a set of characters, so the caller decides which ones divide a path.
 */
#include "gui/shellmenu.h"

namespace shellmenu {
namespace {

template <class C>
using Text = std::basic_string<C>;
template <class C>
using View = std::basic_string_view<C>;

char32_t FoldAscii(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }

// Code unit as a value: UTF-8 bytes above 0x7F never equal an ASCII letter.
template <class C>
char32_t Unit(C c) {
  if constexpr (sizeof(C) == 1) {
    return static_cast<unsigned char>(c);
  } else {
    return static_cast<char32_t>(c);
  }
}

// Callers name C explicitly, because a string argument is not converted to a view while C is being
// deduced.
template <class C>
bool EndsWithFolded(View<C> name, View<C> suffix) {
  if (suffix.size() > name.size()) return false;
  const View<C> end = name.substr(name.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (FoldAscii(Unit(end[i])) != FoldAscii(Unit(suffix[i]))) return false;
  }
  return true;
}

// An ASCII text in the caller's character type.
template <class C>
Text<C> Widen(const wchar_t* ascii) {
  Text<C> text;
  for (const wchar_t* p = ascii; *p != 0; ++p) text += static_cast<C>(*p);
  return text;
}

// "." + a table entry.
template <class C>
Text<C> DotSuffix(const wchar_t* entry) {
  return C('.') + Widen<C>(entry);
}

// Trailing separators are dropped first, so "a/b/" gives "b". One character is always kept, so "/"
// alone ends up as an empty name.
template <class C>
Text<C> LastComponent(Text<C> path, View<C> separators) {
  while (path.size() > 1 && separators.find(path.back()) != View<C>::npos) path.pop_back();
  const std::size_t cut = path.find_last_of(separators.data(), Text<C>::npos, separators.size());
  return cut == Text<C>::npos ? path : path.substr(cut + 1);
}

// Removes the first suffix of the table that the name ends with and that
// leaves something before it.
template <class C, std::size_t N>
void StripOne(Text<C>& name, const wchar_t* const (&table)[N]) {
  for (const wchar_t* entry : table) {
    const Text<C> suffix = DotSuffix<C>(entry);
    if (suffix.size() < name.size() && EndsWithFolded<C>(name, suffix)) {
      name.resize(name.size() - suffix.size());
      return;
    }
  }
}

template <class C>
Text<C> Converted(const Text<C>& archive, View<C> separators) {
  const Text<C> name = LastComponent<C>(archive, separators);
  Text<C> stem = name;
  // The order matters: the compression ending is the outer one. If the tables hold "gz" and "tar",
  // "a.tar.gz" becomes "a.tar" and then "a"; the other way round, ".tar" would stay.
  StripOne<C>(stem, kCompressionExtensions);
  StripOne<C>(stem, kArchiveExtensions);
  if (stem.empty()) stem = name;
  const std::size_t cut = archive.find_last_of(separators.data(), Text<C>::npos, separators.size());
  const Text<C> folder = cut == Text<C>::npos ? Text<C>() : archive.substr(0, cut + 1);
  return folder + stem + DotSuffix<C>(L"kav");
}

template <class C>
Text<C> ExtractName(const Text<C>& archive, View<C> separators) {
  const Text<C> name = LastComponent<C>(archive, separators);
  const Text<C> files = Widen<C>(L" files");
  if (EndsWithFolded<C>(name, DotSuffix<C>(L"kav")) ||
      EndsWithFolded<C>(name, DotSuffix<C>(L"mkav"))) {
    const Text<C> stem = name.substr(0, name.rfind(C('.')));
    // A file named just ".kav" leaves no stem, so its folder becomes ".kav files".
    return stem.empty() ? name + files : stem;
  }
  Text<C> rest = LastComponent<C>(Converted<C>(archive, separators), separators);
  rest.resize(rest.size() - 4);  // ".kav"
  // Equal length means that no ending was removed. The folder would then have the archive's own
  // name and clash with it beside the file, so "data" becomes "data files".
  if (rest.size() == name.size() && EndsWithFolded<C>(name, rest)) return name + files;
  return rest;
}

}  // namespace

std::string BaseName(const std::string& path, std::string_view separators) {
  return LastComponent<char>(path, separators);
}
std::wstring BaseName(const std::wstring& path, std::wstring_view separators) {
  return LastComponent<wchar_t>(path, separators);
}
std::string ConvertedPath(const std::string& archive, std::string_view separators) {
  return Converted<char>(archive, separators);
}
std::wstring ConvertedPath(const std::wstring& archive, std::wstring_view separators) {
  return Converted<wchar_t>(archive, separators);
}
std::string ExtractFolderName(const std::string& archive, std::string_view separators) {
  return ExtractName<char>(archive, separators);
}
std::wstring ExtractFolderName(const std::wstring& archive, std::wstring_view separators) {
  return ExtractName<wchar_t>(archive, separators);
}

}  // namespace shellmenu
