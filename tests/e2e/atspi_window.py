"""The application's window as a screen reader gets it through AT-SPI.

As a module: `find_application(name)` and `read(app)`, the objects on
screen as a tree of `Node`s. As a program: prints one line per object on
screen, "role<TAB>name<TAB>description", in reading order, with controls,
format characters and line separators written as \\uXXXX.

usage: atspi_window.py APPLICATION-NAME
"""
import sys
import time
import unicodedata
from dataclasses import dataclass, field

import pyatspi


@dataclass
class Node:
    role: str
    name: str
    description: str
    checked: bool
    # Centre on the screen, where a click lands.
    x: int
    y: int
    children: list = field(default_factory=list)

    def walk(self):
        yield self
        for child in self.children:
            yield from child.walk()


def find_application(name, seconds=20, alive=lambda: True):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and alive():
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == name:
                return app
        time.sleep(0.2)
    raise RuntimeError(f"{name} is not on the accessibility bus")


def read(accessible):
    """The objects on screen under `accessible`; None if it is not showing."""
    states = accessible.getState()
    if not states.contains(pyatspi.STATE_SHOWING):
        return None
    x = y = -1
    try:
        extents = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        x, y = extents.x + extents.width // 2, extents.y + extents.height // 2
    except NotImplementedError:
        pass
    node = Node(accessible.getRoleName(), accessible.name, accessible.description,
                states.contains(pyatspi.STATE_CHECKED), x, y)
    for i in range(accessible.childCount):
        child = accessible.getChildAtIndex(i)
        shown = read(child) if child is not None else None
        if shown is not None:
            node.children.append(shown)
    return node


def visible(text):
    """Controls, format characters and line separators as \\uXXXX."""
    return "".join(f"\\u{ord(c):04x}" if unicodedata.category(c) in ("Cc", "Cf", "Zl", "Zp") else c
                   for c in text)


if __name__ == "__main__":
    tree = read(find_application(sys.argv[1]))
    for shown in tree.walk() if tree else []:
        print("\t".join(visible(text) for text in (shown.role, shown.name, shown.description)))
