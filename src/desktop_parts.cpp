// The real desktop that set-up hands to the dictation.
#include <chrono>
#include <future>
#include <thread>

#include "lib.hpp"
#include "log.hpp"
#include "runtime.hpp"
#include "platform/folders.hpp"
#include "platform/linux/x11_delivery.hpp"

namespace qm {
namespace {

// Stands in for a desktop that cannot take text (no X display, no XTEST):
// there is never a focused window, so every insertion reports its failure.
class UnreachableDesktop final : public platform::Desktop {
 public:
  // A window id of 0 is the answer when nothing has the focus, so every insertion on this desktop
  // finds no target and reports its failure.
  platform::WindowId foreground_window() override { return 0; }
  std::uint32_t window_process(platform::WindowId) override { return 0; }
  platform::WindowId focused_control(platform::WindowId) override { return 0; }
  std::optional<std::string> process_image(std::uint32_t) override { return std::nullopt; }
  std::optional<std::string> window_title(platform::WindowId) override { return std::nullopt; }
  platform::Elevation own_elevation() override { return platform::Elevation::no; }
  std::optional<platform::Elevation> process_elevation(std::uint32_t) override { return std::nullopt; }
  // No key records go out: the count of sent records is always 0.
  std::size_t send_input(std::span<const platform::KeyInput>) override { return 0; }
  // Every key is reported as present, so no key choice falls back because of this desktop.
  bool keyboard_has_key(std::uint16_t) override { return true; }
  platform::Clipboard& clipboard() override { return clipboard_; }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

 private:
  // Every clipboard operation fails here: open() refuses, and each write, clear and publish
  // returns the same sentence through clear().
  class NoClipboard final : public platform::Clipboard {
   public:
    bool open() override { return false; }
    void close() override {}
    std::vector<std::string> formats() override { return {}; }
    platform::ClipboardRead read(std::string_view, std::size_t) override { return {}; }
    std::expected<void, std::string> clear() override { return std::unexpected("The clipboard cannot be reached."); }
    std::expected<void, std::string> write(std::string_view, std::string) override { return clear(); }
    std::expected<void, std::string> write_text(std::string_view) override { return clear(); }
    // Publishing carries clear()'s error over into the sequence-number result type, so it fails
    // like the writes.
    std::expected<std::uint64_t, std::string> publish() override { return std::unexpected(clear().error()); }
    std::expected<std::uint64_t, std::string> publish_unless_changed(std::uint64_t) override { return publish(); }
    // With nothing ever published, the sequence number stays 0.
    std::uint64_t sequence_number() override { return 0; }
  } clipboard_;
};

// A desktop that is opened on the blocking pool: set-up does not wait for
// the display connections, and the first insertion waits until they exist.
class DesktopOpenedLater final : public platform::Desktop {
 public:
  // The shared future is settled by the task that open_desktop_in_background starts on the
  // blocking pool, with a real desktop or an unreachable one.
  explicit DesktopOpenedLater(std::shared_future<std::shared_ptr<platform::Desktop>> opened)
      : opened_(std::move(opened)) {}

  // Every override forwards to the opened desktop through get(), so a call made before the opening
  // is done blocks until it is.
  platform::WindowId foreground_window() override { return get().foreground_window(); }
  std::uint32_t window_process(platform::WindowId window) override { return get().window_process(window); }
  platform::WindowId focused_control(platform::WindowId window) override { return get().focused_control(window); }
  std::optional<std::string> process_image(std::uint32_t pid) override { return get().process_image(pid); }
  bool process_maps_file(std::uint32_t pid, std::string_view file_name) override {
    return get().process_maps_file(pid, file_name);
  }
  std::optional<std::string> window_title(platform::WindowId window) override { return get().window_title(window); }
  std::optional<std::string> window_class(platform::WindowId window) override { return get().window_class(window); }
  std::vector<platform::Launcher> launchers() override { return get().launchers(); }
  platform::Elevation own_elevation() override { return get().own_elevation(); }
  std::optional<platform::Elevation> process_elevation(std::uint32_t pid) override {
    return get().process_elevation(pid);
  }
  std::size_t send_input(std::span<const platform::KeyInput> records) override { return get().send_input(records); }
  void begin_typing(std::span<const platform::KeyInput> records) override { get().begin_typing(records); }
  platform::TypingEnd end_typing() override { return get().end_typing(); }
  void stop_typing(std::chrono::steady_clock::time_point deadline) override { get().stop_typing(deadline); }
  void give_back_keyboard(std::chrono::steady_clock::time_point deadline) override {
    get().give_back_keyboard(deadline);
  }
  bool keyboard_has_key(std::uint16_t vk) override { return get().keyboard_has_key(vk); }
  bool keyboard_held_elsewhere() override { return get().keyboard_held_elsewhere(); }
  void watch_user_input() override { get().watch_user_input(); }
  bool hold_user_input() override { return get().hold_user_input(); }
  void let_user_input_go() override { get().let_user_input_go(); }
  platform::Clipboard& clipboard() override { return get().clipboard(); }
  platform::Clipboard* primary_selection() override { return get().primary_selection(); }
  std::chrono::steady_clock::time_point now() override { return get().now(); }
  void sleep_for(std::chrono::milliseconds duration) override { get().sleep_for(duration); }

 private:
  // shared_future::get may be called from many threads and blocks until the promise is set. The
  // reference stays valid because the future keeps the shared_ptr for as long as opened_ lives.
  platform::Desktop& get() { return *opened_.get(); }

  std::shared_future<std::shared_ptr<platform::Desktop>> opened_;
};

}  // namespace

// Returns at once with a proxy; `open` runs later on the blocking pool, and the proxy's calls wait
// for its result.
std::shared_ptr<platform::Desktop> open_desktop_in_background(
    std::function<std::expected<std::shared_ptr<platform::Desktop>, std::string>()> open) {
  // The promise sits behind a shared_ptr because the pool's lambda must own it after this function
  // has returned.
  auto promise = std::make_shared<std::promise<std::shared_ptr<platform::Desktop>>>();
  auto desktop = std::make_shared<DesktopOpenedLater>(promise->get_future().share());
  runtime().spawn_blocking([promise, open = std::move(open)] {
    // Whatever happens, the desktop is settled: a failure leaves the one
    // that reports every insertion's failure.
    std::shared_ptr<platform::Desktop> opened = unreachable_desktop();
    // Settle is declared after `opened` and so destroyed before it: its destructor sets the value
    // while the reference is still valid. It runs on normal exit and during unwinding alike, so no
    // waiter blocks forever.
    struct Settle {
      std::shared_ptr<std::promise<std::shared_ptr<platform::Desktop>>> promise;
      std::shared_ptr<platform::Desktop>& opened;
      ~Settle() { promise->set_value(opened); }
    } settle{promise, opened};
    // This call may be slow (display connections); only the pool thread waits for it.
    auto desktop_opened = open();
    // On success the opened desktop replaces the fallback; on failure the reason is logged and the
    // unreachable desktop stays.
    if (desktop_opened) opened = std::move(*desktop_opened);
    else log_message("[insert] text cannot be inserted on this desktop: " + desktop_opened.error());
  });
  return desktop;
}

// Each call makes a fresh instance with its own failing clipboard.
std::shared_ptr<platform::Desktop> unreachable_desktop() { return std::make_shared<UnreachableDesktop>(); }

// Each part is a factory: nothing is opened here, only when set-up calls the matching function.
DesktopParts system_desktop_parts() {
  DesktopParts parts;
  parts.input_hooks = [] { return platform::make_desktop_input_hooks(); };
  parts.session_lock = [] { return platform::make_desktop_session_lock_watch(); };
  // The X11 delivery desktop's error passes through unchanged; on success its pointer is moved
  // into a shared_ptr, the type the background opener expects.
  parts.delivery_desktop = []() -> std::expected<std::shared_ptr<platform::Desktop>, std::string> {
    auto desktop = platform::x11::open_x11_delivery_desktop();
    if (!desktop) return std::unexpected(desktop.error());
    return std::shared_ptr<platform::Desktop>(std::move(*desktop));
  };
  parts.audio_host = [] { return platform::system_audio_host(); };
  // The service name is taken by value and moved into the secret-service store.
  parts.credential_store = [](std::string service) { return platform::make_secret_service_store(std::move(service)); };
  parts.resource_folder = [] { return platform::resource_folder(); };
  return parts;
}

}  // namespace qm
