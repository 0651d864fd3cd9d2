# The window's theme: palette, fonts, widgets, textures, with the fonts and pictures embedded.
# The Saira cuts come from assets/fonts/node_modules (scripts/build.sh runs npm ci there),
# JetBrains Mono and DejaVu Sans from Debian's font packages.
set(LUMENTA_FONT_MODULES ${PROJECT_SOURCE_DIR}/assets/fonts/node_modules/@fontsource)
set(LUMENTA_ASSETS
  SAIRA_400 ${LUMENTA_FONT_MODULES}/saira/files/saira-latin-400-normal.woff2
  SAIRA_600 ${LUMENTA_FONT_MODULES}/saira/files/saira-latin-600-normal.woff2
  SAIRA_CONDENSED_700 ${LUMENTA_FONT_MODULES}/saira-condensed/files/saira-condensed-latin-700-normal.woff2
  JETBRAINS_MONO /usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf
  DEJAVU_SANS /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
  LOGO_PNG ${PROJECT_SOURCE_DIR}/assets/images/logo.png
  WINDOW_ICON_PNG ${PROJECT_SOURCE_DIR}/assets/images/window-icon.png
)
set(_lumenta_asset_defs)
set(_lumenta_asset_files)
while(LUMENTA_ASSETS)
  list(POP_FRONT LUMENTA_ASSETS _name _path)
  if(NOT EXISTS ${_path})
    message(WARNING "asset missing (run scripts/build.sh to fetch it): ${_path}")
  endif()
  list(APPEND _lumenta_asset_defs "LUMENTA_ASSET_${_name}=\"${_path}\"")
  list(APPEND _lumenta_asset_files ${_path})
endwhile()
set(_lumenta_embedded ${CMAKE_CURRENT_SOURCE_DIR}/src/lumenta/theme/embedded.cpp)
# .incbin is invisible to the compiler's dependency scan: name the files here.
set_source_files_properties(${_lumenta_embedded} PROPERTIES
  COMPILE_DEFINITIONS "${_lumenta_asset_defs}"
  OBJECT_DEPENDS "${_lumenta_asset_files}")

add_library(lumenta_theme STATIC
  ${_lumenta_embedded}
  src/lumenta/theme/fonts.cpp
  src/lumenta/theme/texture.cpp
  src/lumenta/theme/theme.cpp
  src/lumenta/theme/widgets.cpp
)
target_include_directories(lumenta_theme PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(lumenta_theme PUBLIC lumenta_imgui lumenta_repaint recorder_core PRIVATE stb)

lumenta_add_tests(lumenta_theme_tests
  SOURCES
    tests/theme_format_test.cpp
    tests/theme_shapes_test.cpp
    tests/theme_widgets_test.cpp
  LIBS lumenta_theme)

# What the fonts cost in time and memory: a measurement run by hand (tools/bench/fonts).
add_executable(fonts_bench ${PROJECT_SOURCE_DIR}/tools/bench/fonts/fonts_bench.cpp)
target_link_libraries(fonts_bench PRIVATE lumenta_theme)
