// The gateway's web console: the device table, the event stream, the command form and the
// gateway's state, from the gateway's JSON interface (/api/...). Every text from a device is
// put in with textContent, never as markup.
'use strict';

const $ = (id) => document.getElementById(id);
const kGate = 'COM_GATE_CONTROL_YX';
const kMaxEvents = 300;
const kRefreshMs = 3000;

const state = {
  devices: new Map(),  // id -> the record of /api/devices
  commands: [],        // /commands.json
  paused: false,
  held: [],            // events that came while paused
  token: sessionStorage.getItem('orvix-gateway-token') || '',
  readOnly: false,
  renderQueued: false,
};

async function getJson(url) {
  const r = await fetch(url, { cache: 'no-store' });
  if (!r.ok) throw new Error(url + ': HTTP ' + r.status);
  return r.json();
}

function clock(iso) {
  if (!iso) return '—';
  const d = new Date(iso);
  return d.toLocaleTimeString([], { hour12: false });
}

// Local date and time as 2026-12-24 03:38:08.
function since(iso) {
  if (!iso) return '—';
  const d = new Date(iso);
  const two = (n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' +
         clock(iso);
}

function ago(iso) {
  if (!iso) return '';
  const s = Math.max(0, Math.round((Date.now() - new Date(iso).getTime()) / 1000));
  return s < 60 ? s + ' s ago' : Math.round(s / 60) + ' min ago';
}

function cell(row, text, cls) {
  const td = document.createElement('td');
  td.textContent = text;
  if (cls) td.className = cls;
  row.appendChild(td);
  return td;
}

// ---- Devices ------------------------------------------------------------------------------

function matches(dev, filter) {
  if (!filter) return true;
  const f = filter.toLowerCase();
  return dev.id.toLowerCase().includes(f) || (dev.ip + ':' + dev.port).includes(f);
}

function renderDevices() {
  state.renderQueued = false;
  const filter = $('filter').value.trim();
  const body = $('devices-body');
  const rows = [];
  const ids = [...state.devices.keys()].sort();
  for (const id of ids) {
    const d = state.devices.get(id);
    if (!matches(d, filter)) continue;
    const tr = document.createElement('tr');
    tr.dataset.id = d.id;
    cell(tr, d.id, 'id');
    cell(tr, d.ip + ':' + d.port);
    cell(tr, since(d.since));
    cell(tr, clock(d.lastFrame) + '  ' + ago(d.lastFrame));
    cell(tr, d.framesIn + ' / ' + d.framesOut);
    const x = d.dropped;
    const dropped = x.magic + x.length + x.crc + x.decrypt + x.json;
    cell(tr, [x.magic, x.length, x.crc, x.decrypt, x.json].join(' / '), dropped ? 'bad' : '');
    cell(tr, d.commandsAnswered + ' / ' + d.commandsTimedOut + ' / ' + d.commandsLost,
         d.commandsTimedOut + d.commandsLost ? 'warn' : '');
    cell(tr, d.lastRttUs ? (d.lastRttUs / 1000).toFixed(1) + ' ms' : '—');
    const actions = cell(tr, '');
    const pick = document.createElement('button');
    pick.className = 'small gate';
    pick.textContent = 'Command…';
    pick.addEventListener('click', () => pickDevice(d.id));
    actions.appendChild(pick);
    rows.push(tr);
  }
  body.replaceChildren(...rows);
  $('device-count').textContent = filter ? rows.length + ' of ' + state.devices.size
                                         : String(state.devices.size);
  const list = $('device-ids');
  list.replaceChildren(...ids.map((id) => {
    const o = document.createElement('option');
    o.value = id;
    return o;
  }));
}

function queueRender() {
  if (state.renderQueued) return;
  state.renderQueued = true;
  setTimeout(renderDevices, 250);
}

async function refreshDevices() {
  try {
    const j = await getJson('/api/devices');
    state.devices = new Map(j.devices.map((d) => [d.id, d]));
    if (!$('cmd-device').value && j.devices.length) $('cmd-device').value = j.devices[0].id;
    queueRender();
  } catch (e) {
    $('device-count').textContent = '(' + e.message + ')';
  }
}

function pickDevice(id) {
  $('cmd-device').value = id;
  $('cmd-body').focus();
}

// ---- Gateway ------------------------------------------------------------------------------

async function refreshGateway() {
  try {
    const g = await getJson('/api/gateway');
    $('gw-id').textContent = g.id;
    const b = $('gw-broker');
    b.textContent = g.broker.address + (g.broker.ready ? ' · ready' : ' · not acknowledging');
    b.className = g.broker.ready ? 'ok' : 'bad';
    $('gw-connections').textContent = g.broker.connected + ' of ' + g.broker.connections + ' up';
    $('gw-backlog').textContent = g.backlog + ' unacknowledged, ' + g.queuedHeartbeats + ' queued';
    $('gw-devices').textContent = g.devicesReachable + ' on line, ' + g.connectionsOpen + ' open';
    $('gw-registrations').textContent =
        g.registrations.accepted + ' accepted, ' + g.registrations.refused + ' refused';
    state.readOnly = g.readOnly;
    showToken();
  } catch (e) {
    $('gw-broker').textContent = e.message;
    $('gw-broker').className = 'bad';
  }
}

// ---- Events -------------------------------------------------------------------------------

function showEvent(ev) {
  const li = document.createElement('li');
  const t = document.createElement('span');
  t.textContent = clock(ev.time);
  const k = document.createElement('span');
  k.className = 'kind ' + ev.kind;
  k.textContent = ev.kind;
  const id = document.createElement('span');
  id.textContent = ev.id;
  const data = document.createElement('span');
  data.className = 'data';
  data.textContent = ev.data ? JSON.stringify(ev.data) : '';
  data.title = data.textContent;
  li.append(t, k, id, data);
  const list = $('events');
  list.prepend(li);
  while (list.children.length > kMaxEvents) list.lastChild.remove();
}

function foldHeartbeat(ev) {
  const d = state.devices.get(ev.id);
  if (!d) return;
  d.lastFrame = ev.time;
  d.heartbeats += 1;
  queueRender();
}

function onEvent(ev) {
  if (ev.kind === 'heartbeat') return foldHeartbeat(ev);
  if (ev.kind === 'online' || ev.kind === 'offline') setTimeout(refreshDevices, 300);
  if (state.paused) {
    state.held.push(ev);
    if (state.held.length > kMaxEvents) state.held.shift();
    $('event-state').textContent = 'paused, ' + state.held.length + ' held';
    return;
  }
  showEvent(ev);
}

function openEvents() {
  const source = new EventSource('/api/events');
  for (const kind of ['heartbeat', 'status', 'record', 'event', 'online', 'offline']) {
    source.addEventListener(kind, (m) => {
      try { onEvent(JSON.parse(m.data)); } catch (e) { /* not ours: ignored */ }
    });
  }
  source.onopen = () => { if (!state.paused) $('event-state').textContent = 'live'; };
  source.onerror = () => { $('event-state').textContent = 'reconnecting…'; };
}

function togglePause() {
  state.paused = !state.paused;
  $('pause').textContent = state.paused ? 'Resume' : 'Pause';
  if (state.paused) {
    $('event-state').textContent = 'paused';
    return;
  }
  for (const ev of state.held) showEvent(ev);
  state.held = [];
  $('event-state').textContent = 'live';
}

// ---- Commands -----------------------------------------------------------------------------

function pretty(text) {
  try { return JSON.stringify(JSON.parse(text), null, 2); } catch (e) { return text; }
}

function fillCommands() {
  const select = $('cmd-name');
  select.replaceChildren(...state.commands.map((c) => {
    const o = document.createElement('option');
    o.value = c.name;
    o.textContent = c.short + ' (' + c.code + ')';
    return o;
  }));
  select.value = state.commands.some((c) => c.name === 'COM_READ_TIME_YX') ? 'COM_READ_TIME_YX'
                                                                          : select.value;
  fillExample();
}

function fillExample() {
  const c = state.commands.find((x) => x.name === $('cmd-name').value);
  $('cmd-body').value = c ? pretty(c.example) : '{}';
}

function showAnswer(ok, text) {
  const a = $('cmd-answer');
  a.className = 'answer ' + (ok ? 'ok' : 'bad');
  a.textContent = text;
}

async function sendCommand(name, body) {
  const id = $('cmd-device').value.trim();
  if (!id) return showAnswer(false, 'Pick a device first.');
  const headers = { 'Content-Type': 'application/json' };
  if (state.token) headers.Authorization = 'Bearer ' + state.token;
  showAnswer(true, 'Sending ' + name + ' to ' + id + '…');
  let r;
  try {
    r = await fetch('/api/devices/' + encodeURIComponent(id) + '/commands/' +
                    encodeURIComponent(name), { method: 'POST', headers, body });
  } catch (e) {
    return showAnswer(false, 'Not sent: ' + e.message);
  }
  const j = await r.json().catch(() => ({ error: 'the answer is not JSON' }));
  if (!r.ok) {
    if (r.status === 401) {
      state.token = '';
      sessionStorage.removeItem('orvix-gateway-token');
      showToken('Token needed');
    }
    return showAnswer(false, 'Refused (HTTP ' + r.status + '): ' + j.error);
  }
  const answer = j.answer ? '\n' + JSON.stringify(j.answer, null, 2) : '\n(no answer payload)';
  showAnswer(j.result === 0, name + ' → ' + id + ': result ' + j.result + ' — ' + j.text + answer);
}

function sendForm(e) {
  e.preventDefault();
  sendCommand($('cmd-name').value, $('cmd-body').value);
}

function openGate() {
  const gate = state.commands.find((c) => c.name === kGate);
  sendCommand(kGate, gate ? gate.example : '{}');
}

// ---- Token --------------------------------------------------------------------------------

function showToken(label) {
  const form = $('token-form');
  form.classList.toggle('set', !!state.token);
  $('token-save').textContent = state.token ? 'Change' : 'Use';
  $('token-label').textContent =
      label || (state.readOnly ? 'Read-only gateway' : state.token ? 'Token set' : 'Token');
  $('cmd-send').disabled = state.readOnly;
  $('cmd-gate').disabled = state.readOnly;
}

function saveToken(e) {
  e.preventDefault();
  if ($('token-form').classList.contains('set')) {  // "Change": ask again
    state.token = '';
    sessionStorage.removeItem('orvix-gateway-token');
    showToken();
    $('token-input').focus();
    return;
  }
  state.token = $('token-input').value.trim();
  $('token-input').value = '';
  if (state.token) sessionStorage.setItem('orvix-gateway-token', state.token);
  showToken();
}

// ---- Start --------------------------------------------------------------------------------

async function start() {
  $('filter').addEventListener('input', renderDevices);
  $('pause').addEventListener('click', togglePause);
  $('cmd-name').addEventListener('change', fillExample);
  $('cmd-form').addEventListener('submit', sendForm);
  $('cmd-gate').addEventListener('click', openGate);
  $('token-form').addEventListener('submit', saveToken);
  showToken();
  try {
    state.commands = await getJson('/commands.json');
  } catch (e) {
    state.commands = [];
  }
  fillCommands();
  openEvents();
  await Promise.all([refreshDevices(), refreshGateway()]);
  setInterval(refreshDevices, kRefreshMs);
  setInterval(refreshGateway, kRefreshMs);
}

document.addEventListener('DOMContentLoaded', start);
