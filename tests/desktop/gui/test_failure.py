"""The failure page in the splash window: texts read over the accessibility bus, Retry, persistent
failure and spawn failure."""
import os

from harness import ShellTest, main, wait_until

# A corvd stand-in that fails on its first `fails` runs, printing lines to standard error, and then runs
# the real daemon (after a pause, so that the page's "Retrying..." can be seen).
FLAKY = '''n=$(cat {root}/runs 2>/dev/null || echo 0); n=$((n+1)); echo $n > {root}/runs
if [ $n -le {fails} ]; then
  i=1; while [ $i -le {lines} ]; do printf 'line %02d <b>&amp;</b> "run %d"\\n' $i $n >&2; i=$((i+1)); done
  exit 1
fi
sleep 2
exec {corvd} "$@"
'''


class FailurePageTest(ShellTest):
    def flaky(self, fails, lines=2):
        self.use_fake_corvd(FLAKY.format(root=self.root, fails=fails, lines=lines, corvd=os.environ['CORVD']))

    def page(self):
        return wait_until(self.failure_page, 40, what='the failure page')

    def test_retry_after_a_failure_shows_the_dashboard(self):
        self.flaky(fails=1, lines=11)
        self.start_shell()
        heading, output, buttons = self.page()
        self.assertEqual(heading, 'Failed to start')
        self.assertEqual(buttons, ['Retry', 'Open in Browser'])
        self.assertTrue(self.has_text('The Corvendal gateway could not be started.'))
        # The last 10 of 11 lines, markup shown as text, each with its own line ending kept.
        want = '\n'.join('line %02d <b>&amp;</b> "run 1"\n' % i for i in range(2, 12))
        self.assertEqual(output, want)
        splash = self.frames()[0]
        self.assertEqual(self.frame_size(splash), (520, 380))
        self.screenshot('failure-page')

        self.press('Retry')
        wait_until(lambda: self.button('Retrying...'), 20, what='"Retrying..."')
        self.screenshot('retrying')
        # The second run starts the real daemon: give it the minute and more that a loaded machine or
        # a sanitizer build needs, as the other daemon tests do.
        wait_until(lambda: len(self.frames()) == 1 and self.frames()[0].get_name() == 'Corvendal' and
                   self.frame_size(self.frames()[0]) != (520, 380), 120, what='the dashboard instead of the splash')
        wait_until(self.dashboard_painted, what='the dashboard')
        self.screenshot('dashboard-after-retry')
        self.assertEqual(len(self.corvd_runs()), 2)

    def test_third_failed_retry_is_persistent(self):
        self.flaky(fails=99)
        self.start_shell()
        for attempt in range(3):
            heading, _, buttons = self.page()
            self.assertEqual((heading, buttons), ('Failed to start', ['Retry', 'Open in Browser']), attempt)
            self.press('Retry')
            wait_until(lambda: len(self.corvd_runs()) == attempt + 2, what='run %d' % (attempt + 2))
            wait_until(lambda: self.button('Retry') or self.has_text('Persistent failure'), what='a fresh page')
        heading, output, buttons = self.page()
        self.assertEqual(heading, 'Persistent failure')
        self.assertEqual(buttons, ['Open in Browser'])
        self.assertIn('"run 4"', output)
        self.screenshot('persistent-failure')

        # No daemon known: a daemon of its own on the default port, and the browser at 8765.
        self.press('Open in Browser')
        wait_until(lambda: 'http://localhost:8765/ui/' in self.opened_urls(), what='xdg-open')
        wait_until(lambda: 'serve' in self.corvd_runs(), what='corvd serve')

    def test_no_output_shows_a_placeholder(self):
        self.use_fake_corvd('exit 3\n')
        self.start_shell()
        heading, output, buttons = self.page()
        self.assertEqual((heading, output, buttons), ('Failed to start', '(no output)', ['Retry', 'Open in Browser']))

    def test_missing_program_is_a_spawn_failure(self):
        self.start_shell()  # no corvd beside the shell
        heading, output, buttons = self.page()
        self.assertEqual(heading, 'Persistent failure')
        self.assertEqual(output, 'Failed to spawn sidecar: No such file or directory (os error 2)')
        self.assertEqual(buttons, ['Open in Browser'])
        self.screenshot('spawn-failure')


if __name__ == '__main__':
    main()
