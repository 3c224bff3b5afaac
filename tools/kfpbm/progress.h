// Messages on standard error, and the progress bar of a long batch. The bar is drawn only
// when standard error is a terminal; messages printed meanwhile appear above it.
#ifndef KFPBM_PROGRESS_H
#define KFPBM_PROGRESS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kfpbm {

// Prints one line on standard error, safely from any thread.
void Say(const std::string& line);
// "512 B", "2.5 MiB".
std::string HumanSize(uint64_t bytes);

class Progress {
 public:
  // Draws only when `wanted` and standard error is a terminal.
  Progress(bool wanted, uint64_t files, uint64_t bytes);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  std::atomic<uint64_t> bytesDone{0};
  std::atomic<uint64_t> filesDone{0};
  double seconds() const;  // since the start

 private:
  void Run();
  void Draw();
  bool drawing_ = false;
  uint64_t files_, bytes_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kfpbm

#endif
