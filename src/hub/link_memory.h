// What a running hub keeps in memory about the link, beside the marks it
// keeps in its database (link_marks.h): the link's clock, which never goes
// back; the writing envelopes being handled right now, so a copy of one
// waits for its outcome instead of running beside it; and the nonces of
// bound reads within their few minutes, each good once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace kestrova {

class LinkMemory {
 public:
  // The hub's time on the link: its clock, never earlier than the latest
  // time it has seen (the high-water mark, kept with the nonces across
  // starts) moved on by the seconds passed since, so a clock that went back
  // neither frees a nonce nor makes an old sealed time fresh again, and the
  // link's time still goes on while the clock catches up. Raises the mark.
  int64_t now();
  // Raises the high-water mark to `t` (the one kept, at start).
  void saw(int64_t t);

  // A writing envelope held by the request handling it, from its admission
  // until its outcome is recorded; released when destroyed.
  class Claim {
   public:
    Claim(LinkMemory& memory, std::string nonce) : memory_(&memory), nonce_(std::move(nonce)) {}
    Claim(Claim&& o) noexcept : memory_(std::exchange(o.memory_, nullptr)), nonce_(std::move(o.nonce_)) {}
    Claim& operator=(Claim&& o) noexcept {
      if (this != &o) {
        release();
        memory_ = std::exchange(o.memory_, nullptr);
        nonce_ = std::move(o.nonce_);
      }
      return *this;
    }
    ~Claim() { release(); }

   private:
    void release();
    LinkMemory* memory_;
    std::string nonce_;
  };
  // Takes the nonce. While another request holds it (a copy of the
  // envelope arrived while the original is handled), waits up to `wait`
  // for it to be let go; none when it is still held then.
  std::optional<Claim> claim(const std::string& nonce, std::chrono::milliseconds wait);

  // True the first time a bound read's nonce (sealed at `sent_at`) is
  // seen; false for a second use. A nonce is forgotten only once its sealed
  // time is stale on the link's clock, when the binding refuses it anyway.
  bool first_read(const std::string& nonce, int64_t sent_at);

 private:
  // The high-water mark, and when (on the steady clock) it was reached.
  std::mutex clock_mu_;
  int64_t mark_ = 0;
  std::chrono::steady_clock::time_point mark_at_ = std::chrono::steady_clock::now();
  int64_t carried(std::chrono::steady_clock::time_point at) const;

  std::mutex mu_;
  std::condition_variable released_;
  std::set<std::string> handled_;
  std::unordered_map<std::string, int64_t> reads_;  // nonce -> its sealed time
  size_t sweep_at_ = kSweepFloor;
  static constexpr size_t kSweepFloor = 4096;
};

using LinkMemoryPtr = std::shared_ptr<LinkMemory>;

}  // namespace kestrova
