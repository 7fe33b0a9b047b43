// Drives the built front end in headless Chromium: the preview variants,
// theme switching, the owner's actions and a screenshot of every view.
// Usage: node tests/browser/run.mjs [dist dir] [screenshot dir]
import { chromium } from 'playwright-core'
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { recordedReply } from './recorded.mjs'
import { serve } from './serve.mjs'
import { studioTests } from './studio.mjs'

const here = fileURLToPath(new URL('.', import.meta.url))
const distDir = resolve(process.argv[2] || join(here, '../../dist'))
const shotDir = resolve(process.argv[3] || join(here, '../../artifacts'))
mkdirSync(shotDir, { recursive: true })

const chromiumPath = execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], {
  encoding: 'utf8',
}).trim()

const server = await serve(distDir)
const profile = mkdtempSync(join(tmpdir(), 'tessarix-ui-'))
const context = await chromium.launchPersistentContext(profile, {
  executablePath: chromiumPath,
  headless: true,
  // Chromium refuses its sandbox as root; elsewhere keep it.
  chromiumSandbox: process.getuid?.() !== 0,
  viewport: { width: 1380, height: 860 },
  locale: 'zh-CN',
  args: [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
  ],
})

const results = []
async function test(name, fn) {
  const page = await context.newPage()
  const problems = []
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`))
  page.on('console', (m) => {
    if (m.type() === 'error' || /Failed to resolve (component|directive)/.test(m.text())) problems.push(`console: ${m.text()}`)
  })
  const unresolved = new Set()
  await page.exposeFunction('__unresolvedTag', (tag) => unresolved.add(tag))
  await page.addInitScript(() => {
    window.__csp = []
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`))
    // A component the app never registered renders as a bare tag of its
    // name: every element ever added to any view is checked for one, and
    // reported at once, since a navigation forgets the page's own state.
    const reported = new Set()
    const check = (el) => {
      if (el.namespaceURI !== 'http://www.w3.org/1999/xhtml') return
      const tag = el.localName
      if (!(el instanceof HTMLUnknownElement || (tag.includes('-') && !customElements.get(tag)))) return
      if (!reported.has(tag)) window.__unresolvedTag(tag)
      reported.add(tag)
    }
    const scan = (root) => {
      if (root.nodeType !== 1) return
      check(root)
      for (const el of root.querySelectorAll('*')) check(el)
    }
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) scan(n)
    }).observe(document, { childList: true, subtree: true })
  })
  try {
    await fn(page)
    const csp = await page.evaluate(() => window.__csp).catch(() => [])
    if (csp.length) problems.push(`CSP violations: ${csp.join(', ')}`)
    if (unresolved.size) problems.push(`components left unresolved: ${[...unresolved].join(', ')}`)
    if (problems.length) throw new Error(problems.join('\n'))
    results.push([name, null])
    console.log(`ok - ${name}`)
  } catch (error) {
    results.push([name, error])
    const also = unresolved.size && !String(error).includes('unresolved') ? `\ncomponents left unresolved: ${[...unresolved].join(', ')}` : ''
    console.log(`not ok - ${name}\n  ${`${error.stack || error}${also}`.split('\n').join('\n  ')}`)
    await page.screenshot({ path: join(shotDir, `failed-${name.replace(/\W+/g, '-')}.png`) }).catch(() => {})
  } finally {
    await page.close()
  }
}

function expect(cond, message) {
  if (!cond) throw new Error(message)
}
const text = (page, sel) => page.locator(sel).first().innerText()
async function open(page, query = '') {
  await page.goto(`${server.url}/${query}`)
  await page.getByTestId('status-card').waitFor()
}
async function waitText(page, sel, wanted) {
  await page.locator(sel).filter({ hasText: wanted }).first().waitFor({ timeout: 5000 })
}

await test('preview overview shows the recorded machine', async (page) => {
  await open(page)
  await waitText(page, '[data-testid=status-label]', '本机已就绪')
  expect((await text(page, '[data-testid=preview-tag]')) === '浏览器预览', 'preview tag')
  expect((await text(page, '[data-testid=preview-banner]')).includes('演示数据 · 桌面客户端显示本机与平台的实际状态'), 'banner')
  await waitText(page, '[data-testid=task-headline]', '正在加急抢单')
  await waitText(page, '[data-testid=primary-action]', '暂停接单')
  await waitText(page, '[data-testid=env-card]', '运行 0 · 排队 0')
  expect((await page.title()) === '工作台 · Tessarin', `title ${await page.title()}`)
  // The studio module is loaded only on the first visit of a studio page.
  expect(!server.requests.some((r) => r.includes('StudioWorkspace')), 'studio chunk loaded early')
})

const variants = [
  ['unbound', '等待绑定', '设备尚未绑定', '绑定设备'],
  ['busy', '正在执行', '算力引擎推理中', '暂停接单'],
  ['error', '推理环境初始化中', '推理环境初始化中', '暂停接单'],
]
for (const [variant, label, headline, primary] of variants) {
  await test(`preview variant ${variant}`, async (page) => {
    await open(page, `?preview=${variant}`)
    await waitText(page, '[data-testid=status-label]', label)
    await waitText(page, '[data-testid=task-headline]', headline)
    await waitText(page, '[data-testid=primary-action]', primary)
    if (variant === 'busy') {
      await waitText(page, '[data-testid=progress-detail]', '1/3 (33%)')
      await waitText(page, '[data-testid=task-card]', '采样推理中（节点 3）')
    }
    if (variant === 'error') {
      await waitText(page, '[data-testid=status-card]', '本地算力推理环境正在初始化与预热中，请稍候。')
      await waitText(page, '[data-testid=env-card]', '无法连接本机 ComfyUI，请确认它已启动且端口正确。')
    }
  })
}

// The page's running animations (held-still ones are paused), each with the
// time it ends: the web view draws in software, so an endless one costs a
// core for as long as it shows. Transitions are listed too but are not held
// still; they last a fraction of a second.
const liveAnimations = (page) =>
  page.evaluate(() =>
    document.getAnimations()
      .filter((a) => a.playState === 'running')
      .map((a) => ({ name: a.animationName || a.transitionProperty || '?', keyframes: Boolean(a.animationName), end: a.effect.getComputedTiming().endTime })),
  )
const keyframed = (live) => live.filter((a) => a.keyframes)
const endless = (live) => live.filter((a) => !Number.isFinite(a.end)).map((a) => a.name)
const ringOpacity = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.claiming span')].map((s) => Number(getComputedStyle(s).opacity)))

await test('the claiming picture plays, then rests, and holds still while the window is away', async (page) => {
  await open(page)
  await page.getByTestId('claiming-picture').waitFor()
  let live = await liveAnimations(page)
  expect(live.some((a) => a.name === 'tx-claim-ripple'), `the ripple does not play: ${JSON.stringify(live)}`)
  expect(!endless(live).length, `endless animations: ${endless(live)}`)
  expect(live.every((a) => a.end <= 12000), `an animation runs past 12 s: ${JSON.stringify(live)}`)

  // Behind another window, then back: held still, then played once more.
  await page.evaluate(() => {
    document.hasFocus = () => false
    window.dispatchEvent(new Event('blur'))
  })
  live = await liveAnimations(page)
  expect(!keyframed(live).length, `running while the window is behind another: ${JSON.stringify(live)}`)
  await page.evaluate(() => {
    document.hasFocus = () => true
    window.dispatchEvent(new Event('focus'))
  })
  live = await liveAnimations(page)
  expect(live.some((a) => a.name === 'tx-claim-ripple'), 'the ripple does not play again on return')

  // Hidden or minimised.
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' })
    document.dispatchEvent(new Event('visibilitychange'))
  })
  live = await liveAnimations(page)
  expect(!keyframed(live).length, `running while the window is hidden: ${JSON.stringify(live)}`)

  // Where it ends is the still picture, not empty space.
  await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()))
  const rest = await ringOpacity(page)
  expect(rest.length === 3 && rest.every((o) => o > 0.2), `rings at rest: ${rest}`)
})

await test('reduced motion shows the still picture at once and no page runs an endless animation', async (page) => {
  await page.emulateMedia({ reducedMotion: 'reduce' })
  await open(page)
  await page.getByTestId('claiming-picture').waitFor()
  await page.waitForTimeout(50)
  let live = await liveAnimations(page)
  expect(!live.length, `running under reduced motion: ${JSON.stringify(live)}`)
  const rest = await ringOpacity(page)
  expect(rest.length === 3 && rest.every((o) => o > 0.2), `rings under reduced motion: ${rest}`)

  await page.emulateMedia({ reducedMotion: 'no-preference' })
  for (const variant of ['busy', 'error', 'unbound']) {
    await open(page, `?preview=${variant}`)
    await page.waitForTimeout(100)
    live = await liveAnimations(page)
    expect(!endless(live).length, `endless animations in ${variant}: ${endless(live)}`)
  }
})

await test('the 1 s tick does not move the layout', async (page) => {
  await open(page, '?preview=busy')
  await waitText(page, '[data-testid=progress-detail]', '1/3')
  const box = async () => JSON.stringify(await page.evaluate(() =>
    ['status-card', 'task-card', 'env-card'].map((id) => {
      const r = document.querySelector(`[data-testid=${id}]`).getBoundingClientRect()
      return [Math.round(r.top), Math.round(r.height)]
    })))
  const before = await box()
  const detail = await text(page, '[data-testid=progress-detail]')
  await page.waitForTimeout(2300)
  expect((await box()) === before, 'cards moved during the tick')
  const later = await text(page, '[data-testid=progress-detail]')
  expect(later !== detail && /已耗时 00:0\d$/.test(later), `the elapsed time does not count: ${detail} then ${later}`)
})

await test('theme defaults to dark, switches and persists', async (page) => {
  await open(page)
  expect(await page.evaluate(() => document.documentElement.classList.contains('dark')), 'dark by default')
  await page.getByTestId('theme-toggle').click()
  const state = await page.evaluate(() => [
    document.documentElement.dataset.theme, document.documentElement.classList.contains('dark'),
    localStorage.getItem('rur-evize-theme'),
  ])
  expect(JSON.stringify(state) === '["light",false,"light"]', `after toggle ${state}`)
  await page.reload()
  await page.getByTestId('status-card').waitFor()
  expect(await page.evaluate(() => document.documentElement.dataset.theme) === 'light', 'kept after reload')
  await page.evaluate(() => localStorage.removeItem('rur-evize-theme'))
})

await test('pause, resume and stop move the preview through the recorded states', async (page) => {
  await open(page)
  await waitText(page, '[data-testid=primary-action]', '暂停接单')
  await page.getByTestId('primary-action').click()
  await waitText(page, '[data-testid=notice-success]', '已暂停本机接单。')
  await waitText(page, '[data-testid=status-label]', '已暂停接单')
  // The recorded platform has no benchmark passed yet: resuming waits for one.
  await page.getByTestId('primary-action').click()
  await page.getByTestId('benchmark').waitFor()
  await waitText(page, '[data-testid=benchmark] [data-testid=notice-error]', '接单前请先完成至少一个平台工作流的算力达标评估。')
  await page.locator('[data-nav=overview]').click()
  await page.getByTestId('stop-action').click()
  await page.getByRole('dialog').getByText('停止接单服务？').waitFor()
  await page.getByRole('button', { name: '停止接单服务' }).last().click()
  await waitText(page, '[data-testid=notice-success]', '接单服务已停止。')
  await waitText(page, '[data-testid=status-label]', '接单服务已停止')
  await waitText(page, '[data-testid=primary-action]', '启动接单服务')
})

await test('binding view checks fields, focuses the first bad one, binds and hands errors to the assistant', async (page) => {
  await open(page, '?preview=unbound')
  await page.getByTestId('primary-action').click()
  await page.getByTestId('binding').waitFor()
  await page.locator('#comfy-url').fill('http://192.168.1.20:8188')
  await page.getByTestId('bind-device').click()
  await waitText(page, '.field.invalid .field-error', '请选择一个已审核的接入申请。')
  await waitText(page, '.field.invalid .field-error', '请输入本机地址，例如 http://127.0.0.1:8188。')
  expect(await page.evaluate(() => document.activeElement?.id === 'approved-application'), 'focus on the application')
  await page.locator('#platform-url').fill('https://platform.example.com/?x=1')
  await page.getByTestId('query-applications').click()
  expect(await page.evaluate(() => document.activeElement?.id === 'platform-url'), 'focus on the address')
  await page.locator('#platform-url').fill('https://platform.example.com')
  await page.locator('#developer-key').fill('sk-demo-secret')
  await page.getByTestId('query-applications').click()
  await waitText(page, '[data-testid=binding]', 'idle compute')
  await page.getByTestId('save-connection').click()
  await waitText(page, '[data-testid=notice-error]', '请从桌面应用打开，以连接本机模型与运行环境。')
  await page.locator('#comfy-url').fill('http://127.0.0.1:8188')
  await page.getByTestId('bind-device').click()
  await waitText(page, '[data-testid=status-label]', '已暂停接单')
  await waitText(page, '[data-testid=primary-action]', '恢复接单')
  await open(page, '?preview=unbound')
  await page.getByTestId('primary-action').click()
  await page.locator('#platform-url').fill('https://platform.example.com')
  await page.locator('#developer-key').fill('sk-demo-secret')
  await page.getByTestId('save-connection').click()
  await waitText(page, '[data-testid=notice-error]', '请从桌面应用打开，以连接本机模型与运行环境。')
  await page.getByTestId('ask-ai').click()
  await page.getByTestId('studio').waitFor()
  const prompt = await page.getByTestId('chat-input').inputValue()
  expect(prompt.startsWith('我在Tessarin「机主工作台操作」遇到以下报错'), `prompt ${prompt}`)
  expect(prompt.includes('报错信息：请从桌面应用打开，以连接本机模型与运行环境。'), 'prompt carries the error')
  expect(server.requests.some((r) => r.includes('StudioWorkspace')), 'studio chunk loaded on demand')
})

await test('benchmark preview lists the recorded case and runs it with the recorded start and finish', async (page) => {
  await open(page)
  await page.locator('[data-nav=benchmark]').click()
  await page.getByTestId('case-detail').waitFor()
  await waitText(page, '[data-testid=case-detail]', recordedReply('benchmark_fetch_cases', 'bound').cases[0].title)
  await page.getByTestId('start-benchmark').click()
  await page.getByTestId('run-verdict').waitFor({ timeout: 8000 })
})

await test('sidebar collapses to icons and remembers it', async (page) => {
  await open(page)
  // Expanded, the labels are on screen and hovering shows no tip.
  await page.locator('[data-nav=history]').hover()
  await page.waitForTimeout(300)
  expect(!(await page.getByRole('tooltip').isVisible()), 'no tip while the labels show')
  await page.getByTestId('sidebar-toggle').click()
  expect(await page.evaluate(() => localStorage.getItem('rur-evize-sidebar-collapsed')) === '1', 'stored')
  const width = await page.getByTestId('sidebar').evaluate((el) => el.getBoundingClientRect().width)
  expect(width <= 64, `collapsed width ${width}`)
  await page.locator('[data-nav=history]').hover()
  await page.getByRole('tooltip', { name: '接单记录' }).waitFor()
  // One tip serves every link: it moves to the next one hovered.
  await page.locator('[data-studio=models]').hover()
  await page.getByRole('tooltip', { name: '模型库' }).waitFor()
  expect((await page.getByRole('tooltip').count()) === 1, 'one tip on the page')
  const tip = await page.getByRole('tooltip').boundingBox()
  const link = await page.locator('[data-studio=models]').boundingBox()
  expect(tip.x >= link.x + link.width && Math.abs(tip.y + tip.height / 2 - (link.y + link.height / 2)) < 4, 'tip right of its link')
  await page.getByTestId('content').hover()
  await page.getByRole('tooltip').waitFor({ state: 'hidden' })
  // The keyboard opens a collapsed link: its tip does not take the key.
  await page.locator('[data-nav=history]').focus()
  await page.keyboard.press('Enter')
  await page.locator('.owner-view[data-view=history]').waitFor()
  await page.getByTestId('sidebar-toggle').click()
})

await test('the header theme button names its action in a tip', async (page) => {
  await open(page)
  await page.getByTestId('theme-toggle').hover()
  await page.getByRole('tooltip', { name: '切换到浅色主题' }).waitFor()
  const tip = await page.getByRole('tooltip').boundingBox()
  const button = await page.getByTestId('theme-toggle').boundingBox()
  expect(tip.y >= button.y + button.height, 'tip below its button')
  await page.getByTestId('theme-toggle').click()
  await page.getByRole('tooltip', { name: '切换到深色主题' }).waitFor()
  // Enter and Space work the button as a click does (the page is left dark,
  // as it was found).
  await page.keyboard.press('Space')
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark')
  await page.keyboard.press('Enter')
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light')
  await page.keyboard.press('Enter')
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark')
})

// A scripted stand-in for the desktop shell's bridge, so the desktop path
// (real commands, events, history and logs with data) runs in the browser.
// Every answer is a recorded reply of the back end; only the status' times
// move to now, so the uptime reads as the page would see it.
function fakeBridge(theme, patch = {}) {
  const now = Date.now()
  const status = {
    ...recordedReply('get_agent_status', 'ready'),
    started_at: new Date(now - 600000).toISOString(), updated_at: new Date(now).toISOString(), ...patch.status,
  }
  return {
    theme, status,
    history: recordedReply('get_order_history', 'ready'),
    logs: recordedReply('get_runtime_logs', 'no_comfyui'),
    queue: recordedReply('get_comfy_queue', 'ready'),
    diagnostics: recordedReply('run_diagnostics', 'ready'),
    connection: recordedReply('get_cloud_connection', 'bound'),
    paused: recordedReply('set_sharing', 'paused'),
    benchmark: recordedReply('benchmark_fetch_cases', 'bound'),
    monitor: recordedReply('system_monitor', 'running'),
    update: recordedReply('check_app_update', 'bound'),
  }
}

async function desktopPage(page, theme = 'light', patch = {}) {
  const data = fakeBridge(theme, patch)
  await page.addInitScript((d) => {
    window.__calls = []
    const answers = {
      get_agent_status: () => d.status,
      get_order_history: () => d.history,
      get_runtime_logs: () => d.logs,
      get_comfy_queue: () => d.queue,
      get_cloud_connection: () => d.connection,
      run_diagnostics: () => d.diagnostics,
      benchmark_fetch_cases: () => d.benchmark,
      set_sharing: ({ enabled }) => (enabled ? d.status : Object.assign(d.status, d.paused)),
      check_app_update: () => d.update,
      studio: (args) => (args.action === 'theme_get' ? d.theme : null),
      system_monitor: () => d.monitor,
    }
    window.__TESSARIX__ = {
      invoke(command, args) {
        window.__calls.push([command, args])
        const answer = answers[command]
        return answer ? Promise.resolve(answer(args || {})) : Promise.resolve(null)
      },
      listen() {
        return Promise.resolve(() => {})
      },
    }
  }, data)
  await open(page)
  return data
}

await test('while sharing, each second writes only the uptime, out of the flow, with the tick\'s reads', async (page) => {
  await desktopPage(page, 'light', { status: { started_at: new Date(Date.now() - 4 * 60000 - 437).toISOString() } })
  await waitText(page, '[data-testid=uptime]', '4 分')
  await page.waitForTimeout(1500)
  const seen = await page.evaluate(() => new Promise((done) => {
    const uptime = document.querySelector('[data-testid=uptime]')
    const outside = []
    const writes = []
    const reads = []
    const bridge = window.__TESSARIX__
    const invoke = bridge.invoke
    bridge.invoke = (command, args) => {
      if (command === 'get_agent_status') reads.push(performance.now())
      return invoke.call(bridge, command, args)
    }
    const describe = (n) => (n.nodeType === 3 ? `text in ${n.parentElement?.className}` : `${n.localName}.${n.className}`)
    const watch = new MutationObserver((list) => {
      for (const m of list) {
        if (uptime.contains(m.target)) writes.push([performance.now(), uptime.textContent])
        else outside.push(`${m.type} ${describe(m.target)} ${m.attributeName || ''}`)
      }
    })
    watch.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true })
    setTimeout(() => { watch.disconnect(); done({ outside, writes, reads }) }, 4200)
  }))
  expect(!seen.outside.length, `written besides the uptime: ${seen.outside}`)
  const texts = seen.writes.map(([, t]) => t)
  expect(texts.length >= 3 && texts.every((t) => /^4 分 \d+ 秒$/.test(t)), `uptime texts: ${texts}`)
  const seconds = texts.map((t) => Number(/(\d+) 秒$/.exec(t)[1]))
  expect(seconds.every((v, i) => i === 0 || v === seconds[i - 1] + 1), `every second once: ${seconds}`)
  // Drawn in the wake-up that reads the status, not on a timer of its own.
  const lag = seen.writes.map(([at]) => Math.min(...seen.reads.map((r) => (at >= r ? at - r : Infinity))))
  expect(lag.every((ms) => ms < 40), `uptime written after the status read by ${lag.map((ms) => ms.toFixed(1))} ms`)
  const position = await page.evaluate(() => getComputedStyle(document.querySelector('[data-testid=uptime] > span')).position)
  expect(position === 'absolute', `the uptime lays out its card: ${position}`)
})

await test('desktop mode speaks to the bridge and shows history and logs', async (page) => {
  await desktopPage(page, 'light')
  await waitText(page, '[data-testid=status-label]', '本机已就绪')
  expect(!(await page.getByTestId('preview-tag').count()), 'no preview tag with a bridge')
  // The backend's stored theme is adopted when the owner has not chosen one.
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light')
  const calls = await page.evaluate(() => window.__calls)
  const names = calls.map(([c]) => c)
  for (const c of ['get_agent_status', 'get_cloud_connection', 'run_diagnostics', 'get_comfy_queue', 'get_order_history', 'plugin:window|set_theme'])
    expect(names.includes(c), `missing call ${c}`)
  const diag = calls.find(([c]) => c === 'run_diagnostics')[1]
  expect(diag.comfyUrl === null, 'configured device runs diagnostics without an address')
  await page.locator('[data-nav=history]').click()
  await waitText(page, '[data-summary=total_earning_minor]', '¥1.50')
  await waitText(page, '[data-tab=accepted]', '1')
  await waitText(page, '[data-testid=history]', '已验收')
  await waitText(page, '[data-testid=history]', '待结算')
  const historyRows = () => page.locator('[data-testid=history] .el-table__body tr').count()
  await page.locator('[data-tab=active]').click()
  await page.waitForFunction(() => !document.querySelector('[data-testid=history] .el-table__body tr'))
  await page.locator('[data-tab=all]').click()
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=history] .el-table__body tr').length === 1)
  expect((await historyRows()) === 1, 'all tab shows the one order')
  await page.waitForTimeout(300)
  await page.screenshot({ path: join(shotDir, 'history-data-light.png') })
  await page.locator('[data-nav=overview]').click()
  await page.getByRole('button', { name: '运行日志' }).click()
  await waitText(page, '[data-testid=logs]', '本机诊断异常')
  const logRows = () => page.evaluate(() => document.querySelectorAll('[data-testid=logs] .el-table__body tr').length)
  for (const [level, count] of [['警告', 1], ['错误', 0], ['信息', 2], ['全部', 3]]) {
    await page.getByTestId('logs').locator('.el-radio-button').filter({ hasText: level }).click()
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid=logs] .el-table__body tr').length === n, count)
    expect((await logRows()) === count, `level ${level} shows ${count}`)
  }
  await page.getByTestId('logs').locator('.el-radio-button').filter({ hasText: '警告' }).click()
  await waitText(page, '[data-testid=logs] .el-table__body', '本机诊断发现异常，请检查硬件检测结果和 ComfyUI 连接。')
  await page.getByTestId('logs').locator('.el-radio-button').filter({ hasText: '全部' }).click()
  await page.getByPlaceholder('搜索事件、详情或任务编号').fill('共享')
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=logs] .el-table__body tr').length === 1)
  await page.getByPlaceholder('搜索事件、详情或任务编号').fill('')
  await page.waitForTimeout(300)
  await page.screenshot({ path: join(shotDir, 'logs-data-light.png') })
  // The recommended update opens the banner 3 s after mount.
  await page.getByTestId('update-banner').waitFor({ timeout: 6000 })
  await waitText(page, '[data-testid=update-banner]', '发现新版本 v0.2.0')
  await waitText(page, '[data-testid=sidebar]', '有新版')
})

await test('the benchmark gate holds back only taking orders and tells why on the benchmark', async (page) => {
  // The recorded platform's one case is not passed yet.
  await desktopPage(page, 'dark')
  await waitText(page, '[data-testid=primary-action]', '暂停接单')
  await page.waitForFunction(() => window.__calls.some(([c]) => c === 'benchmark_fetch_cases'))
  await page.getByTestId('primary-action').click()
  await waitText(page, '[data-testid=notice-success]', '已暂停本机接单。')
  expect(await page.getByTestId('overview').isVisible(), 'pausing stays on the overview')
  const sharing = (await page.evaluate(() => window.__calls)).filter(([c]) => c === 'set_sharing')
  expect(JSON.stringify(sharing) === '[["set_sharing",{"enabled":false}]]', `set_sharing calls ${JSON.stringify(sharing)}`)
  await waitText(page, '[data-testid=primary-action]', '恢复接单')
  await page.getByTestId('primary-action').click()
  await page.getByTestId('benchmark').waitFor()
  await waitText(page, '[data-testid=benchmark] [data-testid=notice-error]', '接单前请先完成至少一个平台工作流的算力达标评估。')
  const after = (await page.evaluate(() => window.__calls)).filter(([c]) => c === 'set_sharing')
  expect(after.length === 1, 'resuming was held back')
})

await test('long addresses keep their port visible at 1280 px', async (page) => {
  await page.setViewportSize({ width: 1280, height: 800 })
  await desktopPage(page, 'dark', {
    status: {
      base_url: 'https://compute-platform-with-a-rather-long-name.region-east.example.com:8443',
      comfy_url: 'http://127.0.0.1:18188',
    },
  })
  await waitText(page, '[data-testid=platform-address]', ':8443')
  for (const [id, port, cut] of [['platform-address', ':8443', true], ['comfy-address', ':18188', false]]) {
    const box = await page.getByTestId(id).evaluate((dd) => {
      const tail = dd.querySelector('.address-tail').getBoundingClientRect()
      const head = dd.querySelector('.address-head')
      const r = dd.getBoundingClientRect()
      return {
        tail: dd.querySelector('.address-tail').textContent, width: tail.width, inside: tail.right <= r.right + 0.5,
        cut: head.scrollWidth > head.clientWidth,
      }
    })
    expect(box.tail === port && box.width > 0 && box.inside, `${id} hides its port: ${JSON.stringify(box)}`)
    if (cut) expect(box.cut, `${id} was not long enough to test`)
  }
  await page.screenshot({ path: join(shotDir, 'overview-long-addresses-1280.png') })
})

await test('the benchmark samples the GPU only while it shows', async (page) => {
  await desktopPage(page, 'dark')
  const samples = () => page.evaluate(() => window.__calls.filter(([c]) => c === 'system_monitor').length)
  const setHidden = (hidden) => page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h })
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') })
    document.dispatchEvent(new Event('visibilitychange'))
  }, hidden)
  await page.locator('[data-nav=benchmark]').click()
  await page.getByTestId('benchmark').waitFor()
  await page.waitForFunction(() => window.__calls.filter(([c]) => c === 'system_monitor').length >= 2, null, { timeout: 5000 })
  await setHidden(true)
  const hiddenAt = await samples()
  await page.waitForTimeout(4000)
  expect((await samples()) === hiddenAt, `sampled while hidden: ${(await samples()) - hiddenAt}`)
  await setHidden(false)
  await page.waitForFunction((n) => window.__calls.filter(([c]) => c === 'system_monitor').length > n, hiddenAt, { timeout: 3000 })
  await page.locator('[data-nav=overview]').click()
  const leftAt = await samples()
  await page.waitForTimeout(4000)
  expect((await samples()) === leftAt, `sampled behind another view: ${(await samples()) - leftAt}`)
})

// Every page the sidebar reaches, in desktop mode; the test wrapper fails
// on any component left unresolved on the way.
await test('every sidebar page renders with its components resolved', async (page) => {
  await desktopPage(page, 'dark')
  const targets = await page.evaluate(() =>
    [...document.querySelectorAll('[data-testid=sidebar] [data-nav], [data-testid=sidebar] [data-studio]')].map((el) =>
      el.dataset.nav ? `[data-nav="${el.dataset.nav}"]` : `[data-studio="${el.dataset.studio}"]`))
  expect(targets.length >= 10, `only ${targets.length} sidebar links`)
  for (const target of targets) {
    await page.locator(`[data-testid=sidebar] ${target}`).first().click()
    await page.waitForTimeout(150)
    const live = endless(await liveAnimations(page))
    expect(!live.length, `endless animations on ${target}: ${live}`)
  }
  for (const name of ['运行日志', '诊断日志']) {
    await page.locator('[data-testid=sidebar] [data-nav=overview]').click()
    await page.getByRole('button', { name }).click()
    await page.waitForTimeout(150)
  }
})

const views = [
  ['overview', null], ['benchmark', 'benchmark'], ['history', 'history'], ['logs', null],
  ['diagnostics', null], ['binding', null], ['studio', null],
]
for (const theme of ['dark', 'light']) {
  await test(`screenshots of every view (${theme})`, async (page) => {
    await page.addInitScript((t) => localStorage.setItem('rur-evize-theme', t), theme)
    for (const [view] of views) {
      const query = view === 'binding' ? '?preview=unbound' : ''
      await open(page, query)
      if (view === 'benchmark' || view === 'history') await page.locator(`[data-nav=${view}]`).click()
      if (view === 'logs') await page.getByRole('button', { name: '运行日志' }).click()
      if (view === 'diagnostics') await page.getByRole('button', { name: '诊断日志' }).click()
      if (view === 'binding') await page.getByTestId('primary-action').click()
      if (view === 'studio') await page.locator('[data-studio=chat]').click()
      await page.getByTestId(view).waitFor()
      await page.waitForTimeout(400)
      await page.screenshot({ path: join(shotDir, `${view}-${theme}.png`) })
    }
    await page.setViewportSize({ width: 960, height: 640 })
    await open(page, '?preview=busy')
    await page.waitForTimeout(400)
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth)
    expect(!overflow, 'horizontal overflow at 960 × 640')
    await page.screenshot({ path: join(shotDir, `overview-busy-960x640-${theme}.png`) })
  })
}

await studioTests({ test, expect, server, shotDir })

await context.close()
server.close()
rmSync(profile, { recursive: true, force: true })
const failed = results.filter(([, e]) => e).length
console.log(`${results.length - failed} passed, ${failed} failed`)
process.exit(failed ? 1 : 0)
