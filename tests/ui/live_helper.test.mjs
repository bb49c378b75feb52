// The activity feed's dispatch: a "missed_events" notice makes the subscribers refetch instead
// of reaching them as a message; other messages reach them as they are.
// usage: node --test live_helper.test.mjs (CORVD_UI_LIB names ui/src/lib)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const { dispatch, normalise, subscribe } = await import(pathToFileURL(join(process.env.CORVD_UI_LIB, 'live.js')).href);

test('a missed-events notice refetches; other messages are delivered', () => {
  const got = [];
  let refetches = 0;
  const stop = subscribe((m) => got.push(m), () => refetches++);
  const notice = normalise(
    JSON.parse('{"data":{"count":3,"message":"missed 3 events"},"type":"missed_events"}')
  );
  dispatch(notice);
  assert.equal(refetches, 1);
  assert.deepEqual(got, []);
  const audit = normalise({ type: 'audit', id: 'a', decision: 'ALLOW' });
  dispatch(audit);
  assert.equal(refetches, 1);
  assert.deepEqual(got, [audit]);
  stop();
  dispatch(notice);
  assert.equal(refetches, 1);
});
