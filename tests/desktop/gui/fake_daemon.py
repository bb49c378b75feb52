#!/usr/bin/python3
"""A stand-in for the corvd daemon, for the desktop shell's tests.

Serves /api/health (status from <state>/health, default 200, with the daemon's JSON), a dashboard page
at /ui/ whose script comes from <state>/page.js, <state>/step at /step, records every request in <state>/requests.log and
every POST /report body in <state>/reports.log.

usage: fake_daemon.py <state_dir> [--announce] [--port-file <home>]
  --announce   write the daemon's listening line to standard error (as a child of the shell)
  --port-file  write <home>/.corvd/corvd.port (for the shell to attach)
"""
import http.server
import os
import sys
import threading

state = sys.argv[1]


def read(name, default=''):
    try:
        with open(os.path.join(state, name)) as f:
            return f.read()
    except OSError:
        return default


def append(name, text):
    with open(os.path.join(state, name), 'a') as f:
        f.write(text + '\n')


PAGE = '''<!doctype html><html><head><meta charset="utf-8"><title>Fake dashboard</title></head>
<body><h1>Fake dashboard</h1><div id="out"></div><script>
function report(name, value) {
  return fetch('/report', { method: 'POST', body: JSON.stringify({ name: name, value: value }) });
}
async function call(command, args) {
  try { return { ok: true, value: await window.corvendal.core.invoke(command, args) }; }
  catch (e) { return { ok: false, error: typeof e === 'string' ? e : String(e && e.message || e) }; }
}
%s
</script></body></html>'''


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, fmt, *args):
        pass

    def send(self, status, body, ctype='text/plain'):
        data = body.encode()
        self.send_response(status)
        self.send_header('Content-Type', ctype)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        append('requests.log', 'GET ' + self.path)
        if self.path == '/api/health':
            status = int(read('health', '200').strip() or '200')
            if status in (204, 304):
                self.send_response(status)
                self.send_header('Content-Length', '0')
                self.end_headers()
                return
            self.send(status, '{"status":"ok","version":"1.0.0"}\n', 'application/json')
        elif self.path == '/step':
            self.send(200, read('step', '0'))
        elif self.path.startswith('/ui/'):
            self.send(200, PAGE % read('page.js'), 'text/html; charset=utf-8')
        else:
            self.send(404, 'not found')

    def do_POST(self):
        length = int(self.headers.get('Content-Length', '0'))
        body = self.rfile.read(length).decode()
        append('requests.log', 'POST ' + self.path)
        if self.path == '/report':
            append('reports.log', body)
        self.send(200, 'ok')


server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
port = server.server_address[1]
with open(os.path.join(state, 'pid'), 'w') as f:
    f.write(str(os.getpid()))
if '--port-file' in sys.argv:
    home = sys.argv[sys.argv.index('--port-file') + 1]
    os.makedirs(os.path.join(home, '.corvd'), exist_ok=True)
    with open(os.path.join(home, '.corvd', 'corvd.port'), 'w') as f:
        f.write(str(port))
if '--announce' in sys.argv:
    sys.stderr.write('corvd 1.0.0 listening on http://localhost:%d/\n' % port)
    sys.stderr.flush()
threading.Thread(target=server.serve_forever, daemon=True).start()
threading.Event().wait()
