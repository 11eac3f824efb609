// A private PulseAudio daemon for one test program: its own runtime folder (0700), the native
// protocol on a socket there, two null outputs at 48 kHz ("speakers" stereo, "micfeed" mono)
// and a microphone "fake_mic" remapped from "micfeed.monitor". "speakers" and "fake_mic" are
// the defaults, and PULSE_SERVER of this process (and so of its children) points at the socket.
// Sound goes in with paplay: a tone into "micfeed" is what the microphone hears, a tone into
// "speakers" is what the computer plays.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quill::test {

class PulseServer {
 public:
  static std::expected<std::unique_ptr<PulseServer>, std::string> start();
  // Stops the daemon by its pid (SIGTERM, a bounded wait, then SIGKILL) and removes the folder.
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Kills the daemon with SIGKILL, as a crash (its socket file stays behind).
  void crash();
  // Starts a new daemon on the same socket with the same outputs and microphone (a running one
  // is crashed first).
  std::expected<void, std::string> start_again();

  const std::filesystem::path& folder() const { return folder_; }
  std::string server() const;  // "unix:<socket>"
  pid_t pid() const { return pid_; }

  // Runs pactl against this daemon with `args`; its standard output, or an error.
  std::expected<std::string, std::string> pactl(const std::vector<std::string>& args) const;

  // A WAV file of a sine tone (sox), made once per set of parameters in the folder.
  std::filesystem::path tone(double hz, double seconds, int rate = 48000, int channels = 1,
                             double amplitude = 0.5) const;
  // Starts paplay with `file` into `sink`, `properties` ("key=value") on its stream; the player's
  // pid.
  pid_t play(const std::filesystem::path& file, const std::string& sink,
             const std::vector<std::string>& properties = {}) const;
  // Waits for a player started by play(); false when it didn't end in `timeout` (it is killed).
  bool wait_player(pid_t player,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  PulseServer() = default;
  std::expected<void, std::string> launch();
  std::filesystem::path folder_;
  pid_t pid_ = -1;
};

// The daemon of this test program, started on first use and stopped at exit. Throws
// std::runtime_error when it can't start.
PulseServer& shared_pulse();

}  // namespace quill::test
