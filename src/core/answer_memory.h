#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace kestrova {

class WorkerPool;

// Memory after large answers and request bodies, handed back where they
// are made, with no allocator setting for the whole process (which every
// other path would pay for: the hub's streamed snapshot, for one). A large
// text (an answer, a request body, a file decoded from one) is reserved in
// a mapping of its own (reserve_large_text), which goes back to the system
// the moment it is freed, whichever thread frees it and whenever (the HTTP
// server's I/O thread once the last byte is out, the window's thread once
// the page has it). Held in a heap instead, it could stay there: a thread's
// heap keeps the free room at its top, and trimming hands back only the
// main heap's. After an answer or body of kLargeAnswer bytes or more the
// heaps are trimmed as well, on a worker, so the small pieces its making
// freed (a JSON tree of a list not written straight from its rows, the
// statement's work) are handed back rather than kept by the thread's heap.
inline constexpr size_t kLargeAnswer = 1024 * 1024;

// Reserves room for `want` bytes in `text`, for a large text (kLargeAnswer
// or more) at least kAlwaysMapped: the allocator maps a block that large on
// its own whatever its adaptive threshold has grown to (glibc's stops at
// 32 MiB on 64-bit systems), and unmaps it when it is freed. Room never
// written costs address space only. Throws std::bad_alloc as reserve does.
inline constexpr size_t kAlwaysMapped = (size_t{32} << 20) + 1;
void reserve_large_text(std::string& text, size_t want);

// After a large answer or request body went back to the heap: trims the
// heaps on a worker of `pool`, so the pages it took go back to the system
// instead of staying with the heap of the thread that grew it. One trim is
// queued at a time; nothing is done for less than kLargeAnswer bytes.
class HeapTrim {
 public:
  void after_freeing(size_t freed, WorkerPool& pool);

 private:
  std::atomic<bool> queued_{false};
};

}  // namespace kestrova
