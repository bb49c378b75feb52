"""install_update from the dashboard against a local HTTPS release fake with minisign-signed packages."""
import base64
import http.server
import os
import ssl
import subprocess
import threading

from harness import ShellTest, alive, children, main, wait_until

PAGE = r'''
(async () => {
  for (let i = 1; ; i++) {
    while (Number(await (await fetch('/step')).text()) < i) await new Promise((r) => setTimeout(r, 100));
    await report('update-' + i, await call('install_update'));
  }
})();
'''

PACKAGE = b'!<arch>\ndebian-binary   0           0     0     100644  4         `\n2.0\n' + b'p' * 5000


class ReleaseFake:
    """The maker's release server over HTTPS, answering what the test sets."""

    def __init__(self, root):
        self.routes = {}
        cert, key = os.path.join(root, 'cert.pem'), os.path.join(root, 'key.pem')
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
                        '-nodes', '-days', '2', '-subj', '/CN=localhost', '-addext',
                        'subjectAltName=DNS:localhost,IP:127.0.0.1', '-keyout', key, '-out', cert],
                       check=True, capture_output=True)
        self.ca = cert
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                status, body = fake.routes.get(self.path, (404, b'not found'))
                self.send_response(status)
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return 'https://localhost:%d%s' % (self.port, path)

    def manifest(self, version, package_path, signature):
        body = ('{"version":"%s","notes":"n","pub_date":"2026-12-01T10:00:00Z","platforms":{"linux-x86_64-deb":'
                '{"url":"%s","signature":"%s"}}}' % (version, self.url(package_path), signature)).encode()
        self.routes['/releases/latest.json'] = (200, body)


class UpdateTest(ShellTest):
    def keypair(self, name):
        pub, sec = os.path.join(self.root, name + '.pub'), os.path.join(self.root, name + '.key')
        subprocess.run(['minisign', '-G', '-W', '-p', pub, '-s', sec], check=True, capture_output=True)
        return pub, sec

    def sign(self, sec, name):
        pkg = os.path.join(self.root, 'pkg.deb')
        with open(pkg, 'wb') as f:
            f.write(PACKAGE)
        sig = os.path.join(self.root, name + '.minisig')
        subprocess.run(['minisign', '-S', '-s', sec, '-m', pkg, '-x', sig], check=True, capture_output=True)
        return base64.b64encode(open(sig, 'rb').read()).decode()

    def step(self, n):
        with open(os.path.join(self.state, 'step'), 'w') as f:
            f.write(str(n))
        return wait_until(lambda: self.reports().get('update-%d' % n), 30, what='update step %d' % n)

    def test_update_texts_then_a_verified_package_for_the_installer(self):
        release = ReleaseFake(self.root)
        pub, sec = self.keypair('release')
        _, other = self.keypair('other')
        good, foreign = self.sign(sec, 'good'), self.sign(other, 'foreign')
        env = dict(CORVENDAL_TEST_UPDATE_ENDPOINT=release.url('/releases/latest.json'),
                   CORVENDAL_TEST_UPDATE_PUBKEY=base64.b64encode(open(pub, 'rb').read()).decode(),
                   CORVENDAL_TEST_UPDATE_CA_FILE=release.ca)
        release.routes['/pkg.deb'] = (200, PACKAGE)

        # The daemon is the shell's own child, so that the hand-over can be seen to leave it running.
        with open(os.path.join(self.state, 'page.js'), 'w') as f:
            f.write(PAGE)
        self.use_fake_corvd(self.fake_corvd_script())
        self.start_shell(**env)
        wait_until(lambda: 'GET /ui/' in self.fake_requests(), 20, what='the dashboard')

        release.routes['/releases/latest.json'] = (500, b'down')
        self.assertEqual(self.step(1), {'ok': False, 'error': 'Could not fetch a valid release JSON from the remote'})
        release.routes['/releases/latest.json'] = (204, b'')
        self.assertEqual(self.step(2), {'ok': True, 'value': None})
        release.manifest('1.0.0', '/pkg.deb', good)
        self.assertEqual(self.step(3), {'ok': True, 'value': None})
        release.manifest('1.1.0', '/missing.deb', good)
        self.assertEqual(self.step(4), {'ok': False, 'error': '`Download request failed with status: 404 Not Found`'})
        release.manifest('1.1.0', '/pkg.deb', foreign)
        self.assertEqual(self.step(5), {
            'ok': False, 'error': 'The signature was created with a different key than the one provided'})
        self.assertEqual(self.opened_urls(), [], 'nothing reaches the installer before a package is verified')

        daemon = children(self.shell.pid, 'python3')
        self.assertEqual(len(daemon), 1)
        release.manifest('v1.1.0', '/pkg.deb', good)
        with open(os.path.join(self.state, 'step'), 'w') as f:
            f.write('6')
        self.assertEqual(self.wait_exit(30), 0)
        opened = self.opened_urls()
        self.assertEqual(len(opened), 1)
        self.assertTrue(opened[0].endswith('.deb'), opened)
        self.assertEqual(open(opened[0], 'rb').read(), PACKAGE)
        self.assertEqual(os.stat(opened[0]).st_mode & 0o777, 0o600)
        self.assertTrue(alive(daemon[0]), 'the owned daemon keeps running after the hand-over')
        self.pids.append(daemon[0])
        import shutil
        shutil.rmtree(os.path.dirname(opened[0]), ignore_errors=True)


if __name__ == '__main__':
    main()
