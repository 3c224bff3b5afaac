/*
 * Keeps log lines and a progress bar from garbling each other on standard error. A background
 * thread redraws the bar from two atomic counters about every 200 ms until the destructor stops
 * it. Say erases the bar, prints its line and puts the bar back. Both sides share the bar's text,
 * and one global mutex covers that text and the writes; a second mutex, one per Progress, guards
 * just the stop flag.
 */
#include "kfpbm/progress.h"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

namespace kfpbm {
namespace {

std::mutex gSayMutex;
std::string gBar;  // the bar as last drawn, "" when none is on the screen

// Divides by 1024 until the value fits its unit: 2621440 becomes 2560, then 2.5, giving "2.5 MiB".
std::string Size(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{:.0f} {}", bytes, units[u]) : fmt::format("{:.1f} {}", bytes, units[u]);
}

// "0:42", "1:02:03".
std::string Clock(double seconds) {
  // Rounding before the split lets the carry reach the minutes: 59.6 gives 60, shown as "1:00".
  auto s = static_cast<uint64_t>(seconds + 0.5);
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

}  // namespace

std::string HumanSize(uint64_t bytes) { return Size(static_cast<double>(bytes)); }

double Progress::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(gSayMutex);
  if (!gBar.empty()) std::fputs("\r\033[K", stderr);
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  if (!gBar.empty()) std::fputs(gBar.c_str(), stderr);
  std::fflush(stderr);
}

Progress::Progress(bool wanted, uint64_t files, uint64_t bytes)
    : drawing_(wanted && isatty(STDERR_FILENO) == 1), files_(files), bytes_(bytes),
      start_(std::chrono::steady_clock::now()) {
  if (drawing_) thread_ = std::thread([this] { Run(); });
}

Progress::~Progress() {
  if (!drawing_) return;
  {
    // Setting the flag under the lock keeps the wake-up from falling between Run's check and its
    // sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // Joining before the bar is cleared ensures that no late Draw puts it back.
  thread_.join();
  std::lock_guard<std::mutex> lock(gSayMutex);
  if (!gBar.empty()) std::fputs("\r\033[K", stderr);
  gBar.clear();
  std::fflush(stderr);
}

void Progress::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Short jobs finish before the bar would be worth drawing.
  if (wake_.wait_for(lock, std::chrono::milliseconds(300), [this] { return stop_; })) return;
  while (!stop_) {
    // Unlocked while drawing, so a slow terminal does not hold up the destructor's lock.
    lock.unlock();
    Draw();
    lock.lock();
    wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; });
  }
}

void Progress::Draw() {
  // The cap keeps the filled part within the bar's width and the bytes left from wrapping below
  // zero.
  uint64_t done = std::min(bytesDone.load(), bytes_);
  uint64_t files = filesDone.load();
  double seconds = this->seconds();
  double part = bytes_ == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(bytes_);
  const int width = 30;
  int filled = static_cast<int>(part * width);
  std::string bar = std::string(static_cast<size_t>(filled), '#') +
                    std::string(static_cast<size_t>(width - filled), '.');
  std::string rate = seconds > 0 ? Size(static_cast<double>(done) / seconds) + "/s" : "";
  // The time left at the rate so far; unknown until a little has been read.
  std::string eta = done > 0 && done < bytes_ && part >= 0.01
                        ? "  ETA " + Clock(seconds * static_cast<double>(bytes_ - done) /
                                           static_cast<double>(done))
                        : "";
  std::string text = fmt::format("\r\033[K[{}] {}/{} files  {} of {}  {}{}", bar, files, files_,
                                 Size(static_cast<double>(done)),
                                 Size(static_cast<double>(bytes_)), rate, eta);
  std::lock_guard<std::mutex> lock(gSayMutex);
  gBar = text;
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace kfpbm
