# A GTK 3 window with text fields for the insertion tool's tests, run by Debian's
# /usr/bin/python3 (under a terminal's name through a link, when a test asks). Argument: the
# window's title. Fields, by name:
#   entry     a one-line entry
#   other     a second one-line entry
#   password  an entry that hides its text
#   view      a multi-line text view
# Writes "ready" and the window's X id to descriptor 3 once it is mapped, then reads commands
# from standard input, one JSON array per line, and answers each with one JSON line on
# descriptor 3, once the main loop is idle again:
#   ["select", FIELD, START, END]  focus the field and select characters START to END (equal:
#                                  a caret only); answers "ok"
#   ["set", FIELD, TEXT]           replace the field's whole text; "ok"
#   ["text", FIELD]                the field's whole text
#   ["id", FIELD, ID]              the field's accessible id; "ok"
#   ["description", FIELD, TEXT]   the field's accessible description; "ok"
#   ["sensitive", FIELD, BOOL]     enable or disable the field; "ok"
#   ["copy", TEXT]                 put TEXT on the clipboard; "ok"
#   ["copy-on-change", TEXT]       the next change of any field's text puts TEXT on the
#                                  clipboard (as an app that copies in reaction to a paste);
#                                  "ok"
#   ["pastes"]                     the number of paste shortcuts the fields received
# The process runs until its standard input ends.
import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402,F401


def main():
    title = sys.argv[1] if len(sys.argv) > 1 else "Notes"
    window = Gtk.Window(title=title)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    fields = {}

    for name in ("entry", "other", "password"):
        entry = Gtk.Entry()
        if name == "password":
            entry.set_visibility(False)
        box.pack_start(entry, False, False, 0)
        fields[name] = entry
    view = Gtk.TextView()
    view.set_wrap_mode(Gtk.WrapMode.CHAR)  # long texts stay within the window
    scrolled = Gtk.ScrolledWindow()
    scrolled.set_size_request(300, 120)
    scrolled.add(view)
    box.pack_start(scrolled, True, True, 0)
    fields["view"] = view
    window.add(box)

    clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
    state = {"copy_on_change": None, "pastes": 0}

    def changed(*_):
        text = state["copy_on_change"]
        if text is not None:
            state["copy_on_change"] = None
            clipboard.set_text(text, -1)
            clipboard.store()

    def pasted(*_):
        state["pastes"] += 1

    for name, widget in fields.items():
        if isinstance(widget, Gtk.Entry):
            widget.connect("changed", changed)
        else:
            widget.get_buffer().connect("changed", changed)
        widget.connect("paste-clipboard", pasted)

    def text_of(widget):
        if isinstance(widget, Gtk.Entry):
            return widget.get_text()
        buffer = widget.get_buffer()
        return buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)

    def select(widget, start, end):
        widget.grab_focus()
        if isinstance(widget, Gtk.Entry):
            widget.select_region(start, end)
            if start == end:
                widget.set_position(start)
        else:
            buffer = widget.get_buffer()
            buffer.select_range(buffer.get_iter_at_offset(start), buffer.get_iter_at_offset(end))

    def set_text(widget, text):
        if isinstance(widget, Gtk.Entry):
            widget.set_text(text)
        else:
            widget.get_buffer().set_text(text)

    def run(command):
        verb, args = command[0], command[1:]
        if verb == "select":
            select(fields[args[0]], args[1], args[2])
        elif verb == "set":
            set_text(fields[args[0]], args[1])
        elif verb == "text":
            return text_of(fields[args[0]])
        elif verb == "id":
            fields[args[0]].get_accessible().set_accessible_id(args[1])
        elif verb == "description":
            fields[args[0]].get_accessible().set_description(args[1])
        elif verb == "sensitive":
            fields[args[0]].set_sensitive(args[1])
        elif verb == "copy":
            clipboard.set_text(args[0], -1)
        elif verb == "copy-on-change":
            state["copy_on_change"] = args[0]
        elif verb == "pastes":
            return state["pastes"]
        else:
            return "unknown"
        return "ok"

    def answer(value):
        os.write(3, (json.dumps(value) + "\n").encode())
        return False

    pending = bytearray()

    def on_input(source, condition):
        data = os.read(0, 65536)
        if not data:
            Gtk.main_quit()
            return False
        pending.extend(data)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            value = run(json.loads(line.decode()))
            GLib.idle_add(answer, value, priority=GLib.PRIORITY_LOW)
        return True

    def announce():
        os.write(3, ("ready " + str(window.get_window().get_xid()) + "\n").encode())
        return False

    window.show_all()
    GLib.idle_add(announce)
    GLib.io_add_watch(0, GLib.IO_IN | GLib.IO_HUP, on_input)
    Gtk.main()


main()
