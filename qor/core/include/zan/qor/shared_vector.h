#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace zan::qor {

// Reference-counted array view: copies share the elements. Representation: the owning base, an offset into
// it, the number of elements and the capacity. shared_vector<const unsigned char> is the byte blob type.
template <class T>
class shared_vector {
 public:
  using value_type = std::remove_const_t<T>;
  using element_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;

  shared_vector() = default;

  // Adopts an array of `size` elements: offset 0, capacity `size`.
  shared_vector(std::shared_ptr<T[]> base, size_type size) : base_(std::move(base)), size_(size), capacity_(size) {}

  shared_vector(std::shared_ptr<T[]> base, size_type offset, size_type size, size_type capacity)
      : base_(std::move(base)), offset_(offset), size_(size), capacity_(capacity) {
    if (offset_ > capacity_ || size_ > capacity_ - offset_) throw std::out_of_range("shared_vector: range outside capacity");
  }

  // Takes over a vector's storage without copying.
  explicit shared_vector(std::vector<value_type>&& v) {
    auto owner = std::make_shared<std::vector<value_type>>(std::move(v));
    size_ = capacity_ = owner->size();
    base_ = std::shared_ptr<T[]>(owner, owner->data());
  }

  // A new array holding a copy of [data, data + count).
  static shared_vector copyOf(const value_type* data, size_type count) {
    std::shared_ptr<value_type[]> array(new value_type[count]);
    if (count) std::copy(data, data + count, array.get());
    return shared_vector(std::shared_ptr<T[]>(array, array.get()), count);
  }

  // shared_vector<U> to shared_vector<const U>.
  template <class U>
    requires(!std::is_same_v<U, T> && std::is_convertible_v<U*, T*>)
  shared_vector(const shared_vector<U>& other)
      : base_(other.base(), other.base().get()), offset_(other.offset()), size_(other.size()), capacity_(other.capacity()) {}

  size_type size() const noexcept { return size_; }
  size_type capacity() const noexcept { return capacity_; }
  size_type offset() const noexcept { return offset_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() const noexcept { return base_ ? base_.get() + offset_ : nullptr; }
  iterator begin() const noexcept { return data(); }
  iterator end() const noexcept { return data() + size_; }
  T& operator[](size_type i) const noexcept { return data()[i]; }
  T& at(size_type i) const {
    if (i >= size_) throw std::out_of_range("shared_vector::at");
    return data()[i];
  }
  const std::shared_ptr<T[]>& base() const noexcept { return base_; }
  long use_count() const noexcept { return base_.use_count(); }

  void clear() noexcept { *this = shared_vector(); }
  void swap(shared_vector& other) noexcept {
    base_.swap(other.base_);
    std::swap(offset_, other.offset_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  std::shared_ptr<T[]> base_;
  size_type offset_ = 0;
  size_type size_ = 0;
  size_type capacity_ = 0;
};

}  // namespace zan::qor
