// A Google Cast receiver for the tests, on the castv2 protocol library: it speaks TLS with the
// certificate it is given, plays the part of the platform and of the default media receiver
// (app CC1AD845), and prints every message it receives as one JSON line on standard output.
// Lines on standard input make it do what a real device may do on its own:
//   {"do":"finish"}     the media ends             {"do":"pause"}     the user pauses on the device
//   {"do":"malformed"}  a frame it cannot read     {"do":"huge"}      a frame above the size cap
//   {"do":"hangup"}     the connection is closed   {"do":"quit-app"}  the media player goes away
// Options: --key FILE --cert FILE [--host ADDR] [--port N] [--no-app] [--silent] [--fetch]
// With --fetch it fetches what a LOAD names, as a device does: the first 16 bytes of the media
// and each subtitle track whole, each recorded as a "fetched" line.
'use strict';
const fs = require('fs');
const http = require('http');
const readline = require('readline');
const castv2 = require('castv2');
const whenProtocolReady = require('./protocol_ready');

const NS = {
  connection: 'urn:x-cast:com.google.cast.tp.connection',
  heartbeat: 'urn:x-cast:com.google.cast.tp.heartbeat',
  receiver: 'urn:x-cast:com.google.cast.receiver',
  media: 'urn:x-cast:com.google.cast.media',
};
const APP_ID = 'CC1AD845';

function option(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  return i >= 0 ? process.argv[i + 1] : fallback;
}
const flag = (name) => process.argv.includes('--' + name);

const noApp = flag('no-app');   // LAUNCH is answered, but the app never shows in the list
const silent = flag('silent');  // nothing is ever answered
const fetching = flag('fetch');

const record = (event) => process.stdout.write(JSON.stringify(event) + '\n');

// The device's state: one app at most, one media session in it at most.
const device = { volume: { level: 0.5, muted: false }, app: null, nextTransport: 1, nextMedia: 1 };
let lastClient = null;  // where device-side events go

function receiverStatus(requestId) {
  const status = { volume: device.volume, applications: [] };
  if (device.app)
    status.applications.push({ appId: APP_ID, displayName: 'Default Media Receiver', sessionId: device.app.sessionId,
                               transportId: device.app.transportId, namespaces: [{ name: NS.media }] });
  return { type: 'RECEIVER_STATUS', requestId: requestId || 0, status };
}

function mediaEntry(m) {
  return { mediaSessionId: m.id, playbackRate: 1, playerState: m.state, idleReason: m.idleReason,
           currentTime: m.time, supportedMediaCommands: 15, volume: device.volume, media: m.media,
           activeTrackIds: m.activeTrackIds };
}

function mediaStatus(requestId) {
  const m = device.app && device.app.media;
  return { type: 'MEDIA_STATUS', requestId: requestId || 0, status: m ? [mediaEntry(m)] : [] };
}

const server = new castv2.Server({ key: fs.readFileSync(option('key')), cert: fs.readFileSync(option('cert')) });

function send(client, from, to, ns, payload) {
  if (server.clients[client]) server.send(client, from, to, ns, JSON.stringify(payload));
}

// Status reports go to every sender ("*"), as devices do; the one that answers a request carries
// its requestId.
function onReceiver(client, source, data) {
  const answer = (payload) => send(client, 'receiver-0', payload.type === 'RECEIVER_STATUS' ? '*' : source, NS.receiver, payload);
  switch (data.type) {
    case 'LAUNCH':
      if (data.appId === APP_ID && !noApp && !device.app) {
        const n = device.nextTransport++;
        device.app = { transportId: 'web-' + n, sessionId: 'session-' + n, media: null };
      }
      return answer(receiverStatus(data.requestId));
    case 'GET_STATUS':
      return answer(receiverStatus(data.requestId));
    case 'SET_VOLUME':
      if (data.volume && typeof data.volume.level === 'number') device.volume.level = data.volume.level;
      if (data.volume && typeof data.volume.muted === 'boolean') device.volume.muted = data.volume.muted;
      return answer(receiverStatus(data.requestId));
    case 'STOP':
      if (device.app) send(client, device.app.transportId, source, NS.connection, { type: 'CLOSE' });
      device.app = null;
      return answer(receiverStatus(data.requestId));
  }
}

function fetch(url, headers) {
  const done = (fields) => record(Object.assign({ event: 'fetched', url }, fields));
  http.get(url, { headers }, (res) => {
    const chunks = [];
    res.on('data', (c) => chunks.push(c));
    res.on('end', () => done({ status: res.statusCode, type: res.headers['content-type'] || '',
                               range: res.headers['content-range'] || '',
                               body: Buffer.concat(chunks).toString('base64') }));
  }).on('error', (e) => done({ error: String(e) }));
}

function fetchLoaded(media) {
  fetch(media.contentId, { Range: 'bytes=0-15' });
  for (const track of media.tracks || []) fetch(track.trackContentId, {});
}

function onMedia(client, source, data) {
  const app = device.app;
  const answer = (payload) => send(client, app.transportId, payload.type === 'MEDIA_STATUS' ? '*' : source, NS.media, payload);
  const m = app.media;
  if (data.type === 'LOAD') {
    app.media = { id: device.nextMedia++, state: data.autoplay === false ? 'PAUSED' : 'PLAYING',
                  time: data.currentTime || 0, media: data.media, activeTrackIds: data.activeTrackIds || [] };
    if (fetching && data.media) fetchLoaded(data.media);
    return answer(mediaStatus(data.requestId));
  }
  if (data.type === 'GET_STATUS') return answer(mediaStatus(data.requestId));
  if (!m || data.mediaSessionId !== m.id)
    return answer({ type: 'INVALID_REQUEST', requestId: data.requestId, reason: 'INVALID_MEDIA_SESSION_ID' });
  switch (data.type) {
    case 'PLAY': m.state = 'PLAYING'; break;
    case 'PAUSE': m.state = 'PAUSED'; break;
    case 'SEEK': m.time = data.currentTime; break;
    case 'EDIT_TRACKS_INFO': m.activeTrackIds = data.activeTrackIds; break;
    case 'STOP': m.state = 'IDLE'; m.idleReason = 'CANCELLED'; break;
    default: return answer({ type: 'INVALID_REQUEST', requestId: data.requestId, reason: 'INVALID_COMMAND' });
  }
  answer(mediaStatus(data.requestId));
  if (data.type === 'STOP') app.media = null;
}

server.on('message', (client, source, destination, ns, text) => {
  let data = null;
  try { data = JSON.parse(text); } catch (e) { /* recorded as text */ }
  record({ event: 'received', source, destination, namespace: ns, data: data === null ? text : data });
  lastClient = client;
  if (silent || !data) return;
  if (ns === NS.heartbeat && data.type === 'PING') return send(client, destination, source, NS.heartbeat, { type: 'PONG' });
  if (ns === NS.receiver && destination === 'receiver-0') return onReceiver(client, source, data);
  if (ns === NS.media && device.app && destination === device.app.transportId) return onMedia(client, source, data);
});

// What a device does without being asked.
function act(what) {
  const client = lastClient;
  const entry = server.clients[client];
  const app = device.app;
  if (!entry) return record({ event: 'error', reason: 'no client for ' + what });
  const raw = (bytes) => entry.socket.write(Buffer.from(bytes));
  switch (what) {
    case 'finish':
      if (app && app.media) {
        Object.assign(app.media, { state: 'IDLE', idleReason: 'FINISHED' });
        send(client, app.transportId, '*', NS.media, mediaStatus(0));
        app.media = null;
      }
      break;
    case 'pause':
      if (app && app.media) {
        app.media.state = 'PAUSED';
        send(client, app.transportId, '*', NS.media, mediaStatus(0));
      }
      break;
    case 'quit-app':
      device.app = null;
      send(client, 'receiver-0', '*', NS.receiver, receiverStatus(0));
      break;
    case 'malformed':  // field 2 claims 5 bytes where 1 follows
      raw([0, 0, 0, 3, 0x12, 0x05, 0x41]);
      break;
    case 'huge':  // 1 MiB and one byte
      raw([0, 0x10, 0, 1]);
      break;
    case 'hangup':
      entry.socket.destroy();
      break;
  }
  record({ event: 'done', what });
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  try { act(JSON.parse(line).do); } catch (e) { record({ event: 'error', reason: String(e) }); }
});
process.stdin.on('end', () => process.exit(0));

server.server.on('secureConnection', (socket) => {
  record({ event: 'connected' });
  socket.on('close', () => record({ event: 'disconnected' }));
});

whenProtocolReady(() => {
  server.listen(Number(option('port', 0)), option('host', '127.0.0.1'), () => {
    record({ event: 'listening', port: server.server.address().port });
  });
});
