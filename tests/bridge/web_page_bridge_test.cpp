// The page bridge in a real WebKitGTK web view: our embedded pages, their
// calls to the dispatcher, events, the origin and navigation rules and the
// content security policy, on a private display.
#include "platform/linux/web_page_bridge.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <thread>

#include "page_bridge.hpp"
#include "support/http_stub.hpp"

namespace qm::platform::gtk {
namespace {

using namespace std::chrono_literals;

// Runs the GTK main loop until `done` holds or 90 s pass. WebKit starts its
// web process and loads a page with no deadline of its own, and a loaded
// machine was seen to take more than 20 s for it.
template <class Done>
bool pump_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs the GTK main loop for a while.
void pump_for(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  pump_until([&] { return std::chrono::steady_clock::now() > until; });
}

struct JsResult {
  bool done = false;
  std::string value;  // JSON of the resolved value, or "error: <message>"
};

// The address of the view's document without its fragment (the main page
// keeps its visible page there).
std::string page_shown(WebKitWebView* view) {
  const std::string uri = webkit_web_view_get_uri(view);
  return uri.substr(0, uri.find('#'));
}

void on_js_finished(GObject* view, GAsyncResult* result, gpointer data) {
  auto* out = static_cast<JsResult*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) {
    char* json = jsc_value_to_json(value, 0);
    out->value = json ? json : "undefined";
    g_free(json);
    g_object_unref(value);
  } else {
    out->value = std::string("error: ") + error->message;
    g_error_free(error);
  }
  out->done = true;
}

class WebPageBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  WebPageBridgeTest()
      : dispatcher_(states_, runtime(), [](std::function<void()> f) {
          auto* work = new std::function<void()>(std::move(f));
          g_idle_add_full(
              G_PRIORITY_DEFAULT,
              [](gpointer data) {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
              },
              work, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        }) {
    dispatcher_.wire("pill_hide", [this](App&, std::uint64_t id) {
      hidden_.push_back(id);
      return id;
    });
    dispatcher_.wire("vocabulary_add", [](Marker&, std::string text) -> std::expected<std::string, std::string> {
      if (text.empty()) return std::unexpected("Type a word or phrase.");
      return text;
    });
    dispatcher_.wire("update_check", [](App&) {});
    states_.manage(std::make_shared<Marker>());
    context_ = webkit_web_context_new_ephemeral();
    bridge_.attach_context(context_);
  }

  ~WebPageBridgeTest() override {
    for (GtkWidget* window : windows_) gtk_widget_destroy(window);
    pump_until([] { return !g_main_context_pending(nullptr); });
  }

  struct Marker {};

  // A window with its own view (and content manager), attached under `label`.
  WebKitWebView* open(const std::string& label, const std::string& address) {
    auto* view = make_window();
    bridge_.attach_view(label, view);
    load(view, address);
    return view;
  }

  // A shown window whose view is not attached yet.
  WebKitWebView* make_window() {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    GObject* object = first_view_ ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_view_,
                                                          "user-content-manager", manager, nullptr))
                                  : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                          "user-content-manager", manager, nullptr));
    g_object_unref(manager);
    auto* view = WEBKIT_WEB_VIEW(object);
    if (!first_view_) first_view_ = view;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    windows_.push_back(window);
    return view;
  }

  void load(WebKitWebView* view, const std::string& address) {
    webkit_web_view_load_uri(view, address.c_str());
    EXPECT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); })) << address;
  }

  // Runs an async function body in the page and gives back its result.
  std::string js(WebKitWebView* view, const std::string& body) {
    JsResult result;
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_js_finished, &result);
    EXPECT_TRUE(pump_until([&] { return result.done; })) << body;
    return result.value;
  }

  // The embedded module with this name ("core", "event").
  static std::string module(std::string_view name) {
    for (const auto& row : embedded_frontend().rows()) {
      if (row.path.starts_with(fmt::format("/assets/{}-", name)) && row.path.ends_with(".js")) return std::string(row.path);
    }
    return "";
  }

  // A call through the page's own command bridge module, settled.
  std::string invoke(WebKitWebView* view, const std::string& command, const std::string& args_json) {
    return js(view, fmt::format("const {{ invoke }} = await import('{}');"
                                "try {{ return {{ ok: await invoke('{}', {}) }}; }} catch (e) {{ return {{ err: e }}; }}",
                                module("core"), command, args_json));
  }

  ManagedStates states_;
  Dispatcher dispatcher_;
  std::vector<std::string> opened_;
  bool opening_fails_ = false;
  std::vector<std::uint64_t> hidden_;  // ids of pill_hide calls
  WebPageBridge bridge_{embedded_frontend(), std::string(kContentSecurityPolicy),
                        {[this](CommandCall call) { dispatcher_.answer(std::move(call)); },
                         [this](const std::string& url) {
                           if (opening_fails_) throw std::runtime_error("no browser to open " + url);
                           opened_.push_back(url);
                         },
                         reinterpret_cast<App*>(&states_)}};
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* first_view_ = nullptr;
  std::vector<GtkWidget*> windows_;
};

TEST_F(WebPageBridgeTest, OurPagesCallCommandsFromBothWindows) {
  auto* main = open("main", page_address("index.html"));
  auto* pill = open("pill", page_address("pill.html"));
  EXPECT_EQ(js(main, "return document.title"), "\"Quillmarsh\"");
  EXPECT_EQ(js(pill, "return document.title"), "\"Quillmarsh pill\"");
  for (auto* view : {main, pill}) {
    EXPECT_EQ(invoke(view, "pill_hide", R"({id: 42})"), R"({"ok":42})");
    EXPECT_EQ(invoke(view, "vocabulary_add", R"({text: "سلام"})"), R"({"ok":"سلام"})");
    EXPECT_EQ(invoke(view, "vocabulary_add", R"({text: ""})"), R"({"err":"Type a word or phrase."})");
    EXPECT_EQ(invoke(view, "pill_hide", R"({id: -1})"),
              R"({"err":"invalid args `id` for command `pill_hide`: invalid value: integer `-1`, expected u64"})");
    EXPECT_EQ(invoke(view, "nope", "{}"), R"({"err":"Command nope not found"})");
    EXPECT_EQ(invoke(view, "update_check", "{}"), R"({"ok":null})");  // a task, replied on the main thread
    EXPECT_EQ(invoke(view, "pill_hide", "new Uint8Array([1, 2])"),
              R"({"err":"invalid args `id` for command `pill_hide`: command pill_hide expected a value for key id but the IPC call used a bytes payload"})");
    EXPECT_EQ(js(view, fmt::format("const {{ getVersion }} = await import('{}'); return await getVersion();",
                                   module("core"))),
              "\"0.1.1\"");
  }
}

TEST_F(WebPageBridgeTest, EventsReachBothWindowsInOrder) {
  auto* main = open("main", page_address("index.html"));
  auto* pill = open("pill", page_address("pill.html"));
  const std::string listen = fmt::format(
      "const {{ listen }} = await import('{}'); window.seen = [];"
      "await listen('stream', (e) => window.seen.push(e.payload.n));"
      "const stop = await listen('mic-level', (e) => window.seen.push('level'));"
      "stop(); return true;",
      module("event"));
  ASSERT_EQ(js(main, listen), "true");
  ASSERT_EQ(js(pill, listen), "true");
  for (int n = 1; n <= 5; ++n) {
    for (auto* view : {main, pill}) bridge_.deliver_event(view, "stream", fmt::format(R"({{"n":{}}})", n));
    for (auto* view : {main, pill}) bridge_.deliver_event(view, "mic-level", "0.5");
  }
  for (auto* view : {main, pill}) {
    ASSERT_TRUE(pump_until([&] { return js(view, "return window.seen.length") == "5"; }));
    EXPECT_EQ(js(view, "return window.seen"), "[1,2,3,4,5]");
  }
}

// Whatever the text of a payload, the page reads it as it was sent; bytes
// that are not UTF-8 arrive as U+FFFD.
TEST_F(WebPageBridgeTest, PayloadsArriveUnchanged) {
  auto* pill = open("pill", page_address("pill.html"));
  ASSERT_EQ(js(pill, fmt::format("const {{ listen }} = await import('{}');"
                                 "await listen('stream', (e) => (window.got = e.payload.text)); return true;",
                                 module("event"))),
            "true");
  bridge_.deliver_event(pill, "stream", "{\"text\":\"\\\"quoted\\\" \\\\ </script> line\\nbreak \u2028 😀 سلام \xff\"}");
  ASSERT_TRUE(pump_until([&] { return js(pill, "return typeof window.got") == "\"string\""; }));
  EXPECT_EQ(js(pill, "return window.got"), "\"\\\"quoted\\\" \\\\ </script> line\\nbreak \u2028 😀 سلام \ufffd\"");
}

// Pages of our origin without our scripts: the test plays the page, so it
// sees each delivery, also of the events it never listened to.
TEST_F(WebPageBridgeTest, EventsReachOnlyThePagesThatListenToThem) {
  const std::string bare = page_address(module("core").substr(1));
  auto* main = open("main", bare);
  auto* pill = open("pill", bare);
  for (auto* view : {main, pill})
    ASSERT_EQ(js(view, "window.got = []; window.__quillmarshEvent = (e) => window.got.push(e); return 1"), "1");
  const auto ask = [&](WebKitWebView* view, const std::string& event) {
    return js(view, fmt::format("try {{ return await window.webkit.messageHandlers.quillmarsh.postMessage("
                                "{{service: 'listen', event: {}}}); }} catch (e) {{ return e.message; }}",
                                event));
  };
  EXPECT_EQ(ask(main, "'stream'"), "\"null\"");
  EXPECT_EQ(ask(pill, "'mic-level'"), "\"null\"");
  for (const std::string bad : {"'two words'", "''", "42", "undefined"})
    EXPECT_EQ(ask(main, bad), "\"The page asked to listen to an event without a valid name.\"") << bad;
  for (const char* event : {"stream", "mic-level", "insert", "stream"})
    for (auto* view : {main, pill}) bridge_.deliver_event(view, event, "{}");
  ASSERT_TRUE(pump_until([&] { return js(main, "return window.got.length") == "2"; }));
  ASSERT_TRUE(pump_until([&] { return js(pill, "return window.got.length") == "1"; }));
  pump_for(200ms);  // nothing else on its way
  EXPECT_EQ(js(main, "return window.got"), R"(["stream","stream"])");
  EXPECT_EQ(js(pill, "return window.got"), R"(["mic-level"])");
}

TEST_F(WebPageBridgeTest, OtherOriginsAndOtherWindowsCannotCall) {
  // A window that is not one of ours, showing our own page.
  auto* stranger = open("settings-popup", page_address("index.html"));
  EXPECT_EQ(invoke(stranger, "pill_hide", "{id: 1}"), R"({"err":"Only Quillmarsh's own pages can call it."})");
  // Our page in the main window cannot be led away: the load is refused.
  auto* main = open("main", page_address("index.html"));
  webkit_web_view_load_html(main, "<p>elsewhere</p>", "https://elsewhere.example/");
  pump_for(300ms);
  EXPECT_EQ(page_shown(main), page_address("index.html"));
  // A page of another origin that got into the main window anyway reaches
  // the handler but is refused, and gets no events.
  auto* foreign = make_window();
  webkit_web_view_load_html(foreign, "<p>elsewhere</p>", "https://elsewhere.example/");
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(foreign); }));
  bridge_.attach_view("main", foreign);
  EXPECT_EQ(js(foreign, "try { await window.webkit.messageHandlers.quillmarsh.postMessage("
                        "{cmd: 'pill_hide', args: '{\"id\":1}'}); return 'called'; } catch (e) { return e.message; }"),
            "\"Only Quillmarsh's own pages can call it.\"");
  js(foreign, "window.got = []; window.__quillmarshEvent = (n) => window.got.push(n); return 1");
  bridge_.deliver_event(foreign, "stream", "{}");
  bridge_.deliver_event(main, "stream", "{}");
  EXPECT_EQ(js(foreign, "await new Promise((r) => setTimeout(r, 100)); return window.got"), "[]");
}

TEST_F(WebPageBridgeTest, NavigationStaysOnOurOrigin) {
  auto* main = open("main", page_address("index.html"));
  js(main, "location.href = 'https://elsewhere.example/'; return 1");
  load(main, "https://elsewhere.example/again");
  js(main, "window.open('https://elsewhere.example/popup'); return 1");
  pump_for(500ms);  // a moment for any navigation to start
  EXPECT_EQ(page_shown(main), page_address("index.html"));
  EXPECT_TRUE(opened_.empty());  // nothing the user followed
  load(main, page_address("history"));
  EXPECT_EQ(js(main, "return document.title"), "\"Quillmarsh\"");  // unknown paths get the main page
}

TEST_F(WebPageBridgeTest, AFailingHandlerRefusesTheNavigationAndTheViewGoesOn) {
  auto* main = open("main", page_address("index.html"));
  // Script run through the view counts as the user's gesture: a followed link.
  auto follow = [&](const std::string& address) {
    js(main, fmt::format("const a = document.createElement('a'); a.href = '{}'; document.body.append(a);"
                         "a.click(); return 1",
                         address));
  };
  follow("https://elsewhere.example/first");
  ASSERT_TRUE(pump_until([&] { return opened_.size() == 1; }));
  opening_fails_ = true;  // a crash report, never an exception through WebKit
  follow("https://elsewhere.example/second");
  pump_for(300ms);
  EXPECT_EQ(opened_, std::vector<std::string>{"https://elsewhere.example/first"});
  EXPECT_TRUE(std::string(webkit_web_view_get_uri(main)).starts_with(page_address("index.html")))
      << webkit_web_view_get_uri(main);
  EXPECT_EQ(invoke(main, "pill_hide", "{id: 7}"), R"({"ok":7})");
}

TEST_F(WebPageBridgeTest, PolicyBlocksInlineScriptsAndAllowsOurFilesAndInlineStyles) {
  auto* main = open("main", page_address("index.html"));
  EXPECT_EQ(js(main, "const s = document.createElement('script'); s.textContent = 'window.inlineRan = true';"
                     "document.head.append(s); await new Promise((r) => setTimeout(r, 50));"
                     "return window.inlineRan === undefined"),
            "true");
  EXPECT_EQ(js(main, "const p = document.createElement('p'); p.setAttribute('style', 'color: rgb(1, 2, 3)');"
                     "document.body.append(p); return getComputedStyle(p).color"),
            "\"rgb(1, 2, 3)\"");
  // Each family is declared in the page's font set and loads from our files
  // (document.fonts.check() is true even for a family never declared).
  EXPECT_EQ(js(main, "const families = ['Vazirmatn', 'Commissioner'];"
                     "await Promise.all(families.map((f) => document.fonts.load(`16px ${f}`)));"
                     "const loaded = [...document.fonts].filter((face) => face.status === 'loaded');"
                     "return families.map((f) => loaded.some((face) => face.family.replace(/\"/g, '') === f))"),
            "[true,true]");
  const std::string header =
      js(main, "return (await fetch('/pill.html')).headers.get('content-security-policy')");
  EXPECT_NE(header.find("script-src 'self' 'sha256-"), std::string::npos) << header;

  // A script of another origin that only the policy can refuse: its server
  // is up and lets every origin load it, as a page without our policy shows.
  test::HttpStub outside({{200, "window.outsideRan = true;", 0ms, "text/javascript", "Access-Control-Allow-Origin: *\r\n"}});
  const std::string load_outside = fmt::format(
      "const refused = new Promise((r) => document.addEventListener('securitypolicyviolation', (e) => r(e.blockedURI)));"
      "try {{ await import('{}'); return 'loaded'; }} catch (e) {{ return await refused; }}",
      outside.url("/x.js"));
  auto* plain = make_window();
  webkit_web_view_load_html(plain, "<p>no policy</p>", "http://localhost/");
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(plain); }));
  EXPECT_EQ(js(plain, load_outside), "\"loaded\"");
  EXPECT_EQ(js(main, load_outside), fmt::format("\"{}\"", outside.url("/x.js")));
  EXPECT_EQ(outside.requests().size(), 1u) << "the policy refuses before anything is fetched";
}

TEST_F(WebPageBridgeTest, ThePillFollowsADictationAndAsksToBeHidden) {
  auto* pill = open("pill", page_address("pill.html"));
  // The pill listens once its bridge modules have loaded.
  ASSERT_TRUE(pump_until([&] { return js(pill, "return typeof globalThis.__quillmarshEvent") == "\"function\""; }));
  pump_for(200ms);
  const auto pill_text = [&] {
    return js(pill, "const p = document.getElementById('pill');"
                    "return [[...p.classList].filter((c) => c.startsWith('m-') || c === 'visible').sort().join(' '),"
                    "document.getElementById('status').textContent, document.getElementById('text').textContent]");
  };
  bridge_.deliver_event(pill, "stream", R"({"id":3,"kind":"started","text":null,"code":null,"message":null,"timings":null})");
  bridge_.deliver_event(pill, "mic-started", R"({"name":"Mic"})");
  bridge_.deliver_event(pill, "stream", R"({"id":3,"kind":"partial","text":"سلام feature","code":null,"message":null,"timings":null})");
  EXPECT_EQ(pill_text(), R"(["m-line visible","Listening…","سلام feature"])");
  bridge_.deliver_event(pill, "key-action", R"("end")");
  bridge_.deliver_event(pill, "stream", R"({"id":3,"kind":"done","text":"سلام feature.","code":null,"message":null,"timings":null})");
  bridge_.deliver_event(pill, "insert", R"({"id":3,"outcome":{"kind":"inserted"},"ms":4})");
  EXPECT_EQ(pill_text(), R"(["m-done visible","Inserted · 2 words","سلام feature"])");
  ASSERT_TRUE(pump_until([&] { return !hidden_.empty(); }));
  EXPECT_EQ(hidden_, std::vector<std::uint64_t>{3});
  EXPECT_EQ(js(pill, "return document.getElementById('pill').classList.contains('visible')"), "false");

  // How long WebKit takes for a live transcript of 2,000 characters, from
  // the event to the laid-out document (for the record; not a pass mark).
  const std::string figures = js(pill, R"(
    const words = 'سلام، می‌خواستم بگم که این feature رو دیروز deploy کردم و همه چیز خوب کار می‌کنه'.split(' ');
    let text = '';
    for (let i = 0; text.length < 2000; i++) text += (text ? ' ' : '') + words[i % words.length];
    globalThis.__quillmarshEvent('stream', JSON.stringify({ id: 4, kind: 'started' }));
    const runs = [];
    for (let i = 0; i < 21; i++) {
      const start = performance.now();
      globalThis.__quillmarshEvent('stream', JSON.stringify({ id: 4, kind: 'partial', text: text + (i % 2 ? ' و' : '') }));
      void document.getElementById('text').offsetHeight;
      runs.push(performance.now() - start);
    }
    runs.sort((a, b) => a - b);
    return `${text.length} characters: ${runs[10].toFixed(2)} ms median, ${runs[20].toFixed(2)} ms worst`;)");
  std::printf("pill layout in WebKitGTK: %s\n", figures.c_str());
}

}  // namespace
}  // namespace qm::platform::gtk
