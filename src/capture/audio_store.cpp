// The Ogg Opus audio file of a recording, its deletion and the purge of old files.
#include "capture/audio_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include <fcntl.h>
#include <ogg/ogg.h>
#include <opus/opus.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/notes_store.h"
#include "util/log.h"

namespace quill::audio_store {

namespace fs = std::filesystem;

struct AudioWriter::Encoder {
  OpusEncoder* enc = nullptr;
  ~Encoder() {
    if (enc) opus_encoder_destroy(enc);
  }
};

// One logical Ogg stream over a file that only ever holds whole pages. Pages are written at
// the end of the last whole page; a page the disk takes only in part is cut off again and kept,
// with every page after it, to be written once there is room.
class OggStream {
 public:
  explicit OggStream(int fd) : fd_(fd) { ogg_stream_init(&os_, 1); }
  ~OggStream() {
    ogg_stream_clear(&os_);
    if (fd_ >= 0) ::close(fd_);
  }
  OggStream(const OggStream&) = delete;
  OggStream& operator=(const OggStream&) = delete;

  // Adds a packet; `flush` ends the page after it. False when pages wait for room.
  bool packet(const unsigned char* data, long bytes, std::int64_t granule, bool eos, bool flush) {
    ogg_packet p{};
    p.packet = const_cast<unsigned char*>(data);
    p.bytes = bytes;
    p.b_o_s = packetno_ == 0;
    p.e_o_s = eos;
    p.granulepos = granule;
    p.packetno = packetno_++;
    if (ogg_stream_packetin(&os_, &p) != 0) {
      error_ = "the Ogg stream refused a packet";
      return false;
    }
    // A page ends after a second of audio at the latest, however small its packets (silence
    // codes to a few bytes a packet): players buffer a whole page before they play it.
    if (granule - paged_granule_ >= MAX_PAGE_GRANULE) flush = true;
    ogg_page page;
    bool paged = false;
    while ((flush || eos) ? ogg_stream_flush(&os_, &page) != 0
                          : ogg_stream_pageout(&os_, &page) != 0) {
      if (ogg_page_granulepos(&page) >= 0) paged_granule_ = ogg_page_granulepos(&page);
      std::string bytes_of(reinterpret_cast<const char*>(page.header),
                           static_cast<std::size_t>(page.header_len));
      bytes_of.append(reinterpret_cast<const char*>(page.body),
                      static_cast<std::size_t>(page.body_len));
      waiting_bytes_ += bytes_of.size();
      waiting_.push_back(std::move(bytes_of));
      paged = true;
    }
    return paged ? write_waiting() : waiting_.empty();
  }

  // Writes the pages that wait, oldest first, each whole or not at all. False when some still
  // wait; error() tells why.
  bool write_waiting() {
    while (!waiting_.empty()) {
      const std::string& page = waiting_.front();
      std::size_t done = 0;
      while (done < page.size()) {
        ssize_t n =
            ::pwrite(fd_, page.data() + done, page.size() - done, static_cast<off_t>(end_ + done));
        if (n > 0) {
          done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          full_ = n < 0 && (errno == ENOSPC || errno == EDQUOT);
          error_ = n < 0 ? std::strerror(errno) : "the disk took nothing";
          cut_back();
          return false;
        }
      }
      end_ += page.size();
      waiting_bytes_ -= page.size();
      waiting_.pop_front();
    }
    return true;
  }

  std::size_t waiting_bytes() const { return waiting_bytes_; }
  const std::string& error() const { return error_; }
  // Whether the last write the disk refused was refused for want of room.
  bool full() const { return full_; }

  // Drops what waits and closes the file, cut at its last whole page. False when the cut
  // failed.
  bool close() {
    waiting_.clear();
    waiting_bytes_ = 0;
    bool ok = cut_back();
    if (fd_ >= 0 && ::close(fd_) != 0) ok = false;
    fd_ = -1;
    return ok;
  }

 private:
  // Cuts the file at the end of its last whole page (part of a page may have gone in).
  bool cut_back() {
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) <= end_) return true;
    while (::ftruncate(fd_, static_cast<off_t>(end_)) != 0)
      if (errno != EINTR) return false;
    return true;
  }

  // One second in granule positions (48 kHz samples, whatever the coded rate).
  static constexpr std::int64_t MAX_PAGE_GRANULE = 48'000;

  int fd_;
  ogg_stream_state os_{};
  std::int64_t packetno_ = 0;
  std::int64_t paged_granule_ = 0;  // the granule position at the end of the last page
  std::uint64_t end_ = 0;           // the file's length in whole pages
  std::deque<std::string> waiting_;
  std::size_t waiting_bytes_ = 0;
  std::string error_;
  bool full_ = false;
};

namespace {

spdlog::logger& alog() {
  static const auto logger = util::logger("audio_store");
  return *logger;
}

void put16(std::vector<unsigned char>& b, std::uint16_t v) {
  b.push_back(v & 0xff);
  b.push_back(v >> 8);
}
void put32(std::vector<unsigned char>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xff);
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

std::int16_t mix(std::int16_t a, std::int16_t b) {
  int s = int(a) + int(b);
  return static_cast<std::int16_t>(std::clamp(s, -32768, 32767));
}

std::expected<std::unique_ptr<AudioWriter>, std::string> AudioWriter::open(
    const fs::path& path, std::size_t max_waiting) {
  std::unique_ptr<AudioWriter> w(new AudioWriter());
  w->path_ = path;
  w->max_waiting_ = max_waiting;
  w->encoder_ = std::make_unique<Encoder>();
  int err = 0;
  w->encoder_->enc = opus_encoder_create(RATE, 1, OPUS_APPLICATION_VOIP, &err);
  if (err != OPUS_OK || !w->encoder_->enc) return std::unexpected(std::string(opus_strerror(err)));
  err = opus_encoder_ctl(w->encoder_->enc, OPUS_SET_BITRATE(BITRATE));
  if (err != OPUS_OK) return std::unexpected(std::string(opus_strerror(err)));
  opus_int32 la = 0;
  err = opus_encoder_ctl(w->encoder_->enc, OPUS_GET_LOOKAHEAD(&la));
  if (err != OPUS_OK) return std::unexpected(std::string(opus_strerror(err)));
  w->lookahead_ = la;
  // Never truncate: a name already taken is refused here and the caller picks the next.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_text());
  w->ogg_ = std::make_unique<OggStream>(fd);
  std::vector<unsigned char> head;
  for (char c : std::string_view("OpusHead")) head.push_back(static_cast<unsigned char>(c));
  head.push_back(1);
  head.push_back(1);
  put16(head, static_cast<std::uint16_t>(2 * la));
  put32(head, RATE);
  put16(head, 0);
  head.push_back(0);
  std::vector<unsigned char> tags;
  for (char c : std::string_view("OpusTags")) tags.push_back(static_cast<unsigned char>(c));
  put32(tags, 8);
  for (char c : std::string_view("larkwell")) tags.push_back(static_cast<unsigned char>(c));
  put32(tags, 0);
  if (!w->ogg_->packet(head.data(), long(head.size()), 0, false, true) ||
      !w->ogg_->packet(tags.data(), long(tags.size()), 0, false, true)) {
    // A file without its headers is no audio file: it goes (it was made here, just now).
    std::string why = w->ogg_->error();
    w->ogg_.reset();
    ::unlink(path.c_str());
    return std::unexpected(why);
  }
  return w;
}

AudioWriter::~AudioWriter() = default;

std::array<std::int16_t, FRAME> AudioWriter::take_frame() {
  std::array<std::int16_t, FRAME> frame{};
  for (int s = 0; s < 2; ++s) {
    auto& p = pending_[s];
    std::size_t& at = pending_at_[s];
    std::size_t n = std::min<std::size_t>(FRAME, p.size() - at);
    for (std::size_t i = 0; i < n; ++i) frame[i] = mix(frame[i], p[at + i]);
    at += n;
    if (at == p.size()) {
      p.clear();
      at = 0;
    } else if (at > 65536) {
      p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(at));
      at = 0;
    }
  }
  return frame;
}

void AudioWriter::push(int stream, std::span<const std::int16_t> samples) {
  if (finished_ || stream < 0 || stream > 1) return;
  if (ended_) {
    // The stream was ended while the disk was full: nothing more is encoded, and its last
    // pages still go in once there is room (tried once a second of audio).
    const std::uint64_t before = pushed_[stream];
    pushed_[stream] += samples.size();
    if (ogg_->waiting_bytes() > 0 && before / RATE != pushed_[stream] / RATE) ogg_->write_waiting();
    return;
  }
  const std::uint64_t n = samples.size();
  std::uint64_t skip = 0;
  if (written_ > pushed_[stream]) skip = std::min<std::uint64_t>(n, written_ - pushed_[stream]);
  pushed_[stream] += n;
  pending_[stream].insert(pending_[stream].end(),
                          samples.begin() + static_cast<std::ptrdiff_t>(skip), samples.end());
  for (;;) {
    const std::size_t g = pending_[0].size() - pending_at_[0];
    const std::size_t h = pending_[1].size() - pending_at_[1];
    const std::size_t lo = std::min(g, h), hi = std::max(g, h);
    if (lo < FRAME && !(hi >= FRAME && hi - lo > MAX_LEAD)) break;
    auto frame = take_frame();
    encode_frame(frame, false);
  }
}

void AudioWriter::encode_frame(std::span<const std::int16_t, FRAME> frame, bool last) {
  if (ended_) return;
  written_ += FRAME;
  std::uint64_t granule = written_;
  if (last) granule = std::max(pushed_[0], pushed_[1]) + static_cast<std::uint64_t>(lookahead_);
  // Pages that wait for room are kept up to a bound; past it the stream ends here, so the file
  // is a whole stream up to this point once its last pages are in.
  if (!last && ogg_->waiting_bytes() >= max_waiting_) {
    last = true;
    ended_ = true;
    alog().warn("audio: the disk stayed full, the audio file ends at {} s",
                written_ / static_cast<std::uint64_t>(RATE));
  }
  unsigned char out[4000];
  int bytes = opus_encode(encoder_->enc, frame.data(), int(FRAME), out, sizeof out);
  if (bytes < 0) {
    alog().warn("audio: encode failed: {}", opus_strerror(bytes));
    return;
  }
  if (ogg_->packet(out, bytes, static_cast<std::int64_t>(2 * granule), last, false)) {
    note_written();
  } else if (saving_) {
    saving_ = false;
    alog().warn("audio: not saved, the disk refused a page ({}); it is kept for later",
                ogg_->error());
  }
}

void AudioWriter::note_written() {
  if (saving_ || ended_) return;
  saving_ = true;
  alog().info("audio: saved again, the pages that waited are written");
}

AudioTail::AudioTail(std::unique_ptr<OggStream> ogg, fs::path path)
    : ogg_(std::move(ogg)), path_(std::move(path)) {}

AudioTail::~AudioTail() {
  if (!ogg_) return;
  alog().warn("audio: {} bytes of audio couldn't be written ({}); {} ends before them", bytes(),
              ogg_->error(), path_.string());
  if (!ogg_->close()) alog().warn("audio: couldn't cut the file back to its last whole page");
}

std::size_t AudioTail::bytes() const { return ogg_ ? ogg_->waiting_bytes() : 0; }

bool AudioTail::disk_full() const { return ogg_ && ogg_->full(); }

bool AudioTail::write() {
  if (!ogg_) return true;
  if (!ogg_->write_waiting()) return false;
  if (!ogg_->close()) alog().warn("audio: couldn't close {}", path_.string());
  ogg_.reset();
  alog().info("audio: the end of {} is written", path_.string());
  return true;
}

std::unique_ptr<AudioTail> AudioWriter::finish() {
  if (finished_) return nullptr;
  if (!ended_) {
    const std::uint64_t target =
        std::max(pushed_[0], pushed_[1]) + static_cast<std::uint64_t>(lookahead_);
    for (;;) {
      auto frame = take_frame();
      const bool last = written_ + FRAME >= target;
      encode_frame(frame, last);
      if (last || ended_) break;
    }
  } else if (ogg_->waiting_bytes() > 0) {
    ogg_->write_waiting();
  }
  finished_ = true;
  encoder_.reset();
  if (const auto left = ogg_->waiting_bytes(); left > 0) {
    alog().warn("audio: {} bytes at the end of {} wait for room on the disk ({})", left,
                path_.string(), ogg_->error());
    return std::unique_ptr<AudioTail>(new AudioTail(std::move(ogg_), path_));
  }
  if (!ogg_->close()) alog().warn("audio: couldn't close {}", path_.string());
  ogg_.reset();
  return nullptr;
}

bool AudioWriter::saving() const { return saving_ && !ended_; }

// ---------------------------------------------------------------------------------------------

fs::path first_free_name(const fs::path& folder, std::int64_t note_id) {
  for (std::int64_t n = 1;; ++n) {
    auto name = n == 1 ? std::to_string(note_id) + ".opus"
                       : std::to_string(note_id) + "-" + std::to_string(n) + ".opus";
    struct stat st {};
    auto path = folder / name;
    if (::lstat(path.c_str(), &st) != 0) return path;
  }
}

bool belongs_to(std::string_view name, std::int64_t note_id) {
  const auto id = std::to_string(note_id);
  if (name == id + ".opus") return true;
  const auto prefix = id + "-";
  return name.size() >= prefix.size() + 5 && name.starts_with(prefix) && name.ends_with(".opus");
}

std::expected<std::unique_ptr<AudioWriter>, std::string> AudioStore::start(
    std::int64_t note_id) const {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) return std::unexpected(ec.message());
  ::chmod(folder_.c_str(), 0700);
  for (int tries = 0;; ++tries) {
    auto path = first_free_name(folder_, note_id);
    auto w = AudioWriter::open(path);
    if (w || tries >= 16 || !fs::exists(fs::symlink_status(path, ec))) {
      if (!w) return std::unexpected(path.string() + ": " + w.error());
      return w;
    }
  }
}

std::expected<void, std::string> AudioStore::delete_note(store::NotesStore& notes,
                                                         std::int64_t note_id,
                                                         bool keep_todos) const {
  auto r = notes.delete_note(note_id, keep_todos);
  if (!r) return std::unexpected(r.error().text());
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  if (ec) return {};
  std::vector<fs::path> mine;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    if (belongs_to(name, note_id)) mine.push_back(it->path());
  }
  for (const auto& p : mine) {
    if (!fs::remove(p, ec) && ec) return std::unexpected(ec.message());
  }
  return {};
}

void purge(const fs::path& folder, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    auto age = now > mtime ? now - mtime : std::chrono::system_clock::duration::zero();
    if (age <= MAX_AGE) continue;
    std::error_code rm;
    if (!fs::remove(it->path(), rm) && rm)
      alog().warn("audio: could not delete {}: {}", it->path().string(), rm.message());
  }
}

void purge_hourly(std::weak_ptr<AudioStore> store, std::chrono::nanoseconds period,
                  util::Clock& clock) {
  for (;;) {
    clock.sleep_for(period);
    auto strong = store.lock();
    if (!strong) return;
    purge(strong->folder(), clock.wall_now());
  }
}

}  // namespace quill::audio_store
