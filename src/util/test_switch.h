// The test switch. A process started with QUILL_TEST_AUTOMATION=1 (the webview tests start the
// program so, through WebKitWebDriver) lets a WebDriver session drive its windows, and may be
// pointed at a stand-in cloud on this machine: QUILL_TEST_CLOUD, an http address on 127.0.0.1,
// takes the place of the cloud API, the sign-in service and the downloads host (models and
// updates), and QUILL_TEST_MODELS_KEY of the key the models' manifest and the updates are checked
// with. Without the switch the other two are never read, and an address off this machine is
// refused. With the switch, a copy in an install folder reports the version its install.json
// names, so that one build can stand for two releases in the updater's tests. QUILL_WEB_CONSOLE=1
// writes the pages' consoles to standard output, for the tests that read them.
//
// Only test builds read any of these: test_switch.cpp goes into the test programs and the test
// form of the program (build/testing/, with -DQUILL_TEST_SWITCHES=ON); the program that is
// installed, released and packaged has test_switch_off.cpp in its place, which reads nothing.
#pragma once

#include <optional>
#include <string>

namespace quill::util::test_switch {

// Whether the switch is on (read once per process).
bool automation();

// The stand-in cloud's address ("http://127.0.0.1:<port>", no trailing "/"), with the switch on.
std::optional<std::string> cloud();

// The models' manifest key (minisign public key text), with the switch on and a stand-in cloud.
std::optional<std::string> models_key();

// The version of the running copy's install.json, with the switch on; none without the switch
// or outside an install folder.
std::optional<std::string> version();

// Whether the pages' consoles go to standard output (QUILL_WEB_CONSOLE=1).
bool web_console();

// The build tree's folder of the module the web process loads for the pages' channel, for test
// programs and the test form of the program, which don't sit beside the desktop library's own.
// None in the installed program.
std::optional<std::string> web_extensions_folder();

// What cloud() makes of a value: only "http://127.0.0.1[:port]" or "http://localhost[:port]".
// In test builds only.
std::optional<std::string> loopback_address(const char* value);

}  // namespace quill::util::test_switch
