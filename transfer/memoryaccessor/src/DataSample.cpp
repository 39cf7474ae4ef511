#include "vyx/DataSample.h"

#include <cstddef>

namespace vyx {

// A negative length becomes a size beyond max_size(), which std::vector refuses with std::length_error.
DataSample::DataSample(int sample_id, int meta_data_length, int data_length)
    : topic_id(0), meta_data_length(meta_data_length),
      meta_data(static_cast<std::size_t>(static_cast<long>(meta_data_length))), sample_id(sample_id),
      data(static_cast<std::size_t>(static_cast<long>(data_length))), data_length(data_length) {}

}  // namespace vyx
