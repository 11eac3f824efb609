#include "shell/plugins.h"

#include <fmt/format.h>

#include "shell/components.h"

namespace quill::shell {

namespace {

std::optional<std::string> string_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
  return args[key].get<std::string>();
}

std::optional<int> int_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_number_integer())
    return std::nullopt;
  return args[key].get<int>();
}

void answer(const CommandCall& call, std::expected<void, std::string> r) {
  if (r) {
    call.reply.ok(nullptr);
  } else {
    call.reply.error(r.error());
  }
}

std::string missing(const CommandCall& call, const char* key) {
  return fmt::format("command {} missing required key {}", call.name, key);
}

bool window_call(App& app, CommandCall& call, std::string_view op) {
  // A page acts on its own window unless it names another by label.
  const std::string label = string_arg(call.args, "label").value_or(call.window);
  auto window = app.get_window(label);
  if (op == "get_all_windows") {
    call.reply.ok(Json(app.window_labels()));
    return true;
  }
  if (!window) {
    call.reply.error("window not found");
    return true;
  }
  if (op == "show") {
    answer(call, window->show());
  } else if (op == "hide") {
    answer(call, window->hide());
  } else if (op == "set_focus") {
    answer(call, window->set_focus());
  } else if (op == "is_visible") {
    call.reply.ok(window->is_visible());
  } else if (op == "set_always_on_top") {
    if (!call.args.contains("value") || !call.args["value"].is_boolean()) {
      call.reply.error(missing(call, "value"));
    } else {
      answer(call, window->set_always_on_top(call.args["value"].get<bool>()));
    }
  } else if (op == "set_size" || op == "set_position") {
    const char* a = op == "set_size" ? "width" : "x";
    const char* b = op == "set_size" ? "height" : "y";
    auto first = int_arg(call.args, a);
    auto second = int_arg(call.args, b);
    if (!first) {
      call.reply.error(missing(call, a));
    } else if (!second) {
      call.reply.error(missing(call, b));
    } else {
      answer(call, op == "set_size" ? window->set_size(*first, *second)
                                    : window->set_position(*first, *second));
    }
  } else {
    return false;
  }
  return true;
}

bool store_call(App& app, CommandCall& call, std::string_view op) {
  auto store = app.component<SettingsStore>();
  if (!store) {
    call.reply.error("the settings store is not available");
    return true;
  }
  if (op == "get" || op == "has" || op == "delete" || op == "set") {
    auto key = string_arg(call.args, "key");
    if (!key) {
      call.reply.error(missing(call, "key"));
      return true;
    }
    if (op == "get") {
      auto v = store->get(*key);
      call.reply.ok(v ? Json::array({*v, true}) : Json::array({nullptr, false}));
    } else if (op == "has") {
      call.reply.ok(store->get(*key).has_value());
    } else if (op == "delete") {
      call.reply.ok(store->remove(*key));
    } else {
      if (!call.args.contains("value")) {
        call.reply.error(missing(call, "value"));
        return true;
      }
      store->set(*key, call.args["value"]);
      call.reply.ok(nullptr);
    }
    return true;
  }
  const Json all = store->entries();
  if (op == "entries") {
    Json out = Json::array();
    for (auto it = all.begin(); it != all.end(); ++it) out.push_back(Json::array({it.key(), *it}));
    call.reply.ok(out);
  } else if (op == "keys") {
    Json out = Json::array();
    for (auto it = all.begin(); it != all.end(); ++it) out.push_back(it.key());
    call.reply.ok(out);
  } else if (op == "length") {
    call.reply.ok(all.size());
  } else if (op == "save") {
    answer(call, store->save());
  } else if (op == "reload") {
    answer(call, store->reload());
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool handle_plugin_call(App& app, CommandCall& call) {
  std::string_view name = call.name;
  if (!name.starts_with("plugin:")) return false;
  name.remove_prefix(7);
  const auto bar = name.find('|');
  if (bar == std::string_view::npos) return false;
  const std::string_view family = name.substr(0, bar);
  const std::string_view op = name.substr(bar + 1);
  if (family == "window") return window_call(app, call, op);
  if (family == "store") return store_call(app, call, op);
  if (family == "app") {
    const auto& ctx = app.context();
    if (op == "name") return call.reply.ok(ctx.product_name), true;
    if (op == "version") return call.reply.ok(ctx.version), true;
    if (op == "identifier") return call.reply.ok(ctx.identifier), true;
  }
  return false;
}

}  // namespace quill::shell
