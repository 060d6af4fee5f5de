// The page's own Open sheet: the places tree beside the listing of one folder, the computers
// on the network and their shares included.
'use strict';

const opener = (function () {
  const $ = (id) => document.getElementById(id);
  const sheet = $('open-sheet');
  const NETWORK = '\\\\';  // the whole network; "\\computer" is one computer

  let places = null;        // the newest tree answer, and which command gave it
  let placesFrom = '';
  let placesFailure = '';
  let listing = null;
  let turn = 0;
  let toListing = false;    // the sheet was just opened: the keyboard goes to the listing

  // A computer or the whole network goes to the network's listing; every folder, a share's too,
  // to the folder listing.
  const onNetwork = (path) => path.startsWith(NETWORK) && !path.slice(2).replace(/\\+$/, '').includes('\\');

  function drawTree(groups) {
    const had = document.activeElement && document.activeElement.closest('#open-tree') && document.activeElement.dataset.path;
    $('open-tree').replaceChildren(...groups.map((g) => {
      const section = element('section', 'tree-group');
      section.append(element('h3', '', g.group));
      const list = element('ul');
      for (const place of g.items) {
        const item = element('li');
        const button = element('button', 'entry place', place.label);
        button.title = place.path;
        button.dataset.path = place.path;
        button.addEventListener('click', () => go(place.path));
        item.append(button);
        list.append(item);
      }
      section.append(list);
      return section;
    }));
    // The keyboard stays on the place it was on when the fuller answer comes.
    if (had) {
      const same = [...$('open-tree').querySelectorAll('.place')].find((b) => b.dataset.path === had);
      if (same) same.focus();
    }
  }

  function showPlaces() {
    if (places) {
      drawTree(places);
      sheet.dataset.tree = placesFrom === 'tree_roots' ? 'roots' : 'quick';
    }
    setStatus('open-tree-status', placesFailure, placesFailure !== '');
  }

  // The quick answer stands only until the full one has come.
  async function askPlaces(command) {
    try {
      const groups = await vorn.invoke(command);
      if (command === 'tree_roots' || placesFrom !== 'tree_roots') {
        places = groups;
        placesFrom = command;
        placesFailure = '';
      }
    } catch (e) {
      placesFailure = 'Vorn could not list the places: ' + failText(e);
    }
    if (sheet.open) showPlaces();
  }

  let loading = null;
  function loadTree() {
    loading = loading || (async () => {
      if (placesFrom === '') await askPlaces('tree_quick');
      if (placesFrom !== 'tree_roots') await askPlaces('tree_roots');
    })().finally(() => { loading = null; });
    return loading;
  }


  function drawListing() {
    const list = $('open-entries');
    // A folder entered from the keyboard puts the keyboard on the new folder's first entry.
    const focused = toListing || !sheet.contains(document.activeElement) || list.contains(document.activeElement)
      || document.activeElement === $('open-up');
    toListing = false;
    $('open-path').textContent = listing.path;
    $('open-up').disabled = !listing.parent;
    list.replaceChildren(...listing.entries.map((entry) => {
      const item = element('li');
      const button = element('button', 'entry ' + (entry.dir ? 'dir' : 'file'));
      button.dataset.path = entry.path;
      button.append(element('span', 'entry-name', entry.name + (entry.dir ? '/' : '')));
      if (!entry.dir) button.append(element('span', 'note', sizeText(entry.size)));
      button.addEventListener('click', () => (entry.dir ? go(entry.path) : choose(entry.path)));
      item.append(button);
      return item;
    }));
    if (focused && sheet.open) (list.querySelector('button') || $('open-up')).focus();
    if (listing.error) setStatus('open-status', listing.error, true);
    else setStatus('open-status', listing.entries.length ? '' : 'This folder is empty.');
  }

  async function go(path) {
    const mine = ++turn;
    setStatus('open-status', onNetwork(path || '') ? 'Looking for computers\u2026' : '');
    sheet.dataset.listing = 'busy';
    let answer;
    try {
      answer = onNetwork(path || '') ? await vorn.invoke('network_list', { path })
        : await vorn.invoke('list_dir', { path });
    } catch (e) {
      if (mine === turn) setStatus('open-status', 'Vorn could not list that folder: ' + failText(e), true);
      sheet.dataset.listing = 'failed';
      return;
    }
    if (mine !== turn) return;
    listing = answer;
    drawListing();
    sheet.dataset.listing = listing.path;
  }

  async function choose(path) {
    closeSheet(sheet);
    await showFile(path, 'choose_file');
  }

  function show() {
    openSheet(sheet);
    toListing = true;
    setStatus('open-status', '');
    showPlaces();
    if (placesFrom !== 'tree_roots') loadTree();
    const folder = shown.path ? shown.path.slice(0, shown.path.lastIndexOf('/')) || '/' : null;
    go(listing ? listing.path : folder);
  }

  $('open-up').addEventListener('click', () => {
    if (listing && listing.parent) go(listing.parent);
  });
  $('open-cancel').addEventListener('click', () => closeSheet(sheet));
  $('open-system').addEventListener('click', () => {
    closeSheet(sheet);
    openWithSystemDialog();
  });

  return { show };
})();
