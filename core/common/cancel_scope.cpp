/*
 * A thread-local pointer holds the current flag, and each scope saves the one before, so nested
 * scopes must end in reverse order.
 */
#include "core/common/cancel_scope.h"

namespace mkav {
namespace {

thread_local const std::atomic<bool>* t_cancel = nullptr;

}  // namespace

CancelScope::CancelScope(const std::atomic<bool>* cancel) : previous_(t_cancel) {
  t_cancel = cancel;
}

CancelScope::~CancelScope() { t_cancel = previous_; }

const std::atomic<bool>* ScopedCancel() { return t_cancel; }

bool Cancelling() { return t_cancel != nullptr && t_cancel->load(std::memory_order_relaxed); }

}  // namespace mkav
