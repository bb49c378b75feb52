// Runs crash.html's script against a small fake document and a fake desktop-shell interface.
// usage: node --test crash_page.test.mjs (CORVD_CRASH_PAGE names the page file)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const page = readFileSync(process.env.CORVD_CRASH_PAGE, 'utf8');
const script = page.match(/<script>([\s\S]*?)<\/script>/)[1];

class FakeElement {
  constructor(tag, id) {
    this.tagName = tag;
    this.id = id;
    this.className = '';
    this.disabled = false;
    this.children = [];
    this.handlers = {};
    this.ownText = '';
  }
  get textContent() {
    return this.ownText + this.children.map((c) => c.textContent).join('');
  }
  set textContent(text) {
    this.ownText = String(text);
    this.children = [];
  }
  appendChild(child) {
    this.children.push(child);
    return child;
  }
  addEventListener(type, fn) {
    this.handlers[type] = fn;
  }
  click() {
    if (!this.disabled) this.handlers.click?.();
  }
}

// Loads the page with `shell` as window.corvendal (undefined: no interface) and waits for the loader.
async function loadPage(shell, { parsed = true } = {}) {
  const elements = {
    heading: Object.assign(new FakeElement('h1', 'heading'), { ownText: 'Failed to start' }),
    stderr: Object.assign(new FakeElement('pre', 'stderr'), { ownText: 'Loading error details...' }),
    buttons: new FakeElement('div', 'buttons')
  };
  const listeners = {};
  const document = {
    getElementById: (id) => elements[id] ?? null,
    createElement: (tag) => new FakeElement(tag),
    addEventListener: (type, fn) => (listeners[type] = fn)
  };
  const context = { document, Promise, console };
  context.window = context;
  if (shell) context.corvendal = shell;
  vm.runInNewContext(script, context);
  if (parsed) listeners.DOMContentLoaded?.();
  await settle();
  return { elements, listeners, buttons: () => elements.buttons.children };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 10));

function fakeShell(answers) {
  const calls = [];
  return {
    calls,
    core: {
      invoke(command) {
        calls.push(command);
        const answer = answers[command];
        return answer instanceof Function ? answer() : Promise.resolve(answer ?? null);
      }
    }
  };
}

test('no crash recorded keeps the loading state without buttons', async () => {
  const shell = fakeShell({ get_crash_info: null });
  const { elements, buttons } = await loadPage(shell, { parsed: false });
  assert.deepEqual(shell.calls, ['get_crash_info']); // ran at once: the interface was there
  assert.equal(elements.heading.textContent, 'Failed to start');
  assert.equal(elements.stderr.textContent, 'Loading error details...');
  assert.equal(buttons().length, 0);
});

test('a failed start shows the lines as text and both buttons', async () => {
  const shell = fakeShell({ get_crash_info: { stderr: ['bind: <in use> & "busy"', 'exit 1'], permanent: false } });
  const { elements, buttons } = await loadPage(shell);
  assert.equal(elements.heading.textContent, 'Failed to start');
  assert.equal(elements.stderr.textContent, 'bind: <in use> & "busy"\nexit 1');
  assert.deepEqual(
    buttons().map((b) => [b.textContent, b.className]),
    [
      ['Retry', 'btn-primary'],
      ['Open in Browser', 'btn-secondary']
    ]
  );

  const [retry, browser] = buttons();
  retry.click();
  await settle();
  assert.equal(retry.disabled, true);
  assert.equal(retry.textContent, 'Retrying...');
  browser.click();
  browser.click();
  await settle();
  assert.deepEqual(shell.calls, ['get_crash_info', 'retry_sidecar', 'open_in_browser', 'open_in_browser']);
});

test('a permanent failure with no output offers only Open in Browser', async () => {
  const shell = fakeShell({ get_crash_info: { stderr: [], permanent: true } });
  const { elements, buttons } = await loadPage(shell);
  assert.equal(elements.heading.textContent, 'Persistent failure');
  assert.equal(elements.stderr.textContent, '(no output)');
  assert.deepEqual(
    buttons().map((b) => b.textContent),
    ['Open in Browser']
  );
});

test('loader failures are shown in the output box', async (t) => {
  const cases = [
    {
      name: 'refused command',
      shell: fakeShell({ get_crash_info: () => Promise.reject('Command get_crash_info not found') }),
      want: 'Could not load error details: Command get_crash_info not found'
    },
    {
      name: 'malformed result',
      shell: fakeShell({ get_crash_info: { stderr: 'not a list', permanent: false } }),
      want: 'Could not load error details: malformed crash details'
    },
    {
      name: 'no page interface',
      shell: undefined,
      want: 'Could not load error details: the desktop shell interface is not available'
    }
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { elements, buttons } = await loadPage(c.shell);
      assert.equal(elements.stderr.textContent, c.want);
      assert.equal(buttons().length, 0);
    });
  }
});

test('without the interface the loader waits for the parsed document', async () => {
  const { elements, listeners } = await loadPage(undefined, { parsed: false });
  assert.equal(elements.stderr.textContent, 'Loading error details...');
  assert.equal(typeof listeners.DOMContentLoaded, 'function');
});

test('a failing retry leaves the page as it is', async () => {
  const shell = fakeShell({
    get_crash_info: { stderr: ['x'], permanent: false },
    retry_sidecar: () => Promise.reject('spawn failed')
  });
  const { elements, buttons } = await loadPage(shell);
  buttons()[0].click();
  await settle();
  assert.equal(buttons()[0].textContent, 'Retrying...');
  assert.equal(elements.stderr.textContent, 'x');
});
