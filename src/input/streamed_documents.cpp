/*
 * Pulls decompressed bytes from a borrowed reader and hands out documents in one of three ways,
 * chosen once in the constructor from the format. The views given out point into document_ or
 * buffer_, which later calls overwrite. A read error or a bad line ends the documents and is kept
 * until failure() turns it into the error to report. That call may still read from the reader,
 * which must therefore outlive it.
 */
#include "input/streamed_documents.hpp"

#include <algorithm>

#include "input/input.hpp"
#include "input/jsonl.hpp"
#include "util/utf8.hpp"

namespace quorvel {

namespace {

std::string_view separator_of(const FileFormat& format) {
  if (const auto* t = std::get_if<TextFormat>(&format); t && t->separator) return *t->separator;
  return {};
}

}  // namespace

StreamedDocuments::StreamedDocuments(DecompressingReader& reader, const FileFormat& format)
    : reader_(reader), finder_(separator_of(format)) {
  if (const auto* j = std::get_if<JsonlFormat>(&format)) {
    mode_ = Mode::Lines;
    field_ = j->field;
  } else {
    // Text with no separator, or an empty one, is taken as a single document.
    mode_ = finder_.size() > 0 ? Mode::Separator : Mode::Whole;
  }
  buffer_.reserve(4096);
}

bool StreamedDocuments::next(std::string_view& doc) {
  if (done_) return false;
  switch (mode_) {
    case Mode::Lines: return next_line_document(doc);
    case Mode::Separator: return next_piece(doc);
    case Mode::Whole: {
      // Set before reading, so the stream is given at most once; bytes gathered before a read
      // error are not handed out.
      done_ = true;
      uint8_t chunk[DecompressingReader::BUFFER_SIZE];
      for (;;) {
        auto got = reader_.read(chunk, sizeof chunk);
        if (!got.ok()) {
          read_error_ = std::move(got.error());
          return false;
        }
        if (got.value() == 0) break;
        document_.append(reinterpret_cast<const char*>(chunk), got.value());
      }
      if (document_.empty()) return false;
      doc = document_;
      return true;
    }
  }
  return false;
}

bool StreamedDocuments::next_line_document(std::string_view& doc) {
  for (;;) {
    buffer_.clear();
    auto got = reader_.read_until('\n', buffer_);
    if (!got.ok() || got.value() == 0) {
      if (!got.ok()) read_error_ = std::move(got.error());
      done_ = true;
      return false;
    }
    ++line_;
    // failure() compares this count with settled() to tell whether a bad line's bytes are final.
    read_ += got.value();
    // The same line rule as a file read whole: blank lines are skipped, any other line
    // that gives no document ends the documents.
    JsonlDocuments line(buffer_, field_);
    std::string_view value;
    const JsonlDocuments::Step step = line.next(value);
    if (step == JsonlDocuments::Step::End) continue;
    if (step == JsonlDocuments::Step::Error) {
      line_reason_ = line.reason();
      done_ = true;
      return false;
    }
    document_.assign(value);
    doc = document_;
    return true;
  }
}

bool StreamedDocuments::next_piece(std::string_view& doc) {
  const size_t m = finder_.size();
  for (;;) {
    const size_t at = finder_.find(buffer_, std::max(head_, searched_to_));
    if (at != std::string_view::npos) {
      const size_t start = head_;
      // Both skip the whole separator, so occurrences do not overlap.
      head_ = searched_to_ = at + m;
      if (at > start) {
        doc = std::string_view(buffer_).substr(start, at - start);
        return true;
      }
      continue;
    }
    // An occurrence may still start in the last m - 1 bytes and end in the next read.
    searched_to_ = std::max(head_, buffer_.size() >= m - 1 ? buffer_.size() - (m - 1) : 0);
    // Drop what was handed out before growing the buffer (no earlier view is in use now).
    buffer_.erase(0, head_);
    // Rebased onto the shortened buffer: with m = 3, head_ = 4 and 10 bytes held, searched_to_ was
    // 8 and becomes 4 of the 6 bytes left, so the last two are searched again with the next read.
    searched_to_ -= head_;
    head_ = 0;
    const size_t old = buffer_.size();
    buffer_.resize(old + DecompressingReader::BUFFER_SIZE);
    auto got = reader_.read(reinterpret_cast<uint8_t*>(buffer_.data() + old), DecompressingReader::BUFFER_SIZE);
    if (!got.ok()) {
      read_error_ = std::move(got.error());
      done_ = true;
      buffer_.clear();
      return false;
    }
    buffer_.resize(old + got.value());
    if (got.value() == 0) {
      // What follows the last separator is the final document; a stream that ends in a separator
      // has none left.
      done_ = true;
      if (buffer_.empty()) return false;
      doc = buffer_;
      return true;
    }
  }
}

std::optional<InputError> StreamedDocuments::failure(std::string_view path) {
  // The bytes read here are thrown away. If a bad line ends after 100 bytes and only 60 are
  // settled, a fault in the next read replaces the line's error; once 100 are settled, the line's
  // error stands.
  if (!read_error_ && !line_reason_.empty()) {
    uint8_t sink[DecompressingReader::BUFFER_SIZE];
    while (reader_.settled() < read_) {
      const uint64_t fault_at = reader_.settled();
      auto got = reader_.read(sink, sizeof sink);
      if (!got.ok()) {
        if (fault_at < read_) read_error_ = std::move(got.error());
        break;
      }
      if (got.value() == 0) break;
    }
  }
  // Tested first because the loop above can set read_error_ while line_reason_ is still filled.
  if (read_error_) return file_os_error(path, *read_error_);
  if (!line_reason_.empty())
    return InputError{InputError::Kind::ValueError, jsonl_error_message(utf8_lossy(path), line_, line_reason_)};
  return std::nullopt;
}

}  // namespace quorvel
