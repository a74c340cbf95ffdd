/*
 * Ties the archive extensions to this program in the user's registry and removes them again, with
 * all access going through a Store. RunRegistrationForm takes what ParseRegistrationForm found on
 * the command line and calls Register or Unregister, which report by a bool and a message. Both
 * ask Owner first, so an extension that belongs to another program is neither taken over nor
 * deleted.
 */
#include "gui/file_association.h"

namespace filetype {
namespace {

// One registry value; an empty `name` means the key's default value.
struct Row {
  std::string key, name, text;
};

std::string ProgIdKey() { return std::string(kClassesRoot) + kProgId; }

// Everything Register writes, in its order: per extension its ProgID and
// perceived type, then the ProgID's name, icon, default verb and command.
std::vector<Row> Rows(const std::string& program) {
  // The quotes keep a path with spaces in one piece, and the "%1" in the command does the same for
  // the file being opened.
  const std::string quoted = "\"" + program + "\"";
  const std::string progid = ProgIdKey();
  std::vector<Row> rows;
  for (const std::string& ext : Extensions()) {
    rows.push_back({kClassesRoot + ext, "", kProgId});
    rows.push_back({kClassesRoot + ext, "PerceivedType", "compressed"});
  }
  rows.push_back({progid, "", kDisplayName});
  rows.push_back({progid + "\\DefaultIcon", "", quoted + ",0"});
  rows.push_back({progid + "\\shell", "", "open"});
  rows.push_back({progid + "\\shell\\open", "Icon", quoted + ",0"});
  rows.push_back({progid + "\\shell\\open\\command", "", quoted + " \"%1\""});
  return rows;
}

// The ProgID an extension points to; empty when it is free (unset, empty,
// unreadable).
std::string Owner(Store& store, const std::string& ext) {
  std::string text;
  // A text that fills the read limit may have been cut off, so it counts as unreadable.
  if (!store.Read(kClassesRoot + ext, "", &text) || text.size() >= kReadBytes) return std::string();
  return text;
}

}  // namespace

const std::vector<std::string>& Extensions() {
  static const std::vector<std::string> extensions = {".kav", ".mkav"};
  return extensions;
}

bool Register(Store& store, const std::string& program, std::string* message) {
  if (program.empty()) {
    *message = "Cannot find this program's own path.";
    return false;
  }
  // Every extension is tested before anything is written, so a refusal
  // leaves the user's associations as they were.
  for (const std::string& ext : Extensions()) {
    const std::string owner = Owner(store, ext);
    if (!owner.empty() && owner != kProgId) {
      *message = "The " + ext + " type already belongs to \"" + owner +
                 "\" for this user. Remove that association first (or run --unregister of that "
                 "program).";
      return false;
    }
  }
  for (const Row& row : Rows(program)) {
    const long status = store.Write(row.key, row.name, row.text);
    if (status != 0) {
      *message = "Could not write the registry keys (error " + std::to_string(status) + ").";
      return false;
    }
  }
  // The shell is told once, after all rows are in place.
  store.Notify();
  *message = std::string("Files named .kav (and .mkav) now show the Marvane KAV icon, are listed as \"") +
             kDisplayName + "\" and open in:\n\n" + program +
             "\n\nRun --register again if the program moves.";
  return true;
}

bool Unregister(Store& store, std::string* message) {
  long failure = 0;
  // Keeps the first error and carries on, so one stubborn key does not stop the others from being
  // removed. A key that is not there is no failure, so unregistering twice succeeds.
  const auto remove = [&](const std::string& key) {
    const long status = store.DeleteTree(key);
    if (status != 0 && status != kNotFound && failure == 0) failure = status;
  };
  for (const std::string& ext : Extensions()) {
    if (Owner(store, ext) == kProgId) remove(kClassesRoot + ext);
  }
  remove(ProgIdKey());
  store.Notify();
  if (failure != 0) {
    *message = "Could not remove the registration (error " + std::to_string(failure) + ").";
    return false;
  }
  *message = "The .kav and .mkav file types are no longer registered for this user.";
  return true;
}

RegistrationForm ParseRegistrationForm(const std::vector<std::string>& args) {
  RegistrationForm form;
  // The switch counts only as the first argument after the program's name, and "--quiet" only
  // directly behind it.
  if (args.size() < 2 || (args[1] != "--register" && args[1] != "--unregister")) return form;
  form.active = true;
  form.unregister = args[1] == "--unregister";
  form.quiet = args.size() >= 3 && args[2] == "--quiet";
  return form;
}

// Returns the process's exit code. Quiet drops the message for failures too, leaving the code as
// the only sign.
int RunRegistrationForm(const RegistrationForm& form, Store& store, const std::string& program,
                        const std::function<void(const std::string&, bool error)>& show) {
  std::string message;
  const bool ok = form.unregister ? Unregister(store, &message) : Register(store, program, &message);
  if (!form.quiet) show(message, !ok);
  return ok ? 0 : 1;
}

}  // namespace filetype
