#!/usr/bin/python3
"""A GTK 3 window of known layout for the element-discovery tests.

Usage: gtk_window.py GEOMETRY_FILE [COUNT]
Places a 420x320 window at (100, 80) with two buttons (one insensitive), an
entry that holds the keyboard focus, a check box and a list of three rows;
with COUNT, a grid of COUNT more buttons instead. Once the window is on the
screen, writes the root-window rectangle of every named widget to
GEOMETRY_FILE as JSON ({"name": [x, y, w, h], ...}), again every 300 ms
(a window manager may move it), and runs until killed.
"""
import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

out_path = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 0

win = Gtk.Window(title="Element test window")
win.set_default_size(420, 320)
win.move(100, 80)
named = {}

if count:
    grid = Gtk.Grid()
    cols = 25
    for i in range(count):
        b = Gtk.Button(label=f"B{i}")
        grid.attach(b, i % cols, i // cols, 1, 1)
    win.add(grid)
else:
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
    box.set_border_width(10)
    press = Gtk.Button(label="Press me")
    off = Gtk.Button(label="Not now")
    off.set_sensitive(False)
    entry = Gtk.Entry()
    entry.get_accessible().set_name("Search field")
    check = Gtk.CheckButton(label="Remember me")
    lst = Gtk.ListBox()
    for fruit in ("Apple", "Banana", "Cherry"):
        row = Gtk.ListBoxRow()
        row.add(Gtk.Label(label=fruit))
        lst.add(row)
        named[fruit] = row
    for w in (press, off, entry, check, lst):
        box.pack_start(w, False, False, 0)
    win.add(box)
    named.update({"Press me": press, "Not now": off, "Search field": entry, "Remember me": check})
    entry.grab_focus()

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
    tmp = out_path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(rects, f)
    os.rename(tmp, out_path)
    return True


GLib.timeout_add(300, report)
Gtk.main()
