// A small X client for the desktop tools' tests: maps one top-level window per argument, each
// titled by it ("hex:" followed by hexadecimal digits gives raw bytes, so that a title can hold
// bytes that are not UTF-8), sets _NET_WM_NAME and WM_NAME, and writes "ready" to descriptor 3
// once the server has them, with the windows' ids. With no argument it opens no display at all. Runs until killed or
// until its standard input ends.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::string title_bytes(const std::string& arg) {
  if (arg.rfind("hex:", 0) != 0) return arg;
  std::string out;
  for (size_t i = 4; i + 1 < arg.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(arg.substr(i, 2), nullptr, 16)));
  return out;
}

// "ready", then the windows' ids in decimal, on one line.
void ready(const std::vector<Window>& windows = {}) {
  std::string line = "ready";
  // GCC 12 wrongly reports an overlap inside std::string's operator+ when optimising.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  for (Window w : windows) line += " " + std::to_string(w);
#pragma GCC diagnostic pop
  line += "\n";
  if (::write(3, line.data(), line.size()) < 0) {
    // No one listens: nothing to tell.
  }
  ::close(3);
}

void wait_for_end() {
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    ready();
    wait_for_end();
    return 0;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  std::vector<Window> windows;
  for (int i = 1; i < argc; ++i) {
    std::string title = title_bytes(argv[i]);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10 * i, 10 * i, 200, 100, 0, 0, 0);
    auto* bytes = reinterpret_cast<const unsigned char*>(title.data());
    XChangeProperty(d, w, net_wm_name, utf8, 8, PropModeReplace, bytes, static_cast<int>(title.size()));
    XChangeProperty(d, w, XA_WM_NAME, XA_STRING, 8, PropModeReplace, bytes, static_cast<int>(title.size()));
    XMapWindow(d, w);
    windows.push_back(w);
  }
  XSync(d, False);
  ready(windows);
  wait_for_end();
  XCloseDisplay(d);
  return 0;
}
