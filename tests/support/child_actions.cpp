// The registry of child actions (tests/support/host.h), the same on every
// system; only how the child is started differs.
#include <map>
#include <utility>

#include "tests/support/host.h"

namespace kavtest {
namespace {

// A function-local map: registrations run during static initialisation, in
// no set order between files.
std::map<std::string, ChildAction>& Actions() {
  static std::map<std::string, ChildAction> actions;
  return actions;
}

}  // namespace

bool RegisterChildAction(const std::string& name, ChildAction action) {
  Actions()[name] = std::move(action);
  return true;
}

const ChildAction* FindChildAction(const std::string& name) {
  const auto it = Actions().find(name);
  return it == Actions().end() ? nullptr : &it->second;
}

}  // namespace kavtest
