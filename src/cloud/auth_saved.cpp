// The saved sign-in: one credential-store item with the refresh token and who is signed in, and
// the import of an older version's plaintext token file.
#include <fmt/format.h>

#include "cloud/auth.h"
#include "cloud/auth_log.h"
#include "util/files.h"
#include "util/log.h"

namespace quill::cloud {
namespace {

// The old token file: an object with the four fields, or an array of the four values.
std::optional<AuthTokens> parse_token_file(const std::string& text) {
  const util::Json j = util::parse_or(text, util::Json());
  AuthTokens t;
  if (j.is_object()) {
    auto it_id = j.find("id_token");
    auto it_access = j.find("access_token");
    auto it_refresh = j.find("refresh_token");
    auto it_exp = j.find("expires_at");
    if (it_id == j.end() || it_access == j.end() || it_refresh == j.end() || it_exp == j.end())
      return std::nullopt;
    if (!it_id->is_string() || !it_access->is_string() || !it_refresh->is_string() ||
        !it_exp->is_number_integer())
      return std::nullopt;
    t.id_token = it_id->get<std::string>();
    t.access_token = it_access->get<std::string>();
    t.refresh_token = it_refresh->get<std::string>();
    t.expires_at = it_exp->get<std::int64_t>();
    return t;
  }
  if (j.is_array() && j.size() == 4 && j[0].is_string() && j[1].is_string() && j[2].is_string() &&
      j[3].is_number_integer()) {
    t.id_token = j[0].get<std::string>();
    t.access_token = j[1].get<std::string>();
    t.refresh_token = j[2].get<std::string>();
    t.expires_at = j[3].get<std::int64_t>();
    return t;
  }
  return std::nullopt;
}

struct Stored {
  std::string refresh_token;
  AuthUser user;
};

std::optional<Stored> parse_stored(const std::string& text) {
  const util::Json j = util::parse_or(text, util::Json());
  if (!j.is_object()) return std::nullopt;
  std::string values[4];
  const char* keys[4] = {"refreshToken", "userId", "email", "name"};
  for (int i = 0; i < 4; ++i) {
    auto it = j.find(keys[i]);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    values[i] = it->get<std::string>();
  }
  return Stored{values[0], AuthUser{values[1], values[2], values[3]}};
}

void remove_token_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::remove(file, ec) && ec && ec != std::errc::no_such_file_or_directory)
    auth_log()->warn("auth: token file moved to the store but not deleted: {}", ec.message());
}

}  // namespace

std::expected<void, std::string> auth::store_sign_in(const std::filesystem::path& data_dir,
                                                     Secrets& store, const AuthTokens& session) {
  auto user = decode_user_from_id_token(session.id_token);
  if (!user) return std::unexpected(user.error());
  util::Json item = util::Json::object();
  item["refreshToken"] = session.refresh_token;
  item["userId"] = user->user_id;
  item["email"] = user->email;
  item["name"] = user->name;
  if (auto r = store.set(util::to_compact(item)); !r) return std::unexpected(r.error());
  remove_token_file(data_dir / TOKEN_FILE);
  return {};
}

std::optional<std::pair<AuthTokens, AuthUser>> auth::saved_sign_in(
    const std::filesystem::path& data_dir, Secrets& store) {
  const auto file = data_dir / TOKEN_FILE;
  if (auto text = util::read_file(file)) {
    if (auto tokens = parse_token_file(*text)) {
      if (!tokens->refresh_token.empty()) {
        if (auto stored = store_sign_in(data_dir, store, *tokens)) {
          auth_log()->info("auth: token file moved to the store");
        } else {
          // A plaintext copy of the tokens is never kept: this run still signs in from it, and
          // the next start signs in again if the store stays unavailable.
          auth_log()->warn("auth: the store refused the token file, deleting it: {}",
                           stored.error());
          remove_token_file(file);
        }
        auto user = decode_user_from_id_token(tokens->id_token);
        return std::pair{*tokens, user ? *user : AuthUser{}};
      }
      // An empty refresh token can't sign anyone in; the leftover tokens go all the same.
      remove_token_file(file);
    }
  }

  auto item = store.get();
  if (!item) {
    auth_log()->warn("auth: couldn't read the store, signed out: {}", item.error());
    return std::nullopt;
  }
  if (!*item) return std::nullopt;
  auto parsed = parse_stored(**item);
  if (!parsed) {
    auth_log()->warn("auth: the store's item isn't a sign-in, signed out");
    return std::nullopt;
  }
  auth_log()->info("auth: signed in from the store");
  AuthTokens tokens;
  tokens.refresh_token = std::move(parsed->refresh_token);
  tokens.expires_at = 0;
  return std::pair{std::move(tokens), std::move(parsed->user)};
}

}  // namespace quill::cloud
