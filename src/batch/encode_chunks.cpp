#include "batch/encode_chunks.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "batch/file_chunks.hpp"
#include "batch/spare_blocks.hpp"
#include "bpe/id_block_cache.hpp"
#include "bpe/worker_pool.hpp"
#include "platform/thread_pool.hpp"
#include "util/capacity.hpp"
#include "util/internal_error.hpp"

namespace quorvel {

namespace {

// Fresh blocks of at least this many ids are rounded up to a multiple of it, so that the
// block of one chunk fits the next chunk of about the same size: the planner's chunks
// differ by a few KiB, and a block a little too small is not reused (unrounded, 5 of the
// 90 chunks of a 200 MB batch at eight threads found the spare 57-1019 ids too small).
// The rounding adds at most 256 KiB of untouched address space.
constexpr uint64_t ID_BLOCK_GRAIN = uint64_t{1} << 16;

}  // namespace

// Id blocks take no huge-page advice. Advice for a block's whole pages split the
// allocator's mapping of it in two, and realloc cannot move two mappings with mremap(2):
// a block that outgrew its guess was copied whole into fresh memory (122 MB of ids under
// the file pipeline's lock: 60 ms, against about 1 ms moved). Without the advice, paired
// processes on an 8-CPU virtual machine: the first encode_files call on 122 MB of JSON
// Lines 556 -> 464 ms (medians, 7 of 8 pairs faster); a serial encode_batch of 38 MB
// whose results are kept, so that every call writes fresh memory, 84-111 against 73-232
// ms a call (huge pages for fresh memory came slowly in two processes of three);
// parallel batches, whose blocks are recycled, and the peak of a 200 MB batch unchanged.
void reserve_id_block(IdBuffer& out, uint64_t want) {
  if (out.capacity() >= want) return;
  if (out.capacity() == 0) {
    out = take_id_block(want);
    if (out.capacity() >= want) return;
  }
  if (want >= ID_BLOCK_GRAIN) want = checked_add(want, ID_BLOCK_GRAIN - 1) & ~(ID_BLOCK_GRAIN - 1);
  checked_mul(want, sizeof(uint32_t));
  out.reserve_exact(want);
}

void reserve_ids_for_input(IdBuffer& out, uint64_t bytes) {
  reserve_id_block(out, checked_add(out.size(), reserve_ids_for_bytes(bytes)));
}

std::optional<InputError> utf8_error(std::string_view doc, std::string_view file_name) {
  std::optional<std::string> err = check_document_utf8(doc);
  if (!err) return std::nullopt;
  if (!file_name.empty()) *err = std::string(file_name) + ": " + *err;
  return InputError{InputError::Kind::ValueError, std::move(*err)};
}

std::optional<InputError> encode_file_documents(DocumentEncoder& encoder, const FileSet& files, uint64_t file,
                                                std::string_view range, bool check_utf8, IdBuffer& ids,
                                                std::vector<uint64_t>& counts) {
  std::optional<InputError> bad;
  std::optional<InputError> err = for_each_file_document(files, file, range, [&](std::string_view doc) {
    if (bad) return;  // the documents after an invalid one are not encoded
    if (check_utf8 && (bad = utf8_error(doc, files.files[file].name))) return;
    const size_t before = ids.size();
    encoder.encode(doc, ids);
    counts.push_back(ids.size() - before);
  });
  return bad ? std::move(bad) : std::move(err);
}

namespace {

// The name of a whole-file document of a call (document i of a Documents chunk, or the
// document of a Fragment), or nothing for a batch.
std::string_view document_name(const ChunkContext& ctx, const ChunkDescriptor& chunk, size_t i) {
  if (ctx.files == nullptr) return {};
  const uint64_t index = chunk.tag == ChunkTag::Fragment
                             ? chunk.file
                             : static_cast<uint64_t>(chunk.documents.data() - ctx.documents.data()) + i;
  if (index >= ctx.files->files.size()) internal_error("whole-file document without its file");
  return ctx.files->files[index].name;
}

}  // namespace

uint64_t chunk_bytes(const ChunkDescriptor& chunk) {
  if (chunk.tag != ChunkTag::Documents) return chunk.slice.size();
  uint64_t bytes = 0;
  for (std::string_view d : chunk.documents) bytes = checked_add(bytes, d.size());
  return bytes;
}

ChunkOutput encode_chunk(const ChunkDescriptor& chunk, DocumentEncoder& encoder, const ChunkContext& ctx,
                         IdBuffer spare, uint64_t reserve_ids) {
  check_interrupt(ctx.interrupt);
  ChunkOutput out;
  const uint64_t want = std::max(reserve_ids, reserve_ids_for_bytes(chunk_bytes(chunk)));
  // A spare block too small would be copied whole by realloc; a fresh one costs less.
  if (spare.capacity() >= want) {
    out.ids = std::move(spare);
    out.ids.clear();
  } else {
    drop_id_block(std::move(spare));
  }
  reserve_id_block(out.ids, want);
  switch (chunk.tag) {
    case ChunkTag::Documents: {
      out.counts.reserve(chunk.documents.size());
      for (size_t i = 0; i < chunk.documents.size(); ++i) {
        const std::string_view d = chunk.documents[i];
        if (i > 0) check_interrupt(ctx.interrupt);
        if (ctx.check_utf8 && (out.error = utf8_error(d, document_name(ctx, chunk, i)))) break;
        const size_t before = out.ids.size();
        encoder.encode(d, out.ids);
        out.counts.push_back(out.ids.size() - before);
      }
      break;
    }
    case ChunkTag::Fragment:
      // The planner cuts only valid UTF-8, so a fragment is valid exactly when its document is.
      if (ctx.check_utf8 && (out.error = utf8_error(chunk.slice, document_name(ctx, chunk, 0)))) break;
      encoder.encode(chunk.slice, out.ids);
      out.counts.push_back(out.ids.size());
      out.continuation = chunk.starts_document == 0;
      break;
    case ChunkTag::FileSlice:
      if (ctx.files == nullptr || chunk.file >= ctx.files->files.size()) internal_error("file chunk without its file");
      out.error =
          encode_file_documents(encoder, *ctx.files, chunk.file, chunk.slice, ctx.check_utf8, out.ids, out.counts);
      break;
  }
  return out;
}

std::vector<uint64_t> merge_chunk_counts(const std::vector<ChunkOutput>& outputs) {
  size_t n = 0;
  for (const ChunkOutput& o : outputs) n += o.counts.size();
  std::vector<uint64_t> counts;
  counts.reserve(n);
  for (const ChunkOutput& o : outputs) {
    if (o.counts.empty()) continue;
    size_t from = 0;
    if (o.continuation) {
      if (counts.empty()) internal_error("continuation fragment before any document");
      counts.back() += o.counts[0];
      from = 1;
    }
    counts.insert(counts.end(), o.counts.begin() + from, o.counts.end());
  }
  return counts;
}

namespace {

void recycle_outputs(std::vector<ChunkOutput>& outputs) {
  for (ChunkOutput& o : outputs) recycle_id_block(std::move(o.ids));
  std::vector<ChunkOutput>().swap(outputs);
}

}  // namespace

bool release_chunk_outputs(std::vector<ChunkOutput>&& outputs) {
  uint64_t ids = 0;
  for (const ChunkOutput& o : outputs) ids += o.ids.size();
  if (ids < BACKGROUND_RELEASE_IDS) {
    recycle_outputs(outputs);
    return false;
  }
  // Handing many large blocks back takes a while; the caller need not wait for it.
  auto held = std::make_shared<std::vector<ChunkOutput>>(std::move(outputs));
  pool_enqueue([held]() mutable { recycle_outputs(*held); });
  return true;
}

namespace {

// Releases the outputs (whose ids have been copied out); the spare blocks are carried over
// to the next call, the largest first, as far as the spares' carry limit allows, the
// others released with the outputs.
void release_spares(std::vector<ChunkOutput>&& outputs, SpareIdBlocks& spares) {
  std::vector<IdBuffer> spare = spares.carry_over();
  for (IdBuffer& b : spare) {
    if (b.capacity() == 0) continue;
    ChunkOutput o;
    o.ids = std::move(b);
    outputs.push_back(std::move(o));
  }
  release_chunk_outputs(std::move(outputs));
}

// Copies the ids of outputs[first..] into dst at the given offsets (one task per output
// when two or more remain) and hands each block to `spares` right after its copy, so the
// ids are never held twice for longer than one copy.
void copy_outputs(std::vector<ChunkOutput>& outputs, size_t first, const std::vector<uint64_t>& offsets, uint32_t* dst,
                  SpareIdBlocks& spares) {
  auto copy_one = [&](size_t k) {
    IdBuffer& ids = outputs[k].ids;
    if (!ids.empty()) std::memcpy(dst + offsets[k - first], ids.data(), ids.size() * sizeof(uint32_t));
    spares.put(std::move(ids));
  };
  const size_t n = outputs.size();
  if (n - first >= 2) {
    pool_parallel_for(first, n, copy_one);
  } else {
    for (size_t k = first; k < n; ++k) copy_one(k);
  }
}

}  // namespace

IdBuffer concat_chunk_tokens(std::vector<ChunkOutput>&& outputs) {
  uint64_t total = 0;
  std::vector<uint64_t> offsets(outputs.size());
  for (size_t k = 0; k < outputs.size(); ++k) {
    offsets[k] = total;
    total = checked_add(total, outputs[k].ids.size());
  }
  IdBuffer ids;
  SpareIdBlocks spares(pool_thread_count(), false);
  spares.close();
  if (total > 0) {
    // Every id is written below, so the block is not zeroed first.
    reserve_id_block(ids, total);
    copy_outputs(outputs, 0, offsets, ids.data(), spares);
    ids.set_size(total);
  }
  release_spares(std::move(outputs), spares);
  return ids;
}

BatchOutput reassemble_chunk_outputs(std::vector<ChunkOutput>&& outputs) {
  BatchOutput r;
  r.counts = merge_chunk_counts(outputs);
  r.ids = concat_chunk_tokens(std::move(outputs));
  return r;
}

ChunkOutput encode_on_pooled_worker(const ChunkContext& ctx, const ChunkDescriptor& chunk, uint64_t size_hint,
                                    IdBuffer spare, uint64_t reserve_ids) {
  ChunkOutput out;
  ctx.target.on_pooled_worker(size_hint, [&](DocumentEncoder& encoder) {
    out = encode_chunk(chunk, encoder, ctx, std::move(spare), reserve_ids);
  });
  return out;
}

namespace {

// How long the pool's threads wait for more work after a call's chunks, instead of going
// to sleep: a list output's fill follows 0.6 ms later, and a caller's next call in a loop
// about 0.5 ms later. Medians of 100 calls at eight threads, 6.5 MB of 4 KB big.txt
// documents / 5 MB of 1 KB multilingual ones, two interleaved rounds on a loaded machine:
// 11.2-11.3 / 21.3-21.6 ms not waiting; 8.2-8.4 / 19.8-22.7 ms for 0.5 ms; 10.1-10.2 /
// 17.7-23.2 ms for 1 ms; 9.2-9.6 / 20.3-20.5 ms for 2 ms.
constexpr std::chrono::microseconds STAY_AWAKE_AFTER_CHUNKS{1000};

enum : uint8_t {
  SLOT_INCOMPLETE = 0,
  SLOT_COMPLETE = 1,  // encoded (or failed)
  SLOT_PLACED = 2,    // has its place in the shared buffer; its encoder copies it there
};

// Ids per input byte of the chunks a call has finished so far, for the blocks of its later
// chunks: bytes / 4 + 16 ids fit English text (0.235 ids a byte for cl100k on big.txt),
// but under cl100k the multilingual batch gives 0.42, and every one of its 132 chunks
// outgrew its block, which realloc moved into fresh memory twice its size.
class IdRate {
 public:
  void add(uint64_t bytes, uint64_t ids) {
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    ids_.fetch_add(ids, std::memory_order_relaxed);
  }
  // The ids to reserve for a chunk of `bytes`: the rate so far and an eighth more (chunks
  // of one batch vary), at least bytes / 4 + 16.
  uint64_t reserve_for(uint64_t bytes) const {
    const uint64_t base = reserve_ids_for_bytes(bytes);
    const uint64_t b = bytes_.load(std::memory_order_relaxed), i = ids_.load(std::memory_order_relaxed);
    if (b == 0) return base;
    const unsigned __int128 est = static_cast<unsigned __int128>(i) * bytes / b;
    const unsigned __int128 padded = est + est / 8 + 16;
    return padded > base ? static_cast<uint64_t>(std::min<unsigned __int128>(padded, base * 4)) : base;
  }

 private:
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> ids_{0};
};

struct ChunkSlot {
  std::atomic<uint8_t> state{SLOT_INCOMPLETE};
  ChunkOutput output;
  uint64_t id_count = 0;  // output.ids.size() when completed; the ids may move on
  uint64_t offset = 0;    // in the shared buffer, once placed
};

// The shared id buffer and how far chunks have been placed in it, in chunk order.
struct InOrderFlush {
  std::mutex lock;
  uint64_t next_chunk = 0;  // chunks [0, next_chunk) are placed
  uint64_t written = 0;     // their ids
  bool overflow = false;    // a chunk did not fit: the call copies into a new buffer instead
  // Set once no more chunks will be placed: all are, or one failed or did not fit.
  std::atomic<bool> stopped{false};
  // Moves after every pass that placed a chunk or stopped, for the encoders waiting for
  // their chunks' places.
  std::atomic<uint32_t> progress{0};
  IdBuffer buffer;  // capacity = the input bytes of the call
};

// Gives the finished chunks their places in the shared buffer, in order, under the lock,
// and wakes the encoders that wait for them. Only offsets are handed out here: each chunk
// is copied by the worker that encoded it (copy_placed), from its own caches. When the
// worker that took the lock copied up to 8 chunks in order, most of them from other
// workers' caches, the copies took several times as long as the same copies in a serial
// call: 26 MB of 4 KB big.txt documents (cl100k), 14 against 1.5 samples of memmove a
// call at four threads, 7 now. Paired processes, medians of 30 calls: at eight threads
// 13.9 -> 12.2 ms (8 of 8 pairs faster), at four 15.4 -> 14.3 ms (4 of 6); 20 MB of 1 KB
// multilingual documents at eight threads unchanged (19.4 / 19.3 ms).
void place_in_order(InOrderFlush& f, ChunkSlot* slots, size_t n) {
  std::lock_guard<std::mutex> held(f.lock);
  if (f.stopped.load(std::memory_order_relaxed)) return;
  const uint64_t from = f.next_chunk;
  bool stop = false;
  uint64_t k = from;
  for (; k < n; ++k) {
    if (slots[k].state.load(std::memory_order_acquire) != SLOT_COMPLETE) break;
    const ChunkOutput& o = slots[k].output;
    if (o.error) {  // the call fails; nothing more is worth copying
      stop = true;
      break;
    }
    const uint64_t m = o.ids.size();
    if (f.buffer.capacity() - f.written < m) {
      f.overflow = true;
      stop = true;
      break;
    }
    slots[k].offset = f.written;
    f.written += m;
    slots[k].state.store(SLOT_PLACED, std::memory_order_release);
  }
  f.next_chunk = k;
  if (k == n) stop = true;
  if (stop) f.stopped.store(true, std::memory_order_release);
  if (k != from || stop) {
    f.progress.fetch_add(1, std::memory_order_release);
    f.progress.notify_all();
  }
}

// Ends placing, for a call that fails (an encoder threw).
void stop_placing(InOrderFlush& f) {
  {
    std::lock_guard<std::mutex> held(f.lock);
    f.stopped.store(true, std::memory_order_release);
  }
  f.progress.fetch_add(1, std::memory_order_release);
  f.progress.notify_all();
}

// Copies the chunks of `mine` (encoded by the calling worker) that have their places, and
// drops them from the list.
void copy_placed(InOrderFlush& f, ChunkSlot* slots, std::vector<uint64_t>& mine, SpareIdBlocks& spares) {
  std::erase_if(mine, [&](uint64_t k) {
    if (slots[k].state.load(std::memory_order_acquire) != SLOT_PLACED) return false;
    IdBuffer& ids = slots[k].output.ids;
    if (!ids.empty()) std::memcpy(f.buffer.data() + slots[k].offset, ids.data(), ids.size() * sizeof(uint32_t));
    spares.put(std::move(ids));
    return true;
  });
}

// The tail of a worker's job: waits until each chunk it encoded has its place (the chunks
// before it are encoded) or placing has stopped, copying each as it gets one. A chunk that
// never gets a place is left to the caller.
void copy_mine_when_placed(InOrderFlush& f, ChunkSlot* slots, std::vector<uint64_t>& mine, SpareIdBlocks& spares) {
  while (!mine.empty()) {
    const uint32_t seen = f.progress.load(std::memory_order_acquire);
    const bool stopped = f.stopped.load(std::memory_order_acquire);
    copy_placed(f, slots, mine, spares);
    if (mine.empty() || stopped) return;
    f.progress.wait(seen, std::memory_order_acquire);
  }
}

void release_workers_after(const ChunkContext& ctx, uint64_t total) {
  if (total >= RELEASE_WORKERS_FROM_BYTES) ctx.target.release_pooled_workers();
}

}  // namespace

InputResult<BatchOutput> encode_chunks(const ChunkContext& ctx, const std::vector<ChunkDescriptor>& chunks,
                                       uint64_t total) {
  const size_t n = chunks.size();
  if (n == 0) return BatchOutput{};
  const uint64_t threads = pool_thread_count();
  const uint64_t bytes_per_thread = total / threads;

  if (n == 1) {
    ChunkOutput o = encode_on_pooled_worker(ctx, chunks[0], bytes_per_thread);
    release_workers_after(ctx, total);
    if (o.error) return std::move(*o.error);
    if (o.continuation && !o.counts.empty()) internal_error("continuation fragment before any document");
    fit_result_block(o.ids);
    return BatchOutput{std::move(o.ids), std::move(o.counts)};
  }

  std::unique_ptr<ChunkSlot[]> slots(new ChunkSlot[n]);
  IdRate rate;
  std::atomic<uint64_t> claim{0};
  std::atomic<uint64_t> first_error{~uint64_t{0}};
  std::atomic<bool> failed{false};
  // One block per worker is all the chunks in progress need.
  SpareIdBlocks spares(threads, total >= CARRY_SPARES_BELOW_BYTES);

  std::unique_ptr<InOrderFlush> flush;
  if (total > 0) {
    checked_mul(total, sizeof(uint32_t));
    auto f = std::make_unique<InOrderFlush>();
    try {
      reserve_id_block(f->buffer, total);
      flush = std::move(f);
    } catch (const std::bad_alloc&) {
      // Without the shared buffer the outputs are copied together at the end.
    }
  }

  const uint64_t jobs = std::min<uint64_t>(n, threads);
  auto worker_loop = [&](size_t) {
    std::vector<uint64_t> mine;  // chunks this worker encoded and has not copied yet
    try {
      for (;;) {
        if (failed.load(std::memory_order_relaxed)) return;
        const uint64_t k = claim.fetch_add(1, std::memory_order_seq_cst);
        if (k >= n) break;
        // A document before this chunk could not be read: the call fails anyway.
        if (k > first_error.load(std::memory_order_relaxed)) continue;
        const uint64_t bytes = chunk_bytes(chunks[k]);
        const uint64_t want = rate.reserve_for(bytes);
        ChunkOutput o = encode_on_pooled_worker(ctx, chunks[k], bytes_per_thread, spares.take(want), want);
        rate.add(bytes, o.ids.size());
        if (o.error) {
          uint64_t cur = first_error.load(std::memory_order_relaxed);
          while (k < cur && !first_error.compare_exchange_weak(cur, k, std::memory_order_relaxed)) {
          }
        }
        // Chunk k is this worker's alone (taken from the shared counter): no other writer.
        slots[k].id_count = o.ids.size();
        slots[k].output = std::move(o);
        slots[k].state.store(SLOT_COMPLETE, std::memory_order_release);
        if (flush) {
          mine.push_back(k);
          place_in_order(*flush, slots.get(), n);
          copy_placed(*flush, slots.get(), mine, spares);
        }
      }
      // Handing blocks back costs the kernel some work per block: the first worker to
      // stop does it, off the caller's path while others still encode.
      spares.close();
      if (flush) copy_mine_when_placed(*flush, slots.get(), mine, spares);
    } catch (...) {
      failed.store(true, std::memory_order_relaxed);
      if (flush) stop_placing(*flush);
      throw;
    }
  };
  pool_run_jobs(jobs, worker_loop, ctx.interrupt);
  pool_stay_awake(STAY_AWAKE_AFTER_CHUNKS);
  release_workers_after(ctx, total);

  const uint64_t err = first_error.load();
  if (err < n) return std::move(*slots[err].output.error);

  std::vector<ChunkOutput> outputs;
  outputs.reserve(n);
  uint64_t total_ids = 0;
  for (size_t k = 0; k < n; ++k) {
    if (slots[k].state.load(std::memory_order_acquire) == SLOT_INCOMPLETE)
      internal_error("every claimed chunk was encoded");
    total_ids = checked_add(total_ids, slots[k].id_count);
    outputs.push_back(std::move(slots[k].output));
  }
  slots.reset();

  BatchOutput result;
  result.counts = merge_chunk_counts(outputs);

  // Chunks [0, first) are already in the shared buffer; the rest are copied after them,
  // in place when everything fits, else into a new buffer of the exact size.
  const uint64_t first = flush ? flush->next_chunk : 0;
  const uint64_t written = flush ? flush->written : 0;
  IdBuffer ids;
  if (flush && !flush->overflow && total_ids <= flush->buffer.capacity()) {
    ids = std::move(flush->buffer);
  } else if (total_ids > 0) {
    reserve_id_block(ids, total_ids);
    if (written) std::memcpy(ids.data(), flush->buffer.data(), written * sizeof(uint32_t));
  }
  flush.reset();
  std::vector<uint64_t> offsets(n - first);
  uint64_t at = written;
  for (size_t k = first; k < n; ++k) {
    offsets[k - first] = at;
    at += outputs[k].ids.size();
  }
  if (at != total_ids) internal_error("chunk ids counted twice or lost");
  copy_outputs(outputs, first, offsets, ids.data(), spares);
  ids.set_size(total_ids);
  fit_result_block(ids);
  result.ids = std::move(ids);
  release_spares(std::move(outputs), spares);
  return result;
}

}  // namespace quorvel
