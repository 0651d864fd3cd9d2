# Dear ImGui with its GLFW, OpenGL 3 and FreeType back ends, built here from Debian's own source
# package (scripts/fetch-imgui.sh puts it in the build folder): Debian's binary package has 16-bit
# characters, which turn every emoji into U+FFFD. Like Debian's build, stb comes from libstb-dev.
# IMGUI_USE_WCHAR32 changes ImWchar and the layout of ImGui's structures: it is a public definition
# of the target, so every file that includes imgui.h sees it.
set(LUMENTA_IMGUI_VERSION 1.86)
set(LUMENTA_IMGUI_DIR ${CMAKE_BINARY_DIR}/third_party/imgui-${LUMENTA_IMGUI_VERSION})
if(NOT EXISTS ${LUMENTA_IMGUI_DIR}/imgui.cpp)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-imgui.sh ${CMAKE_BINARY_DIR}/third_party
                  RESULT_VARIABLE _lumenta_imgui_fetch)
  if(NOT _lumenta_imgui_fetch EQUAL 0 OR NOT EXISTS ${LUMENTA_IMGUI_DIR}/imgui.cpp)
    message(FATAL_ERROR "Dear ImGui ${LUMENTA_IMGUI_VERSION} missing in ${LUMENTA_IMGUI_DIR}: run scripts/build.sh")
  endif()
endif()

pkg_check_modules(LUMENTA_IMGUI_DEPS REQUIRED IMPORTED_TARGET glfw3 freetype2 fontconfig)
find_package(OpenGL REQUIRED)
add_library(lumenta_imgui STATIC
  ${LUMENTA_IMGUI_DIR}/imgui.cpp
  ${LUMENTA_IMGUI_DIR}/imgui_draw.cpp
  ${LUMENTA_IMGUI_DIR}/imgui_tables.cpp
  ${LUMENTA_IMGUI_DIR}/imgui_widgets.cpp
  ${LUMENTA_IMGUI_DIR}/backends/imgui_impl_glfw.cpp
  ${LUMENTA_IMGUI_DIR}/backends/imgui_impl_opengl3.cpp
  ${LUMENTA_IMGUI_DIR}/misc/freetype/imgui_freetype.cpp
  ${LUMENTA_IMGUI_DIR}/misc/cpp/imgui_stdlib.cpp
  src/lumenta/theme/drawn_text.cpp
)
target_compile_definitions(lumenta_imgui
  PUBLIC IMGUI_USE_WCHAR32 IMGUI_ENABLE_FREETYPE
  PRIVATE IMGUI_DISABLE_STB_RECT_PACK_IMPLEMENTATION "IMGUI_STB_RECT_PACK_FILENAME=<stb/stb_rect_pack.h>"
          IMGUI_DISABLE_STB_TRUETYPE_IMPLEMENTATION "IMGUI_STB_TRUETYPE_FILENAME=<stb/stb_truetype.h>")
# Not our code: its headers are system headers to us, and its warnings are not ours to fix.
target_include_directories(lumenta_imgui SYSTEM PUBLIC
  ${LUMENTA_IMGUI_DIR} ${LUMENTA_IMGUI_DIR}/backends ${LUMENTA_IMGUI_DIR}/misc/freetype ${LUMENTA_IMGUI_DIR}/misc/cpp)
target_include_directories(lumenta_imgui PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
set_source_files_properties(
  ${LUMENTA_IMGUI_DIR}/imgui.cpp ${LUMENTA_IMGUI_DIR}/imgui_draw.cpp ${LUMENTA_IMGUI_DIR}/imgui_tables.cpp
  ${LUMENTA_IMGUI_DIR}/imgui_widgets.cpp ${LUMENTA_IMGUI_DIR}/backends/imgui_impl_glfw.cpp
  ${LUMENTA_IMGUI_DIR}/backends/imgui_impl_opengl3.cpp ${LUMENTA_IMGUI_DIR}/misc/freetype/imgui_freetype.cpp
  ${LUMENTA_IMGUI_DIR}/misc/cpp/imgui_stdlib.cpp
  PROPERTIES COMPILE_OPTIONS "-w")
set_target_properties(lumenta_imgui PROPERTIES POSITION_INDEPENDENT_CODE ON)
if(LUMENTA_SANITIZE MATCHES "undefined")
  # Its GL loader fills a union of 54 function pointers through a member array declared with 53:
  # the last write stays inside the union, but the bounds check stops the window at start-up.
  set_property(SOURCE ${LUMENTA_IMGUI_DIR}/backends/imgui_impl_opengl3.cpp APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=bounds)
endif()
# Text drawn by ImGui's own widgets passes through the theme's note of missing characters
# (theme/drawn_text.cpp): the atlas bakes only what is drawn.
target_link_options(lumenta_imgui INTERFACE
  "LINKER:--wrap=_ZN10ImDrawList7AddTextEPK6ImFontfRK6ImVec2jPKcS7_fPK6ImVec4"
  "LINKER:--wrap=_ZN10ImDrawList7AddTextERK6ImVec2jPKcS4_")
target_link_libraries(lumenta_imgui PUBLIC PkgConfig::LUMENTA_IMGUI_DEPS OpenGL::GL stb ${CMAKE_DL_LIBS})
