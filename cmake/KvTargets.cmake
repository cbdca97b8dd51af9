# Helpers shared by every target of the project.

# Our own code builds with warnings on, and treats them as errors. (g++ 12 warns about
# members left to their defaults in designated initializers: that is how we write them.)
function(kv_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wformat=2
    -Wimplicit-fallthrough -Wno-missing-field-initializers -Werror)
  # g++ 12 at -O3 reports overlaps inside std::string's own copy that cannot happen
  # (GCC bug 105329): without this, release builds of correct string code fail.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# What every test runs in, whatever the environment of the one who runs it: the program's
# own settings and what else it reads from the environment are cleared or fixed, so no
# verdict depends on them. A test that needs one sets it itself (in its code, or by
# appending to its ENVIRONMENT_MODIFICATION: the ENVIRONMENT property comes before these).
# The X server, session bus, keyring, HOME and XDG_CONFIG_HOME of a test that needs them
# are private ones from the scripts/with-* wrappers.
set(KV_TEST_ENVIRONMENT
  # the program's settings; the vision library's ffmpeg for network cameras; the photos' folder
  KV_VARNELLO_SERVER=unset: KV_UPDATE_URL=unset: KV_CAMERA=unset: KV_HANDS_MODEL=unset:
  KV_LOG=unset: KV_LOG_STYLE=unset: KV_FFMPEG=unset: KV_SHARED_DATA=unset:
  # the desktop: no display, bus or runtime folder but a wrapper's; GTK's choice of backend and scale
  DISPLAY=unset: WAYLAND_DISPLAY=unset: DBUS_SESSION_BUS_ADDRESS=unset: XDG_RUNTIME_DIR=unset:
  XDG_CONFIG_HOME=unset: GDK_BACKEND=unset: GDK_SCALE=unset: GDK_DPI_SCALE=unset:
  # what xdg-open reads to choose the program that opens an address
  BROWSER=unset: XDG_CURRENT_DESKTOP=unset: DESKTOP_SESSION=unset: KDE_FULL_SESSION=unset:
  GNOME_DESKTOP_SESSION_ID=unset:
  # requests go straight to the tests' local servers
  http_proxy=unset: https_proxy=unset: HTTPS_PROXY=unset: all_proxy=unset: ALL_PROXY=unset:
  # programs found by name (ffmpeg, xdg-open, minisign, ...) are the system's, temporary
  # files go to /tmp, and messages and numbers are written the same way everywhere
  PATH=set:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin TMPDIR=unset:
  LC_ALL=set:C.UTF-8 LANGUAGE=unset:)

# kv_test_environment(TEST...): the named CTest tests run in KV_TEST_ENVIRONMENT. Every
# test is registered through it (kv_add_test does so for its own).
function(kv_test_environment)
  set_tests_properties(${ARGN} PROPERTIES ENVIRONMENT_MODIFICATION "${KV_TEST_ENVIRONMENT}")
endfunction()

# Photos, with annotations, for the tests and benchmarks that run the models on real
# pictures. Their terms keep them out of the project: they are looked for beside the
# checkout. Only the folder's absence is a skip, with the reason KV_NO_SHARED_DATA; with
# the folder there, a photo that is missing or cannot be read is a failure. Code reads
# them through kv_shared_data (platform/tests/support/shared_data.h).
set(KV_SHARED_DATA ${PROJECT_SOURCE_DIR}/../shared/data)
set(KV_NO_SHARED_DATA "the photos in ../shared/data are not beside this checkout")

# kv_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [WRAPPER script [options]] [LABELS l])
# One GoogleTest program. Without a wrapper each test case is its own CTest test; with one
# (an X server, a session bus) the whole program runs once inside it.
function(kv_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;WRAPPER" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  kv_warnings(${name})
  # A program run whole holds many cases, each with deadlines of its own: its limit only
  # catches a hang, on a machine that may be slow and busy.
  if(NOT T_TIMEOUT AND T_WRAPPER)
    set(T_TIMEOUT 900)
  elseif(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_WRAPPER)
    list(POP_FRONT T_WRAPPER script)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/${script} ${T_WRAPPER} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
    kv_test_environment(${name})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
    # The cases are known only once the program is built: CTest sets their environment
    # after it has read them (a list does not survive gtest_discover_tests' PROPERTIES).
    set(environment ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
    file(WRITE ${environment}
      "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT_MODIFICATION [==[${KV_TEST_ENVIRONMENT}]==])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${environment})
  endif()
endfunction()

# kv_add_bench(NAME SOURCES a.cpp LIBS lib1)
function(kv_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  kv_warnings(${name})
endfunction()
