/*
 * Grants and revokes the right through the interfaces in System, and keeps a list of the accounts
 * it granted to. RunTool picks the path from the words: none leads to the questions of
 * RunInteractive, which end in the same GrantLargePages and RevokeLargePages that "on" and "off"
 * call directly. Both change the right first and store the list afterwards, as one multi-string.
 * The right is read or changed only while a PolicyScope is open.
 */
#include "largepages/pages_core.h"

#include <algorithm>

namespace largepages {
namespace {

// Closes the policy on every way out of the scope that opened it.
class PolicyScope {
 public:
  explicit PolicyScope(AccountRights& rights) : rights_(rights), open_(rights.OpenPolicy()) {}
  ~PolicyScope() {
    // A failed open leaves nothing to close.
    if (open_) rights_.ClosePolicy();
  }
  // A copy would close the same policy a second time.
  PolicyScope(const PolicyScope&) = delete;
  PolicyScope& operator=(const PolicyScope&) = delete;
  bool open() const { return open_; }

 private:
  AccountRights& rights_;
  bool open_;
};

bool Contains(const std::vector<std::wstring>& list, const std::wstring& sid) {
  return std::find(list.begin(), list.end(), sid) != list.end();
}

const wchar_t kRightInQuotes[] = L"\"Lock pages in memory\"";

}  // namespace

// Walks from NUL to NUL: "A\0B\0\0" has them at 1, 3 and 4, so start goes 0, 2, 4, and the empty
// string at 4 stops the loop with A and B.
std::vector<std::wstring> ParseMultiString(const std::wstring& data) {
  std::vector<std::wstring> list;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find(L'\0', start);
    if (end == std::wstring::npos) end = data.size();
    if (end == start) break;  // the empty string ends the list
    list.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return list;
}

// An empty list becomes a single NUL, which ParseMultiString reads back as empty. Entries must not
// be empty, or reading would stop at them.
std::wstring BuildMultiString(const std::vector<std::wstring>& list) {
  std::wstring data;
  for (const std::wstring& entry : list) {
    data += entry;
    data += L'\0';
  }
  data += L'\0';
  return data;
}

std::wstring AccountName(const std::wstring& domain, const std::wstring& user) {
  return domain.empty() ? user : domain + L"\\" + user;
}

std::vector<std::wstring> ReadGrantedList(GrantedStore& store) {
  std::wstring data;
  if (!store.ReadValue(&data)) return {};
  return ParseMultiString(data);
}

bool WriteGrantedList(GrantedStore& store, const std::vector<std::wstring>& list) {
  if (!list.empty()) return store.WriteValue(BuildMultiString(list));
  // The list's own value goes first, or KeyHoldsOthers would count it.
  if (!store.DeleteValue()) return false;
  if (store.KeyHoldsOthers()) return true;
  return store.DeleteKey();
}

int GrantLargePages(System& system) {
  const std::wstring sid = system.session.SignedInAccountSid(nullptr);
  if (sid.empty() || !system.rights.ValidSid(sid)) return kFailed;
  PolicyScope policy(system.rights);
  if (!policy.open()) return kFailed;
  // Returns before the list is touched, so "off" won't later take away a right that came from
  // elsewhere.
  if (system.rights.HasLockRight(sid)) return kAlreadyOn;
  if (!system.rights.AddLockRight(sid)) return kFailed;
  std::vector<std::wstring> list = ReadGrantedList(system.store);
  // An account can be listed yet lack the right, if something else removed it; it must not be
  // listed twice.
  if (!Contains(list, sid)) list.push_back(sid);
  if (!WriteGrantedList(system.store, list)) {
    // An unrecorded right could never be taken back by "off": undo it.
    system.rights.RemoveLockRight(sid);
    return kFailed;
  }
  return kChanged;
}

// With the list A, B, C and sid B, kept ends as A, C. With an empty sid and only B failing, kept
// is B and the result is kFailed, although A and C have lost the right.
int RevokeLargePages(System& system, const std::wstring& sid) {
  const std::vector<std::wstring> list = ReadGrantedList(system.store);
  if (list.empty()) return kNothingGranted;
  std::vector<std::wstring> kept;
  bool failed = false;
  {
    PolicyScope policy(system.rights);
    if (!policy.open()) return kFailed;
    for (const std::wstring& entry : list) {
      if (!sid.empty() && entry != sid) {
        kept.push_back(entry);
        continue;
      }
      // kNotHeld counts as removed, because the entry has nothing left to take back.
      const bool removed =
          system.rights.ValidSid(entry) &&
          system.rights.RemoveLockRight(entry) != AccountRights::Removal::kFailed;
      if (!removed) {
        kept.push_back(entry);
        failed = true;
      }
    }
  }
  // Written after a failure too, so that accounts already dealt with leave the list.
  if (!WriteGrantedList(system.store, kept)) failed = true;
  return failed ? kFailed : kChanged;
}

int RunInteractive(System& system, Prompts& prompts) {
  std::wstring name;
  const std::wstring sid = system.session.SignedInAccountSid(&name);
  if (sid.empty() || !system.rights.ValidSid(sid)) {
    prompts.Error(L"This tool couldn't find the account signed in to Windows, so it changed nothing.");
    return kFailed;
  }
  bool holds = false;
  {
    // The block closes the policy before any question waits for the user; granting and revoking
    // open their own.
    PolicyScope policy(system.rights);
    if (!policy.open()) {
      prompts.Error(L"Windows didn't let this tool read its security settings, so it changed nothing.");
      return kFailed;
    }
    holds = system.rights.HasLockRight(sid);
  }
  const bool listed = Contains(ReadGrantedList(system.store), sid);
  if (holds && !listed) {
    prompts.Info(L"Large memory pages are already on for " + name +
                 L".\n\nAn administrator or a policy gave this account the " + kRightInQuotes +
                 L" right, so this tool leaves it alone.");
    return kAlreadyOn;
  }
  if (!holds) {
    const std::wstring question =
        L"Turn on large memory pages for " + name +
        L"?\n\nMarvane KAV compresses up to about 10% faster with them. This gives your Windows "
        L"account the " + kRightInQuotes +
        L" right, and it works from your next sign-in. Memory on large pages stays in physical "
        L"memory while a compression runs.\n\nTo turn it off later, open this tool again.";
    if (!prompts.Ask(question, false)) return kBadArguments;
    const int result = GrantLargePages(system);
    if (result == kFailed) {
      prompts.Error(L"This tool couldn't turn large memory pages on.");
      return kFailed;
    }
    prompts.Info(L"Large memory pages are on for " + name +
                 L".\n\nSign out of Windows and back in, and Marvane KAV will use them: its About "
                 L"window then shows Memory pages: Large.");
    return result;
  }
  if (!prompts.Ask(L"Large memory pages are on for " + name +
                       L".\n\nTurn them off? Marvane KAV then uses standard memory pages again, "
                       L"from your next sign-in.",
                   true)) {
    return kAlreadyOn;
  }
  const int result = RevokeLargePages(system, sid);
  // kNothingGranted is an error here, since the list held this account a moment ago.
  if (result != kChanged) {
    prompts.Error(L"This tool couldn't turn large memory pages off.");
    return result;
  }
  prompts.Info(L"Large memory pages are off. This works from your next sign-in to Windows.");
  return kChanged;
}

int RunTool(System& system, Prompts& prompts, bool split_ok,
            const std::vector<std::wstring>& words) {
  if (!split_ok) return kBadArguments;
  if (words.empty()) return RunInteractive(system, prompts);
  if (words.size() == 1 && words[0] == L"on") return GrantLargePages(system);
  // The empty sid means every listed account, while the interactive path revokes only the
  // signed-in one.
  if (words.size() == 1 && words[0] == L"off") return RevokeLargePages(system, L"");
  return kBadArguments;
}

}  // namespace largepages
