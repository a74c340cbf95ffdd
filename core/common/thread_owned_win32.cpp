#include "core/common/thread_owned.h"

#include <windows.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace mkav {
namespace {

using EndList = std::vector<std::pair<void (*)(void*), void*>>;

// The system calls a fiber-local slot's callback when the thread ends, with
// the slot's value, independently of the run-time's thread storage.
void WINAPI RunEndList(void* value) {
  auto* list = static_cast<EndList*>(value);
  if (list == nullptr) return;
  for (auto it = list->rbegin(); it != list->rend(); ++it) it->first(it->second);
  delete list;
}

DWORD EndSlot() {
  static const DWORD slot = [] {
    const DWORD made = FlsAlloc(RunEndList);
    // Without a slot nothing could ever free the objects: stop rather than
    // leak a thread's worth of memory with every worker.
    if (made == FLS_OUT_OF_INDEXES) std::abort();
    return made;
  }();
  return slot;
}

}  // namespace

void AtThreadEnd(void (*cleanup)(void*), void* object) {
  const DWORD slot = EndSlot();
  auto* list = static_cast<EndList*>(FlsGetValue(slot));
  if (list == nullptr) {
    list = new EndList;
    FlsSetValue(slot, list);
  }
  list->emplace_back(cleanup, object);
}

}  // namespace mkav
