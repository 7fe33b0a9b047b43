// How the worker's reported status turns into what the overview shows.

export const STATUS_ROWS = {
  unbound: ['等待绑定', '使用现有开发者 Key，将这台设备绑定到已审核通过的接入申请。', 'muted'],
  starting: ['正在启动', '正在读取本机环境与设备配置。', 'muted'],
  registering: ['正在登记', '正在向平台登记设备，完成后将检测工作流。', 'muted'],
  waiting: ['等待就绪', '正在等待平台或本机运行环境就绪。', 'muted'],
  waiting_comfyui: ['推理环境初始化中', '正在自动启动并预热本地算力推理环境，请稍候片刻。', 'muted'],
  checking: ['算力能力校准中', '正在校准本地算力引擎与已开启的工作流环境。', 'muted'],
  personal_queue_busy: ['本机队列忙碌', '本机队列空闲后将尝试领取平台任务。', 'warn'],
  ready: ['本机已就绪', '本机已通过检测，可自动抢单并领取符合设备条件的任务。', 'good'],
  paused: ['已暂停接单', '接单服务保持运行，已有任务继续处理。', 'warn'],
  busy: ['正在执行', '正在处理本机已领取的任务。', 'good'],
  stopped: ['接单服务已停止', '启动接单服务后可重新获取状态与接单资格。', 'muted'],
  disabled: ['设备已停用', '平台已停用这台设备，联系平台管理员检查设备授权。', 'warn'],
  agent_error: ['接单服务运行异常', '可以尝试重新启动接单服务，或运行诊断检查本机环境。', 'warn'],
  offline: ['状态读取失败', '接单状态暂不可用，请刷新状态。', 'warn'],
  loading: ['正在读取状态', '正在读取本机接单状态。', 'muted'],
}

// Rows that say the machine is at work on something itself.
const AT_WORK = ['starting', 'registering', 'waiting_comfyui', 'checking']

export function statusRowKey(status, readError) {
  if (readError) return 'offline'
  if (!status) return 'loading'
  if (status.running && status.active_attempt) return 'busy'
  const key = status.state === 'busy' ? 'checking'
    : status.state !== 'offline' && status.state !== 'loading' && STATUS_ROWS[status.state] ? status.state : 'waiting'
  // A reason that asks the owner to act is not something the machine is
  // working on: the row above it then only says that it waits.
  return status.reason_asks_owner === true && AT_WORK.includes(key) ? 'waiting' : key
}

export function statusRow(status, readError) {
  const key = statusRowKey(status, readError)
  const [label, explanation, tone] = STATUS_ROWS[key]
  return { key, label, explanation, tone }
}

const PHASE_LABELS = {
  leased: '已领取',
  dispatching: '正在调度至本地引擎',
  submitting: '正在调度至本地引擎',
  submitted: '算力引擎推理中',
  uploading: '正在回传结果',
  released: '已释放',
  failed: '执行失败',
  detached: '已脱离派单',
}

export const phaseLabel = (phase) => PHASE_LABELS[phase] || '正在处理'

export const PROGRESS_STEPS = ['领单', '本机执行', '回传验收']

export function progressStep(phase) {
  if (phase === 'leased') return 0
  if (phase === 'dispatching' || phase === 'submitting' || phase === 'submitted') return 1
  if (phase === 'uploading') return 2
  return -1
}

const pad2 = (n) => String(n).padStart(2, '0')

export function formatElapsed(seconds) {
  const s = Math.max(0, Math.floor(seconds || 0))
  return `${pad2(Math.floor(s / 60))}:${pad2(s % 60)}`
}

const positive = (n) => typeof n === 'number' && Number.isFinite(n) && n > 0

// Progress bar of the active attempt: percent (null when indeterminate),
// a label and a detail line.
export function attemptProgress(attempt, progress, elapsedSeconds) {
  const step = progressStep(attempt?.phase)
  const p = progress || {}
  const elapsed = ` · 已耗时 ${formatElapsed(elapsedSeconds)}`
  const nodeSuffix = p.node != null && p.node !== '' ? `（节点 ${p.node}）` : ''
  const nodesKnown = positive(p.total_nodes) && typeof p.completed_nodes === 'number'
  if (step === 0) return { step, percent: 10, label: '任务已领取，正在提交本地推理引擎', detail: '' }
  if (step === 2) return { step, percent: 95, label: '推理已完成，正在回传产物并等待验收', detail: '' }
  if (step === 1 && positive(p.total)) {
    const current = Math.max(0, p.current || 0)
    const percent = Math.min(100, Math.round((100 * current) / p.total))
    let detail = `${current}/${p.total} (${percent}%)`
    if (nodesKnown) detail += ` · 节点 ${p.completed_nodes}/${p.total_nodes}`
    return { step, percent, label: (p.stage || '采样推理中') + nodeSuffix, detail: detail + elapsed }
  }
  if (step === 1 && nodesKnown) {
    const raw = Math.round((100 * p.completed_nodes) / p.total_nodes)
    const percent = Math.min(92, Math.max(5, raw))
    return {
      step,
      percent,
      label: p.stage || '节点计算中',
      detail: `节点 ${p.completed_nodes}/${p.total_nodes}${elapsed}`,
    }
  }
  const label = p.stage ? p.stage + nodeSuffix : nodeSuffix ? `节点 ${p.node}` : '正在加载模型与执行推理管线'
  return { step, percent: null, label, detail: elapsed.slice(3) }
}

// started_at may come as RFC 3339 text or as seconds or milliseconds.
export function parseTime(value) {
  if (value == null || value === '') return null
  if (typeof value === 'number') return value < 1e12 ? value * 1000 : value
  if (/^\d+$/.test(value)) return parseTime(Number(value))
  const ms = Date.parse(value)
  return Number.isNaN(ms) ? null : ms
}

export function formatUptime(startedAt, nowMs) {
  const start = parseTime(startedAt)
  if (start == null) return ''
  const total = Math.max(0, Math.floor((nowMs - start) / 1000))
  const h = Math.floor(total / 3600)
  const m = Math.floor((total % 3600) / 60)
  const s = total % 60
  if (h > 0) return `${h} 小时 ${m} 分`
  if (m > 0) return `${m} 分 ${s} 秒`
  return `${s} 秒`
}

// Milliseconds into the second, for times before 1970 too.
const intoSecond = (ms) => ((ms % 1000) + 1000) % 1000

// The uptime's text changes a fixed time into every second (and every
// minute, after the first hour): the milliseconds of its start. 0 when there
// is no start.
export function uptimePhase(startedAt) {
  const start = parseTime(startedAt)
  return start == null ? 0 : intoSecond(start)
}

// Milliseconds until the next tick: the next time whose milliseconds are
// `phaseMs`, at least `minGapMs` away, so a tick that ran a little late, or a
// phase that moved, neither runs two ticks at once nor drops one.
export function nextTickDelay(nowMs, phaseMs, minGapMs = 200) {
  const wait = intoSecond(phaseMs - nowMs)
  return wait < minGapMs ? wait + 1000 : wait
}

// When a job's elapsed time counts from: at most a second before `nowMs`,
// half a second off the ticks, so each tick shows the next whole second even
// when a tick runs a little early or late.
export function elapsedOrigin(nowMs, tickPhaseMs) {
  return nowMs - intoSecond(nowMs - tickPhaseMs + 500)
}

const NOT_READY = ['waiting_comfyui', 'starting', 'registering', 'waiting', 'checking', 'loading']
export const NOT_READY_HINT = '本地推理环境尚未就绪，初始化完成后即可开始/恢复接单'

// The overview's one primary button: what it says, whether it can be
// pressed and what pressing it does.
export function primaryAction({ status, readError, queue, busy }) {
  let kind
  if (readError) kind = 'refresh'
  else if (!status) kind = 'loading'
  else if (!status.configured) kind = 'bind'
  else if (!status.running) kind = 'start'
  else if (status.sharing) kind = 'pause'
  else kind = 'resume'
  const labels = {
    refresh: '刷新状态',
    loading: '正在读取',
    bind: '绑定设备',
    start: '启动接单服务',
    pause: '暂停接单',
    resume: '恢复接单',
  }
  const row = statusRowKey(status, readError)
  const envNotReady = NOT_READY.includes(row) || (queue != null && queue.reachable === false)
  const blockedByEnv = (kind === 'start' || kind === 'resume') && envNotReady
  const disabled =
    (!status && !readError) || Boolean(busy) || status?.state === 'disabled' || blockedByEnv
  return { kind, label: labels[kind], disabled, hint: blockedByEnv ? NOT_READY_HINT : '' }
}

export const CLAIMING_TIPS = [
  '保持 100 分履约信用，从按时交付做起。',
  '需要维护时，先暂停接单，等在途任务完成。',
  '任务执行期间，请保持Tessarin与本地推理引擎正常运行。',
  '保持设备联网，抢单和结果回传都需要连接。',
]

export function nextTipIndex(current, random = Math.random) {
  const n = CLAIMING_TIPS.length
  return (current + 1 + Math.floor(random() * (n - 1))) % n
}

const ENV_STARTING = ['waiting_comfyui', 'starting', 'registering']

// Headline of the task card; `claiming` marks the grab-orders picture.
export function taskHeadline({ status, readError, queue }) {
  if (readError) return { text: '暂无法读取任务', claiming: false }
  if (!status) return { text: '正在读取状态', claiming: false }
  if (status.state === 'disabled') return { text: '设备已停用', claiming: false }
  if (status.active_attempt) return { text: phaseLabel(status.active_attempt.phase), claiming: false }
  if (status.bound && status.running) {
    if (status.state === 'paused' || status.sharing === false) return { text: '接单已暂停', claiming: false }
    if (ENV_STARTING.includes(status.state) || queue?.reachable === false)
      return { text: '推理环境初始化中', claiming: false }
    const queued = (queue?.queue_running || 0) + (queue?.queue_pending || 0)
    if (status.state === 'personal_queue_busy' || (status.state === 'ready' && queued > 0))
      return { text: '本机队列忙碌', claiming: false }
    if (status.state === 'ready') return { text: '正在加急抢单', claiming: true }
    return { text: '正在检查接单条件', claiming: false }
  }
  if (status.bound) return { text: '接单服务已停止', claiming: false }
  return { text: '设备尚未绑定', claiming: false }
}

// The overview's queue row. "检测中" only while a probe can still come:
// once the status read failed there is no probe, so the row says so.
export function queueLabel(queue, { readError } = {}) {
  if (!queue) return readError ? '无法检测' : '检测中'
  if (!queue.reachable) return '不可用'
  return `运行 ${queue.queue_running ?? 0} · 排队 ${queue.queue_pending ?? 0}`
}
