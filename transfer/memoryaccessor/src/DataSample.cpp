/*
 * Builds reader-side sample copies and recycles their large data storage through a
 * SampleBufferStore. A DataSample's destructor and KeepDataPrefix give storage of at least
 * kSmallest bytes back through a weak pointer, so a store already gone lets the vector free
 * itself. Take reuses storage only when its capacity lies between size and twice size. The store's
 * mutex guards its list.
 */
#include "vyx/DataSample.h"

#include "SampleBufferStore.h"

#include <algorithm>
#include <cstddef>

namespace vyx {

// A negative length becomes a size beyond max_size(), which std::vector refuses with std::length_error.
DataSample::DataSample(int sample_id, int meta_data_length, int data_length)
    : topic_id(0), meta_data_length(meta_data_length),
      meta_data(static_cast<std::size_t>(static_cast<long>(meta_data_length))), sample_id(sample_id),
      data(static_cast<std::size_t>(static_cast<long>(data_length))), data_length(data_length) {}

DataSample::~DataSample() {
  if (data.capacity() < SampleBufferStore::kSmallest) {
    return;
  }
  if (const std::shared_ptr<SampleBufferStore> store = data_store.lock()) {
    store->Give(std::move(data));
  }
}

void KeepDataPrefix(DataSample& sample, std::size_t length) {
  if (length >= sample.data.size()) {
    return;
  }
  sample.data.resize(length);
  // Copies the bytes to a fitting vector when more than half of a large capacity would stay idle,
  // e.g. 4 MiB capacity with length 1 MiB: 2 MiB > 1 MiB.
  if (sample.data.capacity() < SampleBufferStore::kSmallest || sample.data.capacity() / 2 <= length) {
    return;
  }
  std::vector<unsigned char> own(sample.data.begin(), sample.data.end());
  own.swap(sample.data);
  if (const std::shared_ptr<SampleBufferStore> store = sample.data_store.lock()) {
    store->Give(std::move(own));
  }
}

std::vector<unsigned char> SampleBufferStore::Take(std::size_t size) {
  std::vector<unsigned char> taken;
  if (size < kSmallest) {
    return taken;
  }
  std::lock_guard<std::mutex> lock(mutex);
  // The newest first: it is the likeliest to be in the processor's caches still.
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    // Capacity 3 MiB fits size 2 MiB (1.5 ≤ 2) but not size 1 MiB.
    if (it->capacity() >= size && it->capacity() / 2 <= size) {
      taken.swap(*it);
      // next(it).base() is the forward iterator to the element it points at.
      held.erase(std::next(it).base());
      break;
    }
  }
  // Keeps the capacity but leaves size 0, the empty vector Take promises.
  taken.clear();
  return taken;
}

void SampleBufferStore::Give(std::vector<unsigned char>&& bytes) {
  std::vector<unsigned char> dropped;  // freed after the lock is released
  if (bytes.capacity() < kSmallest) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex);
  held.push_back(std::move(bytes));
  // With kMostHeld 1, each Give beyond the first pushes out the older storage.
  if (held.size() > kMostHeld) {
    dropped.swap(held.front());
    held.erase(held.begin());
  }
}

}  // namespace vyx
