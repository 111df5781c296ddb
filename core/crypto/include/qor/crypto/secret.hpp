#pragma once
// Buffers for secret material: keys, seeds, recovery secrets, typed words.
// Their bytes are overwritten with zeros whenever a buffer is dropped or
// moved from, so no copy of a secret outlives its owner, on error paths too.
// Secret contents are compared in constant time.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

namespace qor_crypto {

// Overwrites `size` bytes at `data` with zeros in a way the compiler may not
// drop as a dead store.
void wipe(void* data, std::size_t size) noexcept;

// Whether two byte strings are equal. The lengths are compared openly; the
// contents in time that does not depend on where they differ.
bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// N secret bytes kept in place (never on the heap by itself), zeroed on drop.
template <std::size_t N>
class Secret {
 public:
  Secret() noexcept { bytes_.fill(0); }
  explicit Secret(std::span<const std::uint8_t, N> bytes) noexcept {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  Secret(const Secret& other) noexcept : bytes_(other.bytes_) {}
  Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.clear(); }
  Secret& operator=(const Secret& other) noexcept {
    bytes_ = other.bytes_;
    return *this;
  }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.clear();
    }
    return *this;
  }
  ~Secret() { clear(); }

  static constexpr std::size_t size() noexcept { return N; }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::span<std::uint8_t, N> bytes() noexcept { return bytes_; }
  std::span<const std::uint8_t, N> bytes() const noexcept { return bytes_; }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }

  void clear() noexcept { wipe(bytes_.data(), N); }

  friend bool operator==(const Secret& a, const Secret& b) noexcept {
    return ct_equal(a.bytes(), b.bytes());
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// A heap buffer of trivially copyable values with a capacity fixed when it is
// made. Every byte of the capacity is zeroed when the buffer is dropped. Should
// an append ever exceed the capacity, the contents move to a larger buffer and
// the old one is zeroed before it is released.
template <typename T>
class SecretBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  SecretBuffer() noexcept = default;
  explicit SecretBuffer(std::size_t capacity)
      : data_(capacity ? std::make_unique<T[]>(capacity) : nullptr), capacity_(capacity) {}
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  SecretBuffer(SecretBuffer&& other) noexcept
      : data_(std::move(other.data_)), size_(other.size_), capacity_(other.capacity_) {
    other.size_ = 0;
    other.capacity_ = 0;
  }
  SecretBuffer& operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::move(other.data_);
      size_ = other.size_;
      capacity_ = other.capacity_;
      other.size_ = 0;
      other.capacity_ = 0;
    }
    return *this;
  }
  ~SecretBuffer() { release(); }

  // A new buffer holding exactly a copy of `values`.
  static SecretBuffer copy_of(std::span<const T> values) {
    SecretBuffer b(values.size());
    b.append(values);
    return b;
  }

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return data_.get(); }
  const T* data() const noexcept { return data_.get(); }
  std::span<T> span() noexcept { return {data_.get(), size_}; }
  std::span<const T> span() const noexcept { return {data_.get(), size_}; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }

  void push_back(T value) { append(std::span<const T>(&value, 1)); }

  void append(std::span<const T> values) {
    if (values.size() > capacity_ - size_) grow(size_ + values.size());
    std::copy(values.begin(), values.end(), data_.get() + size_);
    size_ += values.size();
  }

  // Takes the first `n` values (n <= capacity) as held after they were
  // written through data().
  void set_size(std::size_t n) noexcept { size_ = std::min(n, capacity_); }

  // Drops the last values, zeroing them.
  void truncate(std::size_t new_size) noexcept {
    if (new_size >= size_) return;
    wipe(data_.get() + new_size, (size_ - new_size) * sizeof(T));
    size_ = new_size;
  }

  void clear() noexcept { truncate(0); }

 private:
  void grow(std::size_t needed) {
    std::size_t capacity = std::max(needed, capacity_ * 2);
    auto bigger = std::make_unique<T[]>(capacity);
    std::copy(data_.get(), data_.get() + size_, bigger.get());
    release_storage();
    data_ = std::move(bigger);
    capacity_ = capacity;
  }

  void release_storage() noexcept {
    if (data_) wipe(data_.get(), capacity_ * sizeof(T));
    data_.reset();
  }

  void release() noexcept {
    release_storage();
    size_ = 0;
    capacity_ = 0;
  }

  std::unique_ptr<T[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

using SecretBytes = SecretBuffer<std::uint8_t>;

// A text whose bytes are zeroed on drop (a recovery phrase, say).
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(SecretBuffer<char> chars) noexcept : chars_(std::move(chars)) {}
  std::string_view view() const noexcept { return {chars_.data(), chars_.size()}; }
  std::size_t size() const noexcept { return chars_.size(); }
  friend bool operator==(const SecretText& a, std::string_view b) noexcept {
    return a.view().size() == b.size() &&
           ct_equal({reinterpret_cast<const std::uint8_t*>(a.view().data()), b.size()},
                    {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
  }

 private:
  SecretBuffer<char> chars_;
};

}  // namespace qor_crypto
