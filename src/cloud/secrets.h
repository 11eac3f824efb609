// The credential store that keeps the saved sign-in: one text item. The product keeps it in the
// desktop's Secret Service (the login keyring) through libsecret; tests use the in-memory store.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quill::cloud {

class Secrets {
 public:
  virtual ~Secrets() = default;
  // None when no item exists.
  virtual std::expected<std::optional<std::string>, std::string> get() = 0;
  virtual std::expected<void, std::string> set(const std::string& text) = 0;
  // A missing item is not an error.
  virtual std::expected<void, std::string> remove() = 0;
};

// One item in the Secret Service: schema "com.larkwell.quill.SignIn" with the attributes
// service = the bundle identifier and account = "cognito-refresh". Every call opens its own
// connection to the service, so no handle is shared between threads. Where no Secret Service
// runs, every call fails and the sign-in lives in memory only.
class Keychain : public Secrets {
 public:
  explicit Keychain(std::string service, std::string account = "cognito-refresh");
  std::expected<std::optional<std::string>, std::string> get() override;
  std::expected<void, std::string> set(const std::string& text) override;
  std::expected<void, std::string> remove() override;

 private:
  std::string service_;
  std::string account_;
};

// A file-free store for tests, with switchable failures.
class MemorySecrets : public Secrets {
 public:
  std::expected<std::optional<std::string>, std::string> get() override;
  std::expected<void, std::string> set(const std::string& text) override;
  std::expected<void, std::string> remove() override;

  std::optional<std::string> item() const;
  void put(std::optional<std::string> item);
  void fail_with(std::optional<std::string> error);  // every call fails with this text
  int gets() const;
  int sets() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> item_;
  std::optional<std::string> error_;
  int gets_ = 0;
  int sets_ = 0;
};

}  // namespace quill::cloud
