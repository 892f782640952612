// Counts the outcome events of the workers, for the benchmarks that drive the task manager.
#pragma once

#include "base/mutex.h"

struct Outcomes {
  vok::Mutex mu;
  vok::CondVar cv;
  int ok GUARDED_BY(mu) = 0;
  int failed GUARDED_BY(mu) = 0;
  void Add(bool success) {
    vok::MutexLock l(mu);
    (success ? ok : failed)++;
    cv.NotifyAll();
  }
};
