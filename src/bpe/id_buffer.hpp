// Growable u32 id array with a plain malloc'd block, so a finished buffer can be handed
// to Python (freed with std::free by its owner) and the hot loop can write spare ids
// past the length without initialising them first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quorvel {

class IdBuffer {
 public:
  IdBuffer() = default;
  IdBuffer(const IdBuffer&) = delete;
  IdBuffer& operator=(const IdBuffer&) = delete;
  IdBuffer(IdBuffer&& o) noexcept : data_(o.data_), len_(o.len_), cap_(o.cap_) {
    o.data_ = nullptr;
    o.len_ = o.cap_ = 0;
  }
  IdBuffer& operator=(IdBuffer&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = o.data_;
      len_ = o.len_;
      cap_ = o.cap_;
      o.data_ = nullptr;
      o.len_ = o.cap_ = 0;
    }
    return *this;
  }
  ~IdBuffer() { std::free(data_); }

  // Takes over a malloc'd block of `capacity` ids holding no ids yet.
  static IdBuffer adopt(uint32_t* block, size_t capacity) {
    IdBuffer b;
    b.data_ = block;
    b.cap_ = block ? capacity : 0;
    return b;
  }

  uint32_t* data() { return data_; }
  const uint32_t* data() const { return data_; }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return len_ == 0; }
  uint32_t operator[](size_t i) const { return data_[i]; }
  uint32_t& operator[](size_t i) { return data_[i]; }
  const uint32_t* begin() const { return data_; }
  const uint32_t* end() const { return data_ + len_; }

  // Ensures at least `extra` spare places after the length. Throws std::bad_alloc.
  void make_room(size_t extra) {
    if (cap_ - len_ >= extra) return;
    if (extra > (SIZE_MAX / sizeof(uint32_t)) - len_) throw std::bad_alloc();
    size_t want = len_ + extra;
    size_t grown = cap_ < (SIZE_MAX / sizeof(uint32_t)) / 2 ? cap_ * 2 : want;
    reserve_exact(want > grown ? want : grown);
  }
  void reserve_exact(size_t cap) {
    if (cap <= cap_) return;
    if (cap > SIZE_MAX / sizeof(uint32_t)) throw std::bad_alloc();
    void* p = std::realloc(data_, cap * sizeof(uint32_t));
    if (!p) throw std::bad_alloc();
    data_ = static_cast<uint32_t*>(p);
    cap_ = cap;
  }
  // Gives back the capacity past the length (an empty buffer frees its block). A failed
  // shrink keeps the larger block.
  void shrink_to_fit() {
    if (cap_ == len_) return;
    if (len_ == 0) {
      std::free(data_);
      data_ = nullptr;
      cap_ = 0;
      return;
    }
    if (void* p = std::realloc(data_, len_ * sizeof(uint32_t))) {
      data_ = static_cast<uint32_t*>(p);
      cap_ = len_;
    }
  }
  void set_size(size_t n) { len_ = n; }  // n <= capacity, caller wrote the ids
  void clear() { len_ = 0; }
  void push_back(uint32_t id) {
    make_room(1);
    data_[len_++] = id;
  }
  void append(const uint32_t* ids, size_t n) {
    make_room(n);
    if (n) std::memcpy(data_ + len_, ids, n * sizeof(uint32_t));
    len_ += n;
  }
  // Gives up ownership of the block; the caller frees it with std::free.
  uint32_t* release() {
    uint32_t* p = data_;
    data_ = nullptr;
    len_ = cap_ = 0;
    return p;
  }

 private:
  uint32_t* data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

}  // namespace quorvel
