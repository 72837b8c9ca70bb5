/*
 * Builds the channel's error. The text is composed once, in the constructor, and includes the
 * capacity just for the capacity case.
 */
#include "concurrency_support/bounded_async_channel.hpp"

namespace concurrency_support {

BoundedAsyncChannelError::BoundedAsyncChannelError(Case c, std::int64_t capacity)
    : case_(c),
      capacity_(capacity),
      description_(c == Case::CapacityExceeded
                       ? "The asynchronous channel exceeded its capacity of " + std::to_string(capacity) + "."
                       : "The asynchronous channel supports only one consumer.") {}

}  // namespace concurrency_support
