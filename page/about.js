// The About sheet: the version, the H.264 option with Cisco's notice, and the updates panel.
'use strict';

const aboutSheet = (function () {
  const $ = (id) => document.getElementById(id);
  const sheet = $('about-sheet');
  const CHOICES = { auto: 'Install updates by themselves', tell: 'Tell me when an update is available',
    off: 'Do not look for updates' };

  // ---- H.264 ----------------------------------------------------------------------------------

  function showH264(state) {
    $('about-h264').hidden = !state.supported;
    $('about-h264-switch').checked = state.enabled;
    $('about-h264-notice').textContent = state.notice;
    sheet.dataset.h264 = state.enabled ? (state.installed ? 'on' : 'on, not installed') : 'off';
  }

  async function readH264() {
    try {
      showH264(await vorn.invoke('openh264_state'));
    } catch (e) {
      $('about-h264').hidden = false;
      setStatus('about-h264-status', 'Vorn could not tell whether H.264 films are on: ' + failText(e), true);
    }
  }

  async function switchH264() {
    const box = $('about-h264-switch');
    const on = box.checked;
    box.disabled = true;
    $('about-h264-progress').hidden = !on;
    setStatus('about-h264-status', on ? 'Downloading OpenH264 from Cisco\u2026' : '');
    sheet.dataset.h264 = 'switching';
    try {
      showH264(await vorn.invoke('openh264_set', { on }));
      setStatus('about-h264-status', '');
    } catch (e) {
      box.checked = !on;
      sheet.dataset.h264 = 'failed';
      setStatus('about-h264-status', failText(e), true);
    } finally {
      box.disabled = false;
      $('about-h264-progress').hidden = true;
    }
  }

  // ---- updates --------------------------------------------------------------------------------

  function showUpdates(view) {
    $('about-updates').hidden = !view.offered;
    if (!view.offered) return;
    const box = $('about-updates-choices');
    // A choice made with the arrow keys keeps the keyboard on the choices.
    const focused = box.contains(document.activeElement);
    box.replaceChildren(...view.choices.map((choice) => {
      const label = element('label', 'choice');
      const radio = element('input');
      radio.type = 'radio';
      radio.name = 'about-update-choice';
      radio.value = choice;
      radio.id = 'about-update-' + choice;
      radio.checked = choice === view.choice;
      radio.addEventListener('change', () => choose(choice));
      label.append(radio, ' ' + (CHOICES[choice] || choice));
      return label;
    }));
    if (focused) (box.querySelector('input:checked') || box.querySelector('input')).focus();
    $('about-updates-line').textContent = view.line;
    $('about-update-now').hidden = view.action !== 'update';
  }

  async function readUpdates() {
    try {
      showUpdates(await vorn.invoke('updates_state'));
    } catch (e) {
      $('about-updates').hidden = false;
      setStatus('about-updates-status', 'Vorn could not read its update state: ' + failText(e), true);
    }
  }

  async function choose(choice) {
    setStatus('about-updates-status', choice === 'off' ? '' : 'Looking for updates\u2026');
    try {
      showUpdates(await vorn.invoke('updates_choose', { choice }));
      setStatus('about-updates-status', '');
    } catch (e) {
      setStatus('about-updates-status', 'The choice was not kept: ' + failText(e), true);
    }
  }

  async function updateNow() {
    const button = $('about-update-now');
    button.disabled = true;
    setStatus('about-updates-status', '');
    $('about-updates-line').textContent = 'Updating\u2026';
    try {
      showUpdates(await vorn.invoke('updates_install'));
    } catch (e) {
      // The failure stands in the panel's line, without the action, until the state is read again.
      $('about-updates-line').textContent = failText(e);
      $('about-updates-line').classList.add('error');
      button.hidden = true;
    } finally {
      button.disabled = false;
    }
  }

  async function show() {
    openSheet(sheet);
    $('about-updates-line').classList.remove('error');
    setStatus('about-h264-status', '');
    setStatus('about-updates-status', '');
    try {
      $('about-version').textContent = 'Version ' + await vorn.invoke('vorn_version');
    } catch (e) {
      setStatus('about-version', 'Vorn could not tell its version: ' + failText(e), true);
    }
    await Promise.all([readH264(), readUpdates()]);
    sheet.dataset.ready = '1';
  }

  $('about-h264-switch').addEventListener('change', switchH264);
  $('about-update-now').addEventListener('click', updateNow);
  $('about-close').addEventListener('click', () => closeSheet(sheet));
  document.getElementById('about-button').addEventListener('click', show);

  return { show };
})();
