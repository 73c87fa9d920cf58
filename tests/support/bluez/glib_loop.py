"""Waiting on GLib's main loop, so that D-Bus answers and signals are taken in."""
import time

from gi.repository import GLib


def pump(condition, seconds):
    """Runs the loop until the condition holds or the seconds have passed; gives the condition."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        context.iteration(False)
        time.sleep(0.005)
    return condition()
