"""Page commands from the shown dashboard, refusals for other pages, and the navigation guard."""
from harness import ShellTest, main, wait_until

PAGE = r'''
(async () => {
  await report('crash', await call('get_crash_info'));
  await report('plugin', await call('plugin:app|version'));
  await report('listen', await call('plugin:event|listen', { event: 'update-available' }));
  await report('unknown', await call('no_such_command'));
  await report('browser', await call('open_in_browser'));
  // A frame of another origin (sandboxed, so opaque) has no page interface, and what it sends to the
  // message handler itself is refused.
  window.addEventListener('message', (e) => report('frame', e.data));
  const frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts');
  frame.srcdoc = `<script>
    var r = { hasInterface: !!window.corvendal };
    var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvendal;
    (h ? h.postMessage(JSON.stringify({ cmd: 'get_crash_info', args: {} })) : Promise.reject('no handler'))
      .then((t) => { r.reply = t; }, (e) => { r.error = String(e); })
      .then(() => parent.postMessage(r, '*'));
  <\/script>`;
  document.body.appendChild(frame);
  // Links elsewhere open in the desktop's handler; the window stays on the dashboard.
  const a = document.createElement('a');
  a.href = 'https://example.invalid/blank';
  a.target = '_blank';
  a.textContent = 'elsewhere';
  document.body.appendChild(a);
  setTimeout(() => { location.href = 'http://example.invalid/away'; }, 300);
  setTimeout(() => { location.href = 'mailto:someone@example.invalid'; }, 600);
  setTimeout(() => report('still-here', location.href), 1500);
  // The test clicks the link (a user's click) once the page is done.
})();
'''


class CommandsTest(ShellTest):
    def test_dashboard_commands_refusals_and_navigation_guard(self):
        self.start_fake_daemon(PAGE, attach=True)
        port = int(open(self.home + '/.corvd/corvd.port').read())
        self.start_shell()
        wait_until(lambda: 'still-here' in self.reports() and 'frame' in self.reports(), 30, what='the page reports')
        r = self.reports()
        self.assertEqual(r['crash'], {'ok': True, 'value': None})
        self.assertEqual(r['plugin'], {'ok': False, 'error': 'Command plugin:app|version not allowed by ACL'})
        self.assertEqual(r['listen'], {'ok': False, 'error': 'Command plugin:event|listen not allowed by ACL'})
        self.assertEqual(r['unknown'], {'ok': False, 'error': 'Command no_such_command not found'})
        self.assertEqual(r['browser'], {'ok': True, 'value': None})
        self.assertFalse(r['frame']['hasInterface'])
        self.assertIn('Command get_crash_info not allowed by ACL', r['frame'].get('reply', '') + r['frame'].get('error', ''))
        self.assertEqual(r['still-here'], 'http://localhost:%d/ui/' % port)
        self.screenshot('fake-dashboard')

        link = wait_until(lambda: [n for role, name, _, n in self.nodes() if role == 'link' and name == 'elsewhere'],
                          what='the link')[0]
        link.get_action_iface().do_action(0)

        opened = self.opened_urls()
        # open_in_browser shows the dashboard that the shell shows; it starts no daemon of its own.
        self.assertIn('http://localhost:%d/ui/' % port, opened)
        self.assertNotIn('http://localhost:8765/ui/', opened)
        self.assertEqual(self.corvd_runs(), [])
        wait_until(lambda: {'https://example.invalid/blank', 'http://example.invalid/away',
                            'mailto:someone@example.invalid'} <= set(self.opened_urls()), what='xdg-open calls')


if __name__ == '__main__':
    main()
