// The desktop's remote-desktop keyboard (org.freedesktop.portal.RemoteDesktop): the one way a
// program may press keys into Wayland windows. The desktop asks the user at the first use of a
// session; from the portal's version 2 on the grant can be kept (a restore token), which Quill
// keeps in a private file so the next run needn't ask again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "util/clock.h"

namespace quill::shell {

class RemoteKeyboard {
 public:
  enum class Grant { not_asked, asking, granted, refused, unavailable };

  // `token_file`: where the portal's restore token is kept (empty: not kept).
  explicit RemoteKeyboard(std::filesystem::path token_file,
                          util::Clock& clock = util::system_clock());
  virtual ~RemoteKeyboard();
  RemoteKeyboard(const RemoteKeyboard&) = delete;
  RemoteKeyboard& operator=(const RemoteKeyboard&) = delete;

  // Virtual for the tests' stand-ins of the desktop.
  virtual Grant grant() const;
  // Starts asking the desktop, once per run: later calls do nothing.
  virtual void ask();
  // Waits up to `limit` for the desktop's answer; the grant then (still `asking` when the user
  // has not answered yet).
  virtual Grant wait(std::chrono::milliseconds limit);
  // Presses or releases the key of an X keysym; false without the grant.
  virtual bool key(std::uint32_t keysym, bool down);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

std::string_view grant_name(RemoteKeyboard::Grant grant);

}  // namespace quill::shell
