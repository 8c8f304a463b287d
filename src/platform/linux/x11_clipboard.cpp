#include "platform/linux/x11_clipboard.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "log.hpp"
#include "platform/linux/x11_clients.hpp"
#include "platform/linux/x11_errors.hpp"
#include "platform/read_receipt.hpp"
#include "threads.hpp"

namespace qm::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// Data as a selection carries it: a type, 8/16/32-bit units, and the bytes
// (16- and 32-bit units packed in host order).
struct Stored {
  Atom type = None;
  int bits = 8;
  std::string bytes;
};

struct Outgoing {
  Window requestor = None;
  Atom property = None;
  Stored data;
  std::size_t offset = 0;
  Clock::time_point last_step;
};

// Formats saved of another program's clipboard at most: each costs a round
// trip to the server, and the list is the other program's to make. Real
// clipboards offer a few dozen.
constexpr std::size_t kMaxFormatsSaved = 100;

// Targets that describe the selection rather than carry its content.
constexpr std::array kMetaTargets{"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE",
                                  "INSERT_SELECTION", "INSERT_PROPERTY", "ATOM_PAIR", "INCR"};

}  // namespace

struct X11Clipboard::State {
  Display* display = nullptr;
  Window window = None;
  int fixes_event_base = -1;
  std::uint32_t resource_mask = 0;
  bool tells_processes = false;  // the X-Resource extension is there
  ClipboardLimits limits;
  std::size_t chunk = 256 * 1024;

  Atom clipboard = None, targets = None, timestamp = None, incr = None, utf8 = None, text = None,
       text_plain = None, manager = None, save_targets = None, transfer = None, stamp = None;

  int wake = -1;
  std::atomic<bool> stopping{false};
  std::mutex jobs_mutex;
  std::deque<std::function<void()>> jobs;
  std::thread thread;
  std::atomic<std::uint64_t> sequence{1};
  std::mutex session;

  // Owned by the clipboard thread.
  bool owning = false;
  Time owned_since = CurrentTime;
  std::vector<std::pair<Atom, Stored>> content;
  // What clear() and the writes make, until publish() owns the selection with it.
  std::optional<std::vector<std::pair<Atom, Stored>>> staged;
  std::map<Atom, std::pair<Atom, int>> read_types;  // how the last owner typed each format
  std::vector<Outgoing> outgoing;
  // Who asked for what we own now, by client (its resource base) and its
  // process (0: unknown), asked while the client is there to ask about.
  std::map<std::pair<std::uint32_t, std::uint32_t>, ReadReceipt> receipts;
  // Requests stamped before this are left out of the receipts.
  std::optional<RequestTime> counted_from;

  ~State() {
    if (thread.joinable()) {
      stopping = true;
      poke();
      thread.join();
    }
    if (display) {
      if (window != None) XDestroyWindow(display, window);
      XCloseDisplay(display);
    }
    if (wake >= 0) ::close(wake);
  }

  void poke() const {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  Atom atom(std::string_view name) const { return XInternAtom(display, std::string(name).c_str(), False); }

  std::string atom_name(Atom a) const {
    X11ErrorTrap trap(display);
    char* name = XGetAtomName(display, a);
    std::string out = name ? name : "";
    if (name) XFree(name);
    return out;
  }

  // Runs `job` on the clipboard thread and waits for its result.
  template <class F>
  auto call(F job) -> decltype(job()) {
    using Result = decltype(job());
    std::packaged_task<Result()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard lock(jobs_mutex);
      jobs.emplace_back([&task] { task(); });
    }
    poke();
    return result.get();
  }

  // ---- the thread

  void loop() {
    while (!stopping) {
      run_jobs();
      while (XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
        dispatch(event);
      }
      drop_stalled_transfers();
      // Only a transfer under way has a deadline to watch; an idle clipboard
      // sleeps until the server or a job wakes it.
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake, POLLIN, 0}};
      ::poll(fds, 2, outgoing.empty() ? -1 : 200);
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(wake, &count, sizeof count);
      }
    }
  }

  void run_jobs() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(jobs_mutex);
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }

  // Waits for the server to send something, until the deadline; false once
  // it has passed.
  bool wait_for_server(Clock::time_point deadline) const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left));
    return true;
  }

  // Dispatches events until one matches, or the deadline passes.
  bool wait_for(const std::function<bool(const XEvent&)>& match, Clock::time_point deadline, XEvent* out = nullptr) {
    do {
      while (XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
        if (match(event)) {
          if (out) *out = event;
          return true;
        }
        dispatch(event);
      }
    } while (wait_for_server(deadline));
    return false;
  }

  // Dispatches events until `done` holds, or the deadline passes.
  bool dispatch_until(const std::function<bool()>& done, Clock::time_point deadline) {
    do {
      while (XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
        dispatch(event);
      }
      if (done()) return true;
    } while (wait_for_server(deadline));
    return false;
  }

  bool is_owner_notify(const XEvent& event) const {
    return fixes_event_base >= 0 && event.type == fixes_event_base + XFixesSelectionNotify &&
           reinterpret_cast<const XFixesSelectionNotifyEvent&>(event).selection == clipboard;
  }

  void dispatch(XEvent& event) {
    if (is_owner_notify(event)) {
      ++sequence;
      return;
    }
    switch (event.type) {
      case SelectionRequest: serve(event.xselectionrequest); break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard) {
          owning = false;
          content.clear();
        }
        break;
      case PropertyNotify:
        if (event.xproperty.state == PropertyDelete) continue_transfer(event.xproperty.window, event.xproperty.atom);
        break;
      default: break;
    }
  }

  // ---- serving what we own

  const Stored* find_content(Atom target) const {
    for (const auto& [a, stored] : content)
      if (a == target) return &stored;
    return nullptr;
  }

  void put_property(Window requestor, Atom property, const Stored& data, std::size_t offset, std::size_t length) {
    const int unit = data.bits / 8;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.bytes.data()) + offset;
    const int count = static_cast<int>(length / static_cast<std::size_t>(unit));
    if (data.bits != 32) {
      XChangeProperty(display, requestor, property, data.type, data.bits, PropModeReplace, bytes, count);
      return;
    }
    // Xlib takes 32-bit property data as an array of long.
    std::vector<long> longs(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      std::uint32_t v = 0;
      std::memcpy(&v, bytes + static_cast<std::size_t>(i) * 4, 4);
      longs[static_cast<std::size_t>(i)] = static_cast<long>(v);
    }
    XChangeProperty(display, requestor, property, data.type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(longs.data()), count);
  }

  void serve(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    const Atom property = request.property == None ? request.target : request.property;

    X11ErrorTrap trap(display);  // the requestor may be gone already
    const bool ours = owning && request.selection == clipboard &&
                      (request.time == CurrentTime || owned_since == CurrentTime || request.time >= owned_since);
    const Stored* data = ours ? find_content(request.target) : nullptr;
    // Only a request answered with our content reads it: one for the list of
    // formats, or for a format we do not offer, pastes nothing.
    if (ours) note_request(request, data != nullptr);
    if (ours && request.target == targets) {
      std::vector<long> list{static_cast<long>(targets), static_cast<long>(timestamp)};
      for (const auto& [a, stored] : content) list.push_back(static_cast<long>(a));
      XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      reply.property = property;
    } else if (ours && request.target == timestamp) {
      const long stamp_value = static_cast<long>(owned_since);
      XChangeProperty(display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&stamp_value), 1);
      reply.property = property;
    } else if (data) {
      if (data->bytes.size() <= chunk) {
        put_property(request.requestor, property, *data, 0, data->bytes.size());
      } else {
        // Too large for one request: the requestor takes it in steps, each
        // one started by deleting the property.
        XSelectInput(display, request.requestor, PropertyChangeMask);
        const long size = static_cast<long>(data->bytes.size());
        XChangeProperty(display, request.requestor, property, incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        outgoing.push_back({request.requestor, property, *data, 0, Clock::now()});
      }
      reply.property = property;
    }
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
  }

  // A client asks with a window of its own. The caller traps X errors.
  void note_request(const XSelectionRequestEvent& request, bool for_data) {
    const auto stamp = request.time == CurrentTime ? std::nullopt : std::optional(RequestTime(request.time));
    if (!counts(stamp, counted_from)) return;
    ReadReceipt& receipt = receipts[{client_of(request.requestor, resource_mask), process_of(request.requestor)}];
    if (for_data) ++receipt.data_reads;
    receipt.last_request = Clock::now();
  }

  // 0 where the server cannot say (no X-Resource, a client over TCP, a
  // window gone). The caller traps X errors.
  std::uint32_t process_of(Window window) const { return tells_processes ? client_process(display, window) : 0; }

  // What the program of `window` has asked: its own client's requests, and
  // those of other clients of the same process.
  ReadReceipt receipt_of(Window window) {
    const std::uint32_t client = client_of(window, resource_mask);
    std::uint32_t process = 0;
    {
      X11ErrorTrap trap(display);
      process = process_of(window);
    }
    ReadReceipt total;
    for (const auto& [reader, receipt] : receipts)
      if (reader.first == client || (process != 0 && reader.second == process)) add_reads(total, receipt);
    return total;
  }

  // A client of the process of `window` other than the window's own.
  bool other_clients_of_process(Window window) {
    if (!tells_processes) return false;
    X11ErrorTrap trap(display);
    const std::uint32_t process = process_of(window);
    if (process == 0) return false;
    // Every client, by its resource base.
    XResClientIdSpec every{None, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(display, 1, &every, &count, &values) != Success) return false;
    bool other = false;
    for (long i = 0; i < count && !other; ++i)
      other = XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID &&
              static_cast<std::uint32_t>(XResGetClientPid(&values[i])) == process &&
              client_of(values[i].spec.client, resource_mask) != client_of(window, resource_mask);
    XResClientIdsDestroy(count, values);
    return other;
  }

  void continue_transfer(Window requestor, Atom property) {
    const auto it = std::find_if(outgoing.begin(), outgoing.end(), [&](const Outgoing& o) {
      return o.requestor == requestor && o.property == property;
    });
    if (it == outgoing.end()) return;
    const std::size_t unit = static_cast<std::size_t>(it->data.bits / 8);
    const std::size_t length = std::min(chunk / unit * unit, it->data.bytes.size() - it->offset);
    X11ErrorTrap trap(display);
    put_property(requestor, property, it->data, it->offset, length);  // an empty step ends the transfer
    it->offset += length;
    it->last_step = Clock::now();
    if (length == 0) outgoing.erase(it);
    XFlush(display);
  }

  void drop_stalled_transfers() {
    const auto now = Clock::now();
    std::erase_if(outgoing, [&](const Outgoing& o) { return now - o.last_step > limits.per_read; });
  }

  // ---- reading what another program owns

  // The property's data, deleted once read; none when it is missing.
  std::optional<Stored> take_property(Atom property) {
    Atom type = None;
    int bits = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    X11ErrorTrap trap(display);
    if (XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &bits, &count,
                           &after, &data) != Success ||
        type == None) {
      if (data) XFree(data);
      return std::nullopt;
    }
    Stored out{type, bits, {}};
    if (bits == 8) {
      out.bytes.assign(reinterpret_cast<const char*>(data), count);
    } else if (bits == 16) {
      for (unsigned long i = 0; i < count; ++i) {
        const auto v = static_cast<std::uint16_t>(reinterpret_cast<const short*>(data)[i]);
        out.bytes.append(reinterpret_cast<const char*>(&v), 2);
      }
    } else if (bits == 32) {
      for (unsigned long i = 0; i < count; ++i) {
        const auto v = static_cast<std::uint32_t>(reinterpret_cast<const long*>(data)[i]);
        out.bytes.append(reinterpret_cast<const char*>(&v), 4);
      }
    }
    if (data) XFree(data);
    return out;
  }

  // Asks the owner for `target`; none when it refuses or does not answer in time.
  ClipboardRead convert(Atom target, std::size_t limit) {
    const auto started = Clock::now();
    XDeleteProperty(display, window, transfer);
    XConvertSelection(display, clipboard, target, transfer, window, CurrentTime);
    XEvent answer;
    if (!wait_for([&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window && e.xselection.selection == clipboard;
        }, started + limits.per_format, &answer) ||
        answer.xselection.property == None)
      return {};
    std::optional<Stored> first = take_property(transfer);
    if (!first) return {};
    if (first->type != incr) {
      if (first->bytes.size() > limit) return {std::nullopt, true};
      read_types[target] = {first->type, first->bits};
      return {std::move(first->bytes), false};
    }
    // Incremental: each new value is one step, an empty one the end.
    Stored whole{None, 8, {}};
    for (;;) {
      const auto deadline = std::min(Clock::now() + limits.per_format, started + limits.per_read);
      if (!wait_for([&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == transfer &&
                   e.xproperty.state == PropertyNewValue;
          }, deadline))
        return {};
      std::optional<Stored> step = take_property(transfer);
      if (!step) return {};
      if (step->bytes.empty()) break;
      whole.type = step->type;
      whole.bits = step->bits;
      whole.bytes += step->bytes;
      if (whole.bytes.size() > limit) return {std::nullopt, true};
    }
    read_types[target] = {whole.type, whole.bits};
    return {std::move(whole.bytes), false};
  }

  std::vector<std::string> current_formats() {
    std::vector<std::string> names;
    if (owning) {
      for (const auto& [a, stored] : content) names.push_back(atom_name(a));
      return names;
    }
    const ClipboardRead list = convert(targets, 1 << 20);
    if (!list.data) return names;
    const std::string& bytes = *list.data;
    // The meta targets come on top of the formats saved.
    const std::size_t offered = bytes.size() / 4;
    const std::size_t examined = std::min(offered, kMaxFormatsSaved + kMetaTargets.size());
    for (std::size_t i = 0; i < examined && names.size() < kMaxFormatsSaved; ++i) {
      std::uint32_t a = 0;
      std::memcpy(&a, bytes.data() + 4 * i, 4);
      std::string name = atom_name(a);
      if (name.empty() || std::find(kMetaTargets.begin(), kMetaTargets.end(), name) != kMetaTargets.end()) continue;
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    if (offered > examined)
      log_message(fmt::format("[clipboard] the clipboard offers {} formats; only the first {} are kept", offered,
                              names.size()));
    return names;
  }

  // ---- owning

  // A server time stamp, from a property change of our own window.
  Time server_time() {
    XChangeProperty(display, window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    if (wait_for([&](const XEvent& e) { return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == stamp; },
                 Clock::now() + limits.per_format, &event))
      return event.xproperty.time;
    return CurrentTime;
  }

  // Owns the selection with `whole`: every request, the first included,
  // finds all of it. With `unless_changed_from`, only while the sequence
  // number is still that at the claim's time stamp: owner changes up to it
  // have arrived before it, and the server refuses a claim older than a
  // change made after it.
  std::expected<std::uint64_t, std::string> take_ownership(std::vector<std::pair<Atom, Stored>> whole,
                                                           std::optional<std::uint64_t> unless_changed_from) {
    const Time now = server_time();
    if (unless_changed_from && sequence.load() != *unless_changed_from)
      return std::unexpected("the clipboard changed meanwhile");
    content = std::move(whole);
    receipts.clear();
    counted_from.reset();
    owning = true;
    owned_since = now;
    XSetSelectionOwner(display, clipboard, window, now);
    if (XGetSelectionOwner(display, clipboard) != window) {
      owning = false;
      content.clear();
      return std::unexpected("the X server did not hand over the selection");
    }
    // Count our own change before the caller reads the sequence number.
    if (fixes_event_base < 0) {
      ++sequence;
    } else if (wait_for([&](const XEvent& e) {
                 return is_owner_notify(e) && reinterpret_cast<const XFixesSelectionNotifyEvent&>(e).owner == window;
               }, Clock::now() + limits.per_format)) {
      ++sequence;
    }
    return sequence.load();
  }

  std::expected<void, std::string> stage(Atom target, Stored data) {
    if (!staged) return std::unexpected("the clipboard was not cleared");
    std::erase_if(*staged, [&](const auto& entry) { return entry.first == target; });
    staged->emplace_back(target, std::move(data));
    return {};
  }

  // A server time stamp later than our claim: a manager that claims the
  // clipboard with the time of our request then claims after us, and our
  // giving up (with the time of our claim) leaves its claim alone.
  Time time_after_claim() {
    const auto deadline = Clock::now() + limits.per_format;
    Time now = server_time();
    while (now == owned_since && now != CurrentTime && Clock::now() < deadline) now = server_time();
    return now;
  }

  void hand_over() {
    if (!owning || clipboard != atom("CLIPBOARD")) return;
    if (XGetSelectionOwner(display, manager) != None) {
      XConvertSelection(display, manager, save_targets, transfer, window, time_after_claim());
      wait_for([&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.selection == manager; },
               Clock::now() + limits.handover);
    } else {
      // A manager that polls has it once it has read it, and puts its copy
      // back once the clipboard has no owner. Other programs read each new
      // content too (browsers, clipboard watchers and sync tools), so a read
      // tells nothing: what we own is served for the whole wait, unless
      // another program takes the clipboard meanwhile.
      dispatch_until([&] { return !owning; }, Clock::now() + limits.polled_read);
    }
    give_up();
  }

  // Gives up our own claim, answering the requests that reached us first: a
  // request left unanswered as the program ends keeps its requestor waiting
  // for a limit of its own (a clipboard manager built on GTK, many seconds).
  // With the time of our claim the server ignores it once another program
  // has claimed the clipboard after us (a manager that took it over, a copy
  // made just now), even before we have heard of that.
  void give_up() {
    if (!owning) return;
    XSetSelectionOwner(display, clipboard, None, owned_since);
    // Our ownership ends with the SelectionClear that follows them, or with
    // the other program's claim.
    dispatch_until([&] { return !owning; }, Clock::now() + limits.per_format);
  }
};

std::expected<std::unique_ptr<X11Clipboard>, std::string> X11Clipboard::start(const std::string& display_name,
                                                                              ClipboardLimits limits,
                                                                              const std::string& selection) {
  auto state = std::make_unique<State>();
  state->limits = limits;
  state->display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!state->display) return std::unexpected("Cannot open the X display for the clipboard.");
  Display* d = state->display;
  state->window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(d, state->window, PropertyChangeMask);
  state->clipboard = state->atom(selection);
  state->targets = state->atom("TARGETS");
  state->timestamp = state->atom("TIMESTAMP");
  state->incr = state->atom("INCR");
  state->utf8 = state->atom("UTF8_STRING");
  state->text = state->atom("TEXT");
  state->text_plain = state->atom("text/plain;charset=utf-8");
  state->manager = state->atom("CLIPBOARD_MANAGER");
  state->save_targets = state->atom("SAVE_TARGETS");
  state->transfer = state->atom("QUILLMARSH_CLIPBOARD");
  state->stamp = state->atom("QUILLMARSH_TIMESTAMP");
  const long max_request = XExtendedMaxRequestSize(d) > 0 ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d);
  state->chunk = std::min<std::size_t>(state->chunk, static_cast<std::size_t>(max_request) * 4 - 1024);
  state->resource_mask = resource_id_mask(display_name);
  int xres_event = 0, xres_error = 0;
  state->tells_processes = XResQueryExtension(d, &xres_event, &xres_error);
  int fixes_error = 0;
  if (XFixesQueryExtension(d, &state->fixes_event_base, &fixes_error)) {
    XFixesSelectSelectionInput(d, state->window, state->clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
  } else {
    state->fixes_event_base = -1;
  }
  XSync(d, False);
  state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake < 0) return std::unexpected("Cannot start the clipboard thread.");
  State* raw = state.get();
  auto thread = start_thread("clipboard", [raw] { raw->loop(); });
  if (!thread) return std::unexpected(thread.error());
  state->thread = std::move(*thread);
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(state)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11Clipboard::~X11Clipboard() = default;

bool X11Clipboard::open() { return state_->session.try_lock(); }

void X11Clipboard::close() {
  state_->call([this] { state_->staged.reset(); });
  state_->session.unlock();
}

std::vector<std::string> X11Clipboard::formats() {
  return state_->call([this] { return state_->current_formats(); });
}

ClipboardRead X11Clipboard::read(std::string_view format, std::size_t limit) {
  return state_->call([this, name = std::string(format), limit]() -> ClipboardRead {
    State& s = *state_;
    const Atom target = s.atom(name);
    if (!s.owning) return s.convert(target, limit);
    const Stored* data = s.find_content(target);
    if (!data) return {};
    if (data->bytes.size() > limit) return {std::nullopt, true};
    s.read_types[target] = {data->type, data->bits};
    return {data->bytes, false};
  });
}

std::expected<void, std::string> X11Clipboard::clear() {
  return state_->call([this]() -> std::expected<void, std::string> {
    state_->staged.emplace();
    return {};
  });
}

std::expected<void, std::string> X11Clipboard::write(std::string_view format, std::string bytes) {
  return state_->call([this, name = std::string(format), bytes = std::move(bytes)]() mutable {
    State& s = *state_;
    const Atom target = s.atom(name);
    const auto known = s.read_types.find(target);
    const auto [type, bits] = known != s.read_types.end() ? known->second : std::pair<Atom, int>{target, 8};
    return s.stage(target, {type, bits, std::move(bytes)});
  });
}

std::expected<void, std::string> X11Clipboard::write_text(std::string_view utf8) {
  return state_->call([this, text = std::string(utf8)]() -> std::expected<void, std::string> {
    State& s = *state_;
    if (auto staged = s.stage(s.utf8, {s.utf8, 8, text}); !staged) return staged;
    (void)s.stage(s.text_plain, {s.text_plain, 8, text});
    return s.stage(s.text, {s.utf8, 8, text});
  });
}

std::expected<std::uint64_t, std::string> X11Clipboard::publish() { return publish_staged(std::nullopt); }

std::expected<std::uint64_t, std::string> X11Clipboard::publish_unless_changed(std::uint64_t sequence) {
  return publish_staged(sequence);
}

std::expected<std::uint64_t, std::string> X11Clipboard::publish_staged(std::optional<std::uint64_t> unless_changed_from) {
  return state_->call([this, unless_changed_from]() -> std::expected<std::uint64_t, std::string> {
    State& s = *state_;
    if (!s.staged) return std::unexpected("the clipboard was not cleared");
    auto whole = std::move(*s.staged);
    s.staged.reset();
    return s.take_ownership(std::move(whole), unless_changed_from);
  });
}

std::uint64_t X11Clipboard::sequence_number() {
  // Owner changes arrive as events: let the thread take in what is queued.
  return state_->call([this] {
    State& s = *state_;
    XSync(s.display, False);
    while (XPending(s.display)) {
      XEvent event;
      XNextEvent(s.display, &event);
      s.dispatch(event);
    }
    return s.sequence.load();
  });
}

std::optional<ReadReceipt> X11Clipboard::reads_by(WindowId window) {
  if (window == 0) return ReadReceipt{};
  return state_->call([this, window] { return state_->receipt_of(window); });
}

void X11Clipboard::leave_out_requests_stamped_before_now() {
  state_->call([this] {
    State& s = *state_;
    const Time now = s.server_time();
    if (now != CurrentTime) s.counted_from = RequestTime(now);
  });
}

bool X11Clipboard::has_other_connections(WindowId window) {
  return window != 0 && state_->call([this, window] { return state_->other_clients_of_process(window); });
}

void X11Clipboard::hand_over_on_exit() {
  state_->call([this] { state_->hand_over(); });
}

}  // namespace qm::platform::x11
