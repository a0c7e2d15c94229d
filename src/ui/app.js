// The launcher page script.
//
// The page holds no data of its own: it draws the snapshot that the native
// `getState` returns and turns clicks into calls of the native functions that
// the launcher binds on `window` by name. Whenever the native state changes, the
// launcher evaluates `window.morvikRefresh()`; the page then asks for a fresh
// snapshot and redraws everything from it. The only thing kept across redraws is
// the news slide the player picked.
//
// Everything in a snapshot comes from outside (the manifest, the account
// service, log lines with server answers in them), so it is only ever set as
// text, never parsed as markup.
(function () {
  'use strict';

  const NOT_SIGNED_IN = 'Вход не выполнен';
  const DEFAULT_MAIN_LABEL = 'Скачать клиент';
  const OPERATION_RUNNING = 'Операция идет';
  const DEFAULT_UPDATE_TEXT = 'Новый лаунчер скачан и готов к запуску. Требуется перезапуск.';
  const EMPTY_FEED = { title: 'Новостей пока нет', body: 'Лента сервера пока пустая.' };

  // A press inside any of these never starts a window drag.
  const NO_DRAG = 'button, a, input, textarea, select, #log, .news-board, .action-card, .update-modal';

  const state = {
    authenticated: false,
    busy: false, // a wrapped native call is pending (see `pending`)
    newsIndex: 0,
    operationActive: false,
    operationCanceling: false,
  };
  let pending = 0; // wrapped calls not yet settled; the window buttons can overlap another call
  let slideCount = 0; // slides drawn by the last refresh
  let shownSlide = null; // what the news body shows, to keep its scroll position

  const byId = (id) => document.getElementById(id);
  const el = {
    body: document.body,
    launcher: document.querySelector('.launcher'),
    chooseDir: byId('choose-dir'),
    repair: byId('repair'),
    manifest: byId('manifest'),
    login: byId('login'),
    logout: byId('logout'),
    authLogin: byId('auth-login'),
    authStatus: byId('auth-status'),
    minimize: byId('minimize-window'),
    close: byId('close-window'),
    newsTitle: byId('news-title'),
    newsDate: byId('news-date'),
    news: byId('news'),
    newsPrev: byId('news-prev'),
    newsNext: byId('news-next'),
    newsPages: byId('news-pages'),
    clientStatus: byId('client-status'),
    mainAction: byId('main-action'),
    progressWrap: byId('progress-wrap'),
    progress: byId('progress'),
    percent: byId('progress-percent'),
    cancel: byId('cancel-operation'),
    fill: byId('progress-fill'),
    log: byId('log'),
    updateModal: byId('update-modal'),
    updateText: byId('update-text'),
    restart: byId('restart-launcher'),
  };

  // Taken once: the page-number buttons made later are not governed by the
  // button state and stay enabled.
  const buttons = Array.from(document.querySelectorAll('button'));

  // ---- bridge ---------------------------------------------------------------

  // Calls the native function `name`. Always returns a promise; a name the
  // launcher did not bind fails like any other call.
  function call(name, ...args) {
    const fn = window[name];
    if (typeof fn !== 'function') {
      return Promise.reject(new Error(`Bridge method is missing: ${name}`));
    }
    try {
      return Promise.resolve(fn.apply(window, args));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  function messageOf(err) {
    if (err && typeof err.message === 'string' && err.message !== '') return err.message;
    try {
      return String(err);
    } catch (_) {
      return 'unknown error';
    }
  }

  // Puts a failure into the launcher log. If even that fails there is nowhere
  // left to report it.
  function report(err) {
    return call('appendUILog', messageOf(err)).catch(() => {});
  }

  // ---- snapshot helpers -----------------------------------------------------

  function text(value) {
    if (value === undefined || value === null) return '';
    return typeof value === 'string' ? value : String(value);
  }

  function list(value) {
    return Array.isArray(value) ? value : [];
  }

  // ---- buttons --------------------------------------------------------------

  function applyButtons() {
    const blocked = state.busy || state.operationActive;
    for (const button of buttons) {
      if (button.classList.contains('window-button')) {
        button.disabled = false;
      } else if (button === el.cancel) {
        button.disabled = !(state.operationActive && !state.operationCanceling);
      } else if ((button === el.newsPrev || button === el.newsNext) && slideCount <= 1) {
        button.disabled = true;
      } else {
        button.disabled = blocked;
      }
    }
  }

  // Runs one native action with the page marked busy, logs its failure, then
  // redraws from a fresh snapshot.
  async function run(action) {
    pending += 1;
    state.busy = true;
    applyButtons();
    try {
      await action();
    } catch (err) {
      await report(err);
    } finally {
      pending -= 1;
      state.busy = pending > 0;
      applyButtons();
    }
    await refresh();
  }

  // The stop button greys out at once; its label changes when the native side
  // confirms the request in the next snapshot.
  async function stop() {
    if (!state.operationActive || state.operationCanceling) return;
    state.operationCanceling = true;
    applyButtons();
    try {
      await call('cancelOperation');
    } catch (err) {
      await report(err);
    }
    await refresh();
  }

  // ---- drawing --------------------------------------------------------------

  async function refresh() {
    let snapshot;
    try {
      snapshot = await call('getState');
      if (typeof snapshot === 'string') snapshot = JSON.parse(snapshot);
    } catch (_) {
      return; // keep showing the previous state
    }
    if (!snapshot || typeof snapshot !== 'object') return;
    draw(snapshot);
  }

  function draw(s) {
    state.authenticated = s.authenticated === true;
    state.operationActive = s.operationActive === true;
    state.operationCanceling = s.operationCanceling === true;
    const operationName = text(s.operationName) || OPERATION_RUNNING;

    el.authLogin.textContent = state.authenticated ? text(s.authEmail) : NOT_SIGNED_IN;
    el.authLogin.title = text(s.authStatus);
    el.authStatus.textContent =
      `Launcher ${text(s.launcherVersion) || 'offline'} / Client ${text(s.clientVersion) || 'offline'}`;

    el.clientStatus.textContent = text(s.clientStatus);

    const action = text(s.mainAction) || 'download';
    el.mainAction.textContent = state.operationActive
      ? operationName
      : text(s.mainActionLabel) || DEFAULT_MAIN_LABEL;
    el.mainAction.dataset.action = action;
    el.body.dataset.mainAction = action;
    const ready = s.clientMarkerValid === true;
    const hasFiles = s.hasClientFiles === true;
    el.body.dataset.clientReady = String(ready);
    el.body.dataset.clientHasFiles = String(hasFiles);
    el.chooseDir.textContent = ready ? 'Клиент OK' : hasFiles ? 'Клиент ?' : 'Клиент !';

    const updateReady = s.updateReady === true;
    el.updateModal.hidden = !updateReady;
    el.updateText.textContent = text(s.updateText) || DEFAULT_UPDATE_TEXT;
    el.body.dataset.updateReady = String(updateReady);
    // Nothing behind the dialog can be reached, by mouse or keyboard.
    el.launcher.inert = updateReady;

    drawNews(list(s.newsSlides));

    el.log.textContent = list(s.log).map(text).join('\n');

    drawProgress(s, operationName);

    applyButtons();
    el.log.scrollTop = el.log.scrollHeight;
  }

  function drawNews(slides) {
    if (slides.length === 0) slides = [EMPTY_FEED];
    slideCount = slides.length;
    if (state.newsIndex >= slides.length) state.newsIndex = 0;
    if (state.newsIndex < 0) state.newsIndex = slides.length - 1;

    const raw = slides[state.newsIndex];
    const slide = raw && typeof raw === 'object' ? raw : {};
    const title = text(slide.title) || 'Новость';
    const date = text(slide.date);
    const body = text(slide.body);
    el.newsTitle.textContent = title;
    el.newsDate.textContent = date;
    el.news.textContent = body;
    const key = `${state.newsIndex}\u0000${title}\u0000${date}\u0000${body}`;
    if (key !== shownSlide) {
      el.news.scrollTop = 0;
      shownSlide = key;
    }

    const strip = document.createDocumentFragment();
    for (let i = 0; i < slides.length; i++) {
      const page = document.createElement('button');
      page.type = 'button';
      page.className = 'news-page';
      page.textContent = String(i + 1);
      page.dataset.index = String(i);
      if (i === state.newsIndex) {
        page.classList.add('active');
        page.setAttribute('aria-current', 'true');
      }
      strip.appendChild(page);
    }
    el.newsPages.replaceChildren(strip);
    const active = el.newsPages.querySelector('.news-page.active');
    if (active && el.newsPages.scrollWidth > el.newsPages.clientWidth) {
      el.newsPages.scrollLeft = active.offsetLeft - (el.newsPages.clientWidth - active.offsetWidth) / 2;
    }
  }

  function drawProgress(s, operationName) {
    const progressText = text(s.progress);
    const shown = (s.progressActive === true && progressText !== '') || state.operationActive;
    el.progressWrap.hidden = !shown;
    el.progress.textContent = progressText || (state.operationActive ? operationName : '');
    el.cancel.hidden = !state.operationActive;
    el.cancel.textContent = state.operationCanceling ? 'Стоп...' : 'Стоп';

    const percent = s.progressPercent;
    if (shown && typeof percent === 'number' && Number.isFinite(percent) && percent >= 0) {
      const value = Math.min(100, percent);
      el.percent.textContent = `${value.toFixed(1)}%`;
      el.fill.style.width = `${value}%`;
      el.fill.classList.remove('indeterminate');
    } else {
      // An undetermined amount of work: a full bar and no number.
      el.percent.textContent = '';
      el.fill.style.width = '100%';
      el.fill.classList.add('indeterminate');
    }
  }

  // ---- events ---------------------------------------------------------------

  function onClick(element, name) {
    element.addEventListener('click', () => run(() => call(name)));
  }

  onClick(el.chooseDir, 'chooseClientDir');
  onClick(el.manifest, 'refreshManifest');
  onClick(el.repair, 'repairClient');
  onClick(el.mainAction, 'runMainAction');
  onClick(el.logout, 'logoutSSO');
  onClick(el.restart, 'restartLauncher');
  onClick(el.minimize, 'minimizeWindow');
  onClick(el.close, 'closeWindow');
  // Signed in, the button re-checks the session instead of signing in again.
  el.login.addEventListener('click', () =>
    run(() => call(state.authenticated ? 'refreshSession' : 'loginSSO')));
  for (const link of document.querySelectorAll('[data-link]')) {
    link.addEventListener('click', () => run(() => call('openLink', link.dataset.link)));
  }

  el.cancel.addEventListener('click', () => {
    stop();
  });
  el.newsPrev.addEventListener('click', () => {
    state.newsIndex -= 1;
    refresh();
  });
  el.newsNext.addEventListener('click', () => {
    state.newsIndex += 1;
    refresh();
  });
  el.newsPages.addEventListener('click', (event) => {
    const page = event.target instanceof Element ? event.target.closest('.news-page') : null;
    if (!page) return;
    state.newsIndex = Number(page.dataset.index);
    refresh();
  });

  // The frame is the window's title bar: a press on its bare surface moves the
  // window. Controls and the panels that hold text to read or select are exempt.
  el.launcher.addEventListener('mousedown', (event) => {
    if (event.button !== 0) return;
    const target = event.target instanceof Element ? event.target : event.target.parentElement;
    if (target && target.closest(NO_DRAG)) return;
    if (typeof window.dragWindow !== 'function') return;
    event.preventDefault();
    call('dragWindow').catch(() => {});
  });

  // ---- start ----------------------------------------------------------------

  window.morvikRefresh = refresh;
  applyButtons();
  refresh();
})();
