// A small static server for the built page that sends the content-security policy with every
// page, as the desktop shell does. Usage: node tests/e2e/server.mjs [dist] [port]
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { randomBytes } from 'node:crypto';
import { extname, join, normalize, resolve, sep, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const webRoot = resolve(here, '..', '..');
const config = JSON.parse(await readFile(join(webRoot, 'csp.json'), 'utf8'));

export const CSP = config.policy;

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.mp4': 'video/mp4',
  '.json': 'application/json',
  '.png': 'image/png',
};

/** Starts the server on 127.0.0.1; answers { url, port, close, violations }. */
export async function startServer({ dist = join(webRoot, 'dist'), port = 0 } = {}) {
  const root = resolve(dist);
  const violations = [];
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (req.method === 'POST' && url.pathname === '/__csp-report') {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        violations.push(body);
        res.writeHead(204).end();
      });
      return;
    }
    if (url.pathname === '/__blank' || url.pathname === '/favicon.ico') {
      // A page of the origin for tests to prepare storage from, and no favicon noise.
      res.writeHead(url.pathname === '/__blank' ? 200 : 204, { 'Content-Type': 'text/html' }).end('');
      return;
    }
    let path = decodeURIComponent(url.pathname);
    if (path === '/') path = '/index.html';
    const file = normalize(join(root, path));
    if (file !== root && !file.startsWith(root + sep)) {
      res.writeHead(403).end();
      return;
    }
    let body;
    try {
      body = await readFile(file);
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    const type = TYPES[extname(file)] ?? 'application/octet-stream';
    const headers = { 'Content-Type': type, 'X-Content-Type-Options': 'nosniff', 'Cache-Control': 'no-store' };
    if (type.startsWith('text/html')) {
      // The shell swaps the style nonce placeholder for a fresh nonce and allows it in style-src.
      let policy = CSP;
      let text = body.toString('utf8');
      if (text.includes(config.styleNoncePlaceholder)) {
        const nonce = randomBytes(16).toString('base64');
        text = text.split(config.styleNoncePlaceholder).join(nonce);
        policy = policy.replace("style-src 'self' 'unsafe-inline'", `style-src 'self' 'unsafe-inline' 'nonce-${nonce}'`);
        body = Buffer.from(text, 'utf8');
      }
      headers['Content-Security-Policy'] = `${policy}; report-uri /__csp-report`;
    }
    res.writeHead(200, headers).end(body);
  });
  await new Promise((ok) => server.listen(port, '127.0.0.1', ok));
  const actual = server.address().port;
  return {
    url: `http://127.0.0.1:${actual}`,
    port: actual,
    violations,
    close: () => new Promise((ok) => server.close(() => ok())),
  };
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const s = await startServer({ dist: process.argv[2], port: Number(process.argv[3] ?? 0) });
  console.log(s.url);
}
