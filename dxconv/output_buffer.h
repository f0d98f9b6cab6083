// The bytes a renderer writes, gathered into blocks of 128 KiB and handed
// to the stream one block at a time: most calls put one to three bytes, and
// a stream call for each would cost more than everything else a character
// goes through.  A block is one write(2) on an unbuffered output
// (Unbuffer).  128 KiB is measured: against 64 KiB it makes `-t text` 2 to
// 4% faster on 100 MiB and about as fast on 1 GiB; blocks of 256 KiB and 1 MiB
// are faster still on 100 MiB but 10% slower on 1 GiB, where the kernel
// spends 15% of the time clearing the large page-cache folios such writes
// are given (init_pages_in_batches).  Write errors stay on the stream
// (ferror), where whoever owns it looks for them.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "dxconv/code_bytes.h"

namespace dxconv {

class OutputBuffer {
 public:
  static constexpr size_t kBlock = 128 * 1024;

  explicit OutputBuffer(std::FILE *out) : out_(out), data_(new char[kBlock]) {}
  // Writes what is left, so that a renderer given up half-way still leaves
  // on the stream everything it produced.
  ~OutputBuffer() { Flush(); }
  OutputBuffer(const OutputBuffer &) = delete;
  OutputBuffer &operator=(const OutputBuffer &) = delete;

  void Append(std::string_view s) {
    if (s.size() > kBlock - used_) {
      Flush();
      if (s.size() >= kBlock) {
        std::fwrite(s.data(), 1, s.size(), out_);
        return;
      }
    }
    std::memcpy(data_.get() + used_, s.data(), s.size());
    used_ += s.size();
  }
  void Append(const CodeBytes &b) {
    Commit(b.CopyTo(Reserve(CodeBytes::kRoom)));
  }
  void Append(char c) {
    if (used_ == kBlock) Flush();
    data_[used_++] = c;
  }

  // Room for `n` bytes (at most kBlock) past what is held, for a caller
  // that writes there and then keeps what it wrote with Commit.
  char *Reserve(size_t n) {
    if (n > kBlock - used_) Flush();
    return data_.get() + used_;
  }
  void Commit(const char *end) { used_ = size_t(end - data_.get()); }
  // All the room left in the block, at least `n` bytes (at most kBlock);
  // what is written there is kept with Commit.
  std::span<char> Room(size_t n) {
    Reserve(n);
    return {data_.get() + used_, kBlock - used_};
  }

  void Flush() {
    if (used_ > 0) std::fwrite(data_.get(), 1, used_, out_);
    used_ = 0;
  }

 private:
  std::FILE *out_;
  std::unique_ptr<char[]> data_;
  size_t used_ = 0;
};

}  // namespace dxconv
