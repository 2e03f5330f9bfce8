// A large byte buffer of its own pages, for a body of tens or hundreds of
// megabytes that arrives piece by piece: growing it moves pages instead of
// copying bytes, room is never zero-filled ahead of use, and it asks for
// huge pages, so filling it costs few page faults. Small bodies should use
// std::string.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrova {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Room for at least n bytes in all, the first size() kept. False when the
  // system refuses the memory (the buffer is then as it was).
  bool reserve(size_t n);
  // n <= capacity(). Bytes past the old size read as whatever was written
  // there, zero if nothing was.
  void resize(size_t n) { size_ = n; }

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return mapped_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
};

}  // namespace kestrova
