// The shell's components: single instance, deep links, global shortcuts, the settings store,
// launch at login, native dialogs, the tray and the updater's download-and-verify half. Each
// is registered on the builder and found again with App::component<T>().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/menu.h"
#include "shell/shell.h"
#include "util/clock.h"
#include "util/install_folder.h"
#include "util/thread.h"

namespace quill::util {
class FileLock;
}

namespace quill::shell {

// This process's command line, the program path first (from /proc/self/cmdline).
std::vector<std::string> process_args();

// The longest argument a launch routes or hands over: links are a few hundred bytes.
inline constexpr std::size_t MAX_LAUNCH_ARGUMENT = 16 * 1024;
// Why an argument is not passed on (not UTF-8, a NUL character, too long), or none.
std::optional<std::string> argument_refusal(std::string_view arg);
// The arguments a launch passes on, to the running instance or to its own link handler: those
// argument_refusal lets through, each other one left out with a log line that says why and not
// what it holds. The program path keeps its place ("quill" stands in for one that isn't text).
std::vector<std::string> launch_arguments(std::vector<std::string> args);

// The pieces of `text` that each `sep` ends, then what follows the last one unless it is empty.
std::vector<std::string> split_fields(std::string_view text, char sep);

// ---------------------------------------------------------------------------------------------
// Single instance: the first launch listens on a Unix socket in the user's runtime folder; a
// later launch hands it its arguments and working folder and ends.
//
// The running program also holds an exclusive lock on DATA_LOCK_FILE in the app data folder for
// its whole life: the socket only finds programs that share a runtime folder and answer in time,
// the lock finds every program of this data folder. A launch that could not hand over and finds
// the lock taken tries again for a while (the holder may be starting or quitting); when it still
// can't, it ends without touching the folder's files.

using SecondLaunchHandler =
    std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;

inline constexpr std::string_view DATA_LOCK_FILE = "quill.lock";
inline constexpr std::string_view ANOTHER_RUNNING = "another Quill is running";
// A launch that finds the data folder locked while nothing took its arguments tries again for
// this long, every HAND_OVER_STEP: the holder may be starting (its socket not listening yet) or
// shutting down (its socket gone, the lock not yet released).
inline constexpr std::chrono::milliseconds HAND_OVER_PATIENCE{5000};
inline constexpr std::chrono::milliseconds HAND_OVER_STEP{100};

class SingleInstance : public Component {
 public:
  // `on_handed_over` runs in a later launch once the running one has its arguments;
  // `on_other_running` when no running one took them but another program holds the data folder
  // (the product ends the process in both; tests look on). Either way init then fails.
  SingleInstance(SecondLaunchHandler handler, std::vector<std::string> args,
                 std::function<void()> on_handed_over, std::function<void()> on_other_running = {});
  ~SingleInstance() override;
  std::string_view name() const override { return "single-instance"; }
  std::expected<void, std::string> init(App& app, const Json& settings) override;

  // The socket: $XDG_RUNTIME_DIR/<identifier>.sock, or a private folder under /tmp without one.
  static std::filesystem::path socket_path(std::string_view identifier);

  // How a hand-over went: taken (the running instance confirmed), unanswered (a listener took
  // the connection but gave no confirmation in time: it is alive, perhaps stopped, and reads the
  // launch when it runs again), closed (the connection was closed without an answer: the
  // listener stopped listening) or nobody listens.
  enum class Reach { taken, unanswered, closed, nobody };
  static Reach reach(const std::filesystem::path& socket, const std::vector<std::string>& args,
                     const std::string& cwd);
  // What a launch finds: the running instance took its arguments (`reached` is taken), or this
  // launch holds the data folder's lock (`lock`: nobody runs), or neither: another program holds
  // the folder and did not take them, even after trying again for `patience` (the last outcome
  // in `reached`). An error when the lock can't be taken for another reason.
  struct Arrival {
    Reach reached = Reach::nobody;
    std::shared_ptr<util::FileLock> lock;
  };
  static std::expected<Arrival, std::string> arrive(
      const std::filesystem::path& socket, const std::filesystem::path& data_folder,
      const std::vector<std::string>& args, const std::string& cwd,
      std::chrono::milliseconds patience = HAND_OVER_PATIENCE,
      util::Clock& clock = util::system_clock());

  // Sends `args` and `cwd` to the instance listening at `socket`; false unless it confirmed.
  static bool hand_over(const std::filesystem::path& socket, const std::vector<std::string>& args,
                        const std::string& cwd) {
    return reach(socket, args, cwd) == Reach::taken;
  }

  // The data folder's lock, held from a successful init for the life of the process.
  std::shared_ptr<util::FileLock> data_lock() const { return data_lock_; }
  // Removes the socket this instance listens on, if the path still names it (never a socket
  // another program bound there).
  void remove_socket();
  // Stops taking launches: the listener closes and its socket goes. A program that is quitting
  // does this first, so a launch meanwhile finds nobody, waits for the lock and starts anew
  // instead of handing its arguments to a program that is going away.
  void stop_listening();

  // How long a launch keeps trying (HAND_OVER_PATIENCE), on which clock; tests shorten it.
  void set_patience(std::chrono::milliseconds patience, util::Clock& clock);

  // What a launch's line (one JSON object and a line feed) asks, read as the outside text it is:
  // any program of this user can connect. Its arguments through launch_arguments; none when the
  // line is not a launch's message.
  struct Launch {
    std::vector<std::string> args;
    std::string cwd;
  };
  static std::optional<Launch> read_launch(std::string_view line);

 private:
  void serve(App& app);
  // Reads one launch's line from `fd`, giving up when the line has not come whole within 5 s
  // or this instance stops listening meanwhile.
  std::string read_line(int fd);
  SecondLaunchHandler handler_;
  std::vector<std::string> args_;
  std::function<void()> on_handed_over_;
  std::function<void()> on_other_running_;
  std::filesystem::path path_;
  std::shared_ptr<util::FileLock> data_lock_;
  std::chrono::milliseconds patience_ = HAND_OVER_PATIENCE;
  util::Clock* clock_ = &util::system_clock();
  std::mutex stop_mutex_;  // stop_listening() from the loop's exit and from the destructor
  int listen_fd_ = -1;
  std::uint64_t socket_dev_ = 0, socket_ino_ = 0;
  int wake_[2] = {-1, -1};
  util::Thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Deep links: URLs of the app's schemes. URLs on the first launch's command line are held
// until a handler is registered, then delivered as one batch.

using OpenUrlsHandler = std::function<void(App& app, std::vector<std::string> urls)>;

class DeepLink : public Component {
 public:
  explicit DeepLink(std::vector<std::string> launch_args = {});
  std::string_view name() const override { return "deep-link"; }
  std::expected<void, std::string> init(App& app, const Json& settings) override;

  // Registers the handler (the setup step does); held URLs are delivered on the main thread.
  void on_open_urls(OpenUrlsHandler handler);
  // Delivers a batch opened by the system.
  void open_urls(std::vector<std::string> urls);
  // Whether `text` is a URL of one of the configured schemes.
  bool is_app_url(std::string_view text) const;
  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  void deliver(std::vector<std::string> urls);
  App* app_ = nullptr;
  std::vector<std::string> launch_args_;
  std::vector<std::string> schemes_;
  std::mutex mutex_;
  OpenUrlsHandler handler_;
  std::vector<std::string> held_;
};

// ---------------------------------------------------------------------------------------------
// Global shortcuts

// `tapped`: a press whose release Quill can't know (a desktop shortcut that runs a command on a
// press); a handler that cares for key-up takes it as a press and a release at once.
enum class ShortcutState { pressed, released, tapped };
using ShortcutHandler = std::function<void(std::string_view accelerator, ShortcutState state)>;

// "Ctrl+Alt+K", "Shift+Super+Space", "F8": modifiers and one key, '+' between.
struct Accelerator {
  unsigned modifiers = 0;  // MOD_* below
  std::string key;         // the key's X name ("k", "space", "F8")
};
inline constexpr unsigned MOD_SHIFT = 1, MOD_CTRL = 4, MOD_ALT = 8, MOD_SUPER = 64;
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

// A combination as the interface shows it: "CommandOrControl+Shift+X" is "Ctrl+Shift+X".
std::string shortcut_display(std::string_view combination);

// The main window's own keys: its page acts on them while the window has the focus (the
// interface's table in ui/src/app/windowKeys.ts holds the same keys). A global grab of one would
// take it from the window and from every other program, so no global shortcut may be one.
struct WindowKey {
  std::string_view combination;  // as the interface writes it
  std::string_view what;         // what the key does
};
inline constexpr WindowKey WINDOW_KEYS[] = {{"CommandOrControl+Q", "Quit Quill"},
                                            {"CommandOrControl+\\", "Collapse sidebar"},
                                            {"CommandOrControl+K", "Search"}};
inline const WindowKey& window_key_quit() { return WINDOW_KEYS[0]; }
// The window key `accelerator` names, in any spelling of the same keys; null when none.
const WindowKey* window_key(std::string_view accelerator);
// Why a window key can't be a shortcut, as the shortcut sheet says it.
std::string window_key_refusal(const WindowKey& key);

class GlobalShortcuts : public Component {
 public:
  std::string_view name() const override { return "global-shortcut"; }
  std::expected<void, std::string> init(App&, const Json&) override { return {}; }
  // The handler runs on the shortcut thread, once when the keys go down (auto-repeat is
  // suppressed) and once when they come up. A window key is refused (window_key_refusal).
  virtual std::expected<void, std::string> register_shortcut(std::string accelerator,
                                                             ShortcutHandler handler) = 0;
  virtual std::expected<void, std::string> unregister(std::string_view accelerator) = 0;
  virtual bool is_registered(std::string_view accelerator) const = 0;
  virtual void unregister_all() = 0;
};

// Grabs the keys on the X root window.
std::shared_ptr<GlobalShortcuts> make_x11_global_shortcuts();

// For tests: press() and release() stand in for the keyboard.
class FakeGlobalShortcuts : public GlobalShortcuts {
 public:
  std::expected<void, std::string> register_shortcut(std::string accelerator,
                                                     ShortcutHandler handler) override;
  std::expected<void, std::string> unregister(std::string_view accelerator) override;
  bool is_registered(std::string_view accelerator) const override;
  void unregister_all() override;
  // False when nothing is registered under `accelerator`.
  bool press(std::string_view accelerator);
  bool release(std::string_view accelerator);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ShortcutHandler, std::less<>> handlers_;
  std::set<std::string, std::less<>> down_;
};

// ---------------------------------------------------------------------------------------------
// Settings store: one JSON object kept in "settings.json", one copy in the process for pages
// and core alike. Every change is announced to the pages and the core's listeners as
// STORE_CHANGE_EVENT {"path", "key", "value", "exists"}; with autosave on, the file is written
// AUTOSAVE_DELAY after the last change.

inline constexpr std::string_view SETTINGS_FILE = "settings.json";
inline constexpr std::string_view STORE_CHANGE_EVENT = "store://change";

class SettingsStore : public Component {
 public:
  static constexpr std::chrono::milliseconds AUTOSAVE_DELAY{100};

  // `folder` holds the file; without one, the app data folder is used.
  explicit SettingsStore(std::optional<std::filesystem::path> folder = std::nullopt,
                         util::Clock& clock = util::system_clock());
  ~SettingsStore() override;
  std::string_view name() const override { return "store"; }
  std::expected<void, std::string> init(App& app, const Json& settings) override;

  // A stored value, else the default a page gave when it loaded the store.
  std::optional<Json> get(std::string_view key) const;
  void set(std::string key, Json value);
  bool remove(std::string_view key);
  void clear();
  // Back to the defaults alone.
  void reset();
  Json entries() const;
  // Defaults a page passes when it loads the store; kept values win.
  void set_defaults(Json defaults);
  void set_autosave(bool on);
  bool autosave() const;
  // Writes the file (whole, through a temporary file). A file that could not be read at start
  // is first moved aside to "settings.json.bad-{Unix seconds}", never overwritten.
  std::expected<void, std::string> save();
  // Reads the file again; a missing file is an empty store, an unreadable one is an error
  // that leaves the store as it was.
  std::expected<void, std::string> reload();
  // Writes a pending autosave now (tests and the exit path).
  void flush();
  std::filesystem::path path() const;

 private:
  void changed(const std::string& key, const std::optional<Json>& value);
  void schedule_save();
  void saver_loop();

  std::optional<std::filesystem::path> folder_;
  util::Clock& clock_;
  App* app_ = nullptr;
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  Json values_ = Json::object();
  Json defaults_ = Json::object();
  bool unreadable_ = false;  // the file on disk could not be read and is still there
  bool autosave_ = false;
  std::optional<util::Clock::TimePoint> due_;
  bool stopping_ = false;
  util::Thread saver_;
};

// The app data folder: $XDG_DATA_HOME/<identifier> (default ~/.local/share/<identifier>).
std::optional<std::filesystem::path> app_data_folder(std::string_view identifier);
// Where the web views keep their website data (storage, cookies) and their cache: a "webkit"
// folder inside the app's data folder and one inside its cache folder, so nothing of the app
// lands beside its own folders. Both are created private (0700), as are app folders created here.
struct WebDataFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};
std::expected<WebDataFolders, std::string> prepare_web_data_folders(std::string_view identifier);

// ---------------------------------------------------------------------------------------------
// Launch at login: an XDG autostart entry.

// A desktop entry's Exec argument: as it stands, or in double quotes with " ` $ \ escaped when it
// holds a character the format reserves (or is empty); "%" doubled, and backslashes, line ends,
// tabs and carriage returns escaped once more, as the value is a string of the entry.
std::string desktop_exec_arg(std::string_view arg);
// A desktop entry's string value (TryExec's path): backslash, line end, tab, carriage return and a
// leading space escaped.
std::string desktop_string(std::string_view value);

class Autostart : public Component {
 public:
  Autostart(std::filesystem::path executable, std::vector<std::string> args = {});
  // Outside a running shell (the login-item functions): the entry of `identifier`, named
  // `product`.
  Autostart(std::filesystem::path executable, std::string identifier, std::string product);
  std::string_view name() const override { return "autostart"; }
  std::expected<void, std::string> init(App& app, const Json& settings) override;
  std::expected<void, std::string> enable();
  std::expected<void, std::string> disable();
  std::expected<bool, std::string> is_enabled() const;
  std::filesystem::path entry_path() const;
  // The entry enable() writes for this executable, and whether the one there is exactly it.
  std::string entry_text() const;
  std::expected<bool, std::string> is_current() const;

 private:
  std::filesystem::path executable_;
  std::vector<std::string> args_;
  std::string identifier_ = "quill";
  std::string product_ = "Quill";
};

// ---------------------------------------------------------------------------------------------
// Native dialogs

struct MessageBox {
  std::string title;
  std::string message;
  std::string ok_label = "OK";
  std::optional<std::string> cancel_label;  // a second button when set
};

// An open-file dialog: one filter per entry (its name and its extensions, without dots).
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
  bool operator==(const FileFilter&) const = default;
};
struct OpenFiles {
  bool multiple = false;
  std::vector<FileFilter> filters;
  // The dialog's title; empty gives one that names what it does ("Open File", "Open Files").
  std::string title{};
  bool operator==(const OpenFiles&) const = default;
};
// The title an open-file dialog shows: the one asked for, else one naming the action. Never the
// program's name, which the toolkit would put there.
std::string open_files_title(const OpenFiles& options);

class Dialogs : public Component {
 public:
  std::string_view name() const override { return "dialog"; }
  std::expected<void, std::string> init(App& app, const Json&) override {
    app_ = &app;
    return {};
  }
  // Shows the box on the main thread; `answer` gets true only for the first button.
  virtual void ask(MessageBox box, std::function<void(bool)> answer) = 0;
  // Shows an open-file dialog on the main thread; `answer` gets the chosen local files (none
  // when the dialog was cancelled). Chosen entries that are not local files are left out.
  virtual void pick_files(OpenFiles options,
                          std::function<void(std::vector<std::filesystem::path>)> answer) = 0;

 protected:
  App* app_ = nullptr;
};

std::shared_ptr<Dialogs> make_gtk_dialogs();

// For tests: answers every box with a set answer and keeps what was asked.
class FakeDialogs : public Dialogs {
 public:
  explicit FakeDialogs(bool answer) : answer_(answer) {}
  void ask(MessageBox box, std::function<void(bool)> answer) override;
  std::vector<MessageBox> asked() const;
  // Open-file dialogs answer with the files set here (none: cancelled).
  void pick_files(OpenFiles options,
                  std::function<void(std::vector<std::filesystem::path>)> answer) override;
  void set_picked(std::vector<std::filesystem::path> files);
  std::vector<OpenFiles> picks() const;

 private:
  bool answer_;
  mutable std::mutex mutex_;
  std::vector<MessageBox> asked_;
  std::vector<std::filesystem::path> picked_;
  std::vector<OpenFiles> picks_;
};

// ---------------------------------------------------------------------------------------------
// Tray icons, each known by its id. Menus come from the app's MenuSet (shell/menu.h); a change
// to a tray's menu shows at once. Choosing an item goes through MenuSet::activate.

struct TrayOptions {
  std::string id;  // empty: one is made up
  std::optional<Image> icon;
  std::shared_ptr<MenuNode> menu;
  std::string tooltip;
  std::string title;
  // The menu item a secondary activation of the icon (a middle click) chooses; empty: none.
  std::string secondary_activate;
};

// What a tray shows now (for tests and for pages asking).
struct TrayState {
  std::string id;
  bool visible = true;
  bool has_icon = false;
  std::string tooltip;
  std::string title;
  std::shared_ptr<MenuNode> menu;
  std::filesystem::path temp_dir;
  bool menu_on_left_click = true;
  std::string secondary_activate;
};

class Tray : public Component {
 public:
  std::string_view name() const override { return "tray"; }
  std::expected<void, std::string> init(App& app, const Json&) override;

  // Creates a tray icon; its id, or an error when the id is taken. With no tray host on the
  // desktop the icon stays hidden (logged once) and this still succeeds.
  std::expected<std::string, std::string> create(TrayOptions options);
  std::expected<void, std::string> remove(std::string_view id);
  bool exists(std::string_view id) const;
  std::optional<TrayState> state(std::string_view id) const;
  std::vector<std::string> ids() const;
  // Whether the desktop runs a tray host, so that an icon can show at all. The headless
  // shell's tray counts as one.
  virtual bool host_present() const { return true; }

  std::expected<void, std::string> set_icon(std::string_view id, std::optional<Image> icon);
  std::expected<void, std::string> set_menu(std::string_view id, std::shared_ptr<MenuNode> menu);
  std::expected<void, std::string> set_title(std::string_view id, std::string title);
  std::expected<void, std::string> set_tooltip(std::string_view id, std::string tooltip);
  std::expected<void, std::string> set_visible(std::string_view id, bool visible);
  // AppIndicator always opens the menu on a click; the flag is kept and reported only.
  std::expected<void, std::string> set_menu_on_left_click(std::string_view id, bool on);
  // The item of the tray's menu that a secondary activation (a middle click) chooses.
  std::expected<void, std::string> set_secondary_activate(std::string_view id, std::string item);
  // Where the icon files the tray host reads are written: only a folder inside the app's
  // cache folder is taken.
  std::expected<void, std::string> set_temp_dir(std::string_view id,
                                                const std::filesystem::path& folder);

 protected:
  // Called with the lock released after each change of a tray; `state` is none once removed.
  virtual void apply(const std::string& id, const std::optional<TrayState>& state,
                     const std::optional<Image>& icon) = 0;
  App* app_ = nullptr;

 private:
  std::expected<void, std::string> change(std::string_view id,
                                          const std::function<void(TrayState&)>& fn);
  struct Entry {
    TrayState state;
    std::optional<Image> icon;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> trays_;
  std::uint64_t next_ = 1;
};

// AppIndicator (StatusNotifierItem) on the session bus.
std::shared_ptr<Tray> make_tray();
// Keeps the state only: the headless shell's tray.
std::shared_ptr<Tray> make_fake_tray();
// Whether a StatusNotifier host is on the session bus. A watch on the bus keeps the answer known
// (started by the first of these calls or by watch_tray_host()); a question is answered from its
// last answer, waiting only for its first one, up to 2 s.
bool tray_host_present();
// The watch's last answer without any wait: none before its first one.
std::optional<bool> tray_host_known();
void watch_tray_host();

// The app's cache folder: $XDG_CACHE_HOME/<identifier> (default ~/.cache/<identifier>).
std::optional<std::filesystem::path> app_cache_folder(std::string_view identifier);
// `path` written without "." and ".." parts (lexically; nothing is looked up on disk).
std::filesystem::path lexical_normal(const std::filesystem::path& path);
// Whether `path` (absolute) lies strictly inside `folder` once both are written lexically
// normal.
bool lexically_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// ---------------------------------------------------------------------------------------------
// Updater: downloads a file and checks its minisign signature against the configured key.

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// Reads a public key: the base64 text of a minisign public-key file (two lines, comment then
// key) or the key line alone.
std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text);
// Checks `data` against the text of a .minisig file: the key id, the signature (plain Ed25519
// or pre-hashed BLAKE2b) and the signature over the trusted comment. Returns the trusted comment.
std::expected<std::string, std::string> minisign_verify(const MinisignKey& key,
                                                        std::string_view data,
                                                        std::string_view signature_file);

// A release offered by the update manifest.
struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;     // "notes"
  std::optional<std::string> pub_date;  // "pub_date"
  std::string url;                      // the archive
  std::string signature;                // minisign signature of the archive, as text
};

// A failed update step: the text, and the HTTP status when an archive request was answered with
// one outside 200 to 299 (0 otherwise).
struct UpdateError {
  std::string text;
  int status = 0;
};

// Whether version `a` is newer than `b` (semantic versions, an optional leading "v"; a
// pre-release is older than its release). Versions that don't read are never newer.
bool version_newer(std::string_view a, std::string_view b);

// The version a signature's trusted comment names: its tab-separated field "version:{v}".
std::optional<std::string> signed_version(std::string_view trusted_comment);

// This build's key under the manifest's "platforms": "linux-x86_64", "linux-aarch64", ...
std::string_view update_platform();

// Reads a manifest: "version", optional "notes" and "pub_date", and "url" with "signature" from
// `platform` under "platforms" or else from the top level.
std::expected<UpdateOffer, std::string> parse_update_manifest(std::string_view text,
                                                              std::string_view platform);

// Unpacks a release archive (a gzip-compressed tar of the install folder: folders, regular files
// and symbolic links with relative names) into `folder`, which must not exist yet. Everything
// lands beneath it: each entry is placed one folder at a time from the folder itself, never
// through a link (an earlier entry's included), never over an earlier entry; a link must point
// inside by its text alone (relative, its ".." first and no higher than the folder); hard links
// and names that climb or are absolute are refused. On failure what was unpacked stays for the
// caller to remove.
std::expected<void, std::string> unpack_release(std::string_view archive,
                                                const std::filesystem::path& folder);

// Why a build given no update key (the default) can't update.
inline constexpr std::string_view NO_UPDATE_KEY = "This build has no signing key for updates";
// Why a copy whose folder has no install.json (the build folder, or a copy of it put elsewhere)
// can't update: an update replaces the whole folder, and only an install made the folder its own.
inline constexpr std::string_view NOT_INSTALLED =
    "This copy of Quill wasn't installed, so updates never replace its folder";
// Why a copy installed for all users (the Debian package's, or any in a folder this user can't
// write) isn't updated by itself.
inline constexpr std::string_view INSTALLED_FOR_ALL =
    "Quill is installed for all users of this computer, so the system's package manager updates "
    "it";

class Updater : public Component {
 public:
  // `program`: the running program's path, whose folder is the install folder unless the
  // settings name one (tests give another).
  explicit Updater(std::filesystem::path program = util::running_executable())
      : program_(std::move(program)) {}
  std::string_view name() const override { return "updater"; }
  std::expected<void, std::string> init(App& app, const Json& settings) override;
  const std::vector<std::string>& endpoints() const { return endpoints_; }
  const std::string& pubkey() const { return pubkey_; }
  // Why this copy can never install an update, none when it can: it has no usable key
  // (NO_UPDATE_KEY, or a key that doesn't read), or its install folder isn't its own to replace
  // (NOT_INSTALLED when the running program's folder is no install folder, INSTALLED_FOR_ALL for
  // the package manager's or another user's). Such a copy never asks for the manifest.
  std::optional<std::string> unavailable() const;
  // Downloads `url` (https, or http to 127.0.0.1 for tests) and its signature `url + ".sig"`
  // and returns the bytes only when the signature checks out against the configured key.
  std::expected<std::string, std::string> download_verified(const std::string& url) const;

  // Asks the manifest: none on 204 or when the offered version isn't newer than `running`.
  std::expected<std::optional<UpdateOffer>, UpdateError> check(std::string_view running) const;
  // The offer's archive, whole, asked for with "Accept: application/octet-stream".
  std::expected<std::string, UpdateError> download(const UpdateOffer& offer) const;
  // Checks the archive against the offer's signature and the configured key; gives the
  // signature's trusted comment.
  std::expected<std::string, UpdateError> verify(std::string_view archive,
                                                 const UpdateOffer& offer) const;
  // Replaces the install folder with the archive's content: unpacked beside it, then swapped in
  // by renames (the old folder comes back when the swap fails). `required` (relative, may be
  // empty) must be a file in the archive: the executable the restart runs.
  std::expected<void, UpdateError> install(std::string_view archive,
                                           const std::filesystem::path& required) const;
  // The folder an install replaces: the setting "installFolder", else the running program's
  // folder (which counts only when it holds an install.json, see unavailable()).
  std::filesystem::path install_folder() const;

 private:
  std::filesystem::path program_;
  std::vector<std::string> endpoints_;
  std::string pubkey_;
  std::filesystem::path install_folder_;
};

// A whole HTTP(S) GET; error for a transport failure or a status other than 200.
std::expected<std::string, std::string> http_get(const std::string& url);

}  // namespace quill::shell
