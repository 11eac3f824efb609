// The count of dictated words and its report to the cloud. Dictation adds the words of every
// text it hands over; the report task sends what has gathered every five minutes, and the exit
// work and the update install send it once more (giving up after 5 s). A send that fails keeps
// its words for the next one. Signing in, signing out and a refused session reset the count;
// after a reset nothing is counted until someone is signed in again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "cloud/api.h"
#include "util/clock.h"
#include "util/runtime.h"

namespace quill::cloud {
class AuthState;
}

namespace quill::dictation {

// The word-usage path of the cloud API: POST {"words": n} with the user's token.
inline constexpr std::string_view WORDS_PATH = "/v1/usage/words";
inline constexpr std::chrono::seconds REPORT_PERIOD{300};
inline constexpr std::chrono::seconds FLUSH_LIMIT{5};
// The request time-out of the periodic report.
inline constexpr std::chrono::seconds REPORT_TIMEOUT{30};

class WordReporter : public std::enable_shared_from_this<WordReporter> {
 public:
  struct Account {
    // The user's ID token; an error when nobody is signed in.
    std::function<std::expected<std::string, std::string>()> token;
    // Whether someone is signed in now (asked only while counting is stopped by a reset).
    std::function<bool()> signed_in;
  };

  static std::shared_ptr<WordReporter> create(cloud::Api api, Account account,
                                              util::Clock& clock = util::system_clock(),
                                              util::Runtime& runtime = util::runtime());
  // The reporter of the running program: the token from the sign-in state, whose completed
  // sign-ins, sign-outs and refused sessions reset the count.
  static std::shared_ptr<WordReporter> for_account(cloud::Api api,
                                                   std::shared_ptr<cloud::AuthState> auth,
                                                   util::Clock& clock = util::system_clock(),
                                                   util::Runtime& runtime = util::runtime());

  // Adds the words of a text dictation handed over (nothing while stopped by a reset).
  void count(std::string_view delivered);
  void add(std::uint64_t words);

  // Every REPORT_PERIOD by the clock, sends the pending count when it isn't zero; until `stop`.
  void report_task(std::stop_token stop = {});
  // The same on the runtime's blocking pool.
  void start_report_task(std::stop_token stop = {});

  // Sends the pending count now and waits for the answer, at most FLUSH_LIMIT by the clock. A
  // send still running when the wait gives up goes on by itself. Never fails.
  void flush_now();

  // Forgets the pending and in-flight counts (an answer still to come changes nothing) and
  // stops counting until the next sign-in.
  void reset();

  std::uint64_t pending() const;
  std::uint64_t in_flight() const;
  bool counting() const;

 private:
  WordReporter(cloud::Api api, Account account, util::Clock& clock, util::Runtime& runtime);
  // Sends the pending count once; waits first for a send of the same generation still running,
  // so no word goes twice.
  void send(std::chrono::milliseconds timeout);

  cloud::Api api_;
  Account account_;
  util::Clock& clock_;
  util::Runtime& runtime_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t pending_ = 0;
  std::uint64_t in_flight_ = 0;
  std::uint64_t generation_ = 0;
  bool sending_ = false;
  bool stopped_ = false;
};

}  // namespace quill::dictation
