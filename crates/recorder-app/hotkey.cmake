# Global marker hotkey: shortcut text and labels, X11 key grabs, presses.
pkg_check_modules(LUMENTA_HOTKEY_XCB REQUIRED IMPORTED_TARGET xcb xcb-xkb)

add_library(lumenta_hotkey STATIC
  src/lumenta/hotkey/marker_hotkey.cpp
  src/lumenta/hotkey/hot_key.cpp
  src/lumenta/hotkey/key_code.cpp
  src/lumenta/hotkey/quit_menu_item.cpp
  src/lumenta/hotkey/x11_auto_repeat.c
  src/lumenta/hotkey/x11_hotkey_service.cpp
  src/lumenta/hotkey/x11_key_names.c
  src/lumenta/hotkey/x11_keycode.cpp
)
target_include_directories(lumenta_hotkey PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(lumenta_hotkey PUBLIC recorder_core fmt::fmt PRIVATE recorder_capture PkgConfig::LUMENTA_HOTKEY_XCB Threads::Threads)
target_link_libraries(lumenta_core PUBLIC lumenta_hotkey)

# The X11 tests start an Xvfb of their own each and type on it through XTEST from a second client.
pkg_check_modules(LUMENTA_HOTKEY_XTEST REQUIRED IMPORTED_TARGET xcb-xtest)
lumenta_add_tests(lumenta_hotkey_tests
  SOURCES
    tests/hotkey_marker_test.cpp
    tests/hotkey_text_test.cpp
    tests/hotkey_x11_test.cpp
  LIBS lumenta_hotkey PkgConfig::LUMENTA_HOTKEY_XCB PkgConfig::LUMENTA_HOTKEY_XTEST)
