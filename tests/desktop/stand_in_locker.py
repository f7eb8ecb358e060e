#!/usr/bin/python3
# The session's screen locker, for tests: it answers logind's "Lock" signal of a session by
# showing the lock, that is by setting the session's LockedHint. It talks to the bus named by
# DBUS_SYSTEM_BUS_ADDRESS and prints "ready" once it listens.
import dbus
import dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()


def lock(path=None):
    session = bus.get_object('org.freedesktop.login1', path)
    session.SetLockedHint(True, dbus_interface='org.freedesktop.login1.Session')


bus.add_signal_receiver(lock, signal_name='Lock', dbus_interface='org.freedesktop.login1.Session',
                        path_keyword='path')
bus.list_names()  # a round trip: the match rule is in place before "ready"
print('ready', flush=True)
GLib.MainLoop().run()
