# Global marker hotkey: shortcut text and labels, X11 key grabs, presses.
add_library(lumenta_hotkey STATIC
  src/lumenta/hotkey/hot_key.cpp
  src/lumenta/hotkey/key_code.cpp
)
target_include_directories(lumenta_hotkey PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(lumenta_hotkey PUBLIC recorder_core fmt::fmt)
target_link_libraries(lumenta_core PUBLIC lumenta_hotkey)

lumenta_add_tests(lumenta_hotkey_tests
  SOURCES
    tests/hotkey_text_test.cpp
  LIBS lumenta_hotkey)
