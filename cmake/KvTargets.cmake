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

# kv_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [WRAPPER script [options]] [LOCK name] [LABELS l])
# One GoogleTest program. Without a wrapper or a lock each test case is its own CTest
# test; with one (an X server, a session bus) the whole program runs once inside it. A
# program with a LOCK holds the machine-wide lock /tmp/<name>.lock while it runs, so that
# it never runs beside another holder, not even one of another checkout's test run.
function(kv_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT;LOCK" "SOURCES;LIBS;LABELS;WRAPPER" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  kv_warnings(${name})
  # A program run whole holds many cases, each with deadlines of its own: its limit only
  # catches a hang, on a machine that may be slow and busy.
  if(NOT T_TIMEOUT AND (T_WRAPPER OR T_LOCK))
    set(T_TIMEOUT 900)
  elseif(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_WRAPPER OR T_LOCK)
    set(command $<TARGET_FILE:${name}>)
    if(T_WRAPPER)
      list(POP_FRONT T_WRAPPER script)
      set(command ${PROJECT_SOURCE_DIR}/scripts/${script} ${T_WRAPPER} ${command})
    endif()
    if(T_LOCK)
      # CTest counts the time spent waiting for the lock too: wait at most half of it.
      math(EXPR wait "${T_TIMEOUT} / 2")
      set(command flock -w ${wait} /tmp/${T_LOCK}.lock ${command})
    endif()
    add_test(NAME ${name} COMMAND ${command})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
    if(T_LOCK)
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${T_LOCK})
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  endif()
endfunction()

# kv_add_bench(NAME SOURCES a.cpp LIBS lib1)
function(kv_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  kv_warnings(${name})
endfunction()
