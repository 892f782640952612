// Admission of a compression outside the queue (CompressSync): the same slots and memory budget
// as the queue's workers, taken in the same order (a slot, then the memory).
#include <chrono>

#include "task/manager.h"

namespace vok {

std::optional<taskManager::SyncAdmission> taskManager::AdmitSync(
    int64_t estimate, const std::function<bool()>& give_up) {
  {
    MutexLock lock(slot_mu_);
    while (busy_ >= slots_) {
      if (give_up()) return std::nullopt;
      slot_cv_.WaitFor(slot_mu_, std::chrono::milliseconds(100));
    }
    ++busy_;
  }
  auto charge = admission_.AcquireUnless(estimate, give_up);
  if (!charge) {
    releaseSlot();
    return std::nullopt;
  }
  return std::optional<SyncAdmission>(std::in_place, this, *charge);
}

taskManager::SyncAdmission::~SyncAdmission() {
  if (!m_) return;
  m_->admission_.Release(charge_);
  m_->releaseSlot();
}

}  // namespace vok
