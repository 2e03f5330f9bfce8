// The page's reader of the headless shell's event stream.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createSseParser, decodePayload } from '../../ui/js/sse.js';

function read(chunks) {
  const events = [];
  const parser = createSseParser((name, data) => events.push([name, decodePayload(data)]));
  for (const chunk of chunks) parser.push(chunk);
  return events;
}

test('events with and without payloads, in any chunking', () => {
  const stream = 'event: hub-connected\ndata:\n\n: keep-alive\n\nevent: version-mismatch\ndata: "0.2.0"\n\n' +
    'event: sync-complete\r\ndata: null\r\n\r\n';
  const expected = [['hub-connected', undefined], ['version-mismatch', '0.2.0'], ['sync-complete', null]];
  assert.deepEqual(read([stream]), expected);
  assert.deepEqual(read([...stream]), expected, 'one character at a time');
  const cut = stream.indexOf('\r\n') + 1;
  assert.deepEqual(read([stream.slice(0, cut), stream.slice(cut)]), expected, 'split inside CRLF');
});

test('multi-line data is joined and unfinished events wait for the blank line', () => {
  const events = [];
  const parser = createSseParser((name, data) => events.push([name, data]));
  parser.push('event: x\ndata: {"a":\ndata: 1}\n');
  assert.deepEqual(events, []);
  parser.push('\n');
  assert.deepEqual(events, [['x', '{"a":\n1}']]);
  assert.deepEqual(decodePayload(events[0][1]), { a: 1 });
});

test('a payload that is not JSON arrives as text', () => {
  assert.deepEqual(read(['data: plain words\n\n']), [['message', 'plain words']]);
});
