#include "window/window_runner.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <mutex>
#include <utility>

#include "window/x11_frame.h"

// From GLFW's native access (glfw3native.h, which would bring in Xlib's
// macros): the X11 window id, 0 when the window is not an X11 window.
extern "C" unsigned long glfwGetX11Window(GLFWwindow* window);

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;

// The last GLFW error, for the runner's error text.
std::mutex g_error_mutex;
std::string g_last_error;

void remember_glfw_error(int code, const char* description) {
  std::lock_guard guard(g_error_mutex);
  g_last_error = "GLFW error " + std::to_string(code) + ": " + (description ? description : "unknown");
}

std::string take_glfw_error() {
  std::lock_guard guard(g_error_mutex);
  std::string text = g_last_error.empty() ? std::string("unknown GLFW error") : g_last_error;
  g_last_error.clear();
  return text;
}

int to_screen(double value) {
  if (!(value > INT_MIN / 2)) return INT_MIN / 2;
  if (!(value < INT_MAX / 2)) return INT_MAX / 2;
  return static_cast<int>(std::lround(value));
}

// Shared between the GUI thread and the handle other threads hold. GLFW is
// only touched while `alive`, which the runner clears before it terminates.
struct ShellSignals {
  std::mutex mutex;
  bool alive = true;
  std::atomic<bool> raise{false};
};

class ShellHandle : public GuiContextHandle {
 public:
  explicit ShellHandle(std::shared_ptr<ShellSignals> signals) : signals_(std::move(signals)) {}

  void request_repaint() override {
    std::lock_guard guard(signals_->mutex);
    if (signals_->alive) glfwPostEmptyEvent();
  }

  void bring_to_front() override {
    signals_->raise = true;  // window calls belong to the GUI thread
    request_repaint();
  }

 private:
  std::shared_ptr<ShellSignals> signals_;
};

// Counts Up-arrow presses between frames. Installed before the toolkit's
// callbacks, which call it after their own.
struct KeyPresses {
  int arrow_up = 0;
};

void count_key_press(GLFWwindow* window, int key, int, int action, int) {
  auto* presses = static_cast<KeyPresses*>(glfwGetWindowUserPointer(window));
  if (presses != nullptr && key == GLFW_KEY_UP && action != GLFW_RELEASE) ++presses->arrow_up;
}

}  // namespace

std::optional<OuterRect> FrameContext::outer_rect() const {
  if (frame_reader_ == nullptr) return std::nullopt;
  auto rect = frame_reader_->outer_rect();
  if (!rect) return std::nullopt;
  const float s = pixels_per_point_;
  return OuterRect{static_cast<float>(rect->x) / s, static_cast<float>(rect->y) / s,
                   static_cast<float>(int64_t{rect->x} + rect->width) / s,
                   static_cast<float>(int64_t{rect->y} + rect->height) / s};
}

void FrameContext::request_repaint_after(std::chrono::milliseconds delay) {
  auto at = Clock::now() + delay;
  if (!next_frame_ || at < *next_frame_) next_frame_ = at;
}

void FrameContext::minimize() { glfwIconifyWindow(window_); }

std::optional<TextureHandle> FrameContext::load_texture(std::span<const uint8_t> rgba, uint32_t width,
                                                        uint32_t height) {
  if (width == 0 || height == 0 || rgba.size() != size_t{width} * height * 4) return std::nullopt;
  GLuint texture = 0;
  glGenTextures(1, &texture);
  if (texture == 0) return std::nullopt;
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
               GL_UNSIGNED_BYTE, rgba.data());
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  textures_.push_back(texture);
  return TextureHandle{reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(texture)), width, height};
}

class WindowShell {
 public:
  static Status run(const WindowOptions& options, const AppCreator& create);

 private:
  static void draw_frame(GLFWwindow* window, WindowApp& app, FrameContext& frame);
};

Status WindowShell::run(const WindowOptions& options, const AppCreator& create) {
  glfwSetErrorCallback(remember_glfw_error);
  if (!glfwInit()) return Error{"cannot open the window: " + take_glfw_error()};

  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_id.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_id.c_str());
  GLFWwindow* window = glfwCreateWindow(to_screen(options.width), to_screen(options.height),
                                        options.title.c_str(), nullptr, nullptr);
  if (window == nullptr) {
    std::string why = take_glfw_error();
    glfwTerminate();
    return Error{"cannot open the window: " + why};
  }

  float scale_x = 1.0f, scale_y = 1.0f;
  glfwGetWindowContentScale(window, &scale_x, &scale_y);
  const float ppp = std::isfinite(scale_x) && scale_x > 0.0f ? scale_x : 1.0f;

  glfwSetWindowSizeLimits(window, to_screen(options.min_width * ppp), to_screen(options.min_height * ppp),
                          GLFW_DONT_CARE, GLFW_DONT_CARE);
  if (!options.icon_rgba.empty()) {
    GLFWimage icon{static_cast<int>(options.icon_width), static_cast<int>(options.icon_height),
                   const_cast<unsigned char*>(options.icon_rgba.data())};
    glfwSetWindowIcon(window, 1, &icon);
  }
  auto frame_reader = WindowFrameReader::open(static_cast<uint32_t>(glfwGetX11Window(window)));
  if (options.position) {
    // The position names the frame's corner; GLFW places the content area.
    FrameExtents frame{0, 0, 0, 0};
    if (frame_reader) frame = frame_reader->request_extents(std::chrono::milliseconds(500));
    glfwSetWindowPos(window, to_screen(options.position->first * ppp + frame[0]),
                     to_screen(options.position->second * ppp + frame[2]));
  }

  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  KeyPresses key_presses;
  glfwSetWindowUserPointer(window, &key_presses);
  glfwSetKeyCallback(window, count_key_press);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;  // no imgui.ini in the working folder
  ImGui::GetIO().LogFilename = nullptr;
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");

  auto signals = std::make_shared<ShellSignals>();
  std::vector<uint32_t> textures;
  {
    // Wakes the loop from any thread; gone before GLFW terminates.
    std::stop_callback wake_to_close(options.close_when, [signals] {
      std::lock_guard guard(signals->mutex);
      if (signals->alive) glfwPostEmptyEvent();
    });
    CreationContext context{ppp, std::make_shared<ShellHandle>(signals)};
    std::unique_ptr<WindowApp> app = create(context);
    glfwShowWindow(window);

    std::optional<Clock::time_point> next_frame = Clock::now();
    const auto closing = [&] { return glfwWindowShouldClose(window) || options.close_when.stop_requested(); };
    while (app && !closing()) {
      bool woken = true;
      if (!next_frame) {
        glfwWaitEvents();
      } else {
        auto now = Clock::now();
        if (*next_frame <= now) {
          glfwPollEvents();
          woken = false;
        } else {
          glfwWaitEventsTimeout(std::chrono::duration<double>(*next_frame - now).count());
          woken = Clock::now() < *next_frame;
        }
      }
      if (closing()) break;
      if (signals->raise.exchange(false)) {
        glfwRestoreWindow(window);
        glfwShowWindow(window);
        glfwFocusWindow(window);
        glfwRequestWindowAttention(window);
      }

      FrameContext frame(window, ppp, textures, frame_reader.get(), std::exchange(key_presses.arrow_up, 0));
      draw_frame(window, *app, frame);
      next_frame = frame.next_frame_;
      // Input is handled one frame late in places (a press, then the release
      // that makes a click); one more frame lets it settle.
      if (woken) next_frame = Clock::now();
    }
  }

  {
    std::lock_guard guard(signals->mutex);
    signals->alive = false;
  }
  if (!textures.empty()) glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwSetWindowUserPointer(window, nullptr);
  glfwDestroyWindow(window);
  glfwTerminate();
  return {};
}

void WindowShell::draw_frame(GLFWwindow* window, WindowApp& app, FrameContext& frame) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  app.update(frame);
  ImGui::Render();
  int width = 0, height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(1.0f, 1.0f, 1.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
}

Status run_window(const WindowOptions& options, const AppCreator& create) {
  return WindowShell::run(options, create);
}

}  // namespace ostrel
