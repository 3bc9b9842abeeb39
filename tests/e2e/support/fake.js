'use strict';
// Small scripted HTTP servers standing in for the backend service and an AI
// provider: each answer is scripted per method and path, every request is
// recorded.
const http = require('node:http');

// A scripted answer: {status, json} | {status, body, type} (either with
// delayMs) | a function of the
// recorded request returning one of those. A list is a queue: each request
// takes the next entry, and the last one stays.
class FakeServer {
  constructor(name) {
    this.name = name;
    this.requests = [];
    this.scripts = new Map();
    this.server = http.createServer((req, res) => this._handle(req, res));
  }

  async start() {
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(0, '127.0.0.1', resolve);
    });
    this.url = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  async close() {
    this.server.closeAllConnections?.();
    await new Promise((resolve) => this.server.close(() => resolve()));
  }

  // Scripts `method path`; replaces an earlier script of the same route.
  on(method, path, answer) {
    this.scripts.set(`${method.toUpperCase()} ${path}`, Array.isArray(answer) ? [...answer] : [answer]);
    return this;
  }

  // Requests recorded so far, optionally only those of one method and path.
  seen(method, path) {
    return this.requests.filter((r) => (!method || r.method === method.toUpperCase()) && (!path || r.path === path));
  }

  clear() { this.requests.length = 0; }

  _handle(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      let parsed;
      try { parsed = body ? JSON.parse(body) : undefined; } catch { parsed = undefined; }
      const url = new URL(req.url, 'http://fake');
      const record = { method: req.method, path: url.pathname, query: url.search, headers: req.headers, body, json: parsed };
      this.requests.push(record);
      const queue = this.scripts.get(`${req.method} ${url.pathname}`);
      let answer = queue ? (queue.length > 1 ? queue.shift() : queue[0]) : { status: 404, json: { error: `${this.name}: nothing scripted for ${req.method} ${url.pathname}` } };
      if (typeof answer === 'function') answer = answer(record);
      const status = answer.status ?? 200;
      const text = 'json' in answer ? JSON.stringify(answer.json) : (answer.body ?? '');
      const send = () => {
        res.writeHead(status, { 'Content-Type': answer.type ?? 'application/json; charset=utf-8' });
        res.end(text);
      };
      // {delayMs}: the answer comes that much later, as from a slow model.
      if (answer.delayMs) setTimeout(send, answer.delayMs); else send();
    });
  }
}

// The backend: no experiments unless scripted, events accepted.
async function fakeBackend() {
  const f = await new FakeServer('fake backend').start();
  f.on('GET', '/v1/experiments/active', { json: { experiments: [] } });
  f.on('POST', '/v1/experiments/event', { json: { ok: true } });
  return f;
}

// The chat-completions answer of a provider whose model replied `content`.
function chatReply(content) {
  return {
    json: {
      id: 'chatcmpl-fake', object: 'chat.completion', model: 'fake-model',
      choices: [{ index: 0, message: { role: 'assistant', content: typeof content === 'string' ? content : JSON.stringify(content) }, finish_reason: 'stop' }],
    },
  };
}

async function fakeProvider() {
  return new FakeServer('fake provider').start();
}

module.exports = { FakeServer, fakeBackend, fakeProvider, chatReply };
