// A small client of the W3C WebDriver protocol over Node's fetch: the few commands the webview
// flows use, against WebKitWebDriver (the driver of the product's own WebKit).
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverError extends Error {
  constructor(command, status, value) {
    super(`${command}: ${value?.error ?? status}: ${value?.message ?? ''}`.trim());
    this.error = value?.error;
  }
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  // One command of this session; its "value".
  async call(method, path, body) {
    const url = `${this.base}/session/${this.id}${path}`;
    const r = await fetch(url, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {
      throw new WebDriverError(`${method} ${path}`, r.status, { message: text.slice(0, 200) });
    }
    if (!r.ok) throw new WebDriverError(`${method} ${path}`, r.status, json.value);
    return json.value;
  }

  // Runs `script` (a function body) in the current window with `args`; its return value.
  execute(script, ...args) {
    return this.call('POST', '/execute/sync', { script, args });
  }

  async handles() {
    return this.call('GET', '/window/handles');
  }
  async handle() {
    return this.call('GET', '/window');
  }
  async switchTo(handle) {
    await this.call('POST', '/window', { handle });
  }

  // The elements matching an XPath expression or (starting with "css:") a CSS selector.
  async findAll(selector) {
    const [using, value] = selector.startsWith('css:')
      ? ['css selector', selector.slice(4)]
      : ['xpath', selector];
    const list = await this.call('POST', '/elements', { using, value });
    return list.map((e) => new Element(this, e[ELEMENT]));
  }

  async screenshot() {
    return Buffer.from(await this.call('GET', '/screenshot'), 'base64');
  }

  // Presses and releases keys (WebDriver key values, e.g. "\uE014" for the right arrow).
  async keys(...values) {
    const actions = [];
    for (const value of values) actions.push({ type: 'keyDown', value }, { type: 'keyUp', value });
    await this.call('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.call('DELETE', '/actions');
  }

  // Holds `values` down together, then lets them go (a chord such as Control+K).
  async chord(...values) {
    const actions = values.map((value) => ({ type: 'keyDown', value }));
    for (const value of [...values].reverse()) actions.push({ type: 'keyUp', value });
    await this.call('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.call('DELETE', '/actions');
  }

  // Ends the session, waiting at most `limitMs`: WebKitWebDriver 2.52 (Debian 13) was seen never
  // to answer it at the end of a flow whose steps had failed on purpose; the driver is ended
  // after it either way.
  async delete(limitMs = 15_000) {
    await fetch(`${this.base}/session/${this.id}`, { method: 'DELETE', signal: AbortSignal.timeout(limitMs) }).catch(
      () => {},
    );
  }
}

export class Element {
  constructor(session, id) {
    this.session = session;
    this.id = id;
  }
  call(method, path, body) {
    return this.session.call(method, `/element/${this.id}${path}`, body);
  }
  click() {
    return this.call('POST', '/click', {});
  }
  type(text) {
    return this.call('POST', '/value', { text });
  }
  clear() {
    return this.call('POST', '/clear', {});
  }
  text() {
    return this.call('GET', '/text');
  }
  attribute(name) {
    return this.call('GET', `/attribute/${encodeURIComponent(name)}`);
  }
  displayed() {
    return this.call('GET', '/displayed');
  }
  enabled() {
    return this.call('GET', '/enabled');
  }
}

// Starts a session on the driver at `base` with `capabilities` (the first match). Gives up after `timeoutMs`, saying so.
export async function newSession(base, capabilities, timeoutMs = 120_000) {
  const r = await fetch(`${base}/session`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ capabilities: { alwaysMatch: capabilities } }),
    signal: AbortSignal.timeout(timeoutMs),
  }).catch((e) => {
    throw e?.name === 'TimeoutError' ? new Error(`no session after ${timeoutMs / 1000} s`) : e;
  });
  const json = await r.json();
  if (!r.ok) throw new WebDriverError('new session', r.status, json.value);
  return new Session(base, json.value.sessionId);
}

export const KEY = {
  ENTER: '\uE007',
  ESCAPE: '\uE00C',
  RIGHT: '\uE014',
  CONTROL: '\uE009',
  SHIFT: '\uE008',
  META: '\uE03D',
};
