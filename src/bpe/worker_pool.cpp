/*
 * Ties the default slot count to the thread pool's size and spreads blocked callers over slots.
 */
#include "bpe/worker_pool.hpp"

#include <functional>
#include <thread>

#include "bpe/worker_tokenizer.hpp"
#include "platform/thread_pool.hpp"

namespace quorvel {

size_t default_worker_slot_count() { return pool_thread_count(); }

namespace detail {

// Requires n > 0 for the modulo; threads may share an index.
size_t waiting_slot_index(size_t n) { return std::hash<std::thread::id>{}(std::this_thread::get_id()) % n; }

}  // namespace detail
}  // namespace quorvel
