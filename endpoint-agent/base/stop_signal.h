// A one-shot stop signal that a waiting task sees at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace gux {

class StopSignal {
 public:
  void raise() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }

  bool raised() {
    std::lock_guard<std::mutex> lock(mu_);
    return raised_;
  }

  // Waits until the signal is raised or `d` has passed; true when raised.
  template <typename Rep, typename Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [this] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace gux
