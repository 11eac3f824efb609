# Every library the tree links, as imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(CURL REQUIRED)

function(quill_pkg name)
  pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
endfunction()

# quill_headers_of(<target> <library target> [<macro>]): the compile side of a library that the
# code opens at run time, on first use (util::SharedLibrary), instead of linking it: its include
# folders and compile options, without the library. With <macro>, also the soname of the library
# found, as the loader will be asked for it (<macro>="libzip.so.4"): the number moves between
# releases (Debian 13 has libzip.so.5).
function(quill_headers_of target library)
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE
                             $<TARGET_PROPERTY:${library},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_options(${target} INTERFACE
                         $<TARGET_PROPERTY:${library},INTERFACE_COMPILE_OPTIONS>)
  target_link_libraries(${target} INTERFACE ${CMAKE_DL_LIBS})
  if(ARGC EQUAL 3)
    get_target_property(files ${library} INTERFACE_LINK_LIBRARIES)
    list(GET files 0 file)
    execute_process(COMMAND readelf -d "${file}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
    if(failed OR NOT dynamic MATCHES "Library soname: \\[([^]]+)\\]")
      message(FATAL_ERROR "No soname in ${file} (${library})")
    endif()
    target_compile_definitions(${target} INTERFACE ${ARGV2}="${CMAKE_MATCH_1}")
  endif()
endfunction()

quill_pkg(SODIUM libsodium)
quill_pkg(ICU icu-uc icu-i18n)
quill_pkg(PULSE libpulse)
# The echo canceller's webrtc-audio-processing: 1.3 where the machine has it (Debian 13 has only
# that), else 0.3 (Debian 12). Their interfaces differ, so src/engine compiles the back end of the
# one found: QUILL_ECHO_WEBRTC is "1" or "0_3". 1.3 is the 1.x whose library that back end was
# checked against (its soname and mangled names, src/engine/echo_webrtc_1.cpp).
pkg_check_modules(WEBRTC_APM QUIET IMPORTED_TARGET GLOBAL webrtc-audio-processing-1>=1.3)
if(WEBRTC_APM_FOUND)
  set(QUILL_ECHO_WEBRTC 1)
else()
  quill_pkg(WEBRTC_APM webrtc-audio-processing)
  set(QUILL_ECHO_WEBRTC 0_3)
endif()
message(STATUS "Echo canceller: webrtc-audio-processing ${WEBRTC_APM_VERSION}")
quill_pkg(FFTW3F fftw3f)
quill_pkg(EIGEN3 eigen3)
quill_pkg(OPUS opus)
quill_pkg(OGG ogg)
quill_pkg(POPPLER_CPP poppler-cpp)
quill_pkg(LIBZIP libzip)
quill_pkg(PUGIXML pugixml)
quill_pkg(LIBSECRET libsecret-1)
quill_pkg(GTK3 gtk+-3.0)
quill_pkg(WEBKIT webkit2gtk-4.1)
quill_pkg(APPINDICATOR ayatana-appindicator3-0.1)
quill_pkg(LIBNOTIFY libnotify)
quill_pkg(X11LIBS x11 xext xtst xfixes xi xdamage)
quill_pkg(ATSPI atspi-2)
quill_pkg(XCB_NATIVE xcb xcb-xfixes xcb-xtest)
quill_pkg(XCB_SHAPE xcb-shape)
quill_pkg(XCB_XKB xcb-xkb)
quill_pkg(GDK_PIXBUF gdk-pixbuf-2.0)
quill_pkg(JPEG libjpeg)
# Opened on first use by the code that needs them (the speakers' features, the echo canceller,
# the AI-app bundle), so only their headers are compiled against.
quill_headers_of(quill_fftw3f_headers PkgConfig::FFTW3F QUILL_FFTW3F_SONAME)
quill_headers_of(quill_webrtc_apm_headers PkgConfig::WEBRTC_APM)
quill_headers_of(quill_libzip_headers PkgConfig::LIBZIP QUILL_LIBZIP_SONAME)

# Standalone asio (header only).
add_library(quill_asio INTERFACE)
target_compile_definitions(quill_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(quill_asio INTERFACE Threads::Threads)

# cpp-httplib for local test servers.
add_library(quill_httplib INTERFACE)
# Debian builds the library part of cpp-httplib as a shared library.
target_link_libraries(quill_httplib INTERFACE cpp-httplib Threads::Threads)

# SQLite: the release's own where scripts/setup-deps found it new enough (SQLITE_SYSTEM, its
# version), else the library it compiled once into the dependency cache, compiled into the
# program, with the options that change its interface handed over for the header.
if(SQLITE_SYSTEM)
  pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET GLOBAL sqlite3>=${SQLITE_SYSTEM})
  add_library(quill_sqlite INTERFACE)
  target_link_libraries(quill_sqlite INTERFACE PkgConfig::SQLITE3)
else()
  if(NOT SQLITE_LIB OR NOT EXISTS "${SQLITE_LIB}")
    message(FATAL_ERROR "No SQLite library in ${QUILL_DEPS_DIR}: run scripts/setup-deps first")
  endif()
  add_library(quill_sqlite STATIC IMPORTED GLOBAL)
  set_target_properties(quill_sqlite PROPERTIES IMPORTED_LOCATION "${SQLITE_LIB}")
  target_include_directories(quill_sqlite SYSTEM INTERFACE ${SQLITE_SRC_DIR})
  target_compile_definitions(quill_sqlite INTERFACE ${SQLITE_DEFINES})
  target_link_libraries(quill_sqlite INTERFACE Threads::Threads ${CMAKE_DL_LIBS} m)
endif()

# ONNX Runtime: the npm package's shared library with Debian's C API headers.
add_library(quill_onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(quill_onnxruntime PROPERTIES
  IMPORTED_LOCATION ${ONNXRUNTIME_LIB}
  IMPORTED_NO_SONAME OFF
  INTERFACE_INCLUDE_DIRECTORIES ${ONNXRUNTIME_INCLUDE_DIR})
quill_headers_of(quill_onnxruntime_headers quill_onnxruntime)

# whisper.cpp built by scripts/setup-deps: the headers here; the library (WHISPER_LIB_DIR) is
# loaded at run time.
if(NOT WHISPER_LIB_DIR OR NOT EXISTS "${WHISPER_LIB_DIR}/libwhisper.so.1")
  message(FATAL_ERROR "No whisper.cpp build in ${QUILL_DEPS_DIR}: run scripts/setup-deps again")
endif()
add_library(quill_whisper_headers INTERFACE)
target_include_directories(quill_whisper_headers SYSTEM INTERFACE ${WHISPER_INCLUDE_DIR})
target_link_libraries(quill_whisper_headers INTERFACE ${CMAKE_DL_LIBS})
# The library itself, for the benchmark that calls whisper.cpp directly beside the runner.
add_library(quill_whisper SHARED IMPORTED GLOBAL)
set_target_properties(quill_whisper PROPERTIES
  IMPORTED_LOCATION "${WHISPER_LIB_DIR}/libwhisper.so.1"
  INTERFACE_LINK_LIBRARIES quill_whisper_headers)
