// Presenting part of a frame where the window system can.

#include "ui/partial_present.h"

#if defined(_WIN32) || defined(__APPLE__)

namespace launcher::ui {

// WGL and CGL have no such copy: the window swaps whole frames.
bool can_present_part(GLFWwindow*) { return false; }
void present_part(GLFWwindow*, PixelRect, int, int) {}

} // namespace launcher::ui

#else

#include <algorithm>
#include <cstring>

#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

namespace launcher::ui {
namespace {

using CopySubBuffer = void (*)(Display*, GLXDrawable, int x, int y, int width, int height);

CopySubBuffer copy_sub_buffer(GLFWwindow* window) {
    Display* display = glfwGetX11Display();
    if (display == nullptr || glfwGetGLXWindow(window) == 0)
        return nullptr;
    const char* extensions = glXQueryExtensionsString(display, DefaultScreen(display));
    if (extensions == nullptr || std::strstr(extensions, "GLX_MESA_copy_sub_buffer") == nullptr)
        return nullptr;
    // The extension string has to be checked first: glXGetProcAddress may return a non-null
    // pointer even for a function the driver lacks.
    return reinterpret_cast<CopySubBuffer>(
        glXGetProcAddress(reinterpret_cast<const GLubyte*>("glXCopySubBufferMESA")));
}

} // namespace

bool can_present_part(GLFWwindow* window) { return copy_sub_buffer(window) != nullptr; }

void present_part(GLFWwindow* window, PixelRect rect, int width, int height) {
    static const CopySubBuffer copy = copy_sub_buffer(window);
    const int x0 = std::max(rect.x0, 0), x1 = std::min(rect.x1, width);
    // Clipped to the buffer, then flipped: with height 600, rows 10 to 50 are copied from y = 550,
    // 40 high.
    const int y0 = std::max(rect.y0, 0), y1 = std::min(rect.y1, height);
    if (copy == nullptr || x1 <= x0 || y1 <= y0)
        return;
    // GLX counts rows from the bottom.
    copy(glfwGetX11Display(), glfwGetGLXWindow(window), x0, height - y1, x1 - x0, y1 - y0);
}

} // namespace launcher::ui

#endif
