#!/usr/bin/python3
"""A small GTK 3 window for the development desktop (`make run`) and the
end-to-end test of element discovery: a few named widgets that the viewer's
部品 overlay shows and its search box can click.

Usage: demo_window.py [--at X,Y] [--report FILE]

--at places the window's top-left corner (default 40,470). Every click on a
button prints "clicked NAME" on stdout (and updates the status line in the
window). With --report, once the window is on the screen, the root-window
rectangle of every named widget is written to FILE as JSON
({"name": [x, y, w, h], ...}), again every 300 ms (a window manager may move
the window). Runs until killed or closed.
"""
import argparse
import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--at", default="40,470")
ap.add_argument("--report")
args = ap.parse_args()
at_x, at_y = (int(v) for v in args.at.split(","))

win = Gtk.Window(title="Demo window")
win.set_default_size(360, 260)
win.move(at_x, at_y)

box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
box.set_border_width(10)
status = Gtk.Label(label="No clicks yet")
status.set_xalign(0)
clicks = {"n": 0}


def on_click(button):
    clicks["n"] += 1
    name = button.get_label()
    print(f"clicked {name}", flush=True)
    status.set_text(f"{name}: {clicks['n']} click(s)")


row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=6)
hello = Gtk.Button(label="Say hello")
hello.connect("clicked", on_click)
again = Gtk.Button(label="Try again")
again.connect("clicked", on_click)
off = Gtk.Button(label="Not available")
off.set_sensitive(False)
for w in (hello, again, off):
    row.pack_start(w, False, False, 0)
entry = Gtk.Entry()
entry.set_placeholder_text("Type something")
entry.get_accessible().set_name("Notes field")
check = Gtk.CheckButton(label="Remember me")
lst = Gtk.ListBox()
named = {}
for fruit in ("Apple", "Banana", "Cherry"):
    r = Gtk.ListBoxRow()
    r.add(Gtk.Label(label=fruit))
    lst.add(r)
    named[fruit] = r
for w in (row, entry, check, lst, status):
    box.pack_start(w, False, False, 0)
win.add(box)
named.update({"Say hello": hello, "Try again": again, "Not available": off, "Notes field": entry,
              "Remember me": check})

win.connect("destroy", Gtk.main_quit)
win.show_all()


def report():
    gw = win.get_window()
    if gw is None or not win.get_mapped():
        return True
    ox, oy = gw.get_origin()[1:]
    rects = {"window": [ox, oy, win.get_allocated_width(), win.get_allocated_height()]}
    for name, w in named.items():
        x, y = w.translate_coordinates(win, 0, 0)
        a = w.get_allocation()
        rects[name] = [ox + x, oy + y, a.width, a.height]
    tmp = args.report + ".tmp"
    with open(tmp, "w") as f:
        json.dump(rects, f)
    os.rename(tmp, args.report)
    return True


if args.report:
    GLib.timeout_add(300, report)
try:
    Gtk.main()
except KeyboardInterrupt:
    sys.exit(0)
