// Starting dictation in the running program: the worker on its own thread with the events that
// carry the saved settings, and, once the main window shows, the voice bar. The application's
// setup step calls start() once and after_show() once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "dictation/event.h"
#include "dictation/worker.h"
#include "shell/shell.h"
#include "util/json.h"

namespace quill::dictation {

// The voice-activity detector of dictation: the Silero model of the models folder, loaded when
// the worker first holds an engine; none when it doesn't load (every piece is then transcribed).
std::function<std::unique_ptr<engine::Vad>()> silero_detector(std::filesystem::path models);

// The events that hand the saved settings ("settings.json") to a new worker, in the order it
// takes them: the dictionary, the snippets, the polish switches, the cues, the history rules and,
// only when a valid one is stored, the writing styles.
std::vector<Event> settings_events(const util::Json& settings,
                                   std::vector<std::string> dictionary);

// The worker's thread and the channel's sending end. The thread runs for the rest of the process
// (the worker keeps a sender for its microphone, so its channel never closes).
struct Dictation {
  EventSender sender;
};

// Creates the channel, starts the worker on a plain thread with `setup` (its receiver and sender
// are filled in here), sends the settings events and, with an application, starts the voice
// bar's hover watcher.
Dictation start(shell::App* app, WorkerSetup setup, const util::Json& settings,
                std::vector<std::string> dictionary);
// The same over a channel made beforehand (for an Os that needs the sender before the worker).
Dictation start_with(shell::App* app, WorkerSetup setup, EventSender tx, EventReceiver rx,
                     const util::Json& settings, std::vector<std::string> dictionary);

// After the main window shows: with an application, the voice bar is built a second later.
// (A wake from sleep reaches the worker through the application's wake handler.)
void after_show(shell::App* app, const Dictation& dictation);

}  // namespace quill::dictation
