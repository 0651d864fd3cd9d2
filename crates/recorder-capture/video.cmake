# Video capture: X11 stream, fallback grabber, pacing, source listing, game hint.
target_sources(recorder_capture PRIVATE
  src/recorder_capture/game_hint.cpp
)

lumenta_add_tests(recorder_capture_video_tests
  SOURCES
    tests/game_hint_test.cpp
  LIBS recorder_capture)
