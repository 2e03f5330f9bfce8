/*
 * Keeps one mapping of anonymous pages, which reserve creates or grows and the destructor or a
 * move assignment unmaps. data_ and mapped_ change together, as munmap and mremap need the
 * mapping's start and full length.
 */
#include "link/byte_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace kestrova {

namespace {

// Rounds up to a multiple of the page size: with 4096-byte pages, 5000 becomes 8192 and 4096
// stays.
size_t whole_pages(size_t n) {
  auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

// Huge pages where the system gives them on request: a 64 MB body then
// costs some thirty faults instead of sixteen thousand.
void prefer_huge_pages(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
  madvise(p, n, MADV_HUGEPAGE);
#endif
}

}  // namespace

ByteBuffer::~ByteBuffer() {
  if (data_) munmap(data_, mapped_);
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    if (data_) munmap(data_, mapped_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

bool ByteBuffer::reserve(size_t n) {
  if (n <= mapped_) return true;
  size_t want = whole_pages(n);
  // Growing may move the mapping, so pointers and views taken before it must be fetched again.
  void* p = data_ ? mremap(data_, mapped_, want, MREMAP_MAYMOVE)
                  : mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  prefer_huge_pages(p, want);
  data_ = static_cast<char*>(p);
  mapped_ = want;
  return true;
}

}  // namespace kestrova
