"""Prints what a screen reader gets of the application's window through
AT-SPI: one line per object on screen, "role<TAB>name<TAB>description",
in reading order. Waits up to 20 s for the application to register.

usage: atspi_tree.py APPLICATION-NAME
"""
import sys
import time
import unicodedata

import pyatspi


def find_application(name):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == name:
                return app
        time.sleep(0.2)
    sys.exit(f"{name} is not on the accessibility bus")


def visible(text):
    """Controls, format characters and line separators as \\uXXXX."""
    return "".join(f"\\u{ord(c):04x}" if unicodedata.category(c) in ("Cc", "Cf", "Zl", "Zp") else c
                   for c in text)


def walk(node, out):
    if not node.getState().contains(pyatspi.STATE_SHOWING):
        return
    out.append("\t".join(visible(text) for text in (node.getRoleName(), node.name, node.description)))
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            walk(child, out)


lines = []
walk(find_application(sys.argv[1]), lines)
print("\n".join(lines))
