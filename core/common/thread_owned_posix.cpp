#include "core/common/thread_owned.h"

#include <utility>
#include <vector>

namespace mkav {
namespace {

// The C++ run-time destroys thread_local objects at thread end in order here.
struct EndList {
  std::vector<std::pair<void (*)(void*), void*>> items;
  ~EndList() {
    for (auto it = items.rbegin(); it != items.rend(); ++it) it->first(it->second);
  }
};

thread_local EndList t_end;

}  // namespace

void AtThreadEnd(void (*cleanup)(void*), void* object) { t_end.items.emplace_back(cleanup, object); }

}  // namespace mkav
