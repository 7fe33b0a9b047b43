import { chromium } from 'playwright-core'
import { execFileSync } from 'node:child_process'
import { serve } from './serve.mjs'
const exe = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim()
const server = await serve('/work/wt/desktop-idle/build/ui/dist')
const browser = await chromium.launch({ executablePath: exe, headless: true, args: ['--disable-gpu'] })
const page = await browser.newPage({ viewport: { width: 1380, height: 860 } })
const started = new Date(Date.now() - 120000).toISOString()
await page.addInitScript((started) => {
  const answers = {
    get_agent_status: {"running":true,"process_id":4312,"started_at":started,"bound":true,"configured":true,"sharing":true,"device_id":"42","application_id":"3","base_url":"http://127.0.0.1","comfy_url":"http://127.0.0.1:9","state":"ready","reason":"","updated_at":started,"runtime_backend":"CPU","active_attempt":null,"progress":null},
    get_comfy_queue: {"reachable":true,"queue_running":0,"queue_pending":0,"error":null},
    get_cloud_connection: null, get_order_history: {"items":[],"summary":null}, get_claimable_workflows: ["bench"], get_runtime_logs: [],
    benchmark_fetch_cases: {"cases":[],"summary":{"total_cases":0,"can_dispatch":true},"api_origin":"","hardware":null},
  }
  const invoke = (command, args = {}) => Promise.resolve(JSON.parse(JSON.stringify(command === 'studio' ? (args.action === 'theme_get' ? 'dark' : null) : (answers[command] ?? null))))
  window.__TESSARIX__ = Object.freeze({ invoke, listen: async () => () => {}, unlisten: async () => {}, convertFileSrc: (p) => p, _emit: () => {} })
}, started)
await page.goto(server.url + '/index.html')
await page.waitForTimeout(3000)
const cdp = await page.context().newCDPSession(page)
await cdp.send('Profiler.enable')
await cdp.send('Profiler.setSamplingInterval', { interval: 100 })
await cdp.send('Profiler.start')
const m0 = await cdp.send('Performance.enable').then(() => cdp.send('Performance.getMetrics'))
await page.waitForTimeout(10000)
const m1 = await cdp.send('Performance.getMetrics')
const { profile } = await cdp.send('Profiler.stop')
const self = new Map()
const dt = profile.timeDeltas; const byId = new Map(profile.nodes.map(n => [n.id, n]))
for (let i = 0; i < profile.samples.length; i++) { const n = byId.get(profile.samples[i]); const k = n.callFrame.functionName + ' ' + n.callFrame.url.split('/').pop() + ':' + n.callFrame.lineNumber + ':' + n.callFrame.columnNumber; self.set(k, (self.get(k) || 0) + (dt[i] || 0)) }
console.log([...self].sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => (v / 1000).toFixed(1) + ' ms ' + k).join('\n'))
const g = (m, n) => m.metrics.find(x => x.name === n)?.value
for (const n of ['ScriptDuration', 'LayoutDuration', 'RecalcStyleDuration', 'TaskDuration', 'LayoutCount', 'RecalcStyleCount']) console.log(n, (g(m1, n) - g(m0, n)).toFixed(4))
console.log(await page.evaluate(() => document.querySelector('[data-testid=uptime]')?.textContent))
await browser.close()
