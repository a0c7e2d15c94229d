// The page at the window sizes players really have: small laptop screens,
// display scaling and larger text all shrink the space the page gets. At every
// size the window buttons, the main button, the stop button and the log stay
// inside the window's width and can be reached, scrolling the page down if the
// window is too short; nothing spills out sideways. A screenshot of each size
// (as first shown, and the whole page) goes to PAGE_SCREENSHOT_DIR for a person
// to look at.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, test } from 'node:test';
import { runningSnapshot, useLauncherPages } from './harness.mjs';

const { open } = useLauncherPages();
const OUT = process.env.PAGE_SCREENSHOT_DIR;

before(() => {
  if (OUT) fs.mkdirSync(OUT, { recursive: true });
});

// A download under way (so the stop button shows), a long e-mail, and the
// longest log the native side keeps, with lines too long for any width.
const snapshot = runningSnapshot({
  authEmail: 'a.very.long.player.name@mail.example.org',
  log: Array.from({ length: 240 }, (_, i) => (i % 7 === 3
    ? `Downloading https://mirror.example/quarrow/1.4.2/data/${'textures/'.repeat(12)}pack-${i}.bin`
    : `Line ${i + 1}: checked ${i * 7} files`)),
});

const CONTROLS = ['#minimize-window', '#close-window', '#main-action', '#cancel-operation', '#log'];

// fits: the whole page fits the window, nothing to scroll.
// text: text drawn this much larger than the style sheet says (a larger system
// font), everything else as it is.
const SIZES = [
  { width: 760, height: 540 },
  { width: 900, height: 600 },
  { width: 901, height: 700 },
  { width: 960, height: 540 },
  { width: 1000, height: 768, fits: true },
  { width: 1100, height: 700, fits: true },
  { width: 1139, height: 640 },
  { width: 1180, height: 820, fits: true },
  { width: 1180, height: 540 },
  { width: 1000, height: 768, text: 1.25 },
  { width: 1180, height: 820, text: 1.25 },
];

async function enlargeText(page, factor) {
  await page.evaluate((f) => {
    const all = Array.from(document.querySelectorAll('body, body *'));
    const sizes = all.map((el) => parseFloat(getComputedStyle(el).fontSize));
    all.forEach((el, i) => el.style.setProperty('font-size', `${sizes[i] * f}px`, 'important'));
  }, factor);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
}

// Scrolls the document (only the document: the wheel cannot scroll a box that
// hides its overflow) so the element is in view as far as it can be, and says
// where it landed and whether a click on its centre reaches it.
async function reach(page, selector) {
  return page.evaluate((s) => {
    const el = document.querySelector(s);
    const first = el.getBoundingClientRect();
    const root = document.documentElement;
    const top = first.top + window.scrollY;
    const want = first.height <= innerHeight ? top + first.height - innerHeight : top;
    window.scrollTo(0, Math.max(0, Math.min(top, want, root.scrollHeight - innerHeight)));
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + Math.min(r.height / 2, 20));
    const box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    const result = { box, scrollY: window.scrollY, hit: hit === el || el.contains(hit), width: root.clientWidth,
      height: innerHeight };
    window.scrollTo(0, 0);
    return result;
  }, selector);
}

describe('fits the window', () => {
  for (const size of SIZES) {
    const label = `${size.width}x${size.height}${size.text ? `-text${size.text * 100}` : ''}`;
    test(label, async () => {
      const viewport = { width: size.width, height: size.height };
      const launcher = await open({ snapshot, viewport });
      const { page } = launcher;
      await page.evaluate(() => document.fonts.ready);
      if (size.text) await enlargeText(page, size.text);

      if (OUT) {
        await page.screenshot({ path: path.join(OUT, `fit-${label}.png`), animations: 'disabled' });
        await page.screenshot({ path: path.join(OUT, `fit-${label}-page.png`), animations: 'disabled', fullPage: true });
      }

      // Nothing wider than the window, neither the document nor anything the
      // frame would cut off.
      const widths = await page.evaluate(() => {
        const root = document.documentElement;
        const frame = document.querySelector('.launcher');
        return { doc: root.scrollWidth, viewport: root.clientWidth, frame: frame.scrollWidth, frameBox: frame.clientWidth,
          topbar: document.querySelector('.topbar').scrollWidth, topbarBox: document.querySelector('.topbar').clientWidth };
      });
      assert.ok(widths.doc <= widths.viewport, `document ${widths.doc} px wide in ${widths.viewport}`);
      assert.ok(widths.frame <= widths.frameBox, `frame content ${widths.frame} px wide in ${widths.frameBox}`);
      assert.ok(widths.topbar <= widths.topbarBox, `top bar content ${widths.topbar} px wide in ${widths.topbarBox}`);

      for (const selector of CONTROLS) {
        const at = await reach(page, selector);
        const where = `${selector} at ${JSON.stringify(at.box)} (page scrolled to ${at.scrollY})`;
        assert.ok(at.box.left >= 0 && at.box.right <= at.width + 0.5, `${where}: outside the width ${at.width}`);
        const inView = at.box.top >= -0.5 && (at.box.bottom <= at.height + 0.5 || selector === '#log');
        assert.ok(inView && at.box.top < at.height, `${where}: cannot be scrolled into the height ${at.height}`);
        assert.ok(at.hit, `${where}: a click on it lands elsewhere`);
      }

      // The log keeps a few lines in view, and its own length never stretches
      // the page.
      const log = await page.evaluate(() => {
        const el = document.getElementById('log');
        return { height: el.clientHeight, line: parseFloat(getComputedStyle(el).lineHeight),
          scrolls: el.scrollHeight > el.clientHeight };
      });
      assert.ok(log.height >= 3 * log.line, `log shows ${log.height} px, under three lines of ${log.line} px`);
      assert.ok(log.scrolls, 'the log scrolls inside its box');
      if (size.fits) {
        const height = await page.evaluate(() => document.documentElement.scrollHeight);
        assert.equal(height, size.height, 'the page fits the window');
      }
    });
  }
});
