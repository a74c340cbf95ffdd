// Runs under wine beside kav_shell.dll, the mkav_gui stand-in and
// kav_largepages.exe: loads the extension as Explorer would, hands it its
// own item arrays over real files, checks what it starts, runs the
// large-pages tool against the machine-wide registry, and takes the
// graphical program's one-time large-pages question through its real steps
// with a package identity given (wine gives none) and the answer scripted.
// Prints each failed check; the exit code is the number of failures (0: all
// held). With "--invoke" it only chooses one menu command for one path
// (tests/wine/check-menu-gui, with the real program beside the DLL); with
// "--registered" it only creates the menu through COM from its registration
// (tests/wine/check-registration).
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gui/large_pages.h"
#include "gui/large_pages_outcome.h"
#include "gui/platform_win32.h"
#include "shell/kav_shell_ids.h"
#include "shell/menu_core.h"

namespace {

int g_failures = 0;

#define CHECK(condition)                                                   \
  do {                                                                     \
    if (!(condition)) {                                                    \
      std::printf("failed at line %d: %s\n", __LINE__, #condition);       \
      ++g_failures;                                                        \
    }                                                                      \
  } while (0)

// A program's exit code against the one expected, telling the code it gave.
#define CHECK_CODE(code, expected)                                                      \
  do {                                                                                  \
    const unsigned long got = (code);                                                   \
    if (got != (expected)) {                                                            \
      std::printf("failed at line %d: %s gave %lu, not %lu\n", __LINE__, #code, got,     \
                  static_cast<unsigned long>(expected));                                \
      ++g_failures;                                                                     \
    }                                                                                   \
  } while (0)

std::wstring g_folder;  // the driver's folder, with the DLL, ending with '\'

std::string Narrow(const std::wstring& text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// An item with a file-system path: all Explorer's commands need of one.
class Item : public IShellItem {
 public:
  explicit Item(std::wstring path) : path_(std::move(path)) {}
  virtual ~Item() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IShellItem)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE BindToHandler(IBindCtx*, REFGUID, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetParent(IShellItem**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDisplayName(SIGDN form, LPWSTR* name) override {
    if (form != SIGDN_FILESYSPATH) return E_INVALIDARG;
    *name = static_cast<LPWSTR>(CoTaskMemAlloc((path_.size() + 1) * 2));
    if (*name == nullptr) return E_OUTOFMEMORY;
    wcscpy(*name, path_.c_str());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAttributes(SFGAOF, SFGAOF*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Compare(IShellItem*, SICHINTF, int*) override { return E_NOTIMPL; }

 private:
  std::wstring path_;
  ULONG refs_ = 1;
};

class Items : public IShellItemArray {
 public:
  explicit Items(std::vector<std::wstring> paths) : paths_(std::move(paths)) {}
  virtual ~Items() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IShellItemArray)) {
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // lives on the driver's stack
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE BindToHandler(IBindCtx*, REFGUID, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPropertyStore(GETPROPERTYSTOREFLAGS, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPropertyDescriptionList(REFPROPERTYKEY, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAttributes(SIATTRIBFLAGS, SFGAOF, SFGAOF*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
    *count = static_cast<DWORD>(paths_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetItemAt(DWORD index, IShellItem** item) override {
    if (index >= paths_.size()) return E_INVALIDARG;
    *item = new Item(paths_[index]);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumItems(IEnumShellItems**) override { return E_NOTIMPL; }

 private:
  std::vector<std::wstring> paths_;
};

void MakeFile(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CHECK(file != INVALID_HANDLE_VALUE);
  CloseHandle(file);
}

std::string ReadBytes(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string bytes(GetFileSize(file, nullptr), '\0');
  DWORD got = 0;
  ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
  CloseHandle(file);
  bytes.resize(got);
  return bytes;
}

// The stand-in's command line and working folder, once it has run.
bool WaitForRecord(std::wstring* line, std::wstring* cwd) {
  const std::wstring record = g_folder + L"record.txt";
  // Only a bound against a lost start: the record comes as soon as it runs.
  // Wine starts a process slowly on a loaded machine, so the bound is wide.
  for (int i = 0; i < 30000 && GetFileAttributesW(record.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
  const std::string bytes = ReadBytes(record);
  if (bytes.empty()) return false;
  const std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
  const std::size_t cut = text.find(L'\n');
  *line = text.substr(0, cut);
  *cwd = text.substr(cut + 1);
  return true;
}

void ClearRecord() {
  DeleteFileW((g_folder + L"record.txt").c_str());
  DeleteFileW((g_folder + L"record.list").c_str());
}

using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using CanUnloadNow = HRESULT(STDAPICALLTYPE*)();

void CheckServer(GetClassObject get, CanUnloadNow can_unload) {
  void* out = reinterpret_cast<void*>(1);
  CHECK(get(kClassMenu, IID_IClassFactory, nullptr) == E_POINTER);
  CHECK(get(IID_IUnknown, IID_IClassFactory, &out) == CLASS_E_CLASSNOTAVAILABLE);
  CHECK(out == nullptr);
  out = reinterpret_cast<void*>(1);
  CHECK(get(kClassMenu, IID_IExplorerCommand, &out) == E_NOINTERFACE);
  CHECK(out == nullptr);
  CHECK(can_unload() == S_OK);

  IClassFactory* factory = nullptr;
  CHECK(get(kClassMenuUnlessPackaged, IID_IClassFactory, reinterpret_cast<void**>(&factory)) == S_OK);
  if (factory == nullptr) return;
  CHECK(can_unload() == S_FALSE);
  IUnknown* made = reinterpret_cast<IUnknown*>(1);
  CHECK(factory->CreateInstance(factory, IID_IUnknown, reinterpret_cast<void**>(&made)) == CLASS_E_NOAGGREGATION);
  CHECK(made == nullptr);
  CHECK(factory->LockServer(FALSE) == S_OK);  // no lock to give back
  CHECK(factory->Release() == 0);
  CHECK(can_unload() == S_OK);

  CHECK(get(kClassMenu, IID_IUnknown, reinterpret_cast<void**>(&factory)) == S_OK);
  factory->LockServer(TRUE);
  factory->Release();
  CHECK(can_unload() == S_FALSE);
  CHECK(get(kClassMenu, IID_IClassFactory, reinterpret_cast<void**>(&factory)) == S_OK);
  factory->LockServer(FALSE);
  factory->Release();
  CHECK(can_unload() == S_OK);
}

IExplorerCommand* Subcommand(IExplorerCommand* root, int id) {
  IEnumExplorerCommand* commands = nullptr;
  if (root->EnumSubCommands(&commands) != S_OK) return nullptr;
  IExplorerCommand* all[4] = {};
  ULONG got = 0;
  commands->Next(4, all, &got);
  commands->Release();
  for (ULONG i = 0; i < got; ++i) {
    if (static_cast<int>(i) != id) all[i]->Release();
  }
  return got == 4 ? all[id] : nullptr;
}

void CheckCommands(GetClassObject get, CanUnloadNow can_unload, const std::wstring& data) {
  IClassFactory* factory = nullptr;
  get(kClassMenu, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  IExplorerCommand* root = nullptr;
  CHECK(factory->CreateInstance(nullptr, IID_IExplorerCommand, reinterpret_cast<void**>(&root)) == S_OK);
  factory->Release();
  if (root == nullptr) return;
  EXPCMDFLAGS flags = 0;
  CHECK(root->GetFlags(&flags) == S_OK && flags == ECF_HASSUBCOMMANDS);

  IEnumExplorerCommand* commands = nullptr;
  CHECK(root->EnumSubCommands(&commands) == S_OK);
  IExplorerCommand* all[5] = {};
  ULONG got = 99;
  CHECK(commands->Next(5, all, &got) == S_FALSE && got == 4);
  for (ULONG i = 0; i < got; ++i) all[i]->Release();
  CHECK(commands->Next(0, all, &got) == S_OK && got == 0);
  CHECK(commands->Reset() == S_OK && commands->Skip(4) == S_OK);
  CHECK(commands->Reset() == S_OK && commands->Skip(5) == S_FALSE);
  commands->Release();

  // Test on two archives: the stand-in starts in the first item's folder.
  const std::wstring a = data + L"a.kav", b = data + L"b.zip";
  MakeFile(a);
  MakeFile(b);
  Items pair({a, b});
  IExplorerCommand* test = Subcommand(root, shellcmd::kTest);
  CHECK(test != nullptr);
  if (test != nullptr) {
    LPWSTR title = nullptr;
    CHECK(test->GetTitle(&pair, &title) == S_OK && std::wstring(title) == L"Test archives");
    CoTaskMemFree(title);
    EXPCMDSTATE state = ECS_HIDDEN;
    CHECK(test->GetState(&pair, FALSE, &state) == S_OK && state == ECS_ENABLED);
    ClearRecord();
    CHECK(test->Invoke(&pair, nullptr) == S_OK);
    std::wstring line, cwd;
    CHECK(WaitForRecord(&line, &cwd));
    CHECK(line == L"\"" + g_folder + L"mkav_gui.exe\" --task test \"" + a + L"\" \"" + b + L"\"");
    CHECK(cwd + L"\\" == data || cwd == data);
    test->Release();
  }

  // A long selection goes through a list file: raw UTF-8 paths, LF-ended.
  std::vector<std::wstring> many;
  std::string expected;
  for (int i = 0; i < 600; ++i) {
    many.push_back(data + L"\u00E9l\u00E9ment with a rather long name " + std::to_wstring(i) + L".txt");
    MakeFile(many.back());
    expected += Narrow(many.back()) + "\n";
  }
  Items long_selection(many);
  IExplorerCommand* compress = Subcommand(root, shellcmd::kCompress);
  CHECK(compress != nullptr);
  if (compress != nullptr) {
    ClearRecord();
    CHECK(compress->Invoke(&long_selection, nullptr) == S_OK);
    std::wstring line, cwd;
    CHECK(WaitForRecord(&line, &cwd));
    const std::wstring head = L"\"" + g_folder + L"mkav_gui.exe\" --compress --list \"";
    CHECK(line.compare(0, head.size(), head) == 0);
    CHECK(ReadBytes(g_folder + L"record.list") == expected);
    compress->Release();
  }
  root->Release();
  CHECK(can_unload() == S_OK);
}

void CheckQuoting() {
  const std::wstring cases[] = {
      L"plain", L"", L"C:\\dir\\", L"C:\\dir\\\\", L"say \"hi\"", L"a\\\"b", L"two  spaces",
      L"\u00E9t\u00E9\\\u65E5\u672C", L"\\\\server\\share\\", L"\"", L"\\", L"tab\there",
  };
  for (const std::wstring& text : cases) {
    const std::wstring line = L"prog " + shellcmd::QuoteArgument(text) + L" end";
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
    CHECK(argv != nullptr && count == 3 && text == argv[1]);
    if (argv == nullptr || count != 3 || text != argv[1]) std::printf("  quoting of [%s]\n", Narrow(text).c_str());
    LocalFree(argv);
  }
}

DWORD RunTool(const wchar_t* words) {
  std::wstring line = L"\"" + g_folder + L"kav_largepages.exe\" " + words;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return 1000;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1001;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

constexpr wchar_t kKey[] = L"Software\\Marvane KAV";

bool KeyExists() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

std::wstring GrantedValue() {
  wchar_t buffer[512] = {};
  DWORD bytes = sizeof(buffer) - 4;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"LargePagesGranted", RRF_RT_REG_MULTI_SZ, nullptr, buffer,
                   &bytes) != ERROR_SUCCESS) {
    return L"(none)";
  }
  return std::wstring(buffer, bytes / 2);
}

std::wstring OwnSid() {
  wchar_t user[256] = {};
  DWORD size = 256;
  GetUserNameW(user, &size);
  BYTE sid[SECURITY_MAX_SID_SIZE] = {};
  DWORD sid_size = sizeof(sid);
  wchar_t domain[256] = {};
  DWORD domain_size = 256;
  SID_NAME_USE use;
  if (!LookupAccountNameW(nullptr, user, sid, &sid_size, domain, &domain_size, &use)) return {};
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  std::wstring result = text;
  LocalFree(text);
  return result;
}

// What the graphical program makes of an exit code of the tool: its note,
// else its message.
std::string Said(DWORD code, bool on) {
  const plat::LargePagesOutcome outcome = plat::LargePagesExitOutcome(static_cast<int>(code), on);
  return outcome.note != nullptr ? outcome.note : outcome.message != nullptr ? outcome.message : "";
}

// Wine's account rights are stubs (changes succeed, nothing is listed), so
// only exit codes and the machine-wide list are checked.
void CheckLargePages() {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey);
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
  CHECK(!KeyExists());
  for (const wchar_t* words : {L"bogus", L"On", L"on x", L"/on", L"off off"}) {
    const DWORD code = RunTool(words);
    CHECK_CODE(code, 2);
    CHECK(Said(code, true) == plat::kCannotChangeMessage);
  }
  const DWORD nothing = RunTool(L"off");
  CHECK_CODE(nothing, 4);
  CHECK(Said(nothing, false) == "An administrator gave this account that right, so Marvane KAV leaves it alone.");
  CHECK(!KeyExists());
  const DWORD granted = RunTool(L"on");
  CHECK_CODE(granted, 0);
  CHECK(Said(granted, true) == "Large after next sign-in");
  const std::wstring sid = OwnSid();
  CHECK(!sid.empty());
  CHECK(GrantedValue() == sid + std::wstring(2, L'\0'));
  const DWORD revoked = RunTool(L"off");
  CHECK_CODE(revoked, 0);
  CHECK(Said(revoked, false) == "Standard after next sign-in");
  CHECK(GrantedValue() == L"(none)");
  CHECK(!KeyExists());

  CHECK_CODE(RunTool(L"on"), 0);
  const DWORD one = 1;
  CHECK(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, L"Other", REG_DWORD, &one, sizeof(one)) == ERROR_SUCCESS);
  CHECK_CODE(RunTool(L"off"), 0);
  CHECK(GrantedValue() == L"(none)");
  CHECK(KeyExists());
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey);
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
}

constexpr DWORD kAbsent = 0xFFFFFFFF;

DWORD AskedValue() {
  DWORD value = 0, size = sizeof(value);
  if (RegGetValueW(HKEY_CURRENT_USER, kKey, L"LargePagesAsked", RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS) {
    return kAbsent;
  }
  return value;
}

int g_questions = 0;       // questions shown
bool g_say_yes = false;    // the scripted answer
std::wstring g_question;   // the last question's text

bool Answer(const wchar_t* question) {
  ++g_questions;
  g_question = question;
  return g_say_yes;
}

// One start of the program without arguments, in the order its starts
// follow one another: the value a start finds, whether it is packaged and
// has the tool beside it, the answer; what it must leave.
struct QuestionCase {
  const char* name;
  bool packaged;
  bool tool;
  DWORD found;  // "LargePagesAsked" at the start; kAbsent: not set
  bool yes;
  bool asked;
  DWORD left;      // "LargePagesAsked" afterwards
  bool granted;    // the tool ran and gave this account the right
  const char* note;
};

void CheckQuestion() {
  const std::wstring tool = g_folder + L"kav_largepages.exe", away = tool + L".away";
  const QuestionCase cases[] = {
      {"unpackaged", false, true, kAbsent, true, false, kAbsent, false, nullptr},
      {"no tool beside it", true, false, kAbsent, true, false, kAbsent, false, nullptr},
      {"asked with value 0", true, true, 0, true, false, 0, false, nullptr},
      {"first start, No", true, true, kAbsent, false, true, 1, false, nullptr},
      {"next start", true, true, 1, true, false, 1, false, nullptr},
      {"first start, Yes", true, true, kAbsent, true, true, 1, true, "Large after next sign-in"},
      {"start after Yes", true, true, 1, true, false, 1, true, "Large after next sign-in"},
  };
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey);
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
  const std::wstring granted = OwnSid() + std::wstring(2, L'\0');
  for (const QuestionCase& c : cases) {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"LargePagesAsked");
    if (c.found != kAbsent) {
      RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"LargePagesAsked", REG_DWORD, &c.found, sizeof(c.found));
    }
    if (!c.tool) MoveFileW(tool.c_str(), away.c_str());
    g_questions = 0;
    g_say_yes = c.yes;
    largepages::AskOnce(c.packaged, Answer);
    if (!c.tool) MoveFileW(away.c_str(), tool.c_str());
    const char* note = plat::LargePagesNote();
    const bool ok = g_questions == (c.asked ? 1 : 0) && AskedValue() == c.left &&
                    (GrantedValue() == granted) == c.granted &&
                    std::string(note != nullptr ? note : "") == (c.note != nullptr ? c.note : "");
    CHECK(ok);
    if (!ok) std::printf("  question case: %s\n", c.name);
  }
  CHECK(g_question.rfind(L"Compress up to about 10% faster?\n\nMarvane KAV can use large memory pages", 0) == 0);
  CHECK_CODE(RunTool(L"off"), 0);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey);
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"LargePagesAsked");
}

// "--invoke compress|extract PATH": chooses that command of the menu for
// PATH alone, as Explorer does, and returns at once; the program it starts
// runs on. Exit code 0 when the command started it.
int InvokeOne(GetClassObject get, const std::wstring& verb, const std::wstring& path) {
  IClassFactory* factory = nullptr;
  if (get(kClassMenu, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) return 1;
  IExplorerCommand* root = nullptr;
  factory->CreateInstance(nullptr, IID_IExplorerCommand, reinterpret_cast<void**>(&root));
  factory->Release();
  if (root == nullptr) return 1;
  IExplorerCommand* command = Subcommand(root, verb == L"compress" ? shellcmd::kCompress : shellcmd::kExtract);
  root->Release();
  if (command == nullptr) return 1;
  Items selection({path});
  EXPCMDSTATE state = ECS_HIDDEN;
  const bool started = command->GetState(&selection, FALSE, &state) == S_OK && state == ECS_ENABLED &&
                       command->Invoke(&selection, nullptr) == S_OK;
  command->Release();
  if (!started) std::printf("the menu did not start mkav_gui.exe for %s\n", Narrow(path).c_str());
  return started ? 0 : 1;
}

// "--registered": creates the root command of the class id that an
// unpackaged copy registers through COM, from the registry alone, as
// Explorer does for the menu's rows, and asks it and its Extract command
// about one .zip file. The DLL must be the one in the fixed install folder
// (the root's icon names the folder it was loaded from). Exit code 0 when
// all answers held, 2 when the class is not registered, 1 otherwise.
int CheckRegistered() {
  IExplorerCommand* root = nullptr;
  const HRESULT made = CoCreateInstance(kClassMenuUnlessPackaged, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_IExplorerCommand, reinterpret_cast<void**>(&root));
  if (made == REGDB_E_CLASSNOTREG) return 2;
  if (made != S_OK || root == nullptr) {
    std::printf("CoCreateInstance gave 0x%08lx\n", static_cast<unsigned long>(made));
    return 1;
  }
  wchar_t install[MAX_PATH] = {};
  ExpandEnvironmentStringsW(L"%LOCALAPPDATA%\\Programs\\Marvane KAV\\", install, MAX_PATH);
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::wstring zip = std::wstring(temp) + L"registered menu.zip";
  MakeFile(zip);
  Items one({zip});
  LPWSTR text = nullptr;
  CHECK(root->GetTitle(&one, &text) == S_OK && std::wstring(text) == L"Marvane KAV");
  CoTaskMemFree(text);
  text = nullptr;
  CHECK(root->GetIcon(&one, &text) == S_OK && std::wstring(text) == std::wstring(install) + L"mkav_gui.exe,-1");
  CoTaskMemFree(text);
  EXPCMDSTATE state = ECS_HIDDEN;
  CHECK(root->GetState(&one, FALSE, &state) == S_OK && state == ECS_ENABLED);
  IExplorerCommand* extract = Subcommand(root, shellcmd::kExtract);
  CHECK(extract != nullptr);
  if (extract != nullptr) {
    text = nullptr;
    CHECK(extract->GetTitle(&one, &text) == S_OK && std::wstring(text) == L"Extract\u2026");
    CoTaskMemFree(text);
    state = ECS_HIDDEN;
    CHECK(extract->GetState(&one, FALSE, &state) == S_OK && state == ECS_ENABLED);
    extract->Release();
  }
  root->Release();
  DeleteFileW(zip.c_str());
  return g_failures == 0 ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  g_folder = self;
  g_folder.resize(g_folder.rfind(L'\\') + 1);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (argc == 2 && std::wstring(argv[1]) == L"--registered") return CheckRegistered();

  HMODULE dll = LoadLibraryW((g_folder + L"kav_shell.dll").c_str());
  CHECK(dll != nullptr);
  if (dll != nullptr) {
    const auto get = reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(dll, "DllGetClassObject")));
    const auto can_unload = reinterpret_cast<CanUnloadNow>(reinterpret_cast<void*>(GetProcAddress(dll, "DllCanUnloadNow")));
    CHECK(get != nullptr && can_unload != nullptr);
    if (argc == 4 && std::wstring(argv[1]) == L"--invoke") return get == nullptr ? 1 : InvokeOne(get, argv[2], argv[3]);
    if (get != nullptr && can_unload != nullptr) {
      CheckServer(get, can_unload);
      const std::wstring data = L"C:\\kav test\\data\\";
      CreateDirectoryW(L"C:\\kav test", nullptr);
      CreateDirectoryW(data.c_str(), nullptr);
      CheckCommands(get, can_unload, data);
    }
  }
  CheckQuoting();
  CheckLargePages();
  CheckQuestion();
  std::printf(g_failures == 0 ? "wine checks passed\n" : "%d wine check(s) failed\n", g_failures);
  return g_failures;
}
