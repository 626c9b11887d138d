# Shared build helpers. Sources are globbed so that adding a file needs no
# edit here; CONFIGURE_DEPENDS re-runs the glob on every build.

find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
if(NOT TARGET asio::asio)
  add_library(asio_standalone INTERFACE)
  target_include_directories(asio_standalone SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
  # Asio picks its allocator for coroutine frames and handlers from a
  # libstdc++ macro that only some files have seen when Asio's headers come
  # first; pinned, so memory one file allocates is freed the same way in all.
  target_compile_definitions(asio_standalone INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1)
  target_link_libraries(asio_standalone INTERFACE Threads::Threads)
  add_library(asio::asio ALIAS asio_standalone)
endif()

# corvane_glob_sources(VAR DIR...) — every .cpp below the given folders.
function(corvane_glob_sources var)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND files ${found})
  endforeach()
  corvane_coroutine_sources(${files})
  set(${var} ${files} PARENT_SCOPE)
endfunction()

# corvane_coroutine_sources(FILES...) — GCC 12 reports its own allocation of
# Asio's coroutine frames as mismatched new/delete at every co_await: a false
# positive, silenced only on the files that hold coroutines.
function(corvane_coroutine_sources)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  foreach(src IN LISTS ARGN)
    file(STRINGS ${src} uses REGEX "co_await|co_return|co_spawn|awaitable" LIMIT_COUNT 1)
    if(uses)
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS -Wno-mismatched-new-delete)
    endif()
  endforeach()
endfunction()

set(CORVANE_TEST_BATCHES ON)

# corvane_test_code(TARGETS...) — test programs, fakes and test tools are
# built for a run and read only when one fails: line tables are enough for
# a failure's file and line, and a quarter quicker to compile than full
# debug information; -O1 takes another quarter off against -O2. In the
# sanitized trees they are not optimised at all, which halves their compile
# there; every check stays, and the code under test (the libraries and
# programs they drive) keeps the tree's level.
function(corvane_test_code)
  foreach(target IN LISTS ARGN)
    if(CORVANE_SANITIZE)
      target_compile_options(${target} PRIVATE -O0)
    else()
      target_compile_options(${target} PRIVATE -O1 -g1)
    endif()
  endforeach()
endfunction()

# corvane_gtest(TARGET DIR LIBS...) — GoogleTest programs from the sources
# below DIR. Sources named "*_netns_test.cpp" make network namespaces: they
# go into a program of their own, TARGET_netns, whose tests carry the label
# "netns" and run one at a time under the "netns" resource lock.
function(corvane_gtest target dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(netns_srcs ${srcs})
  list(FILTER netns_srcs INCLUDE REGEX "_netns_test\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "_netns_test\\.cpp$")
  if(srcs)
    corvane_gtest_program(${target} ${dir} "${srcs}" "" ${ARGN})
  endif()
  if(netns_srcs)
    corvane_gtest_program(${target}_netns ${dir} "${netns_srcs}" "RESOURCE_LOCK;netns;LABELS;netns" ${ARGN})
  endif()
endfunction()

function(corvane_gtest_program target dir srcs extra_props)
  corvane_coroutine_sources(${srcs})
  add_executable(${target} ${srcs})
  # The test files of one program share most of their headers: compiled in
  # batches, they parse them once per batch. Not the namespace programs,
  # whose files each name their own limits and peers alike, nor a folder
  # that sets CORVANE_TEST_BATCHES off.
  if(CORVANE_TEST_BATCHES AND NOT target MATCHES "_netns$")
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # A batched file is no longer the main file, so GCC takes a fixture in
      # its anonymous namespace for one in a header.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  corvane_test_code(${target})
  # Test programs link the test variants of the libraries (their seams).
  set_target_properties(${target} PROPERTIES CORVANE_TEST_SEAMS ON)
  target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  # A suite folder sees its own files, its program's test helpers
  # ('support/' beside the suites) and the shared ones in tests/.
  target_include_directories(${target} PRIVATE ${dir} ${CMAKE_CURRENT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
    CORVANE_BUILD_DIR="${PROJECT_BINARY_DIR}"
    CORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # Tests of the suite "InNamespace" run only inside the outer test that
  # makes their namespace and starts them, those of the suites "InKeyring..."
  # and "InSession" only inside the outer test that gives them their own
  # session bus and keyring, those of "InChild" only as the fresh process an
  # outer test starts beside itself; CTest does not list them itself.
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "-InNamespace.*:InKeyring*.*:InSession.*:InChild.*"
    PROPERTIES TIMEOUT 300 ${extra_props})
endfunction()

# corvane_test_suites(PREFIX DIR LIBS...) — one test program per sub-folder
# of DIR, so one broken suite never stops the others from building. A
# sub-folder with its own CMakeLists.txt (for more libraries) is added as is.
function(corvane_test_suites prefix dir)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  foreach(child IN LISTS children)
    if(NOT IS_DIRECTORY ${child})
      continue()
    endif()
    if(EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
      continue()
    endif()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${child}/*.cpp)
    if(NOT srcs)
      continue()
    endif()
    get_filename_component(name ${child} NAME)
    corvane_gtest(${prefix}_${name}_tests ${child} ${ARGN})
  endforeach()
endfunction()
