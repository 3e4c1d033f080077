#!/usr/bin/python3
"""Listens to a program over AT-SPI as a screen reader would, and writes what it receives.

    atspi-listener.py OUTPUT PROGRAM [ARGUMENT...]

Run inside a D-Bus session of its own (dbus-run-session). It starts a virtual X display, turns
accessibility on for the session (org.a11y.Status.IsEnabled, as a screen reader does), registers
for the events a screen reader follows, runs PROGRAM on that display and, once PROGRAM has ended,
writes one JSON object per line to OUTPUT: every event from PROGRAM's process (its type, the
text it carries, and the role and name of its source read when it arrived), and the tree of the
first window it showed (role, name and number of actions of each object), read when its first
event came. Exits with PROGRAM's status.
"""
import json
import os
import subprocess
import sys

import pyatspi
from gi.repository import Gio, GLib

EVENTS = [
    "object:text-changed:insert",
    "object:text-changed:delete",
    "object:property-change:accessible-name",
    "object:state-changed:focused",
    "object:property-change:accessible-value",
]


def start_display():
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
        pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        number = numbers.readline().strip()
    if not number:
        raise SystemExit("Xvfb did not start")
    return server, ":" + number


def enable_accessibility():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                  GLib.Variant("(ssv)", ("org.a11y.Status", "IsEnabled",
                                         GLib.Variant("b", True))),
                  None, Gio.DBusCallFlags.NONE, 10000, None)


def describe(accessible):
    try:
        actions = accessible.queryAction().nActions
    except NotImplementedError:
        actions = 0
    return {"role": accessible.getRoleName(), "name": accessible.name, "actions": actions,
            "children": [describe(child) for child in accessible if child is not None]}


def main():
    output, program = sys.argv[1], sys.argv[2:]
    display, name = start_display()
    enable_accessibility()
    records = []
    state = {"tree": None}
    child = None

    def frame_of(accessible):
        while accessible is not None and accessible.getRole() != pyatspi.ROLE_FRAME:
            accessible = accessible.parent
        return accessible

    def received(event):
        try:
            if child is None or event.source.get_process_id() != child.pid:
                return
            record = {"event": event.type, "role": event.source.getRoleName(),
                      "name": event.source.name}
        except Exception:  # the object went away before it could be read
            return
        if isinstance(event.any_data, str):
            record["text"] = event.any_data
        records.append(record)
        if state["tree"] is None:
            frame = frame_of(event.source)
            if frame is not None:
                state["tree"] = describe(frame)

    for kind in EVENTS:
        pyatspi.Registry.registerEventListener(received, kind)
    environment = dict(os.environ, DISPLAY=name, QT_QPA_PLATFORM="xcb")
    child = subprocess.Popen(program, env=environment)
    ended = {}

    def child_ended(pid, status):
        ended["status"] = os.waitstatus_to_exitcode(status)
        pyatspi.Registry.stop()

    GLib.child_watch_add(GLib.PRIORITY_DEFAULT, child.pid, child_ended)
    pyatspi.Registry.start()
    status = ended.get("status", 1)
    display.terminate()
    display.wait()
    with open(output, "w", encoding="utf-8") as out:
        if state["tree"] is not None:
            out.write(json.dumps({"tree": state["tree"]}, ensure_ascii=False) + "\n")
        for record in records:
            out.write(json.dumps(record, ensure_ascii=False) + "\n")
    return status


if __name__ == "__main__":
    sys.exit(main())
