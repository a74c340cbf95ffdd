// The naming rules the graphical program and the context-menu extension
// must apply identically: which suffixes mark a foreign archive or a
// compressed stream, what a foreign archive is called once converted, and
// which folder extraction proposes. One source for both programs, in narrow
// (UTF-8) and wide forms; the path separators are a parameter, since '\' is
// one only on Windows. Suffixes are compared folding the ASCII letters A to
// Z alone. Pure functions: they never touch the file system.
#pragma once

#include <string>
#include <string_view>

namespace shellmenu {

// Suffixes of single compressed streams, without the dot, in search order.
inline constexpr const wchar_t* kCompressionExtensions[] = {L"gz",   L"bz2", L"xz", L"lzma",
                                                            L"zst",  L"z",   L"lz"};
// Suffixes of foreign archives, without the dot, in search order.
inline constexpr const wchar_t* kArchiveExtensions[] = {
    L"zip", L"7z",  L"rar", L"tar", L"tgz", L"tbz", L"tbz2", L"txz", L"tzst",  L"cab",
    L"iso", L"cpio", L"lzh", L"lha", L"jar", L"war", L"ear",  L"apk", L"nupkg"};

// The last component: trailing separators removed while more than one
// character remains, then what follows the last separator.
std::string BaseName(const std::string& path, std::string_view separators);
std::wstring BaseName(const std::wstring& path, std::wstring_view separators);

// The native archive that converting `archive` writes: its folder, its name
// less one compression suffix and then one archive suffix, plus ".kav".
std::string ConvertedPath(const std::string& archive, std::string_view separators);
std::wstring ConvertedPath(const std::wstring& archive, std::wstring_view separators);

// The name of the folder extraction proposes for `archive`: a native
// archive's name less its suffix, another file's converted name less
// ".kav"; the name plus " files" when that would be the name itself.
std::string ExtractFolderName(const std::string& archive, std::string_view separators);
std::wstring ExtractFolderName(const std::wstring& archive, std::wstring_view separators);

}  // namespace shellmenu
