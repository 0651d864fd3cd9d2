# Audio capture: PulseAudio devices and inputs, the mixing chain.
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)

target_link_libraries(recorder_capture PRIVATE PkgConfig::LIBPULSE PkgConfig::SOXR)

pkg_check_modules(LIBPULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
lumenta_add_tests(recorder_capture_audio_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/audio_capture_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/audio_device_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/audio_input_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/audio_mixer_test.cpp
  LIBS recorder_capture PkgConfig::LIBPULSE PkgConfig::LIBPULSE_SIMPLE)

# CPU per captured second and continuity of the blocks (a measurement, not a test):
#   scripts' sound server running, then build-*/tools/bench/audio/audio_capture_bench [seconds]
add_executable(audio_capture_bench ${PROJECT_SOURCE_DIR}/tools/bench/audio/audio_capture_bench.cpp)
target_link_libraries(audio_capture_bench PRIVATE recorder_capture)
set_target_properties(audio_capture_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tools/bench/audio)
