#!/usr/bin/python3
"""A StatusNotifierWatcher stand-in on the session bus: it stands in for a tray host, records each
item that registers (one line "<bus name> <object path>" in the given file) and says a host exists."""
import sys

from gi.repository import Gio, GLib

XML = '''<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>'''

out = sys.argv[1]
items = []


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == 'RegisterStatusNotifierItem':
        service = params.unpack()[0]
        obj = service if service.startswith('/') else '/StatusNotifierItem'
        name = sender if service.startswith('/') else service
        items.append(name + obj)
        with open(out, 'a') as f:
            f.write('%s %s\n' % (name, obj))
        conn.emit_signal(None, path, iface, 'StatusNotifierItemRegistered', GLib.Variant('(s)', (name + obj,)))
    invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == 'RegisteredStatusNotifierItems':
        return GLib.Variant('as', items)
    if prop == 'IsStatusNotifierHostRegistered':
        return GLib.Variant('b', True)
    return GLib.Variant('i', 0)


def on_bus(conn, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    conn.register_object('/StatusNotifierWatcher', info, on_call, on_get, None)


def on_name(conn, name):
    with open(out + '.ready', 'w') as f:
        f.write('ready\n')


Gio.bus_own_name(Gio.BusType.SESSION, 'org.kde.StatusNotifierWatcher', Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 None)
GLib.MainLoop().run()
