// kav_largepages.exe: gives or takes back "Lock pages in memory" for the
// account signed in to Windows. The decisions are in pages_core; this file
// holds the Windows side of its interfaces (the Local Security Authority,
// the session's account, the machine-wide registry value, message boxes)
// and the entry point.
#include <windows.h>
#include <ntsecapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <wtsapi32.h>

#include <string>
#include <vector>

#include "largepages/pages_core.h"

namespace {

constexpr wchar_t kRight[] = L"SeLockMemoryPrivilege";
constexpr wchar_t kKey[] = L"Software\\Marvane KAV";
constexpr wchar_t kValue[] = L"LargePagesGranted";
constexpr ACCESS_MASK kPolicyAccess = 0x810;  // create accounts, look up names

// Lengths count bytes: the name has 21 characters, so Length is 42 and MaximumLength 44 with the
// terminator. The buffer is the constant itself, so there is nothing to free.
LSA_UNICODE_STRING RightString() {
  LSA_UNICODE_STRING right;
  right.Buffer = const_cast<wchar_t*>(kRight);
  right.Length = static_cast<USHORT>(2 * (std::size(kRight) - 1));
  right.MaximumLength = static_cast<USHORT>(right.Length + 2);
  return right;
}

// A binary identifier made from its string form, freed with the object.
class Sid {
 public:
  explicit Sid(const std::wstring& text) {
    // Text that is no valid identifier leaves null, which users of get() must test for.
    if (!ConvertStringSidToSidW(text.c_str(), &sid_)) sid_ = nullptr;
  }
  ~Sid() {
    if (sid_ != nullptr) LocalFree(sid_);
  }
  // A copy would free the same memory a second time.
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
  PSID get() const { return sid_; }

 private:
  PSID sid_ = nullptr;
};

// OpenPolicy fills the handle that the three lock-right methods work on, so they belong between a
// successful OpenPolicy and ClosePolicy. ValidSid needs no policy.
class WinRights : public largepages::AccountRights {
 public:
  bool ValidSid(const std::wstring& sid) override { return Sid(sid).get() != nullptr; }
  bool OpenPolicy() override {
    LSA_OBJECT_ATTRIBUTES attributes = {};
    const NTSTATUS status = LsaOpenPolicy(nullptr, &attributes, kPolicyAccess, &policy_);
    return LsaNtStatusToWinError(status) == 0;
  }
  void ClosePolicy() override { LsaClose(policy_); }
  bool HasLockRight(const std::wstring& text) override {
    Sid sid(text);
    PLSA_UNICODE_STRING rights = nullptr;
    ULONG count = 0;
    // The call also fails for an account that has no rights of its own, so an error reads as not
    // held. Rights that come through a group are not listed.
    if (sid.get() == nullptr || LsaEnumerateAccountRights(policy_, sid.get(), &rights, &count) != 0) {
      return false;
    }
    bool held = false;
    for (ULONG i = 0; i < count; ++i) {
      // LSA strings carry a byte length and need not end in a zero. Comparing the length with 42
      // first keeps the read of 21 characters inside the buffer.
      held = held || (rights[i].Length == 2 * (std::size(kRight) - 1) &&
                      std::wstring(rights[i].Buffer, std::size(kRight) - 1) == kRight);
    }
    LsaFreeMemory(rights);
    return held;
  }
  bool AddLockRight(const std::wstring& text) override {
    Sid sid(text);
    LSA_UNICODE_STRING right = RightString();
    // Windows creates the policy's entry for the account when there is none yet, which is why
    // kPolicyAccess includes creating accounts.
    return sid.get() != nullptr &&
           LsaNtStatusToWinError(LsaAddAccountRights(policy_, sid.get(), &right, 1)) == 0;
  }
  Removal RemoveLockRight(const std::wstring& text) override {
    Sid sid(text);
    if (sid.get() == nullptr) return Removal::kFailed;
    LSA_UNICODE_STRING right = RightString();
    // FALSE limits the removal to the one right passed; TRUE would strip the account of all its
    // rights.
    const ULONG error = LsaNtStatusToWinError(LsaRemoveAccountRights(policy_, sid.get(), FALSE, &right, 1));
    if (error == 0) return Removal::kRemoved;
    // This error means the policy has no such entry, so the caller can tell a right that was not
    // there from a removal that failed.
    return error == ERROR_FILE_NOT_FOUND ? Removal::kNotHeld : Removal::kFailed;
  }

 private:
  LSA_HANDLE policy_ = nullptr;
};

std::wstring SessionText(WTS_INFO_CLASS what) {
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, what, &buffer, &bytes)) {
    return {};
  }
  // Copied before the buffer goes back to the system. A failed query and an empty answer both come
  // out as empty text.
  std::wstring text = buffer != nullptr ? buffer : L"";
  WTSFreeMemory(buffer);
  return text;
}

class WinSession : public largepages::Session {
 public:
  // Asks the session and not the process: when the tool is elevated with another account's
  // credentials, this still finds the account signed in. Empty on any failure, though `*out` may
  // already hold the name by then.
  std::wstring SignedInAccountSid(std::wstring* out) override {
    const std::wstring user = SessionText(WTSUserName);
    if (user.empty()) return {};
    const std::wstring name = largepages::AccountName(SessionText(WTSDomainName), user);
    if (out != nullptr) *out = name;
    DWORD sid_size = 0, domain_size = 0;
    SID_NAME_USE use;
    // Without buffers this call is expected to fail; it only reports the sizes needed. A size
    // still 0 means the name could not be resolved.
    LookupAccountNameW(nullptr, name.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
    if (sid_size == 0) return {};
    std::vector<BYTE> sid(sid_size, 0);
    std::vector<wchar_t> domain(domain_size + 1, 0);
    if (!LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sid_size, domain.data(), &domain_size, &use)) {
      return {};
    }
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid.data(), &text)) return {};
    std::wstring result = text;
    LocalFree(text);
    return result;
  }
};

class WinStore : public largepages::GrantedStore {
 public:
  // Asks for the size first, then for the data. False covers a missing value, one of another type
  // and a failed read alike.
  bool ReadValue(std::wstring* data) override {
    DWORD size = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, kValue, RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &size) !=
            ERROR_SUCCESS ||
        size == 0) {
      return false;
    }
    // The size is in bytes: 100 bytes make 51 characters, one more than reported. The zeros at the
    // end stay in `*data`, so its length is not that of the text.
    std::wstring buffer(size / 2 + 1, L'\0');
    DWORD bytes = static_cast<DWORD>(buffer.size() * 2);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, kValue, RRF_RT_REG_MULTI_SZ, nullptr, buffer.data(),
                     &bytes) != ERROR_SUCCESS) {
      return false;
    }
    *data = buffer;
    return true;
  }
  bool WriteValue(const std::wstring& data) override {
    // Written exactly as passed, so `data` must already contain the zeros that separate and end
    // the strings.
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, kValue, REG_MULTI_SZ, data.data(),
                           static_cast<DWORD>(data.size() * 2)) == ERROR_SUCCESS;
  }
  bool DeleteValue() override {
    const LSTATUS status = RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kKey, kValue);
    // A value that is already gone counts as deleted, so taking back twice succeeds.
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
  }
  bool KeyHoldsOthers() override {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD subkeys = 0, values = 0;
    const LSTATUS status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                            &values, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    // A key that cannot be inspected is kept.
    return status != ERROR_SUCCESS || subkeys != 0 || values != 0;
  }
  bool DeleteKey() override {
    // Values still in the key would be deleted with it, so KeyHoldsOthers has to be asked
    // beforehand.
    const LSTATUS status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
  }
};

class WinPrompts : public largepages::Prompts {
 public:
  void Error(const std::wstring& text) override { Box(text, MB_ICONERROR); }
  void Info(const std::wstring& text) override { Box(text, MB_ICONINFORMATION); }
  bool Ask(const std::wstring& text, bool default_no) override {
    // With `default_no` the second button, No, has the focus, so pressing Enter declines.
    return Box(text, MB_ICONQUESTION | MB_YESNO | (default_no ? MB_DEFBUTTON2 : 0)) == IDYES;
  }

 private:
  static int Box(const std::wstring& text, UINT flags) {
    return MessageBoxW(nullptr, text.c_str(), L"Marvane KAV: large memory pages", flags | MB_SETFOREGROUND);
  }
};

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> words;
  // Word 0 is the program itself and is skipped.
  for (int i = 1; argv != nullptr && i < count; ++i) words.push_back(argv[i]);
  if (argv != nullptr) LocalFree(argv);
  WinRights rights;
  WinSession session;
  WinStore store;
  WinPrompts prompts;
  largepages::System system{rights, session, store};
  // The pointer is only compared with null here, after its memory was freed: it tells RunTool
  // whether the command line could be split, which an empty list alone would not show.
  return largepages::RunTool(system, prompts, argv != nullptr, words);
}

// The start-up code of both toolchains that build the tool calls WinMain
// (Zig 0.11 has no -municode); the words are read wide above either way.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR, int show) {
  return wWinMain(instance, previous, GetCommandLineW(), show);
}
