// The per-user file association of native archives: "--register" makes the
// program the one that shows and opens ".kav" and ".mkav" files for this
// user, "--unregister" takes that back. The decisions (which extensions are
// free, what is written in which order, the messages) run against a small
// key/value store in the shape of the per-user classes registry; a store
// turns the keys into whatever the desktop uses (see file_association_xdg.h).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace filetype {

// The extensions, in the order both operations walk them.
const std::vector<std::string>& Extensions();

inline constexpr char kProgId[] = "MarvaneKAV.Archive";
inline constexpr char kDisplayName[] = "Marvane KAV archive";
// Keys are paths below the user's classes root: kClassesRoot + ".kav",
// kClassesRoot + kProgId + "\\shell\\open\\command".
inline constexpr char kClassesRoot[] = "Software\\Classes\\";

// Status of a store operation: 0 is success, kNotFound says nothing was
// there, anything else is the store's own error number.
inline constexpr long kNotFound = 2;
// Names longer than this (bytes, with a terminator) cannot be read: such a
// value counts as unreadable, like an absent one.
inline constexpr std::size_t kReadBytes = 1024;

class Store {
 public:
  virtual ~Store() = default;
  // The text value `name` of `key` ("" is the key's unnamed value); false
  // when the key, the value or its text is not there.
  virtual bool Read(const std::string& key, const std::string& name, std::string* text) = 0;
  // Creates the key as needed and sets the value; a status.
  virtual long Write(const std::string& key, const std::string& name, const std::string& text) = 0;
  // Removes the key with all its values and subkeys; a status.
  virtual long DeleteTree(const std::string& key) = 0;
  // Tells the desktop that associations changed.
  virtual void Notify() = 0;
};

// Tests every extension, then writes both extensions and the ProgID with
// its icon and open command for `program` (an absolute path; empty when the
// program's own path is unknown). True when the association is in place;
// `message` always receives the text to show. No extension is written when
// one of them belongs to another program; a failed write stops the run and
// leaves what was written before it.
bool Register(Store& store, const std::string& program, std::string* message);

// Removes the extensions that point to this program and the ProgID. True
// also when nothing was registered; false when a removal failed for another
// reason than nothing being there.
bool Unregister(Store& store, std::string* message);

// The registration-only command forms: the second word exactly
// "--register" or "--unregister", and "--quiet" as the third word.
struct RegistrationForm {
  bool active = false;
  bool unregister = false;
  bool quiet = false;
};
RegistrationForm ParseRegistrationForm(const std::vector<std::string>& args);

// Runs the form and gives its exit code (0 success, 1 failure); unless
// quiet, `show` gets the message and whether it reports a failure.
int RunRegistrationForm(const RegistrationForm& form, Store& store, const std::string& program,
                        const std::function<void(const std::string&, bool error)>& show);

}  // namespace filetype
