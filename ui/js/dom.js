// Element building for the views. Text always goes in as text: strings and
// numbers among the children become text nodes, and `text` sets textContent,
// so user data can never turn into markup.

// el('button', { className: 'btn', type: 'button', text: 'Save', dataset: { id: 3 },
//   style: { top: '4px' }, attrs: { 'aria-label': 'Actions' }, onclick: fn }, ...children)
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null) continue;
    if (key === 'text') node.textContent = String(value);
    else if (key === 'dataset') for (const [k, v] of Object.entries(value)) node.dataset[k] = String(v);
    else if (key === 'style') Object.assign(node.style, value);
    else if (key === 'attrs') for (const [k, v] of Object.entries(value)) node.setAttribute(k, String(v));
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else node[key] = value;
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    if (Array.isArray(child)) append(node, child);
    else if (child instanceof Node) node.appendChild(child);
    else node.appendChild(document.createTextNode(String(child)));
  }
}

// One labelled field of a form modal: <div class="form-group"><label>…</label>control</div>.
export function field(label, control, hint) {
  return el('div', { className: 'form-group' }, el('label', { htmlFor: control.id, text: label }), control, hint || null);
}

// The modal's title and its Cancel / save row.
export function formTitle(text) {
  return el('h2', { text });
}

export function formActions(saveId, saveText) {
  return el('div', { className: 'form-actions' },
    el('button', { type: 'button', className: 'btn btn-secondary btn-cancel', text: 'Cancel' }),
    el('button', { type: 'submit', id: saveId, className: 'btn btn-primary', text: saveText }));
}

// A table body's single "nothing here" row spanning every column.
export function emptyRow(columns, text, muted = false) {
  const td = el('td', { colSpan: columns, text, style: { textAlign: 'center', padding: '2rem' } });
  if (muted) td.style.color = 'var(--muted-foreground)';
  return el('tr', {}, td);
}

// An answer that should be a list, or [] when it is not one.
export const asList = (value) => (Array.isArray(value) ? value : []);
// A value as text: '' for null or undefined.
export const orEmpty = (value) => (value === null || value === undefined ? '' : String(value));

export const localDate = (seconds) => new Date(seconds * 1000).toLocaleDateString();
export const localDateTime = (seconds) => new Date(seconds * 1000).toLocaleString();

// A view's header: title, subtitle and an optional action button.
export function viewHeader(title, subtitle, button) {
  return el('div', { className: 'view-header' }, el('div', {}, el('h2', { text: title }), el('p', { text: subtitle })),
    button || null);
}

// A search field in the list's control row.
export function searchBox(id, placeholder) {
  return el('div', { className: 'search-box' },
    el('input', { id, type: 'text', className: 'form-input', placeholder, autocomplete: 'off' }));
}

// The list's table with its column captions, inside the view's table
// container; `controls` (a search row) goes above the table. Answers the
// container and the body.
export function dataTable(tableId, columns, controls) {
  const tbody = el('tbody');
  const head = el('tr', {}, columns.map((c) => {
    const th = el('th', { text: typeof c === 'string' ? c : c.text });
    if (c.align) th.style.textAlign = c.align;
    return th;
  }));
  const container = el('div', { className: 'table-container' },
    controls ? el('div', { className: 'table-controls' }, controls) : null,
    el('div', { className: 'table-wrapper' }, el('table', { id: tableId }, el('thead', {}, head), tbody)));
  return { container, tbody };
}

// Cancel (closes the form modal) and the form's primary button.
export function formButtons(primary) {
  return el('div', { className: 'form-actions' },
    el('button', { type: 'button', className: 'btn btn-secondary btn-cancel', text: 'Cancel' }), primary);
}

export function optionsOf(select, items) {
  for (const [value, label] of items) select.append(el('option', { value, text: label }));
  return select;
}

// Resolves once the browser has painted what was just drawn (the next
// frame, then a task), so work that only totals need does not
// hold up the first paint. A page that paints no frames (hidden) goes on
// after 100 ms.
export function afterPaint() {
  return new Promise((resolve) => {
    let done = false;
    const go = () => {
      if (!done) {
        done = true;
        resolve();
      }
    };
    requestAnimationFrame(() => setTimeout(go, 0));
    setTimeout(go, 100);
  });
}
