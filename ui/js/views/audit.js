// Audit log (audit-view, administrators): the log newest first, 50 a page,
// and the newest 10,000 entries downloaded as a CSV file.

import { apiService, errorText, reportLoadFailure } from '../api.js';
import { el, dataTable, emptyRow, localDateTime, viewHeader } from '../dom.js';
import { icon } from '../icons.js';
import { listPaginator } from '../paginator.js';
import { showError } from '../toast.js';

const EXPORT_ROWS = 10000;

// "create_owner" reads "Create Owner": underscores become spaces and the
// first character of every run of ASCII letters and digits is upper-cased.
export function actionLabel(action) {
  return String(action).replace(/_/g, ' ').replace(/[A-Za-z0-9]+/g, (w) => w[0].toUpperCase() + w.slice(1));
}

// One CSV field (RFC 4180): quoted when it holds a comma, a quote or a line
// break, or always when `quote`; a leading = + - @ is neutralised with an
// apostrophe so a spreadsheet never runs it as a formula.
export function csvField(value, quote = false) {
  let text = value === null || value === undefined ? '' : String(value);
  if (/^[=+\-@]/.test(text)) text = `'${text}`;
  if (quote || /[",\r\n]/.test(text)) return `"${text.replace(/"/g, '""')}"`;
  return text;
}

export function auditCsv(rows) {
  const lines = ['Timestamp,User,Action,Target ID,Details'];
  for (const r of rows) {
    lines.push([
      csvField(new Date(r.timestamp * 1000).toISOString()),
      csvField(r.username || 'Unknown'),
      csvField(r.action),
      csvField(r.target_id || ''),
      csvField(r.details || '', true),
    ].join(','));
  }
  return lines.join('\n');
}

export function auditFileName(now = new Date()) {
  return `kestrova_audit_log_${now.toISOString().slice(0, 10)}.csv`;
}

function progressDialog() {
  const bar = el('div', { className: 'progress-bar', style: { width: '10%', height: '100%', background: 'var(--teal-brand)', transition: 'width 0.3s' } });
  const overlay = el('div', { className: 'modal-overlay', style: { zIndex: '99999' } },
    el('div', { className: 'modal-content glass-panel', style: { maxWidth: '320px', textAlign: 'center' } },
      el('h3', { text: 'Downloading Audit Log' }),
      el('p', { text: 'Fetching records, please wait...' }),
      el('div', { className: 'progress-track', style: { height: '8px', background: 'var(--muted)', borderRadius: '4px', overflow: 'hidden' } }, bar)));
  document.body.append(overlay);
  return { overlay, set: (pct) => { bar.style.width = `${pct}%`; } };
}

async function share(text, name) {
  if (!navigator.share || !navigator.canShare || typeof File === 'undefined') return false;
  try {
    const file = new File([text], name, { type: 'text/csv' });
    if (!navigator.canShare({ files: [file] })) return false;
    await navigator.share({ title: 'Kestrova Audit Log', files: [file] });
    return true;
  } catch {
    return false;
  }
}

function download(text, name) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/csv;charset=utf-8;' }));
  const link = el('a', { href: url, download: name, style: { display: 'none' } });
  document.body.append(link);
  link.click();
  link.remove();
  URL.revokeObjectURL(url);
}

async function load(state, offset = 0) {
  if (state.user.role !== 'admin') {
    state.tbody.replaceChildren(emptyRow(5, 'Audit logs are restricted to administrators.', true));
    return;
  }
  try {
    const [page, total] = await Promise.all([
      apiService.getAuditLogs(state.paginator.pageSize, offset, state.token),
      apiService.getAuditLogsCount(state.token),
    ]);
    state.rows = page;
    state.paginator.setTotal(total);
    draw(state);
  } catch (err) {
    reportLoadFailure('Loading the audit log failed:', err);
  }
}

function reload(state) {
  state.paginator.reset();
  return load(state, 0);
}

function draw(state) {
  if (state.rows.length === 0) {
    state.tbody.replaceChildren(emptyRow(5, 'No audit logs available.', true));
    return;
  }
  state.tbody.replaceChildren(...state.rows.map((r) => el('tr', {},
    el('td', { text: localDateTime(r.timestamp), style: { whiteSpace: 'nowrap', fontSize: '0.85rem' } }),
    el('td', {}, el('strong', { text: r.username || 'Unknown' })),
    el('td', {}, el('span', { className: 'audit-action-badge', text: actionLabel(r.action) })),
    el('td', { className: 'muted', text: r.target_id || '—', style: { fontSize: '0.85rem' } }),
    el('td', {}, el('div', {
      className: 'audit-details', text: r.details || '', title: r.details || '',
      style: { maxWidth: '280px', overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap', fontSize: '0.85rem' },
    })))));
}

async function exportLog(state) {
  const dialog = progressDialog();
  try {
    dialog.set(30);
    const all = await apiService.getAuditLogs(EXPORT_ROWS, 0, state.token);
    dialog.set(60);
    const text = auditCsv(all);
    dialog.set(90);
    const name = auditFileName();
    dialog.set(100);
    await new Promise((resolve) => setTimeout(resolve, 400));
    if (!(await share(text, name))) download(text, name);
    dialog.overlay.remove();
  } catch (err) {
    dialog.overlay.remove();
    showError(`Failed to export audit log: ${errorText(err)}`);
  }
}

export default function createAuditView(user) {
  const header = viewHeader('System Audit Logs', 'Chronological ledger of security and data mutations (Admin only).');
  const { container, tbody } = dataTable('audit-table', ['Timestamp', 'User', 'Action', 'Target ID', 'Details']);
  document.getElementById('audit-view').replaceChildren(header, container, el('div', { id: 'audit-pagination' }));

  const state = {
    user,
    token: user.session_token,
    tbody,
    paginator: null,
    rows: [], // the page shown
  };
  if (!document.getElementById('btn-download-audit')) {
    const button = el('button', { type: 'button', id: 'btn-download-audit', className: 'btn btn-secondary' },
      icon('download', { size: 16 }), 'Download Log');
    button.addEventListener('click', () => exportLog(state));
    header.append(button);
  }
  state.paginator = listPaginator(state, 'audit-pagination', 50, load);

  load(state, 0);
  return { reload: () => reload(state) };
}
