/*
 * Stores one text item either in the desktop's Secret Service through libsecret or in memory. The
 * libsecret calls are synchronous and report failure through a GError, which is turned into an
 * error string and freed in one place. A missing item is a normal result, kept apart from a
 * failure. The in-memory store guards its item, its switched-on error and its counters with one
 * mutex, so tests may inspect it while other threads use it.
 */
#include "cloud/secrets.h"

#include <string_view>

#include <libsecret/secret.h>

namespace quill::cloud {
namespace {

// The schema is static because libsecret takes it by pointer. Its flag makes searches go by the
// attributes and ignore the schema name; the entry with a null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.larkwell.quill.SignIn",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Takes ownership of the error: the message is copied before the free, so the caller must not
// touch the pointer afterwards.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "Secret Service failure";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

Keychain::Keychain(std::string service, std::string account)
    : service_(std::move(service)), account_(std::move(account)) {}

std::expected<std::optional<std::string>, std::string> Keychain::get() {
  GError* error = nullptr;
  // The attribute names and values are variadic, so the closing nullptr is required to end them.
  // The binary form returns a value with its length, which lets the bytes be checked before they
  // count as text.
  SecretValue* value = secret_password_lookup_binary_sync(
      schema(), nullptr, &error, "service", service_.c_str(), "account", account_.c_str(), nullptr);
  if (error) return std::unexpected(take_error(error));
  // Null without an error means that no item matched.
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  // The bytes belong to `value`, so they are copied before the unref below.
  std::string text(data ? data : "", data ? length : 0);
  secret_value_unref(value);
  // With an explicit length, GLib also rejects NUL bytes. An item of length 0 passes and comes
  // back as an empty string, which differs from none.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return std::unexpected(std::string("not UTF-8"));
  return std::optional<std::string>(std::move(text));
}

std::expected<void, std::string> Keychain::set(const std::string& text) {
  GError* error = nullptr;
  // An item that already has the same attributes is replaced, so repeated saves keep a single
  // item.
  const gboolean ok = secret_password_store_sync(
      schema(), SECRET_COLLECTION_DEFAULT, "Quill sign-in", text.c_str(), nullptr, &error,
      "service", service_.c_str(), "account", account_.c_str(), nullptr);
  if (error) return std::unexpected(take_error(error));
  if (!ok) return std::unexpected(std::string("the Secret Service did not store the item"));
  return {};
}

std::expected<void, std::string> Keychain::remove() {
  GError* error = nullptr;
  // The returned flag is ignored on purpose: without an error, false only says that nothing was
  // there to remove.
  secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                             account_.c_str(), nullptr);
  if (error) return std::unexpected(take_error(error));
  return {};
}

std::expected<std::optional<std::string>, std::string> MemorySecrets::get() {
  std::lock_guard lock(mutex_);
  // Counted before the error check, so failed attempts show up in the counter too.
  ++gets_;
  if (error_) return std::unexpected(*error_);
  return item_;
}

std::expected<void, std::string> MemorySecrets::set(const std::string& text) {
  std::lock_guard lock(mutex_);
  ++sets_;
  if (error_) return std::unexpected(*error_);
  item_ = text;
  return {};
}

std::expected<void, std::string> MemorySecrets::remove() {
  std::lock_guard lock(mutex_);
  if (error_) return std::unexpected(*error_);
  item_.reset();
  return {};
}

std::optional<std::string> MemorySecrets::item() const {
  std::lock_guard lock(mutex_);
  return item_;
}
// Sets the item directly, past the switched-on error and without counting as a set.
void MemorySecrets::put(std::optional<std::string> item) {
  std::lock_guard lock(mutex_);
  item_ = std::move(item);
}
// Passing none ends the failures; the item kept from before is then readable again.
void MemorySecrets::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}
int MemorySecrets::gets() const {
  std::lock_guard lock(mutex_);
  return gets_;
}
int MemorySecrets::sets() const {
  std::lock_guard lock(mutex_);
  return sets_;
}

}  // namespace quill::cloud
