/*
 * Passes opened URLs to one handler on the main thread and holds them until it is set. init() must
 * come first, since deliver() drops URLs while app_ is null; it also picks URLs out of the launch
 * arguments. on_open_urls() then empties the hold, and open_urls() holds or delivers later ones.
 */
#include "shell/components.h"
#include "util/log.h"

namespace quill::shell {

DeepLink::DeepLink(std::vector<std::string> launch_args) : launch_args_(std::move(launch_args)) {}

std::expected<void, std::string> DeepLink::init(App& app, const Json& settings) {
  app_ = &app;
  schemes_.clear();
  if (settings.contains("desktop") && settings["desktop"].contains("schemes"))
    for (const auto& s : settings["desktop"]["schemes"])
      if (s.is_string()) schemes_.push_back(s.get<std::string>());
  // A link opened while the app was not running starts it with the URL as an argument.
  std::vector<std::string> urls;
  for (std::size_t i = 1; i < launch_args_.size(); ++i)
    if (is_app_url(launch_args_[i])) urls.push_back(launch_args_[i]);
  if (!urls.empty()) {
    std::lock_guard lock(mutex_);
    held_ = std::move(urls);
  }
  return {};
}

bool DeepLink::is_app_url(std::string_view text) const {
  for (const auto& s : schemes_)
    if (text.size() > s.size() && text.substr(0, s.size()) == s && text[s.size()] == ':')
      return true;
  return false;
}

void DeepLink::on_open_urls(OpenUrlsHandler handler) {
  std::vector<std::string> held;
  {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    // Swapped under the lock that sets handler_, so a URL arriving meanwhile is either in this
    // batch or delivered directly.
    held.swap(held_);
  }
  if (!held.empty()) deliver(std::move(held));
}

void DeepLink::open_urls(std::vector<std::string> urls) {
  {
    std::lock_guard lock(mutex_);
    if (!handler_) {
      held_.insert(held_.end(), urls.begin(), urls.end());
      return;
    }
  }
  deliver(std::move(urls));
}

void DeepLink::deliver(std::vector<std::string> urls) {
  if (!app_) return;
  app_->run_on_main_thread([this, urls = std::move(urls)]() mutable {
    OpenUrlsHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (handler) handler(*app_, std::move(urls));
  });
}

}  // namespace quill::shell
