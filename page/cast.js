// Casting the shown sound or film: the menu of devices on the network, and while a cast runs,
// its controls with the device's position about once a second.
'use strict';

const castMenu = (function () {
  const $ = (id) => document.getElementById(id);
  const sheet = $('cast-sheet');
  const panel = $('cast-panel');
  const STATES = { connecting: 'Connecting\u2026', loading: 'Loading\u2026', buffering: 'Buffering\u2026',
    playing: 'Playing', paused: 'Paused', ended: 'Finished', idle: 'Stopped', failed: 'Failed' };
  const POLL_MS = 1000;

  let searching = false;
  let poll = 0;
  let seeking = false;   // the user holds the position slider
  let last = null;       // the last status seen

  function time(seconds) {
    const s = Math.max(0, Math.floor(seconds || 0));
    const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = String(s % 60).padStart(2, '0');
    return h ? h + ':' + String(m).padStart(2, '0') + ':' + r : m + ':' + r;
  }

  async function search() {
    if (searching) return;
    searching = true;
    const list = $('cast-devices');
    list.replaceChildren();
    $('cast-search').disabled = true;
    setStatus('cast-status', 'Searching\u2026');
    sheet.dataset.state = 'searching';
    let devices = [];
    try {
      devices = await vorn.invoke('cast_devices');
      setStatus('cast-status', devices.length ? '' : 'No devices were found on your network.');
    } catch (e) {
      setStatus('cast-status', 'Vorn could not look for devices: ' + failText(e), true);
    } finally {
      searching = false;
      $('cast-search').disabled = false;
      sheet.dataset.state = 'listed';
    }
    list.replaceChildren(...devices.map((d) => {
      const item = element('li');
      const button = element('button', 'entry device');
      button.dataset.id = d.id;
      button.append(element('span', 'entry-name', d.name),
        element('span', 'note', [d.model, d.audio_only ? 'sound only' : ''].filter(Boolean).join(', ')));
      button.addEventListener('click', () => start(d));
      item.append(button);
      return item;
    }));
    const first = list.querySelector('button');
    if (first) first.focus();
  }

  async function start(device) {
    const path = shown.path;
    if (!path) return;
    setStatus('cast-status', 'Starting\u2026');
    const player = shown.player;
    try {
      await vorn.invoke('cast_start', {
        device: device.id, path, kind: mediaType(path), title: shown.name,
        at: player ? player.currentTime || 0 : 0, entry: null,
        duration: player && Number.isFinite(player.duration) ? player.duration : null,
        subtitles: null, active: null,
      });
    } catch (e) {
      setStatus('cast-status', 'The cast did not start: ' + failText(e), true);
      return;
    }
    if (player) player.pause();
    setStatus('cast-status', '');
    closeSheet(sheet);
    $('cast-title').textContent = 'Casting to ' + device.name;
    setStatus('cast-error', '');
    panel.hidden = false;
    last = null;
    showStatus({ state: 'connecting', time: 0, duration: 0, volume: -1, error: '' });
    clearInterval(poll);
    poll = setInterval(refresh, POLL_MS);
  }

  function showStatus(s) {
    last = s;
    panel.dataset.state = s.state;
    setStatus('cast-state', STATES[s.state] || s.state);
    const seek = $('cast-seek');
    if (!seeking) {
      seek.max = String(Math.max(0, Math.round(s.duration || 0)));
      seek.value = String(Math.round(s.time || 0));
    }
    $('cast-time').textContent = time(s.time) + ' / ' + time(s.duration);
    $('cast-play').textContent = s.state === 'paused' ? 'Play' : 'Pause';
    if (s.volume >= 0 && document.activeElement !== $('cast-volume')) $('cast-volume').value = String(s.volume);
    const over = s.state === 'failed' || s.state === 'ended' || s.state === 'idle';
    for (const id of ['cast-play', 'cast-seek', 'cast-volume']) $(id).disabled = over;
    $('cast-stop').textContent = over ? 'Close' : 'Stop';
    if (s.state === 'failed') setStatus('cast-error', 'The device stopped the cast: ' + s.error, true);
  }

  async function refresh() {
    let s;
    try {
      s = await vorn.invoke('cast_status');
    } catch (e) {
      setStatus('cast-error', 'Vorn could not ask the device: ' + failText(e), true);
      return;
    }
    if (!s) {
      end();
      return;
    }
    showStatus(s);
    if (s.state === 'failed' || s.state === 'ended' || s.state === 'idle') clearInterval(poll);
  }

  async function control(action, value = 0) {
    setStatus('cast-error', '');
    try {
      await vorn.invoke('cast_control', { action, value });
    } catch (e) {
      setStatus('cast-error', 'The device did not take that: ' + failText(e), true);
    }
  }

  function end() {
    clearInterval(poll);
    // The keyboard goes back to the Cast button rather than nowhere.
    const focused = panel.contains(document.activeElement);
    panel.hidden = true;
    if (focused && $('cast')) $('cast').focus();
    delete panel.dataset.state;
    last = null;
  }

  async function stop() {
    clearInterval(poll);
    try {
      await vorn.invoke('cast_stop', { keep: false });
    } catch (e) {
      setStatus('cast-error', 'The cast did not stop: ' + failText(e), true);
      return;
    }
    end();
  }

  $('cast-play').addEventListener('click', () => control(last && last.state === 'paused' ? 'play' : 'pause'));
  $('cast-seek').addEventListener('input', () => { seeking = true; });
  $('cast-seek').addEventListener('change', () => {
    seeking = false;
    control('seek', Number($('cast-seek').value));
  });
  $('cast-volume').addEventListener('change', () => control('volume', Number($('cast-volume').value)));
  $('cast-stop').addEventListener('click', stop);
  $('cast-search').addEventListener('click', search);
  $('cast-cancel').addEventListener('click', () => closeSheet(sheet));

  function show() {
    openSheet(sheet);
    search();
  }

  return { show };
})();
