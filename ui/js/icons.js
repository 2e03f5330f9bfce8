// Small outline icons drawn on a 24-unit grid in the current text colour.
// Built with DOM calls from fixed shapes; no markup strings.

const SVG_NS = 'http://www.w3.org/2000/svg';

const SHAPES = {
  success: [['circle', { cx: 12, cy: 12, r: 10 }], ['polyline', { points: '8 12.5 11 15.5 16 9.5' }]],
  error: [['circle', { cx: 12, cy: 12, r: 10 }], ['line', { x1: 15, y1: 9, x2: 9, y2: 15 }], ['line', { x1: 9, y1: 9, x2: 15, y2: 15 }]],
  warning: [
    ['path', { d: 'M10.3 3.9 1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z' }],
    ['line', { x1: 12, y1: 9, x2: 12, y2: 13 }], ['line', { x1: 12, y1: 17, x2: 12.01, y2: 17 }],
  ],
  info: [['circle', { cx: 12, cy: 12, r: 10 }], ['line', { x1: 12, y1: 16, x2: 12, y2: 12 }], ['line', { x1: 12, y1: 8, x2: 12.01, y2: 8 }]],
  close: [['line', { x1: 18, y1: 6, x2: 6, y2: 18 }], ['line', { x1: 6, y1: 6, x2: 18, y2: 18 }]],
  chevronLeft: [['polyline', { points: '15 18 9 12 15 6' }]],
  chevronRight: [['polyline', { points: '9 18 15 12 9 6' }]],
  search: [['circle', { cx: 11, cy: 11, r: 8 }], ['line', { x1: 21, y1: 21, x2: 16.65, y2: 16.65 }]],
  funnel: [['polygon', { points: '22 3 2 3 10 12.46 10 19 14 21 14 12.46 22 3' }]],
  // Settings cards.
  copy: [
    ['rect', { x: 9, y: 9, width: 13, height: 13, rx: 2, ry: 2 }],
    ['path', { d: 'M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1' }],
  ],
  upload: [
    ['path', { d: 'M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4' }],
    ['polyline', { points: '17 8 12 3 7 8' }], ['line', { x1: 12, y1: 3, x2: 12, y2: 15 }],
  ],
  network: [
    ['rect', { x: 9, y: 2, width: 6, height: 6, rx: 1 }], ['rect', { x: 2, y: 16, width: 6, height: 6, rx: 1 }],
    ['rect', { x: 16, y: 16, width: 6, height: 6, rx: 1 }],
    ['path', { d: 'M5 16v-3a1 1 0 0 1 1-1h12a1 1 0 0 1 1 1v3M12 12V8' }],
  ],
  database: [
    ['ellipse', { cx: 12, cy: 5, rx: 9, ry: 3 }],
    ['path', { d: 'M21 12c0 1.66-4 3-9 3s-9-1.34-9-3' }], ['path', { d: 'M3 5v14c0 1.66 4 3 9 3s9-1.34 9-3V5' }],
  ],
  cloud: [['path', { d: 'M18 10h-1.26A8 8 0 1 0 9 20h9a5 5 0 0 0 0-10z' }]],
  lock: [
    ['rect', { x: 3, y: 11, width: 18, height: 11, rx: 2, ry: 2 }], ['path', { d: 'M7 11V7a5 5 0 0 1 10 0v4' }],
  ],
  people: [
    ['path', { d: 'M17 21v-2a4 4 0 0 0-4-4H5a4 4 0 0 0-4 4v2' }], ['circle', { cx: 9, cy: 7, r: 4 }],
    ['path', { d: 'M23 21v-2a4 4 0 0 0-3-3.87M16 3.13a4 4 0 0 1 0 7.75' }],
  ],
  eye: [['path', { d: 'M1 12s4-8 11-8 11 8 11 8-4 8-11 8-11-8-11-8z' }], ['circle', { cx: 12, cy: 12, r: 3 }]],
  eyeOff: [
    ['path', { d: 'M17.94 17.94A10.07 10.07 0 0 1 12 20c-7 0-11-8-11-8a18.45 18.45 0 0 1 5.06-5.94M9.9 4.24A9.12 9.12 0 0 1 12 4c7 0 11 8 11 8a18.5 18.5 0 0 1-2.16 3.19m-6.72-1.07a3 3 0 1 1-4.24-4.24' }],
    ['line', { x1: 1, y1: 1, x2: 23, y2: 23 }],
  ],
  // Sidebar items.
  owners: [
    ['circle', { cx: 12, cy: 7, r: 3 }],
    ['path', { d: 'M6.5 20v-1.5A4.5 4.5 0 0 1 11 14h2a4.5 4.5 0 0 1 4.5 4.5V20' }],
    ['circle', { cx: 5, cy: 9, r: 2.2 }],
    ['path', { d: 'M1.5 19v-1a3.2 3.2 0 0 1 3.2-3.2h.8' }],
    ['circle', { cx: 19, cy: 9, r: 2.2 }],
    ['path', { d: 'M22.5 19v-1a3.2 3.2 0 0 0-3.2-3.2h-.8' }],
  ],
  patients: [
    ['circle', { cx: 12, cy: 12, r: 10 }],
    ['path', { d: 'M8 14.5s1.5 2 4 2 4-2 4-2' }],
    ['line', { x1: 9, y1: 9, x2: 9.01, y2: 9 }],
    ['line', { x1: 15, y1: 9, x2: 15.01, y2: 9 }],
  ],
  queue: [
    ['rect', { x: 3, y: 3, width: 18, height: 5, rx: 2 }],
    ['line', { x1: 3, y1: 12, x2: 21, y2: 12 }],
    ['line', { x1: 3, y1: 16, x2: 21, y2: 16 }],
    ['line', { x1: 3, y1: 20, x2: 21, y2: 20 }],
  ],
  calendar: [
    ['rect', { x: 3, y: 4, width: 18, height: 18, rx: 2 }],
    ['line', { x1: 16, y1: 2, x2: 16, y2: 6 }],
    ['line', { x1: 8, y1: 2, x2: 8, y2: 6 }],
    ['line', { x1: 3, y1: 10, x2: 21, y2: 10 }],
    ['line', { x1: 8, y1: 14, x2: 8.01, y2: 14 }],
    ['line', { x1: 12, y1: 14, x2: 12.01, y2: 14 }],
    ['line', { x1: 16, y1: 14, x2: 16.01, y2: 14 }],
    ['line', { x1: 8, y1: 18, x2: 8.01, y2: 18 }],
    ['line', { x1: 12, y1: 18, x2: 12.01, y2: 18 }],
  ],
  records: [
    ['path', { d: 'M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z' }],
    ['polyline', { points: '14 2 14 8 20 8' }],
    ['line', { x1: 16, y1: 13, x2: 8, y2: 13 }],
    ['line', { x1: 16, y1: 17, x2: 8, y2: 17 }],
    ['line', { x1: 10, y1: 9, x2: 8, y2: 9 }],
  ],
  billing: [
    ['rect', { x: 2, y: 5, width: 20, height: 14, rx: 2 }],
    ['line', { x1: 2, y1: 10, x2: 22, y2: 10 }],
    ['line', { x1: 6, y1: 15, x2: 10, y2: 15 }],
  ],
  inventory: [
    ['rect', { x: 2, y: 3, width: 20, height: 5, rx: 1 }],
    ['path', { d: 'M4 8v11a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8' }],
    ['line', { x1: 10, y1: 12, x2: 14, y2: 12 }],
  ],
  prescriptions: [
    ['path', { d: 'M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z' }],
    ['polyline', { points: '14 2 14 8 20 8' }],
    ['line', { x1: 8, y1: 12, x2: 8.01, y2: 12 }],
    ['line', { x1: 12, y1: 12, x2: 12.01, y2: 12 }],
    ['line', { x1: 16, y1: 12, x2: 16.01, y2: 12 }],
    ['line', { x1: 8, y1: 16, x2: 8.01, y2: 16 }],
    ['line', { x1: 12, y1: 16, x2: 12.01, y2: 16 }],
    ['line', { x1: 16, y1: 16, x2: 16.01, y2: 16 }],
  ],
  audit: [
    ['rect', { x: 8, y: 2, width: 8, height: 4, rx: 1 }],
    ['path', { d: 'M16 4h2a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2h2' }],
    ['line', { x1: 8, y1: 11, x2: 16, y2: 11 }],
    ['line', { x1: 8, y1: 15, x2: 16, y2: 15 }],
    ['line', { x1: 8, y1: 19, x2: 12, y2: 19 }],
  ],
  settings: [
    ['circle', { cx: 12, cy: 12, r: 3 }],
    ['circle', { cx: 12, cy: 12, r: 7 }],
    ['line', { x1: 12, y1: 1, x2: 12, y2: 5 }],
    ['line', { x1: 12, y1: 19, x2: 12, y2: 23 }],
    ['line', { x1: 1, y1: 12, x2: 5, y2: 12 }],
    ['line', { x1: 19, y1: 12, x2: 23, y2: 12 }],
    ['line', { x1: 4.2, y1: 4.2, x2: 7, y2: 7 }],
    ['line', { x1: 17, y1: 17, x2: 19.8, y2: 19.8 }],
    ['line', { x1: 4.2, y1: 19.8, x2: 7, y2: 17 }],
    ['line', { x1: 17, y1: 7, x2: 19.8, y2: 4.2 }],
  ],
  download: [
    ['path', { d: 'M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4' }],
    ['polyline', { points: '7 10 12 15 17 10' }], ['line', { x1: 12, y1: 15, x2: 12, y2: 3 }],
  ],
  kebab: [
    ['circle', { cx: 12, cy: 5, r: 1 }], ['circle', { cx: 12, cy: 12, r: 1 }], ['circle', { cx: 12, cy: 19, r: 1 }],
  ],
  help: [
    ['circle', { cx: 12, cy: 12, r: 10 }], ['path', { d: 'M9.1 9a3 3 0 0 1 5.8 1c0 2-3 3-3 3' }],
    ['line', { x1: 12, y1: 17, x2: 12.01, y2: 17 }],
  ],
  refresh: [
    ['polyline', { points: '23 4 23 10 17 10' }], ['polyline', { points: '1 20 1 14 7 14' }],
    ['path', { d: 'M3.51 9a9 9 0 0 1 14.85-3.36L23 10M1 14l4.64 4.36A9 9 0 0 0 20.49 15' }],
  ],
};

export function icon(name, { size = 20, className = '' } = {}) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('width', String(size));
  svg.setAttribute('height', String(size));
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '2');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  svg.setAttribute('aria-hidden', 'true');
  if (className) svg.setAttribute('class', className);
  for (const [tag, attrs] of SHAPES[name] || SHAPES.info) {
    const shape = document.createElementNS(SVG_NS, tag);
    for (const [key, value] of Object.entries(attrs)) shape.setAttribute(key, String(value));
    svg.appendChild(shape);
  }
  return svg;
}
