// Page arithmetic of the paginator (no DOM: the controls are not drawn).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPaginator } from '../../ui/js/paginator.js';

function paginator(pageSize) {
  const calls = [];
  const p = createPaginator({ pageSize, containerId: 'nowhere', onPageChange: (page, offset) => calls.push([page, offset]) });
  return { p, calls };
}

test('total pages from row counts', () => {
  const cases = [
    // [rows, page size, pages]
    [0, 20, 1], [1, 20, 1], [20, 20, 1], [21, 20, 2], [45, 20, 3], [100, 50, 2], [101, 100, 2],
  ];
  for (const [rows, size, pages] of cases) {
    const { p } = paginator(size);
    p.setTotal(rows);
    assert.equal(p.totalPages, pages, `${rows} rows at ${size}`);
    assert.equal(p.currentPage, 1);
  }
});

test('defaults to 20 rows a page, starting at page 1 of 1', () => {
  const p = createPaginator({});
  assert.equal(p.pageSize, 20);
  assert.equal(p.currentPage, 1);
  assert.equal(p.totalPages, 1);
});

test('Next and Prev move within the pages and report the row offset', () => {
  const { p, calls } = paginator(20);
  p.setTotal(45);
  p.previousPage();
  p.nextPage();
  p.nextPage();
  p.nextPage();
  p.previousPage();
  assert.deepEqual(calls, [[2, 20], [3, 40], [2, 20]]);
  assert.equal(p.currentPage, 2);
});

test('a smaller total moves the current page back without a page change', () => {
  const { p, calls } = paginator(20);
  p.setTotal(45);
  p.nextPage();
  p.nextPage();
  calls.length = 0;
  p.setTotal(15);
  assert.equal(p.currentPage, 1);
  assert.equal(p.totalPages, 1);
  assert.deepEqual(calls, []);
});

test('choosing a page size goes back to page 1 at offset 0', () => {
  const { p, calls } = paginator(20);
  p.setTotal(45);
  p.nextPage();
  p.nextPage();
  calls.length = 0;
  p.choosePageSize(50);
  assert.equal(p.pageSize, 50);
  assert.equal(p.currentPage, 1);
  assert.deepEqual(calls, [[1, 0]]);
});

test('reset goes back to page 1; an unreadable count means one page', () => {
  const { p } = paginator(10);
  p.setTotal(95);
  p.nextPage();
  p.reset();
  assert.equal(p.currentPage, 1);
  for (const count of [undefined, null, NaN, -5, 'x']) {
    p.setTotal(count);
    assert.equal(p.totalPages, 1, String(count));
  }
});
