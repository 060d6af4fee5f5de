// The print sheet: a printer or a PDF file, the paper and its orientation, the pages, the
// printer's own options, and a picture of the first page as it will come out.
'use strict';

const printSheet = (function () {
  const $ = (id) => document.getElementById(id);
  const sheet = $('print-sheet');
  const PDF = '';  // the destination value of "Save as PDF"
  // Papers offered for a PDF file, and for a printer whose papers are not known.
  const PAPERS = [
    { id: 'ISOA4', w: 210000, h: 297000 },
    { id: 'ISOA5', w: 148000, h: 210000 },
    { id: 'ISOA3', w: 297000, h: 420000 },
    { id: 'NorthAmericaLetter', w: 215900, h: 279400 },
    { id: 'NorthAmericaLegal', w: 215900, h: 355600 },
  ];
  const PAPER_NAMES = { ISOA3: 'A3', ISOA4: 'A4', ISOA5: 'A5', ISOA6: 'A6', NorthAmericaLetter: 'Letter',
    NorthAmericaLegal: 'Legal', NorthAmericaTabloid: 'Tabloid', NorthAmericaExecutive: 'Executive' };
  const SIDES = [['OneSided', 'simplex', 'One side'], ['TwoSidedLongEdge', 'longEdge', 'Both sides, flip on the long edge'],
    ['TwoSidedShortEdge', 'shortEdge', 'Both sides, flip on the short edge']];
  // The largest page number the host takes.
  const LAST_PAGE_NUMBER = 2147483647;
  const PAGES_FORM_TEXT = 'Write pages like 1-3, 5.';
  const PAGES_FROM_ONE_TEXT = 'Pages count from 1.';

  let list = null;           // the answer of `printers`
  const details = new Map(); // printer name -> its `printer_details` answer, or null
  const failures = new Map(); // printer name -> why its details could not be asked
  let previewTurn = 0;       // only the newest preview is drawn
  let previewTimer = 0;
  let busy = false;
  let listFailure = '';      // why the printers could not be listed

  const destination = () => {
    const checked = sheet.querySelector('input[name="print-printer"]:checked');
    return checked ? checked.value : PDF;
  };
  const landscape = () => $('print-landscape').checked;
  const pages = () => $('print-pages').value.trim();

  function paperLabel(p) {
    const mm = (v) => String(Math.round(v / 100) / 10);
    return (PAPER_NAMES[p.id] || p.id) + ' (' + mm(p.w) + ' \u00d7 ' + mm(p.h) + ' mm)';
  }

  function chosenPaper() {
    const select = $('print-paper');
    const option = select.options[select.selectedIndex];
    return option ? JSON.parse(option.value) : undefined;
  }

  function fillSelect(select, items, selected) {
    select.replaceChildren(...items.map(([value, text]) => {
      const option = element('option', '', text);
      option.value = value;
      option.selected = value === selected;
      return option;
    }));
  }

  function showPapers(papers, preferred) {
    const current = chosenPaper();
    const keep = current && papers.find((p) => p.id === current.id);
    const pick = keep || papers.find((p) => p.id === preferred) || papers.find((p) => p.id === list.fallbackPaper) || papers[0];
    fillSelect($('print-paper'), papers.map((p) => [JSON.stringify({ id: p.id, w: p.w, h: p.h }), paperLabel(p)]),
      pick && JSON.stringify({ id: pick.id, w: pick.w, h: pick.h }));
  }

  // The chosen destination's own options: a printer's from its details, a PDF's from the list.
  async function showDestination() {
    const name = destination();
    setStatus('print-printer-status', listFailure, listFailure !== '');
    $('print-run').textContent = name === PDF ? 'Save' : 'Print';
    $('print-printer-only').hidden = name === PDF;
    $('print-preferences').hidden = name === PDF;
    if (name === PDF) {
      if (list.printers.length === 0 && !listFailure)
        setStatus('print-printer-status', 'No printers were found: Vorn can save a PDF.');
      showPapers(PAPERS, list.fallbackPaper);
      return;
    }
    if (!details.has(name)) {
      setStatus('print-printer-status', 'Reading the printer\u2019s settings\u2026');
      let answer = null;
      try {
        answer = await vorn.invoke('printer_details', { name });
      } catch (e) {
        failures.set(name, ': ' + failText(e));
      }
      details.set(name, answer);
      if (destination() !== name) return;
    }
    const d = details.get(name);
    if (d) setStatus('print-printer-status', listFailure, listFailure !== '');
    else setStatus('print-printer-status', 'Vorn could not read this printer\u2019s settings' + (failures.get(name) || '.'), true);
    showPapers(d && d.papers.length ? d.papers : PAPERS, d ? d.defPaper : '');
    const sides = SIDES.filter(([cap]) => d && d.duplex.includes(cap));
    fillSelect($('print-sides'), sides.map(([, value, text]) => [value, text]), 'simplex');
    $('print-sides-row').hidden = sides.length === 0;
    const colours = [['Color', 'colour', 'Colour'], ['Monochrome', 'grey', 'Black and white']]
      .filter(([cap]) => d && d.colour.includes(cap));
    fillSelect($('print-colour'), colours.map(([, value, text]) => [value, text]), colours.length ? colours[0][1] : '');
    $('print-colour-row').hidden = colours.length === 0;
    $('print-collate-row').hidden = !(d && d.collate);
    const copies = $('print-copies');
    copies.max = String(d ? d.maxCopies : 1);
    if (Number(copies.value) > Number(copies.max)) copies.value = copies.max;
  }

  function showPrinters() {
    const box = $('print-printer-list');
    const names = list.printers.map((p) => [p.name, p.display + (p.isDefault ? ' (default)' : '')]);
    names.push([PDF, 'Save as PDF']);
    const pick = names[0][0];
    box.replaceChildren(...names.map(([value, text], i) => {
      const label = element('label', 'choice');
      const radio = element('input');
      radio.type = 'radio';
      radio.name = 'print-printer';
      radio.value = value;
      radio.id = 'print-printer-' + i;
      radio.checked = value === pick;
      radio.addEventListener('change', () => showDestination().then(schedulePreview));
      label.append(radio, ' ' + text);
      return label;
    }));
  }

  // The page's wanted options: what the sheet shows, in the host's words.
  function wanted(forPreview) {
    const options = { paper: chosenPaper(), landscape: landscape(), pageRanges: pages() };
    const name = destination();
    if (forPreview || name === PDF) return options;
    options.deviceName = name;
    options.copies = Math.max(1, Math.floor(Number($('print-copies').value) || 1));
    if (!$('print-sides-row').hidden) options.sides = $('print-sides').value;
    options.colour = !$('print-colour-row').hidden && $('print-colour').value === 'colour';
    options.collate = !$('print-collate-row').hidden && $('print-collate').checked;
    return options;
  }

  // ---- the pages asked for, judged by the host's own rule ----

  function pageNumber(text) {
    if (!/^[0-9]+$/.test(text)) return null;
    const n = Number(text);
    return n >= 1 && n <= LAST_PAGE_NUMBER ? n : null;
  }

  function notAPage(text) {
    if (/^0+$/.test(text)) return PAGES_FROM_ONE_TEXT;
    return /^[0-9]+$/.test(text) ? 'There is no page ' + text.replace(/^0+/, '') + '.' : PAGES_FORM_TEXT;
  }

  // The ranges of a pages text as the host reads them, or what is wrong with it. Spaces, tabs
  // and line ends count for nothing wherever they stand; the rest is items parted by commas, each
  // a page, or a first and a last page joined by a dash with either one left out (-3 is 1-3, and
  // 3- runs to the end) and the last never before the first.
  function readPages(text) {
    const compact = text.replace(/[ \t\n\r]/g, '');
    const ranges = [];
    if (!compact) return { ranges };
    for (const item of compact.split(',')) {
      const dash = item.indexOf('-');
      const from = dash < 0 ? item : item.slice(0, dash), to = dash < 0 ? item : item.slice(dash + 1);
      if (!from && !to) return { wrong: PAGES_FORM_TEXT };
      const first = from ? pageNumber(from) : 1;
      if (first === null) return { wrong: notAPage(from) };
      const last = to ? pageNumber(to) : null;
      if (to && last === null) return { wrong: notAPage(to) };
      if (last !== null && last < first)
        return { wrong: first + '-' + last + ' runs backwards: write ' + last + '-' + first + '.' };
      ranges.push({ first, last });
    }
    return { ranges };
  }

  // The document's page count on each paper and orientation, from a preview of every page: a
  // range is judged against it as the host judges it. It holds until another file is shown.
  const counts = new Map();
  new MutationObserver(() => counts.clear()).observe(view, { childList: true });
  const countKey = (options) => JSON.stringify({ ...options, pageRanges: '' });

  function pageCount() {
    const options = { ...wanted(true), pageRanges: '' };
    const key = countKey(options);
    if (!counts.has(key)) {
      const counting = (async () => {
        const bytes = await vorn.invoke('print_preview', { options });
        if (!bytes) return null;
        const doc = await (await pdfjs()).getDocument({ data: new Uint8Array(bytes), isEvalSupported: false }).promise;
        try {
          return doc.numPages;
        } finally {
          doc.destroy();
        }
      })().catch(() => null);
      counts.set(key, counting);
      // A count that could not be had is asked again next time; the host judges meanwhile.
      counting.then((count) => { if (count === null && counts.get(key) === counting) counts.delete(key); });
    }
    return counts.get(key);
  }

  // Whether the pages asked for will be taken, saying what is wrong when not: before the
  // preview, and before anything is printed or a dialog opens.
  async function pagesOk() {
    const text = pages();
    const say = (wrong) => {
      if (pages() === text) setStatus('print-pages-status', wrong, wrong !== '');
      return wrong === '';
    };
    const read = readPages(text);
    if (read.wrong) return say(read.wrong);
    if (!read.ranges.some((r) => r.first > 1)) return say('');
    if (!counts.has(countKey(wanted(true)))) setStatus('print-pages-status', 'Counting the pages\u2026');
    const count = await pageCount();
    const past = count === null ? undefined : read.ranges.find((r) => r.first > count);
    return say(past ? 'There is no page ' + past.first + ': the last is page ' + count + '.' : '');
  }

  // pdf.js, loaded the first time a preview is drawn.
  let pdfLibrary = null;
  function pdfjs() {
    if (!pdfLibrary) {
      pdfLibrary = new Promise((resolve, reject) => {
        const script = element('script');
        script.src = 'pdf/pdf.js';
        script.onload = () => {
          window.pdfjsLib.GlobalWorkerOptions.workerSrc = 'pdf/pdf.worker.js';
          resolve(window.pdfjsLib);
        };
        script.onerror = () => {
          pdfLibrary = null;
          reject(new Error('The PDF reader of this page did not load.'));
        };
        document.head.append(script);
      });
    }
    return pdfLibrary;
  }

  async function drawPreview() {
    const turn = ++previewTurn;
    const canvas = $('print-preview');
    setStatus('print-preview-status', 'Preparing the preview\u2026');
    sheet.dataset.preview = 'busy';
    const ok = await pagesOk();
    if (turn !== previewTurn) return;
    if (!ok) {
      canvas.width = canvas.height = 1;
      setStatus('print-preview-status', '');
      sheet.dataset.preview = 'refused';
      return;
    }
    try {
      const options = wanted(true);
      const bytes = await vorn.invoke('print_preview', { options });
      if (turn !== previewTurn) return;
      if (!bytes) throw new Error('Vorn could not make a preview of these pages.');
      const lib = await pdfjs();
      const doc = await lib.getDocument({ data: new Uint8Array(bytes), isEvalSupported: false }).promise;
      try {
        const page = await doc.getPage(1);
        const base = page.getViewport({ scale: 1 });
        const box = canvas.parentElement.clientWidth || 280;
        const scale = Math.min(box / base.width, 360 / base.height);
        const ratio = window.devicePixelRatio || 1;
        const viewport = page.getViewport({ scale: scale * ratio });
        const drawn = element('canvas');
        drawn.width = Math.round(viewport.width);
        drawn.height = Math.round(viewport.height);
        await page.render({ canvasContext: drawn.getContext('2d'), viewport }).promise;
        if (turn !== previewTurn) return;
        canvas.width = drawn.width;
        canvas.height = drawn.height;
        canvas.style.width = Math.round(viewport.width / ratio) + 'px';
        canvas.style.height = Math.round(viewport.height / ratio) + 'px';
        canvas.getContext('2d').drawImage(drawn, 0, 0);
        const count = doc.numPages;
        if (options.pageRanges === '') counts.set(countKey(options), Promise.resolve(count));
        setStatus('print-preview-status', count === 1 ? '1 page' : count + ' pages');
        sheet.dataset.preview = 'drawn';
      } finally {
        doc.destroy();
      }
    } catch (e) {
      if (turn !== previewTurn) return;
      canvas.width = canvas.height = 1;
      setStatus('print-preview-status', failText(e), true);
      sheet.dataset.preview = 'failed';
    }
  }

  function schedulePreview() {
    sheet.dataset.preview = 'waiting';
    clearTimeout(previewTimer);
    previewTimer = setTimeout(drawPreview, 250);
  }

  async function run() {
    if (busy) return;
    busy = true;
    const button = $('print-run');
    button.disabled = true;
    const toPdf = destination() === PDF;
    setStatus('print-status', '');
    try {
      // Judged again should the pages change while they are counted.
      let judged;
      do {
        judged = pages();
        if (!(await pagesOk())) return;
      } while (judged !== pages());
      setStatus('print-status', toPdf ? 'Saving\u2026' : 'Printing\u2026');
      const outcome = await vorn.invoke('print_run', { options: wanted(false) });
      if (outcome.ok) {
        setStatus('print-status', '');
        closeSheet(sheet);
        saveStatus(outcome.saved ? 'Saved to ' + outcome.saved : 'Sent to the printer');
      } else if (String(outcome.reason).includes('cancel')) {
        setStatus('print-status', '');
      } else {
        setStatus('print-status', (toPdf ? 'The PDF was not saved: ' : 'Not printed: ') + outcome.reason, true);
      }
    } catch (e) {
      setStatus('print-status', (toPdf ? 'The PDF was not saved: ' : 'Not printed: ') + failText(e), true);
    } finally {
      busy = false;
      button.disabled = false;
    }
  }

  async function show() {
    openSheet(sheet);
    setStatus('print-status', '');
    if (!list) {
      setStatus('print-printer-status', 'Looking for printers\u2026');
      try {
        list = await vorn.invoke('printers');
        setStatus('print-printer-status', '');
      } catch (e) {
        list = { printers: [], fallbackPaper: 'ISOA4', native: false };
        listFailure = 'Vorn could not list the printers: ' + failText(e);
      }
      showPrinters();
    }
    await showDestination();
    drawPreview();
  }

  $('print-paper').addEventListener('change', schedulePreview);
  for (const radio of sheet.querySelectorAll('input[name="print-orientation"]')) radio.addEventListener('change', schedulePreview);
  $('print-pages').addEventListener('input', schedulePreview);
  $('print-pages').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') run();
  });
  $('print-run').addEventListener('click', run);
  $('print-cancel').addEventListener('click', () => closeSheet(sheet));
  $('print-preferences').addEventListener('click', async () => {
    setStatus('print-printer-status', '');
    try {
      await vorn.invoke('printer_preferences', { name: destination() });
    } catch (e) {
      setStatus('print-printer-status', 'The printer\u2019s settings did not open: ' + failText(e), true);
    }
  });

  return { show };
})();
