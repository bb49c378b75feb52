"""Runs corvendal under the test's X server and private session bus (xvfb-run and dbus-run-session
start both around the test) and looks at it through the accessibility bus, the session bus and the
files its stand-ins write.

Environment from ctest: CORVENDAL (the test build of the shell), CORVD (the daemon), CORVD_DESKTOP_OUT (a
folder in the build tree for screenshots and logs)."""
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import gi

gi.require_version('Atspi', '2.0')
gi.require_version('Gdk', '3.0')
from gi.repository import Atspi, Gdk, Gio, GLib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = '/usr/bin/python3'
OUT = os.environ.get('CORVD_DESKTOP_OUT', tempfile.gettempdir())


# A sanitizer build runs its programs several times slower, and beside the heaviest tests of the
# suite; its waits are stretched to match.
SANITIZED = os.environ.get('CORVD_DESKTOP_SANITIZED', '').upper() in ('ON', '1', 'TRUE', 'YES')
SLOWDOWN = 3 if SANITIZED else 1


def wait_until(fn, timeout=20.0, step=0.2, what='condition'):
    end = time.time() + timeout * SLOWDOWN
    last = None
    while time.time() < end:
        last = fn()
        if last:
            return last
        time.sleep(step)
    raise AssertionError('timed out waiting for ' + what + (' (last: %r)' % (last,)))


def write_script(path, text):
    with open(path, 'w') as f:
        f.write(text)
    os.chmod(path, 0o755)


def free_port():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended.
    try:
        with open('/proc/%d/stat' % pid) as f:
            return f.read().split(') ')[1][0] != 'Z'
    except OSError:
        return False


def children(pid, comm=None):
    """The child processes of pid (WebKit's own helpers included unless comm names one program)."""
    found = []
    try:
        for tid in os.listdir('/proc/%d/task' % pid):
            with open('/proc/%d/task/%s/children' % (pid, tid)) as f:
                found += [int(x) for x in f.read().split()]
    except OSError:
        pass
    if comm:
        def named(c):
            try:
                with open('/proc/%d/comm' % c) as f:
                    return f.read().strip() == comm
            except OSError:
                return False
        found = [c for c in found if named(c)]
    return found


class ShellTest(unittest.TestCase):
    """Each test gets a HOME, a runtime folder, a PATH with an xdg-open stand-in, and a folder holding a
    copy of the shell beside whatever `corvd` the test puts there.

    Tests without a tray host exercise the AppIndicator library's own fallback. Under the sanitizer build
    that fallback crashes inside the library (it reads past the icon theme's search path), so there every
    test gets the StatusNotifierWatcher stand-in, as a desktop with a tray host has one."""

    tray_host = False
    # GLib criticals end the shell (G_DEBUG=fatal-criticals), so a fault that GLib only prints fails.
    fatal_criticals = False

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='corvendal-', dir=os.environ.get('TMPDIR'))
        self.home = self.mkdir('home')
        self.runtime = self.mkdir('runtime')
        os.chmod(self.runtime, 0o700)
        self.bin = self.mkdir('bin')
        self.app = self.mkdir('app')
        self.state = self.mkdir('state')
        self.opened = os.path.join(self.root, 'opened.log')
        write_script(os.path.join(self.bin, 'xdg-open'),
                     '#!/bin/sh\nprintf "%%s\\n" "$1" >> %s\n' % self.opened)
        shutil.copy(os.environ['CORVENDAL'], os.path.join(self.app, 'corvendal'))
        self.shell = None
        self.procs = []
        self.pids = []
        self.shots = 0
        self.watcher = TrayWatcher(self.root) if self.tray_host or SANITIZED else None

    def tearDown(self):
        # The shell goes first: a tray host vanishing under it sends the indicator into the library's
        # fallback, the very path the sanitizer build cannot run.
        self.end_processes()
        if self.watcher:
            self.watcher.stop()
        if os.environ.get('CORVD_DESKTOP_KEEP'):
            print('kept', self.root)
            return
        shutil.rmtree(self.root, ignore_errors=True)

    def end_processes(self):
        if self.shell and self.shell.poll() is None:
            # The daemon children lead groups of their own and would outlive a killed shell.
            for kid in children(self.shell.pid):
                try:
                    with open('/proc/%d/comm' % kid) as f:
                        if f.read().startswith('WebKit'):
                            continue
                    os.killpg(kid, signal.SIGKILL)
                except OSError:
                    pass
            self.shell.kill()
            self.shell.wait()
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        for pid in self.pids:
            try:
                os.killpg(pid, signal.SIGKILL)
            except OSError:
                pass

    def mkdir(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path, exist_ok=True)
        return path

    def env(self, **extra):
        env = dict(os.environ)
        env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime, PATH=self.bin + ':' + env.get('PATH', ''))
        env.pop('USERPROFILE', None)
        env.pop('XDG_CONFIG_HOME', None)
        env.update(extra)
        return env

    # --- what sits beside the shell as `corvd`
    def use_real_corvd(self, log_invocations=True):
        """corvd records each start in corvd-runs.log, then runs the real daemon."""
        write_script(os.path.join(self.app, 'corvd'),
                     '#!/bin/sh\necho "$@" >> %s/corvd-runs.log\nexec %s "$@"\n' % (self.root, os.environ['CORVD']))

    def use_fake_corvd(self, script):
        write_script(os.path.join(self.app, 'corvd'), '#!/bin/sh\necho "$@" >> %s/corvd-runs.log\n%s' % (self.root, script))

    def corvd_runs(self):
        try:
            with open(os.path.join(self.root, 'corvd-runs.log')) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def opened_urls(self):
        try:
            with open(self.opened) as f:
                return f.read().splitlines()
        except OSError:
            return []

    # --- processes
    def start_shell(self, **env):
        out = open(os.path.join(self.root, 'shell.log'), 'w')
        if self.fatal_criticals:
            env.setdefault('G_DEBUG', 'fatal-criticals')
        self.shell = subprocess.Popen([os.path.join(self.app, 'corvendal')], env=self.env(**env), stdout=out,
                                      stderr=subprocess.STDOUT, cwd=self.root)
        return self.shell

    def start_real_daemon(self):
        """A daemon of the test's own, on port 0 with the test's HOME; returns (process, port)."""
        log = open(os.path.join(self.root, 'daemon-access.log'), 'w')
        err = open(os.path.join(self.root, 'daemon-stderr.log'), 'w')
        p = subprocess.Popen([os.environ['CORVD'], 'serve', '--port', '0', '--no-browser', '--no-tray'],
                             env=self.env(), stdout=log, stderr=err, start_new_session=True)
        self.procs.append(p)
        port_file = os.path.join(self.home, '.corvd', 'corvd.port')
        wait_until(lambda: os.path.exists(port_file) and open(port_file).read().strip(), 60, what='daemon port file')
        return p, int(open(port_file).read())

    def start_fake_daemon(self, page_js='', attach=True, health=200):
        with open(os.path.join(self.state, 'page.js'), 'w') as f:
            f.write(page_js)
        self.set_health(health)
        args = [PYTHON, os.path.join(HERE, 'fake_daemon.py'), self.state]
        if attach:
            args += ['--port-file', self.home]
        p = subprocess.Popen(args, env=self.env(), start_new_session=True)
        self.procs.append(p)
        if attach:
            port_file = os.path.join(self.home, '.corvd', 'corvd.port')
            wait_until(lambda: os.path.exists(port_file), what='fake daemon port file')
        return p

    def fake_corvd_script(self):
        """A corvd that is the fake daemon, announcing its port like the real one."""
        return 'exec %s %s %s --announce\n' % (PYTHON, os.path.join(HERE, 'fake_daemon.py'), self.state)

    def set_health(self, status):
        with open(os.path.join(self.state, 'health'), 'w') as f:
            f.write(str(status))

    def reports(self):
        try:
            with open(os.path.join(self.state, 'reports.log')) as f:
                return {r['name']: r['value'] for r in map(json.loads, f.read().splitlines())}
        except OSError:
            return {}

    def fake_requests(self):
        try:
            with open(os.path.join(self.state, 'requests.log')) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def wait_exit(self, timeout=15):
        return self.shell.wait(timeout * SLOWDOWN)

    # --- the screen and the accessibility bus
    def screenshot(self, name):
        time.sleep(0.8)  # the last frame reaches the X server
        self.shots += 1
        root = Gdk.get_default_root_window()
        pb = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
        path = os.path.join(OUT, '%s-%s.png' % (self.id().split('.')[-1], name))
        pb.savev(path, 'png', [], [])
        return path

    def app_node(self):
        desk = Atspi.get_desktop(0)
        for i in range(desk.get_child_count()):
            a = desk.get_child_at_index(i)
            try:
                if a and a.get_process_id() == self.shell.pid:
                    return a
            except GLib.Error:
                continue
        return None

    def frames(self, visible_only=True):
        app = self.app_node()
        if not app:
            return []
        out = []
        for i in range(app.get_child_count()):
            f = app.get_child_at_index(i)
            if f is None:
                continue
            if visible_only and not f.get_state_set().contains(Atspi.StateType.SHOWING):
                continue
            out.append(f)
        return out

    def nodes(self, node=None, depth=0):
        """Every (role, name, text, node) below the shell's frames."""
        found = []
        roots = [node] if node else self.frames()
        for r in roots:
            self._walk(r, found, 0)
        return found

    def _walk(self, node, found, depth):
        if node is None or depth > 40:
            return
        try:
            text = ''
            ti = node.get_text_iface()
            if ti:
                text = ti.get_text(0, -1)
            found.append((node.get_role_name(), node.get_name() or '', text or '', node))
            for i in range(node.get_child_count()):
                self._walk(node.get_child_at_index(i), found, depth + 1)
        except GLib.Error:
            pass

    def texts(self):
        return [(role, name, text) for role, name, text, _ in self.nodes()]

    def has_text(self, needle):
        return any(needle in name or needle in text for _, name, text, _ in self.nodes())

    def wait_text(self, needle, timeout=20):
        wait_until(lambda: self.has_text(needle), timeout, what='the text ' + repr(needle))

    def dashboard_painted(self):
        """True once the main window's document has content of its own."""
        for role, _, _, node in self.nodes():
            try:
                if role == 'document web' and node.get_child_count() > 0:
                    return True
            except GLib.Error:
                # A document replaced while it loads leaves its node stale: asked again next time.
                continue
        return False

    def button(self, name):
        for role, n, _, node in self.nodes():
            if role == 'push button' and n == name:
                return node
        return None

    def press(self, name):
        node = wait_until(lambda: self.button(name), what='button ' + name)
        node.get_action_iface().do_action(0)

    def failure_page(self):
        """(heading, output text, button names) of the failure page, or None."""
        heading, output, buttons = None, None, []
        for role, name, text, _ in self.nodes():
            if role == 'heading':
                heading = text or name
            elif role == 'push button':
                buttons.append(name)
            elif output is None and role in ('section', 'panel') and heading and text and text != '\u26a0\ufe0f':
                output = text
        # The accessibility tree fills in as the page renders: only a whole page counts (every failure
        # page has its output and at least "Open in Browser").
        if heading is None or output is None or not buttons:
            return None
        return heading, output, buttons

    def frame_size(self, frame):
        ext = frame.get_extents(Atspi.CoordType.SCREEN)
        return ext.width, ext.height


class TrayWatcher:
    """The StatusNotifierWatcher stand-in, and a client of the item that registers with it."""

    def __init__(self, root):
        self.file = os.path.join(root, 'sni-items.log')
        self.proc = subprocess.Popen([PYTHON, os.path.join(HERE, 'sni_watcher.py'), self.file])
        wait_until(lambda: os.path.exists(self.file + '.ready'), what='watcher on the bus')
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def stop(self):
        self.proc.kill()
        self.proc.wait()

    def item(self, timeout=60):
        def registered():
            try:
                with open(self.file) as f:
                    lines = f.read().split()
                return (lines[0], lines[1]) if len(lines) >= 2 else None
            except OSError:
                return None
        try:
            return wait_until(registered, timeout, what='a StatusNotifierItem')
        except AssertionError as e:
            # What the shell printed says why it never registered.
            log = os.path.join(os.path.dirname(self.file), 'shell.log')
            try:
                with open(log) as f:
                    raise AssertionError('%s; shell.log:\n%s' % (e, f.read()[-4000:])) from None
            except OSError:
                raise e from None

    def call(self, name, path, iface, method, args, reply):
        return self.bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                                  Gio.DBusCallFlags.NONE, 5000, None)

    def props(self):
        name, path = self.item()
        v = self.call(name, path, 'org.freedesktop.DBus.Properties', 'GetAll',
                      GLib.Variant('(s)', ('org.kde.StatusNotifierItem',)), '(a{sv})')
        return v.unpack()[0]

    def menu(self):
        """{label: id} of the menu's items."""
        name, _ = self.item()
        menu_path = self.props()['Menu']
        layout = self.call(name, menu_path, 'com.canonical.dbusmenu', 'GetLayout',
                           GLib.Variant('(iias)', (0, -1, [])), '(u(ia{sv}av))').unpack()
        items = {}
        for child in layout[1][2]:
            cid, cprops, _ = child
            if 'label' in cprops:
                items[cprops['label']] = cid
        return items

    def click(self, label, quits=False):
        """Clicks a menu item. An item that ends the shell may end it before the reply is sent."""
        name, _ = self.item()
        menu_path = self.props()['Menu']
        ident = self.menu()[label]
        try:
            self.call(name, menu_path, 'com.canonical.dbusmenu', 'Event',
                      GLib.Variant('(isvu)', (ident, 'clicked', GLib.Variant('s', ''), 0)), None)
        except GLib.Error as e:
            if not (quits and 'NoReply' in str(e)):
                raise

    def secondary_activate(self):
        name, path = self.item()
        self.call(name, path, 'org.kde.StatusNotifierItem', 'SecondaryActivate', GLib.Variant('(ii)', (0, 0)), None)


def main():
    os.makedirs(OUT, exist_ok=True)
    unittest.main(argv=sys.argv, verbosity=2)
