// A tiny static server for the built front end, answering like the desktop
// shell does: unknown paths get index.html and pages carry the shell's CSP.
import { createServer } from 'node:http'
import { readFile, stat } from 'node:fs/promises'
import { extname, join, normalize, sep } from 'node:path'

export const CSP =
  "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data: asset: http://asset.localhost; " +
  "media-src 'self' asset: http://asset.localhost; font-src 'self' data:; style-src 'self' 'unsafe-inline'; " +
  "object-src 'none'; base-uri 'none'"

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.jpg': 'image/jpeg',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
}

async function resolve(root, urlPath) {
  let path = decodeURIComponent(urlPath.split('?')[0]).replace(/\/$/, '')
  if (!path) path = '/index.html'
  for (const candidate of [path, `${path}.html`, `${path}/index.html`, '/index.html']) {
    const file = normalize(join(root, candidate))
    if (!file.startsWith(root + sep)) continue
    try {
      if ((await stat(file)).isFile()) return file
    } catch {
      // try the next candidate
    }
  }
  return null
}

export function serve(root) {
  const requests = []
  const server = createServer(async (req, res) => {
    requests.push(req.url)
    const file = await resolve(root, req.url)
    if (!file) {
      res.writeHead(404).end()
      return
    }
    const type = TYPES[extname(file)] || 'application/octet-stream'
    const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' }
    if (type.startsWith('text/html')) headers['Content-Security-Policy'] = CSP
    res.writeHead(200, headers).end(await readFile(file))
  })
  return new Promise((ok) => {
    server.listen(0, '127.0.0.1', () => {
      ok({ url: `http://127.0.0.1:${server.address().port}`, requests, close: () => server.close() })
    })
  })
}
