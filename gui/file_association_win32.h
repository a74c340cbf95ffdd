// The file association in the per-user classes registry (the store of
// file_association.h): every key lies below HKEY_CURRENT_USER, values are
// REG_SZ, and Notify tells the shell that associations changed.
#pragma once

#include <string>

#include "gui/file_association.h"

namespace filetype {

class RegistryStore : public Store {
 public:
  bool Read(const std::string& key, const std::string& name, std::string* text) override;
  long Write(const std::string& key, const std::string& name, const std::string& text) override;
  long DeleteTree(const std::string& key) override;
  void Notify() override;
};

}  // namespace filetype
