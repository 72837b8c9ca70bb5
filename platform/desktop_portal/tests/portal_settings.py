'''A desktop portal that offers only its Settings interface, for tests

Parameters (JSON, -p): {"settings": {"<namespace>": {"<key>": [<signature>, <value>]}}},
for example {"settings": {"org.freedesktop.appearance": {"color-scheme": ["u", 1]}}}.

ChangeSetting(namespace, key, value) on the mock interface stores a value and
emits SettingChanged, as the portal does when the desktop's setting changes.
'''

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Settings'
SYSTEM_BUS = False

_TYPES = {
    'u': dbus.UInt32,
    'i': dbus.Int32,
    'b': dbus.Boolean,
    'd': dbus.Double,
    's': dbus.String,
}


def load(mock, parameters):
    mock.AddProperty(MAIN_IFACE, 'version', dbus.UInt32(2))
    mock.settings = {}
    for namespace, values in parameters.get('settings', {}).items():
        for key, (signature, value) in values.items():
            mock.settings.setdefault(namespace, {})[key] = _TYPES[signature](value, variant_level=1)


@dbus.service.method(MAIN_IFACE, in_signature='as', out_signature='a{sa{sv}}')
def ReadAll(self, namespaces):
    wanted = [str(n) for n in namespaces]
    out = dbus.Dictionary({}, signature='sa{sv}')
    for namespace, values in self.settings.items():
        if not wanted or namespace in wanted:
            out[namespace] = dbus.Dictionary(values, signature='sv')
    return out


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='v')
def ReadOne(self, namespace, key):
    try:
        return self.settings[str(namespace)][str(key)]
    except KeyError:
        raise dbus.exceptions.DBusException('Requested setting not found',
                                            name='org.freedesktop.portal.Error.NotFound')


@dbus.service.method(MOCK_IFACE, in_signature='ssv', out_signature='')
def ChangeSetting(self, namespace, key, value):
    self.settings.setdefault(str(namespace), {})[str(key)] = value
    self.EmitSignal(MAIN_IFACE, 'SettingChanged', 'ssv', [namespace, key, value])
