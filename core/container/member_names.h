// The rules every member name and link target of an archive must pass, so
// that no entry, whoever wrote the archive, can leave the folder it is
// extracted into. Pure functions; any thread may call them.
#pragma once

#include <string_view>

namespace mkav {

// True when `name` may be a member name on every system: not empty, not
// beginning with '/', no NUL, and no empty, "." or ".." component. What one
// system cannot hold beyond that (on Windows '\', ':', device names, ...) is
// its disk writer's to map.
bool SafeArchiveName(std::string_view name);

// True when the symbolic link `link_name` (a safe member name) pointing at
// `target` stays inside the extraction folder: the target is relative, has no
// '\' or NUL, and its ".." components all come before its first real
// component and number at most the folders `link_name` lies in.
bool SafeLinkTarget(std::string_view link_name, std::string_view target);

}  // namespace mkav
