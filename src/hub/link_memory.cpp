#include "hub/link_memory.h"

#include <algorithm>

#include "core/clock.h"
#include "link/binding.h"

namespace kestrova {

int64_t LinkMemory::carried(std::chrono::steady_clock::time_point at) const {
  return mark_ + std::chrono::duration_cast<std::chrono::seconds>(at - mark_at_).count();
}

int64_t LinkMemory::now() {
  int64_t clock = unix_seconds().value_or(0);
  std::lock_guard<std::mutex> g(clock_mu_);
  auto at = std::chrono::steady_clock::now();
  int64_t link = carried(at);
  if (clock < link) return link;
  mark_ = clock;
  mark_at_ = at;
  return clock;
}

void LinkMemory::saw(int64_t t) {
  std::lock_guard<std::mutex> g(clock_mu_);
  auto at = std::chrono::steady_clock::now();
  if (t <= carried(at)) return;
  mark_ = t;
  mark_at_ = at;
}

void LinkMemory::Claim::release() {
  if (!memory_) return;
  {
    std::lock_guard<std::mutex> g(memory_->mu_);
    memory_->handled_.erase(nonce_);
  }
  memory_->released_.notify_all();
  memory_ = nullptr;
}

std::optional<LinkMemory::Claim> LinkMemory::claim(const std::string& nonce, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> g(mu_);
  if (!released_.wait_for(g, wait, [&] { return !handled_.count(nonce); })) return std::nullopt;
  handled_.insert(nonce);
  return Claim(*this, nonce);
}

bool LinkMemory::first_read(const std::string& nonce, int64_t sent_at) {
  int64_t t = now();
  std::lock_guard<std::mutex> g(mu_);
  if (reads_.size() >= sweep_at_) {
    std::erase_if(reads_, [&](const auto& r) { return r.second < t - kReadFreshSeconds; });
    sweep_at_ = std::max(kSweepFloor, 2 * reads_.size());
  }
  return reads_.emplace(nonce, sent_at).second;
}

}  // namespace kestrova
