#!/usr/bin/python3
"""Listens to a program over AT-SPI as a screen reader would, and writes what it receives.

    atspi-listener.py [--keep-display-for FILE] OUTPUT PROGRAM [ARGUMENT...]

Run inside a D-Bus session of its own (dbus-run-session). It starts a virtual X display, turns
accessibility on for the session (org.a11y.Status.IsEnabled, as a screen reader does), registers
for the events a screen reader follows, runs PROGRAM on that display and, once PROGRAM has ended,
writes one JSON object per line to OUTPUT: every event from PROGRAM's process (its type, the
text it carries, and the role and name of its source read when it arrived), and the tree of the
first window it showed (role, name and number of actions of each object), read when its first
event came. Exits with PROGRAM's status. With --keep-display-for, the display also stays until
FILE exists (at most a minute after PROGRAM ended), for a program that PROGRAM starts on it.

Events reach the listener after their sender has sent them, so some arrive after PROGRAM has
ended, when its process can no longer be asked anything: the listener therefore keeps listening
until PROGRAM has ended and no event has come for a moment, and tells PROGRAM's objects apart by
their bus connection and object path, which it learnt from the earlier events of the same objects.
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
    arguments = sys.argv[1:]
    awaited = None
    if arguments[:1] == ["--keep-display-for"]:
        awaited, arguments = arguments[1], arguments[2:]
    output, program = arguments[0], arguments[1:]
    display, name = start_display()
    enable_accessibility()
    records = []
    state = {"tree": None, "last": 0}
    child = None

    def frame_of(accessible):
        while accessible is not None and accessible.getRole() != pyatspi.ROLE_FRAME:
            accessible = accessible.parent
        return accessible

    # PROGRAM's bus connections, and the role of each of its objects, as first read.
    buses = set()
    roles = {}

    def bus_of(source):
        try:
            return source.app.bus_name if source.app is not None else None
        except Exception:
            return None

    def from_child(source):
        bus = bus_of(source)
        if bus is not None and bus in buses:
            return True
        try:
            if child is None or source.get_process_id() != child.pid:
                return False
        except Exception:  # the sender is gone, and was never seen before: not PROGRAM's
            return False
        if bus is not None:
            buses.add(bus)
        return True

    def received(event):
        state["last"] = GLib.get_monotonic_time()
        source = event.source
        if not from_child(source):
            return
        key = (bus_of(source), source.path)
        record = {"event": event.type}
        try:
            roles.setdefault(key, source.getRoleName())
            record["name"] = source.name
        except Exception:  # the process has ended since it sent the event
            record["name"] = None
        record["role"] = roles.get(key)
        if isinstance(event.any_data, str):
            record["text"] = event.any_data
        records.append(record)
        if state["tree"] is None:
            try:
                frame = frame_of(source)
                if frame is not None:
                    state["tree"] = describe(frame)
            except Exception:
                pass

    for kind in EVENTS:
        pyatspi.Registry.registerEventListener(received, kind)
    environment = dict(os.environ, DISPLAY=name, QT_QPA_PLATFORM="xcb")
    child = subprocess.Popen(program, env=environment)
    ended = {}

    # Once PROGRAM has ended, what it sent last is still on its way: stop when nothing more has
    # come for half a second (checked every 100 ms).
    quiet = 500000

    def stop_when_quiet():
        now = GLib.get_monotonic_time()
        if now - state["last"] < quiet:
            return True
        if awaited is not None and not os.path.exists(awaited) and now - ended["at"] < 60000000:
            return True
        pyatspi.Registry.stop()
        return False

    def child_ended(pid, status):
        ended["status"] = os.waitstatus_to_exitcode(status)
        ended["at"] = state["last"] = GLib.get_monotonic_time()
        GLib.timeout_add(100, stop_when_quiet)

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
