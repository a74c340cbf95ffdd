// The decisions of the large-pages tool, apart from Windows: granting and
// taking back the "Lock pages in memory" right for the signed-in account,
// the granted list that remembers which accounts this tool gave the right
// to, the command line and the interactive questions. Windows stands behind
// three small interfaces (account rights, the signed-in account, the
// registry value) and one for message boxes; the Windows program supplies
// them, the tests supply fakes. Strings are wide (UTF-16 on Windows).
#pragma once

#include <string>
#include <vector>

namespace largepages {

// Exit codes of the tool, which the graphical program reads.
inline constexpr int kChanged = 0;
inline constexpr int kFailed = 1;
inline constexpr int kBadArguments = 2;  // also: the user declined turning on
inline constexpr int kAlreadyOn = 3;     // also: the user declined turning off
inline constexpr int kNothingGranted = 4;

// The Local Security Authority as this tool uses it.
class AccountRights {
 public:
  enum class Removal { kRemoved, kNotHeld, kFailed };
  virtual ~AccountRights() = default;
  // Whether an identifier string converts to a binary identifier.
  virtual bool ValidSid(const std::wstring& sid) = 0;
  // Opens the policy; every successful open is matched by ClosePolicy.
  virtual bool OpenPolicy() = 0;
  virtual void ClosePolicy() = 0;
  virtual bool HasLockRight(const std::wstring& sid) = 0;
  virtual bool AddLockRight(const std::wstring& sid) = 0;
  // Removes only this right; kNotHeld when the account no longer held it.
  virtual Removal RemoveLockRight(const std::wstring& sid) = 0;
};

// The account signed in to the session: its identifier string (empty when
// not found) and, when `name` is given, its name for the messages.
class Session {
 public:
  virtual ~Session() = default;
  virtual std::wstring SignedInAccountSid(std::wstring* name) = 0;
};

// The machine-wide value that holds the granted list, and its key.
class GrantedStore {
 public:
  virtual ~GrantedStore() = default;
  // The value's raw multi-string data (code units); false when it is
  // absent or cannot be read.
  virtual bool ReadValue(std::wstring* data) = 0;
  // Writes the value, creating the key when needed.
  virtual bool WriteValue(const std::wstring& data) = 0;
  // Deletes the value; true also when it was absent.
  virtual bool DeleteValue() = 0;
  // Whether the key holds any value or subkey (after the list's removal).
  virtual bool KeyHoldsOthers() = 0;
  // Deletes the key; true also when it was absent.
  virtual bool DeleteKey() = 0;
};

// Message boxes of the interactive mode.
class Prompts {
 public:
  virtual ~Prompts() = default;
  virtual void Error(const std::wstring& text) = 0;
  virtual void Info(const std::wstring& text) = 0;
  // A yes/no question; `default_no` makes No the default button.
  virtual bool Ask(const std::wstring& text, bool default_no) = 0;
};

struct System {
  AccountRights& rights;
  Session& session;
  GrantedStore& store;
};

// The entries of a multi-string: each non-empty string up to the first
// empty one; a missing final terminator ends the last entry.
std::vector<std::wstring> ParseMultiString(const std::wstring& data);
// Each entry followed by a NUL, then one more NUL.
std::wstring BuildMultiString(const std::vector<std::wstring>& list);

// The account's name as the messages show it: domain, a backslash and the
// user, or the user alone when the session has no domain name.
std::wstring AccountName(const std::wstring& domain, const std::wstring& user);

// The granted list; empty when absent or unreadable.
std::vector<std::wstring> ReadGrantedList(GrantedStore& store);
// Stores the list, or removes the value (and the key when nothing else is
// in it) when the list is empty. False when a write or deletion failed.
bool WriteGrantedList(GrantedStore& store, const std::vector<std::wstring>& list);

// Gives the signed-in account the right and records it: kChanged,
// kAlreadyOn (nothing changed or recorded) or kFailed. A right whose
// record cannot be written is taken back again.
int GrantLargePages(System& system);

// Takes the right back from the listed account `sid`, or from every listed
// account when `sid` is empty: kChanged, kFailed (the failed accounts stay
// listed) or kNothingGranted (empty list, nothing touched).
int RevokeLargePages(System& system, const std::wstring& sid);

// The questions and answers of a start without arguments; the exit code.
int RunInteractive(System& system, Prompts& prompts);

// The whole program over its words after the program name; `split_ok`
// false when the command line could not be split.
int RunTool(System& system, Prompts& prompts, bool split_ok,
            const std::vector<std::wstring>& words);

}  // namespace largepages
