#!/usr/bin/env python3
"""A minimal notification-area host for tests: owns org.kde.StatusNotifierWatcher on the session
bus (DBUS_SESSION_BUS_ADDRESS), says a host is registered, and records the items that register.
The same script reads and clicks the registered item's menu over com.canonical.dbusmenu:

  sni_watcher.py serve          run the watcher; prints "ready", then "registered <item>" lines
  sni_watcher.py menu           prints the first item's properties and menu as one JSON line
  sni_watcher.py click LABEL    sends "clicked" to the menu entry with that label
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        item = sender + service if service.startswith("/") else service + "/StatusNotifierItem"
        if item not in self.items:
            self.items.append(item)
        print("registered " + item, flush=True)
        self.StatusNotifierItemRegistered(item)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def _props(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self._props()[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self._props()


def serve():
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    watcher = Watcher(bus)
    print("ready", flush=True)
    try:
        GLib.MainLoop().run()
    except KeyboardInterrupt:
        pass
    del name, watcher


def first_item(bus):
    w = bus.get_object(WATCHER, "/StatusNotifierWatcher")
    items = w.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=PROPS)
    if not items:
        return None
    item = str(items[0])
    at = item.index("/")
    return item[:at], item[at:]


def plain(v):
    if isinstance(v, (dbus.Boolean,)):
        return bool(v)
    if isinstance(v, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, dbus.Byte)):
        return int(v)
    if isinstance(v, (dbus.String, dbus.ObjectPath)):
        return str(v)
    if isinstance(v, (dbus.Array, list)):
        return [plain(x) for x in v]
    if isinstance(v, (dbus.Dictionary, dict)):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, (dbus.Struct, tuple)):
        return [plain(x) for x in v]
    return v


def read_menu(bus):
    found = first_item(bus)
    if not found:
        return None
    name, path = found
    obj = bus.get_object(name, path)
    props = obj.GetAll(ITEM, dbus_interface=PROPS)
    menu = bus.get_object(name, props["Menu"])
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
    entries = []
    for child in layout[2]:
        cid, cprops, _ = child
        entries.append({
            "id": int(cid),
            "label": str(cprops.get("label", "")),
            "type": str(cprops.get("type", "standard")),
            "visible": bool(cprops.get("visible", True)),
            "enabled": bool(cprops.get("enabled", True)),
        })
    return {
        "title": plain(props.get("Title", "")),
        "icon": plain(props.get("IconName", "")),
        "status": plain(props.get("Status", "")),
        "menu": entries,
    }, menu


def main():
    cmd = sys.argv[1] if len(sys.argv) > 1 else "serve"
    if cmd == "serve":
        serve()
        return 0
    bus = dbus.SessionBus()
    got = read_menu(bus)
    if not got:
        print("no item", file=sys.stderr)
        return 1
    info, menu = got
    if cmd == "menu":
        print(json.dumps(info, ensure_ascii=False), flush=True)
        return 0
    if cmd == "click":
        for e in info["menu"]:
            if e["label"] == sys.argv[2]:
                # No answer awaited: "Çıkış" ends the item's process before it could answer.
                menu.Event(dbus.Int32(e["id"]), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                           dbus_interface=MENU, ignore_reply=True)
                bus.flush()
                return 0
        print("no entry " + sys.argv[2], file=sys.stderr)
        return 1
    print("unknown command " + cmd, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
