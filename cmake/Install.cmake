# The install folder (`make install`, `cmake --install <build> --prefix DIR`): one self-contained
# folder that holds everything the program loads, and the whole of what an update replaces.
#
#   quill, libquill-desktop.so     the program and its desktop half, beside it
#   lib/web-extensions/            the module the web process loads for the pages' channel
#   lib/                           the document-reading module (opened on the first PDF or Word
#                                  import) and the pinned libraries from the dependency cache: ONNX Runtime,
#                                  whisper.cpp with ggml and its CPU back-end modules (side by
#                                  side: the back ends are loaded from libwhisper's folder)
#   licenses/                      their licences, and those of the interface's npm packages
#   share/icons/...                the app icon, for the desktop entry
#   share/quill/install-desktop-entry   registers the folder's program with the desktop
#   share/man/man1/quill.1         the manual page
#   install.json                   {"version", "kind"}: what makes the folder an install folder
#
# Run paths are $ORIGIN-relative, so the folder works wherever it lies and nothing in it points
# into the clone or the dependency cache. The default prefix is a folder of the user's own, which
# updates can replace.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local/lib/quill" CACHE PATH "The install folder" FORCE)
endif()

# What an install holds is stripped, as `cmake --install --strip` does, also without the option
# (its symbols doubled the folder's size), and so are the pinned libraries, which CMake's own
# strip step leaves as they are. QUILL_INSTALL_STRIP=OFF keeps the symbols.
option(QUILL_INSTALL_STRIP "Strip the program and its libraries when they are installed" ON)
if(QUILL_INSTALL_STRIP)
  install(CODE "set(CMAKE_INSTALL_DO_STRIP 1)")
endif()

# The program and its desktop half. Their build-tree run paths reach into the dependency cache;
# installed, every object that loads a pinned library (linked, or opened with dlopen, which
# follows the run path of the object that calls it) finds it in lib/, and nothing else.
set(QUILL_INSTALL_RPATH "$ORIGIN/lib")
# Both are built with the installed run path (the build tree's reach into the dependency cache
# comes from link options, which the install replaces below): a run path that CMake itself edits
# at install time ends with an empty entry in the build tree (its room for the new one), which
# the loader reads as the working folder, so a build started from a folder holding a library of
# a needed name would have loaded that one.
set_target_properties(quill quill_desktop_library PROPERTIES INSTALL_RPATH "${QUILL_INSTALL_RPATH}"
                                                              BUILD_WITH_INSTALL_RPATH ON)
if(TARGET quill_desktop_library_testing)
  set_target_properties(quill_desktop_library_testing PROPERTIES
    INSTALL_RPATH "${QUILL_INSTALL_RPATH}" BUILD_WITH_INSTALL_RPATH ON)
  # The install tests that drive an installed program put the test form of the desktop half over
  # a copy of an install folder's (`cmake --install <build> --component testing`): it is never
  # part of an install, a release or the package.
  install(TARGETS quill_desktop_library_testing LIBRARY DESTINATION . COMPONENT testing
          EXCLUDE_FROM_ALL)
  install(CODE "file(RPATH_SET FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/libquill-desktop.so\"
                     NEW_RPATH \"${QUILL_INSTALL_RPATH}\")" COMPONENT testing EXCLUDE_FROM_ALL)
endif()
install(TARGETS quill RUNTIME DESTINATION .)
install(TARGETS quill_desktop_library LIBRARY DESTINATION .)
# CMake changes only the part of a run path that it made itself; link options add more. The
# installed run path is exactly the one above.
foreach(file quill libquill-desktop.so)
  install(CODE "file(RPATH_SET FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\"
                     NEW_RPATH \"${QUILL_INSTALL_RPATH}\")")
endforeach()

# The document-reading module, opened by the desktop half through its run path; it links only
# Debian's libraries, so it needs no run path of its own.
install(TARGETS quill_documents LIBRARY DESTINATION lib)
# The web process's half of the pages' channel, where the shell looks for it (beside the desktop
# half, lib/web-extensions); it links only WebKit's web process library.
install(TARGETS quill_web_extension LIBRARY DESTINATION lib/web-extensions)
install(CODE "file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/libquill-documents.so\")")

# The pinned libraries, each under its soname (the cache holds version-named files and links).
install(FILES ${ONNXRUNTIME_LIB} DESTINATION lib)
foreach(soname libwhisper.so.1 libggml.so.0 libggml-base.so.0)
  file(REAL_PATH ${WHISPER_LIB_DIR}/${soname} real)
  install(FILES ${real} DESTINATION lib RENAME ${soname})
endforeach()
# ggml's CPU back ends, looked up when the install runs, not when the build was configured: the
# tests need only the variant this machine loads, and `make install`, `make release` and `make
# deb` have the set-up script build the others just before. What is installed runs on other
# processors too, so every variant the cache can build (a probe program for each in
# cpu-variants/) must be there; the tests that install a build folder take this machine's alone
# (QUILL_INSTALL_MACHINE_VARIANTS_ONLY=1).
get_filename_component(quill_cpu_variants ${WHISPER_LIB_DIR}/../cpu-variants ABSOLUTE)
install(CODE "
  file(GLOB variants RELATIVE \"${quill_cpu_variants}\" \"${quill_cpu_variants}/*\")
  set(missing)
  foreach(v \${variants})
    if(NOT EXISTS \"${WHISPER_LIB_DIR}/libggml-cpu-\${v}.so\")
      list(APPEND missing \${v})
    endif()
  endforeach()
  file(GLOB back_ends \"${WHISPER_LIB_DIR}/libggml-cpu-*.so\")
  if(NOT back_ends)
    message(FATAL_ERROR \"No ggml CPU back end in ${WHISPER_LIB_DIR}: run scripts/setup-deps again\")
  endif()
  if(missing AND NOT \"\$ENV{QUILL_INSTALL_MACHINE_VARIANTS_ONLY}\")
    string(REPLACE \";\" \" \" missing \"\${missing}\")
    message(FATAL_ERROR \"ggml's CPU back end is built for this processor only (not for \${missing}), \"
                        \"so an install would not run on others: run scripts/setup-deps \"
                        \"--all-cpu-variants first (make install, make release and make deb do)\")
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib\" TYPE FILE FILES \${back_ends})
  set(QUILL_GGML_BACK_ENDS)
  foreach(b \${back_ends})
    get_filename_component(name \${b} NAME)
    list(APPEND QUILL_GGML_BACK_ENDS \${name})
  endforeach()")
set(quill_pinned_names libwhisper.so.1 libggml.so.0 libggml-base.so.0)
get_filename_component(name ${ONNXRUNTIME_LIB} NAME)
list(APPEND quill_pinned_names ${name})
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(name ${quill_pinned_names} \${QUILL_GGML_BACK_ENDS})
      execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/\${name}\"
                      RESULT_VARIABLE stripped)
      if(NOT stripped EQUAL 0)
        message(FATAL_ERROR \"could not strip lib/\${name}\")
      endif()
    endforeach()
  endif()")

# Their licences, and those of the interface's npm packages.
if(NOT ONNXRUNTIME_LICENSE_DIR OR NOT EXISTS ${ONNXRUNTIME_LICENSE_DIR}/copyright
   OR NOT WHISPER_LICENSE_DIR OR NOT EXISTS ${WHISPER_LICENSE_DIR}/whisper.cpp.txt)
  message(FATAL_ERROR "No licence files in ${QUILL_DEPS_DIR}: run scripts/setup-deps again")
endif()
install(FILES ${ONNXRUNTIME_LICENSE_DIR}/copyright DESTINATION licenses/onnxruntime)
# whisper.cpp's licence covers the ggml in its tree.
install(FILES ${WHISPER_LICENSE_DIR}/whisper.cpp.txt DESTINATION licenses/whisper.cpp
        RENAME LICENSE)
set(QUILL_INTERFACE_LICENSES ${CMAKE_BINARY_DIR}/install/interface-licenses.txt)
add_custom_command(OUTPUT ${QUILL_INTERFACE_LICENSES}
  COMMAND ${NODE_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/interface-licenses
          ${PROJECT_SOURCE_DIR}/ui/package-lock.json ${UI_NODE_MODULES} ${QUILL_INTERFACE_LICENSES}
  DEPENDS ${PROJECT_SOURCE_DIR}/ui/package-lock.json ${PROJECT_SOURCE_DIR}/scripts/interface-licenses
  COMMENT "Collecting the licences of the interface's npm packages" VERBATIM)
# Built with the program (`make install` builds this target, and `make build` everything).
add_custom_target(quill_install_files ALL DEPENDS ${QUILL_INTERFACE_LICENSES})
install(FILES ${QUILL_INTERFACE_LICENSES} DESTINATION licenses RENAME interface.txt)

# The icon and the desktop registration.
install(FILES ${PROJECT_SOURCE_DIR}/ui/public/app-icon.png
        DESTINATION share/icons/hicolor/512x512/apps RENAME ${QUILL_BUNDLE_ID}.png)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/install-desktop-entry DESTINATION share/quill)
# The manual page, which the Debian package puts on the system's manual path.
install(FILES ${PROJECT_SOURCE_DIR}/docs/quill.1 DESTINATION share/man/man1)

# What makes the folder an install folder; the Debian package's copy says "package" instead.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/install/install.json
     CONTENT "{\"version\": \"${PROJECT_VERSION}\", \"kind\": \"folder\"}\n")
install(FILES ${CMAKE_BINARY_DIR}/install/install.json DESTINATION .)
