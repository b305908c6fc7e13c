// The page of `ravik view`. Frames are pushed over a WebSocket; the page keeps only the newest
// that has arrived and draws it at the next animation frame, so a slow browser skips frames
// instead of piling them up (and the server never queues frames for it either).
import * as THREE from './vendor/three.module.js';
import { OrbitControls } from './vendor/OrbitControls.js';

const token = document.querySelector('meta[name="ravik-token"]').content;
const $ = (id) => document.getElementById(id);

// ---- talking to the server ---------------------------------------------------------------

async function api(path, options = {}) {
  const headers = Object.assign({ 'X-Ravik-Token': token }, options.headers || {});
  return fetch(path, Object.assign({}, options, { headers, cache: 'no-store' }));
}

async function errorText(res) {
  try {
    return (await res.json()).error || res.statusText;
  } catch {
    return res.statusText;
  }
}

function showMessage(text) {
  $('message').textContent = text || '';
}

// ---- frames ------------------------------------------------------------------------------

const HEADER_BYTES = 64;
const BAR_COLOURS = 256;

function parseFrame(buf) {
  const v = new DataView(buf);
  const magic = String.fromCharCode(v.getUint8(0), v.getUint8(1), v.getUint8(2), v.getUint8(3));
  if (magic !== 'RKVF') throw new Error('not a frame message');
  const w = v.getUint32(16, true), h = v.getUint32(20, true), n = w * h;
  return {
    seq: v.getUint32(8, true),
    index: v.getUint32(12, true),
    width: w,
    height: h,
    min: v.getFloat32(24, true),
    max: v.getFloat32(28, true),
    ageMs: v.getFloat32(32, true),
    hasGray: (v.getUint32(36, true) & 1) !== 0,
    format: v.getUint32(40, true),
    distance: new Float32Array(buf, HEADER_BYTES, n),
    gray: new Float32Array(buf, HEADER_BYTES + 4 * n, n),
    colour: new Uint32Array(buf, HEADER_BYTES + 8 * n, n),
    bar: new Uint32Array(buf, HEADER_BYTES + 12 * n, BAR_COLOURS),
  };
}

// Colour words are red, green, blue, 0 in memory order: ImageData's order, less the alpha.
const images = new Map(); // canvas -> its ImageData, reused from frame to frame

function putColours(canvas, words, w, h) {
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
    images.delete(canvas);
  }
  const ctx = canvas.getContext('2d');
  if (!images.has(canvas)) images.set(canvas, ctx.createImageData(w, h));
  const img = images.get(canvas);
  const out = new Uint32Array(img.data.buffer);
  for (let i = 0; i < words.length; ++i) out[i] = words[i] | 0xff000000;
  ctx.putImageData(img, 0, 0);
}

function drawGray(f) {
  const n = f.width * f.height;
  const words = new Uint32Array(n);
  if (f.hasGray) {
    let top = 0;
    for (let i = 0; i < n; ++i) if (f.gray[i] > top) top = f.gray[i];
    const k = top > 0 ? 255 / top : 0;
    for (let i = 0; i < n; ++i) {
      const g = Math.max(0, Math.min(255, Math.round(f.gray[i] * k)));
      words[i] = g | (g << 8) | (g << 16);
    }
  }
  putColours($('gray'), words, f.width, f.height);
}

function drawBar(f) {
  putColours($('bar'), f.bar, BAR_COLOURS, 1);
  $('bar-min').textContent = f.min.toFixed(2) + ' m';
  $('bar-max').textContent = f.max.toFixed(2) + ' m';
}

// ---- point cloud ------------------------------------------------------------------------

const cloud = {
  ready: false, rays: null, raysKey: '', renderer: null, scene: null, camera: null,
  controls: null, points: null, aimed: false, dirty: false,
};

function setUpCloud() {
  const host = $('cloud');
  try {
    cloud.renderer = new THREE.WebGLRenderer({ antialias: false });
  } catch (e) {
    host.textContent = 'no WebGL in this browser: the point cloud cannot be shown';
    return;
  }
  cloud.renderer.setPixelRatio(window.devicePixelRatio || 1);
  host.appendChild(cloud.renderer.domElement);
  cloud.scene = new THREE.Scene();
  cloud.camera = new THREE.PerspectiveCamera(50, 1, 0.01, 100);
  cloud.camera.position.set(0, 0, 0.001);
  cloud.controls = new OrbitControls(cloud.camera, cloud.renderer.domElement);
  cloud.controls.addEventListener('change', () => { cloud.dirty = true; });
  const geometry = new THREE.BufferGeometry();
  cloud.points = new THREE.Points(geometry, new THREE.PointsMaterial({ size: 2, sizeAttenuation: false, vertexColors: true }));
  cloud.points.frustumCulled = false;
  cloud.scene.add(cloud.points);
  cloud.scene.add(new THREE.AxesHelper(0.2));
  const resize = () => {
    const w = host.clientWidth, h = host.clientHeight;
    cloud.renderer.setSize(w, h, false); // the style keeps the canvas at the box's size
    cloud.camera.aspect = w / Math.max(1, h);
    cloud.camera.updateProjectionMatrix();
    cloud.dirty = true;
  };
  new ResizeObserver(resize).observe(host);
  resize();
  cloud.ready = true;
  const loop = () => {
    if (cloud.dirty) {
      cloud.renderer.render(cloud.scene, cloud.camera);
      cloud.dirty = false;
    }
    requestAnimationFrame(loop);
  };
  requestAnimationFrame(loop);
}

async function raysFor(w, h) {
  const key = w + 'x' + h;
  if (cloud.raysKey === key) return cloud.rays;
  cloud.raysKey = key;
  cloud.rays = null;
  const res = await api('/api/rays');
  if (!res.ok) {
    cloud.raysKey = '';
    return null;
  }
  const buf = await res.arrayBuffer();
  const v = new DataView(buf);
  if (v.getUint32(8, true) !== w || v.getUint32(12, true) !== h) {
    cloud.raysKey = '';
    return null;
  }
  const n = w * h;
  cloud.rays = { at1: new Float32Array(buf, HEADER_BYTES, 3 * n), perMetre: new Float32Array(buf, HEADER_BYTES + 12 * n, 3 * n) };
  return cloud.rays;
}

// The library's point of pixel i is at1[i] + (d - 1) per_metre[i]; its x grows to the right,
// y downwards and z away from the camera, which three.js sees as (x, -y, -z).
function drawCloud(f, rays) {
  if (!cloud.ready || !rays) return;
  const n = f.width * f.height;
  const g = cloud.points.geometry;
  let pos = g.getAttribute('position'), col = g.getAttribute('color');
  if (!pos || pos.count !== n) {
    pos = new THREE.BufferAttribute(new Float32Array(3 * n), 3);
    col = new THREE.BufferAttribute(new Float32Array(3 * n), 3);
    g.setAttribute('position', pos);
    g.setAttribute('color', col);
  }
  const p = pos.array, c = col.array;
  let k = 0, zsum = 0;
  for (let i = 0; i < n; ++i) {
    const d = f.distance[i];
    if (!(d > 0 && d < 60)) continue;
    const t = d - 1, j = 3 * i, o = 3 * k;
    const z = rays.at1[j + 2] + t * rays.perMetre[j + 2];
    p[o] = rays.at1[j] + t * rays.perMetre[j];
    p[o + 1] = -(rays.at1[j + 1] + t * rays.perMetre[j + 1]);
    p[o + 2] = -z;
    const w = f.colour[i];
    c[o] = (w & 255) / 255; c[o + 1] = ((w >> 8) & 255) / 255; c[o + 2] = ((w >> 16) & 255) / 255;
    zsum += z;
    ++k;
  }
  pos.needsUpdate = true;
  col.needsUpdate = true;
  g.setDrawRange(0, k);
  if (!cloud.aimed && k > 0) {
    // A three-quarter view of the cloud's middle, so that its depth shows.
    const z = zsum / k;
    cloud.controls.target.set(0, 0, -z);
    cloud.camera.position.set(z * 0.5, z * 0.35, z * 0.4);
    cloud.controls.update();
    cloud.aimed = true;
  }
  cloud.dirty = true;
}

// ---- what is under the cursor -------------------------------------------------------------

let shown = null;

function describeDistance(d) {
  if (d === 0) return 'no distance';
  if (Math.abs(d - 65.3) < 0.01) return 'too dark';
  if (Math.abs(d - 65.4) < 0.01) return 'saturated';
  if (Math.abs(d - 65.5) < 0.01) return 'ADC overflow';
  if (!(d > 0 && d < 60)) return 'no distance';
  return d.toFixed(3) + ' m';
}

function hover(ev) {
  if (!shown) return;
  const r = ev.target.getBoundingClientRect();
  const x = Math.floor((ev.clientX - r.left) * shown.width / r.width);
  const y = Math.floor((ev.clientY - r.top) * shown.height / r.height);
  if (x < 0 || y < 0 || x >= shown.width || y >= shown.height) return;
  const i = y * shown.width + x;
  const amp = shown.hasGray ? shown.gray[i].toFixed(0) : '-';
  $('readout').textContent = `pixel (${x}, ${y}): distance ${describeDistance(shown.distance[i])}, amplitude ${amp}`;
}

// ---- the frame stream ----------------------------------------------------------------------

const pageStats = { shown: 0, missed: 0, times: [], latency: 0, lastSeq: 0 };
const stream = { socket: null, newest: null, drawPending: false, retryMs: 0 };
const STREAM_LOST = 'the frame stream is lost; connecting again ...';

function rangeQuery() {
  if ($('range-auto').checked) return '';
  const lo = Number($('range-min').value);
  const hi = Math.max(Number($('range-max').value), lo + 0.01);
  return `&min=${lo}&max=${hi}`;
}

// The colour range the server colours this page's frames in ({}: each frame's own).
function rangeMessage() {
  if ($('range-auto').checked) return '{}';
  const lo = Number($('range-min').value);
  return JSON.stringify({ min: lo, max: Math.max(Number($('range-max').value), lo + 0.01) });
}

function sendRange() {
  if (stream.socket && stream.socket.readyState === WebSocket.OPEN) stream.socket.send(rangeMessage());
}

function noteDrawn(f, tArrived) {
  const now = performance.now();
  pageStats.shown += 1;
  // Frames the server published meanwhile that this page never drew.
  if (pageStats.lastSeq > 0) pageStats.missed += Math.max(0, f.seq - pageStats.lastSeq - 1);
  pageStats.lastSeq = f.seq;
  pageStats.times.push(now);
  while (pageStats.times.length > 1 && now - pageStats.times[0] > 2000) pageStats.times.shift();
  pageStats.latency = f.ageMs + (now - tArrived);
  $('frames-shown').textContent = pageStats.shown;
  $('frame-seq').textContent = `${f.seq} (index ${f.index})`;
  $('missed').textContent = pageStats.missed;
  const t = pageStats.times;
  const fps = t.length > 1 ? (t.length - 1) * 1000 / (t[t.length - 1] - t[0]) : 0;
  $('page-fps').textContent = fps.toFixed(1) + ' fps';
  $('latency').textContent = pageStats.latency.toFixed(0) + ' ms';
}

function drawFrame(f, tArrived) {
  putColours($('depth'), f.colour, f.width, f.height);
  drawGray(f);
  drawBar(f);
  shown = f;
  if ($('range-auto').checked) {
    $('range-min').value = f.min;
    $('range-max').value = f.max;
  }
  noteDrawn(f, tArrived);
}

function drawNewest() {
  stream.drawPending = false;
  const got = stream.newest;
  stream.newest = null;
  if (!got) return;
  drawFrame(got.f, got.tArrived);
  // The 3-D view takes a new frame only once it has drawn the last one (it may be slower).
  if (!cloud.dirty) raysFor(got.f.width, got.f.height).then((rays) => drawCloud(got.f, rays));
}

function onStreamMessage(ev) {
  if (typeof ev.data === 'string') {
    try {
      showMessage(JSON.parse(ev.data).error || '');
    } catch {
      showMessage(ev.data);
    }
    return;
  }
  stream.newest = { f: parseFrame(ev.data), tArrived: performance.now() };
  if (!stream.drawPending) {
    stream.drawPending = true;
    requestAnimationFrame(drawNewest);
  }
}

// A lost stream is opened again after a pause that doubles up to 8 s (with some spread, so
// that many pages do not all come back at once).
function openStream() {
  const ws = new WebSocket(`ws://${location.host}/api/stream?token=${encodeURIComponent(token)}`);
  ws.binaryType = 'arraybuffer';
  stream.socket = ws;
  ws.onopen = () => {
    stream.retryMs = 0;
    sendRange();
    if ($('message').textContent === STREAM_LOST) showMessage('');
  };
  ws.onmessage = onStreamMessage;
  ws.onclose = () => {
    stream.socket = null;
    if (!$('message').textContent) showMessage(STREAM_LOST); // the status may say more (a token)
    stream.retryMs = Math.min(8000, Math.max(250, stream.retryMs * 2));
    setTimeout(openStream, stream.retryMs * (0.75 + Math.random() / 2));
  };
}

// ---- status and settings --------------------------------------------------------------------

const LABELS = {
  capture: 'Capture',
  integration_time_us: 'Integration time (µs)',
  modulation_index: 'Modulation frequency',
  min_amplitude: 'Minimum amplitude',
  lens_undistortion: 'Lens undistortion',
  spatial_filter: 'Spatial filter',
  temporal_average: 'Temporal average (frames)',
  kalman: 'Kalman filter',
  kalman_gain: 'Kalman gain',
};

let controlsBuilt = false;

function acceptedText(name, value, settings) {
  if (value === null || value === undefined) return 'camera value: unknown';
  if (name === 'modulation_index' && settings.modulation_khz !== undefined)
    return `camera: ${settings.modulation_khz / 1000} MHz`;
  if (typeof value === 'boolean') return 'camera: ' + (value ? 'on' : 'off');
  return 'camera: ' + value;
}

async function send(name, value) {
  const el = $('acc-' + name);
  const res = await api('/api/control', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name, value }),
  });
  if (!res.ok) {
    el.textContent = await errorText(res);
    el.classList.add('refused');
    return;
  }
  const j = await res.json();
  el.classList.remove('refused');
  el.textContent = acceptedText(name, j.accepted, j.status.settings);
  showStatus(j.status);
}

function buildControl(c, settings) {
  const row = document.createElement('div');
  row.className = 'control' + (c.available ? '' : ' unavailable');
  const label = document.createElement('label');
  label.textContent = LABELS[c.name] || c.name;
  label.htmlFor = 'ctl-' + c.name;
  let input;
  if (c.name === 'capture') {
    input = document.createElement('button');
    input.type = 'button';
    input.textContent = 'Stop';
    input.addEventListener('click', () => send('capture', input.textContent === 'Start'));
  } else if (c.kind === 'toggle') {
    input = document.createElement('input');
    input.type = 'checkbox';
    input.addEventListener('change', () => send(c.name, input.checked));
  } else if (c.choices || c.name === 'modulation_index') {
    input = document.createElement('select');
    const labels = c.choices || (settings.modulation_table_khz || []).map((k) => `${k / 1000} MHz`);
    labels.forEach((text, i) => {
      const o = document.createElement('option');
      o.value = String(c.min + i);
      o.textContent = text;
      input.appendChild(o);
    });
    input.addEventListener('change', () => send(c.name, Number(input.value)));
  } else {
    input = document.createElement('input');
    input.type = 'number';
    input.min = c.min;
    input.max = c.max;
    input.step = c.kind === 'integer' ? 1 : 0.01;
    input.addEventListener('change', () => send(c.name, Number(input.value)));
  }
  input.id = 'ctl-' + c.name;
  input.disabled = !c.available;
  const accepted = document.createElement('span');
  accepted.className = 'accepted';
  accepted.id = 'acc-' + c.name;
  accepted.textContent = c.available ? '' : 'not on this camera';
  row.append(label, input, accepted);
  return row;
}

function showControls(status) {
  const settings = status.settings || {};
  if (!controlsBuilt) {
    const box = $('controls');
    for (const c of status.controls) box.appendChild(buildControl(c, settings));
    controlsBuilt = true;
  }
  for (const c of status.controls) {
    if (!c.available) continue;
    const input = $('ctl-' + c.name), value = settings[c.name];
    if (c.name === 'capture') {
      input.textContent = status.capturing ? 'Stop' : 'Start';
      continue;
    }
    if (document.activeElement !== input && value !== null && value !== undefined) {
      if (input.type === 'checkbox') input.checked = value;
      else input.value = String(value);
    }
    const acc = $('acc-' + c.name);
    if (!acc.classList.contains('refused')) acc.textContent = acceptedText(c.name, value, settings);
  }
}

function showStatus(s) {
  const cam = s.camera;
  $('camera').textContent = `${cam.product} · ${cam.serial} · ${cam.driver}`;
  const state = $('state');
  const failed = !s.capturing && s.last_error;
  state.textContent = s.capturing ? 'live' : failed ? 'stopped: error' : 'stopped';
  state.className = 'pill ' + (s.capturing ? 'live' : failed ? 'error' : 'stopped');
  if (cam.connected === false) state.textContent = 'camera unplugged';
  const c = s.counters;
  $('camera-fps').textContent = `${c.fps.toFixed(1)} fps, ${c.mb_per_s.toFixed(1)} MB/s`;
  $('lost').textContent = `${c.discarded} / ${c.dropped}`;
  $('temperature').textContent = s.temperature === null ? '-' : `${s.temperature.toFixed(1)} (camera units)`;
  showFrameMeta(s.frame && s.frame.meta);
  const names = Object.entries(s.errors || {}).map(([k, v]) => `${k} ×${v}`);
  $('errors').textContent = names.length ? names.join(', ') : 'none';
  showControls(s);
}

// The newest frame's metadata: the camera's counter, what was lost before it, when it arrived,
// and the chip temperature of its header where the chip's conversion is known.
function showFrameMeta(m) {
  if (!m) return;
  const lost = m.dropped_before + m.discarded_before;
  $('counter').textContent = `${m.counter}` + (lost ? ` (${m.discarded_before} discarded, ${m.dropped_before} dropped before)` : '');
  const t = new Date(m.wall_time_ms);
  $('frame-time').textContent = `${t.toLocaleTimeString()}.${String(t.getMilliseconds()).padStart(3, '0')}`;
  if (m.temperatures_in_celsius && m.temperatures.length) {
    const mean = m.temperatures.reduce((a, b) => a + b, 0) / m.temperatures.length;
    $('temperature').textContent = `${mean.toFixed(1)} °C`;
  }
}

async function statusLoop() {
  for (;;) {
    try {
      const res = await api('/api/status');
      if (res.ok) {
        showStatus(await res.json());
        if ($('message').textContent === 'the viewer is not answering') showMessage('');
      } else {
        showMessage(await errorText(res));
      }
    } catch {
      showMessage('the viewer is not answering');
    }
    await new Promise((r) => setTimeout(r, 500));
  }
}

// ---- downloads ------------------------------------------------------------------------------

async function download(kind) {
  const res = await api(`/api/download?kind=${kind}${rangeQuery()}`);
  if (!res.ok) {
    showMessage(await errorText(res));
    return;
  }
  const name = /filename="([^"]+)"/.exec(res.headers.get('Content-Disposition') || '');
  const url = URL.createObjectURL(await res.blob());
  const a = document.createElement('a');
  a.href = url;
  a.download = name ? name[1] : 'ravik-frame';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// ---- start ----------------------------------------------------------------------------------

for (const id of ['range-min', 'range-max'])
  $(id).addEventListener('input', () => { $('range-auto').checked = false; sendRange(); });
$('range-auto').addEventListener('change', sendRange);
for (const id of ['depth', 'gray']) $(id).addEventListener('mousemove', hover);
$('dl-colour').addEventListener('click', () => download('colour'));
$('dl-depth16').addEventListener('click', () => download('depth16'));
$('dl-ply').addEventListener('click', () => download('ply'));
setUpCloud();
statusLoop();
openStream();
