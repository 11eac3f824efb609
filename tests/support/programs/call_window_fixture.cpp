// A GTK 3 program that stands in for a call application: it opens the windows described on its
// command line, can hold the microphone or play into the output, and can start a child of its own
// executable (as call applications run their audio in a helper process). Tests copy it to a path
// holding a call application's fragment ("/opt/zoom/zoom") so its executable matches a table row.
//
//   --windows JSON   [{"title": "...", "children": [WIDGET, ...]}, ...] where a WIDGET is
//                    {"role": "button"|"menuitem"|"combo"|"toggle"|"label"|"group",
//                     "name": "...", "description": "...", "sensitive": true,
//                     "children": [WIDGET, ...]}  (children only for "group")
//   --fill N         N more labels in the first window, in nested groups of 50
//   --record         records from the default input until it ends
//   --play           plays silence into the default output until it ends
//   --wait           (without windows) runs until a signal ends it, ignoring standard input
//   --child ARGS     starts its own executable once more with these arguments (one text, split at
//                    spaces), e.g. --child "--record"
//
// The first line written is {"ready":true,"pid":n,"child":n} once the windows are mapped (and
// the child has said it is ready). It ends on "quit" or the end of its standard input.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Json = nlohmann::json;

std::atomic<bool> g_stop{false};
pid_t g_child = -1;

// The streams not yet connected: the ready line waits for none to be left, as the sound server
// lists a stream from its connection on.
std::mutex g_streams_mutex;
std::condition_variable g_streams_cv;
int g_streams_connecting = 0;

void stream_settled() {
  std::lock_guard lock(g_streams_mutex);
  --g_streams_connecting;
  g_streams_cv.notify_all();
}

void audio_loop(bool record) {
  pa_sample_spec format{PA_SAMPLE_S16LE, 16000, 1};
  int err = 0;
  pa_simple* s =
      pa_simple_new(nullptr, "call-window-fixture", record ? PA_STREAM_RECORD : PA_STREAM_PLAYBACK,
                    nullptr, record ? "microphone" : "far end", &format, nullptr, nullptr, &err);
  // pa_simple_new returns once the stream is ready (or has failed).
  stream_settled();
  if (!s) {
    std::fprintf(stderr, "call_window_fixture: no sound server: %s\n", pa_strerror(err));
    return;
  }
  std::vector<char> buf(3200);
  while (!g_stop) {
    int r = record ? pa_simple_read(s, buf.data(), buf.size(), &err)
                   : pa_simple_write(s, buf.data(), buf.size(), &err);
    if (r < 0) break;
  }
  pa_simple_free(s);
}

GtkWidget* widget_of(const Json& desc) {
  const std::string role = desc.value("role", "label");
  const std::string name = desc.value("name", "");
  GtkWidget* w = nullptr;
  if (role == "button") {
    w = gtk_button_new_with_label(name.c_str());
  } else if (role == "toggle") {
    w = gtk_toggle_button_new_with_label(name.c_str());
  } else if (role == "menuitem") {
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* item = gtk_menu_item_new_with_label(name.c_str());
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
    if (!desc.value("sensitive", true)) gtk_widget_set_sensitive(item, FALSE);
    w = bar;
  } else if (role == "combo") {
    w = gtk_combo_box_text_new();
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(w), "one");
  } else if (role == "group") {
    w = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (auto it = desc.find("children"); it != desc.end() && it->is_array())
      for (const auto& c : *it) gtk_box_pack_start(GTK_BOX(w), widget_of(c), FALSE, FALSE, 0);
  } else {
    w = gtk_label_new(name.c_str());
  }
  AtkObject* a = gtk_widget_get_accessible(w);
  if (role != "menuitem") {
    if (!name.empty()) atk_object_set_name(a, name.c_str());
    const std::string description = desc.value("description", "");
    if (!description.empty()) atk_object_set_description(a, description.c_str());
    if (!desc.value("sensitive", true)) gtk_widget_set_sensitive(w, FALSE);
  }
  return w;
}

// N labels in groups of 50 nested one inside the other.
GtkWidget* filler(int n) {
  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* box = outer;
  for (int i = 0; i < n; ++i) {
    if (i > 0 && i % 50 == 0) {
      GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      gtk_box_pack_start(GTK_BOX(box), inner, FALSE, FALSE, 0);
      box = inner;
    }
    gtk_box_pack_start(GTK_BOX(box), gtk_label_new(("item " + std::to_string(i)).c_str()), FALSE,
                       FALSE, 0);
  }
  return outer;
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  bool quit = status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR ||
              (line && std::string(line).rfind("quit", 0) == 0);
  g_free(line);
  if (quit) {
    gtk_main_quit();
    return FALSE;
  }
  return TRUE;
}

pid_t start_child(const std::string& args) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<std::string> words = {"/proc/self/exe", "--wait"};
    std::istringstream in(args);
    for (std::string w; in >> w;) words.push_back(w);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) _exit(127);
    exe[n] = 0;
    words[0] = exe;
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(exe, argv.data());
    _exit(127);
  }
  close(fds[1]);
  // Wait for the child's ready line.
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') {
  }
  close(fds[0]);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  Json windows = Json::array();
  int fill = 0;
  bool record = false, play = false;
  std::string child_args;
  bool has_child = false, wait = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--windows")
      windows = Json::parse(next());
    else if (a == "--fill")
      fill = std::stoi(next());
    else if (a == "--record")
      record = true;
    else if (a == "--play")
      play = true;
    else if (a == "--wait")
      wait = true;
    else if (a == "--child") {
      has_child = true;
      child_args = next();
    }
  }
  std::vector<std::thread> audio;
  g_streams_connecting = int{record} + int{play};
  if (record) audio.emplace_back(audio_loop, true);
  if (play) audio.emplace_back(audio_loop, false);
  if (has_child) g_child = start_child(child_args);

  const bool gui = !windows.empty();
  if (gui) {
    gtk_init(&argc, &argv);
    bool first = true;
    for (const auto& desc : windows) {
      GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(window), desc.value("title", "").c_str());
      gtk_window_set_default_size(GTK_WINDOW(window), 320, 240);
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      if (auto it = desc.find("children"); it != desc.end() && it->is_array())
        for (const auto& c : *it) gtk_box_pack_start(GTK_BOX(box), widget_of(c), FALSE, FALSE, 0);
      if (first && fill > 0) gtk_box_pack_start(GTK_BOX(box), filler(fill), FALSE, FALSE, 0);
      first = false;
      gtk_container_add(GTK_CONTAINER(window), box);
      gtk_widget_show_all(window);
    }
    while (gtk_events_pending()) gtk_main_iteration();
  }
  {
    std::unique_lock lock(g_streams_mutex);
    g_streams_cv.wait(lock, [] { return g_streams_connecting == 0; });
  }
  std::printf("{\"ready\":true,\"pid\":%d,\"child\":%d}\n", getpid(), g_child);
  std::fflush(stdout);
  if (gui) {
    GIOChannel* in = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
    gtk_main();
  } else if (wait) {
    for (;;) pause();  // until a signal ends it
  } else {
    std::string line;
    while (std::getline(std::cin, line) && line.rfind("quit", 0) != 0) {
    }
  }
  g_stop = true;
  for (auto& t : audio) t.join();
  if (g_child > 0) {
    kill(g_child, SIGTERM);
    waitpid(g_child, nullptr, 0);
  }
  return 0;
}
