// Test harness for the launcher page: unpacks the page files with the C++
// unpacker, opens them in headless Chromium and stands in for the native side
// with a scripted bridge.
//
// The bridge defines the bound names on `window` before the page's script runs.
// Each records its call and answers on a later task, as the real host does:
// `getState` with a JSON copy of the current snapshot, the others with null.
// A test can make a name reject (with an Error or a plain string), hold its
// answer until released, patch the snapshot when called, or leave the name out.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { after, afterEach, before } from 'node:test';
import { chromium } from 'playwright-core';

export const BOUND_NAMES = [
  'getState', 'appendUILog', 'refreshManifest', 'refreshSession', 'chooseClientDir', 'runMainAction',
  'checkClient', 'repairClient', 'downloadFullClient', 'cancelOperation', 'play', 'loginSSO', 'logoutSSO',
  'restartLauncher', 'openLink', 'minimizeWindow', 'closeWindow', 'dragWindow',
];

export const WIDE = { width: 1180, height: 820 };
export const NARROW = { width: 880, height: 820 };

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// The state right after a start without network: offline manifest, no client
// folder, nobody signed in.
export function offlineSnapshot(overrides = {}) {
  return {
    installDir: '',
    channel: 'zbt',
    build: 'offline manifest / offline',
    news: 'offline\nManifest пока недоступен',
    newsSlides: [{
      date: 'offline',
      title: 'Manifest пока недоступен',
      body: 'Можно выбрать папку клиента и запускать игру. Проверка, repair и скачивание клиента ' +
        'включатся после загрузки remote manifest.',
    }],
    log: [
      'Launcher v0.3.13',
      'Config: /home/player/.config/MorvikLauncher/settings.json',
      'Client directory: ',
      'Loading remote manifest...',
      'Manifest error: GET "https://morvik.example/launcher/manifest/v1.json": Could not resolve host: morvik.example',
      'Offline mode remains active. You can still choose client folder and start the game.',
    ],
    progress: '',
    progressActive: false,
    progressPercent: 0,
    operationActive: false,
    operationName: '',
    operationCanceling: false,
    mainAction: 'download',
    mainActionLabel: 'Скачать клиент',
    clientStatus: 'Папка клиента не выбрана. Укажите папку или скачайте клиент.',
    hasClientFiles: false,
    hasClientMarker: false,
    clientMarkerValid: false,
    authenticated: false,
    authEmail: '',
    authStatus: 'Вход не выполнен',
    updateReady: false,
    updateVersion: '',
    updateText: '',
    launcherVersion: '0.3.13',
    clientVersion: 'offline',
    ...overrides,
  };
}

export function slides(count, make = (i) => ({ date: `2025-03-${String((i % 28) + 1).padStart(2, '0')}`,
  title: `Новость ${i + 1}`, body: `Текст новости ${i + 1}.` })) {
  return Array.from({ length: count }, (_, i) => make(i));
}

// A client download half-way through, signed in, with a remote manifest.
export function runningSnapshot(overrides = {}) {
  return offlineSnapshot({
    installDir: '/home/player/Games/Quarrow',
    build: 'kz9-2025.03 / 1.4.2',
    clientVersion: '1.4.2',
    newsSlides: [
      { date: '2025-03-14', title: 'Открытие сезона «Северные крепости»',
        body: 'Сегодня в 19:00 по Москве открываются осады трёх северных крепостей.\n' +
          'Гильдиям, подавшим заявки, придут письма с расписанием.' },
      { date: '2025-03-12', title: 'Технические работы', body: 'Сервер будет недоступен с 06:00 до 08:00.' },
      { date: '2025-03-09', title: 'Обновление 1.4.2', body: 'Исправлены ошибки в квестах гильдий.' },
    ],
    log: [
      'Launcher v0.3.13',
      'Config: /home/player/.config/MorvikLauncher/settings.json',
      'Client directory: /home/player/Games/Quarrow',
      'Loading remote manifest...',
      'Manifest loaded: project=morvik-kz9 client=1.4.2 build=kz9-2025.03',
      'Session OK: player@example.org',
      'Downloading client archive quarrow-1.4.2.zip (3.1 GiB)',
    ],
    progress: 'Downloading client 1/1 quarrow-1.4.2.zip 1.3 GiB / 3.1 GiB (42.5%)',
    progressActive: true,
    progressPercent: 42.5,
    operationActive: true,
    operationName: 'Скачивание клиента',
    mainAction: 'download',
    mainActionLabel: 'Скачать клиент',
    clientStatus: 'Папка пуста или еще не создана. Можно скачать полный клиент.',
    authenticated: true,
    authEmail: 'player@example.org',
    authStatus: 'Вход выполнен',
    ...overrides,
  });
}

// In-page bridge; runs before the page's own script.
function installBridge({ names, snapshot }) {
  const bridge = { snapshot, calls: [], modes: {}, held: {}, inflight: 0 };
  Object.defineProperty(window, '__bridge', { value: bridge });
  for (const name of names) {
    window[name] = function (...args) {
      bridge.calls.push({ name, args });
      bridge.inflight++;
      return new Promise((resolve, reject) => {
        const done = (fn) => (value) => {
          bridge.inflight--;
          fn(value);
        };
        const ok = done(resolve);
        const fail = done(reject);
        const mode = bridge.modes[name] || {};
        if (mode.hold) {
          (bridge.held[name] ||= []).push({ ok, fail });
          return;
        }
        setTimeout(() => {
          if ('reject' in mode) {
            fail(mode.asText ? mode.reject : new Error(mode.reject));
            return;
          }
          if (mode.patch) Object.assign(bridge.snapshot, mode.patch);
          if (name === 'getState') {
            ok('value' in mode ? mode.value : JSON.parse(JSON.stringify(bridge.snapshot)));
            return;
          }
          ok(null);
        }, 0);
      });
    };
  }
}

// One browser with a freshly unpacked page for a test file.
export class Session {
  static async start() {
    const tool = process.env.UI_UNPACK_TOOL;
    if (!tool) throw new Error('UI_UNPACK_TOOL must name the page unpacker (ui_unpack_page)');
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'morvik-page-'));
    // A folder name with a blank, Cyrillic letters, "#" and "%": the URL must still work.
    const root = path.join(tmp, 'Игрок Один #1 100%', 'MorvikLauncher', 'ui', '0.3.13');
    const url = execFileSync(tool, [root], { encoding: 'utf8' }).trim();
    const profile = path.join(tmp, 'profile');
    fs.mkdirSync(profile);
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_ARGS,
      viewport: WIDE,
    });
    return new Session(tmp, root, url, context);
  }

  constructor(tmp, root, url, context) {
    this.tmp = tmp;
    this.root = root;
    this.url = url;
    this.context = context;
  }

  // Opens the page with the bridge; waits until the page has drawn its first
  // snapshot (unless getState is missing).
  async open({ snapshot = offlineSnapshot(), missing = [], viewport = WIDE, modes = {} } = {}) {
    const page = await this.context.newPage();
    await page.setViewportSize(viewport);
    const launcher = new LauncherPage(page);
    await page.addInitScript(installBridge, { names: BOUND_NAMES.filter((n) => !missing.includes(n)), snapshot });
    if (Object.keys(modes).length > 0) {
      await page.addInitScript((m) => Object.assign(window.__bridge.modes, m), modes);
    }
    await page.goto(this.url);
    if (!missing.includes('getState')) await launcher.settle();
    return launcher;
  }

  async close() {
    await this.context.close();
    fs.rmSync(this.tmp, { recursive: true, force: true });
  }
}

export class LauncherPage {
  constructor(page) {
    this.page = page;
    this.errors = [];
    page.on('pageerror', (err) => this.errors.push(`pageerror: ${err.message}`));
    page.on('console', (msg) => {
      if (msg.type() === 'error' || msg.type() === 'warning') this.errors.push(`console: ${msg.text()}`);
    });
    page.on('dialog', (dialog) => {
      this.errors.push(`dialog: ${dialog.message()}`);
      dialog.dismiss();
    });
  }

  // Waits until no bridge call is pending and the page has drawn.
  async settle() {
    await this.page.waitForFunction(() => window.__bridge.inflight === 0 && window.__bridge.calls.length > 0);
    await this.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  }

  // Replaces the snapshot and runs the page's refresh hook as the native side would.
  async show(snapshot) {
    await this.page.evaluate((s) => { window.__bridge.snapshot = s; }, snapshot);
    await this.page.evaluate(() => window.morvikRefresh());
  }

  async refresh() {
    await this.page.evaluate(() => window.morvikRefresh());
  }

  async setMode(name, mode) {
    await this.page.evaluate(([n, m]) => {
      if (m === null) delete window.__bridge.modes[n];
      else window.__bridge.modes[n] = m;
    }, [name, mode]);
  }

  async calls() {
    return this.page.evaluate(() => window.__bridge.calls.map((c) => [c.name, ...c.args]));
  }

  async clearCalls() {
    await this.page.evaluate(() => { window.__bridge.calls.length = 0; });
  }

  async waitForCall(name) {
    await this.page.waitForFunction((n) => window.__bridge.calls.some((c) => c.name === n), name);
  }

  // Answers the oldest held call of `name`: with null, or by rejecting with `error`.
  async release(name, { error, patch } = {}) {
    await this.page.evaluate(([n, e, p]) => {
      delete window.__bridge.modes[n];
      if (p) Object.assign(window.__bridge.snapshot, p);
      const held = window.__bridge.held[n].shift();
      if (e) held.fail(new Error(e));
      else held.ok(null);
    }, [name, error ?? null, patch ?? null]);
  }

  async text(selector) {
    return this.page.locator(selector).textContent();
  }

  // id (or data-link key) of every button in the document, with its disabled flag.
  async buttonStates() {
    return this.page.evaluate(() => Object.fromEntries(
      Array.from(document.querySelectorAll('button'))
        .filter((b) => !b.classList.contains('news-page'))
        .map((b) => [b.id || `link:${b.dataset.link}`, b.disabled])));
  }

  async box(selector) {
    return this.page.locator(selector).boundingBox();
  }

  async style(selector, property) {
    return this.page.locator(selector).evaluate((el, p) => getComputedStyle(el)[p], property);
  }

  // Colours and opacity change through short transitions: waits until the
  // computed value settles on `expected`, and fails with the value it saw.
  async expectStyle(selector, property, expected, message = selector) {
    try {
      await this.page.waitForFunction(([s, p, e]) => getComputedStyle(document.querySelector(s))[p] === e,
        [selector, property, expected], { timeout: 2000 });
    } catch {
      const actual = await this.style(selector, property);
      throw new Error(`${message}: ${property} is ${actual}, expected ${expected}`);
    }
  }
}

// Registers the hooks every page test file needs: one browser for the file, and
// after each test a check that the pages it opened reported no errors. Returns
// `open(options)`, which opens a launcher page, and `session()`, the browser.
export function useLauncherPages() {
  let session;
  let opened = [];
  before(async () => {
    session = await Session.start();
  });
  after(async () => {
    await session?.close();
  });
  afterEach(async () => {
    for (const launcher of opened) {
      assert.deepEqual(launcher.errors, [], 'the page reported errors');
      await launcher.page.close();
    }
    opened = [];
  });
  return {
    open: async (options) => {
      const launcher = await session.open(options);
      opened.push(launcher);
      return launcher;
    },
    session: () => session,
  };
}
