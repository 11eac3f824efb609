// The process's connection to the sound server. One threaded main loop for the whole process;
// the connection (context) on it is made again when the server went away. Callbacks run on the
// loop's thread with the loop's lock held, so anything done under that lock is ordered with
// them: a stream whose callbacks were cleared under the lock never calls back again.
#include "platform/native/linux/pulse_backend.h"

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include <pulse/pulseaudio.h>

#include "util/log.h"

namespace quill::native::pulse {
namespace {

struct Loop {
  pa_threaded_mainloop* ml = nullptr;  // never freed
  pa_context* ctx = nullptr;           // under the loop's lock
  std::atomic<int> ctx_state{PA_CONTEXT_UNCONNECTED};
  std::mutex connect_mutex;
  std::mutex wait_mutex;
  std::condition_variable_any cv;
  std::atomic<util::Clock*> clock{nullptr};
  // Running monitor captures by id (under the loop's lock).
  std::map<std::uint64_t, std::weak_ptr<MonitorCapture::State>> captures;
  std::uint64_t next_capture = 1;
  // The cue playing now (under the loop's lock), with the samples it still has to write.
  pa_stream* cue = nullptr;
  std::shared_ptr<const std::vector<float>> cue_samples;
  // Told of added and removed sources and changed defaults (under the loop's lock).
  std::vector<std::function<void()>> source_listeners;
  // Told of any change to the recording streams, of a new connection and of a lost one (under
  // the loop's lock).
  std::vector<std::function<void()>> stream_listeners;
};

Loop& loop() {
  static Loop* l = new Loop;  // lives as long as the loop thread
  return *l;
}

// Holds the loop's lock unless the caller is the loop's own thread (a callback).
class Locked {
 public:
  Locked() : own_(loop().ml && !pa_threaded_mainloop_in_thread(loop().ml)) {
    if (own_) pa_threaded_mainloop_lock(loop().ml);
  }
  ~Locked() {
    if (own_) pa_threaded_mainloop_unlock(loop().ml);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  bool own_;
};

template <class F>
void signal_waiters(F&& change) {
  auto& l = loop();
  {
    std::lock_guard g(l.wait_mutex);
    change();
  }
  l.cv.notify_all();
}

template <class Pred>
bool wait_until(Deadline deadline, Pred pred) {
  auto& l = loop();
  std::unique_lock lock(l.wait_mutex);
  return clock().wait_until(lock, l.cv, deadline, pred);
}

bool context_dead() {
  int s = loop().ctx_state.load();
  return s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
}

std::string context_error() {
  auto& l = loop();
  return l.ctx ? pa_strerror(pa_context_errno(l.ctx)) : "not connected";
}

// A stream given up while the server was still creating it can only be disconnected once it
// exists there; until then this callback holds the last reference.
void abandoned_state_cb(pa_stream* s, void*) {
  auto st = pa_stream_get_state(s);
  if (st == PA_STREAM_CREATING || st == PA_STREAM_UNCONNECTED) return;
  pa_stream_set_state_callback(s, nullptr, nullptr);
  if (st == PA_STREAM_READY) pa_stream_disconnect(s);
  pa_stream_unref(s);
}

// Disconnects and lets go of a stream the caller no longer wants, with the loop's lock held.
// The server refuses to disconnect a stream it is still creating, so such a stream is handed
// to abandoned_state_cb, which disconnects it once it exists: otherwise it would go on
// recording (or playing) on the server until the connection closes.
void release_stream_locked(pa_stream* s) {
  if (pa_stream_get_state(s) == PA_STREAM_CREATING) {
    pa_stream_set_state_callback(s, abandoned_state_cb, nullptr);
    return;
  }
  pa_stream_set_state_callback(s, nullptr, nullptr);
  if (pa_stream_get_state(s) == PA_STREAM_READY) pa_stream_disconnect(s);
  pa_stream_unref(s);
}

void stop_cue_locked() {
  auto& l = loop();
  if (!l.cue) return;
  pa_stream* s = std::exchange(l.cue, nullptr);
  l.cue_samples.reset();
  release_stream_locked(s);
}

void drop_context_locked() {
  auto& l = loop();
  if (!l.ctx) return;
  stop_cue_locked();
  pa_context_set_state_callback(l.ctx, nullptr, nullptr);
  pa_context_set_subscribe_callback(l.ctx, nullptr, nullptr);
  pa_context_disconnect(l.ctx);
  pa_context_unref(l.ctx);
  l.ctx = nullptr;
  l.ctx_state = PA_CONTEXT_UNCONNECTED;
}

void context_state_cb(pa_context* c, void*) {
  auto& l = loop();
  if (c != l.ctx) return;
  const auto state = pa_context_get_state(c);
  signal_waiters([&] { l.ctx_state = state; });
  // A lost connection hears of no more streams: whoever relied on the news must look again.
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)
    for (auto& fn : l.stream_listeners) fn();
}

void on_server_changed(pa_context* c);

void subscribe_cb(pa_context* c, pa_subscription_event_type_t t, std::uint32_t, void*) {
  const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) on_server_changed(c);
  // A source's own changes (volume, running state) leave the list as it is.
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
      (facility == PA_SUBSCRIPTION_EVENT_SOURCE && type != PA_SUBSCRIPTION_EVENT_CHANGE))
    for (auto& fn : loop().source_listeners) fn();
  if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT)
    for (auto& fn : loop().stream_listeners) fn();
}

// A query in flight: filled by the loop's callbacks under the wait mutex.
template <class R>
struct Op {
  bool done = false;
  bool ok = false;
  R result{};
};

// Why an operation gave no result: it couldn't be sent (`text` says why), the server refused it,
// the connection was lost, or no answer came in time.
struct Unanswered {
  enum class Kind { not_sent, refused, gone, late } kind;
  std::string text;
};

// Sends an operation with `issue` (under the loop's lock: it gives the operation, or why it
// can't be sent) and waits for its answer until `deadline`. An operation still running then is
// cancelled, so its callback never runs afterwards.
template <class R, class Issue>
std::expected<R, Unanswered> ask(Deadline deadline, Issue issue) {
  Op<R> op;
  pa_operation* o = nullptr;
  {
    Locked lk;
    std::expected<pa_operation*, std::string> sent = issue(&op);
    if (!sent) return std::unexpected(Unanswered{Unanswered::Kind::not_sent, sent.error()});
    o = *sent;
  }
  bool finished = wait_until(deadline, [&] { return op.done || context_dead(); });
  {
    Locked lk;
    if (pa_operation_get_state(o) == PA_OPERATION_RUNNING) pa_operation_cancel(o);
    pa_operation_unref(o);
  }
  std::lock_guard g(loop().wait_mutex);
  if (op.done && op.ok) return std::move(op.result);
  using Kind = Unanswered::Kind;
  return std::unexpected(Unanswered{op.done    ? Kind::refused
                                    : finished ? Kind::gone
                                               : Kind::late,
                                    ""});
}

// A query of the server (`issue` sends it on the connection), made once there is a connection.
template <class R, class Issue>
std::expected<R, std::string> query(Deadline deadline, Issue issue) {
  if (auto c = connect(deadline); !c) return std::unexpected(c.error());
  auto r = ask<R>(deadline, [&](Op<R>* op) -> std::expected<pa_operation*, std::string> {
    auto& l = loop();
    if (!l.ctx) return std::unexpected(std::string("not connected"));
    if (pa_operation* o = issue(l.ctx, op)) return o;
    return std::unexpected(context_error());
  });
  if (r) return std::move(*r);
  switch (r.error().kind) {
    case Unanswered::Kind::not_sent:
      return std::unexpected(r.error().text);
    case Unanswered::Kind::refused:
      return std::unexpected(std::string("the sound server refused the request"));
    case Unanswered::Kind::gone:
      return std::unexpected(std::string("the sound server went away"));
    case Unanswered::Kind::late:
      break;
  }
  return std::unexpected(std::string("the sound server didn't answer in time"));
}

// The answer of an operation that only succeeds or fails, on a context or a stream.
template <class On>
void answered_cb(On*, int success, void* u) {
  auto* op = static_cast<Op<bool>*>(u);
  signal_waiters([&] {
    op->ok = success != 0;
    op->result = op->ok;
    op->done = true;
  });
}

// One entry after another of a list the server sends (`Read` keeps what it makes of each),
// until the end of the list.
template <class Item, class Info, std::optional<Item> (*Read)(const Info&)>
void list_cb(pa_context*, const Info* i, int eol, void* u) {
  auto* op = static_cast<Op<std::vector<Item>>*>(u);
  signal_waiters([&] {
    if (eol != 0) {
      op->ok = eol > 0;
      op->done = true;
      return;
    }
    if (!i) return;
    if (auto item = Read(*i)) op->result.push_back(std::move(*item));
  });
}

// Asks for a whole list with `list` (a pa_context_get_*_info_list function).
template <class Item, class Info, std::optional<Item> (*Read)(const Info&), class List>
std::expected<std::vector<Item>, std::string> list_query(Deadline deadline, List list) {
  using Items = std::vector<Item>;
  return query<Items>(deadline, [&](pa_context* c, Op<Items>* op) {
    return list(c, list_cb<Item, Info, Read>, op);
  });
}

std::string prop(const pa_proplist* p, const char* key) {
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  return v ? v : "";
}

// The process id an application gave its stream (application.process.id): none when it gave
// none, or when what it gave is no process id, which the log says (once for each such text in
// a row, as the lists are asked for again and again).
std::optional<pid_t> process_id(const pa_proplist* p) {
  const std::string text = prop(p, PA_PROP_APPLICATION_PROCESS_ID);
  if (text.empty()) return std::nullopt;
  pid_t pid = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, pid);
  if (ec == std::errc() && at == end && pid > 0) return pid;
  static std::string last_unread;  // the loop's thread only
  if (text != last_unread)
    util::logger("platform::native")
        ->warn("sound: a stream's {} is not a process id: \"{}\"", PA_PROP_APPLICATION_PROCESS_ID,
               text);
  last_unread = text;
  return std::nullopt;
}

// ---- streams -------------------------------------------------------------------------------

}  // namespace

struct RecordStream::Impl {
  pa_stream* s = nullptr;
  Deliver deliver;
  Failed failed;
  std::atomic<int> state{PA_STREAM_UNCONNECTED};
  bool ready_seen = false;  // loop thread only
  bool closed = false;      // under the loop's lock
  std::uint32_t channels = 1;
  double rate = 0;
};

namespace {

void stream_state_cb(pa_stream* s, void* u) {
  auto* im = static_cast<RecordStream::Impl*>(u);
  auto st = pa_stream_get_state(s);
  signal_waiters([&] { im->state = st; });
  if (st == PA_STREAM_READY) im->ready_seen = true;
  if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && im->ready_seen && !im->closed) {
    im->ready_seen = false;  // report once
    if (im->failed) im->failed(pa_strerror(pa_context_errno(pa_stream_get_context(s))));
  }
}

void stream_read_cb(pa_stream* s, std::size_t, void* u) {
  auto* im = static_cast<RecordStream::Impl*>(u);
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
    if (data && !im->closed && im->deliver) {
      auto frames = static_cast<std::uint32_t>(bytes / (4u * im->channels));
      if (frames > 0) im->deliver(static_cast<const float*>(data), frames, im->channels, im->rate);
    }
    pa_stream_drop(s);  // a hole (no data) is dropped too
  }
}

void close_locked(RecordStream::Impl& im) {
  if (!im.s) return;
  im.closed = true;
  pa_stream_set_read_callback(im.s, nullptr, nullptr);
  release_stream_locked(std::exchange(im.s, nullptr));
}

void close_stream(RecordStream::Impl& im) {
  Locked lk;
  close_locked(im);
}

// Creates and connects a stream; runs with the loop's lock held and doesn't wait.
std::expected<std::unique_ptr<RecordStream::Impl>, std::string> create_locked(
    const std::string& source, std::uint32_t rate, std::uint8_t channels, bool corked,
    const std::string& name, Deliver deliver, Failed failed) {
  auto& l = loop();
  if (!l.ctx) return std::unexpected(std::string("not connected"));
  pa_sample_spec format{PA_SAMPLE_FLOAT32LE, rate, channels};
  if (!pa_sample_spec_valid(&format)) return std::unexpected(std::string("unsupported format"));
  auto im = std::make_unique<RecordStream::Impl>();
  im->deliver = std::move(deliver);
  im->failed = std::move(failed);
  im->channels = channels;
  im->rate = rate;
  // Only a name: no media role or filter wish that would put a voice filter in the path.
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_NAME, name.c_str());
  im->s = pa_stream_new_with_proplist(l.ctx, name.c_str(), &format, nullptr, props);
  pa_proplist_free(props);
  if (!im->s) return std::unexpected(context_error());
  pa_stream_set_state_callback(im->s, stream_state_cb, im.get());
  pa_stream_set_read_callback(im->s, stream_read_cb, im.get());
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20 * 1000, &format));
  // DONT_MOVE: when the device goes away the stream fails (and is reopened or follows the
  // default output) instead of being moved by the server to some other source.
  int flags =
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | (corked ? PA_STREAM_START_CORKED : 0);
  if (pa_stream_connect_record(im->s, source.c_str(), &attr,
                               static_cast<pa_stream_flags_t>(flags)) < 0) {
    std::string text = context_error();
    close_locked(*im);
    return std::unexpected(text);
  }
  return im;
}

// Waits until the stream is ready; closes it otherwise.
std::expected<void, std::string> await_ready(RecordStream::Impl& im, Deadline deadline) {
  bool settled = wait_until(deadline, [&] {
    int st = im.state.load();
    return st == PA_STREAM_READY || st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED;
  });
  {
    Locked lk;
    if (im.state.load() == PA_STREAM_READY) return {};
    std::string text = settled && im.s ? pa_strerror(pa_context_errno(pa_stream_get_context(im.s)))
                                       : "the stream didn't start in time";
    close_locked(im);
    return std::unexpected(text);
  }
}

}  // namespace

void set_clock(util::Clock* c) { loop().clock = c; }

util::Clock& clock() {
  util::Clock* c = loop().clock.load();
  return c ? *c : util::system_clock();
}

Deadline deadline_in(std::chrono::milliseconds bound) { return clock().deadline_after(bound); }

void on_sources_changed(std::function<void()> fn) {
  auto& l = loop();
  {
    std::lock_guard g(l.connect_mutex);
    if (!l.ml) {
      l.source_listeners.push_back(std::move(fn));
      return;
    }
  }
  Locked lk;
  l.source_listeners.push_back(std::move(fn));
}

void on_source_outputs_changed(std::function<void()> fn) {
  auto& l = loop();
  {
    std::lock_guard g(l.connect_mutex);
    if (!l.ml) {
      l.stream_listeners.push_back(std::move(fn));
      return;
    }
  }
  Locked lk;
  l.stream_listeners.push_back(std::move(fn));
}

bool connected() { return loop().ctx_state.load() == PA_CONTEXT_READY; }

std::expected<void, std::string> connect(Deadline deadline) {
  auto& l = loop();
  std::lock_guard g(l.connect_mutex);
  if (!l.ml) {
    l.ml = pa_threaded_mainloop_new();
    if (!l.ml) return std::unexpected(std::string("no sound main loop"));
    pa_threaded_mainloop_set_name(l.ml, "quill-pulse");
    if (pa_threaded_mainloop_start(l.ml) < 0) {
      pa_threaded_mainloop_free(l.ml);
      l.ml = nullptr;
      return std::unexpected(std::string("no sound main loop"));
    }
  }
  {
    Locked lk;
    if (l.ctx && pa_context_get_state(l.ctx) == PA_CONTEXT_READY) return {};
    drop_context_locked();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quill");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.larkwell.quill");
    l.ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(l.ml), "Quill", props);
    pa_proplist_free(props);
    if (!l.ctx) return std::unexpected(std::string("no sound server connection"));
    l.ctx_state = PA_CONTEXT_UNCONNECTED;
    pa_context_set_state_callback(l.ctx, context_state_cb, nullptr);
    pa_context_set_subscribe_callback(l.ctx, subscribe_cb, nullptr);
    if (pa_context_connect(l.ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      std::string text = context_error();
      drop_context_locked();
      return std::unexpected(text);
    }
  }
  bool settled = wait_until(deadline, [&] {
    int s = l.ctx_state.load();
    return s == PA_CONTEXT_READY || s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
  });
  Locked lk;
  if (l.ctx && pa_context_get_state(l.ctx) == PA_CONTEXT_READY) {
    if (pa_operation* o = pa_context_subscribe(
            l.ctx,
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                                PA_SUBSCRIPTION_MASK_SOURCE |
                                                PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
            nullptr, nullptr))
      pa_operation_unref(o);
    // Streams may have come and gone while there was no connection.
    for (auto& fn : l.stream_listeners) fn();
    return {};
  }
  // A connection that comes too late is dropped with the attempt.
  std::string text = settled ? context_error() : "the sound server didn't answer in time";
  drop_context_locked();
  return std::unexpected(text);
}

std::expected<Defaults, std::string> defaults(Deadline deadline) {
  return query<Defaults>(deadline, [](pa_context* c, Op<Defaults>* op) {
    return pa_context_get_server_info(
        c,
        [](pa_context*, const pa_server_info* i, void* u) {
          auto* op = static_cast<Op<Defaults>*>(u);
          signal_waiters([&] {
            if (i) {
              op->result.sink = i->default_sink_name ? i->default_sink_name : "";
              op->result.source = i->default_source_name ? i->default_source_name : "";
            }
            op->ok = i != nullptr;
            op->done = true;
          });
        },
        op);
  });
}

namespace {

std::optional<SourceInfo> source_of(const pa_source_info& i) {
  if (!i.name) return std::nullopt;
  SourceInfo s;
  s.id = i.name;
  s.description = i.description ? i.description : "";
  s.rate = i.sample_spec.rate;
  s.channels = i.sample_spec.channels;
  s.monitor = i.monitor_of_sink != PA_INVALID_INDEX;
  s.bus = prop(i.proplist, PA_PROP_DEVICE_BUS);
  s.form_factor = prop(i.proplist, PA_PROP_DEVICE_FORM_FACTOR);
  s.index = i.index;
  s.running = i.state == PA_SOURCE_RUNNING;
  return s;
}

std::optional<SinkInput> sink_input_of(const pa_sink_input_info& i) {
  return SinkInput{i.corked != 0, process_id(i.proplist)};
}

std::optional<SourceOutput> source_output_of(const pa_source_output_info& i) {
  return SourceOutput{i.corked != 0, process_id(i.proplist), i.source};
}

}  // namespace

std::expected<std::vector<SourceInfo>, std::string> sources(Deadline deadline) {
  return list_query<SourceInfo, pa_source_info, source_of>(deadline,
                                                           pa_context_get_source_info_list);
}

namespace {

void sink_info_cb(pa_context*, const pa_sink_info* i, int eol, void* u) {
  auto* op = static_cast<Op<SinkInfo>*>(u);
  signal_waiters([&] {
    if (eol != 0) {
      op->done = true;
      return;
    }
    if (!i) return;
    op->result.id = i->name ? i->name : "";
    op->result.monitor = i->monitor_source_name ? i->monitor_source_name : "";
    op->result.rate = i->sample_spec.rate;
    op->result.channels = i->sample_spec.channels;
    op->result.index = i->index;
    op->result.mute = i->mute != 0;
    op->result.volume = static_cast<float>(static_cast<double>(pa_cvolume_avg(&i->volume)) /
                                           static_cast<double>(PA_VOLUME_NORM));
    op->ok = true;
  });
}

// A request that answers only success or failure.
std::expected<void, std::string> change(
    Deadline deadline, std::function<pa_operation*(pa_context*, Op<bool>*)> issue) {
  auto r = query<bool>(deadline, std::move(issue));
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

std::expected<SinkInfo, std::string> sink(const std::string& id, Deadline deadline) {
  return query<SinkInfo>(deadline, [&](pa_context* c, Op<SinkInfo>* op) {
    return pa_context_get_sink_info_by_name(c, id.c_str(), sink_info_cb, op);
  });
}

std::expected<SinkInfo, std::string> sink_at(std::uint32_t index, Deadline deadline) {
  return query<SinkInfo>(deadline, [&](pa_context* c, Op<SinkInfo>* op) {
    return pa_context_get_sink_info_by_index(c, index, sink_info_cb, op);
  });
}

std::expected<void, std::string> set_sink_mute(std::uint32_t index, bool mute, Deadline deadline) {
  return change(deadline, [&](pa_context* c, Op<bool>* op) {
    return pa_context_set_sink_mute_by_index(c, index, mute ? 1 : 0, answered_cb<pa_context>, op);
  });
}

std::expected<void, std::string> set_sink_volume(std::uint32_t index, float volume,
                                                 Deadline deadline) {
  auto info = sink_at(index, deadline);
  if (!info) return std::unexpected(info.error());
  pa_cvolume cv;
  auto v = static_cast<pa_volume_t>(static_cast<double>(volume) * PA_VOLUME_NORM + 0.5);
  if (!pa_cvolume_set(&cv, info->channels, v))
    return std::unexpected(std::string("the output has no channels"));
  return change(deadline, [&](pa_context* c, Op<bool>* op) {
    return pa_context_set_sink_volume_by_index(c, index, &cv, answered_cb<pa_context>, op);
  });
}

namespace {

void cue_drained_cb(pa_stream* s, int, void*) {
  if (loop().cue == s) stop_cue_locked();
}

void cue_state_cb(pa_stream* s, void*) {
  auto& l = loop();
  if (l.cue != s) return;
  auto st = pa_stream_get_state(s);
  if (st == PA_STREAM_READY && l.cue_samples) {
    const auto& samples = *l.cue_samples;
    // The server copies what it is given; the whole cue fits in its buffer.
    pa_stream_write(s, samples.data(), samples.size() * sizeof(float), nullptr, 0,
                    PA_SEEK_RELATIVE);
    l.cue_samples.reset();
    if (pa_operation* o = pa_stream_drain(s, cue_drained_cb, nullptr)) pa_operation_unref(o);
  } else if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
    stop_cue_locked();
  }
}

}  // namespace

std::expected<void, std::string> play_cue(std::shared_ptr<const std::vector<float>> samples,
                                          std::uint32_t rate, Deadline deadline) {
  if (!samples || samples->empty()) return std::unexpected(std::string("nothing to play"));
  if (auto c = connect(deadline); !c) return std::unexpected(c.error());
  auto& l = loop();
  Locked lk;
  if (!l.ctx) return std::unexpected(std::string("not connected"));
  stop_cue_locked();
  pa_sample_spec format{PA_SAMPLE_FLOAT32LE, rate, 1};
  if (!pa_sample_spec_valid(&format)) return std::unexpected(std::string("unsupported format"));
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "Quill cue");
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "event");
  pa_stream* s = pa_stream_new_with_proplist(l.ctx, "Quill cue", &format, nullptr, props);
  pa_proplist_free(props);
  if (!s) return std::unexpected(context_error());
  l.cue = s;
  l.cue_samples = std::move(samples);
  pa_stream_set_state_callback(s, cue_state_cb, nullptr);
  if (pa_stream_connect_playback(s, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
    std::string text = context_error();
    stop_cue_locked();
    return std::unexpected(text);
  }
  return {};
}

std::expected<std::vector<SinkInput>, std::string> sink_inputs(Deadline deadline) {
  return list_query<SinkInput, pa_sink_input_info, sink_input_of>(
      deadline, pa_context_get_sink_input_info_list);
}

std::expected<std::vector<SourceOutput>, std::string> source_outputs(Deadline deadline) {
  return list_query<SourceOutput, pa_source_output_info, source_output_of>(
      deadline, pa_context_get_source_output_info_list);
}

// ---- RecordStream --------------------------------------------------------------------------

RecordStream::RecordStream(std::unique_ptr<Impl> impl, double rate)
    : impl_(std::move(impl)), rate_(rate) {}

RecordStream::~RecordStream() {
  if (impl_) close_stream(*impl_);
}

std::expected<std::unique_ptr<RecordStream>, RecordStream::Error> RecordStream::open(
    const std::string& source, std::uint32_t rate, std::uint8_t channels, bool corked,
    const std::string& name, Deliver deliver, Failed failed, Deadline deadline) {
  if (auto c = connect(deadline); !c) return std::unexpected(Error{Stage::create, c.error()});
  std::unique_ptr<Impl> im;
  {
    Locked lk;
    auto made =
        create_locked(source, rate, channels, corked, name, std::move(deliver), std::move(failed));
    if (!made) return std::unexpected(Error{Stage::create, made.error()});
    im = std::move(*made);
  }
  if (auto r = await_ready(*im, deadline); !r)
    return std::unexpected(Error{Stage::ready, r.error()});
  return std::unique_ptr<RecordStream>(new RecordStream(std::move(im), rate));
}

std::expected<void, std::string> RecordStream::uncork(Deadline deadline) {
  return cork(false, deadline);
}

std::expected<void, std::string> RecordStream::cork(bool corked, Deadline deadline) {
  auto r = ask<bool>(deadline, [&](Op<bool>* op) -> std::expected<pa_operation*, std::string> {
    if (!impl_->s || impl_->state.load() != PA_STREAM_READY)
      return std::unexpected(std::string("the stream is not running"));
    if (pa_operation* o = pa_stream_cork(impl_->s, corked ? 1 : 0, answered_cb<pa_stream>, op))
      return o;
    return std::unexpected(context_error());
  });
  if (r) return {};
  if (r.error().kind == Unanswered::Kind::not_sent) return std::unexpected(r.error().text);
  const bool late = r.error().kind == Unanswered::Kind::late;
  if (corked)
    return std::unexpected(
        std::string(late ? "the stream didn't pause in time" : "the stream couldn't pause"));
  return std::unexpected(
      std::string(late ? "the stream didn't start in time" : "the stream couldn't start"));
}

// ---- MonitorCapture ------------------------------------------------------------------------

struct MonitorCapture::State {
  std::string stream_name;
  std::string tag;
  // Under the loop's lock:
  std::uint64_t id = 0;
  bool active = false;
  std::unique_ptr<RecordStream::Impl> stream;
  std::string sink;
  std::string pending_sink;
  Deliver deliver;
  // Why the stream stopped by itself; empty while it delivers.
  std::string lost;
};

namespace {

std::shared_ptr<MonitorCapture::State> capture_by_id(void* u) {
  auto& l = loop();
  auto it = l.captures.find(reinterpret_cast<std::uintptr_t>(u));
  if (it == l.captures.end()) return nullptr;
  auto st = it->second.lock();
  return st && st->active ? st : nullptr;
}

// The stream's failure path, as the microphone's: the server went away or the output with
// its monitor did. The stream is left to the next start, stop or followed output (it can't be
// closed from inside its own callback).
Failed on_capture_failed(std::uint64_t id) {
  return [id](const std::string& text) {
    auto st = capture_by_id(reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)));
    if (!st) return;
    st->lost = text.empty() ? "the stream ended" : text;
    std::fprintf(stderr, "[%s] capture lost: %s\n", st->tag.c_str(), st->lost.c_str());
    util::logger("platform::native")->warn("system audio: capture lost: {}", st->lost);
  };
}

void follow_sink_cb(pa_context*, const pa_sink_info* i, int eol, void* u) {
  if (eol != 0 || !i || !i->name) return;
  auto st = capture_by_id(u);
  if (!st || st->pending_sink != i->name) return;
  if (!i->monitor_source_name) return;
  double old_rate = st->stream ? st->stream->rate : 0;
  auto made = create_locked(i->monitor_source_name, i->sample_spec.rate, i->sample_spec.channels,
                            false, st->stream_name, st->deliver, on_capture_failed(st->id));
  if (!made) {
    std::fprintf(stderr, "[%s] couldn't follow the default output to %s: %s\n", st->tag.c_str(),
                 i->name, made.error().c_str());
    return;
  }
  if (st->stream) close_locked(*st->stream);
  st->stream = std::move(*made);
  st->sink = i->name;
  st->lost.clear();
  std::fprintf(stderr, "[%s] following the default output to %s\n", st->tag.c_str(), i->name);
  if (st->stream->rate != old_rate)
    std::fprintf(stderr, "[%s] device rate %.0f Hz\n", st->tag.c_str(), st->stream->rate);
}

void follow_server_cb(pa_context* c, const pa_server_info* i, void* u) {
  if (!i || !i->default_sink_name) return;
  auto st = capture_by_id(u);
  if (!st || st->sink == i->default_sink_name) return;
  st->pending_sink = i->default_sink_name;
  if (pa_operation* o =
          pa_context_get_sink_info_by_name(c, i->default_sink_name, follow_sink_cb, u))
    pa_operation_unref(o);
}

void on_server_changed(pa_context* c) {
  for (auto& [id, weak] : loop().captures) {
    auto st = weak.lock();
    if (!st || !st->active) continue;
    void* u = reinterpret_cast<void*>(static_cast<std::uintptr_t>(id));
    if (pa_operation* o = pa_context_get_server_info(c, follow_server_cb, u)) pa_operation_unref(o);
  }
}

}  // namespace

MonitorCapture::MonitorCapture(std::string stream_name, std::string tag)
    : state_(std::make_shared<State>()) {
  state_->stream_name = std::move(stream_name);
  state_->tag = std::move(tag);
}

MonitorCapture::~MonitorCapture() { stop(); }

bool MonitorCapture::running() const {
  if (!loop().ml) return false;
  Locked lk;
  return state_->active;
}

std::optional<std::string> MonitorCapture::lost() const {
  if (!loop().ml) return std::nullopt;
  Locked lk;
  if (!state_->active || state_->lost.empty()) return std::nullopt;
  return state_->lost;
}

std::pair<double, unsigned> MonitorCapture::format() const {
  if (!loop().ml) return {0, 0};
  Locked lk;
  if (!state_->stream) return {0, 0};
  return {state_->stream->rate, state_->stream->channels};
}

void MonitorCapture::stop() {
  if (!loop().ml) return;
  Locked lk;
  state_->active = false;
  if (state_->stream) close_locked(*state_->stream);
  state_->stream.reset();
  state_->sink.clear();
  state_->lost.clear();
  if (state_->id) loop().captures.erase(state_->id);
  state_->id = 0;
}

std::expected<void, MonitorCapture::Failure> MonitorCapture::start(Deliver deliver,
                                                                   Deadline deadline) {
  stop();
  auto fail = [](Failure::Kind kind, std::string why) {
    return std::unexpected(Failure{kind, std::move(why)});
  };
  using Kind = Failure::Kind;
  if (auto c = connect(deadline); !c) return fail(Kind::no_server, c.error());
  auto d = defaults(deadline);
  if (!d) return fail(Kind::no_server, d.error());  // the server doesn't answer
  if (d->sink.empty()) return fail(Kind::no_monitor, "no default output");
  auto s = sink(d->sink, deadline);
  if (!s) return fail(Kind::no_monitor, s.error());
  if (s->monitor.empty()) return fail(Kind::no_monitor, "the default output has no monitor");
  std::unique_ptr<RecordStream::Impl> im;
  std::uint64_t id;
  {
    Locked lk;
    id = loop().next_capture++;
    auto made = create_locked(s->monitor, s->rate, s->channels, false, state_->stream_name, deliver,
                              on_capture_failed(id));
    if (!made) return fail(Kind::no_stream, made.error());
    im = std::move(*made);
  }
  if (auto r = await_ready(*im, deadline); !r) return fail(Kind::not_ready, r.error());
  Locked lk;
  auto& l = loop();
  state_->id = id;
  state_->active = true;
  state_->deliver = std::move(deliver);
  state_->stream = std::move(im);
  state_->sink = s->id;
  l.captures[state_->id] = state_;
  // A failure between ready and here found no capture to report to.
  if (int st = state_->stream->state.load(); st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)
    state_->lost = "the stream ended";
  return {};
}

}  // namespace quill::native::pulse
