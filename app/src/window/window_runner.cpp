#include "window/window_runner.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include "backend/x11_window_frame.h"
#include "common/named_thread.h"
#include "window/input_queue.h"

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

// The window's input between frames: the events in the order they came, and
// the Up-arrow presses since the last frame (counted as they come, whenever
// the queue hands them to the toolkit).
struct WindowInput {
  InputQueue queue;
  int arrow_up = 0;
  // Where the pointer events handled so far put the pointer; none before the
  // first.
  std::optional<std::pair<float, float>> pointer;
};

WindowInput* input_of(GLFWwindow* window) { return static_cast<WindowInput*>(glfwGetWindowUserPointer(window)); }

// Where the pointer was when the event at hand happened, in the toolkit's
// coordinates (GLFW's window ones). The button and wheel callbacks carry no
// position, and asking the server tells where the pointer is now: on a busy
// machine events are handled late, after the pointer has gone on, and a click
// would land where the next one goes. The last pointer event says where the
// pointer was; the server is asked only before one came.
std::pair<float, float> cursor_of(GLFWwindow* window, const WindowInput& input) {
  if (input.pointer) return *input.pointer;
  double x = 0.0, y = 0.0;
  glfwGetCursorPos(window, &x, &y);
  return {static_cast<float>(x), static_cast<float>(y)};
}

void on_key(GLFWwindow* window, int key, int, int action, int) {
  WindowInput* input = input_of(window);
  if (input == nullptr) return;
  if (key == GLFW_KEY_UP && action != GLFW_RELEASE) ++input->arrow_up;
  // The toolkit repeats a held key by itself.
  if (action != GLFW_REPEAT) input->queue.push(InputEvent::key(key, action == GLFW_PRESS));
}

void on_char(GLFWwindow* window, unsigned int codepoint) {
  if (WindowInput* input = input_of(window)) input->queue.push(InputEvent::character(codepoint));
}

void on_mouse_button(GLFWwindow* window, int button, int action, int) {
  if (WindowInput* input = input_of(window)) {
    const auto [x, y] = cursor_of(window, *input);
    input->queue.push(InputEvent::button(button, action == GLFW_PRESS, x, y));
  }
}

void on_scroll(GLFWwindow* window, double dx, double dy) {
  if (WindowInput* input = input_of(window)) {
    const auto [x, y] = cursor_of(window, *input);
    input->queue.push(InputEvent::scroll(static_cast<float>(dx), static_cast<float>(dy), x, y));
  }
}

void on_cursor_pos(GLFWwindow* window, double x, double y) {
  if (WindowInput* input = input_of(window)) {
    input->pointer = std::pair(static_cast<float>(x), static_cast<float>(y));
    input->queue.push(InputEvent::pointer(static_cast<float>(x), static_cast<float>(y)));
  }
}

// A window that moves under a still pointer gets no pointer event: where the
// pointer was in the window is no longer known.
void on_window_moved(GLFWwindow* window, int, int) {
  if (WindowInput* input = input_of(window)) input->pointer.reset();
}

void on_focus(GLFWwindow* window, int focused) {
  if (WindowInput* input = input_of(window)) input->queue.push(InputEvent::focus(focused != 0));
}

// Hands the toolkit one frame of the queued input, after its back end has
// read the window's size and pointer for the frame.
void feed_toolkit(InputQueue& queue) {
  ImGuiIO& io = ImGui::GetIO();
  for (const InputEvent& e : queue.take_frame()) {
    switch (e.kind) {
      case InputEvent::Kind::Char: io.AddInputCharacter(static_cast<unsigned>(e.code)); break;
      case InputEvent::Kind::Scroll:
        io.MouseWheelH += e.dx;
        io.MouseWheel += e.dy;
        break;
      case InputEvent::Kind::Focus: io.AddFocusEvent(e.down); break;
      case InputEvent::Kind::Key:
      case InputEvent::Kind::Button:
      case InputEvent::Kind::Pointer: break;  // as state, below
    }
  }
  for (int key = 0; key < InputQueue::kKeyCount && key < IM_ARRAYSIZE(io.KeysDown); ++key) {
    io.KeysDown[key] = queue.key_down(key);
  }
  io.KeyCtrl = queue.ctrl();
  io.KeyShift = queue.shift();
  io.KeyAlt = queue.alt();
  io.KeySuper = queue.super();
  for (int button = 0; button < IM_ARRAYSIZE(io.MouseDown); ++button) io.MouseDown[button] = queue.button_down(button);
  // The back end leaves the pointer unknown when it is outside an unfocused
  // window; otherwise the pointer is where the events handed out so far put it.
  if (const auto pointer = queue.pointer(); pointer && io.MousePos.x != -FLT_MAX) {
    io.MousePos = ImVec2(pointer->first, pointer->second);
  }
}

// The scale windows get on this display, as far as it is known before one
// exists: on X11 every monitor and window reports the same.
float expected_pixels_per_point() {
  float scale_x = 1.0f, scale_y = 1.0f;
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(monitor, &scale_x, &scale_y);
  return std::isfinite(scale_x) && scale_x > 0.0f ? scale_x : 1.0f;
}

using FontAtlasBuilder = std::function<std::unique_ptr<ImFontAtlas>(float)>;

// The atlas built on a thread of its own: rasterising the glyphs takes about
// as long as the GL context does to make, and neither needs the other. The
// toolkit's context is made only once the atlas is there: its allocation
// count, which every atlas allocation updates, is no one's meanwhile.
std::future<std::unique_ptr<ImFontAtlas>> start_font_atlas(const FontAtlasBuilder& build, float pixels_per_point) {
  auto promise = std::make_shared<std::promise<std::unique_ptr<ImFontAtlas>>>();
  auto ready = promise->get_future();
  auto started = start_named_thread("fonts", [promise, build, pixels_per_point] {
    promise->set_value(build(pixels_per_point));
  });
  if (!started) promise->set_value(build(pixels_per_point));
  return ready;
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

std::optional<std::pair<double, double>> FrameContext::screen_origin() const {
  if (frame_reader_ == nullptr) return std::nullopt;
  auto origin = frame_reader_->inner_origin();
  if (!origin) return std::nullopt;
  const ImVec2 viewport = ImGui::GetMainViewport()->Pos;
  return std::pair<double, double>(origin->first - double{viewport.x}, origin->second - double{viewport.y});
}

uint32_t FrameContext::x11_window() const { return static_cast<uint32_t>(glfwGetX11Window(window_)); }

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
  static void draw_frame(GLFWwindow* window, WindowApp& app, FrameContext& frame, InputQueue& input);
};

Status WindowShell::run(const WindowOptions& options, const AppCreator& create) {
  glfwSetErrorCallback(remember_glfw_error);
  bool initialised = false;
  {
    // The toolkit opens its X connection here, while other threads may open theirs.
    const auto connecting = lock_window_connects();
    initialised = glfwInit() == GLFW_TRUE;
  }
  if (!initialised) return Error::general("cannot open the window: " + take_glfw_error());

  const float expected_ppp = expected_pixels_per_point();
  std::future<std::unique_ptr<ImFontAtlas>> atlas_ready;
  if (options.font_atlas) atlas_ready = start_font_atlas(options.font_atlas, expected_ppp);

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
    return Error::general("cannot open the window: " + why);
  }

  float scale_x = 1.0f, scale_y = 1.0f;
  glfwGetWindowContentScale(window, &scale_x, &scale_y);
  const float ppp = std::isfinite(scale_x) && scale_x > 0.0f ? scale_x : 1.0f;

  glfwSetWindowSizeLimits(window, to_screen(options.min_width * ppp), to_screen(options.min_height * ppp),
                          GLFW_DONT_CARE, GLFW_DONT_CARE);
  if (options.icon.valid()) {
    if (const std::optional<RgbaImage>& image = options.icon.get(); image && !image->empty()) {
      GLFWimage icon{static_cast<int>(image->width), static_cast<int>(image->height),
                     const_cast<unsigned char*>(image->pixels.data())};
      glfwSetWindowIcon(window, 1, &icon);
    }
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

  // Outlives the toolkit's context, which only borrows it. A window at
  // another scale than expected gets the toolkit's own atlas instead.
  std::unique_ptr<ImFontAtlas> atlas;
  if (atlas_ready.valid()) {
    atlas = atlas_ready.get();
    if (ppp != expected_ppp) atlas.reset();
  }

  IMGUI_CHECKVERSION();
  ImGui::CreateContext(atlas.get());
  ImGui::GetIO().IniFilename = nullptr;  // no imgui.ini in the working folder
  ImGui::GetIO().LogFilename = nullptr;
  // The back end's own callbacks would hand the toolkit each event as it
  // comes; the input goes through the queue instead.
  ImGui_ImplGlfw_InitForOpenGL(window, false);
  ImGui_ImplOpenGL3_Init("#version 130");
  WindowInput input;
  glfwSetWindowUserPointer(window, &input);
  glfwSetKeyCallback(window, on_key);
  glfwSetCharCallback(window, on_char);
  glfwSetMouseButtonCallback(window, on_mouse_button);
  glfwSetScrollCallback(window, on_scroll);
  glfwSetCursorPosCallback(window, on_cursor_pos);
  glfwSetWindowPosCallback(window, on_window_moved);
  glfwSetWindowFocusCallback(window, on_focus);
  glfwSetCursorEnterCallback(window, ImGui_ImplGlfw_CursorEnterCallback);

  auto signals = std::make_shared<ShellSignals>();
  std::vector<uint32_t> textures;
  {
    // Wakes the loop from any thread; gone before GLFW terminates.
    std::stop_callback wake_to_close(options.close_when, [signals] {
      std::lock_guard guard(signals->mutex);
      if (signals->alive) glfwPostEmptyEvent();
    });
    CreationContext context{ppp, std::make_shared<ShellHandle>(signals), atlas != nullptr};
    std::unique_ptr<WindowApp> app = create(context);
    glfwShowWindow(window);

    std::optional<Clock::time_point> next_frame = Clock::now();
    bool closed = false;
    // The user's request to close is the app's to grant; one it holds back
    // (to ask first) shows the window, which may be minimised or on another
    // desktop, for the question, on the desktop the user looks at.
    const auto closing = [&] {
      if (closed || options.close_when.stop_requested()) return true;
      if (!glfwWindowShouldClose(window)) return false;
      glfwSetWindowShouldClose(window, GLFW_FALSE);
      if (app->close_requested()) return true;
      // Before the activation: a window manager may leave a window on
      // another desktop there when asked to activate it, only marking it.
      if (frame_reader) frame_reader->move_to_current_desktop();
      if (glfwGetWindowAttrib(window, GLFW_ICONIFIED)) glfwRestoreWindow(window);
      glfwFocusWindow(window);
      return false;
    };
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

      FrameContext frame(window, ppp, textures, frame_reader.get(), std::exchange(input.arrow_up, 0));
      draw_frame(window, *app, frame, input.queue);
      closed = frame.close_;
      next_frame = frame.next_frame_;
      // Input is handled one frame late in places (a press, then the release
      // that makes a click); one more frame lets it settle. Queued input
      // waits for the frames that follow at once.
      if (woken || !input.queue.empty()) next_frame = Clock::now();
    }
  }

  {
    std::lock_guard guard(signals->mutex);
    signals->alive = false;
  }
  if (!textures.empty()) glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
  glfwSetWindowUserPointer(window, nullptr);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return {};
}

void WindowShell::draw_frame(GLFWwindow* window, WindowApp& app, FrameContext& frame, InputQueue& input) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  feed_toolkit(input);
  frame.input_pending_ = !input.empty();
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
