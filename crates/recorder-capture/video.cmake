# Video capture: X11 stream, fallback grabber, pacing, source listing, game hint.
pkg_check_modules(VIDEO_X11 REQUIRED IMPORTED_TARGET xcb xcb-shm xcb-damage xcb-xfixes xcb-randr xcb-composite)
# Only the tests read the authority library directly, to compare with it.
pkg_check_modules(VIDEO_XAU REQUIRED IMPORTED_TARGET xau)

target_include_directories(recorder_capture PRIVATE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(recorder_capture PRIVATE PkgConfig::VIDEO_X11 ${LIBYUV_LIBRARY})
# Every captured pixel goes through these loops; vectorised they take a third of the time.
set_source_files_properties(src/recorder_capture/x11/pixels.cpp PROPERTIES COMPILE_OPTIONS -ftree-vectorize)

lumenta_add_tests(recorder_capture_video_tests
  SOURCES
    tests/game_hint_test.cpp
    tests/video_change_history_test.cpp
    tests/sources_test.cpp
    tests/video_capture_test.cpp
    tests/video_dispatcher_test.cpp
    tests/video_frame_slot_test.cpp
    tests/video_pacing_test.cpp
    tests/video_pixels_test.cpp
    tests/video_scale_test.cpp
    tests/video_test_display.cpp
    tests/video_x11_test.cpp
  LIBS recorder_capture PkgConfig::VIDEO_X11 PkgConfig::VIDEO_XAU)
# The tests convert pictures the way the stream does, to compare.
target_include_directories(recorder_capture_video_tests PRIVATE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(recorder_capture_video_tests PRIVATE ${LIBYUV_LIBRARY})

# Capture cost at full HD on the running display (a measuring tool, not a test).
add_executable(capture_bench ${CMAKE_SOURCE_DIR}/tools/bench/capture/capture_bench.cpp)
target_link_libraries(capture_bench PRIVATE recorder_capture)

# The candidates for scaling a picture above the output size, side by side (a measuring tool).
pkg_check_modules(VIDEO_SWSCALE_BENCH REQUIRED IMPORTED_TARGET libswscale libavutil)
add_executable(scale_bench ${CMAKE_SOURCE_DIR}/tools/bench/capture/scale_bench.cpp)
target_include_directories(scale_bench PRIVATE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(scale_bench PRIVATE recorder_capture PkgConfig::VIDEO_SWSCALE_BENCH ${LIBYUV_LIBRARY} fmt::fmt)

# The record bench's moving picture.
add_executable(scroll_player ${CMAKE_SOURCE_DIR}/tools/bench/record/scroll_player.cpp)
target_link_libraries(scroll_player PRIVATE PkgConfig::VIDEO_X11)
