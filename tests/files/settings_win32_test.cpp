// The Windows side of the settings: policies in the registry, settings.ini
// under %APPDATA% (else the shell's Roaming AppData folder), the mark in the
// "Zone.Identifier" stream.
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/files/fsutil.h"
#include "core/files/settings.h"
#include "core/files/utf16_text.h"
#include "tests/support/temp_folder.h"

namespace mkav {
namespace {

namespace fs = std::filesystem;

const wchar_t kTestKey[] = L"Software\\MarvaneKAV tests";

// Two policy places of the test's own under HKEY_CURRENT_USER, removed
// before and after, so that the machine's real policies stay out of it.
class RegistryPolicies : public ::testing::Test {
 protected:
  RegistryPolicies() {
    RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey);
    places_.machine_policies = L"HKEY_CURRENT_USER\\Software\\MarvaneKAV tests\\machine";
    places_.user_policies = L"HKEY_CURRENT_USER\\Software\\MarvaneKAV tests\\user";
    places_.settings = temp_.path() / "settings.ini";
  }
  ~RegistryPolicies() override { RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey); }

  // Sets (a DWORD, or a string when `text`) or, for no value, deletes `name`
  // under the place's key.
  static void Put(const fs::path& place, const wchar_t* name, std::optional<DWORD> value,
                  bool text = false) {
    const std::wstring key = place.native().substr(place.native().find(L'\\') + 1);
    HKEY open = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &open, nullptr),
              ERROR_SUCCESS);
    if (!value) {
      RegDeleteValueW(open, name);
    } else if (text) {
      const std::wstring number = std::to_wstring(*value);
      RegSetValueExW(open, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(number.c_str()),
                     static_cast<DWORD>((number.size() + 1) * sizeof(wchar_t)));
    } else {
      RegSetValueExW(open, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*value), sizeof(DWORD));
    }
    RegCloseKey(open);
  }

  kavtest::TempFolder temp_{"settings"};
  ConfigPlaces places_;
};

// %APPDATA% when it names a whole path, else the known Roaming folder
// (`home`) when that does, else nothing.
TEST(ConfigPlaces, SettingsUnderAppDataPoliciesUnderTheMachineKeyFirst) {
  struct Case {
    const char* appdata;
    const char* home;
    const wchar_t* settings;  // empty for none
  };
  const Case cases[] = {
      {"C:\\Users\\\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd\\AppData\\Roaming", nullptr,
       L"C:\\Users\\\x0418\x0432\x0430\x043d\\AppData\\Roaming\\MarvaneKAV\\settings.ini"},
      {"\\\\server\\share\\roaming", nullptr, L"\\\\server\\share\\roaming\\MarvaneKAV\\settings.ini"},
      {"AppData", nullptr, L""},
      {"\\AppData", nullptr, L""},
      {"", nullptr, L""},
      {nullptr, nullptr, L""},
      {"D:\\Roaming", "C:\\Known", L"D:\\Roaming\\MarvaneKAV\\settings.ini"},
      {nullptr, "C:\\Known", L"C:\\Known\\MarvaneKAV\\settings.ini"},
      {"AppData", "C:\\Known", L"C:\\Known\\MarvaneKAV\\settings.ini"},
      {nullptr, "Known", L""},
  };
  for (const Case& c : cases) {
    const ConfigPlaces places = PlacesFor(c.appdata, c.home);
    EXPECT_EQ(places.settings.native(), c.settings) << (c.appdata ? c.appdata : "(null)");
    EXPECT_EQ(places.machine_policies.native(), L"HKEY_LOCAL_MACHINE\\Software\\Policies\\Marvane KAV");
    EXPECT_EQ(places.user_policies.native(), L"HKEY_CURRENT_USER\\Software\\Policies\\Marvane KAV");
  }
}

TEST_F(RegistryPolicies, DwordValuesOverrideTheUserMachineFirst) {
  struct Case {
    std::optional<DWORD> machine;
    std::optional<DWORD> user;
    bool machine_as_text;
    int recovery;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, 50},
      {0, std::nullopt, false, 0},
      {100, std::nullopt, false, 100},
      {150, std::nullopt, false, 0},
      {10, 20, false, 10},
      {std::nullopt, 20, false, 20},
      {10, 20, true, 20},  // a value of another type counts as absent
  };
  std::ofstream(places_.settings) << "recovery=50\n";
  for (const Case& c : cases) {
    Put(places_.machine_policies, L"RecoveryRecord", c.machine, c.machine_as_text);
    Put(places_.user_policies, L"RecoveryRecord", c.user);
    EXPECT_EQ(RecoveryDefault(places_), c.recovery)
        << (c.machine ? std::to_string(*c.machine) : "-") << " " << (c.user ? std::to_string(*c.user) : "-");
  }
  Put(places_.machine_policies, L"MarkOfTheWeb", 0);
  EXPECT_FALSE(MarkOfTheWeb(true, places_));
  Put(places_.machine_policies, L"MarkOfTheWeb", 2);
  EXPECT_TRUE(MarkOfTheWeb(false, places_));
  Put(places_.machine_policies, L"MarkOfTheWeb", std::nullopt);
  Put(places_.user_policies, L"MarkOfTheWeb", 0);
  EXPECT_FALSE(MarkOfTheWeb(true, places_));
  Put(places_.user_policies, L"MarkOfTheWeb", std::nullopt);
  EXPECT_TRUE(MarkOfTheWeb(true, places_));

  u32 value = 77;
  Put(places_.machine_policies, L"RecoveryRecord", std::nullopt);
  Put(places_.user_policies, L"RecoveryRecord", std::nullopt);
  EXPECT_FALSE(PolicyNumber("RecoveryRecord", value, places_));
  EXPECT_EQ(value, 77u);
}

// The user's Roaming AppData folder as the shell knows it.
fs::path KnownRoamingFolder() {
  wchar_t* known = nullptr;
  fs::path folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &known))) {
    folder = known;
  }
  CoTaskMemFree(known);
  return folder;
}

// The process's own %APPDATA%: a folder with a name outside the ANSI code
// page holds the settings. Without the variable the shell's Roaming AppData
// folder holds them, never the current folder, whatever it holds: a
// settings.ini that came with a download must not switch the Mark of the
// Web off.
TEST_F(RegistryPolicies, SystemPlacesFollowAppData) {
  wchar_t saved[32768];
  const DWORD length = GetEnvironmentVariableW(L"APPDATA", saved, 32768);
  const fs::path old_folder = fs::current_path();
  const fs::path appdata = temp_.path() / L"\x0414\x0430\x043d\x043d\x044b\x0435 \x6570\x636e";
  fs::create_directories(appdata);
  std::ofstream(temp_.path() / "settings.ini") << "recovery=50\n";
  fs::create_directories(temp_.path() / "MarvaneKAV");
  std::ofstream(temp_.path() / "MarvaneKAV" / "settings.ini") << "recovery=50\n";
  // The known folder's own file is the user's: put back afterwards.
  const fs::path roaming = KnownRoamingFolder();
  ASSERT_FALSE(roaming.empty());
  const fs::path known = roaming / "MarvaneKAV" / "settings.ini";
  const bool had_folder = fs::exists(known.parent_path());
  std::optional<std::string> users;
  if (std::ifstream in{known, std::ios::binary}) users = std::string(std::istreambuf_iterator<char>(in), {});
  fs::create_directories(known.parent_path());
  std::ofstream(known, std::ios::binary) << "mark_of_the_web=0\n";

  SetEnvironmentVariableW(L"APPDATA", appdata.c_str());
  const fs::path with_appdata = SettingsPath();
  const bool written = SetRecoveryDefault(7, SystemPlaces());
  std::ifstream in(appdata / "MarvaneKAV" / "settings.ini", std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  in.close();
  SetEnvironmentVariableW(L"APPDATA", nullptr);
  fs::current_path(temp_.path());
  const fs::path without = SettingsPath();
  ConfigPlaces no_policies = SystemPlaces();
  no_policies.machine_policies.clear();
  no_policies.user_policies.clear();
  const bool mark = MarkOfTheWebDefault(no_policies);
  const int recovery = RecoveryDefault(no_policies);
  fs::current_path(old_folder);
  SetEnvironmentVariableW(L"APPDATA", length > 0 && length < 32768 ? saved : nullptr);
  if (users) {
    std::ofstream(known, std::ios::binary) << *users;
  } else if (had_folder) {
    fs::remove(known);
  } else {
    fs::remove_all(known.parent_path());
  }

  EXPECT_EQ(with_appdata, appdata / "MarvaneKAV" / "settings.ini");
  EXPECT_TRUE(written);
  EXPECT_EQ(text, "recovery=7\n");
  EXPECT_EQ(without, known);
  EXPECT_FALSE(mark);
  EXPECT_EQ(recovery, 0);
}

// A settings file that another program holds open without sharing counts
// as absent, named with the system's words for why.
TEST_F(RegistryPolicies, ASettingsFileHeldWithoutSharingIsNamed) {
  std::ofstream(places_.settings, std::ios::binary) << "recovery=5\r\n";
  const HANDLE held = CreateFileW(places_.settings.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::string problem = SettingsProblem(places_);
  const int recovery = RecoveryDefault(places_);
  CloseHandle(held);
  EXPECT_EQ(problem, "cannot read the settings file " + ShownName(places_.settings) + ": " +
                         SystemMessage(ERROR_SHARING_VIOLATION) + "; its settings are not used");
  EXPECT_EQ(recovery, 0);
  EXPECT_EQ(RecoveryDefault(places_), 5);
}

// Where the file system keeps alternate data streams (NTFS; not wine's
// host folders) the mark is the stream's text; elsewhere marking leaves
// nothing behind, no file named after the stream either.
TEST_F(RegistryPolicies, MarkZoneWritesTheZoneIdentifierStream) {
  const fs::path file = temp_.path() / L"\x6587\x4ef6.zip";
  std::ofstream(file) << "contents";
  MarkZone(file, "");
  EXPECT_EQ(ZoneIdentifier(file), "");
  MarkZone(file, "[ZoneTransfer]\r\nZoneId=3\r\n");
  size_t names = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(temp_.path())) {
    (void)entry;
    ++names;
  }
  EXPECT_EQ(names, 1u);
  EXPECT_EQ(ZoneIdentifier(temp_.path() / "missing"), "");
  const std::string read = ZoneIdentifier(file);
  if (read.empty()) GTEST_SKIP() << "this file system keeps no alternate data streams";
  EXPECT_EQ(read, "[ZoneTransfer]\r\nZoneId=3\r\n");
  MarkZone(file, "ZoneId=2");
  EXPECT_EQ(ZoneIdentifier(file), "ZoneId=2");
  MarkZone(file, "Zone=2");
  EXPECT_EQ(ZoneIdentifier(file), "");  // no "ZoneId=": no mark
}

}  // namespace
}  // namespace mkav
