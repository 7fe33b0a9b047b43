// A stand-in for the outside coding-assistant programs (codex, traecli,
// codebuddy), started by the desktop's real finding and starting code
// through a small shell shim: `node assistant_standin.mjs <scenario> ...args`.
// The scenario (JSON) scripts what the program does; what it was given
// (argv, working folder, environment, standard input, requests) is written
// to the scenario's `record` file.
//
// Modes, by the arguments the desktop passes:
//   login status / --version   the sign-in probe: `login` {exit, stdout, stderr, hang}
//   app-server                 Codex's model query: `models` {pages, banner, ask_first, error, silent, exit_at_once,
//                              grandchild}
//   anything else              one turn: `turn` {events, exit, reply_file, hang, flood, grandchild}
import fs from 'node:fs'
import { spawn } from 'node:child_process'
import readline from 'node:readline'

const [scenarioPath, ...args] = process.argv.slice(2)
const scenario = JSON.parse(fs.readFileSync(scenarioPath, 'utf8'))
const record = { argv: args, cwd: process.cwd(), pid: process.pid, env: {}, requests: [] }
for (const k of ['PATH', 'CODEX_THREAD_ID', 'CODEX_SESSION_ID', 'CODEBUDDY_IS_SANDBOX', 'CODEBUDDY_SKIP_PERMISSIONS'])
  record.env[k] = process.env[k] ?? null
const save = () => scenario.record && fs.writeFileSync(scenario.record, JSON.stringify(record))
const hang = () => setInterval(() => {}, 1000)
const line = (v) => process.stdout.write((typeof v === 'string' ? v : JSON.stringify(v)) + '\n')

function grandchild() {
  const child = spawn('/bin/sleep', ['300'], { stdio: 'ignore' })
  record.grandchild = child.pid
}

if ((args.includes('login') && args.includes('status')) || args.includes('--version')) {
  const s = scenario.login ?? {}
  save()
  if (s.stdout) process.stdout.write(s.stdout)
  if (s.stderr) process.stderr.write(s.stderr)
  if (s.hang) {
    grandchild()
    save()
    hang()
  } else process.exitCode = s.exit ?? 0
} else if (args.includes('app-server')) {
  const s = scenario.models ?? {}
  if (s.grandchild) grandchild()
  save()
  if (s.exit_at_once) process.exit(0)
  if (s.banner) line('codex app-server starting (not json)')
  let page = 0
  let asked = false
  const rl = readline.createInterface({ input: process.stdin })
  rl.on('line', (text) => {
    const msg = JSON.parse(text)
    record.requests.push(msg)
    save()
    if (s.silent) return
    if (msg.id === undefined) return
    if (s.ask_first && !asked && msg.method) {
      asked = true
      line({ jsonrpc: '2.0', id: 'ask-1', method: 'item/tool/requestUserInput', params: {} })
      line({ jsonrpc: '2.0', method: 'progress', params: {} })
      line({ jsonrpc: '2.0', id: String(msg.id), result: { wrong: 'text id' } })
    }
    if (msg.method === 'initialize') return line({ jsonrpc: '2.0', id: msg.id, result: { userAgent: 'stand-in' } })
    if (msg.method === 'model/list') {
      if (s.error) return line({ jsonrpc: '2.0', id: msg.id, error: s.error })
      const p = s.pages[Math.min(page++, s.pages.length - 1)]
      return line({ jsonrpc: '2.0', id: msg.id, result: p })
    }
  })
  if (s.silent) hang()
} else {
  const s = scenario.turn ?? {}
  const chunks = []
  process.stdin.on('data', (c) => chunks.push(c))
  process.stdin.on('end', () => {
    record.stdin = Buffer.concat(chunks).toString('utf8')
    if (s.grandchild) grandchild()
    save()
    for (const e of s.events ?? []) line(e)
    if (s.flood) process.stdout.write('x'.repeat(s.flood) + '\n')
    const at = args.indexOf('--output-last-message')
    if (s.reply_file !== undefined && at >= 0) fs.writeFileSync(args[at + 1], Buffer.from(s.reply_file, s.reply_encoding ?? 'utf8'))
    if (s.hang) hang()
    else process.exitCode = s.exit ?? 0
  })
}
