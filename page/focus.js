// Where the keys go. The keys that scroll reach the shown file from the start: the view is the
// one that scrolls, so it holds the keyboard whenever nothing else does. Tab goes round the
// page's controls, or an open sheet's, and never out of the page: past the last control the
// web view hands the keyboard to the window, where nothing takes it, and the page is left
// without the keyboard. An unseen stop at each end sends it round to the other end instead.
'use strict';

(function () {
  const CONTROLS = 'a[href], button, input, select, textarea, audio[controls], video[controls], [tabindex]';

  // The controls Tab stops at within `box`, in order: shown, enabled, and of a group of radio
  // buttons only the chosen one (or, with none chosen, each).
  function stops(box) {
    const chosenGroups = new Set([...box.querySelectorAll('input[type="radio"]:checked')].map((r) => r.name));
    return [...box.querySelectorAll(CONTROLS)].filter((e) => !e.classList.contains('tab-end') && e.tabIndex >= 0 &&
      !e.disabled && e.getClientRects().length > 0 && getComputedStyle(e).visibility === 'visible' &&
      !(e.type === 'radio' && !e.checked && chosenGroups.has(e.name)));
  }

  function goRound(box) {
    // An end reached from within the box sends the keyboard round to the other end; one reached
    // from outside it (a sheet that opens puts the keyboard on its first stop) to its own end.
    const end = (atStart) => {
      const stop = element('span', 'tab-end sr');
      stop.tabIndex = 0;
      stop.setAttribute('aria-hidden', 'true');
      stop.addEventListener('focus', (e) => {
        const all = stops(box);
        const fromOutside = e.relatedTarget instanceof Node && !box.contains(e.relatedTarget);
        const next = atStart !== fromOutside ? all[all.length - 1] : all[0];
        if (next) next.focus();
        else stop.blur();
      });
      return stop;
    };
    box.prepend(end(true));
    box.append(end(false));
  }

  goRound(document.body);
  for (const sheet of document.querySelectorAll('dialog')) goRound(sheet);

  // The view takes the keyboard when a new file is shown, and whenever the keyboard was left on
  // nothing (its control went with the file shown before); a sheet that is open keeps it.
  let lastShown = null;
  function toView() {
    const fresh = shown.path !== lastShown;
    lastShown = shown.path;
    const lost = !document.activeElement || document.activeElement === document.body;
    if ((fresh || lost) && !document.querySelector('dialog[open]')) view.focus({ preventScroll: true });
  }
  new MutationObserver(toView).observe(view, { childList: true });
  toView();
})();
