# A GTK 3 window for the desktop tools' tests, run by Debian's /usr/bin/python3 under a
# browser's name (through a link). Arguments:
#   TITLE [BUTTON...]   one window titled TITLE with a button per argument; a label starting
#                       with "!" makes a disabled button (without the "!")
#   --also OTHER TITLE [BUTTON...]
#                       the same, with a second window titled OTHER holding a "Leave call"
#                       button (its answer shows that the app's tree was read)
#   --frames N TITLE    N windows, all titled TITLE, each with a "Leave call" button
# Writes "ready" and the X ids of its windows to descriptor 3 once they are mapped, and runs
# until its standard input ends. The input line "more" adds one more window like the first
# and answers "added" on descriptor 3 once it is mapped.
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GdkX11, GLib, Gtk  # noqa: E402,F401


def main():
    args = sys.argv[1:]
    windows = []
    if args[:1] == ["--frames"]:
        count, title = int(args[1]), args[2]
        for _ in range(count):
            w = Gtk.Window(title=title)
            w.add(Gtk.Button(label="Leave call"))
            windows.append(w)
    else:
        if args[:1] == ["--also"]:
            other = Gtk.Window(title=args[1])
            other.add(Gtk.Button(label="Leave call"))
            args = args[2:]
        else:
            other = None
        title, buttons = args[0], args[1:]
        w = Gtk.Window(title=title)
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        for label in buttons:
            button = Gtk.Button(label=label.lstrip("!"))
            button.set_sensitive(not label.startswith("!"))
            box.pack_start(button, False, False, 0)
        w.add(box)
        windows.append(w)
        if other:
            windows.append(other)
    for w in windows:
        w.show_all()

    def announce():
        ids = " ".join(str(w.get_window().get_xid()) for w in windows)
        os.write(3, ("ready " + ids + "\n").encode())
        return False

    def added():
        os.write(3, b"added\n")
        return False

    def on_input(source, condition):
        data = os.read(0, 256)
        if not data:
            Gtk.main_quit()
            return False
        for _ in data.decode().split():
            w = Gtk.Window(title=windows[0].get_title())
            w.add(Gtk.Button(label="Leave call"))
            w.show_all()
            windows.append(w)
            GLib.idle_add(added)
        return True

    GLib.idle_add(announce)
    GLib.io_add_watch(0, GLib.IO_IN | GLib.IO_HUP, on_input)
    Gtk.main()


main()
