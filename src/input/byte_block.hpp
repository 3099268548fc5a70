// Byte blocks that decoders write into.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel {

// A malloc'd byte block that grows without clearing what it adds; decoders write into its
// spare capacity.
class ByteBlock {
 public:
  ByteBlock() = default;
  ByteBlock(ByteBlock&& o) noexcept;
  ByteBlock& operator=(ByteBlock&& o) noexcept;
  ByteBlock(const ByteBlock&) = delete;
  ByteBlock& operator=(const ByteBlock&) = delete;
  ~ByteBlock();

  uint8_t* data() const { return data_; }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), len_}; }
  // Capacity for at least `extra` more bytes (std::bad_alloc when there is no memory).
  void reserve_extra(size_t extra);
  void set_size(size_t n) { len_ = n; }
  void append(const uint8_t* p, size_t n);

 private:
  uint8_t* data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};


}  // namespace quorvel
