// What the page draws from a snapshot: account chip, main and client buttons,
// news slides, progress, the update dialog, and the layout at both widths.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { NARROW, offlineSnapshot, runningSnapshot, slides, WIDE, useLauncherPages } from './harness.mjs';

const { open } = useLauncherPages();

const ORANGE = 'rgb(243, 174, 66)';
const GREEN = 'rgb(82, 184, 106)';
const GREY = 'rgb(120, 129, 120)';

describe('account chip', () => {
  test('shows the e-mail only when signed in, and the versions', async () => {
    const cases = [
      [{ authenticated: false, authEmail: 'stale@example.org' }, 'Вход не выполнен', 'Launcher 0.3.13 / Client offline'],
      [{ authenticated: true, authEmail: 'player@example.org', clientVersion: '1.4.2' }, 'player@example.org',
        'Launcher 0.3.13 / Client 1.4.2'],
      [{ launcherVersion: '', clientVersion: '' }, 'Вход не выполнен', 'Launcher offline / Client offline'],
    ];
    const launcher = await open();
    for (const [overrides, login, status] of cases) {
      await launcher.show(offlineSnapshot(overrides));
      assert.equal(await launcher.text('#auth-login'), login);
      assert.equal(await launcher.text('#auth-status'), status);
    }
  });
});

describe('main button', () => {
  test('label, data attributes and colour follow the action key', async () => {
    const cases = [
      { mainAction: 'play', mainActionLabel: 'Играть', key: 'play', label: 'Играть', colour: GREEN },
      { mainAction: 'choose', mainActionLabel: 'Указать папку', key: 'choose', label: 'Указать папку', colour: GREY },
      { mainAction: 'download', mainActionLabel: 'Проверить и докачать', key: 'download', label: 'Проверить и докачать',
        colour: ORANGE },
      { mainAction: '', mainActionLabel: '', key: 'download', label: 'Скачать клиент', colour: ORANGE },
    ];
    const launcher = await open();
    for (const c of cases) {
      await launcher.show(offlineSnapshot({ mainAction: c.mainAction, mainActionLabel: c.mainActionLabel }));
      const drawn = await launcher.page.evaluate(() => ({
        body: document.body.dataset.mainAction,
        own: document.getElementById('main-action').dataset.action,
        label: document.getElementById('main-action').textContent,
        background: getComputedStyle(document.getElementById('main-action')).backgroundImage,
      }));
      assert.equal(drawn.body, c.key);
      assert.equal(drawn.own, c.key);
      assert.equal(drawn.label, c.label);
      assert.ok(drawn.background.startsWith(`linear-gradient(${c.colour}`), `${c.key}: ${drawn.background}`);
    }
  });

  test('names the running operation instead', async () => {
    const launcher = await open({ snapshot: runningSnapshot() });
    assert.equal(await launcher.text('#main-action'), 'Скачивание клиента');
    assert.equal(await launcher.page.locator('#main-action').isDisabled(), true);
    await launcher.show(runningSnapshot({ operationName: '' }));
    assert.equal(await launcher.text('#main-action'), 'Операция идет');
  });
});

describe('client button', () => {
  test('label and colour say whether the folder is ready', async () => {
    const cases = [
      { clientMarkerValid: true, hasClientFiles: true, label: 'Клиент OK', colour: 'rgb(137, 211, 154)' },
      { clientMarkerValid: false, hasClientFiles: true, label: 'Клиент ?', colour: 'rgb(240, 173, 54)' },
      { clientMarkerValid: false, hasClientFiles: false, label: 'Клиент !', colour: 'rgb(216, 106, 86)' },
    ];
    const launcher = await open();
    for (const c of cases) {
      await launcher.show(offlineSnapshot({ clientMarkerValid: c.clientMarkerValid, hasClientFiles: c.hasClientFiles }));
      assert.equal(await launcher.text('#choose-dir'), c.label);
      await launcher.expectStyle('#choose-dir', 'color', c.colour, c.label);
      assert.equal(await launcher.page.evaluate(() => document.body.dataset.clientReady), String(c.clientMarkerValid));
      assert.equal(await launcher.page.evaluate(() => document.body.dataset.clientHasFiles), String(c.hasClientFiles));
    }
  });
});

describe('news', () => {
  async function shown(launcher) {
    return launcher.page.evaluate(() => ({
      title: document.getElementById('news-title').textContent,
      date: document.getElementById('news-date').textContent,
      body: document.getElementById('news').textContent,
      pages: Array.from(document.querySelectorAll('#news-pages button')).map((b) => b.textContent),
      active: Array.from(document.querySelectorAll('#news-pages button.active')).map((b) => b.textContent),
    }));
  }

  test('one slide: the arrows are disabled', async () => {
    const launcher = await open();
    const s = await shown(launcher);
    assert.equal(s.title, 'Manifest пока недоступен');
    assert.equal(s.date, 'offline');
    assert.deepEqual(s.pages, ['1']);
    assert.deepEqual(s.active, ['1']);
    assert.equal(await launcher.page.locator('#news-prev').isDisabled(), true);
    assert.equal(await launcher.page.locator('#news-next').isDisabled(), true);
  });

  test('several slides: the arrows cycle both ways and the strip jumps', async () => {
    const launcher = await open({ snapshot: offlineSnapshot({ newsSlides: slides(3) }) });
    assert.equal(await launcher.page.locator('#news-prev').isDisabled(), false);
    const title = async () => (await shown(launcher)).title;
    const press = async (selector) => {
      await launcher.page.click(selector);
      await launcher.settle();
    };
    assert.equal(await title(), 'Новость 1');
    await press('#news-prev');
    assert.equal(await title(), 'Новость 3', 'back from the first shows the last');
    await press('#news-next');
    assert.equal(await title(), 'Новость 1', 'forward from the last shows the first');
    await press('#news-next');
    assert.equal(await title(), 'Новость 2');
    await press('#news-pages button:nth-child(3)');
    const s = await shown(launcher);
    assert.equal(s.title, 'Новость 3');
    assert.deepEqual(s.pages, ['1', '2', '3']);
    assert.deepEqual(s.active, ['3']);
    await launcher.expectStyle('#news-pages button.active', 'backgroundColor', 'rgb(137, 211, 154)');
  });

  test('a list that shrinks below the current slide starts again at the first', async () => {
    const launcher = await open({ snapshot: offlineSnapshot({ newsSlides: slides(3) }) });
    await launcher.page.click('#news-pages button:nth-child(3)');
    await launcher.settle();
    await launcher.show(offlineSnapshot({ newsSlides: slides(2) }));
    const s = await shown(launcher);
    assert.equal(s.title, 'Новость 1');
    assert.deepEqual(s.active, ['1']);
  });

  test('empty list, empty fields and line breaks', async () => {
    const launcher = await open({ snapshot: offlineSnapshot({ newsSlides: [] }) });
    let s = await shown(launcher);
    assert.equal(s.title, 'Новостей пока нет');
    assert.equal(s.body, 'Лента сервера пока пустая.');
    assert.equal(s.date, '');
    assert.equal(await launcher.page.locator('#news-next').isDisabled(), true);

    await launcher.show(offlineSnapshot({ newsSlides: [{ date: '', title: '', body: 'строка 1\nстрока 2\nстрока 3' }] }));
    s = await shown(launcher);
    assert.equal(s.title, 'Новость');
    const lines = await launcher.page.evaluate(() => {
      const body = document.getElementById('news');
      return Math.round(body.getBoundingClientRect().height / parseFloat(getComputedStyle(body).lineHeight));
    });
    assert.equal(lines, 3, 'the body keeps its line breaks');
  });
});

describe('progress', () => {
  async function progress(launcher) {
    return launcher.page.evaluate(() => {
      const wrap = document.getElementById('progress-wrap');
      const bar = document.querySelector('.progress-bar');
      const fill = document.getElementById('progress-fill');
      return {
        visible: !wrap.hidden && wrap.getBoundingClientRect().height > 0,
        text: document.getElementById('progress').textContent,
        percent: document.getElementById('progress-percent').textContent,
        width: fill.style.width,
        full: Math.abs(fill.getBoundingClientRect().width - bar.clientWidth) < 1,
        stop: !document.getElementById('cancel-operation').hidden,
      };
    });
  }

  test('the block, its text, the percent and the fill', async () => {
    const idle = offlineSnapshot();
    const running = runningSnapshot();
    const cases = [
      { name: 'idle', snap: idle, want: { visible: false, stop: false } },
      { name: 'progress flag without text', snap: { ...idle, progressActive: true, progress: '' },
        want: { visible: false } },
      { name: 'progress without an operation', snap: { ...idle, progressActive: true, progress: 'Checking 1/2 a 1 B',
        progressPercent: 50 }, want: { visible: true, text: 'Checking 1/2 a 1 B', percent: '50.0%', width: '50%', stop: false } },
      { name: 'operation before its first value', snap: { ...running, progressActive: false, progress: '', progressPercent: 0 },
        want: { visible: true, text: 'Скачивание клиента', percent: '0.0%', width: '0%', stop: true } },
      { name: 'unnamed operation', snap: { ...running, progress: '', operationName: '' },
        want: { visible: true, text: 'Операция идет' } },
      { name: 'half-way', snap: running,
        want: { visible: true, text: running.progress, percent: '42.5%', width: '42.5%', stop: true } },
      { name: 'undetermined', snap: { ...running, progressPercent: -1 },
        want: { visible: true, percent: '', width: '100%', full: true } },
      { name: 'done', snap: { ...running, progressPercent: 100 }, want: { percent: '100.0%', width: '100%', full: true } },
      { name: 'past the end', snap: { ...running, progressPercent: 250 }, want: { percent: '100.0%', width: '100%' } },
      { name: 'not a number', snap: { ...running, progressPercent: '42' }, want: { percent: '', width: '100%' } },
      { name: 'missing', snap: { ...running, progressPercent: null }, want: { percent: '', width: '100%' } },
    ];
    const launcher = await open();
    for (const c of cases) {
      await launcher.show(c.snap);
      // The fill animates; wait for it to reach its width before measuring
      // (the sweep of an undetermined bar runs for ever and is not waited for).
      await launcher.page.evaluate(() => Promise.all(document.getElementById('progress-fill').getAnimations()
        .filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {}))));
      const got = await progress(launcher);
      for (const [key, value] of Object.entries(c.want)) {
        assert.equal(got[key], value, `${c.name}: ${key}`);
      }
    }
  });

  test('the fill animates its width', async () => {
    const launcher = await open({ snapshot: runningSnapshot() });
    assert.equal(await launcher.style('#progress-fill', 'transitionProperty'), 'width');
    assert.equal(await launcher.style('#progress-fill', 'transitionDuration'), '0.18s');
  });
});

describe('update dialog', () => {
  test('covers the whole window and cannot be dismissed', async () => {
    const launcher = await open({ snapshot: offlineSnapshot({ updateReady: true, updateVersion: '0.3.14',
      updateText: 'Новый лаунчер 0.3.14 скачан. Сейчас запущен 0.3.13 из /opt/morvik/launcher. Нажмите рестарт, чтобы перейти на новую версию.' }) });
    const modal = await launcher.box('#update-modal');
    assert.deepEqual(modal, { x: 0, y: 0, width: WIDE.width, height: WIDE.height });
    assert.equal(await launcher.page.evaluate(() => document.body.dataset.updateReady), 'true');
    assert.match(await launcher.text('#update-text'), /^Новый лаунчер 0\.3\.14 скачан/);

    // The window buttons are under the veil: a click there reaches nothing.
    const close = await launcher.box('#close-window');
    const top = await launcher.page.evaluate(([x, y]) => document.elementFromPoint(x, y).closest('#update-modal') !== null,
      [close.x + close.width / 2, close.y + close.height / 2]);
    assert.equal(top, true);
    await launcher.clearCalls();
    await launcher.page.mouse.click(close.x + close.width / 2, close.y + close.height / 2);
    await launcher.page.keyboard.press('Escape');
    await launcher.page.waitForTimeout(50);
    assert.deepEqual(await launcher.calls(), []);
    assert.equal(await launcher.page.locator('#update-modal').isVisible(), true);

    await launcher.show(offlineSnapshot({ updateReady: false }));
    assert.equal(await launcher.page.locator('#update-modal').isVisible(), false);
    assert.equal(await launcher.page.evaluate(() => document.body.dataset.updateReady), 'false');
  });

  test('restart is disabled while an operation runs; the text has a default', async () => {
    const launcher = await open({ snapshot: runningSnapshot({ updateReady: true, updateText: '' }) });
    assert.equal(await launcher.page.locator('#restart-launcher').isDisabled(), true);
    assert.equal(await launcher.text('#update-text'), 'Новый лаунчер скачан и готов к запуску. Требуется перезапуск.');
    await launcher.show(offlineSnapshot({ updateReady: true }));
    assert.equal(await launcher.page.locator('#restart-launcher').isDisabled(), false);
  });
});

describe('layout', () => {
  async function boxes(launcher, selectors) {
    const out = {};
    for (const s of selectors) out[s] = await launcher.box(s);
    return out;
  }
  const below = (a, b) => a.y >= b.y + b.height - 1; // a starts under b
  const rightOf = (a, b) => a.x >= b.x + b.width - 1;
  const inside = (b, vp) => b.x >= 0 && b.y >= 0 && b.x + b.width <= vp.width + 0.5 && b.y + b.height <= vp.height + 0.5;

  const parts = ['.brand', '.quick-links', '.tools', '.account-chip', '.window-controls', '.hero', '.news-board',
    '.client-info', '#main-action', '.log-panel'];

  test('wide: side by side in three rows', async () => {
    const launcher = await open({ snapshot: runningSnapshot() });
    const b = await boxes(launcher, parts);
    assert.ok(rightOf(b['.quick-links'], b['.brand']) && rightOf(b['.tools'], b['.quick-links']) &&
      rightOf(b['.account-chip'], b['.tools']) && rightOf(b['.window-controls'], b['.account-chip']), 'top bar in a row');
    assert.ok(rightOf(b['.news-board'], b['.hero']), 'news beside the hero');
    assert.ok(rightOf(b['#main-action'], b['.client-info']), 'main button beside the status');
    assert.ok(below(b['.log-panel'], b['#main-action']), 'log under the action card');
    for (const s of parts) assert.ok(inside(b[s], WIDE), `${s} inside the window`);
    assert.equal(await launcher.style('.launcher', 'overflow'), 'hidden');
  });

  test('narrow: every region in one column, window buttons pinned top right', async () => {
    const launcher = await open({ snapshot: runningSnapshot(), viewport: NARROW });
    const b = await boxes(launcher, parts);
    assert.ok(below(b['.quick-links'], b['.brand']) && below(b['.tools'], b['.quick-links']) &&
      below(b['.account-chip'], b['.tools']), 'top bar stacked');
    assert.ok(below(b['.news-board'], b['.hero']), 'news under the hero');
    assert.ok(below(b['#main-action'], b['.client-info']), 'main button under the status');
    const controls = b['.window-controls'];
    assert.equal(Math.round(controls.y), 10);
    assert.equal(Math.round(NARROW.width - controls.x - controls.width), 12);
    // One column may be taller than the window (the page then scrolls down,
    // see fit.test.mjs), but never wider.
    const width = await launcher.page.evaluate(() => document.documentElement.clientWidth);
    for (const s of parts) {
      assert.ok(b[s].x >= 0 && b[s].x + b[s].width <= width + 0.5, `${s} inside the width: ${JSON.stringify(b[s])}`);
    }
    const scroll = await launcher.page.evaluate(() => document.documentElement.scrollWidth);
    assert.equal(scroll, width);
  });

  test('very narrow: the quick links wrap instead of spilling out', async () => {
    const launcher = await open({ viewport: { width: 420, height: 820 } });
    const links = await launcher.page.locator('.quick-links button').evaluateAll((bs) =>
      bs.map((b) => b.getBoundingClientRect()).map((r) => ({ top: r.top, right: r.right })));
    assert.ok(new Set(links.map((l) => Math.round(l.top))).size > 1, 'on more than one line');
    assert.ok(links.every((l) => l.right <= 420), 'inside the window');
  });
});
