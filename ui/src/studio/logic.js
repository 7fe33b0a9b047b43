// Plain rules of the studio pages: argument building, selection fallbacks,
// readiness records, formatting and the assistant's event stream.
import {
  CLOUD_MEDIA_LIMITS, CLOUD_SKIPPED_PARAMS, CLOUD_DEFAULT_MODEL, CLOUD_MODEL_CONTEXT_DEFAULT, DEFAULT_CLOUD_ORIGIN,
  JOB_STATUS, MONITOR_MIN_DELAY_MS, MONITOR_PERIOD_MS, MONITOR_WINDOW_MS, REMOTE_CONTEXT_DEFAULT, WORKFLOW_PAGES,
} from './constants.js'

export const deepCopy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)))
export const optional = (value) => (value === undefined || value === '' ? null : value)

// Workflows ------------------------------------------------------------------

// The media kinds a workflow makes, named directly or by its canvas summary;
// one without any counts as an image workflow.
const MEDIA = ['image', 'video', 'audio']
export function workflowKinds(workflow) {
  const direct = workflow?.media ?? workflow?.kind ?? workflow?.canvas?.media
  const kinds = (Array.isArray(direct) ? direct : [direct]).filter((k) => MEDIA.includes(k))
  return kinds.length ? kinds : ['image']
}
export const workflowKind = (workflow) => workflowKinds(workflow)[0]

export function workflowsOfPage(workflows, page) {
  const kind = WORKFLOW_PAGES[page]?.kind
  const list = Array.isArray(workflows) ? workflows : []
  return kind ? list.filter((w) => workflowKinds(w).includes(kind)) : list
}

export const isLipsync = (workflow) => Boolean(workflow?.lipsync) || /lipsync/i.test(workflow?.id || '')
export const isLocalWorkflow = (id) => typeof id === 'string' && id.startsWith('local-')

// A page keeps a selection that still exists, else falls back to its first
// workflow (or none).
export function fallbackSelection(selected, list) {
  if (selected && list.some((w) => w.id === selected)) return selected
  return list[0]?.id || ''
}

// One engine of the snapshot: its active runtime and its process, each an
// object or null (the page's own start marks `running` true).
export function engineState(engines, kind) {
  const e = engines?.[kind] || {}
  const runtime = e.installed && typeof e.installed === 'object' ? e.installed : null
  return {
    installed: Boolean(e.installed),
    running: Boolean(e.running),
    starting: Boolean(e.starting),
    version: runtime?.version || e.version || '',
    versions: Array.isArray(e.versions) ? e.versions : [],
    model: e.running?.info?.model_id || e.model || '',
  }
}

export function fallbackChatModel(chosen, models, engines) {
  const chat = (models || []).filter(isChatModel)
  if (chosen && chat.some((m) => m.id === chosen)) return chosen
  const llama = engineState(engines, 'llama')
  const running = llama.model
  if (llama.running && running && chat.some((m) => m.id === running)) return running
  return chat[0]?.id || ''
}

export const queueArgs = (id, form) => ({ id, inputs: deepCopy(form) })

// A job carries a copy of its workflow; older views name only its id.
export const jobWorkflowId = (job) => (job?.workflow && typeof job.workflow === 'object' ? job.workflow.id : job?.workflow) || ''
export function jobWorkflowName(job, workflows) {
  const id = jobWorkflowId(job)
  return (workflows || []).find((w) => w.id === id)?.name || (typeof job?.workflow === 'object' && job.workflow?.name) || id
}

export const isChatModel = (m) =>
  m?.role === 'chat' || m?.role === 'gguf' || m?.extension === 'gguf' || /\.gguf$/i.test(m?.name || m?.path || m?.filename || '')
export const modelBytes = (m) => m?.bytes ?? m?.size
// The library's models, then the catalogue's recommendations not yet in it.
export function modelRows(models, catalogue) {
  const rows = (models || []).map((m) => ({ ...m, installed: m.installed !== false }))
  const have = new Set(rows.flatMap((m) => [m.id, m.name, m.sha].filter(Boolean)))
  for (const c of Array.isArray(catalogue) ? catalogue : []) {
    const name = c.filename || c.name || c.title
    if (!have.has(c.id) && !have.has(name) && !have.has(c.sha)) rows.push({ ...c, name, installed: false, recommended: true })
  }
  return rows
}
export const transferPercent = (d) => (d?.total ? Math.min(100, Math.round((100 * (d.bytes ?? d.received ?? 0)) / d.total)) : 0)

// Re-running keeps the old request and its seed.
export function rerunArgs(job) {
  const inputs = deepCopy(job?.request || {})
  if (job?.seed !== undefined && job?.seed !== null) inputs.seed = job.seed
  return { id: jobWorkflowId(job), inputs }
}

export function jobStatus(status) {
  return JOB_STATUS[status] || [status || '未知', 'info']
}
export const jobFinished = (job) =>
  ['completed', 'succeeded', 'failed', 'canceled', 'cancelled'].includes(job?.status)
// The studio writes "done" for a finished download.
export const transferDone = (transfer) => transfer?.status === 'done' || transfer?.status === 'completed'
export const jobHasOutputs = (job) => Array.isArray(job?.outputs) && job.outputs.length > 0

// The readiness of a workflow from its "workflow_dependencies" answer.
export function readinessOf(answer) {
  const list = (value) => (Array.isArray(value) ? value.filter((x) => x && typeof x === 'object') : [])
  const resources = list(answer?.resources)
  const nodes = list(answer?.node_packs ?? answer?.nodes)
  const blocker = typeof answer?.blocker === 'string' && answer.blocker ? answer.blocker : ''
  const missing = resources.filter((r) => r.status !== 'ready')
  const missingNodes = nodes.filter((n) => n.status !== 'installed')
  return {
    done: true,
    modelsReady: missing.length === 0,
    nodesReady: missingNodes.length === 0 && !blocker,
    missingModels: missing.length,
    missingNodes: missingNodes.length,
    blocker,
    downloadIds: missing.map((r) => r.download_id).filter(Boolean),
    missingKeys: missing.map((r) => r.key).filter(Boolean),
    resources,
    nodes,
  }
}

// Claim switches --------------------------------------------------------------

export function claimAllowed(workflow, readiness) {
  return Boolean(
    workflow?.platform && workflow.installed && !workflow.disabled && readiness?.modelsReady && readiness?.nodesReady,
  )
}
export function toggleClaim(list, slug, on) {
  const rest = (list || []).filter((s) => s !== slug)
  return on ? [...rest, slug] : rest
}

// A platform workflow is installed once the studio holds a workflow under
// its slug.
export function platformCard(item, workflows) {
  const local = (workflows || []).find((w) => w.id === item?.slug)
  return { ...item, platform: true, installed: Boolean(local), media: local?.media ?? item?.media }
}

// What installing a platform workflow reuses from the library (same
// SHA-256, else same file name) and what it still has to download.
export function installPlan(item, models) {
  const library = models || []
  return (item?.models || []).map((m) => {
    const sha = (m.sha256 || '').toLowerCase()
    const bySha = sha && library.find((x) => (x.sha || '').toLowerCase() === sha)
    const byName = !bySha && library.find((x) => x.name === m.expected_name || x.name === m.canonical_name)
    return { ...m, reuse: bySha ? 'sha256' : byName ? 'name' : null }
  })
}

// Model clean-up waits until nothing could still be using an old copy.
export function cleanupBlocked(snapshot) {
  const jobs = snapshot?.jobs || []
  const downloads = snapshot?.downloads || []
  return jobs.some((j) => !jobFinished(j)) || downloads.some((d) => d.status === 'queued' || d.status === 'running')
}

// Cloud -------------------------------------------------------------------------

const isLoopback = (url) => /^https?:\/\/(localhost|127\.0\.0\.1|\[::1\])(:|\/|$)/i.test(url || '')
export function cloudAddress(stored, cloudOrigin) {
  if (stored) return stored
  if (cloudOrigin && !isLoopback(cloudOrigin)) return cloudOrigin
  return DEFAULT_CLOUD_ORIGIN
}
export const isHttpAddress = (text) => /^https?:\/\/[^\s/]+/i.test((text || '').trim())

// The form of a cloud model: its defaults, then each schema field's default
// or first option, without the fields the cloud itself fills.
export function cloudFormOf(model) {
  const params = {}
  const defaults = model?.default_params || model?.defaults || {}
  for (const [key, value] of Object.entries(defaults)) {
    if (!CLOUD_SKIPPED_PARAMS.includes(key)) params[key] = deepCopy(value)
  }
  for (const field of model?.schema || []) {
    const key = field?.key || field?.name
    if (!key || CLOUD_SKIPPED_PARAMS.includes(key)) continue
    if (field.default !== undefined) params[key] = deepCopy(field.default)
    else if (Array.isArray(field.options) && field.options.length) {
      const first = field.options[0]
      params[key] = first && typeof first === 'object' ? first.value : first
    }
  }
  return params
}
export function cloudMediaLimits(model) {
  const limits = model?.limits || {}
  return {
    image: limits.image ?? limits.images ?? CLOUD_MEDIA_LIMITS.image,
    video: limits.video ?? limits.videos ?? CLOUD_MEDIA_LIMITS.video,
    audio: limits.audio ?? limits.audios ?? CLOUD_MEDIA_LIMITS.audio,
  }
}
export const cloudModelType = (page) => (page === 'images' ? 'image' : 'video')

export function cloudProviderArgs(model, context) {
  return {
    base_url: `${DEFAULT_CLOUD_ORIGIN}/v1`,
    api_key: null,
    model: model || CLOUD_DEFAULT_MODEL,
    context: Number(context) > 0 ? Number(context) : CLOUD_MODEL_CONTEXT_DEFAULT,
  }
}
export const remoteContext = (value) => (Number(value) > 0 ? Number(value) : REMOTE_CONTEXT_DEFAULT)

// Formatting ------------------------------------------------------------------

export const formatPercent = (value) =>
  value !== null && value !== '' && Number.isFinite(Number(value)) ? `${Number(value).toFixed(1)}%` : '—'
const UNITS = ['B', 'KB', 'MB', 'GB', 'TB']
// An unknown size (null) shows as unknown, never as 0 B.
export function formatBytes(value) {
  if (value === null || value === '') return '—'
  let n = Number(value)
  if (!Number.isFinite(n) || n < 0) return '—'
  let unit = 0
  while (n >= 1024 && unit < UNITS.length - 1) {
    n /= 1024
    unit += 1
  }
  return `${n.toFixed(1)} ${UNITS[unit]}`
}
export const formatRate = (value) => (formatBytes(value) === '—' ? '—' : `${formatBytes(value)}/s`)

export function formatDuration(ms) {
  const s = Math.max(0, Math.round(Number(ms) / 1000))
  if (!Number.isFinite(s)) return '—'
  const m = Math.floor(s / 60)
  return m ? `${m} 分 ${s % 60} 秒` : `${s} 秒`
}
export function formatTime(value) {
  if (!value) return '—'
  const date = typeof value === 'number' ? new Date(value < 1e12 ? value * 1000 : value) : new Date(value)
  if (Number.isNaN(date.getTime())) return '—'
  const pad = (n) => String(n).padStart(2, '0')
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ${pad(date.getHours())}:${pad(date.getMinutes())}`
}
export function jobProgress(job) {
  const p = job?.progress
  if (typeof p === 'number') return Math.max(0, Math.min(100, Math.round(p <= 1 ? p * 100 : p)))
  if (p && p.total > 0) return Math.max(0, Math.min(100, Math.round((100 * p.current) / p.total)))
  return jobFinished(job) ? 100 : 0
}

// Performance monitor -----------------------------------------------------------

export const nextMonitorDelay = (tookMs) => Math.max(MONITOR_MIN_DELAY_MS, MONITOR_PERIOD_MS - tookMs)

export function appendSamples(samples, sample) {
  const last = samples[samples.length - 1]
  if (!sample || (last && !(sample.timestamp_ms > last.timestamp_ms))) return samples
  const next = [...samples, sample]
  const oldest = sample.timestamp_ms - MONITOR_WINDOW_MS
  return next.filter((s) => s.timestamp_ms >= oldest)
}

// Assistant events ---------------------------------------------------------------

export function emptyAgentView() {
  return { running: false, streaming: '', reasoning: '', usage: null, status: '', transcript: [], seen: new Set() }
}

// Applies one event of the open session to the chat's view.
export function applyAgentEvent(view, event) {
  if (!event || typeof event !== 'object') return view
  switch (event.type) {
    case 'delta':
      view.streaming += event.text ?? event.delta ?? ''
      break
    case 'reasoning_delta':
      view.reasoning += event.text ?? event.delta ?? ''
      break
    case 'usage':
      view.usage = event.usage ?? event
      break
    case 'retry':
      view.status = event.text ?? event.message ?? ''
      break
    case 'assistant':
    case 'assistant_attempt':
      view.streaming = ''
      view.reasoning = ''
      break
    case 'turn_start':
    case 'install_start':
      view.running = true
      break
    case 'step':
      view.status = `正在执行第 ${event.number} 步`
      break
    case 'turn_end':
      view.running = false
      view.streaming = ''
      view.reasoning = ''
      view.status = ''
      break
    case 'install_end':
      if (event.standalone) {
        view.running = false
        view.streaming = ''
        view.reasoning = ''
        view.status = ''
      }
      break
    default:
      break
  }
  if (event.id !== undefined && event.id !== null && !view.seen.has(event.id)) {
    view.seen.add(event.id)
    view.transcript.push(event)
  }
  return view
}

export function readStoredList(storage, key, fallback) {
  try {
    const value = JSON.parse(storage?.getItem(key) ?? 'null')
    return Array.isArray(value) ? value.filter((v) => typeof v === 'string') : [...fallback]
  } catch {
    return [...fallback]
  }
}
