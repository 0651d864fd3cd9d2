# Dear ImGui from Debian's libimgui-dev (with its GLFW, OpenGL 3 and FreeType back ends),
# GLFW and OpenGL: one interface target for everything that draws.
pkg_check_modules(LUMENTA_IMGUI REQUIRED IMPORTED_TARGET imgui glfw3 freetype2)
find_package(OpenGL REQUIRED)
add_library(lumenta_imgui INTERFACE)
target_include_directories(lumenta_imgui INTERFACE /usr/include/imgui/backends)
target_link_libraries(lumenta_imgui INTERFACE PkgConfig::LUMENTA_IMGUI OpenGL::GL)
