#include "largepages/pages_core.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using largepages::kAlreadyOn;
using largepages::kBadArguments;
using largepages::kChanged;
using largepages::kFailed;
using largepages::kNothingGranted;
using List = std::vector<std::wstring>;

class FakeRights : public largepages::AccountRights {
 public:
  std::set<std::wstring> holders;
  std::set<std::wstring> unconvertible;
  std::set<std::wstring> failing;  // adding or removing the right fails
  bool open_fails = false;
  int opened = 0, closed = 0, changes = 0;

  bool ValidSid(const std::wstring& sid) override { return !unconvertible.count(sid); }
  // A refused open is not counted, so it needs no matching ClosePolicy when Run compares the two
  // counters.
  bool OpenPolicy() override {
    if (open_fails) return false;
    ++opened;
    return true;
  }
  void ClosePolicy() override { ++closed; }
  bool HasLockRight(const std::wstring& sid) override { return holders.count(sid) != 0; }
  // The failure check comes first, so `changes` counts only calls that got past it and `holders`
  // stays as it was on a failure.
  bool AddLockRight(const std::wstring& sid) override {
    if (failing.count(sid)) return false;
    ++changes;
    holders.insert(sid);
    return true;
  }
  // Tells a refused removal from one with nothing to remove: erase returns 0 for an account that
  // isn't in `holders`, which gives kNotHeld. Such a call still adds to `changes`.
  Removal RemoveLockRight(const std::wstring& sid) override {
    if (failing.count(sid)) return Removal::kFailed;
    ++changes;
    return holders.erase(sid) ? Removal::kRemoved : Removal::kNotHeld;
  }
};

class FakeSession : public largepages::Session {
 public:
  std::wstring sid = L"S-1-5-21-1-2-3-1001";
  std::wstring name = L"HOST\\ann";
  // The name is filled in even when `sid` has been cleared, so the empty identifier alone marks a
  // missing account.
  std::wstring SignedInAccountSid(std::wstring* out) override {
    if (out) *out = name;
    return sid;
  }
};

// The key "Software\Marvane KAV" with the list value and maybe others.
class FakeStore : public largepages::GrantedStore {
 public:
  // Without a value there is no list at all, which differs from a stored list with no entries.
  std::optional<std::wstring> value;
  // Set by a successful write and cleared by DeleteKey; deleting the value leaves it set, so the
  // tests can tell whether the key was removed as well.
  bool key = false;
  bool other_value = false;
  bool write_fails = false, delete_fails = false;
  // Counts attempts at writes and at both kinds of delete, including those that fail.
  int writes = 0;

  bool ReadValue(std::wstring* data) override {
    if (!value) return false;
    *data = *value;
    return true;
  }
  bool WriteValue(const std::wstring& data) override {
    ++writes;
    if (write_fails) return false;
    value = data;
    key = true;
    return true;
  }
  bool DeleteValue() override {
    ++writes;
    if (delete_fails) return false;
    value.reset();
    return true;
  }
  // The list value itself counts here, so the answer turns false only after DeleteValue has
  // succeeded and when `other_value` is off.
  bool KeyHoldsOthers() override { return value.has_value() || other_value; }
  bool DeleteKey() override {
    ++writes;
    if (delete_fails) return false;
    key = false;
    return true;
  }
  // Gives an empty list both for a missing value and for a stored empty one; tests that care about
  // the difference look at `value`.
  List list() const { return value ? largepages::ParseMultiString(*value) : List{}; }
  // Bypasses WriteValue, so arranging a list neither adds to `writes` nor obeys `write_fails`.
  void set(const List& l) {
    value = largepages::BuildMultiString(l);
    key = true;
  }
};

struct Box {
  char kind;  // 'E'rror, 'I'nfo, 'Q'uestion
  std::wstring text;
  bool default_no = false;
};

class FakePrompts : public largepages::Prompts {
 public:
  // One answer serves for every question in a run.
  bool answer = true;
  std::vector<Box> shown;
  void Error(const std::wstring& t) override { shown.push_back({'E', t}); }
  void Info(const std::wstring& t) override { shown.push_back({'I', t}); }
  bool Ask(const std::wstring& t, bool default_no) override {
    shown.push_back({'Q', t, default_no});
    return answer;
  }
};

// `system` is built from the fakes and so is declared after them, as members are initialised in
// declaration order. Tests change the fakes afterwards and rely on the tool seeing those changes.
struct World {
  FakeRights rights;
  FakeSession session;
  FakeStore store;
  FakePrompts prompts;
  largepages::System system{rights, session, store};
  int Run(const List& words, bool split_ok = true) {
    const int code = largepages::RunTool(system, prompts, split_ok, words);
    // Checked after every run, so early exits and failures must close the policy too. The counters
    // add up over several runs in one World.
    EXPECT_EQ(rights.opened, rights.closed) << "the policy stays open";
    return code;
  }
};

// The same identifier as FakeSession's default, so this is the signed-in account; kBob is some
// other account.
const std::wstring kAnn = L"S-1-5-21-1-2-3-1001";
const std::wstring kBob = L"S-1-5-21-1-2-3-1002";

TEST(LargePagesCore, MultiStringReadAndWrite) {
  // The data with embedded nulls is given with its length, because a wide string built from a
  // plain literal would stop at the first null. L"a\0b\0\0" has 5 characters: two strings with
  // their terminators, and the null that closes the list.
  struct Case {
    std::wstring data;
    List list;
  };
  const Case cases[] = {
      {std::wstring(L"a\0b\0\0", 5), {L"a", L"b"}},
      {std::wstring(L"\0", 1), {}},
      {L"", {}},
      {std::wstring(L"a\0\0b\0\0", 6), {L"a"}},  // the first empty string ends the list
      {L"abc", {L"abc"}},                         // no terminator at all
  };
  for (const Case& c : cases) EXPECT_EQ(largepages::ParseMultiString(c.data), c.list);
  EXPECT_EQ(largepages::BuildMultiString({kAnn, kBob}), kAnn + L'\0' + kBob + L'\0' + L'\0');
  // With no strings only the closing null is left, which the second case above reads back as an
  // empty list.
  EXPECT_EQ(largepages::BuildMultiString({}), std::wstring(1, L'\0'));
}

TEST(LargePagesCore, BadArgumentsExitTwoAndTouchNothing) {
  // The words must match exactly: other capitals, a leading slash or dash, a second word and an
  // empty word are all refused.
  const List cases[] = {{L"bogus"}, {L"On"}, {L"OFF"}, {L"/on"}, {L"-off"},
                        {L"on", L"x"}, {L"off", L"off"}, {L""}};
  for (const List& words : cases) {
    World w;
    EXPECT_EQ(w.Run(words), kBadArguments) << words[0];
    // None of these counters can go below zero, so a sum of 0 means that each is 0.
    EXPECT_EQ(w.rights.opened + w.rights.changes + w.store.writes, 0);
  }
  World w;
  // The word itself is valid here, so the refusal comes from `split_ok` being false.
  EXPECT_EQ(w.Run({L"on"}, false), kBadArguments);
}

TEST(LargePagesCore, OnTwiceThenOff) {
  World w;
  w.store.other_value = false;
  EXPECT_EQ(w.Run({L"on"}), kChanged);
  EXPECT_EQ(w.store.list(), List{kAnn});
  // The second run finds the account both holding the right and listed, and must not list it
  // twice.
  EXPECT_EQ(w.Run({L"on"}), kAlreadyOn);
  EXPECT_EQ(w.store.list(), List{kAnn});
  EXPECT_EQ(w.Run({L"off"}), kChanged);
  EXPECT_FALSE(w.rights.holders.count(kAnn));
  EXPECT_FALSE(w.store.value.has_value());
  EXPECT_FALSE(w.store.key);  // the empty key goes too
  // The first "off" deleted the list, so there is nothing left to take back.
  EXPECT_EQ(w.Run({L"off"}), kNothingGranted);
}

TEST(LargePagesCore, OffKeepsAKeyWithAnotherValue) {
  World w;
  w.store.other_value = true;
  ASSERT_EQ(w.Run({L"on"}), kChanged);
  EXPECT_EQ(w.Run({L"off"}), kChanged);
  EXPECT_FALSE(w.store.value.has_value());
  EXPECT_TRUE(w.store.key);
}

// The account holds the right but is not on the list, so neither command may claim or remove it.
TEST(LargePagesCore, RightFromAnAdministratorIsLeftAlone) {
  World w;
  w.rights.holders.insert(kAnn);
  EXPECT_EQ(w.Run({L"on"}), kAlreadyOn);
  EXPECT_EQ(w.store.writes, 0);
  EXPECT_EQ(w.Run({L"off"}), kNothingGranted);
  EXPECT_TRUE(w.rights.holders.count(kAnn));
  // The one open comes from the "on" run, which had to look up the right.
  EXPECT_EQ(w.rights.opened, 1);  // "off" with no list touches nothing
}

TEST(LargePagesCore, GrantFailures) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, since the lambdas in the table capture nothing. Each one
    // breaks a single step of the grant.
    void (*arrange)(World&);
  };
  const Case cases[] = {
      {"no signed-in account", [](World& w) { w.session.sid.clear(); }},
      {"identifier does not convert", [](World& w) { w.rights.unconvertible.insert(kAnn); }},
      {"policy does not open", [](World& w) { w.rights.open_fails = true; }},
      {"the right cannot be added", [](World& w) { w.rights.failing.insert(kAnn); }},
  };
  for (const Case& c : cases) {
    World w;
    c.arrange(w);
    EXPECT_EQ(w.Run({L"on"}), kFailed) << c.what;
    EXPECT_FALSE(w.rights.holders.count(kAnn)) << c.what;
    EXPECT_FALSE(w.store.value.has_value()) << c.what;
  }
}

// A right that cannot be recorded is taken back: the list only ever names
// accounts that hold the right through this tool.
TEST(LargePagesCore, UnrecordedGrantIsUndone) {
  World w;
  // Adding the right still works here; what fails is storing the list.
  w.store.write_fails = true;
  EXPECT_EQ(w.Run({L"on"}), kFailed);
  EXPECT_FALSE(w.rights.holders.count(kAnn));
}

// Both accounts start out listed and holding the right, and each case disturbs at most one. If
// kBob cannot be converted, kAnn is still removed, the list shrinks to kBob and the code is
// kFailed, so a later "off" can try again. An account that no longer holds the right is dropped
// from the list and is no failure.
TEST(LargePagesCore, OffKeepsExactlyTheAccountsThatFailed) {
  struct Case {
    const char* what;
    void (*arrange)(World&);
    int code;
    List kept;
  };
  const Case cases[] = {
      {"all removed", [](World&) {}, kChanged, {}},
      {"one cannot be converted", [](World& w) { w.rights.unconvertible.insert(kBob); }, kFailed, {kBob}},
      {"one cannot be changed", [](World& w) { w.rights.failing.insert(kAnn); }, kFailed, {kAnn}},
      {"one no longer holds it", [](World& w) { w.rights.holders.erase(kBob); }, kChanged, {}},
  };
  for (const Case& c : cases) {
    World w;
    w.rights.holders = {kAnn, kBob};
    w.store.set({kAnn, kBob});
    c.arrange(w);
    EXPECT_EQ(w.Run({L"off"}), c.code) << c.what;
    EXPECT_EQ(w.store.list(), c.kept) << c.what;
  }
  World w;
  w.store.set({kAnn});
  // With no policy no account can be handled, so the whole list stays.
  w.rights.open_fails = true;
  EXPECT_EQ(w.Run({L"off"}), kFailed);
  EXPECT_EQ(w.store.list(), List{kAnn});
}

TEST(LargePagesCore, FailedListWritesAreReported) {
  World w;
  w.rights.holders = {kAnn};
  w.store.set({kAnn});
  // Removing the last account ends in deleting the value, so this flag is the one that matters.
  w.store.delete_fails = true;
  EXPECT_EQ(w.Run({L"off"}), kFailed);

  World two;
  two.rights.holders = {kAnn, kBob};
  two.store.set({kAnn, kBob});
  // Taking one of two accounts off leaves kBob to be stored, so here the list is rewritten instead
  // of deleted.
  two.store.write_fails = true;
  EXPECT_EQ(largepages::RevokeLargePages(two.system, kAnn), kFailed);
}

TEST(LargePagesCore, InteractiveFlows) {
  const std::wstring already =
      L"Large memory pages are already on for HOST\\ann.\n\nAn administrator or a policy gave this "
      L"account the \"Lock pages in memory\" right, so this tool leaves it alone.";
  const std::wstring ask_on =
      L"Turn on large memory pages for HOST\\ann?\n\nMarvane KAV compresses up to about 10% faster "
      L"with them. This gives your Windows account the \"Lock pages in memory\" right, and it works "
      L"from your next sign-in. Memory on large pages stays in physical memory while a compression "
      L"runs.\n\nTo turn it off later, open this tool again.";
  const std::wstring on_done =
      L"Large memory pages are on for HOST\\ann.\n\nSign out of Windows and back in, and Marvane KAV "
      L"will use them: its About window then shows Memory pages: Large.";
  const std::wstring ask_off =
      L"Large memory pages are on for HOST\\ann.\n\nTurn them off? Marvane KAV then uses standard "
      L"memory pages again, from your next sign-in.";
  const std::wstring off_done =
      L"Large memory pages are off. This works from your next sign-in to Windows.";
  struct Case {
    const char* what;
    // `holds` and `listed` choose the dialog. Holding without being listed gives just a notice,
    // holding and listed offers to turn off, and not holding offers to turn on, even if the list
    // still names the account. A declined question returns kBadArguments for turning on but
    // kAlreadyOn for turning off.
    bool holds, listed, answer;
    int code;
    std::vector<Box> boxes;
    bool holds_after;
  };
  const Case cases[] = {
      {"right from a policy", true, false, true, kAlreadyOn, {{'I', already}}, true},
      {"turn on, yes", false, false, true, kChanged, {{'Q', ask_on, false}, {'I', on_done}}, true},
      {"turn on, no", false, false, false, kBadArguments, {{'Q', ask_on, false}}, false},
      {"listed but gone, yes", false, true, true, kChanged, {{'Q', ask_on, false}, {'I', on_done}}, true},
      {"turn off, no", true, true, false, kAlreadyOn, {{'Q', ask_off, true}}, true},
      {"turn off, yes", true, true, true, kChanged, {{'Q', ask_off, true}, {'I', off_done}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    if (c.holds) w.rights.holders.insert(kAnn);
    // The signed-in account comes second, so looking at the first entry alone would miss it.
    if (c.listed) w.store.set({kBob, kAnn});
    w.prompts.answer = c.answer;
    EXPECT_EQ(w.Run({}), c.code);
    // Must stop the test on a mismatch, because the loop indexes both vectors by the expected
    // size.
    ASSERT_EQ(w.prompts.shown.size(), c.boxes.size());
    for (std::size_t i = 0; i < c.boxes.size(); ++i) {
      EXPECT_EQ(w.prompts.shown[i].kind, c.boxes[i].kind);
      EXPECT_EQ(w.prompts.shown[i].text, c.boxes[i].text);
      EXPECT_EQ(w.prompts.shown[i].default_no, c.boxes[i].default_no);
    }
    EXPECT_EQ(w.rights.holders.count(kAnn) != 0, c.holds_after);
  }
  // The interactive turn-off takes back only the signed-in account.
  World w;
  w.rights.holders = {kAnn, kBob};
  w.store.set({kBob, kAnn});
  // The word "off" would clear both accounts; this path must leave kBob's entry and right in
  // place.
  EXPECT_EQ(w.Run({}), kChanged);
  EXPECT_EQ(w.store.list(), List{kBob});
  EXPECT_TRUE(w.rights.holders.count(kBob));
}

// `answer` stays true, so any question is accepted and the run goes on to the step that was
// broken.
TEST(LargePagesCore, InteractiveFailures) {
  struct Case {
    const char* what;
    void (*arrange)(World&);
    int code;
    std::wstring error;
  };
  const Case cases[] = {
      {"no account", [](World& w) { w.session.sid.clear(); }, kFailed,
       L"This tool couldn't find the account signed in to Windows, so it changed nothing."},
      {"identifier does not convert", [](World& w) { w.rights.unconvertible.insert(kAnn); }, kFailed,
       L"This tool couldn't find the account signed in to Windows, so it changed nothing."},
      {"policy does not open", [](World& w) { w.rights.open_fails = true; }, kFailed,
       L"Windows didn't let this tool read its security settings, so it changed nothing."},
      {"grant fails", [](World& w) { w.rights.failing.insert(kAnn); }, kFailed,
       L"This tool couldn't turn large memory pages on."},
      {"revoke fails",
       [](World& w) {
         w.rights.holders.insert(kAnn);
         w.store.set({kAnn});
         // kAnn is the sole entry, so turning off has to delete the value, and that fails.
         w.store.delete_fails = true;
       },
       kFailed, L"This tool couldn't turn large memory pages off."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    c.arrange(w);
    EXPECT_EQ(w.Run({}), c.code);
    ASSERT_FALSE(w.prompts.shown.empty());
    // Only the last box is compared, since a question may come before the error.
    EXPECT_EQ(w.prompts.shown.back().kind, 'E');
    EXPECT_EQ(w.prompts.shown.back().text, c.error);
  }
}

TEST(LargePagesCore, AccountNameWithAndWithoutDomain) {
  EXPECT_EQ(largepages::AccountName(L"HOST", L"ann"), L"HOST\\ann");
  // Without a domain the backslash goes too.
  EXPECT_EQ(largepages::AccountName(L"", L"ann"), L"ann");
}

}  // namespace
