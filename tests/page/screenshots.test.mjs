// Screenshots of the states a player sees most, at the window's size and in the
// narrow layout, kept as build artefacts for a person to look at.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { NARROW, offlineSnapshot, runningSnapshot, Session, WIDE } from './harness.mjs';

const OUT = process.env.PAGE_SCREENSHOT_DIR;

let session;

before(async () => {
  session = await Session.start();
  if (OUT) fs.mkdirSync(OUT, { recursive: true });
});
after(async () => {
  await session?.close();
});

const ready = offlineSnapshot({
  installDir: '/home/player/Games/Quarrow',
  clientVersion: '1.4.2',
  newsSlides: runningSnapshot().newsSlides,
  log: runningSnapshot().log.slice(0, 6).concat(['Checking 1843 files in /home/player/Games/Quarrow',
    'Checked 1843 files: 0 need repair.', 'Client marker written: .morvik-client.json']),
  mainAction: 'play',
  mainActionLabel: 'Играть',
  clientStatus: 'Клиент подтвержден: kz9-2025.03 / 1.4.2',
  hasClientFiles: true,
  hasClientMarker: true,
  clientMarkerValid: true,
  authenticated: true,
  authEmail: 'player@example.org',
});

const states = {
  'idle-offline': offlineSnapshot(),
  'operation-running': runningSnapshot(),
  'ready-to-play': ready,
  'update-ready': {
    ...ready,
    updateReady: true,
    updateVersion: '0.3.14',
    updateText: 'Новый лаунчер 0.3.14 скачан. Сейчас запущен 0.3.13 из /opt/morvik/morvik-launcher. ' +
      'Нажмите рестарт, чтобы перейти на новую версию.',
  },
};

for (const [label, viewport] of [['1180', WIDE], ['880', NARROW]]) {
  for (const [name, snapshot] of Object.entries(states)) {
    test(`${name} at ${label} px`, { skip: !OUT && 'PAGE_SCREENSHOT_DIR is not set' }, async () => {
      const launcher = await session.open({ snapshot, viewport });
      // Let the art and fonts settle so the picture is what the player sees.
      await launcher.page.evaluate(() => document.fonts.ready);
      const file = path.join(OUT, `${name}-${label}.png`);
      await launcher.page.screenshot({ path: file, animations: 'disabled' });
      assert.ok(fs.statSync(file).size > 50_000, 'a blank page compresses far below this');
      assert.deepEqual(launcher.errors, []);
      await launcher.page.close();
    });
  }
}
