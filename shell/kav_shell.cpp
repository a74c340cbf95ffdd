// kav_shell.dll: the Explorer context-menu extension. A COM in-process
// server with one root command ("Marvane KAV") and its four subcommands;
// what they show and the command lines they build come from menu_core, this
// file only speaks COM and Win32. Nothing throws across the COM boundary:
// every allocation is non-throwing and every failure is an HRESULT.
#include <windows.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <atomic>
#include <new>
#include <string>

#include "shell/kav_shell_ids.h"
#include "shell/menu_core.h"

namespace {

// Set by DllMain on process attach. ModuleFolder needs it: a null handle would give the folder of
// the host program instead of this library's.
HMODULE g_module = nullptr;
// Live objects and server locks together; DllCanUnloadNow asks it whether the library may go.
shellcmd::ModuleCount g_object_count;

using Selection = shellcmd::Selection<wchar_t>;

// The family name of the packaged edition, whose own menu replaces ours:
// the Identity Name of installer/AppxManifest.xml.in, "_", and the hash of
// its Publisher (tests/wine/check-package-layout computes it).
constexpr wchar_t kPackageFamily[] = L"Marvane.KAV_h97m1afp2gg7c";

// Reference counting shared by every object of the library; each live
// object holds one unit of the module's object count.
template <class I>
class Unknown : public I {
 public:
  Unknown() { g_object_count.AddObject(); }
  // Virtual, so that "delete this" in Release destroys the whole derived object.
  virtual ~Unknown() { g_object_count.RemoveObject(); }
  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    // fetch_sub returns the old count, hence the - 1. The result is kept in a local because refs_
    // is gone after the delete.
    const ULONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // QueryInterface for IUnknown and the one interface `iid`.
  HRESULT Query(REFIID asked, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    // Both identifiers get the same pointer, so IUnknown keeps one identity for the object, as COM
    // requires.
    if (IsEqualIID(asked, IID_IUnknown) || IsEqualIID(asked, iid)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

 private:
  // Starts at 1: that reference belongs to whoever created the object.
  std::atomic<ULONG> refs_{1};
};

// Gives `object` out as `iid`, or destroys it: the creation reference is
// handed over or given up.
template <class T>
HRESULT HandOut(T* object, REFIID iid, void** out) {
  // On success the count goes from 1 to 2 and Release brings it back to 1, the caller's. On
  // failure it goes from 1 to 0 and the object is deleted.
  const HRESULT result = object->QueryInterface(iid, out);
  object->Release();
  return result;
}

// All or nothing: one item without a file system path or readable attributes fails the whole
// selection. On false, the selection may hold the items read so far, so callers must not use it.
bool CollectSelection(IShellItemArray* items, Selection* selection) {
  selection->clear();
  DWORD count = 0;
  if (items == nullptr || FAILED(items->GetCount(&count)) || count == 0) return false;
  for (DWORD i = 0; i < count; ++i) {
    IShellItem* item = nullptr;
    if (FAILED(items->GetItemAt(i, &item)) || item == nullptr) return false;
    PWSTR name = nullptr;
    const HRESULT got = item->GetDisplayName(SIGDN_FILESYSPATH, &name);
    // Released before the result is checked, so that no return leaks the item.
    item->Release();
    if (FAILED(got) || name == nullptr) return false;
    std::wstring path = name;
    // The shell allocated the name, so it is freed here once the path has its own copy.
    CoTaskMemFree(name);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    selection->push_back({std::move(path), (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  }
  return true;
}

std::wstring ModuleFolder() {
  std::wstring path(260, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(g_module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // A truncated path returns the full buffer size, so only a smaller n is complete. Otherwise
    // the buffer doubles: 260, 520, 1040 and so on.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const std::size_t cut = path.rfind(L'\\');
  // The trailing backslash stays, so callers can append a file name directly.
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
}

// Whether the packaged edition is installed; looked up once.
bool PackagedEditionInstalled() {
  // The static is initialised once, even with several threads calling. A package installed later
  // goes unnoticed until the library is loaded afresh.
  static const bool installed = [] {
    using Fn = LONG(WINAPI*)(PCWSTR, UINT32*, PWSTR*, UINT32*, WCHAR*);
    // Looked up at run time, because a static import would stop the library from loading on a
    // Windows without this function.
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto lookup =
        kernel ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetPackagesByPackageFamily")))
               : nullptr;
    if (lookup == nullptr) return false;
    UINT32 count = 0, length = 0;
    // Without buffers the call only counts: an installed package gives ERROR_INSUFFICIENT_BUFFER
    // with a count above 0, and none gives success with 0.
    const LONG result = lookup(kPackageFamily, &count, nullptr, &length, nullptr);
    return (result == ERROR_SUCCESS || result == ERROR_INSUFFICIENT_BUFFER) && count != 0;
  }();
  return installed;
}

bool WriteUtf8(const std::wstring& path, const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  // Empty text also ends here, so callers must pass some.
  if (size <= 0) return false;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                      nullptr, nullptr);
  // CREATE_ALWAYS because GetTempFileNameW has already created the file at this path.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                  written == bytes.size();
  CloseHandle(file);
  return ok;
}

class Commands;

// One class serves the root command and its subcommands; id_ decides which methods answer and
// which return E_NOTIMPL.
class Command : public Unknown<IExplorerCommand> {
 public:
  Command(int id, bool check_packaged) : id_(id), check_packaged_(check_packaged) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return Query(iid, IID_IExplorerCommand, out);
  }
  HRESULT STDMETHODCALLTYPE GetTitle(IShellItemArray* items, LPWSTR* name) override {
    if (id_ == shellcmd::kRoot) return SHStrDupW(L"Marvane KAV", name);
    Selection selection;
    const bool got = CollectSelection(items, &selection);
    // SHStrDupW allocates with the COM allocator, as the caller frees the string. An unreadable
    // selection is passed on as null.
    return SHStrDupW(shellcmd::CommandTitle(id_, got ? &selection : nullptr).c_str(), name);
  }
  HRESULT STDMETHODCALLTYPE GetIcon(IShellItemArray*, LPWSTR* icon) override {
    if (id_ != shellcmd::kRoot) {
      *icon = nullptr;
      return E_NOTIMPL;
    }
    // A negative number after the comma names an icon by resource identifier, here 1, not by
    // position.
    return SHStrDupW((ModuleFolder() + L"mkav_gui.exe,-1").c_str(), icon);
  }
  HRESULT STDMETHODCALLTYPE GetToolTip(IShellItemArray*, LPWSTR* tip) override {
    *tip = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetCanonicalName(GUID* guid) override {
    *guid = GUID{};
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetState(IShellItemArray* items, BOOL, EXPCMDSTATE* state) override {
    const bool packaged = check_packaged_ && PackagedEditionInstalled();
    Selection selection;
    // The selection isn't read at all when the packaged edition takes over. A failed read reaches
    // CommandState as null and is no error of this method.
    const bool got = !packaged && CollectSelection(items, &selection);
    *state = static_cast<EXPCMDSTATE>(shellcmd::CommandState(id_, packaged, got ? &selection : nullptr));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Invoke(IShellItemArray* items, IBindCtx*) override;
  HRESULT STDMETHODCALLTYPE GetFlags(EXPCMDFLAGS* flags) override {
    *flags = id_ == shellcmd::kRoot ? ECF_HASSUBCOMMANDS : ECF_DEFAULT;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumSubCommands(IEnumExplorerCommand** out) override;

 private:
  int id_;
  // True only for a root command from the kClassMenuUnlessPackaged factory; subcommands get false.
  bool check_packaged_;
};

// Enumerates the subcommands. The position next_ doubles as the id_ of the command created there.
class Commands : public Unknown<IEnumExplorerCommand> {
 public:
  explicit Commands(ULONG next) : next_(next) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return Query(iid, IID_IEnumExplorerCommand, out);
  }
  HRESULT STDMETHODCALLTYPE Next(ULONG count, IExplorerCommand** out, ULONG* fetched) override {
    const ULONG want = shellcmd::SubcommandsToHand(next_, count);
    ULONG given = 0;
    while (given < want) {
      Command* command = new (std::nothrow) Command(static_cast<int>(next_), false);
      // Commands already made stay handed out, and next_ remains at the one that failed.
      if (command == nullptr) break;
      // The creation reference passes to the caller, so there is no Release here.
      out[given++] = command;
      ++next_;
    }
    if (fetched != nullptr) *fetched = given;
    // Fewer commands than asked for is S_FALSE, which tells the caller that the enumeration
    // stopped short.
    return given == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    // ULONG is a different type from uint32_t, so a pointer to next_ wouldn't fit; a copy goes in
    // and comes back.
    std::uint32_t next = next_;
    const bool all = shellcmd::SkipSubcommands(&next, count);
    next_ = next;
    return all ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    next_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumExplorerCommand** out) override {
    *out = new (std::nothrow) Commands(next_);
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
  }

 private:
  ULONG next_;
};

HRESULT Command::EnumSubCommands(IEnumExplorerCommand** out) {
  if (id_ != shellcmd::kRoot) {
    *out = nullptr;
    return E_NOTIMPL;
  }
  *out = new (std::nothrow) Commands(0);
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Turns the selection into arguments, writes the list file if they need one, and starts mkav_gui
// without waiting for it.
HRESULT Command::Invoke(IShellItemArray* items, IBindCtx*) {
  if (id_ == shellcmd::kRoot) return E_NOTIMPL;
  Selection selection;
  if (!CollectSelection(items, &selection)) return E_FAIL;
  wchar_t folder[261] = {};
  wchar_t temp[MAX_PATH] = {};
  const DWORD n = GetTempPathW(261, folder);
  std::wstring temp_path;
  // This call creates the file as well as naming it, so it exists even if no list is needed. A
  // failure leaves temp_path empty, which matters only when there is a list.
  if (n > 0 && n < 261 && GetTempFileNameW(folder, L"kav", 0, temp) != 0) temp_path = temp;
  std::wstring list;
  const std::wstring args = shellcmd::BuildArguments(id_, selection, temp_path, &list);
  // The list file belongs to mkav_gui once it runs; until then it is ours
  // to remove on every failure.
  const auto discard = [&temp_path] {
    if (!temp_path.empty()) DeleteFileW(temp_path.c_str());
  };
  if (!list.empty()) {
    if (temp_path.empty() || !WriteUtf8(temp_path, list)) {
      discard();
      return E_FAIL;
    }
  } else {
    // The arguments hold the whole selection, so the empty file goes.
    discard();
  }
  const std::wstring program = ModuleFolder() + L"mkav_gui.exe";
  // CreateProcessW may modify the command line, so it must be a writable string.
  std::wstring line = shellcmd::QuoteArgument(program) + L" " + args;
  const std::wstring& first = selection[0].path;
  const std::size_t cut = first.find_last_of(L"\\/");
  // For C:\data\a.txt the new process starts in C:\data\.
  const std::wstring work = cut == std::wstring::npos ? std::wstring() : first.substr(0, cut + 1);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      work.empty() ? nullptr : work.c_str(), &startup, &process)) {
    // Read before discard, because DeleteFileW can overwrite the last error.
    const DWORD error = GetLastError();
    if (!list.empty()) discard();
    return HRESULT_FROM_WIN32(error);
  }
  // Passes on the right to take the foreground, so that the new window can open in front.
  AllowSetForegroundWindow(process.dwProcessId);
  // Closing the handles doesn't end the process.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return S_OK;
}

class Factory : public Unknown<IClassFactory> {
 public:
  explicit Factory(bool check_packaged) : check_packaged_(check_packaged) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return Query(iid, IID_IClassFactory, out);
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // The commands can't be built into an outer object.
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    Command* command = new (std::nothrow) Command(shellcmd::kRoot, check_packaged_);
    if (command == nullptr) return E_OUTOFMEMORY;
    return HandOut(command, iid, out);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    // A lock keeps the library loaded even when no object is alive.
    g_object_count.Lock(lock != FALSE);
    return S_OK;
  }

 private:
  bool check_packaged_;
};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = module;
    // Nothing here needs to know about threads starting or ending.
    DisableThreadLibraryCalls(module);
  }
  return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // Both classes give the same menu; only this one checks for the packaged edition.
  const bool second = IsEqualCLSID(clsid, kClassMenuUnlessPackaged);
  if (!second && !IsEqualCLSID(clsid, kClassMenu)) return CLASS_E_CLASSNOTAVAILABLE;
  Factory* factory = new (std::nothrow) Factory(second);
  if (factory == nullptr) return E_OUTOFMEMORY;
  return HandOut(factory, iid, out);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
  return g_object_count.CanUnload() ? S_OK : S_FALSE;
}
