// Snapshots the page must survive: missing keys, nulls, wrong types, markup in
// every text, and the largest amounts the native side can send.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { offlineSnapshot, runningSnapshot, slides, WIDE, useLauncherPages } from './harness.mjs';

const { open } = useLauncherPages();

// Everything the page draws, to compare whole states.
async function drawn(launcher) {
  return launcher.page.evaluate(() => {
    const t = (id) => document.getElementById(id).textContent;
    return {
      login: t('auth-login'),
      status: t('auth-status'),
      client: t('client-status'),
      main: t('main-action'),
      chooser: t('choose-dir'),
      newsTitle: t('news-title'),
      newsBody: t('news'),
      log: t('log'),
      progressShown: !document.getElementById('progress-wrap').hidden,
      updateShown: !document.getElementById('update-modal').hidden,
      body: { ...document.body.dataset },
    };
  });
}

const DEFAULTS = {
  login: 'Вход не выполнен',
  status: 'Launcher offline / Client offline',
  client: '',
  main: 'Скачать клиент',
  chooser: 'Клиент !',
  newsTitle: 'Новостей пока нет',
  newsBody: 'Лента сервера пока пустая.',
  log: '',
  progressShown: false,
  updateShown: false,
  body: { mainAction: 'download', clientReady: 'false', clientHasFiles: 'false', updateReady: 'false' },
};

describe('incomplete snapshots', () => {
  test('missing keys, nulls and wrong types draw as the defaults', async () => {
    const allNull = Object.fromEntries(Object.keys(offlineSnapshot()).map((k) => [k, null]));
    const wrongTypes = {
      log: 'not a list', newsSlides: { 0: 'not a list' }, operationActive: 'yes', updateReady: 1,
      clientMarkerValid: 'true', hasClientFiles: {}, authenticated: 'true', progressActive: [],
    };
    const launcher = await open({ snapshot: {} });
    assert.deepEqual(await drawn(launcher), DEFAULTS, 'empty object');
    for (const [name, snap] of [['all null', allNull], ['wrong types', wrongTypes]]) {
      await launcher.show(snap);
      assert.deepEqual(await drawn(launcher), DEFAULTS, name);
    }
  });

  test('odd entries inside the lists', async () => {
    const launcher = await open();
    await launcher.show(offlineSnapshot({
      newsSlides: [null, 7, { title: 42, body: null, date: false }],
      log: [null, 12, 'line', { a: 1 }],
    }));
    const first = await drawn(launcher);
    assert.equal(first.newsTitle, 'Новость');
    assert.equal(first.newsBody, '');
    assert.equal(first.log, '\n12\nline\n[object Object]');
    await launcher.page.click('#news-pages button:nth-child(3)');
    await launcher.settle();
    assert.equal(await launcher.text('#news-title'), '42');
  });

  test('a failed or empty getState leaves the page as it was', async () => {
    const launcher = await open({ snapshot: runningSnapshot() });
    const before = await drawn(launcher);
    for (const mode of [{ reject: 'boom' }, { value: null }, { value: 'not json' }, { value: 5 }]) {
      await launcher.setMode('getState', mode);
      await launcher.clearCalls();
      await launcher.refresh();
      assert.deepEqual(await drawn(launcher), before, JSON.stringify(mode));
      assert.deepEqual(await launcher.calls(), [['getState']], 'nothing was reported');
    }
  });
});

describe('markup in texts', () => {
  const payloads = [
    '<img src=x onerror="window.__pwned=\'img\'">',
    '<script>window.__pwned="script"</script>',
    '"><svg onload="window.__pwned=\'svg\'"></svg>',
    '<iframe srcdoc="<script>parent.__pwned=1</script>"></iframe><b>bold</b>',
  ];

  test('shows as plain characters and runs nothing', async () => {
    const launcher = await open();
    for (const p of payloads) {
      await launcher.show(runningSnapshot({
        authEmail: p, clientStatus: p, mainActionLabel: p, operationName: p, progress: p,
        updateReady: true, updateText: p, mainAction: p,
        newsSlides: [{ date: p, title: p, body: p }, { date: p, title: p, body: p }],
        log: [p, `Manifest error: ${p}`],
      }));
      await launcher.page.waitForTimeout(200);
      const result = await launcher.page.evaluate(() => ({
        pwned: window.__pwned,
        images: document.images.length,
        scripts: document.scripts.length,
        foreign: document.querySelectorAll('svg, iframe, b').length,
        texts: ['auth-login', 'client-status', 'main-action', 'progress', 'update-text', 'news-title', 'news-date', 'news']
          .map((id) => document.getElementById(id).textContent),
        log: document.getElementById('log').textContent,
        mainAction: document.body.dataset.mainAction,
      }));
      assert.equal(result.pwned, undefined, p);
      assert.equal(result.images, 1, 'only the brand mark');
      assert.equal(result.scripts, 1, 'only app.js');
      assert.equal(result.foreign, 0);
      // The main button shows the operation name while it runs.
      assert.deepEqual(result.texts, Array(8).fill(p));
      assert.equal(result.log, `${p}\nManifest error: ${p}`);
      assert.equal(result.mainAction, p);
    }
  });
});

describe('large snapshots', () => {
  test('a full log of long lines and 200 slides: draws, fits, stays usable', async () => {
    const longLine = (i) => `${i}: ` + 'Manifest error: connection reset by peer; '.repeat(50).slice(0, 2000 - `${i}: `.length);
    const log = Array.from({ length: 240 }, (_, i) => longLine(i));
    const many = slides(200, (i) => ({ date: '2025-03-01', title: `Новость ${i + 1} `.repeat(8), body: 'Текст. '.repeat(300) }));
    const launcher = await open({ snapshot: runningSnapshot({ log, newsSlides: many }) });

    const state = await launcher.page.evaluate(() => {
      const logEl = document.getElementById('log');
      const strip = document.getElementById('news-pages');
      return {
        logLength: logEl.textContent.length,
        atEnd: Math.abs(logEl.scrollTop + logEl.clientHeight - logEl.scrollHeight) <= 1,
        pages: strip.children.length,
        stripFits: strip.getBoundingClientRect().right <= document.querySelector('.news-board').getBoundingClientRect().right,
        page: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
        main: document.getElementById('main-action').getBoundingClientRect().bottom,
      };
    });
    assert.equal(state.logLength, 240 * 2000 + 239);
    assert.ok(state.atEnd, 'the log is scrolled to its end');
    assert.equal(state.pages, 200);
    assert.ok(state.stripFits, 'the page strip scrolls inside the board');
    assert.deepEqual(state.page, [WIDE.width, WIDE.height], 'the frame does not grow');
    assert.ok(state.main <= WIDE.height, 'the main button is still in view');

    // Still responsive: back from the first slide to the last, whose number is in view.
    await launcher.page.click('#cancel-operation');
    await launcher.settle();
    await launcher.show(offlineSnapshot({ log, newsSlides: many }));
    await launcher.page.click('#news-prev');
    await launcher.settle();
    assert.match(await launcher.text('#news-title'), /^Новость 200 /);
    const visible = await launcher.page.evaluate(() => {
      const strip = document.getElementById('news-pages').getBoundingClientRect();
      const active = document.querySelector('#news-pages .active').getBoundingClientRect();
      return active.left >= strip.left - 1 && active.right <= strip.right + 1;
    });
    assert.ok(visible, 'the active page number is scrolled into view');
    assert.ok((await launcher.calls()).some(([n]) => n === 'cancelOperation'));
  });

  test('an unbroken 2,000-character text does not widen any panel', async () => {
    const word = 'x'.repeat(2000);
    const launcher = await open();
    const widths = async () => launcher.page.evaluate(() =>
      ['.news-board', '.action-card', '.log-panel', '.account-chip', '#main-action']
        .map((s) => Math.round(document.querySelector(s).getBoundingClientRect().width)));
    const before = await widths();
    await launcher.show(runningSnapshot({
      authEmail: word, clientStatus: word, progress: word, operationName: word, log: [word],
      newsSlides: [{ date: word, title: word, body: word }],
    }));
    assert.deepEqual(await widths(), before);
    assert.deepEqual(await launcher.page.evaluate(() => document.documentElement.scrollWidth), WIDE.width);
  });
});
