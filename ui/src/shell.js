// The owner workspace's state and its periodic reads. Kept apart from the
// components so the ordering rules (late answers, one action at a time) can
// be tested without a browser.
import { reactive } from 'vue'
import { normalizeError, buildAskAiPrompt } from './logic/errors.js'
import { DEFAULT_COMFY_URL } from './logic/address.js'
import { nextTickDelay, uptimePhase } from './logic/status.js'

export const THEME_KEY = 'rur-evize-theme'
export const SIDEBAR_KEY = 'rur-evize-sidebar-collapsed'
export const STATUS_TICK_MS = 1000
// How long after the uptime's change the tick lands.
export const TICK_LAG_MS = 15

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v)

// The once-a-second answers mostly repeat the last one, or differ only in a
// field the page does not show (the worker's `updated_at`, new with each
// heartbeat). The object the page shows takes only the fields that changed,
// so only what reads one of them renders again; a new object would render
// everything that reads the status. The first answer is copied, since the
// shown object is then changed in place.
export function unlessSame(shown, next) {
  if (!isRecord(next)) return next
  if (!isRecord(shown)) return { ...next }
  for (const key of Object.keys(shown)) if (!(key in next)) delete shown[key]
  for (const [key, value] of Object.entries(next)) {
    if (!(key in shown) || JSON.stringify(shown[key]) !== JSON.stringify(value)) shown[key] = value
  }
  return shown
}
export const HISTORY_MS = 20000

export const VIEW_TITLES = {
  overview: '工作台',
  benchmark: '算力评估',
  history: '接单记录',
  logs: '运行日志',
  binding: '设备绑定',
  diagnostics: '诊断日志',
}

export const STUDIO_PAGES = {
  overview: ['概览', '查看本机模型、工作流和最近运行记录。'],
  models: ['模型库', '下载推荐模型，或导入本机已有的权重。'],
  run: ['模型运行', '选择 GGUF 模型和本机计算后端。'],
  video: ['视频', '一句话，生成你的下一幕——本地 GPU 免费创作。'],
  images: ['图片', '一句话，画出你的想象——本地 GPU 免费创作。'],
  audio: ['音频', '一段文字，让故事开口——本地语音与音乐生成。'],
  tasks: ['任务', '查看视频、图片与音频的本地生成记录和处理状态。'],
  results: ['任务', '查看视频、图片与音频的本地生成记录和处理状态。'],
  assets: ['资产', '浏览、检索与导出所有本地生成的媒体作品。'],
  chat: ['Agent 对话', '和本地 Agent 对话，或交给它一项 Studio 任务。'],
  workflows: ['工作流', '浏览并安装租户云端工作流，或导入本地 ZIP / ComfyUI JSON 检查依赖并运行。'],
  settings: ['系统设置', '管理下载、外观、运行环境和存储目录。'],
}

export const STATUS_CONTEXT = '算力工作台状态检查'
export const ACTION_CONTEXT = '机主工作台操作'
const ACTION_FALLBACK = '操作未完成，请刷新设备状态后重试。'
export const BENCHMARK_GATE = '接单前请先完成至少一个平台工作流的算力达标评估。'

function storage() {
  try {
    return globalThis.localStorage || null
  } catch {
    return null
  }
}

export function readStoredTheme() {
  return storage()?.getItem(THEME_KEY) === 'light' ? 'light' : 'dark'
}

export function createShell({
  client,
  isHidden = () => typeof document !== 'undefined' && document.hidden,
  timers = globalThis,
  doc = typeof document !== 'undefined' ? document : null,
  loadStudio = () => Promise.resolve(),
}) {
  const preview = client.preview
  const state = reactive({
    preview,
    view: 'overview',
    studioPage: 'overview',
    studioLoaded: false,
    theme: readStoredTheme(),
    sidebarCollapsed: storage()?.getItem(SIDEBAR_KEY) === '1',
    status: null,
    statusError: '',
    queue: null,
    diagnostics: null,
    diagnosticsError: '',
    diagnosticsRunning: false,
    history: { items: [], summary: null },
    historyError: '',
    historyLoaded: false,
    benchmark: null,
    baseUrl: '',
    hasKey: false,
    busy: '',
    notice: '',
    error: '',
    errorContext: ACTION_CONTEXT,
    // Why the owner was sent to the benchmark; shown there.
    gateReason: '',
    pendingPrompt: null,
    benchmarkSlug: '',
    update: { available: false, version: '', checking: false },
    form: {
      platformUrl: '',
      developerKey: '',
      applicationId: '',
      comfyUrl: DEFAULT_COMFY_URL,
      applications: [],
      fieldErrors: {},
      boundLabel: '',
    },
  })

  let alive = true
  let requestCounter = 0
  let statusInFlight = false
  let queueInFlight = false
  let historyInFlight = false
  let themeTouched = false
  let promptCounter = 0
  let lastComfyUrl = null
  let lastDeviceId = null
  let lastAttemptId = null
  const cleanups = []
  // What the page redraws each second (the uptime, a job's elapsed time, the
  // tip) runs in the tick, not on timers of its own: the page then wakes once
  // a second, and the web view paints once.
  const tickers = new Set()

  const isBound = () => Boolean(state.status?.bound && state.status?.device_id)
  const historyView = () => state.view === 'overview' || state.view === 'history'

  // Status ------------------------------------------------------------------

  function applyStatus(status) {
    state.status = unlessSame(state.status, status)
    state.statusError = ''
    if (!state.form.platformUrl && status.base_url) state.form.platformUrl = status.base_url
    if (status.configured && status.comfy_url) state.form.comfyUrl = status.comfy_url

    const deviceId = status.bound && status.device_id ? String(status.device_id) : null
    if (deviceId !== lastDeviceId) {
      lastDeviceId = deviceId
      state.history = { items: [], summary: null }
      state.historyLoaded = false
      if (deviceId) readHistory()
    }
    const attemptId = status.active_attempt?.attempt_id ?? null
    if (lastAttemptId && attemptId !== lastAttemptId) readHistory()
    lastAttemptId = attemptId

    const comfy = status.comfy_url || ''
    if (lastComfyUrl !== null && comfy !== lastComfyUrl) {
      lastComfyUrl = comfy
      state.queue = null
      probeQueue()
    }
    lastComfyUrl = comfy
  }

  async function readStatus({ force = false } = {}) {
    if (statusInFlight || (!force && state.busy)) return
    statusInFlight = true
    const started = requestCounter
    try {
      const status = await client.status()
      // An action started meanwhile has the newer truth.
      if (!alive || started !== requestCounter) return
      applyStatus(status)
    } catch (error) {
      if (!alive || started !== requestCounter) return
      state.statusError = normalizeError(error, '暂时无法读取接单状态。', state.form.developerKey)
    } finally {
      statusInFlight = false
    }
  }

  // Queue -------------------------------------------------------------------

  async function probeQueue() {
    if (!state.status || isHidden() || queueInFlight) return
    const wanted = state.view === 'overview' || (state.view === 'diagnostics' && state.status.configured)
    if (!wanted) return
    queueInFlight = true
    const comfy = state.status.comfy_url || ''
    const sameAddress = () => comfy === (state.status?.comfy_url || '')
    const unreachable = (error) => ({
      reachable: false, queue_running: null, queue_pending: null,
      error: normalizeError(error, '暂时无法读取本机队列。', state.form.developerKey),
    })
    try {
      const probe = await client.queue()
      const readable = probe && typeof probe === 'object' && typeof probe.reachable === 'boolean'
      if (alive && sameAddress()) state.queue = unlessSame(state.queue, readable ? probe : unreachable(''))
    } catch (error) {
      if (alive && sameAddress()) state.queue = unlessSame(state.queue, unreachable(error))
    } finally {
      queueInFlight = false
    }
    // The address changed while the probe was out: its answer was dropped,
    // so ask again for the new one rather than keep the row waiting.
    if (alive && !sameAddress()) probeQueue()
  }

  // History -----------------------------------------------------------------

  async function readHistory() {
    if (!isBound() || historyInFlight) return
    historyInFlight = true
    const device = lastDeviceId
    try {
      const history = await client.history()
      if (!alive || device !== lastDeviceId) return
      // Read every 20 s, mostly the same: the earnings render again only on a change.
      state.history = unlessSame(state.history, { items: history?.items || [], summary: history?.summary ?? null })
      state.historyError = ''
      state.historyLoaded = true
    } catch {
      if (alive && device === lastDeviceId) state.historyError = '暂时无法读取接单记录。'
    } finally {
      historyInFlight = false
      // The device changed while the read was out: read again for the new one.
      if (alive && device !== lastDeviceId) readHistory()
    }
  }

  // Diagnostics and benchmark summary ---------------------------------------

  async function runDiagnostics() {
    if (state.diagnosticsRunning) return
    state.diagnosticsRunning = true
    const comfyUrl = state.status?.configured ? null : state.form.comfyUrl
    try {
      const report = await client.diagnostics(comfyUrl)
      if (!alive) return
      state.diagnostics = report
      state.diagnosticsError = ''
    } catch (error) {
      if (alive) state.diagnosticsError = normalizeError(error, '暂时无法读取本机诊断。', state.form.developerKey)
    } finally {
      state.diagnosticsRunning = false
    }
  }

  async function readBenchmarkSummary() {
    try {
      const answer = await client.benchmarkCases(state.baseUrl || null)
      if (alive) state.benchmark = answer
    } catch {
      // The summary only gates the primary action; without it nothing is gated.
    }
  }

  // Notices and actions ------------------------------------------------------

  function clearNotices() {
    state.notice = ''
    state.error = ''
    state.gateReason = ''
  }

  function showError(error, fallback, context = ACTION_CONTEXT) {
    state.error = normalizeError(error, fallback, state.form.developerKey)
    state.errorContext = context
  }

  async function runAction(name, call, successText) {
    if (state.busy) return null
    state.busy = name
    requestCounter += 1
    clearNotices()
    try {
      const status = await call()
      if (!alive) return null
      if (status && typeof status === 'object' && 'state' in status) applyStatus(status)
      state.notice = successText
      return status ?? true
    } catch (error) {
      if (alive) showError(error, ACTION_FALLBACK)
      return null
    } finally {
      state.busy = ''
      if (alive) readStatus({ force: true })
    }
  }

  const start = () => runAction('start', () => client.start(), '接单服务启动请求已提交。')
  const stop = () => runAction('stop', () => client.stop(), '接单服务已停止。')
  const setSharing = (enabled) =>
    runAction('sharing', () => client.setSharing(enabled), enabled ? '已开启本机接单。' : '已暂停本机接单。')
  const bind = (args) => runAction('bind', () => client.bind(args), '设备绑定已提交。')

  async function primary(kind) {
    if (kind === 'refresh') return readStatus({ force: true })
    // Only taking orders needs a passed benchmark: pausing, and binding the
    // device the benchmark runs on, never wait for one.
    const summary = state.benchmark?.summary
    const takesOrders = kind === 'start' || kind === 'resume'
    if (takesOrders && summary && summary.total_cases > 0 && !summary.can_dispatch) {
      clearNotices()
      selectView('benchmark')
      state.gateReason = BENCHMARK_GATE
      return null
    }
    if (kind === 'bind') return selectView('binding')
    if (kind === 'start') return start()
    if (kind === 'pause') return setSharing(false)
    if (kind === 'resume') return setSharing(true)
    return null
  }

  // Views -------------------------------------------------------------------

  let scrollTop = () => {}
  const onScrollTop = (fn) => {
    scrollTop = fn
  }

  function setTitle() {
    if (!doc) return
    const title = state.view === 'studio' ? STUDIO_PAGES[state.studioPage]?.[0] : VIEW_TITLES[state.view]
    doc.title = `${title || 'Tessarin'} · Tessarin`
  }

  // A notice belongs to the page that showed it; an action that lands the owner
  // on another page carries its own notice along.
  function selectView(view, { keepNotices = false } = {}) {
    if (view !== state.view && !keepNotices) clearNotices()
    state.view = view
    scrollTop()
    if (historyView()) readHistory()
    probeQueue()
    setTitle()
  }

  async function openStudio(page) {
    if (!state.studioLoaded) {
      await loadStudio()
      state.studioLoaded = true
    }
    state.studioPage = page
    selectView('studio')
  }

  function askAi(context, errorText, extra) {
    promptCounter += 1
    state.pendingPrompt = { id: promptCounter, prompt: buildAskAiPrompt(context, errorText, extra) }
    return openStudio('chat')
  }

  function takePendingPrompt() {
    const pending = state.pendingPrompt
    state.pendingPrompt = null
    return pending
  }

  // Theme -------------------------------------------------------------------

  function applyTheme() {
    if (doc) {
      doc.documentElement.dataset.theme = state.theme
      doc.documentElement.classList.toggle('dark', state.theme === 'dark')
    }
    storage()?.setItem(THEME_KEY, state.theme)
    if (!preview) client.setWindowTheme(state.theme).catch(() => {})
  }

  function setTheme(theme, { fromOwner = true } = {}) {
    if (fromOwner) themeTouched = true
    state.theme = theme === 'light' ? 'light' : 'dark'
    applyTheme()
    if (fromOwner && !preview) client.studio('theme', { theme: state.theme }).catch(() => {})
  }

  const toggleTheme = () => setTheme(state.theme === 'dark' ? 'light' : 'dark')

  function setSidebarCollapsed(collapsed) {
    state.sidebarCollapsed = collapsed
    storage()?.setItem(SIDEBAR_KEY, collapsed ? '1' : '0')
  }

  // Claimable hand-over from the benchmark -----------------------------------

  async function openDispatch(slug) {
    try {
      const list = await client.claimableWorkflows()
      const slugs = Array.isArray(list) ? list : []
      if (!slugs.includes(slug)) {
        const stored = await client.setClaimableWorkflows([...slugs, slug])
        if (typeof window !== 'undefined' && Array.isArray(stored)) {
          window.dispatchEvent(new CustomEvent('tessarix:claimable-changed', { detail: stored }))
        }
      }
    } catch {
      // The owner can still switch it on from the workflow list.
    }
    selectView('overview')
  }

  function setConnection(conn) {
    if (conn && typeof conn === 'object') {
      if (typeof conn.baseUrl === 'string') state.baseUrl = conn.baseUrl
      state.hasKey = Boolean(conn.hasKey)
    } else {
      state.hasKey = false
    }
  }

  // Lifecycle ---------------------------------------------------------------

  function onTick(fn) {
    tickers.add(fn)
    return () => tickers.delete(fn)
  }

  // Ticks land just after the shown uptime changes its second.
  function tickPhase() {
    const started = state.status?.running ? state.status.started_at : null
    return (uptimePhase(started) + TICK_LAG_MS) % STATUS_TICK_MS
  }

  function tick() {
    if (isHidden()) return
    const now = Date.now()
    for (const fn of tickers) fn(now)
    readStatus()
    probeQueue()
  }

  async function mount() {
    applyTheme()
    if (!preview) {
      client
        .studio('theme_get')
        .then((theme) => {
          if (alive && !themeTouched && (theme === 'light' || theme === 'dark')) setTheme(theme, { fromOwner: false })
        })
        .catch(() => {})
    }
    setTitle()
    try {
      const conn = await client.cloudConnection()
      if (alive && conn) {
        if (!state.baseUrl && conn.baseUrl) state.baseUrl = conn.baseUrl
        state.hasKey = Boolean(conn.hasKey)
      }
    } catch {
      // No saved connection is the same as none for the shell.
    }
    if (!alive) return
    await readStatus({ force: true })
    if (!alive) return
    readBenchmarkSummary()
    runDiagnostics()
    probeQueue()
    let statusTimer = null
    const scheduleTick = () => {
      statusTimer = timers.setTimeout(() => {
        tick()
        if (alive) scheduleTick()
      }, nextTickDelay(Date.now(), tickPhase()))
    }
    scheduleTick()
    const historyTimer = timers.setInterval(() => {
      if (historyView()) readHistory()
    }, HISTORY_MS)
    cleanups.push(() => timers.clearTimeout(statusTimer), () => timers.clearInterval(historyTimer))
    if (typeof document !== 'undefined' && typeof window !== 'undefined') {
      const onVisible = () => tick()
      const onConnection = (event) => {
        const detail = event.detail || {}
        state.baseUrl = typeof detail.baseUrl === 'string' ? detail.baseUrl : ''
        state.hasKey = Boolean(detail.hasKey)
        state.form.developerKey = ''
        state.form.applications = []
        readBenchmarkSummary()
      }
      document.addEventListener('visibilitychange', onVisible)
      window.addEventListener('cloud-connection-changed', onConnection)
      cleanups.push(
        () => document.removeEventListener('visibilitychange', onVisible),
        () => window.removeEventListener('cloud-connection-changed', onConnection),
      )
    }
  }

  function unmount() {
    alive = false
    for (const fn of cleanups.splice(0)) fn()
  }

  return {
    state,
    client,
    mount,
    unmount,
    tick,
    onTick,
    tickPhase,
    readStatus,
    probeQueue,
    readHistory,
    runDiagnostics,
    readBenchmarkSummary,
    runAction,
    start,
    stop,
    setSharing,
    bind,
    primary,
    selectView,
    openStudio,
    askAi,
    takePendingPrompt,
    setTheme,
    toggleTheme,
    setSidebarCollapsed,
    openDispatch,
    setConnection,
    clearNotices,
    showError,
    onScrollTop,
    isBound,
  }
}
