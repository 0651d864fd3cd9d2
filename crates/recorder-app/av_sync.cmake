# Audio against video in a recorded file: flashes and tone bursts measured in the decoded MP4.
pkg_check_modules(AV_SYNC_DEPS REQUIRED IMPORTED_TARGET libpulse-simple xcb libavformat libavcodec libavutil)
add_executable(lumenta_av_sync_tests ${CMAKE_CURRENT_LIST_DIR}/tests/av_sync_test.cpp)
target_include_directories(lumenta_av_sync_tests PRIVATE ${PROJECT_SOURCE_DIR}/crates/recorder-core/src)
target_link_libraries(lumenta_av_sync_tests PRIVATE PkgConfig::AV_SYNC_DEPS fmt::fmt GTest::gtest GTest::gtest_main)
target_compile_definitions(lumenta_av_sync_tests PRIVATE LUMENTA_EXE="$<TARGET_FILE:lumenta>")
add_dependencies(lumenta_av_sync_tests lumenta)
# Alone: beside the suite's parallel encodes, the capture threads are starved for hundreds of
# milliseconds at a time and the figure measures the machine rather than the recorder.
gtest_discover_tests(lumenta_av_sync_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
