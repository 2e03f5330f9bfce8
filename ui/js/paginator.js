// Page arithmetic and controls for the long tables. The paginator fetches
// nothing: the view loads the rows of the offset it is handed, counts the
// total and calls setTotal.

import { icon } from './icons.js';

export const PAGE_SIZES = [10, 20, 50, 100];

export function createPaginator({ pageSize = 20, containerId, onPageChange } = {}) {
  const container = containerId && typeof document !== 'undefined' ? document.getElementById(containerId) : null;
  const state = { pageSize, currentPage: 1, totalPages: 1 };

  const changed = () => {
    if (onPageChange) onPageChange(state.currentPage, (state.currentPage - 1) * state.pageSize);
  };

  const paginator = {
    get currentPage() {
      return state.currentPage;
    },
    get totalPages() {
      return state.totalPages;
    },
    get pageSize() {
      return state.pageSize;
    },
    set pageSize(size) {
      state.pageSize = size;
    },

    setTotal(count) {
      const rows = Number(count);
      state.totalPages = Number.isFinite(rows) && rows > 0 ? Math.max(1, Math.ceil(rows / state.pageSize)) : 1;
      if (state.currentPage > state.totalPages) state.currentPage = state.totalPages;
      paginator.renderControls();
    },

    reset() {
      state.currentPage = 1;
      paginator.renderControls();
    },

    // The controls' actions; the view redraws through setTotal afterwards.
    choosePageSize(size) {
      state.pageSize = size;
      state.currentPage = 1;
      changed();
    },

    previousPage() {
      if (state.currentPage <= 1) return;
      state.currentPage -= 1;
      paginator.renderControls();
      changed();
    },

    nextPage() {
      if (state.currentPage >= state.totalPages) return;
      state.currentPage += 1;
      paginator.renderControls();
      changed();
    },

    renderControls() {
      if (!container) return;
      const row = document.createElement('div');
      row.className = 'pagination-controls';

      const size = document.createElement('select');
      size.id = `${containerId}-size`;
      size.className = 'form-input';
      size.setAttribute('aria-label', 'Rows per page');
      for (const n of PAGE_SIZES) {
        const option = document.createElement('option');
        option.value = String(n);
        option.textContent = `${n} / page`;
        if (n === state.pageSize) option.selected = true;
        size.appendChild(option);
      }
      size.addEventListener('change', () => paginator.choosePageSize(parseInt(size.value, 10)));

      const prev = document.createElement('button');
      prev.type = 'button';
      prev.id = `${containerId}-prev`;
      prev.className = 'pagination-btn';
      prev.append(icon('chevronLeft', { size: 16 }), 'Prev');
      prev.disabled = state.currentPage <= 1;
      prev.addEventListener('click', () => paginator.previousPage());

      const info = document.createElement('span');
      info.className = 'pagination-info';
      info.textContent = `Page ${state.currentPage} of ${state.totalPages}`;

      const next = document.createElement('button');
      next.type = 'button';
      next.id = `${containerId}-next`;
      next.className = 'pagination-btn';
      next.append('Next', icon('chevronRight', { size: 16 }));
      next.disabled = state.currentPage >= state.totalPages;
      next.addEventListener('click', () => paginator.nextPage());

      row.append(size, prev, info, next);
      container.replaceChildren(row);
    },
  };
  return paginator;
}

// The paginator of a list view: a page change runs the view's
// `load(state, offset)` for the new page's first row.
export function listPaginator(state, containerId, pageSize, load) {
  return createPaginator({ pageSize, containerId, onPageChange: (_page, offset) => load(state, offset) });
}
