#!/usr/bin/python3
# Reads the agent's interface through AT-SPI as assistive technology would: waits until an object
# named WANT shows, optionally presses the button named PRESS through its "Press" action, and
# prints one JSON line.  atspi_probe.py WANT [PRESS]
# Of several objects named PRESS the one on the screen is pressed (a hidden window has the same names).
# WANT ending in "*" matches every name that starts with what precedes it (a countdown: "59:*").
# ATSPI_PROBE_SECONDS sets how long to wait (20 s unless given).
import json
import os
import sys
import time

import pyatspi

want = sys.argv[1]
press = sys.argv[2] if len(sys.argv) > 2 else None


def wanted(name):
    if want.endswith("*"):
        return name.startswith(want[:-1])
    return name == want


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    for index in range(node.childCount):
        try:
            child = node.getChildAtIndex(index)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def press_once(node):
    try:
        action = node.queryAction()
    except NotImplementedError:
        return False
    # One press: a button may list "Press" more than once.
    for index in range(action.nActions):
        if action.getName(index) == "Press":
            action.doAction(index)
            return True
    return False


found = pressed = False
names = []
deadline = time.time() + float(os.environ.get("ATSPI_PROBE_SECONDS", "20"))
while time.time() < deadline and not (found and (press is None or pressed)):
    names = []
    candidates = []
    for app in pyatspi.Registry.getDesktop(0):
        if app is None or "vantorel" not in (app.name or "").lower():
            continue
        for node in walk(app):
            name = node.name or ""
            if not name:
                continue
            names.append(name)
            found = found or wanted(name)
            if press and name == press and not pressed:
                candidates.append(node)
    # The one on the screen first: a hidden window keeps the same names.
    for node in sorted(candidates, key=lambda node: not showing(node)):
        if press_once(node):
            pressed = True
            break
    if not (found and (press is None or pressed)):
        time.sleep(0.3)
print(json.dumps({"found": found, "pressed": pressed, "names": names[:400]}))
