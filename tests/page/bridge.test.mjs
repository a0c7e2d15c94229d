// The page's calls into the native side: which click calls which name, the busy
// wrapper, failures and missing names, the stop sequence and window drags.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { offlineSnapshot, runningSnapshot, slides, useLauncherPages } from './harness.mjs';

const { open, session } = useLauncherPages();

describe('start', () => {
  test('sets the refresh hook and draws the first snapshot on its own', async () => {
    const launcher = await open({ snapshot: offlineSnapshot({ clientVersion: '1.4.2', launcherVersion: '0.3.13' }) });
    assert.equal(await launcher.text('#auth-status'), 'Launcher 0.3.13 / Client 1.4.2');
    assert.deepEqual(await launcher.calls(), [['getState']]);
    assert.equal(await launcher.page.evaluate(() => typeof window.morvikRefresh), 'function');
  });

  test('the unpacked files load from a folder with blanks, Cyrillic, "#" and "%" in its name', async () => {
    const launcher = await open();
    assert.match(session().url, /^file:\/\/\/.*%D0%98%D0%B3%D1%80%D0%BE%D0%BA%20%D0%9E%D0%B4%D0%B8%D0%BD%20%231%20100%25\//);
    const loaded = await launcher.page.evaluate(async () => {
      const mark = document.querySelector('.brand-mark');
      const background = getComputedStyle(document.querySelector('.launcher')).backgroundImage;
      const url = /url\("([^"]*launcher-bg\.png)"\)/.exec(background)[1];
      const art = new Image();
      art.src = url;
      await art.decode();
      return { mark: mark.complete && mark.naturalWidth, art: art.naturalWidth, title: document.title };
    });
    assert.ok(loaded.mark > 0, 'brand mark did not load');
    assert.ok(loaded.art > 0, 'background art did not load');
    assert.equal(loaded.title, 'MORVIK Launcher');
  });
});

describe('clicks', () => {
  test('each control calls its bound name through the busy wrapper, then refreshes', async () => {
    const cases = [
      ['#choose-dir', ['chooseClientDir']],
      ['#manifest', ['refreshManifest']],
      ['#repair', ['repairClient']],
      ['#main-action', ['runMainAction']],
      ['#login', ['loginSSO']],
      ['#logout', ['logoutSSO']],
      ['#minimize-window', ['minimizeWindow']],
      ['#close-window', ['closeWindow']],
      ['[data-link="site"]', ['openLink', 'site']],
      ['[data-link="account"]', ['openLink', 'account']],
      ['[data-link="forum"]', ['openLink', 'forum']],
      ['[data-link="map"]', ['openLink', 'map']],
    ];
    const launcher = await open();
    for (const [selector, expected] of cases) {
      await launcher.clearCalls();
      await launcher.page.click(selector);
      await launcher.settle();
      assert.deepEqual(await launcher.calls(), [expected, ['getState']], selector);
    }
  });

  test('signed in, "In" re-checks the session instead of signing in again', async () => {
    const launcher = await open({ snapshot: offlineSnapshot({ authenticated: true, authEmail: 'a@b.c' }) });
    await launcher.clearCalls();
    await launcher.page.click('#login');
    await launcher.settle();
    assert.deepEqual(await launcher.calls(), [['refreshSession'], ['getState']]);

    await launcher.show(offlineSnapshot({ authenticated: false }));
    await launcher.clearCalls();
    await launcher.page.click('#login');
    await launcher.settle();
    assert.deepEqual(await launcher.calls(), [['loginSSO'], ['getState']]);
  });

  test('the restart button in the update dialog restarts the launcher', async () => {
    const launcher = await open({ snapshot: offlineSnapshot({ updateReady: true }) });
    await launcher.clearCalls();
    await launcher.page.click('#restart-launcher');
    await launcher.settle();
    assert.deepEqual(await launcher.calls(), [['restartLauncher'], ['getState']]);
  });
});

describe('busy wrapper', () => {
  test('while a call is pending only the window buttons stay enabled', async () => {
    const launcher = await open({ snapshot: offlineSnapshot({ newsSlides: slides(3) }), modes: { runMainAction: { hold: true } } });
    const idle = await launcher.buttonStates();
    assert.ok(Object.entries(idle).every(([id, off]) => off === (id === 'cancel-operation')), JSON.stringify(idle));

    await launcher.page.click('#main-action');
    await launcher.waitForCall('runMainAction');
    const busy = await launcher.buttonStates();
    for (const [id, disabled] of Object.entries(busy)) {
      const expected = !['minimize-window', 'close-window'].includes(id);
      assert.equal(disabled, expected, `${id} while busy`);
    }
    // Disabled buttons are dimmed and show the wait cursor.
    await launcher.expectStyle('#repair', 'opacity', '0.6');
    await launcher.expectStyle('#repair', 'cursor', 'wait');
    // Page-number buttons are not governed by the busy state.
    assert.equal(await launcher.page.locator('.news-page').first().isDisabled(), false);
    // A second press cannot start a second action.
    await launcher.page.locator('#main-action').click({ force: true });
    // The window buttons still work while busy, and their own call ending does
    // not end the busy state of the call still pending.
    await launcher.page.click('#minimize-window');
    await launcher.waitForCall('minimizeWindow');
    await launcher.page.waitForFunction(() => window.__bridge.calls.filter((c) => c.name === 'getState').length >= 2);
    await launcher.page.waitForFunction(() => window.__bridge.inflight === 1);
    assert.equal(await launcher.page.locator('#main-action').isDisabled(), true, 'busy ended early');

    await launcher.release('runMainAction');
    await launcher.settle();
    const calls = await launcher.calls();
    assert.equal(calls.filter(([n]) => n === 'runMainAction').length, 1);
    assert.deepEqual(calls.at(-1), ['getState']);
    assert.deepEqual(await launcher.buttonStates(), idle);
  });

  test('failures and missing names end up in the log, and the page is usable again', async () => {
    const cases = [
      { name: 'rejects with an Error', modes: { repairClient: { reject: 'operation is already running: Скачивание клиента' } },
        logged: 'operation is already running: Скачивание клиента' },
      { name: 'rejects with a plain text', modes: { repairClient: { reject: 'manifest HTTP 404', asText: true } },
        logged: 'manifest HTTP 404' },
      { name: 'is not bound', missing: ['repairClient'], logged: 'Bridge method is missing: repairClient' },
      { name: 'is not bound and neither is appendUILog', missing: ['repairClient', 'appendUILog'], logged: null },
    ];
    for (const c of cases) {
      const launcher = await open({ modes: c.modes, missing: c.missing });
      await launcher.clearCalls();
      await launcher.page.click('#repair');
      await launcher.settle();
      const calls = await launcher.calls();
      const logged = calls.filter(([n]) => n === 'appendUILog').map(([, line]) => line);
      assert.deepEqual(logged, c.logged === null ? [] : [c.logged], c.name);
      assert.deepEqual(calls.at(-1), ['getState'], `${c.name}: refreshed afterwards`);
      assert.equal(await launcher.page.locator('#repair').isDisabled(), false, `${c.name}: busy cleared`);
    }
  });
});

describe('stop', () => {
  test('greys out at once, says "Стоп..." once the native side confirms', async () => {
    const launcher = await open({ snapshot: runningSnapshot(), modes: { cancelOperation: { hold: true } } });
    const stop = launcher.page.locator('#cancel-operation');
    assert.equal(await stop.isVisible(), true);
    assert.equal(await stop.isDisabled(), false);
    assert.equal(await stop.textContent(), 'Стоп');

    await stop.click();
    // Before the native side has answered.
    assert.equal(await stop.isDisabled(), true);
    assert.equal(await stop.textContent(), 'Стоп');
    await launcher.waitForCall('cancelOperation');

    await launcher.release('cancelOperation', { patch: { operationCanceling: true } });
    await launcher.settle();
    assert.equal(await stop.textContent(), 'Стоп...');
    assert.equal(await stop.isDisabled(), true);
    const calls = await launcher.calls();
    assert.equal(calls.filter(([n]) => n === 'cancelOperation').length, 1);
    assert.deepEqual(calls.at(-1), ['getState']);

    // The operation ends: the stop button goes away.
    await launcher.show(offlineSnapshot());
    assert.equal(await stop.isVisible(), false);
  });

  test('works while another call keeps the page busy', async () => {
    const launcher = await open({ snapshot: runningSnapshot(), modes: { minimizeWindow: { hold: true } } });
    await launcher.page.click('#minimize-window');
    await launcher.waitForCall('minimizeWindow');
    const states = await launcher.buttonStates();
    assert.equal(states['cancel-operation'], false);
    assert.equal(states['main-action'], true);
    await launcher.page.click('#cancel-operation');
    await launcher.waitForCall('cancelOperation');
    await launcher.release('minimizeWindow');
    await launcher.settle();
  });

  test('a refused stop is logged and the button comes back', async () => {
    const launcher = await open({ snapshot: runningSnapshot(), modes: { cancelOperation: { reject: 'no operation is running' } } });
    await launcher.page.click('#cancel-operation');
    await launcher.settle();
    const calls = await launcher.calls();
    assert.deepEqual(calls.filter(([n]) => n === 'appendUILog'), [['appendUILog', 'no operation is running']]);
    assert.deepEqual(calls.at(-1), ['getState']);
    // The snapshot never said a stop was requested, so the player may try again.
    assert.equal(await launcher.page.locator('#cancel-operation').isDisabled(), false);
  });
});

describe('window drag', () => {
  async function pressOn(launcher, selector, button = 'left') {
    const box = await launcher.box(selector);
    await launcher.page.mouse.move(box.x + Math.min(box.width / 2, 30), box.y + box.height / 2);
    await launcher.page.mouse.down({ button });
    await launcher.page.mouse.up({ button });
    await launcher.page.evaluate(() => new Promise((r) => setTimeout(r, 20)));
  }

  async function drags(launcher) {
    return (await launcher.calls()).filter(([n]) => n === 'dragWindow').length;
  }

  test('starts from the bare frame and the hero, never from panels with text or from controls', async () => {
    const launcher = await open({ snapshot: runningSnapshot() });
    const cases = [
      ['.hero-title', true],
      ['.hero-tagline', true],
      ['.brand-name', true],
      ['.account-chip', true],
      ['.news-board', false],
      ['#news', false],
      ['#news-title', false],
      ['#log', false],
      ['.log-panel .eyebrow', true],
      ['.action-card', false],
      ['#client-status', false],
      ['#progress', false],
      ['[data-link="site"]', false],
    ];
    for (const [selector, expected] of cases) {
      await launcher.clearCalls();
      await pressOn(launcher, selector);
      assert.equal(await drags(launcher), expected ? 1 : 0, selector);
    }
    await launcher.clearCalls();
    await pressOn(launcher, '.hero-title', 'right');
    assert.equal(await drags(launcher), 0, 'right button');
  });

  test('does nothing, and reports nothing, when dragWindow is not bound', async () => {
    const launcher = await open({ missing: ['dragWindow'] });
    await launcher.clearCalls();
    await pressOn(launcher, '.hero-title');
    assert.deepEqual(await launcher.calls(), []);
  });

  test('does not start from the update dialog', async () => {
    const launcher = await open({ snapshot: offlineSnapshot({ updateReady: true }) });
    await launcher.clearCalls();
    await pressOn(launcher, '#update-text');
    await pressOn(launcher, '.update-modal');
    assert.equal(await drags(launcher), 0);
  });
});
