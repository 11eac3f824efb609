// The audio push path: the recording clock, the stream feeds, the far-end keep file and the
// transcript emitter.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture/recording.h"
#include "engine/resample.h"
#include "shell/shell.h"
#include "util/perf.h"

namespace quill::notes {

// The caller holds the clock's mutex. During a pause the time is read as of the pause's start, so
// the result stands still. Started at 0 s with 2 s of earlier pauses, it gives 10,000 at 12 s.
std::int64_t RecordingClock::recorded_ms_locked() const {
  auto at = paused_at_ ? *paused_at_ : clock_->now();
  auto d = at - started_ - paused_total_;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // push casts this to unsigned, where a negative value would become an enormous position and call
  // for endless padding.
  return ms < 0 ? 0 : ms;
}

// Adds the pause that ends now to the total. A second call in a row changes nothing, as no pause
// is open.
void RecordingClock::resume_locked() {
  if (!paused_at_) return;
  paused_total_ += clock_->now() - *paused_at_;
  paused_at_.reset();
}

// Counts a pause still running too, so a recording stopped while paused doesn't get that stretch
// in its length.
std::chrono::nanoseconds RecordingClock::paused_time_locked() const {
  auto total = paused_total_;
  if (paused_at_) total += clock_->now() - *paused_at_;
  return total;
}

// Holds the clock's mutex throughout, so a pause taken under it falls wholly before or after a
// buffer. The echo, level and keep mutexes are taken inside it; keep that order. The result tells
// mirror_to_file which padding and drops to repeat in the audio file.
StreamFeed::Pushed StreamFeed::push(std::span<const std::int16_t> samples) {
  std::lock_guard clock_lock(clock->mutex);
  if (samples.empty() || clock->paused_locked() || muted->load()) return {};
  // The stream's place on the recorded clock. A stream more than a second behind is padded
  // with silence up to the clock; what it delivers later for that stretch (the backlog a
  // stalled server hands over when it wakes) is older than the padding and is dropped, oldest
  // first, so that the stream never runs ahead of the clock on its account.
  const std::uint64_t expected =
      static_cast<std::uint64_t>(clock->recorded_ms_locked()) * SAMPLES_PER_MS;
  // Silence noted elsewhere is only reported here, not queued or counted; the exchange hands it
  // out once.
  std::uint64_t silence = padded->exchange(0);
  // The buffer should end at the clock, so padding stops one buffer short of it. At 10 s (240,000
  // samples) with 168,000 pushed and 480 arriving, 71,520 zeros go in. Adding on the right, not
  // subtracting on the left, avoids unsigned wrap-around.
  if (expected > samples.size() + pushed->load() + SAMPLES_PER_S)
    silence += fill_silence(expected - samples.size());
  std::uint64_t dropped = 0;
  if (const std::uint64_t ahead = pushed->load() + samples.size(); ahead > expected) {
    // Never drops more than the padding not yet made up for, so a stream that was never padded may
    // run ahead. With 240,000 pushed, 3,600 arriving and the clock at 242,400, the oldest 1,200 go
    // and 2,400 stay.
    dropped = std::min<std::uint64_t>({ahead - expected, unclaimed->load(), samples.size()});
    unclaimed->fetch_sub(dropped);
    samples = samples.subspan(dropped);
  }
  // A wholly dropped buffer still counts as taken, so its silence reaches the file. Going on would
  // divide by zero in the level below.
  if (samples.empty()) return {true, silence, dropped};
  // Looks at the samples before echo cancelling; one non-zero sample is enough, and padding never
  // gets here.
  for (auto s : samples)
    if (s != 0) {
      sound->store(true);
      break;
    }
  Samples out(samples.begin(), samples.end());
  // Both sides share one canceller, hence its mutex: the far side feeds it the reference, the near
  // side is replaced by its output.
  if (echo && role != EchoRole::None) {
    std::lock_guard lock(echo->mutex);
    if (role == EchoRole::Far)
      echo->canceller.render(out);
    else
      out = echo->canceller.capture(out);
  }
  double sum = 0;
  for (auto s : out) {
    double v = s / 32768.0;
    sum += v * v;
  }
  float rms = static_cast<float>(std::sqrt(sum / static_cast<double>(out.size())));
  {
    std::lock_guard lock(level->mutex);
    // Keeps the peak until stream_level takes it. A NaN must be replaced outright, because
    // std::max with NaN first would return NaN for good.
    if (level->fresh)
      level->level = std::isnan(level->level) ? rms : std::max(level->level, rms);
    else
      level->level = rms;
    level->fresh = true;
  }
  pushed->fetch_add(samples.size());
  send(std::move(out));
  return {true, silence, dropped};
}

// Brings the stream up to position target in pieces of at most a second: 71,520 goes out as
// 24,000, 24,000 and 23,520.
std::uint64_t StreamFeed::fill_silence(std::uint64_t target) {
  const std::uint64_t have = pushed->load();
  if (have >= target) return 0;
  const std::uint64_t missing = target - have;
  for (std::uint64_t left = missing; left > 0;) {
    std::uint64_t piece = std::min<std::uint64_t>(left, SAMPLES_PER_S);
    send(Samples(piece, 0));
    left -= piece;
  }
  pushed->fetch_add(missing);
  // The credit against which push later drops late audio.
  unclaimed->fetch_add(missing);
  return missing;
}

void StreamFeed::send(Samples samples) {
  if (keep) {
    std::lock_guard lock(keep->mutex);
    if (keep->writer) {
      // Padding comes through here too, so the keep file stays in step with the queue. A failed
      // write ends only the keep file; transcription goes on.
      auto r = keep->writer->append(samples);
      if (!r) {
        nlog().warn("notes: could not keep Them audio for speaker separation: {}", r.error());
        (void)keep->writer->close();
        keep->writer.reset();
      }
    }
  }
  // Counted before the hand-over, so the receiver can't take samples that backlog doesn't hold
  // yet.
  backlog->fetch_add(samples.size());
  queue.send(std::move(samples));
}

void deliver_system_audio(StreamFeed& feed, const audio_store::SlotHandle& slot,
                          std::vector<std::uint8_t> bytes) {
  // Bytes are little-endian pairs; an odd last byte is ignored.
  Samples samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i]) |
                                           (static_cast<std::uint16_t>(bytes[2 * i + 1]) << 8));
  mirror_to_file(slot, 1, feed.push(samples), samples);
}

// Repeats push's edits on the samples as captured, before echo cancelling: silence first, then the
// buffer without its dropped start. Any other order would shift the file against the clock.
void mirror_to_file(const audio_store::SlotHandle& slot, int stream, StreamFeed::Pushed pushed,
                    std::span<const std::int16_t> samples) {
  if (!pushed.taken || !slot) return;
  std::lock_guard lock(slot->mutex);
  if (!slot->writer) return;
  if (pushed.silence > 0) {
    Samples zeros(std::min<std::uint64_t>(pushed.silence, SAMPLES_PER_S), 0);
    for (std::uint64_t left = pushed.silence; left > 0;) {
      std::uint64_t piece = std::min<std::uint64_t>(left, zeros.size());
      slot->writer->push(stream, std::span(zeros).first(piece));
      left -= piece;
    }
  }
  slot->writer->push(stream,
                     samples.subspan(std::min<std::size_t>(pushed.dropped, samples.size())));
}

// Taking the peak clears fresh, so the next push starts a new one; until then the same value is
// returned.
float stream_level(StreamFeed& feed) {
  if (feed.clock->paused()) return 0.0f;
  std::lock_guard lock(feed.level->mutex);
  if (feed.level->fresh) {
    feed.level->fresh = false;
    feed.level->last = feed.level->level;
    return feed.level->level;
  }
  return feed.level->last;
}

// ---------------------------------------------------------------------------------------------

std::expected<KeepWriter, std::string> KeepWriter::open(const std::filesystem::path& folder,
                                                        std::int64_t note_id,
                                                        std::int64_t started_at) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  ::chmod(folder.c_str(), 0700);
  KeepWriter w;
  w.path_ = folder / (std::to_string(note_id) + "-" + std::to_string(started_at) + ".pcm");
  // The same note and start time overwrite the earlier file. A symbolic link in its place is
  // refused, and only the owner may read it.
  int fd = ::open(w.path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  w.file_ = ::fdopen(fd, "wb");
  if (!w.file_) {
    ::close(fd);
    return std::unexpected(std::string(std::strerror(errno)));
  }
  // With this buffer a full disk may show only at a later append or at close.
  std::setvbuf(w.file_, nullptr, _IOFBF, 8192);
  return w;
}

// The source is left without a file, so its destructor can't close the one handed over.
KeepWriter::KeepWriter(KeepWriter&& o) noexcept
    : file_(std::exchange(o.file_, nullptr)),
      path_(std::move(o.path_)),
      pending_(std::move(o.pending_)) {}
KeepWriter& KeepWriter::operator=(KeepWriter&& o) noexcept {
  // Without this check, self-assignment would close the file it is meant to keep.
  if (this != &o) {
    (void)close();
    file_ = std::exchange(o.file_, nullptr);
    path_ = std::move(o.path_);
    pending_ = std::move(o.pending_);
  }
  return *this;
}
KeepWriter::~KeepWriter() { (void)close(); }

// Three samples at 24 kHz make two at 16 kHz, so only whole threes are converted and the rest
// waits in pending_. Three appends of 1,000 leave 1, 2 and 0 waiting and write 2,000 samples.
std::expected<void, std::string> KeepWriter::append(std::span<const std::int16_t> samples) {
  if (!file_) return std::unexpected(std::string("the keep file is closed"));
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  const std::size_t whole = pending_.size() / 3 * 3;
  if (whole == 0) return {};
  auto resampled = engine::resample_24k_to_16k(std::span(pending_).first(whole));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(resampled.size() * 2);
  for (float v : resampled) {
    // A value of 1.0 scales to 32,768, one more than a 16-bit sample holds.
    float scaled = std::clamp(v * 32768.0f, -32768.0f, 32767.0f);
    auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled));
    bytes.push_back(static_cast<std::uint8_t>(s & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(s >> 8));
  }
  // Removed before the write, so samples of a failed write aren't tried again.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
    return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

// Up to two samples still pending are not written. The file is forgotten even when closing fails,
// so a second call does nothing and succeeds; the destructor ignores the error.
std::expected<void, std::string> KeepWriter::close() {
  if (!file_) return {};
  int r = std::fclose(file_);
  file_ = nullptr;
  if (r != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

// ---------------------------------------------------------------------------------------------

void TranscriptEmitter::operator()(const TranscriptEvent& e) const {
  // Keeps exceptions from reaching the code that reports the event.
  try {
    switch (e.kind) {
      case TranscriptEvent::Kind::Partial:
        if (app_)
          app_->emit("transcript_partial", util::Json{{"note_id", e.note_id},
                                                      {"stream", e.stream},
                                                      {"start_ms", e.start_ms},
                                                      {"text", e.text}});
        break;
      case TranscriptEvent::Kind::SavedLine: {
        perf::emit(
            "notes_line",
            {{"them", std::uint64_t{e.stream == "system" ? 1u : 0u}},
             {"t_ms", perf::Duration(std::chrono::steady_clock::now() - perf::launch_instant())}});
        if (app_)
          app_->emit("transcript_segment", util::Json{{"id", e.id},
                                                      {"note_id", e.note_id},
                                                      {"stream", e.stream},
                                                      {"start_ms", e.start_ms},
                                                      {"end_ms", e.end_ms},
                                                      {"text", e.text},
                                                      {"confidence", e.confidence}});
        // Saved lines go to cleanup even without an app; partial text never does.
        cleanup_.send(
            cleanup::Line{e.id, e.note_id, e.stream, e.start_ms, e.end_ms, e.text, e.confidence});
        break;
      }
      case TranscriptEvent::Kind::NoteUpdated:
        perf::note_updated(e.note_id);
        if (app_) app_->emit("note_updated", util::Json(e.note_id));
        break;
    }
  } catch (...) {
    // An event the interface can't take is simply not seen.
  }
}

// A sink replaces the default recorder, and only the sink learns the engine.
void record_metric(const metrics::Sink& sink, engine::Engine engine, const metrics::Metric& m) {
  if (sink)
    sink(engine, m);
  else
    metrics::record(m);
}

}  // namespace quill::notes
