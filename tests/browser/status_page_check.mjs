// The status page in a real browser (Debian's chromium, headless), against a running relay and
// the sandbox that the calling test started. It checks what an operator sees: the page loads
// without a console error, shows the delivered and the held-back job, shows the next job without
// being reloaded by anyone, reads the same without scripts, fits a phone and never shows a
// secret. Exits 0 when every check passed, 1 with one line per failure otherwise.
//
// Environment: QUON_STATUS_URL (the page), QUON_ADMIN_URL (the sandbox's admin API),
// QUON_DELIVERED_JOB and QUON_HELD_JOB (job ids as the sandbox gives them), QUON_SECRETS (a JSON
// list of texts the page must never contain; the access tokens are asked from the sandbox),
// QUON_SCREENSHOT (where the screenshot goes), CHROMIUM (the browser, /usr/bin/chromium).
import puppeteer from 'puppeteer-core';

const env = (name) => {
  const value = process.env[name];
  if (!value) {
    console.error(`status_page_check: ${name} is not set`);
    process.exit(2);
  }
  return value;
};

const pageUrl = env('QUON_STATUS_URL');
const adminUrl = env('QUON_ADMIN_URL');
const deliveredJob = env('QUON_DELIVERED_JOB');
const heldJob = env('QUON_HELD_JOB');
const secrets = JSON.parse(env('QUON_SECRETS'));
const screenshot = env('QUON_SCREENSHOT');
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';

const failures = [];
const check = (ok, what) => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures.push(what);
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function admin(method, path, body) {
  const reply = await fetch(adminUrl + path, { method, body });
  if (!reply.ok) throw new Error(`${method} ${path}: ${reply.status}`);
  return reply.json();
}

// Every text the page served over the whole run, for the secret check at the end.
const served = [];

const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  // Root in a container has no user namespace for the sandbox; the page is our own.
  args: ['--no-sandbox', '--no-proxy-server', '--disable-gpu', '--no-first-run'],
});
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
  const consoleErrors = [];
  let loads = 0;
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  page.on('pageerror', (error) => consoleErrors.push(`page error: ${error.message}`));
  page.on('requestfailed', (request) =>
    consoleErrors.push(`request failed: ${request.url()} ${request.failure()?.errorText}`));
  page.on('response', (response) => {
    if (response.status() >= 400) consoleErrors.push(`${response.status()} for ${response.url()}`);
    if (response.url() === pageUrl && response.request().isNavigationRequest()) loads += 1;
  });

  const first = await page.goto(pageUrl, { waitUntil: 'load' });
  check(first.status() === 200, `the page answers 200 (got ${first.status()})`);
  check((first.headers()['content-type'] || '').startsWith('text/html'), 'the page is HTML');
  const html = await page.content();
  served.push(html);
  const text = await page.evaluate(() => document.body.innerText);
  check((await page.title()) === 'quonserver status', 'the title names the page');
  check(text.includes(`"${deliveredJob}"`), `the delivered job ${deliveredJob} is listed`);
  const deliveredRow = await page.evaluate((id) => {
    const row = [...document.querySelectorAll('#jobs tr')].find((r) =>
      r.cells[0]?.innerText === `"${id}"`);
    return row ? row.innerText : '';
  }, deliveredJob);
  check(/handled/.test(deliveredRow) && /Done QUON/.test(deliveredRow),
    `its row says handled, with "Done QUON" and its time (${JSON.stringify(deliveredRow)})`);
  check(text.includes(`quonctl release ${heldJob}`),
    `the held-back job ${heldJob} is shown with its release command`);
  check(/Held-back jobs \(1\)/.test(text), 'one job is held back');
  check(/subscribed/.test(await page.$eval('#push-state', (e) => e.innerText)),
    'the push channel is subscribed');
  check(await page.evaluate(() => document.scripts.length === 0), 'the page carries no script');
  // A phone: the page itself never scrolls sideways; wide tables scroll in their own box.
  const widths = await page.evaluate(() =>
    [document.documentElement.scrollWidth, window.innerWidth]);
  check(widths[0] <= widths[1], `the page fits a phone's width (${widths[0]} <= ${widths[1]})`);

  // The next job appears while nobody reloads the page: it refreshes itself.
  const loadsBefore = loads;
  const next = await admin('POST', '/jobs', 'status page, second document');
  let seen = false;
  for (let i = 0; i < 60 && !seen; ++i) {
    await sleep(500);
    try {
      const now = await page.evaluate(() => document.body.innerText);
      seen = now.includes(`"${next.id}"`) && /handled/.test(now.split(`"${next.id}"`)[1] || '');
      if (seen) served.push(await page.content());
    } catch {
      // The page is being replaced by its refresh right now.
    }
  }
  check(seen, `the next job ${next.id} appears on the open page as handled`);
  check(loads > loadsBefore, `the page reloaded itself (${loads - loadsBefore} times)`);

  // Without scripts it reads the same.
  const plain = await browser.newPage();
  await plain.setJavaScriptEnabled(false);
  await plain.goto(pageUrl, { waitUntil: 'load' });
  const plainText = await plain.evaluate(() => document.body.innerText);
  check(plainText.includes(`"${next.id}"`) && plainText.includes(`quonctl release ${heldJob}`),
    'with scripts off the page shows the same jobs');
  served.push(await plain.content());
  await plain.close();

  const json = await fetch(new URL('/status.json', pageUrl));
  const jsonText = await json.text();
  served.push(jsonText);
  const status = JSON.parse(jsonText);
  check(status.jobs.some((j) => j.id === `"${next.id}"` && j.outcome === 'handled'),
    '/status.json lists the next job as handled');
  check(status.journal.heldBack.some((j) => j.release === `quonctl release ${heldJob}`),
    '/status.json names the held-back job');
  const post = await fetch(pageUrl, { method: 'POST', body: 'x' });
  check(post.status === 405, `a POST is refused with 405 (got ${post.status})`);

  await page.screenshot({ path: screenshot, fullPage: true });
  console.log(`screenshot: ${screenshot}`);

  const tokens = await admin('GET', '/tokens');
  check(tokens.length > 0, `the sandbox issued access tokens (${tokens.length})`);
  const all = [...secrets, ...tokens].filter((s) => s.length >= 6);
  for (const secret of all) {
    const leaked = served.some((body) => body.includes(secret));
    check(!leaked, `no page or JSON served contains the secret ${secret.slice(0, 3)}...`);
  }
  check(consoleErrors.length === 0, `no console error (${JSON.stringify(consoleErrors)})`);
} finally {
  await browser.close();
}

if (failures.length) {
  console.error(`${failures.length} check(s) failed`);
  process.exit(1);
}
console.log('all checks passed');
