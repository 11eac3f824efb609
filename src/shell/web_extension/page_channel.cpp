// The pages' channel to the core, on the web process's side. WebKit loads this module into the
// web process (webkit_web_context_set_web_extensions_directory). It gives the main world of
// every page, and the isolated world named at initialisation (the drawn-area reporter's), a
// function `__QUILL_SEND__(text)` that sends the text to the page's view as a WebKit user message
// named after the world ("quill" for the main world). The core reads a user message as a string
// (GVariant): unlike a script message, whose value the core must read as a JavaScript value, it
// starts no JavaScript engine in the core's own process.
//
// The other way, the core's scripts for a page come as user messages too ("eval", below).
//
// Only strings pass; anything else is dropped here, as the core would drop it.
#include <cstring>
#include <string>

#include <webkit2/webkit-web-extension.h>

namespace {

WebKitWebExtension* g_extension = nullptr;
std::string g_isolated_world;
// The isolated world, made once: a world made again by the same name would be another world.
WebKitScriptWorld* g_isolated = nullptr;
constexpr const char* MAIN_FRAME_KEY = "quill-main-frame";

struct Sender {
  guint64 page_id;
  std::string world;
};

void send(const char* text, gpointer data) {
  const auto* sender = static_cast<const Sender*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, sender->page_id);
  if (!page || !text) return;
  WebKitUserMessage* message =
      webkit_user_message_new(sender->world.c_str(), g_variant_new_string(text));
  // No reply is awaited: the core answers through the page's own script.
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  // The main frame, for the core's scripts (on_page_message): kept on the page at each new
  // document, as the page's own getter is deprecated in this WebKit.
  g_object_set_data_full(G_OBJECT(page), MAIN_FRAME_KEY, g_object_ref(frame), g_object_unref);
  const char* name = webkit_script_world_get_name(world);
  const std::string world_name = name ? name : "";
  if (world != webkit_script_world_get_default() && world_name != g_isolated_world) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  // The main world's messages are named "quill", the isolated world's after it.
  auto* sender =
      new Sender{webkit_web_page_get_id(page), world_name.empty() ? "quill" : world_name};
  JSCValue* fn = jsc_value_new_function(
      context, "__QUILL_SEND__", G_CALLBACK(send), sender,
      [](gpointer data) { delete static_cast<Sender*>(data); }, G_TYPE_NONE, 1, G_TYPE_STRING);
  JSCValue* global = jsc_context_get_global_object(context);
  // Not enumerable, not writable, not configurable: a page script can't replace it.
  jsc_value_object_define_property_data(global, "__QUILL_SEND__", JSCValuePropertyFlags(0), fn);
  g_object_unref(global);
  g_object_unref(fn);
  g_object_unref(context);
}

// The core's scripts for a page (its replies and events): "eval" with (world, script), the
// world's name empty for the page's own. Run here, they need no JavaScript engine in the core's
// process either, as running them through the view would.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), "eval") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) return TRUE;
  const char* world_name = nullptr;
  const char* script = nullptr;
  g_variant_get(params, "(&s&s)", &world_name, &script);
  auto* frame = static_cast<WebKitFrame*>(g_object_get_data(G_OBJECT(page), MAIN_FRAME_KEY));
  if (!frame) return TRUE;
  WebKitScriptWorld* world = !*world_name ? webkit_script_world_get_default()
                             : g_isolated && g_isolated_world == world_name ? g_isolated
                                                                            : nullptr;
  if (!world) return TRUE;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (JSCValue* result = jsc_context_evaluate(context, script, -1)) g_object_unref(result);
  // A failing script is the page's to report (the core's scripts catch their own errors).
  jsc_context_clear_exception(context);
  g_object_unref(context);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

// The script engine's options, set before the engine starts (the module is loaded first).

// Its helper threads. By default it keeps as many garbage-collection markers and compiler threads
// as the machine has cores, up to eight; each one that ever ran keeps its stack and its own
// allocation caches for the rest of the day. The pages' heaps are small, so one marker beside the
// collector and one thread for each optimising compiler keep their work as quick. Set here, it
// holds for the web process alone: an environment setting would reach every program started from
// the desktop.
void fewer_engine_threads() {
  for (const char* option :
       {"numberOfGCMarkers", "numberOfDFGCompilerThreads", "numberOfFTLCompilerThreads"})
    jsc_options_set_uint(option, 1);
}

// Its tiers. The engine runs a function in its interpreter until the function has earned machine
// code (a call counts 15, a turn of a loop 1), then runs that until it has earned the optimising
// compiler's. By default 500 and 1,000 earn them, so nearly every function of the start's one-off
// work (the first renders, the first replies) was compiled, much of it twice, and that code, the
// compilers' own pages and their records stayed in memory for the rest of the day. Here both take
// twenty times as much: a function earns machine code after about 670 calls or 10,000 turns of a
// loop, so the start's work, run once, stays in the interpreter, and what runs again is compiled
// soon. Measured against WebKit's own tiers (QUILL_SCRIPT_TIERS=webkit; the web view's steps
// benchmark for the steps users wait for, the idle-memory benchmark for the memory at rest): a
// hundred times as much saved a little more memory at rest, but the first opening of a long
// meeting's Transcript tab and typing into its search, left to the interpreter, were visibly
// slower; ten times as much kept their pace and saved less. Machine code at WebKit's threshold
// with only the optimising compiler's raised was no quicker. At twenty times those steps, the
// search box and the live view keep WebKit's pace, and the memory at rest stays within its goal.
void compile_only_what_keeps_running() {
  for (const char* option : {"thresholdForJITAfterWarmUp", "thresholdForJITSoon"})
    jsc_options_set_int(option, 10'000);
  for (const char* option : {"thresholdForOptimizeAfterWarmUp",
                             "thresholdForOptimizeAfterLongWarmUp", "thresholdForOptimizeSoon"})
    jsc_options_set_int(option, 20'000);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* data) {
  fewer_engine_threads();
  // For measuring the tiers against WebKit's own: the web process has the program's environment.
  if (const char* tiers = g_getenv("QUILL_SCRIPT_TIERS");
      !tiers || std::strcmp(tiers, "webkit") != 0)
    compile_only_what_keeps_running();
  g_extension = extension;
  if (data && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_STRING))
    g_isolated_world = g_variant_get_string(const_cast<GVariant*>(data), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
  if (!g_isolated_world.empty()) {
    // Kept for the life of the process: the world the reporter's scripts run in.
    g_isolated = webkit_script_world_new_with_name(g_isolated_world.c_str());
    g_signal_connect(g_isolated, "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
  }
}
