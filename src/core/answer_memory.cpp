/*
 * Gives large texts a capacity that is mapped separately, and queues heap trims on the pool, one
 * at a time through a shared flag.
 */
#include "core/answer_memory.h"

#include <malloc.h>

#include <algorithm>

#include "core/worker_pool.h"

namespace kestrova {

void reserve_large_text(std::string& text, size_t want) {
  text.reserve(want >= kLargeAnswer ? std::max(want, kAlwaysMapped) : want);
}

void HeapTrim::after_freeing(size_t freed, WorkerPool& pool) {
  if (freed < kLargeAnswer || queued_.exchange(true)) return;
  if (!pool.post([this] {
        // Cleared before the trim, so a large free while it runs can queue another.
        queued_ = false;
        malloc_trim(0);
      }))
    queued_ = false;
}

}  // namespace kestrova
