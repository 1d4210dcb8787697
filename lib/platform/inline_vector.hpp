#pragma once
// A list of trivially copyable values that keeps up to N of them inside the object and only
// longer lists on the heap: for records held by the million whose lists are two or three words
// long (a schedule's kernel commands), where a heap block for each would cost more than the words
// themselves. Reading past the end with at() is an internal fault.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <ranges>
#include <type_traits>
#include <vector>

#include "platform/debug.hpp"

namespace nuv_platform {

template <class T, std::size_t N>
class InlineVector {
  static_assert(std::is_trivially_copyable_v<T> && N > 0);

 public:
  using value_type = T;
  using size_type = std::size_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = T*;
  using const_iterator = const T*;

  InlineVector() noexcept {}
  InlineVector(std::initializer_list<T> values) { assign(values.begin(), values.size()); }
  // From any sized list of values convertible to T, such as the std::vector it stands for.
  template <std::ranges::sized_range R>
  requires(!std::is_same_v<std::remove_cvref_t<R>, InlineVector> &&
           std::is_convertible_v<std::ranges::range_reference_t<R>, T>)
      InlineVector(const R& values) {  // implicit, as a std::vector converts
    resize_keeping(static_cast<std::size_t>(std::ranges::size(values)));
    T* out = data();
    for (auto&& value : values) *out++ = static_cast<T>(value);
  }
  InlineVector(const InlineVector& other) { assign(other.data(), other.size()); }
  InlineVector(InlineVector&& other) noexcept { take(other); }
  InlineVector& operator=(const InlineVector& other) {
    if (this != &other) assign(other.data(), other.size());
    return *this;
  }
  InlineVector& operator=(InlineVector&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~InlineVector() { release(); }

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return on_heap() ? heap() : inline_; }
  const T* data() const noexcept { return on_heap() ? heap() : inline_; }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }
  T& operator[](size_type i) noexcept { return data()[i]; }
  const T& operator[](size_type i) const noexcept { return data()[i]; }
  const T& at(size_type i) const {
    if (i >= size_) internal_fault("platform", "InlineVector::at past the end");
    return data()[i];
  }
  T& front() noexcept { return data()[0]; }
  const T& front() const noexcept { return data()[0]; }
  T& back() noexcept { return data()[size_ - 1]; }
  const T& back() const noexcept { return data()[size_ - 1]; }

  void push_back(T value) {
    const std::size_t old = size_;
    resize_keeping(old + 1);
    data()[old] = value;
  }
  // Empties the list and gives back any heap block.
  void clear() noexcept {
    release();
    size_ = 0;
  }

  template <std::ranges::sized_range Other>
  requires(!std::is_same_v<Other, InlineVector>) friend bool operator==(const InlineVector& a,
                                                                        const Other& b) {
    return a.size() == static_cast<std::size_t>(std::ranges::size(b)) && std::ranges::equal(a, b);
  }
  friend bool operator==(const InlineVector& a, const InlineVector& b) {
    return std::ranges::equal(a, b);
  }

 private:
  bool on_heap() const noexcept { return size_ > N; }
  // A heap list of n > N values has room for bit_ceil(n) of them: the room follows from the
  // length, so no field holds it.
  static std::size_t room(std::size_t n) noexcept { return n <= N ? N : std::bit_ceil(n); }

  void assign(const T* values, std::size_t n) {
    clear();
    resize_keeping(n);
    if (n > 0) std::memcpy(data(), values, n * sizeof(T));
  }
  void take(InlineVector& other) noexcept {
    size_ = other.size_;
    if (other.on_heap()) {
      set_heap(other.heap());
    } else {
      std::memcpy(inline_, other.inline_, sizeof(inline_));
    }
    other.size_ = 0;
  }
  // Sets the length to n, keeping the first min(n, size) values; new values are unset.
  void resize_keeping(std::size_t n) {
    if (n > UINT32_MAX) internal_fault("platform", "InlineVector longer than 32 bits can count");
    if (room(n) == room(size_)) {
      size_ = static_cast<std::uint32_t>(n);
      return;
    }
    const std::size_t kept = std::min<std::size_t>(n, size_);
    T moved[N];
    T* grown = n > N ? std::allocator<T>().allocate(room(n)) : moved;
    if (kept > 0) std::memcpy(grown, data(), kept * sizeof(T));
    release();
    size_ = static_cast<std::uint32_t>(n);
    if (n > N) {
      set_heap(grown);
    } else if (kept > 0) {
      std::memcpy(inline_, moved, kept * sizeof(T));
    }
  }
  T* heap() const noexcept {
    T* pointer;
    std::memcpy(&pointer, heap_, sizeof(pointer));
    return pointer;
  }
  void set_heap(T* pointer) noexcept { std::memcpy(heap_, &pointer, sizeof(pointer)); }
  void release() noexcept {
    if (on_heap()) std::allocator<T>().deallocate(heap(), room(size_));
  }

  union {
    T inline_[N] = {};
    // The heap pointer as bytes: the union then aligns as T does, and a list of three 32-bit
    // words with its length takes 16 bytes rather than 24.
    std::byte heap_[sizeof(T*)];
  };
  std::uint32_t size_ = 0;
};

}  // namespace nuv_platform
