#include "dictation/word_reporter.h"

#include <condition_variable>
#include <utility>

#include "cloud/auth.h"
#include "dictation/dictation_log.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace quill::dictation {
WordReporter::WordReporter(cloud::Api api, Account account, util::Clock& clock,
                           util::Runtime& runtime)
    : api_(std::move(api)), account_(std::move(account)), clock_(clock), runtime_(runtime) {}

std::shared_ptr<WordReporter> WordReporter::create(cloud::Api api, Account account,
                                                   util::Clock& clock, util::Runtime& runtime) {
  return std::shared_ptr<WordReporter>(
      new WordReporter(std::move(api), std::move(account), clock, runtime));
}

std::shared_ptr<WordReporter> WordReporter::for_account(cloud::Api api,
                                                        std::shared_ptr<cloud::AuthState> auth,
                                                        util::Clock& clock,
                                                        util::Runtime& runtime) {
  Account account;
  account.token = [auth] { return auth->token(); };
  // Never waits: the reset comes from inside the sign-in state, which may hold its session lock;
  // a busy lock means a refresh is under way, so someone is signed in.
  account.signed_in = [auth] { return !auth->known_signed_out(); };
  auto reporter = create(std::move(api), std::move(account), clock, runtime);
  // The sign-in state outlives nothing here: the reporter is only reached while it exists.
  auth->set_word_reporter_reset([weak = std::weak_ptr<WordReporter>(reporter)] {
    if (auto r = weak.lock()) r->reset();
  });
  return reporter;
}

void WordReporter::count(std::string_view delivered) { add(util::count_words(delivered)); }

void WordReporter::add(std::uint64_t words) {
  if (words == 0) return;
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      pending_ += words;
      return;
    }
  }
  // Stopped by a reset: counting starts again once someone is signed in. The question goes to
  // the sign-in state without this lock held.
  if (!account_.signed_in || !account_.signed_in()) return;
  std::lock_guard lock(mutex_);
  stopped_ = false;
  pending_ += words;
}

void WordReporter::reset() {
  std::lock_guard lock(mutex_);
  pending_ = 0;
  in_flight_ = 0;
  ++generation_;
  // A send of the old generation may still be running; it no longer holds up the next one.
  sending_ = false;
  stopped_ = true;
  cv_.notify_all();
}

void WordReporter::send(std::chrono::milliseconds timeout) {
  std::uint64_t words = 0;
  std::uint64_t generation = 0;
  {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !sending_; });
    if (pending_ == 0) return;
    words = std::exchange(pending_, 0);
    in_flight_ = words;
    generation = generation_;
    sending_ = true;
  }
  bool sent = false;
  if (auto token = account_.token ? account_.token()
                                  : std::expected<std::string, std::string>(std::unexpected(""));
      token) {
    cloud::ApiCall call;
    call.path = std::string(WORDS_PATH);
    call.body = util::Json{{"words", words}};
    call.token = *token;
    call.timeout = timeout;
    call.empty_ok = true;
    auto answer = api_.call(call, clock_);
    sent = answer.has_value();
    // With Cloud off nothing is sent, and that is no news.
    if (!sent && answer.error().kind != cloud::CloudErrorKind::cloud_off)
      log()->info("dictation: {} words not reported ({}), kept for the next report", words,
                  answer.error().user_text());
  }
  std::lock_guard lock(mutex_);
  // After a reset the answer belongs to a count that no longer exists.
  if (generation != generation_) return;
  if (!sent) pending_ += in_flight_;
  in_flight_ = 0;
  sending_ = false;
  cv_.notify_all();
}

void WordReporter::report_task(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::stop_callback wake(stop, [&] {
    std::lock_guard lock(m);
    cv.notify_all();
  });
  while (true) {
    {
      std::unique_lock lock(m);
      clock_.wait_for(lock, cv, REPORT_PERIOD, [&] { return stop.stop_requested(); });
    }
    if (stop.stop_requested()) return;
    send(REPORT_TIMEOUT);
  }
}

void WordReporter::start_report_task(std::stop_token stop) {
  if (!runtime_.spawn_blocking([self = shared_from_this(), stop] { self->report_task(stop); }))
    log()->warn("dictation: the word report task could not start");
}

void WordReporter::flush_now() {
  struct Done {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  const bool started = runtime_.spawn_blocking([self = shared_from_this(), done] {
    self->send(FLUSH_LIMIT);
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  if (!started) return;
  std::unique_lock lock(done->mutex);
  if (!clock_.wait_for(lock, done->cv, FLUSH_LIMIT, [&] { return done->done; }))
    log()->info("dictation: the word report got no answer within 5 s; not waiting longer");
}

std::uint64_t WordReporter::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

std::uint64_t WordReporter::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

bool WordReporter::counting() const {
  std::lock_guard lock(mutex_);
  return !stopped_;
}

}  // namespace quill::dictation
