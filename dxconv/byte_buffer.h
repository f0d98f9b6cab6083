// Bytes held in memory, growing as they come: what a renderer keeps of a
// paragraph until its end.  Unlike a std::string it hands out room past its
// end, so that a character's bytes go in as one copy of a whole CodeBytes
// slot.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "dxconv/code_bytes.h"

namespace dxconv {

class ByteBuffer {
 public:
  ByteBuffer() : data_(new char[capacity_]) {}
  ByteBuffer(const ByteBuffer &) = delete;
  ByteBuffer &operator=(const ByteBuffer &) = delete;

  // Room for `n` bytes past the end, kept with Commit.
  char *Reserve(size_t n) {
    if (n > capacity_ - size_) Grow(n);
    return data_.get() + size_;
  }
  void Commit(const char *end) { size_ = size_t(end - data_.get()); }
  // All the room past the end, at least `n` bytes, kept with Commit.
  std::span<char> Room(size_t n) {
    Reserve(n);
    return {data_.get() + size_, capacity_ - size_};
  }

  void Append(std::string_view s) {
    std::memcpy(Reserve(s.size()), s.data(), s.size());
    size_ += s.size();
  }
  void Append(char c) {
    *Reserve(1) = c;
    ++size_;
  }
  void Append(const CodeBytes &b) {
    Commit(b.CopyTo(Reserve(CodeBytes::kRoom)));
  }

  std::string_view view() const { return {data_.get(), size_}; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }

 private:
  void Grow(size_t n) {
    const size_t capacity = std::max(capacity_ * 2, size_ + n);
    std::unique_ptr<char[]> data(new char[capacity]);
    std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
  }

  size_t capacity_ = 1024;
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
};

}  // namespace dxconv
