# Every fuzz target also runs without libFuzzer over its saved corpus, so the
# corpus is a regression test in the normal build.
include(${PROJECT_SOURCE_DIR}/fuzz/targets.cmake)
foreach(name IN LISTS QEV_FUZZ_TARGETS)
  add_executable(${name}_replay
    ${PROJECT_SOURCE_DIR}/fuzz/${name}_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_include_directories(${name}_replay PRIVATE
    ${PROJECT_SOURCE_DIR}/fuzz ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}_replay PRIVATE qev)
  add_test(NAME fuzz_corpus.${name}
           COMMAND ${name}_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
endforeach()

# Regenerates the seed inputs: seed_corpus <source>/fuzz/corpus
add_executable(seed_corpus ${PROJECT_SOURCE_DIR}/fuzz/seed_corpus.cpp)
target_include_directories(seed_corpus PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(seed_corpus PRIVATE qev)
