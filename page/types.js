// The file types sheet: the types this page shows, each ticked while Vorn is the desktop's
// choice for it.
'use strict';

const typesSheet = (function () {
  const $ = (id) => document.getElementById(id);
  const sheet = $('types-sheet');
  const GROUPS = [['Text', TEXT], ['Sound', [...SOUND.keys()]], ['Film', [...FILM.keys()]]];
  const ALL = GROUPS.flatMap(([, exts]) => exts);
  let writing = false;

  const boxes = () => [...sheet.querySelectorAll('input[name="types-ext"]')];

  function build() {
    $('types-list').replaceChildren(...GROUPS.map(([title, exts]) => {
      const group = element('fieldset', 'types-group');
      group.append(element('legend', '', title));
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
    const set = new Set(taken);
    for (const box of boxes()) box.checked = set.has(box.value);
  }

  async function write() {
    if (writing) return;
    writing = true;
    const want = boxes().filter((b) => b.checked).map((b) => b.value);
    setStatus('types-status', 'Telling the desktop\u2026');
    sheet.dataset.state = 'writing';
    for (const box of boxes()) box.disabled = true;
    try {
      const taken = await vorn.invoke('assoc_write', { want, all: ALL });
      tick(taken);
      const missed = want.filter((e) => !taken.includes(e));
      setStatus('types-status', missed.length ? 'Vorn could not take ' + missed.map((e) => '.' + e).join(', ') + '.' : '',
        missed.length > 0);
    } catch (e) {
      setStatus('types-status', 'The desktop was not told: ' + failText(e), true);
    } finally {
      for (const box of boxes()) box.disabled = false;
      writing = false;
      sheet.dataset.state = 'written';
    }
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
