"""Prints the texts of the next menu that an application shows, read through the accessibility
bus (AT-SPI), as JSON: a list of item texts, "-" for a separator, [text, [items]] for a submenu.

Usage: menu_texts.py SECONDS  (prints "ready" once it listens; "null" when no menu showed)
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

MENU_ROLES = ("menu", "popup menu")
found = []


def texts(menu):
    items = []
    for index in range(menu.get_child_count()):
        child = menu.get_child_at_index(index)
        role = child.get_role_name()
        if role == "separator":
            items.append("-")
        elif child.get_child_count() > 0 and child.get_child_at_index(0).get_role_name() in MENU_ROLES:
            items.append([child.get_name(), texts(child.get_child_at_index(0))])
        else:
            items.append(child.get_name())
    return items


def on_event(event):
    if found or event.source.get_role_name() not in MENU_ROLES or event.detail1 != 1:
        return
    found.append(texts(event.source))
    Atspi.event_quit()


listener = Atspi.EventListener.new(on_event)
listener.register("object:state-changed:showing")
print("ready", flush=True)
GLib.timeout_add_seconds(int(sys.argv[1]), Atspi.event_quit)
Atspi.event_main()
print(json.dumps(found[0] if found else None, ensure_ascii=False))
