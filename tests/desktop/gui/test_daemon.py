"""The shell attaches to a running daemon or starts its own, shows the dashboard and closes the splash."""
import os
import signal

from harness import ShellTest, alive, children, main, wait_until


class DaemonTest(ShellTest):
    def test_attaches_to_a_running_daemon(self):
        daemon, port = self.start_real_daemon()
        self.use_real_corvd()
        self.start_shell()
        access = os.path.join(self.root, 'daemon-access.log')

        def loaded():
            text = open(access).read()
            return ('"GET http://localhost:%d/ui/ HTTP/1.1"' % port) in text and '/ui/_app/immutable/' in text
        wait_until(loaded, 30, what='the dashboard and its assets in the access log')
        wait_until(lambda: len(self.frames()) == 1, what='the splash window to close')
        wait_until(self.dashboard_painted, what='the dashboard')
        self.screenshot('attached-dashboard')
        self.assertEqual(self.corvd_runs(), [], 'an attached shell starts no daemon')
        self.assertEqual(children(self.shell.pid, 'corvd'), [])

        # Destroying the main window (the session ending) stops nothing that the shell did not start.
        self.shell.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(), 0)
        self.assertIsNone(daemon.poll(), 'the attached daemon keeps running')

    def test_starts_its_own_daemon_and_stops_it_with_the_main_window(self):
        self.use_real_corvd()
        self.start_shell()
        port_file = os.path.join(self.home, '.corvd', 'corvd.port')
        wait_until(lambda: os.path.exists(port_file), 60, what='the child daemon')
        self.assertEqual(self.corvd_runs(), ['serve --no-tray --no-browser --port 0'])
        kids = children(self.shell.pid, 'corvd')
        self.assertEqual(len(kids), 1)
        log = os.path.join(self.home, '.corvd', 'corvd.log')
        wait_until(lambda: len(self.frames()) == 1, 30, what='the splash window to close')
        main_frame = self.frames()[0]
        self.assertEqual(main_frame.get_name(), 'Corvendal')
        w, h = self.frame_size(main_frame)
        self.assertGreaterEqual((w, h), (800, 600))
        wait_until(self.dashboard_painted, what='the dashboard')
        self.screenshot('own-daemon-dashboard')

        self.shell.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(), 0)
        wait_until(lambda: not alive(kids[0]), 10, what='the owned daemon to stop')
        # SIGTERM first: the daemon's orderly shutdown removed its port file.
        self.assertFalse(os.path.exists(port_file))
        self.assertTrue(os.path.exists(log))

    def test_stale_port_file_starts_a_child(self):
        os.makedirs(os.path.join(self.home, '.corvd'))
        with open(os.path.join(self.home, '.corvd', 'corvd.port'), 'w') as f:
            f.write('1')  # nothing listens there
        self.use_fake_corvd(self.fake_corvd_script())
        self.start_shell()
        wait_until(lambda: 'GET /ui/' in self.fake_requests(), 20, what='the dashboard of the child')
        self.assertEqual(len(self.corvd_runs()), 1)

    def test_foreign_health_reply_is_not_attached(self):
        # Something of this user answers 200 on the port file's port, but not with the daemon's JSON.
        import http.server
        import threading
        srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), http.server.BaseHTTPRequestHandler)
        srv.RequestHandlerClass.do_GET = lambda h: (h.send_response(200), h.end_headers(), h.wfile.write(b'hello'))
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        os.makedirs(os.path.join(self.home, '.corvd'))
        with open(os.path.join(self.home, '.corvd', 'corvd.port'), 'w') as f:
            f.write(str(srv.server_address[1]))
        self.use_fake_corvd(self.fake_corvd_script())
        self.start_shell()
        wait_until(lambda: 'GET /ui/' in self.fake_requests(), 20, what='the dashboard of its own child')
        self.assertEqual(len(self.corvd_runs()), 1)
        srv.shutdown()

    def test_no_display_is_fatal(self):
        self.use_real_corvd()
        env = self.env()
        env.pop('DISPLAY', None)
        env.pop('WAYLAND_DISPLAY', None)
        import subprocess
        p = subprocess.run([os.path.join(self.app, 'corvendal')], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 101)
        self.assertIn('error while running Corvendal', p.stderr)
        self.assertEqual(self.corvd_runs(), [])


if __name__ == '__main__':
    main()
