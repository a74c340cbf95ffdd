// The Mark of the Web, the administrator's policies and the user's settings.
// - Mark of the Web: where a downloaded file came from, kept as the text of
//   the extended attribute "user.Zone.Identifier" on Linux, of the
//   alternate data stream "Zone.Identifier" on Windows. It is copied from an
//   archive onto every file made from it, so those files stay marked.
// - Policies: on Linux lines "Name=number" in /etc/MarvaneKAV/policies.ini
//   (machine) and in MarvaneKAV/policies.ini under the user's configuration
//   folder; on Windows DWORD values under the key "Software\Policies\Marvane
//   KAV" of HKEY_LOCAL_MACHINE and of HKEY_CURRENT_USER. The machine's place
//   decides first. They override the user's choices.
// - Settings: "settings.ini" in the folder "MarvaneKAV" under the user's
//   configuration folder ($XDG_CONFIG_HOME, else $HOME/.config on Linux;
//   %APPDATA%, else the shell's Roaming AppData folder on Windows). Without
//   such a folder there is no settings file: the current folder is never
//   used, since a file there (one that came with a download) could switch
//   the Mark of the Web off. Its lines are UTF-8 (a byte-order mark may
//   come first) or UTF-16 after its byte-order mark, as Windows' text
//   editor saves "Unicode"; a file that cannot be read counts as absent,
//   and `SettingsProblem` says why for the user.
// The places come in a `ConfigPlaces`; the defaults read the environment.
// No function keeps state or prints a message; any thread may call them.
#pragma once

#include <filesystem>
#include <string>

#include "core/common/types.h"

namespace mkav {

// The zone text of a file (following links): the attribute's or stream's
// bytes, at most 65536 of them, when they contain "ZoneId=" anywhere; else
// empty.
std::string ZoneIdentifier(const std::filesystem::path& path);

// Marks the file itself (never through a link) with the zone text, replacing
// an earlier mark. Does nothing for an empty text; failures are ignored (a
// file system without user attributes or streams leaves the file unmarked).
void MarkZone(const std::filesystem::path& path, const std::string& zone);

// The same for a file open as descriptor `fd`, so that a file being written
// is marked before it gets its name.
void MarkZone(int fd, const std::string& zone);

// Where policies and settings live. A policy place is a file on Linux and a
// registry key on Windows, written as the hive's name, a backslash and the
// key ("HKEY_CURRENT_USER\Software\Policies\Marvane KAV"). An empty path
// means there is no such place.
struct ConfigPlaces {
  std::filesystem::path machine_policies;  // read first
  std::filesystem::path user_policies;
  std::filesystem::path settings;
};

// The places for the given environment values (UTF-8, null or empty when
// unset): the user's configuration folder is `config_home` when it is
// absolute, else `home` + "/.config" on Linux, `home` itself on Windows,
// when `home` is absolute, else there is none and the places under it are
// empty paths. On Linux the values are $XDG_CONFIG_HOME and $HOME; on
// Windows %APPDATA% and the shell's Roaming AppData folder, which no
// environment variable changes (the policies are the registry's keys).
ConfigPlaces PlacesFor(const char* config_home, const char* home);

// `PlacesFor` with this process's environment.
ConfigPlaces SystemPlaces();

// The settings file of this process's environment (empty when none).
std::filesystem::path SettingsPath();

// Why the settings file is there but counts as absent: it is not a file,
// reading it fails, it is larger than 1 MiB, or it is neither UTF-8 nor
// UTF-16 with a byte-order mark (a NUL character, UTF-16 cut short or with
// an unpaired surrogate). A message for the user that names the file, lower
// case without a final period; empty when there is no file or it reads.
std::string SettingsProblem(const ConfigPlaces& places = SystemPlaces());

// True with the value in `out` when a policy place sets `name`. In a file
// the first line that starts with name + "=" decides, and counts only when
// the rest of the line (a carriage return dropped) is a decimal number of at
// most 4294967295; in the registry only a REG_DWORD value counts. The
// machine's place is read first; `out` is unchanged when neither sets it.
bool PolicyNumber(const char* name, u32& out, const ConfigPlaces& places = SystemPlaces());

// The policy "MarkOfTheWeb" when set (true unless its value is 0), else
// `wanted`.
bool MarkOfTheWeb(bool wanted, const ConfigPlaces& places = SystemPlaces());

// The user's choice: false only when the first "mark_of_the_web=" line of
// the settings file has exactly the value "0".
bool MarkOfTheWebDefault(const ConfigPlaces& places = SystemPlaces());

// Where the recovery-record percent for new archives came from, so that a
// record nobody asked for on the command line can be told from.
enum class RecoveryOrigin { kNone, kPolicy, kSettingsFile };

struct RecoveryChoice {
  int percent = 0;  // 0..100
  RecoveryOrigin origin = RecoveryOrigin::kNone;
};

// Recovery-record percent 0..100 for new archives: the policy
// "RecoveryRecord" when set (a value above 100 gives 0), else the first
// "recovery=" line of the settings file read as atoi does, counted only
// within 1..100 (the origin is the file only then), else 0 from nowhere.
RecoveryChoice ChooseRecovery(const ConfigPlaces& places = SystemPlaces());

// The percent of ChooseRecovery.
int RecoveryDefault(const ConfigPlaces& places = SystemPlaces());

// Rewrites the settings file with every line except "recovery=" ones kept in
// order (each ended by one line feed) and "recovery=" + percent appended,
// making its folder first, in UTF-8 whatever form it was read in. False
// when there is no settings file location, the file is there but cannot be
// read (it is left as it was), or it cannot be written.
bool SetRecoveryDefault(int percent, const ConfigPlaces& places = SystemPlaces());

}  // namespace mkav
