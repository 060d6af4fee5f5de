// The page's health: a heartbeat for the host's watchdog, and the notice of earlier crashes.
'use strict';
(function () {
  const HEARTBEAT_MS = 10000;
  const NOTICE_DELAY_MS = 1200;

  function heartbeat() {
    vorn.invoke('page_alive', { hidden: document.hidden }).catch(() => {});
  }
  heartbeat();
  setInterval(heartbeat, HEARTBEAT_MS);
  document.addEventListener('visibilitychange', heartbeat);

  function showNotice(notice) {
    const box = document.createElement('aside');
    box.className = 'crash-notice';
    box.setAttribute('role', 'alert');
    const title = document.createElement('strong');
    title.className = 'crash-notice-title';
    title.textContent = notice.title;
    const text = document.createElement('p');
    text.className = 'crash-notice-text';
    text.textContent = notice.text;
    const buttons = document.createElement('div');
    buttons.className = 'crash-notice-buttons';
    const failure = document.createElement('p');
    failure.className = 'status error';
    failure.setAttribute('role', 'status');
    if (notice.canShow) {
      const show = document.createElement('button');
      show.className = 'crash-notice-show';
      show.textContent = 'Show the report';
      show.addEventListener('click', () => vorn.invoke('crash_folder').then(() => { failure.textContent = ''; }, (e) => {
        failure.textContent = 'The report could not be shown: ' + String(e && e.message ? e.message : e);
      }));
      buttons.append(show);
    }
    const close = document.createElement('button');
    close.className = 'crash-notice-close';
    close.textContent = 'Close';
    close.addEventListener('click', () => box.remove());
    buttons.append(close);
    box.append(title, text, buttons, failure);
    const titlebar = document.getElementById('titlebar');
    if (titlebar) titlebar.after(box);
    else document.body.prepend(box);
  }

  setTimeout(async () => {
    try {
      const notice = await vorn.invoke('crash_notice');
      if (notice) showNotice(notice);
    } catch (e) {
      // No notice is better than a broken page.
    }
    // Asked and, where there was one, shown: the page has settled (what tests of it wait for).
    document.documentElement.dataset.crashNotice = 'asked';
  }, NOTICE_DELAY_MS);
})();
