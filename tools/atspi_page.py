#!/usr/bin/env python3
"""Works a page shown in a desktop window the way a user would, through the accessibility bus
(AT-SPI) of the session bus in $DBUS_SESSION_BUS_ADDRESS: finds a link or button by its name
and activates it. For tests of the hub's panel window under a virtual display.

  atspi_page.py APP text                 prints every named element: "ROLE<TAB>NAME"
  atspi_page.py APP click NAME           activates the first link or button named NAME
APP is the application's name on the bus (the program's name). Exit 0 when it was done, 1 when
the element is not there (yet), 2 when the application is not there.
"""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_NODES = 5000


def app_named(name):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == name:
            return app
    return None


def walk(node, seen=None):
    seen = seen if seen is not None else [0]
    stack = [node]
    while stack and seen[0] < MAX_NODES:
        n = stack.pop()
        if n is None:
            continue
        seen[0] += 1
        yield n
        try:
            count = n.get_child_count()
        except Exception:
            continue
        for i in reversed(range(count)):
            try:
                stack.append(n.get_child_at_index(i))
            except Exception:
                pass


def role(n):
    try:
        return n.get_role_name()
    except Exception:
        return ""


def name(n):
    try:
        return n.get_name() or ""
    except Exception:
        return ""


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    app = app_named(sys.argv[1])
    if app is None:
        return 2
    what = sys.argv[2]
    if what == "text":
        for n in walk(app):
            if name(n):
                print("%s\t%s" % (role(n), name(n)))
        return 0
    if what == "click":
        want = sys.argv[3]
        for n in walk(app):
            if name(n).strip() == want and role(n) in ("link", "push button", "button"):
                # An accessible is its own action interface (the iface getters are deprecated).
                if Atspi.Action.get_n_actions(n) == 0:
                    continue
                Atspi.Action.do_action(n, 0)
                return 0
        return 1
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
