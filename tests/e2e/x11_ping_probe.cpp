// Measures how quickly a program's window answers, the way a window manager
// tells a hung program: it sends the window _NET_WM_PING every few
// milliseconds and times the answer, which the toolkit sends from its main
// loop. A main loop that is held up (a blocking read, a long redraw) answers
// late.
//
//   x11-ping-probe PID [INTERVAL_MS]
//
// Pings the largest mapped top-level window of process PID (found by its
// _NET_WM_PID) on $DISPLAY. Commands on standard input, one a line:
//   report   prints one line of figures since the last report, then starts
//            afresh: pings=N answered=N max_ms=X over100=N window=0xID p99_ms=X
//            (max_ms, over100 and p99_ms also count pings still unanswered,
//            by their age; p99_ms: the 99th percentile of the answer times)
// End of input ends the probe.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

bool Property(Display* display, Window window, Atom property, Atom type, unsigned long& value) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType, &format, &count, &after, &data) !=
      Success) {
    return false;
  }
  const bool found = data != nullptr && count == 1 && format == 32;
  if (found) value = *reinterpret_cast<unsigned long*>(data);
  if (data != nullptr) XFree(data);
  return found;
}

// The largest mapped top-level window of the process, or None.
Window FindWindow(Display* display, unsigned long pid) {
  const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return None;
  Window best = None;
  long bestArea = 0;
  for (unsigned int i = 0; i < count; ++i) {
    unsigned long owner = 0;
    XWindowAttributes attributes;
    if (!Property(display, children[i], pidAtom, XA_CARDINAL, owner) || owner != pid) continue;
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    const long area = static_cast<long>(attributes.width) * attributes.height;
    if (area > bestArea) {
      bestArea = area;
      best = children[i];
    }
  }
  if (children != nullptr) XFree(children);
  return best;
}

struct Figures {
  long pings = 0;
  long answered = 0;
  long over = 0;
  double maxMs = 0;
  std::vector<double> times;  // every answer's, in ms

  // The 99th percentile of the times (nearest rank), 0 without any.
  double Percentile99() {
    if (times.empty()) return 0;
    const std::size_t rank = (times.size() * 99 + 99) / 100;  // ceil(0.99 n), at least 1
    std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(rank - 1), times.end());
    return times[rank - 1];
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: x11-ping-probe PID [INTERVAL_MS]\n");
    return 2;
  }
  const unsigned long pid = std::strtoul(argv[1], nullptr, 10);
  const auto interval = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 20);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x11-ping-probe: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(IgnoreErrors);
  const Window root = DefaultRootWindow(display);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
  // The toolkit sends its answer to the root window for the window manager;
  // SubstructureNotify is enough to receive it.
  XSelectInput(display, root, SubstructureNotifyMask);

  Window target = None;
  std::map<unsigned long, Clock::time_point> waiting;  // ping number -> when sent
  unsigned long next = 1;
  Figures figures;
  auto nextPing = Clock::now();
  auto nextLook = Clock::now();
  std::string input;

  for (;;) {
    const auto now = Clock::now();
    if (target == None && now >= nextLook) {
      target = FindWindow(display, pid);
      nextLook = now + std::chrono::milliseconds(100);
    }
    if (target != None && now >= nextPing) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = target;
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(ping);
      event.xclient.data.l[1] = static_cast<long>(next);
      event.xclient.data.l[2] = static_cast<long>(target);
      XSendEvent(display, target, False, NoEventMask, &event);
      XFlush(display);
      waiting[next++] = now;
      ++figures.pings;
      nextPing = now + interval;
    }
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != ClientMessage || event.xclient.message_type != protocols ||
          static_cast<Atom>(event.xclient.data.l[0]) != ping) {
        continue;
      }
      const auto found = waiting.find(static_cast<unsigned long>(event.xclient.data.l[1]));
      if (found == waiting.end()) continue;
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - found->second).count();
      ++figures.answered;
      figures.times.push_back(ms);
      if (ms > figures.maxMs) figures.maxMs = ms;
      if (ms > 100.0) ++figures.over;
      waiting.erase(found);
    }

    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextPing - Clock::now()).count();
    if (poll(fds, 2, static_cast<int>(wait < 1 ? 1 : wait > 20 ? 20 : wait)) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[256];
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;
      input.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
        if (input.compare(0, end, "report") != 0) continue;
        // Pings still unanswered count by their age.
        const auto at = Clock::now();
        for (const auto& [number, sent] : waiting) {
          const double age = std::chrono::duration<double, std::milli>(at - sent).count();
          if (age > figures.maxMs) figures.maxMs = age;
          if (age > 100.0) ++figures.over;
          figures.times.push_back(age);
        }
        std::printf("pings=%ld answered=%ld max_ms=%.1f over100=%ld window=0x%lx p99_ms=%.1f\n", figures.pings,
                    figures.answered, figures.maxMs, figures.over, static_cast<unsigned long>(target),
                    figures.Percentile99());
        std::fflush(stdout);
        figures = Figures{};
        // Pings still on their way are counted in the next report.
        figures.pings = static_cast<long>(waiting.size());
      }
    }
  }
  XCloseDisplay(display);
  return 0;
}
