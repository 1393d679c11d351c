# Build conventions shared by every folder: warnings, sanitizers, and helpers that turn a folder
# into a static library or a set of test programs without listing its files by hand.

# A compiler cache makes rebuilds after a branch switch or a fresh clone of the same tree cheap.
find_program(QUARNELO_CCACHE ccache)
if(QUARNELO_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER "${QUARNELO_CCACHE}")
  # ccache caches units that use a precompiled header only with these two sloppiness options.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros;${QUARNELO_CCACHE}")
endif()

# Every change relinks a hundred-odd sanitizer programs; lld does that in half the time of the
# default linker. Without it the default linker is used.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" QUARNELO_HAVE_LLD)
if(QUARNELO_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
  # Each test program carries its own copy of the libraries' debug information; compressed, a
  # sanitizer tree needs about half the disk, and reports and debuggers read it as before.
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-unused-parameter)
if(QUARNELO_WERROR)
  add_compile_options(-Werror)
endif()

if(QUARNELO_SANITIZE AND QUARNELO_TSAN)
  message(FATAL_ERROR "QUARNELO_SANITIZE and QUARNELO_TSAN cannot be combined")
endif()
if(QUARNELO_SANITIZE)
  # float-cast-overflow is not part of "undefined": a float converted to an integer that cannot
  # hold it is undefined all the same, and audio levels and scaled sizes are such conversions.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
  # The sanitizers' per-check data makes position-independent programs carry tens of megabytes of
  # relocations each; fixed-address programs need none. Libraries stay position independent.
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
endif()
if(QUARNELO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(QUARNELO_FUZZ)
  # Coverage for libFuzzer in every library; only the fuzz programs link its main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Every program lands in <build>/bin and every plug-in in <build>/bin/plugins, so the engine, the
# tools and whatever the engine starts find each other beside it. Tests and benchmarks stay in
# their folders' build directories (quarnelo_folder_tests sets that per test program).
set(QUARNELO_BIN_DIR "${PROJECT_BINARY_DIR}/bin")
set(QUARNELO_PLUGIN_DIR "${QUARNELO_BIN_DIR}/plugins")
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${QUARNELO_BIN_DIR}")

# Build identity reported over the control channel.
set(QUARNELO_BUILD_CONFIGURATION "${CMAKE_BUILD_TYPE}")

# quarnelo_folder_library(<target> [DEPS <targets>...])
# Builds every .cc of the calling folder (not its subfolders' tests) into a static library.
# The include root is engine/, so headers are included as "core/error.h", "ipc/frame_codec.h".
function(quarnelo_folder_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  # A folder without sources yet still gets a real static library (from an empty file), so the
  # folder's CMakeLists may set PRIVATE properties on it like on any other.
  if(NOT sources)
    set(placeholder "${CMAKE_CURRENT_BINARY_DIR}/${target}_placeholder.cc")
    if(NOT EXISTS "${placeholder}")
      file(WRITE "${placeholder}" "// No sources in this folder yet.\n")
    endif()
    set(sources "${placeholder}")
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/engine")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# quarnelo_folder_tests(LIBS <targets>...)
# Every *_test.cc of the calling folder becomes its own GoogleTest program and CTest test, so
# one broken test file never stops the others from building.
# PROTOCOL_PCH: the folder's tests nearly all include the generated control-protocol header.
function(quarnelo_folder_tests)
  cmake_parse_arguments(ARG "PROTOCOL_PCH" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
  get_filename_component(area "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  foreach(test_source IN LISTS tests)
    get_filename_component(name "${test_source}" NAME_WE)
    set(target "${area}_${name}")
    add_executable(${target} "${test_source}")
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} quarnelo_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    if(ARG_PROTOCOL_PCH)
      quarnelo_use_protocol_pch(${target})
    endif()
    add_test(NAME "${area}.${name}" COMMAND ${target})
    set_tests_properties("${area}.${name}" PROPERTIES TIMEOUT 300 ENVIRONMENT
                          "QUARNELO_TEST_BINARY_DIR=${PROJECT_BINARY_DIR};QUARNELO_TEST_BIN_DIR=${QUARNELO_BIN_DIR}")
  endforeach()
endfunction()

# quarnelo_use_protocol_pch(<target>)
# Compiles the target with the shared precompiled control-protocol header (engine/protocol). For
# targets whose sources nearly all include that header; others would only pay for loading it.
function(quarnelo_use_protocol_pch target)
  set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM quarnelo_protocol_pch)
  # GCC refuses the header when _REENTRANT differs from when it was built; test programs get
  # -pthread from the test framework, so every user and the header itself are built with it.
  target_compile_options(${target} PRIVATE -pthread)
endfunction()
