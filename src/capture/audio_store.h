// The recorded audio of meetings: one Ogg Opus file per recording (24 kHz mono, the microphone
// and the other side mixed), the writer that mixes and encodes while the recording runs, the
// deletion of a meeting's files and the purge of old ones.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "util/clock.h"

namespace quill::store {
class NotesStore;
}

namespace quill::audio_store {

inline constexpr int RATE = 24000;
inline constexpr std::size_t FRAME = 480;       // 20 ms
inline constexpr std::size_t MAX_LEAD = 48000;  // 2 s: one stream may run ahead this far
inline constexpr std::int32_t BITRATE = 24000;
inline constexpr std::chrono::seconds MAX_AGE{604800};  // 7 days
// Encoded audio held while the disk takes none (about 20 minutes at BITRATE).
inline constexpr std::size_t MAX_WAITING = 4u << 20;

class OggStream;  // audio_store.cpp

// The last pages of a finished recording's file that the disk had no room for, the one that ends
// the stream among them, with the file still open. Dropped while pages wait, the file ends at its
// last whole page (which decodes, without the end-of-stream mark).
class AudioTail {
 public:
  ~AudioTail();
  AudioTail(const AudioTail&) = delete;
  AudioTail& operator=(const AudioTail&) = delete;
  // Writes what waits, in order; true once all of it is in and the file is closed.
  bool write();
  // The bytes that wait.
  std::size_t bytes() const;
  // Whether the disk refused them for want of room.
  bool disk_full() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  friend class AudioWriter;
  AudioTail(std::unique_ptr<OggStream> ogg, std::filesystem::path path);
  std::unique_ptr<OggStream> ogg_;
  std::filesystem::path path_;
};

// Mixes the two streams of one recording and encodes them as it goes. Used under its slot's
// lock only. The file only ever holds whole Ogg pages: when the disk is full, pages wait in
// memory and go in, in order, once there is room; if the disk stays full past MAX_WAITING, the
// stream ends there (its last page marks the end) and later audio is not encoded.
class AudioWriter {
 public:
  // Creates the encoder and the file `path` (exclusively: an existing file is never
  // truncated), and writes the two header pages; a file whose headers don't go in is removed.
  // At most `max_waiting` bytes of pages wait for room on the disk.
  static std::expected<std::unique_ptr<AudioWriter>, std::string> open(
      const std::filesystem::path& path, std::size_t max_waiting = MAX_WAITING);
  ~AudioWriter();
  AudioWriter(const AudioWriter&) = delete;
  AudioWriter& operator=(const AudioWriter&) = delete;

  // Samples of stream 0 (microphone) or 1 (system).
  void push(int stream, std::span<const std::int16_t> samples);
  // Encodes what is left, ends the stream and closes the file. Pages still waiting for room are
  // tried once more; what the disk still refuses comes back as the tail, to be written once there
  // is room (none when the file is complete).
  std::unique_ptr<AudioTail> finish();
  // False while encoded audio waits for room on the disk, and once the stream ended early.
  bool saving() const;

  int lookahead() const { return lookahead_; }
  std::uint64_t written() const { return written_; }
  std::uint64_t pushed(int stream) const { return pushed_[stream]; }
  const std::filesystem::path& path() const { return path_; }

 private:
  AudioWriter() = default;
  std::array<std::int16_t, FRAME> take_frame();
  void encode_frame(std::span<const std::int16_t, FRAME> frame, bool last);
  void note_written();

  struct Encoder;
  std::unique_ptr<Encoder> encoder_;
  std::unique_ptr<OggStream> ogg_;
  std::filesystem::path path_;
  std::array<std::vector<std::int16_t>, 2> pending_;
  std::array<std::size_t, 2> pending_at_{0, 0};  // consumed prefix of each pending list
  std::array<std::uint64_t, 2> pushed_{0, 0};
  std::uint64_t written_ = 0;
  int lookahead_ = 0;
  bool finished_ = false;
  std::size_t max_waiting_ = MAX_WAITING;
  bool saving_ = true;
  bool ended_ = false;  // ended early while the disk was full
};

// A recording's writer behind its mutex; the controller, the system-audio relay and the stop
// path reach the writer only through it.
struct WriterSlot {
  std::mutex mutex;
  std::unique_ptr<AudioWriter> writer;
};
using SlotHandle = std::shared_ptr<WriterSlot>;

// 16-bit addition clamped to the sample range.
std::int16_t mix(std::int16_t a, std::int16_t b);

// "{id}.opus", then "{id}-2.opus", "{id}-3.opus", ...: the first name not taken in `folder`.
std::filesystem::path first_free_name(const std::filesystem::path& folder, std::int64_t note_id);

// Whether `file_name` is one of the note's audio files.
bool belongs_to(std::string_view file_name, std::int64_t note_id);

// The folder of recorded audio and the keep-audio switch.
class AudioStore {
 public:
  AudioStore(std::filesystem::path folder, bool keep_audio)
      : folder_(std::move(folder)), keep_(keep_audio) {}
  const std::filesystem::path& folder() const { return folder_; }
  bool keep_audio() const { return keep_.load(); }
  void set_keep_audio(bool keep) { keep_.store(keep); }

  // Starts a recording's file: the folder (private) and the first free name, opened
  // exclusively. Retries the next name when another file appears in between.
  std::expected<std::unique_ptr<AudioWriter>, std::string> start(std::int64_t note_id) const;

  // Deletes the meeting (the caller holds the store's lock), then its audio files. Returns the
  // store's or the first failed removal's text.
  std::expected<void, std::string> delete_note(store::NotesStore& notes, std::int64_t note_id,
                                               bool keep_todos) const;

 private:
  std::filesystem::path folder_;
  std::atomic<bool> keep_;
};

// Removes every file in `folder` last modified more than 7 days before `now`.
void purge(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

// Body of the purge thread: every `period` by `clock`, purge the store's folder; ends once the
// store is gone.
void purge_hourly(std::weak_ptr<AudioStore> store, std::chrono::nanoseconds period,
                  util::Clock& clock = util::system_clock());

}  // namespace quill::audio_store
