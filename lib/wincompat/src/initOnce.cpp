// One-time initialisation: the record's pointer holds its state, read with
// atomics on the fast path; the first run and its waiters meet under one
// process-wide mutex, released while the callback runs so that callbacks
// may initialise other records.
#include <wincompat/sync.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace {

constexpr uintptr_t kStateMask = (uintptr_t{1} << INIT_ONCE_CTX_RESERVED_BITS) - 1;
constexpr uintptr_t kUntouched = 0;
constexpr uintptr_t kRunning = 1;
constexpr uintptr_t kDone = 2;

std::mutex gOnceMutex;
std::condition_variable gOnceChanged;

// the record's pointer, read and written atomically as a number
class OnceState {
public:
  explicit OnceState(PINIT_ONCE initOnce) : ptr_(initOnce->Ptr) {}
  uintptr_t load(std::memory_order order) const {
    return reinterpret_cast<uintptr_t>(ptr_.load(order));
  }
  void store(uintptr_t value, std::memory_order order) {
    ptr_.store(reinterpret_cast<PVOID>(value), order);
  }

private:
  std::atomic_ref<PVOID> ptr_;
};

BOOL HandBack(uintptr_t value, LPVOID *context) {
  if (context != nullptr) {
    *context = reinterpret_cast<LPVOID>(value & ~kStateMask);
  }
  return TRUE;
}

} // namespace

extern "C" void InitOnceInitialize(PINIT_ONCE initOnce) { initOnce->Ptr = nullptr; }

extern "C" BOOL InitOnceExecuteOnce(PINIT_ONCE initOnce, PINIT_ONCE_FN initFn, PVOID parameter,
                                    LPVOID *context) {
  if (initOnce == nullptr || initFn == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  OnceState state(initOnce);
  uintptr_t value = state.load(std::memory_order_acquire);
  if ((value & kStateMask) == kDone) {
    return HandBack(value, context);
  }

  {
    std::unique_lock<std::mutex> lock(gOnceMutex);
    for (;;) {
      value = state.load(std::memory_order_acquire);
      if ((value & kStateMask) == kDone) {
        return HandBack(value, context);
      }
      if ((value & kStateMask) == kUntouched) {
        break;
      }
      gOnceChanged.wait(lock);
    }
    state.store(kRunning, std::memory_order_relaxed);
  }

  PVOID made = nullptr;
  BOOL ok = initFn(initOnce, parameter, &made);
  uintptr_t madeBits = reinterpret_cast<uintptr_t>(made);
  if (ok && (madeBits & kStateMask) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    ok = FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(gOnceMutex);
    state.store(ok ? (madeBits | kDone) : kUntouched, std::memory_order_release);
  }
  gOnceChanged.notify_all();
  return ok ? HandBack(madeBits, context) : FALSE;
}
