// The page of this program: its own title bar, and the file it was opened with.
'use strict';

const HEAD_LIMIT = 8 * 1024 * 1024;
const COPY_PIECE = 32 * 1024 * 1024;      // a larger copy goes to the host in pieces of this size
const COPY_IN_ONE_CALL = 2 * COPY_PIECE;  // up to this size a copy goes in one call
const view = document.getElementById('view');
const titleText = document.getElementById('title');

// ---- title bar ------------------------------------------------------------------------------

// What each window call does, for the title bar's words when it fails.
const WINDOW_CALLS = { is_maximized: 'tell whether the window is maximised', minimize: 'minimise the window',
  toggle_maximize: 'maximise or restore the window', close: 'close the window', start_dragging: 'move the window',
  set_title: 'set the window\u2019s title' };

function windowCall(name, args) {
  const status = document.getElementById('titlebar-status');
  return vorn.invoke('plugin:window|' + name, args).then((answer) => {
    status.textContent = '';
    return answer;
  }, (e) => {
    status.textContent = 'Vorn could not ' + (WINDOW_CALLS[name] || name) + ': ' + failText(e);
  });
}

async function showMaximized() {
  const maximized = await windowCall('is_maximized');
  const button = document.getElementById('maximize');
  button.textContent = maximized ? '\u2750' : '\u25A1';
  button.title = button.ariaLabel = maximized ? 'Restore' : 'Maximise';
}

document.getElementById('minimize').addEventListener('click', () => windowCall('minimize'));
document.getElementById('maximize').addEventListener('click', () => windowCall('toggle_maximize'));
document.getElementById('close').addEventListener('click', () => windowCall('close'));
const titlebar = document.getElementById('titlebar');
titlebar.addEventListener('mousedown', (e) => {
  if (e.button === 0 && e.detail === 1 && !e.target.closest('button')) windowCall('start_dragging');
});
titlebar.addEventListener('dblclick', (e) => {
  if (!e.target.closest('button')) windowCall('toggle_maximize');
});
window.addEventListener('resize', showMaximized);

function setTitle(name) {
  const title = name ? name + ' \u2014 Vorn' : 'Vorn';
  document.title = title;
  titleText.textContent = title;
  windowCall('set_title', { value: title });
}

// ---- showing a file -------------------------------------------------------------------------

// A size in words; `digits` decimals when given, else one under 10 and none above.
function sizeText(bytes, digits) {
  if (bytes < 1024) return bytes + ' bytes';
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = bytes / 1024, i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return v.toFixed(digits ?? (v < 10 ? 1 : 0)) + ' ' + units[i];
}

const countText = (n) => n.toLocaleString('en');

// Two different sizes in words that read differently: with more decimals when the usual ones
// are equal, and in bytes when three decimals are still equal.
function sizesApart(part, whole) {
  for (const digits of [undefined, 2, 3]) {
    const texts = [sizeText(part, digits), sizeText(whole, digits)];
    if (texts[0] !== texts[1]) return texts;
  }
  return [countText(part) + ' bytes', countText(whole) + ' bytes'];
}

// A FileBytes packet: u32 LE length, that many bytes of JSON, then the file's bytes.
function unpack(buffer) {
  const n = new DataView(buffer).getUint32(0, true);
  const meta = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, n)));
  return { meta, bytes: new Uint8Array(buffer, 4 + n) };
}

function looksLikeText(bytes) {
  const probe = bytes.subarray(0, 8192);
  for (let i = 0; i < probe.length; i++) if (probe[i] === 0) return false;
  return true;
}

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function showError(message) {
  view.replaceChildren(element('p', 'error', String(message)));
}

// A failed call's text as the user reads it.
function failText(e) {
  return String(e && e.message ? e.message : e);
}

// Sets a status line; `failed` colours it as a failure.
function setStatus(target, text, failed = false) {
  const line = typeof target === 'string' ? document.getElementById(target) : target;
  if (!line) return;
  line.textContent = text;
  line.classList.toggle('error', failed);
}

// Sheets are modal dialogs: the keyboard stays inside, and Escape closes them.
function openSheet(sheet) {
  if (!sheet.open) sheet.showModal();
}

function closeSheet(sheet) {
  if (sheet.open) sheet.close();
}

// ---- saving a copy of the shown file --------------------------------------------------------

// The shown file's status line, beside its buttons.
function saveStatus(text, failed = false) {
  setStatus('save-status', text, failed);
}

// A name for a request header, percent-encoded. A name that is not UTF-8 holds each stray byte
// as a lone surrogate U+DC80..U+DCFF, which goes back as that very byte.
function headerName(name) {
  return name.split(/([\udc80-\udcff])/u).map((part, i) => (i % 2
    ? '%' + (part.charCodeAt(0) & 0xff).toString(16).toUpperCase().padStart(2, '0')
    : encodeURIComponent(part))).join('');
}

// Sends the file's bytes to the native save dialog: in one call, or for a large file in
// pieces into the host's staged copy first.
async function saveCopy(path, name) {
  const headers = { 'x-vorn-name': headerName(name) };
  const size = await vorn.invoke('file_size', { path });
  if (size <= COPY_IN_ONE_CALL) {
    const bytes = new Uint8Array(await vorn.invoke('read_range', { path, offset: 0, length: size }));
    return vorn.invoke('save_copy', bytes, headers);
  }
  let outcome;
  try {
    for (let offset = 0; offset < size; offset += COPY_PIECE) {
      const piece = await vorn.invoke('read_range', { path, offset, length: Math.min(COPY_PIECE, size - offset) });
      await vorn.invoke('copy_piece', new Uint8Array(piece), offset === 0 ? { 'x-vorn-first': '1' } : {});
      saveStatus('Preparing the copy\u2026 ' + Math.floor((100 * (offset + piece.byteLength)) / size) + '%');
    }
    saveStatus('');
    outcome = await vorn.invoke('save_copy', new Uint8Array(0), { ...headers, 'x-vorn-staged': '1' });
  } catch (e) {
    vorn.invoke('copy_discard').catch(() => {});
    throw e;
  }
  if (!outcome || outcome.ok !== true) vorn.invoke('copy_discard').catch(() => {});
  return outcome;
}

async function onSaveCopy(button, path, name) {
  button.disabled = true;
  try {
    const outcome = await saveCopy(path, name);
    if (outcome.ok) saveStatus('Saved to ' + outcome.saved);
    else saveStatus(outcome.reason === 'cancelled' ? '' : 'The copy was not saved: ' + outcome.reason, outcome.reason !== 'cancelled');
  } catch (e) {
    saveStatus('The copy was not saved: ' + failText(e), true);
  } finally {
    button.disabled = false;
  }
}

// ---- the shown file, opened again when it changes on disk -----------------------------------

let shownPath = null;
let watchedPath = null;

// Sound and film the web view plays itself, from the file's media address; each with the media
// type a cast device is told.
const SOUND = new Map([['mp3', 'audio/mpeg'], ['m4a', 'audio/mp4'], ['aac', 'audio/aac'], ['wav', 'audio/wav'],
  ['flac', 'audio/flac'], ['ogg', 'audio/ogg'], ['oga', 'audio/ogg'], ['opus', 'audio/ogg'], ['weba', 'audio/webm']]);
const FILM = new Map([['mp4', 'video/mp4'], ['m4v', 'video/mp4'], ['mov', 'video/quicktime'], ['webm', 'video/webm'],
  ['ogv', 'video/ogg']]);
// Files the page shows as text; with sound and film, the types it offers to open on the desktop.
const TEXT = ['txt', 'text', 'log', 'md', 'markdown', 'csv', 'tsv', 'json', 'xml', 'ini', 'yaml', 'yml'];

function extensionOf(path) {
  const name = path.split('/').pop();
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

function playerFor(path) {
  const ext = extensionOf(path);
  return SOUND.has(ext) ? 'audio' : FILM.has(ext) ? 'video' : null;
}

function mediaType(path) {
  const ext = extensionOf(path);
  return SOUND.get(ext) || FILM.get(ext) || '';
}

// What the page shows now: the path, its name and its player, for the sheets that act on it.
const shown = { path: null, name: '', player: null };

// A button of the file head.
function headButton(id, text, title, action) {
  const button = element('button', 'head-button', text);
  button.id = id;
  if (title) button.title = title;
  button.addEventListener('click', action);
  return button;
}

async function shellCall(command, path) {
  saveStatus('');
  try {
    await vorn.invoke(command, { path });
  } catch (e) {
    saveStatus(failText(e), true);
  }
}

async function mediaView(path, tag) {
  const player = element(tag, 'media');
  player.controls = true;
  player.autoplay = true;
  player.addEventListener('error', () => {
    player.replaceWith(element('p', 'error', 'Vorn could not play this file here.'));
  });
  player.src = await vorn.invoke('media_url', { path });
  shown.player = player;
  return player;
}

// A text is laid out in blocks of about this many bytes, each ending at a line's end when one
// is near: the engine lays out only the blocks near the view (see .text-block), so the first
// screen of a long text shows at once and scrolling lays out a little at a time.
const TEXT_BLOCK = 16 * 1024;

// Where the block that begins at `start` ends: after the first line end within a block's length
// past TEXT_BLOCK, else after the last line end before it, else at TEXT_BLOCK (a line longer than
// that goes on in the next block).
function blockEnd(bytes, start) {
  const end = start + TEXT_BLOCK;
  if (end >= bytes.length) return bytes.length;
  const after = bytes.subarray(end, Math.min(end + TEXT_BLOCK, bytes.length)).indexOf(10);
  if (after >= 0) return end + after + 1;
  const before = bytes.subarray(start, end).lastIndexOf(10);
  return before >= 0 ? start + before + 1 : end;
}

function countOf(bytes, value) {
  let count = 0;
  for (let at = bytes.indexOf(value); at >= 0; at = bytes.indexOf(value, at + 1)) count++;
  return count;
}

function lineCount(bytes) {
  const lines = countOf(bytes, 10);
  return bytes.length && bytes[bytes.length - 1] !== 10 ? lines + 1 : lines;
}

// The text in blocks. One streaming decoder reads across the blocks, so a character whose bytes
// straddle a cut comes whole in the next block, and the blocks together hold exactly the text a
// single decoding gives. Each block's estimated height (its line count) holds its place until it
// is laid out.
function textView(bytes) {
  const pre = element('pre', 'file-text');
  const decoder = new TextDecoder('utf-8');
  for (let start = 0; start < bytes.length;) {
    const end = blockEnd(bytes, start);
    const piece = bytes.subarray(start, end);
    const text = decoder.decode(piece, { stream: end < bytes.length });
    start = end;
    if (!text) continue;
    const block = element('span', 'text-block', text);
    block.style.setProperty('--lines', lineCount(piece));
    pre.append(block);
  }
  return pre;
}

// Where a text cut at its length ends in whole characters: the first bytes of a character
// the cut went through are left out (the rest of it lies past the cut). Bytes that no character
// can begin with stay, and read as U+FFFD as anywhere else.
function wholeCharactersEnd(bytes) {
  for (let back = 1; back <= Math.min(3, bytes.length); back++) {
    const lead = bytes[bytes.length - back];
    if ((lead & 0xc0) === 0x80) continue;
    const length = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 1;
    if (length <= back) return bytes.length;
    // The byte after some leads is narrower: no overlong forms, surrogates, or past U+10FFFF.
    const [low, high] = { 0xe0: [0xa0, 0xbf], 0xed: [0x80, 0x9f], 0xf0: [0x90, 0xbf], 0xf4: [0x80, 0x8f] }[lead] || [0x80, 0xbf];
    const second = bytes[bytes.length - back + 1];
    if (back > 1 && (second < low || second > high)) return bytes.length;
    return bytes.length - back;
  }
  return bytes.length;
}

// The engine lays nothing out further down than this many pixels: rows of text below it could
// never be scrolled to. Some of it is kept for what stands above and below the text.
const LAYOUT_LIMIT = 33554431;
const BESIDE_TEXT = 4096;
// Columns a row of text holds at the least, in the narrowest window (about 50 there).
const ROW_COLUMNS = 40;

// The height of a row of text, as the style sheet sets it.
function rowHeight() {
  const probe = view.appendChild(element('pre', 'file-text', 'x'));
  const height = probe.getBoundingClientRect().height;
  probe.remove();
  return height;
}

// How much of a text can be reached: the end after the last line whose rows still fit in
// `rows`, and how many lines come before it. Rows are counted generously, so that the text
// never reaches further than counted: a line takes one, and more where it wraps, a tab counting
// as 8 columns and a character that is not ASCII as 2.
function reachableEnd(bytes, rows) {
  // Most texts are far from it, which a bound of 2 columns a byte and 8 a tab tells at once.
  if (lineCount(bytes) + Math.ceil((2 * bytes.length + 6 * countOf(bytes, 9)) / ROW_COLUMNS) <= rows) {
    return { end: bytes.length };
  }
  let lines = 0, columns = 0, lineStart = 0;
  for (let i = 0; i <= bytes.length; i++) {
    const b = i < bytes.length ? bytes[i] : 10;  // the last line may have no line end
    if (b === 10) {
      if (i === lineStart && i === bytes.length) break;
      rows -= Math.max(1, Math.ceil(columns / ROW_COLUMNS));
      if (rows < 0) return { end: lineStart, lines };
      lines++;
      columns = 0;
      lineStart = i + 1;
    } else if (b === 9) columns += 8;
    else if (b < 0x80) columns++;
    else if (b >= 0xc0) columns += 2;
  }
  return { end: bytes.length };
}

// A text and the note above it when not all of it is shown: what was read of a larger file
// (up to its last whole character), and of that no more lines than can be scrolled to.
function textParts(bytes, size) {
  let text = bytes.length < size ? bytes.subarray(0, wholeCharactersEnd(bytes)) : bytes;
  const reach = reachableEnd(text, Math.floor((LAYOUT_LIMIT - BESIDE_TEXT) / rowHeight()));
  let note = null;
  if (reach.end < text.length) {
    text = text.subarray(0, reach.end);
    const [part, whole] = sizesApart(text.length, size);
    note = 'Showing the first ' + countText(reach.lines) + ' lines (' + part + ' of ' + whole + ').';
  } else if (text.length < size) {
    const [part, whole] = sizesApart(text.length, size);
    note = 'Showing the first ' + part + ' of ' + whole + '.';
  }
  return note ? [element('p', 'note', note), textView(text)] : [textView(text)];
}

function baseName(path) {
  return path.split('/').pop() || path;
}

// `read` is open_file for a file the page was given, choose_file for one the user picked.
async function showFile(path, read = 'open_file') {
  shownPath = path;
  // A file opened anew says so while it is read; the shown file read again stays in view.
  if (shown.path !== path) view.replaceChildren(element('p', 'hint', 'Opening ' + baseName(path) + '\u2026'));
  try {
    const tag = playerFor(path);
    const { meta, bytes } = unpack(await vorn.invoke(read, { path, limit: tag ? 0 : HEAD_LIMIT }));
    setTitle(meta.name);
    const header = element('div', 'file-head');
    shown.path = path;
    shown.name = meta.name;
    shown.player = null;
    const save = element('button', 'save-copy head-button', 'Save a copy');
    save.id = 'save-copy';
    save.addEventListener('click', () => onSaveCopy(save, path, meta.name));
    const buttons = element('div', 'head-buttons');
    buttons.append(save, headButton('print', 'Print', 'Print this file, or save it as a PDF', () => printSheet.show()));
    if (tag) buttons.append(headButton('cast', 'Cast', 'Play this on a device on your network', () => castMenu.show()));
    buttons.append(
      headButton('show-in-folder', 'Show in folder', 'Show this file in the file manager', () => shellCall('show_in_folder', path)),
      headButton('properties', 'Properties', 'The file manager\u2019s properties of this file', () => shellCall('file_properties', path)));
    const status = element('span', 'save-status');
    status.id = 'save-status';
    status.setAttribute('role', 'status');
    header.append(element('h1', 'file-name', meta.name), element('span', 'file-size', sizeText(meta.size)), buttons, status);
    const parts = [header];
    if (tag) {
      parts.push(await mediaView(path, tag));
    } else if (looksLikeText(bytes)) {
      parts.push(...textParts(bytes, meta.size));
    } else {
      parts.push(element('p', 'note', 'Vorn has no reader for this kind of file here.'));
    }
    view.replaceChildren(...parts);
    if (watchedPath !== path) {
      watchedPath = path;
      try {
        await listening;
        await vorn.invoke('watch_file', { path });
      } catch (e) {
        watchedPath = null;
        saveStatus('Vorn will not see this file change on disk: ' + failText(e), true);
      }
    }
  } catch (e) {
    showError(e);
  }
}

// The system's own open dialog, reached from the page's opener.
async function openWithSystemDialog() {
  const path = await vorn.invoke('plugin:dialog|open', { multiple: false, directory: false }).catch(showError);
  if (typeof path === 'string') await showFile(path, 'choose_file');
}

document.getElementById('open').addEventListener('click', () => opener.show());

// Files dropped on the window: the host takes the drop and tells the page where they are; the
// first is shown as a file the user picked. The page only says that it takes files.
document.addEventListener('dragover', (e) => {
  if (!e.dataTransfer || !Array.from(e.dataTransfer.types).includes('Files')) return;
  e.preventDefault();
  e.dataTransfer.dropEffect = 'copy';
});
vorn.listen('files-dropped', ({ payload }) => {
  const first = payload && Array.isArray(payload.paths) ? payload.paths[0] : null;
  if (typeof first === 'string') showFile(first, 'choose_file');
}).catch(showError);

// The host's word that the shown file changed; a file is watched only once this is heard.
const listening = vorn.listen('file:changed', () => {
  if (shownPath) showFile(shownPath);
});

async function start() {
  showMaximized();
  try {
    const path = await vorn.invoke('launch_file');
    if (path) await showFile(path);
  } catch (e) {
    showError(e);
  }
}

start();
