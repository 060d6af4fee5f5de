// The file types sheet: the types this page shows, each ticked while Vorn is the desktop's
// choice for it.
'use strict';

const typesSheet = (function () {
  const $ = (id) => document.getElementById(id);
  const sheet = $('types-sheet');
  const GROUPS = [['Text', TEXT], ['Sound', [...SOUND.keys()]], ['Film', [...FILM.keys()]]];
  const ALL = GROUPS.flatMap(([, exts]) => exts);
  let writing = false;
  let again = false;
  let shown = new Set();  // the names the sheet last showed as Vorn's

  const boxes = () => [...sheet.querySelectorAll('input[name="types-ext"]')];

  function build() {
    $('types-list').replaceChildren(...GROUPS.map(([title, exts]) => {
      const group = element('div', 'types-group');
      const heading = element('span', 'group-label', title);
      heading.id = 'types-group-' + title.toLowerCase();
      group.setAttribute('role', 'group');
      group.setAttribute('aria-labelledby', heading.id);
      group.append(heading);
      for (const ext of exts) {
        const label = element('label', 'choice');
        const box = element('input');
        box.type = 'checkbox';
        box.name = 'types-ext';
        box.value = ext;
        box.id = 'types-' + ext;
        box.addEventListener('change', write);
        label.append(box, ' .' + ext);
        group.append(label);
      }
      return group;
    }));
  }

  function tick(taken) {
    shown = new Set(taken);
    for (const box of boxes()) box.checked = shown.has(box.value);
  }

  // One write at a time; a tick made meanwhile is written as soon as it ends.
  async function write() {
    if (writing) {
      again = true;
      return;
    }
    writing = true;
    sheet.dataset.state = 'writing';
    setStatus('types-status', 'Telling the desktop\u2026');
    do {
      again = false;
      const want = boxes().filter((b) => b.checked).map((b) => b.value);
      const before = shown;
      try {
        const taken = await vorn.invoke('assoc_write', { want, all: ALL });
        if (again) continue;
        tick(taken);
        // Only a name newly ticked can have been refused: one ticked before goes with another
        // name of its type whose tick was taken off.
        const missed = want.filter((e) => !before.has(e) && !taken.includes(e));
        setStatus('types-status', missed.length ? 'Vorn could not take ' + missed.map((e) => '.' + e).join(', ') + '.' : '',
          missed.length > 0);
      } catch (e) {
        setStatus('types-status', 'The desktop was not told: ' + failText(e), true);
      }
    } while (again);
    writing = false;
    sheet.dataset.state = 'written';
  }

  async function show() {
    if (!$('types-list').firstChild) build();
    openSheet(sheet);
    setStatus('types-status', '');
    try {
      tick(await vorn.invoke('assoc_read', { exts: ALL }));
    } catch (e) {
      setStatus('types-status', 'Vorn could not read which types it opens: ' + failText(e), true);
    }
    sheet.dataset.state = 'read';
  }

  $('types-close').addEventListener('click', () => closeSheet(sheet));
  document.getElementById('types-button').addEventListener('click', show);

  return { show };
})();
