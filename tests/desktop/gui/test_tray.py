"""The tray icon as a StatusNotifierWatcher stand-in on the test bus sees it: title, menu, the menu's
items driven through dbusmenu, and the watchdog's pictures."""
import os

from xclose import close_viewable
from harness import ShellTest, alive, children, main, wait_until


class TrayTest(ShellTest):
    tray_host = True
    # The indicator reports a failed registration only as a GLib critical.
    fatal_criticals = True

    def icon(self):
        return self.watcher.props()['IconName']

    def test_menu_open_and_quit(self):
        # A daemon that never announces: the splash stays and the main window stays hidden.
        self.use_fake_corvd('echo starting >&2\nexec sleep 300\n')
        self.start_shell()
        props = self.watcher.props()
        self.assertEqual(props['Title'], 'Corvendal')
        self.assertEqual(props['Id'], 'corvendal')
        self.assertEqual(props['IconName'], 'corvendal-unreachable')
        theme = props['IconThemePath']
        self.assertTrue(theme.startswith(self.runtime + '/'), theme)
        self.assertEqual(sorted(os.listdir(theme)),
                         ['corvendal-healthy.png', 'corvendal-unhealthy.png', 'corvendal-unreachable.png'])
        self.assertEqual(os.stat(theme).st_mode & 0o777, 0o700)
        self.assertEqual(self.watcher.menu().keys(), {'Open Corvendal', 'Quit'})
        self.wait_text('Starting...')
        self.assertEqual(len(self.frames()), 1)
        self.assertEqual(self.frame_size(self.frames()[0]), (400, 300))
        self.screenshot('splash-waiting')

        self.watcher.click('Open Corvendal')
        wait_until(lambda: len(self.frames()) == 2, what='the main window')
        self.screenshot('main-window-blank')

        # Closing the main window hides it; the shell and its tray stay, and a middle click (secondary
        # activation) brings it back.
        wait_until(lambda: close_viewable('Corvendal', 1200), what='the main window on the X server')
        wait_until(lambda: len(self.frames()) == 1, what='the main window to hide')
        self.assertIsNone(self.shell.poll())
        self.watcher.secondary_activate()
        wait_until(lambda: len(self.frames()) == 2, what='the main window again')

        # The log-in item was written.
        entry = os.path.join(self.home, '.config', 'autostart', 'corvendal.desktop')
        self.assertIn('Exec="%s/corvendal"' % self.app, open(entry).read())

        kids = children(self.shell.pid, 'sleep')
        self.assertEqual(len(kids), 1)
        self.watcher.click('Quit', quits=True)
        self.assertEqual(self.wait_exit(), 0)
        self.assertTrue(alive(kids[0]), 'Quit stops nothing')
        self.pids.append(kids[0])

    def test_watchdog_pictures(self):
        self.start_fake_daemon(attach=True, health=200)
        self.start_shell()
        wait_until(lambda: self.icon() == 'corvendal-healthy', 15, what='the healthy emblem')
        self.screenshot('healthy')
        self.set_health(304)
        wait_until(lambda: self.icon() == 'corvendal-unhealthy', 15, what='the crossed emblem')
        self.set_health(500)
        wait_until(lambda: self.icon() == 'corvendal-unreachable', 15, what='the grey square')
        self.set_health(200)
        wait_until(lambda: self.icon() == 'corvendal-healthy', 15, what='the emblem again')
        self.procs[0].kill()  # the daemon stops
        wait_until(lambda: self.icon() == 'corvendal-unreachable', 15, what='the grey square once stopped')


if __name__ == '__main__':
    main()
