// The tasks page with thousands of stored jobs, in headless Chromium on the
// built front end. A scripted bridge answers as the desktop's snapshot
// does: every answer is parsed from text, as the window's IPC hands it over,
// and names its job list; a list the page holds is left out, and after a
// change only the changed jobs come with the order of all. Prints, per job count: time to the first rows, the
// main-thread work of a poll (parse, state, render, layout) while the list
// is unchanged and when one job changed (main-thread CPU time from a trace,
// and wall time from the answer to the laid-out page), and how long clicks
// take to answer.
// Usage: node bench/studio_tasks/run.mjs [dist dir] [job counts, e.g. 2000,10000]
// (BENCH_POLLS sets the polls measured, 8 by default.)
import { createRequire } from 'node:module'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { loadavg, tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = fileURLToPath(new URL('.', import.meta.url))
const ui = resolve(here, '../../ui')
const require = createRequire(join(ui, 'package.json'))
const { chromium } = require('playwright-core')
const { serve } = await import(join(ui, 'tests/browser/serve.mjs'))

const dist = resolve(process.argv[2] || join(ui, 'dist'))
const counts = (process.argv[3] || '2000,10000').split(',').map(Number)
const POLLS = Number(process.env.BENCH_POLLS) || 8

// A job as the backend's snapshot lists it: no workflow graph nor request
// (the detail reads those), an output for the finished ones.
function jobs(n, now) {
  const statuses = ['completed', 'completed', 'completed', 'failed', 'canceled', 'completed', 'archive_failed']
  return Array.from({ length: n }, (_, i) => {
    const status = i === 0 ? 'running' : statuses[i % statuses.length]
    const id = `job-${String(n - i).padStart(6, '0')}`
    return {
      id, status, message: status === 'failed' ? '本地执行失败：节点 5（KSampler）：CUDA error: out of memory' : '',
      created: now - i * 60000, started_at: now - i * 60000 + 1000, ...(i ? { finished_at: now - i * 60000 + 9000 } : {}),
      workflow: { id: 'local-tiny', name: '导入的文生图' },
      outputs: status === 'completed' ? [{ id: `${id}-0`, name: `${id}-9_00001_.png`, kind: 'image', path: `/results/${id}-9_00001_.png`, bytes: 48213, width: 512, height: 512 }] : [],
    }
  })
}

const chromiumPath = execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim()
const server = await serve(dist)
const profile = mkdtempSync(join(tmpdir(), 'tessarix-bench-'))
const chrome = await chromium.launch({
  executablePath: chromiumPath, headless: true, chromiumSandbox: process.getuid?.() !== 0,
  args: ['--headless', '--disable-gpu', '--no-first-run'],
})
const browser = await chrome.newContext({ viewport: { width: 1380, height: 860 }, locale: 'zh-CN' })

// The main thread's CPU time for each poll, from a Chromium trace: the
// tasks between a poll's answer and its laid-out page, marked by the page.
// Under a loaded machine the wall clock counts the time the thread waited
// for a core; the trace's thread time does not.
async function pollCpu(page, during) {
  await chrome.startTracing(page, { categories: ['toplevel', 'blink.user_timing', 'devtools.timeline', 'v8', 'disabled-by-default-devtools.timeline'] })
  await during()
  const trace = JSON.parse((await chrome.stopTracing()).toString())
  const events = trace.traceEvents || trace
  const main = new Set(events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`))
  const marks = events.filter((e) => e.name === 'poll-start' || e.name === 'poll-end').sort((a, b) => a.ts - b.ts)
  const windows = []
  for (let i = 0; i + 1 < marks.length; i++) {
    if (marks[i].name === 'poll-start' && marks[i + 1].name === 'poll-end') windows.push([marks[i].ts, marks[i + 1].ts])
  }
  const tasks = events.filter((e) => e.ph === 'X' && e.name === 'ThreadControllerImpl::RunTask' && main.has(`${e.pid}:${e.tid}`))
  if (process.env.BENCH_BREAKDOWN) {
    const by = {}
    for (const e of events) {
      if (e.ph !== 'X' || !main.has(`${e.pid}:${e.tid}`) || e.name === 'ThreadControllerImpl::RunTask' || e.name === 'RunTask') continue
      if (windows.some(([f, t]) => e.ts < t && e.ts + e.dur > f)) by[e.name] = (by[e.name] || 0) + (e.tdur ?? e.dur) / 1000
    }
    console.log(Object.entries(by).sort((a, b) => b[1] - a[1]).slice(0, 12).map(([k, v]) => `${k} ${v.toFixed(1)}`).join(', '))
  }
  return windows.map(([from, to]) => tasks.filter((t) => t.ts < to && t.ts + t.dur > from).reduce((sum, t) => sum + (t.tdur ?? t.dur), 0) / 1000)
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const max = (xs) => (xs.length ? Math.max(...xs) : NaN)
const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(1)} ms` : '—')

console.log(`load average ${loadavg().map((x) => x.toFixed(1)).join(' ')}, ${POLLS} polls each`)
for (const n of counts) {
  const page = await browser.newPage()
  const list = jobs(n, Date.now())
  await page.addInitScript(([texts]) => {
    const base = { workflows: [{ id: 'local-tiny', name: '导入的文生图', engine: 'comfyui', media: ['image'], fields: [] }], models: [], downloads: [], engines: { llama: { running: false } }, local_api: { enabled: false, port: 0 }, roots: {} }
    // The backend's side: each job's text, the revision it last changed at,
    // and the order of all ids.
    const revs = texts.map(() => 1)
    const order = JSON.stringify(texts.map((t) => JSON.parse(t).id))
    let revision = 1
    window.__bench = {
      polls: [],
      change() {
        revision += 1
        texts[0] = texts[0].replace('"status":"running"', '"status":"completed"')
        revs[0] = revision
      },
    }
    const jobsPart = (known) => {
      if (known === revision) return ''
      if (typeof known === 'number' && known >= 1 && known < revision) {
        return `"jobs_changed":[${texts.filter((_, i) => revs[i] > known).join(',')}],"jobs_order":${order},`
      }
      return `"jobs":[${texts.join(',')}],`
    }
    window.__TESSARIX__ = {
      invoke(command, args) {
        if (command === 'get_agent_status') return Promise.resolve({ running: false, bound: false, configured: false, state: 'stopped', device_id: null })
        if (command === 'studio' && args.action === 'snapshot') {
          const known = args.args?.jobs_revision
          const held = known === revision
          const reply = `{${jobsPart(known)}"jobs_revision":${revision},${JSON.stringify(base).slice(1)}`
          return new Promise((ok) => setTimeout(() => {
            performance.mark('poll-start')
            const t0 = performance.now()
            ok(JSON.parse(reply))
            setTimeout(() => {
              void document.body.offsetHeight
              window.__bench.polls.push({ held, ms: performance.now() - t0 })
              performance.mark('poll-end')
            }, 0)
          }, 5))
        }
        if (command === 'studio' && args.action === 'theme_get') return Promise.resolve('dark')
        if (command === 'studio_agent') return Promise.reject('未知命令 studio_agent')
        return Promise.resolve(null)
      },
      listen: () => Promise.resolve(() => {}),
      convertFileSrc: () => '',
    }
  }, [list.map((j) => JSON.stringify(j))])
  await page.goto(server.url)
  await page.getByTestId('status-card').waitFor()
  const shown = await page.evaluate(async () => {
    const t0 = performance.now()
    document.querySelector('[data-studio=tasks]').click()
    while (!document.querySelector('[data-testid=job-table] tbody tr')) await new Promise((r) => setTimeout(r, 5))
    return performance.now() - t0
  })
  // Idle polls, then polls right after one job changed.
  const idleCpu = await pollCpu(page, async () => {
    const start = await page.evaluate(() => window.__bench.polls.length)
    await page.waitForFunction((k) => window.__bench.polls.length >= k, start + POLLS, { timeout: 240000, polling: 500 })
  })
  const changed = []
  const changedCpu = await pollCpu(page, async () => {
    for (let i = 0; i < 3; i++) {
      const before = await page.evaluate(() => window.__bench.polls.length)
      await page.evaluate(() => window.__bench.change())
      await page.waitForFunction((b) => window.__bench.polls.length > b, before, { timeout: 240000, polling: 100 })
      changed.push(await page.evaluate((b) => window.__bench.polls[b].ms, before))
    }
  })
  // A page that names no list (an older front end) is sent the whole list every poll.
  const idle = await page.evaluate(() => {
    const held = window.__bench.polls.filter((p) => p.held)
    return (held.length ? held : window.__bench.polls).map((p) => p.ms)
  })
  const clicks = {}
  const click = (selector) => page.evaluate(async (sel) => {
    const el = document.querySelector(sel)
    if (!el) return NaN
    const t0 = performance.now()
    el.click()
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))
    void document.body.offsetHeight
    return performance.now() - t0
  }, selector)
  clicks['filter 失败'] = await click('[data-testid=job-filter] label:nth-child(4) input')
  clicks['filter 全部'] = await click('[data-testid=job-filter] label:nth-child(1) input')
  clicks['next page'] = await click('[data-testid=job-pages] .btn-next')
  clicks['详情'] = await click('[data-testid=job-table] tbody tr button')
  const leave = await page.evaluate(async () => {
    const t0 = performance.now()
    document.querySelector('[data-studio=overview]').click()
    while (!document.querySelector('[data-testid=studio-page-overview]')) await new Promise((r) => setTimeout(r, 5))
    return performance.now() - t0
  })
  console.log(`${n} jobs: rows after ${ms(shown)}`)
  console.log(`  poll, list held: main-thread CPU median ${ms(median(idleCpu))}, max ${ms(max(idleCpu))}; wall median ${ms(median(idle))}, max ${ms(max(idle))}`)
  console.log(`  poll after a job changed: main-thread CPU median ${ms(median(changedCpu))}, max ${ms(max(changedCpu))}; wall median ${ms(median(changed))}, max ${ms(max(changed))}`)
  console.log(`  clicks: ${Object.entries(clicks).map(([k, v]) => `${k} ${ms(v)}`).join(', ')}; leaving the page ${ms(leave)}`)
  await page.close()
}
await browser.close()
await chrome.close()
server.close()
rmSync(profile, { recursive: true, force: true })
