"""The application's window as a screen reader gets it through AT-SPI.

As a module: `find_application(name)` and `read(app)`, the objects on
screen as a tree of `Node`s, and `place(tree, what)`. As a program: prints
one line per object on screen, "role<TAB>name<TAB>description", in reading
order, with controls, format characters and line separators written as
\\uXXXX; with --at, the centre of one control ("x y"), found as a screen
reader finds it.

usage: atspi_window.py APPLICATION-NAME
       atspi_window.py --at APPLICATION-NAME check-box | add N | link N | delete N | circle N | button LABEL
         (N counts the scan list's or the connection list's rows from 0, in reading order)
"""
import sys
import time
import unicodedata
from dataclasses import dataclass, field

import pyatspi


# Debian 13's AT-SPI names a push button's role "button"; one name for both.
ROLE_NAMES = {"button": "push button"}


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
    role = accessible.getRoleName()
    node = Node(ROLE_NAMES.get(role, role), accessible.name, accessible.description,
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


def place(tree, what):
    """The node that `what` (the --at words) names, or None."""
    nodes = list(tree.walk()) if tree else []
    buttons = [n for n in nodes if n.role == "push button"]
    # A connection row: its status circle and its buttons, side by side.
    rows = [n for n in nodes if any(c.role == "image" for c in n.children)
            and any(c.role == "push button" and c.name == "삭제" for c in n.children)]
    kind, arg = what[0], " ".join(what[1:])
    found = []
    if kind == "check-box":
        found = [n for n in nodes if n.role == "check box"]
    elif kind == "button":
        found = [n for n in buttons if n.name == arg]
    elif kind == "add":
        found = [n for n in buttons if n.name == "추가"][int(arg):]
    elif kind == "link":
        found = [n for n in buttons if n.name in ("연결", "끊기")][int(arg):]
    elif kind == "delete":
        found = [n for n in buttons if n.name == "삭제"][int(arg):]
    elif kind == "circle":
        found = [next(c for c in row.children if c.role == "image") for row in rows][int(arg):]
    return found[0] if found else None


if __name__ == "__main__":
    if sys.argv[1] == "--at":
        node = place(read(find_application(sys.argv[2])), sys.argv[3:])
        if node is None or node.x < 0:
            sys.exit("not on screen: " + " ".join(sys.argv[3:]))
        print(node.x, node.y)
        sys.exit(0)
    tree = read(find_application(sys.argv[1]))
    for shown in tree.walk() if tree else []:
        print("\t".join(visible(text) for text in (shown.role, shown.name, shown.description)))
