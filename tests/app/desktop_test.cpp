// The program on the user's desktop: the end of a run told through the
// desktop's notification service, the run's progress in the window title.
// Runs inside its own session bus (dbus-run-session), on which the test
// itself serves org.freedesktop.Notifications and records every Notify.
#include <dlfcn.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <wx/evtloop.h>
#include <wx/frame.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/RunNotice.h"
#include "tests/app/ManagerFixture.h"

// Drives NerivoManager on its own session bus and checks what it tells the desktop.
// NotificationServer claims the notifications name on that bus, records the arguments of every
// Notify call as a Notified value and can send ActionInvoked back. DesktopTest pumps both the wx
// and the GLib loops so those calls and signals travel while the box ticks, and reads the window
// title and GTK's urgency hint alongside. RememberedTest points the application at a temporary
// settings folder and checks what comes back from it and what is written to it. The plain tests
// call the notice text, the progress title and the screen placement directly.
wxApp* CreateTestApp() { return new NerivoManager; }

namespace {

using namespace manager_test;

// One recorded Notify call. urgency stays -1 when the hints carry no urgency byte, so a test can
// tell a missing hint from a low urgency of 0.
struct Notified {
  std::string appName;
  // 0 asks for a new notice; any other value names an earlier notice by the id this server
  // answered for it.
  guint32 replacesId = 0;
  std::string summary;
  std::string body;
  int urgency = -1;
  std::string desktopEntry;
  std::vector<std::string> actions;
};

// A stand-in for the desktop's notification daemon on the test's own bus.
class NotificationServer {
 public:
  // Takes the session bus, exports the interface, claims the well-known name, then waits for
  // Acquired. It polls the default GLib context at most 200 times with 5 ms sleeps, about one
  // second. A failure at any stage leaves a reason in problem and throws nothing, so the fixture
  // can skip instead of failing.
  NotificationServer() {
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      // The message is copied into the std::string before g_clear_error frees the error.
      problem = error != nullptr ? error->message : "no bus";
      g_clear_error(&error);
      return;
    }
    // Only Notify is declared. Its in-arguments, in order, are app name, replaces id, icon,
    // summary, body, actions, hints and timeout, and the format string in Call must follow the
    // same order.
    static const char kInterface[] =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "</interface></node>";
    // info owns the parsed interface. interfaces[0] is the only interface declared above, and the
    // destructor releases info.
    info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    // Only method calls are handled; the property getter and setter are null because the interface
    // declares no properties.
    static const GDBusInterfaceVTable vtable = {&NotificationServer::Call, nullptr, nullptr, {}};
    // this is the user data, so Call reaches the recording object. The object therefore has to
    // stay alive until the destructor unregisters it.
    registration = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                                     &vtable, this, nullptr, nullptr);
    // No name-lost handler is given, so a refused name shows only as named still being false after
    // the wait below.
    owner = g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                         &NotificationServer::Acquired, nullptr, this, nullptr);
    for (int i = 0; i < 200 && !named; ++i) {
      g_main_context_iteration(nullptr, FALSE);
      wxMilliSleep(5);
    }
    if (!named) problem = "could not own org.freedesktop.Notifications";
  }
  // Releases what was obtained in reverse order. Each step is guarded, so a constructor that
  // returned early skips what it never got.
  ~NotificationServer() {
    if (owner != 0) g_bus_unown_name(owner);
    if (registration != 0) g_dbus_connection_unregister_object(bus, registration);
    if (info != nullptr) g_dbus_node_info_unref(info);
    if (bus != nullptr) g_object_unref(bus);
  }

  // The operator chose `key` on notice `id`.
  void Invoke(guint32 id, const char* key) {
    // The destination is null, so the signal is a broadcast that any subscriber on the bus
    // receives. The flush sends it before the caller starts pumping the loops.
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, key), nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }

  // Every Notify in arrival order. The id answered for calls[i] is i + 41.
  std::vector<Notified> calls;
  // Empty when the name was claimed. DesktopTest::SetUp skips the test on any other value.
  std::string problem;

 private:
  static void Acquired(GDBusConnection*, const char*, gpointer self) {
    static_cast<NotificationServer*>(self)->named = true;
  }

  // Unpacks one Notify, records it, and answers with the new count plus 40, so the first notice
  // gets 41 and the second 42. The &s formats borrow strings from parameters, which is why they
  // are copied into std::string here. The actions iterator and the hints dictionary are owned by
  // this function and freed before the reply.
  static void Call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
                   GDBusMethodInvocation* invocation, gpointer self) {
    auto* server = static_cast<NotificationServer*>(self);
    Notified n;
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &n.replacesId, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    n.appName = app;
    n.summary = summary;
    n.body = body;
    guchar urgency = 0;
    // Urgency travels as a byte hint. When it is absent, n.urgency keeps -1.
    if (g_variant_lookup(hints, "urgency", "y", &urgency)) n.urgency = urgency;
    const char* entry = nullptr;
    if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) n.desktopEntry = entry;
    // Actions arrive flat as key and label in turn, for example default, Show, show, Show.
    for (const char* action = nullptr; g_variant_iter_next(actions, "&s", &action);) n.actions.push_back(action);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    server->calls.push_back(n);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u)", static_cast<guint32>(server->calls.size() + 40)));
    (void)method;
  }

  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* info = nullptr;
  guint registration = 0;
  guint owner = 0;
  // Set by Acquired while the constructor pumps the GLib loop.
  bool named = false;
};

// The window's urgency hint as GTK holds it.
bool UrgencyHint(wxWindow* window) {
  using Get = int (*)(void*);
  // The symbol is looked up by name in the running process. When it is missing, or the window has
  // no native handle yet, the hint counts as not set.
  const auto get = reinterpret_cast<Get>(dlsym(RTLD_DEFAULT, "gtk_window_get_urgency_hint"));
  return get != nullptr && window->GetHandle() != nullptr && get(window->GetHandle()) != 0;
}

// The fixture's members are built before SetUp runs and in the order declared. The notification
// server is therefore on the bus before the application starts, and the event loop is active for
// the whole test.
class DesktopTest : public ManagerTest {
 protected:
  void SetUp() override {
    if (!server.problem.empty()) GTEST_SKIP() << "no test session bus: " << server.problem;
    BoxConfig config = Box(1);
    // The card totals the tests expect, twelve cards in all, follow from Box(1) with this setting.
    config.cardsPerModule = 4;
    StartWith({config});
    ASSERT_TRUE(TickUntilConnected());
    // The title before any run. Progress titles must end with it, and it must come back when the
    // run ends.
    ownTitle = window->GetTitle();
  }
  // Lets the bus carry the call and its answer.
  bool WaitForNotices(std::size_t n) {
    // At most 400 rounds of 5 ms, about two seconds. Each round lets wx handle pending events,
    // where the program sends its notice, and lets GLib dispatch the incoming call to the server.
    for (int i = 0; i < 400 && server.calls.size() < n; ++i) {
      wxTheApp->Yield(true);
      g_main_context_iteration(nullptr, FALSE);
      wxMilliSleep(5);
    }
    return server.calls.size() >= n;
  }

  // One turn of GLib's loop; the notices so far.
  std::size_t Pumped() {
    // Twenty non-blocking GLib iterations with 1 ms sleeps. It does not yield wx, so it can serve
    // as a TickUntil predicate while the ticks drive the program.
    for (int i = 0; i < 20; ++i) {
      g_main_context_iteration(nullptr, FALSE);
      wxMilliSleep(1);
    }
    return server.calls.size();
  }

  NotificationServer server;
  wxString ownTitle;
  // The program runs its ticks inside the toolkit's loop.
  wxGUIEventLoop loop;
  // Makes loop the active event loop for the fixture's lifetime, so Yield and the program's ticks
  // have a loop to run in.
  wxEventLoopActivator active{&loop};
};

TEST_F(DesktopTest, ADoneRunIsToldOnTheDesktopWithItsCounts) {
  // The operator is at another window.
  auto* other = new wxFrame(nullptr, wxID_ANY, "elsewhere", wxPoint(0, 0), wxSize(200, 100));
  other->Show();
  other->Raise();
  other->SetFocus();
  // At most 20 yields of 10 ms, waiting for the focus to leave the main window.
  for (int i = 0; i < 20 && window->IsActive(); ++i) {
    wxTheApp->Yield(true);
    wxMilliSleep(10);
  }
  ASSERT_FALSE(window->IsActive()) << "the other window did not take the focus";
  boxes[0]->FailCard(2, 1);
  ClickStartStop();
  std::vector<wxString> titles;
  // Keeps each distinct title seen while ticking to Done, so progress titles that last only a few
  // ticks are not missed.
  ASSERT_TRUE(TickUntil([&] {
    if (titles.empty() || titles.back() != window->GetTitle()) titles.push_back(window->GetTitle());
    return BoxIn(nerivo::kSystemStateDone);
  }));
  // One more tick after the box reports Done; the title and notice checks below expect it.
  app.Tick();
  // While the run went, its progress led the title.
  int withProgress = 0;
  for (const wxString& title : titles) {
    // A progress title is the percentage, " % ", an en dash and a space, then the window's own
    // title, for example "42 % – " followed by ownTitle.
    if (title.EndsWith(wxString::FromUTF8(" % \u2013 ") + ownTitle)) ++withProgress;
  }
  EXPECT_GE(withProgress, 2) << "the percentage moves in the title";
  EXPECT_EQ(window->GetTitle(), ownTitle) << "the title is the window's own again";

  ASSERT_TRUE(WaitForNotices(1));
  const Notified& n = server.calls.front();
  EXPECT_EQ(n.appName, "Nerivo Manager");
  EXPECT_EQ(n.desktopEntry, "nerivo-manager");
  EXPECT_EQ(n.summary, "Run done, 1 card failed");
  // rfind with position 0 matches only at the start, so this checks that the body begins with the
  // counts.
  EXPECT_EQ(n.body.rfind("11 passed, 1 failed.", 0), 0u) << n.body;
  EXPECT_NE(n.body.find("Box 001234567801"), std::string::npos) << n.body;
  EXPECT_EQ(n.urgency, 1);
  // The first notice of the session is a new one, not a replacement.
  EXPECT_EQ(n.replacesId, 0u);
  // The window the operator is not at asks for attention.
  EXPECT_TRUE(UrgencyHint(window));
  EXPECT_EQ(DebugText().find("Desktop notice not shown"), std::string::npos);
  other->Destroy();
}

// A stop by the operator is told with urgency 1. A second run lost to an unplugged box is told
// with urgency 2 and replaces notice 41, the id answered for the first notice.
TEST_F(DesktopTest, ARunCutShortIsUrgentAndReplacesTheLastNotice) {
  ClickStartStop();
  ASSERT_TRUE(TickUntil([&] { return BoxIn(4); }));
  TickBox(20);
  ClickStartStop();  // the operator's Stop
  // Pumped inside the predicate lets GLib deliver the Notify while the box ticks. At most 40
  // ticks.
  ASSERT_TRUE(TickUntil([&] { return Pumped() >= 1; }, 40));
  EXPECT_EQ(server.calls[0].summary, "Run stopped by the operator");
  EXPECT_EQ(server.calls[0].urgency, 1);

  ASSERT_TRUE(ResetAndCopyAgain());
  // The new run is under way again, so the title shows its progress.
  EXPECT_NE(window->GetTitle(), ownTitle);
  boxes[0]->Unplug();
  ASSERT_TRUE(TickUntil([&] { return Pumped() >= 2; }, 40));
  ASSERT_EQ(server.calls.size(), 2u);
  EXPECT_EQ(server.calls[1].summary, "Run cut short by a lost connection");
  EXPECT_NE(server.calls[1].body.find("12 not finished"), std::string::npos) << server.calls[1].body;
  EXPECT_EQ(server.calls[1].urgency, 2);
  EXPECT_EQ(server.calls[1].replacesId, 41u) << "the first notice is replaced";
  EXPECT_EQ(window->GetTitle(), ownTitle);
}

TEST_F(DesktopTest, TheNoticesShowBringsTheWindowUp) {
  ClickStartStop();
  ASSERT_TRUE(TickUntil([&] { return BoxIn(nerivo::kSystemStateDone); }));
  app.Tick();
  ASSERT_TRUE(WaitForNotices(1));
  EXPECT_EQ(server.calls[0].actions, (std::vector<std::string>{"default", "Show", "show", "Show"}));
  // The id the server answers for the first notice, calls.size() + 40 after one call.
  const guint32 id = 41;  // what the stand-in service answered
  // The operator put the window away; an old notice's action does nothing.
  window->Hide();
  // An id that was never answered, 46, must not bring up the hidden window.
  server.Invoke(id + 5, "show");
  Pumped();
  EXPECT_FALSE(window->IsShown());
  // Both the default action and the named show action must raise the window.
  for (const char* key : {"show", "default"}) {
    SCOPED_TRACE(key);
    window->Hide();
    server.Invoke(id, key);
    // Up to 200 pump rounds, stopping as soon as the window shows.
    for (int i = 0; i < 200 && !window->IsShown(); ++i) Pumped();
    EXPECT_TRUE(window->IsShown());
  }
}

// A box lost with no run going is told on the desktop as a run's end is
// (the window's focus and urgency under a window manager: tests/e2e).
TEST_F(DesktopTest, ABoxLostWithNoRunIsToldOnTheDesktop) {
  boxes[0]->Unplug();
  ASSERT_TRUE(TickUntil([&] { return Pumped() >= 1; }, 40));
  // Five more box ticks, then the count must still be one: the loss is told once, not once per
  // tick.
  TickBox(5);
  ASSERT_EQ(Pumped(), 1u) << "one notice";
  EXPECT_EQ(server.calls[0].summary, "Duplicator disconnected");
  EXPECT_NE(server.calls[0].body.find("connects again by itself"), std::string::npos) << server.calls[0].body;
  EXPECT_EQ(server.calls[0].urgency, 2);
}

// What the program remembers between runs, through the application.
class RememberedTest : public ManagerTest {
 protected:
  // mkdtemp replaces the XXXXXX in pattern in place, so pattern holds the created folder's path
  // afterwards.
  void SetUp() override {
    char pattern[] = "/tmp/nerivo-remembered-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base = pattern;
    // Only the path is set here; WriteConfig creates the folder when a test needs it.
    config = base + "/config";
    StartWith({Box(1)});
  }
  void TearDown() override {
    // The application is detached from the temporary folder before the fixture's own tear-down
    // runs and before the folder is removed.
    app.UseConfigFolder("");
    ManagerTest::TearDown();
    std::filesystem::remove_all(base);
  }
  void WriteConfig(const std::string& text) {
    std::filesystem::create_directories(config);
    // The temporary stream is flushed and closed at the end of this statement, before
    // UseConfigFolder reads the file.
    std::ofstream(config + "/settings.conf") << text;
  }
  std::string ReadConfig() {
    std::ifstream in(config + "/settings.conf");
    // Reads the whole file. The result is empty when the file does not exist.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string base;
  std::string config;
};

TEST_F(RememberedTest, TheWindowsPlaceAndTheImageFolderComeBack) {
  // The window line holds x, y, width, height and one more field, here 0.
  WriteConfig("window=30,40,900,640,0\nimage-folder=" + base + "\n");
  app.UseConfigFolder(config);
  // The restored place is applied while pending events are handled.
  wxTheApp->Yield(true);
  EXPECT_EQ(window->GetSize(), wxSize(900, 640));
  EXPECT_EQ(app.Config().ImageFolder(), base);

  // Moved and resized, then closed: the place is kept.
  window->SetSize(50, 60, 800, 600);
  wxTheApp->Yield(true);
  const wxRect closedAt = window->GetRect();
  // Ending the main loop is what writes the window's last place.
  window->endMainLoop();
  // The size must differ from the restored 900x640, so the line found below is the new place and
  // not the old one.
  EXPECT_NE(closedAt.GetSize(), wxSize(900, 640));
  EXPECT_NE(ReadConfig().find("window=" + std::to_string(closedAt.x) + "," + std::to_string(closedAt.y) + "," +
                              std::to_string(closedAt.width) + "," + std::to_string(closedAt.height) + ",0\n"),
            std::string::npos)
      << ReadConfig();

  // The folder of the image the operator picks is kept for the next time.
  std::filesystem::create_directories(base + "/images");
  const std::string image = base + "/images/card.img";
  std::ofstream(image) << std::string(4096, 'x');
  // Picking an image makes its parent folder the remembered image folder; the next tick stores it.
  Get(&Controls::sourceFilePicker)->SetPath(image);
  app.Tick();
  EXPECT_EQ(app.Config().ImageFolder(), base + "/images");
  EXPECT_NE(ReadConfig().find("image-folder=" + base + "/images\n"), std::string::npos) << ReadConfig();
}

TEST_F(RememberedTest, ADamagedFileIsSetAsideWithALogLine) {
  WriteConfig("window=30,40\n\x01\x02 garbage\n");
  app.UseConfigFolder(config);
  EXPECT_TRUE(Logged("Settings file " + config + "/settings.conf does not parse at line 1; moved aside to " + config +
                     "/settings.conf.bad, starting afresh\r\n"))
      << DebugText();
  // Starting afresh means no remembered window place.
  EXPECT_FALSE(app.Config().Window().has_value());
  EXPECT_TRUE(std::filesystem::exists(config + "/settings.conf.bad"));
}

// Each case builds a record of 3723 s, which is 1 h 2 min 3 s and so reads "after 01:02:03".
// NoCard entries are left out of the counts; Stopped and NotFinished get counts of their own. The
// summary says "card" for one failure and "cards" for two. Only Error and ConnectionLost are
// urgent, and the desktop tests above see urgent as urgency 2 and not urgent as 1.
TEST(RunNoticeText, SummaryBodyAndUrgency) {
  using nerivo::CardResult;
  using nerivo::RunEnd;
  const std::vector<CardResult> someFailed = {CardResult::Passed, CardResult::Passed, CardResult::Failed,
                                              CardResult::NoCard};
  const std::vector<CardResult> twoFailed = {CardResult::Passed, CardResult::Failed, CardResult::Failed};
  const std::vector<CardResult> allPassed = {CardResult::Passed, CardResult::NoCard};
  const std::vector<CardResult> stopped = {CardResult::Stopped, CardResult::Stopped, CardResult::Failed,
                                           CardResult::NotFinished};
  const struct {
    RunEnd end;
    std::vector<CardResult> cards;
    const char* summary;
    const char* counts;
    bool urgent;
  } cases[] = {
      {RunEnd::Done, allPassed, "Run done", "1 passed, 0 failed.", false},
      {RunEnd::Done, someFailed, "Run done, 1 card failed", "2 passed, 1 failed.", false},
      {RunEnd::Done, twoFailed, "Run done, 2 cards failed", "1 passed, 2 failed.", false},
      {RunEnd::Error, someFailed, "Run ended with an error", "2 passed, 1 failed.", true},
      {RunEnd::Stopped, stopped, "Run stopped by the operator", "0 passed, 1 failed, 2 stopped, 1 not finished.",
       false},
      {RunEnd::ConnectionLost, someFailed, "Run cut short by a lost connection", "2 passed, 1 failed.", true},
  };
  for (const auto& c : cases) {
    nerivo::RunRecord record;
    record.serialNumber = "001aff1002b3";
    record.elapsedSeconds = 3723;
    record.ended = c.end;
    for (const CardResult result : c.cards) {
      nerivo::CardRecord card;
      card.result = result;
      record.ports.push_back(card);
    }
    const nerivo::DesktopNotice notice = nerivo::RunEndNotice(record);
    EXPECT_EQ(notice.summary, c.summary);
    EXPECT_EQ(notice.body, std::string(c.counts) + " Box 001aff1002b3, after 01:02:03.");
    EXPECT_EQ(notice.urgent, c.urgent) << c.summary;
  }
  EXPECT_EQ(nerivo::ProgressTitle(42, "Nerivo Manager"), "42 % \u2013 Nerivo Manager");
  // Percentages over 100 are shown as 100.
  EXPECT_EQ(nerivo::ProgressTitle(140, "T"), "100 % \u2013 T");
}

}  // namespace

namespace {

// Where a remembered place puts the window in a screen's room: whole in the
// room, no larger than it, no smaller than the window can be, moved only as
// far as it must; sizes and places from a damaged file never overflow.
TEST(WindowPlace, BoundedToTheVisibleRoom) {
  // Room begins at y 24 and is 744 high, so its bottom edge is at 768.
  const wxRect room(0, 24, 1366, 744);  // a 1366x768 screen below a panel
  const wxSize least(640, 480);
  const struct {
    const char* what;
    nerivo::WindowPlace place;
    wxRect expected;
  } cases[] = {
      {"inside: as it was", {120, 60, 1000, 640, false}, {120, 60, 1000, 640}},
      {"past the right edge", {900, 100, 1000, 640, false}, {366, 100, 1000, 640}},
      {"above the room", {10, 0, 800, 600, false}, {10, 24, 800, 600}},
      {"larger than the room", {-50, -50, 1920, 1080, false}, {0, 24, 1366, 744}},
      {"smaller than it can be", {30, 40, 300, 200, false}, {30, 40, 640, 480}},
      {"far away", {2147483000, -2147483000, 1000, 640, false}, {366, 24, 1000, 640}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case is checked on its own, and the trace names the failing one.
    const wxRect got = nerivo::PlaceOnScreen(c.place, room, least);
    EXPECT_EQ(got, c.expected) << got.x << "," << got.y << " " << got.width << "x" << got.height;
  }
}

}  // namespace
