// The batch workers of one tokenizer object: a pool of per-worker states for parallel
// calls and one serial state, both kept with their caches for the object's life (a
// target may free its pooled ones after a large call), lent to the batch engine as its
// BatchTarget. State is what one worker owns (a Tokenizer copy, a SentencePiece scratch),
// Source the object's read-only model that new_worker_state makes it from, and Encode the
// per-document encoder: encode(source, state, doc, out).
#pragma once
#include <cstdint>
#include <string_view>
#include <utility>

#include "batch/batch.hpp"
#include "batch/serial_worker.hpp"
#include "bpe/worker_pool.hpp"

namespace quorvel {

template <class State, class Source, class Encode>
class BatchWorkers : public BatchTarget {
 public:
  // `source` must outlive the workers.
  BatchWorkers(const Source& source, Encode encode) : source_(source), encode_(std::move(encode)) {}
  BatchWorkers(const BatchWorkers&) = delete;
  BatchWorkers& operator=(const BatchWorkers&) = delete;

  void on_pooled_worker(uint64_t size_hint, EncoderWork work) override {
    run_on_pooled_worker(pool, source_, size_hint, [&](State& state) {
      Bound bound(*this, state);
      work(bound);
    });
  }
  void on_serial_worker(uint64_t size_hint, EncoderWork work) override {
    run_on_serial_worker(serial, source_, size_hint, [&](State& state) {
      Bound bound(*this, state);
      work(bound);
    });
  }

  WorkerPool<State> pool;
  SerialWorker<State> serial;

 private:
  class Bound final : public DocumentEncoder {
   public:
    Bound(const BatchWorkers& w, State& s) : w_(w), s_(s) {}
    void encode(std::string_view doc, IdBuffer& out) override { w_.encode_(w_.source_, s_, doc, out); }

   private:
    const BatchWorkers& w_;
    State& s_;
  };

  const Source& source_;
  Encode encode_;
};

}  // namespace quorvel
