#!/usr/bin/python3
"""Notification server for the addon's tests.

Owns org.freedesktop.Notifications on the session bus, returns increasing ids and
records the Notify calls. A control interface on the same object lets a test emit
the signals a daemon sends when the user clicks, and slow down GetServerInformation.
Like some real daemons, it sends ActionInvoked and NotificationClosed only to the
connection that called Notify. Prints "ready" once it owns the name, and exits when
its standard input closes (the test that started it is gone).
"""
import json
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"
CONTROL = "toastgate.test.Control"

XML = f"""<node>
  <interface name="{IFACE}">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{{sv}}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="{CONTROL}">
    <method name="Calls"><arg type="s" direction="out"/></method>
    <method name="Click"><arg name="id" type="u" direction="in"/><arg name="action" type="s" direction="in"/></method>
    <method name="SetAnswerDelay"><arg name="ms" type="u" direction="in"/></method>
    <method name="WaitGone"><arg name="connection" type="s" direction="in"/></method>
  </interface>
</node>"""

CLOSED_BY_USER = 2

calls = []       # recorded Notify calls
callers = {}     # notification id -> unique name of the connection that showed it
answer_delay_ms = 0
exit_code = 0
loop = GLib.MainLoop()


def emit_to_caller(conn, nid, member, args):
    caller = callers.get(nid)
    if caller is not None:
        conn.emit_signal(caller, PATH, IFACE, member, args)


def wait_gone(conn, name, invocation):
    """Answers once `name` has left the bus."""
    def answer():
        conn.signal_unsubscribe(subscription)
        invocation.return_value(None)

    def on_owner_changed(_conn, _sender, _path, _iface, _member, params):
        if params.unpack()[2] == "":
            answer()

    subscription = conn.signal_subscribe(
        "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", name, Gio.DBusSignalFlags.NONE, on_owner_changed)
    has_owner = conn.call_sync(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        GLib.Variant("(s)", (name,)), GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
    if not has_owner:
        answer()


def on_call(conn, sender, _path, iface, method, params, invocation):
    global answer_delay_ms
    if iface == IFACE and method == "Notify":
        app_name, replaces_id, icon, summary, body, actions, hints, timeout = params.unpack()
        nid = len(calls) + 1
        callers[nid] = sender
        calls.append({"id": nid, "sender": sender, "appName": app_name, "replacesId": replaces_id,
                      "icon": icon, "summary": summary, "body": body, "actions": actions,
                      "hints": hints, "expireTimeout": timeout})
        invocation.return_value(GLib.Variant("(u)", (nid,)))
    elif iface == IFACE and method == "CloseNotification":
        (nid,) = params.unpack()
        emit_to_caller(conn, nid, "NotificationClosed", GLib.Variant("(uu)", (nid, 3)))
        invocation.return_value(None)
    elif iface == IFACE and method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body", "sound"],)))
    elif iface == IFACE and method == "GetServerInformation":
        info = GLib.Variant("(ssss)", ("toastgate-test-server", "toastgate", "1.0", "1.2"))
        if answer_delay_ms:
            GLib.timeout_add(answer_delay_ms, lambda: invocation.return_value(info) or False)
        else:
            invocation.return_value(info)
    elif iface == CONTROL and method == "Calls":
        invocation.return_value(GLib.Variant("(s)", (json.dumps(calls, default=str),)))
    elif iface == CONTROL and method == "Click":
        nid, action = params.unpack()
        # A click is followed by the notification closing, as real daemons do.
        emit_to_caller(conn, nid, "ActionInvoked", GLib.Variant("(us)", (nid, action)))
        emit_to_caller(conn, nid, "NotificationClosed", GLib.Variant("(uu)", (nid, CLOSED_BY_USER)))
        invocation.return_value(None)
    elif iface == CONTROL and method == "SetAnswerDelay":
        (answer_delay_ms,) = params.unpack()
        invocation.return_value(None)
    elif iface == CONTROL and method == "WaitGone":
        wait_gone(conn, params.unpack()[0], invocation)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_bus_acquired(conn, _name):
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    for interface in node.interfaces:
        conn.register_object(PATH, interface, on_call, None, None)


def on_name_acquired(_conn, _name):
    print("ready", flush=True)


def on_name_lost(_conn, _name):
    global exit_code
    print("could not own " + NAME, file=sys.stderr, flush=True)
    exit_code = 1
    loop.quit()


def main():
    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                     on_bus_acquired, on_name_acquired, on_name_lost)
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, lambda *_: loop.quit() or False)
    loop.run()
    sys.exit(exit_code)


if __name__ == "__main__":
    main()
