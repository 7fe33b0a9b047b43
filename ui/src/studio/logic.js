// Plain rules of the studio pages: argument building, selection fallbacks,
// readiness records, formatting and the assistant's event stream.
import {
  CLOUD_JOB_STATUS, CLOUD_MEDIA_LIMITS, CLOUD_SKIPPED_PARAMS, CLOUD_DEFAULT_MODEL, CLOUD_MODEL_CONTEXT_DEFAULT, DEFAULT_CLOUD_ORIGIN,
  JOB_STATUS, MONITOR_MIN_DELAY_MS, MONITOR_PERIOD_MS, MONITOR_WINDOW_MS, REMOTE_CONTEXT_DEFAULT, WORKFLOW_PAGES,
} from './constants.js'
import { TOOL_LABELS } from './constants.js'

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

// The studio gives the lip-sync shape to the workflow whose id starts with
// "lipsync-"; a job names it by that id too.
export const isLipsync = (workflow) => Boolean(workflow?.lipsync) || String(workflow?.id || '').startsWith('lipsync-')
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
    // The context the engine runs with, and what the model was trained for.
    context: Number(e.running?.info?.context) || 0,
    trainedContext: Number(e.running?.info?.trained_context) || 0,
  }
}

// What the model page says of the running engine: its context as the
// engine runs it, which a model trained for less caps below the choice.
export function llamaContextText(llama, chosen) {
  if (!llama.running || !llama.context) return ''
  const capped = chosen && llama.context < Number(chosen) ? `（所选 ${chosen} 超出模型支持的上下文）` : ''
  return ` · 上下文 ${llama.context}${capped}`
}

// The library chat model the llama.cpp server runs: the engine names it by
// its alias, "gguf-" and the first 16 figures of its digest.
export function runningChatModel(models, engines) {
  const llama = engineState(engines, 'llama')
  if (!llama.running || !llama.model) return null
  const alias = (m) => (typeof m?.sha === 'string' && m.sha.length >= 16 ? `gguf-${m.sha.slice(0, 16)}` : '')
  return (models || []).filter(isChatModel).find((m) => m.id === llama.model || alias(m) === llama.model) || null
}
export function fallbackChatModel(chosen, models, engines) {
  const chat = (models || []).filter(isChatModel)
  if (chosen && chat.some((m) => m.id === chosen)) return chosen
  return runningChatModel(chat, engines)?.id || chat[0]?.id || ''
}

// A job carries a copy of its workflow; older views name only its id.
export const jobWorkflowId = (job) => (job?.workflow && typeof job.workflow === 'object' ? job.workflow.id : job?.workflow) || ''
export function jobWorkflowName(job, workflows) {
  const id = jobWorkflowId(job)
  return (workflows || []).find((w) => w.id === id)?.name || (typeof job?.workflow === 'object' && job.workflow?.name) || id
}

// The prompt a job was asked for, as the owner typed it: the request's
// own, else the override of its workflow's prompt field, else that field
// as the workflow has it; '' for a job that takes none. The list names
// the request's prompt and overrides; the whole job has its request.
export function jobPrompt(job, workflows) {
  const request = job?.request && typeof job.request === 'object' ? job.request : job
  if (typeof request?.prompt !== 'string') return ''
  const own = request.prompt.trim()
  if (own) return own
  const id = jobWorkflowId(job)
  const workflow = (workflows || []).find((w) => w.id === id) || (typeof job.workflow === 'object' ? job.workflow : null)
  const fields = Array.isArray(workflow?.fields) ? workflow.fields : []
  const field = fields.find((f) => f && f.kind === 'text' && f.role === 'positive')
  const value = field ? fieldValue(field, request.overrides) : ''
  return typeof value === 'string' ? value.trim() : ''
}
// What names a job to its owner: its workflow, and its prompt when it has one.
export function jobTitle(job, workflows) {
  const prompt = jobPrompt(job, workflows)
  const name = jobWorkflowName(job, workflows)
  return prompt ? `${name} · ${prompt}` : name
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

// A job's detail: the whole job as last read, under what the list shows
// of it now (the list is polled; the whole job is read on opening). The
// list's workflow is only its id and name.
export function jobWithDetail(entry, whole) {
  if (!entry) return whole || null
  if (!whole) return entry
  const { workflow, ...live } = entry
  return { ...whole, ...live }
}

// Re-running keeps the old request and its seed.
export function rerunArgs(job) {
  const inputs = deepCopy(job?.request || {})
  if (job?.seed !== undefined && job?.seed !== null) inputs.seed = job.seed
  return { id: jobWorkflowId(job), inputs }
}

export function jobStatus(status) {
  return JOB_STATUS[status] || [status || '未知', 'info']
}
// An archive that failed ends the run too: nothing is still running for it.
export const FINISHED_STATUSES = ['completed', 'succeeded', 'failed', 'canceled', 'cancelled', 'archive_failed']
export const jobFinished = (job) => FINISHED_STATUSES.includes(job?.status)
export const jobCancellable = (job) => ['queued', 'pending', 'preparing', 'submitting', 'running'].includes(job?.status)
// The studio writes "done" for a finished download.
export const transferDone = (transfer) => transfer?.status === 'done' || transfer?.status === 'completed'
// Why a download stopped: the back end's reason for a failed one; the
// status says the rest.
export const transferNote = (transfer) => (transfer?.status === 'failed' && typeof transfer.message === 'string' ? transfer.message : '')
export const jobHasOutputs = (job) => Array.isArray(job?.outputs) && job.outputs.length > 0

// The readiness of a workflow from its "workflow_dependencies" answer. A
// workflow the studio cannot run (no runnable graph, no run settings) is
// not ready whatever its models and nodes say.
export function readinessOf(answer) {
  const list = (value) => (Array.isArray(value) ? value.filter((x) => x && typeof x === 'object') : [])
  const resources = list(answer?.resources)
  const nodes = list(answer?.node_packs ?? answer?.nodes)
  const blocker = typeof answer?.blocker === 'string' && answer.blocker ? answer.blocker : ''
  const runnable = answer?.runnable !== false
  const missing = resources.filter((r) => r.status !== 'ready')
  const missingNodes = nodes.filter((n) => n.status !== 'installed')
  const modelsReady = missing.length === 0
  const nodesReady = missingNodes.length === 0 && !blocker
  return {
    done: true,
    runnable,
    ready: runnable && modelsReady && nodesReady,
    modelsReady,
    nodesReady,
    missingModels: missing.length,
    missingNodes: missingNodes.length,
    blocker,
    downloadIds: missing.map((r) => r.download_id).filter(Boolean),
    missingKeys: missing.map((r) => r.key).filter(Boolean),
    resources,
    nodes,
  }
}

export const NOT_RUNNABLE = '这个工作流暂时无法运行：没有可执行的节点或运行设置'
export const LIPSYNC_RUN = '口型同步工作流在工作流页准备口型文件并试跑'
// Why pressing a creator's run could only fail, said before the press;
// '' when it may run (or while its readiness was not checked).
export function runBlocker(workflow, readiness) {
  if (!workflow) return ''
  if (isLipsync(workflow)) return LIPSYNC_RUN
  if (workflow.runnable === false) return readiness?.blocker || NOT_RUNNABLE
  return readinessBlocker(readiness)
}
// The same for a workflow card, which offers 补齐依赖 beside it.
export function cardRunBlocker(workflow, readiness) {
  if (!workflow || isLipsync(workflow)) return ''
  if (workflow.runnable === false || readiness?.runnable === false) return readiness?.blocker || NOT_RUNNABLE
  if (!readiness?.done) return ''
  if (readiness.blocker) return readiness.blocker
  const missing = missingParts(readiness)
  return missing ? `还缺 ${missing}，补齐后即可运行` : ''
}
// Why a workflow cannot run yet, from its readiness record; '' when it can
// (or while it was not checked).
export function readinessBlocker(readiness) {
  if (!readiness?.done) return ''
  if (readiness.blocker) return readiness.blocker
  if (readiness.runnable === false) return NOT_RUNNABLE
  const missing = missingParts(readiness)
  return missing ? `这个工作流还缺 ${missing}，请先在工作流页补齐` : ''
}
function missingParts(readiness) {
  const missing = []
  if (!readiness.modelsReady) missing.push(`${readiness.missingModels} 个模型`)
  if (!readiness.nodesReady) missing.push(`${readiness.missingNodes} 个节点包`)
  return missing.join('和 ')
}

// Lip-sync --------------------------------------------------------------------

const LIPSYNC_FILE_STATUS = {
  waiting: ['待下载', 'info'], checking: ['核对中', 'primary'], downloading: ['下载中', 'primary'], verifying: ['校验中', 'primary'],
  completed: ['已就绪', 'success'], paused: ['已暂停', 'warning'], failed: ['下载失败', 'danger'],
}
const LIPSYNC_PART_STATUS = { ready: ['已就绪', 'success'], cached: ['已下载，待安装', 'warning'], missing: ['缺失', 'danger'] }
const text = (value) => (typeof value === 'string' ? value : '')

// The lip-sync card from the workflow view's `lipsync` member: one row per
// weight file and one per runtime component, as the view gives them; null
// for any other workflow.
export function lipsyncCard(workflow) {
  const view = workflow?.lipsync
  if (!view || typeof view !== 'object') return null
  const files = (Array.isArray(view.files) ? view.files : []).filter((f) => f && typeof f === 'object').map((f) => {
    const [label, type] = LIPSYNC_FILE_STATUS[f.status] || [text(f.status) || '未知', 'info']
    const moving = ['checking', 'downloading', 'verifying'].includes(f.status)
    return {
      id: text(f.id), name: text(f.name) || text(f.id), size: formatBytes(f.size ?? null), status: f.status, label, type,
      progress: moving ? `${formatBytes(f.bytes ?? 0)} / ${formatBytes(f.size ?? null)} · ${formatRate(f.bytes_per_second ?? 0)}` : '',
      reason: text(f.failure_reason),
    }
  })
  const env = view.environment && typeof view.environment === 'object' ? view.environment : {}
  const part = (key, name, status, path, note = '') => {
    const [label, type] = LIPSYNC_PART_STATUS[status] || [text(status) || '未知', 'info']
    return { key, name, ready: status === 'ready', label, type, path: text(path), note }
  }
  const python = text(env.python_path) ? (env.python_in_use ? 'ComfyUI 的 Python' : '本机 Python') : ''
  const environment = [
    part('comfy', 'ComfyUI', env.comfy, env.comfy_path),
    part('python', 'Python 依赖', env.python, env.python_path, python),
    part('ffmpeg', 'FFmpeg', env.ffmpeg, env.ffmpeg_path),
  ]
  return {
    files,
    completed: files.filter((f) => f.status === 'completed').length,
    total: formatBytes(view.total_bytes ?? null),
    failed: files.filter((f) => f.status === 'failed' && f.id).map((f) => f.id),
    environment,
    environmentReady: environment.every((p) => p.ready),
    environmentId: text(env.download_id) || 'lipsync-environment',
    runtimeRoot: text(env.runtime_root),
  }
}

// A lip-sync job of the workflow that is still under way, and the newest
// job of it; the snapshot lists jobs newest first.
const LIPSYNC_PENDING = ['queued', 'preparing']
export const lipsyncPending = (jobs, id) =>
  (Array.isArray(jobs) ? jobs : []).find((j) => jobWorkflowId(j) === id && LIPSYNC_PENDING.includes(j?.status)) || null
export const lipsyncLatest = (jobs, id) => (Array.isArray(jobs) ? jobs : []).find((j) => jobWorkflowId(j) === id) || null

// What the owner is told once a lip-sync job has ended: its own message on
// success or a pause, else why it failed after what did not happen.
export function lipsyncOutcome(job) {
  if (!job || !jobFinished(job)) return null
  const message = text(job.message).trim()
  if (job.status === 'succeeded') return { notice: message || '口型文件已准备好', error: '' }
  if (job.status === 'canceled' || job.status === 'cancelled') return { notice: message || '已暂停', error: '' }
  return { notice: '', error: `准备口型文件未完成：${message || '任务失败'}` }
}

// The end of the runtime install, from its download record; null while it runs.
export function environmentOutcome(transfer) {
  if (!transfer || !['done', 'completed', 'failed', 'paused'].includes(transfer.status)) return null
  if (transferDone(transfer)) return { notice: '口型同步运行环境已安装', error: '' }
  if (transfer.status === 'paused') return { notice: '运行环境安装已暂停', error: '' }
  return { notice: '', error: `运行环境安装失败：${text(transfer.message) || '未知原因'}` }
}
export const transferActive = (transfer) => transfer?.status === 'queued' || transfer?.status === 'running'

// A download job (the lip-sync files and trial) runs no graph of its own:
// it has no seed to show and nothing to queue again.
export const jobRunsGraph = (job) => !isLipsync({ id: jobWorkflowId(job) })

// Claim switches --------------------------------------------------------------

export function claimAllowed(workflow, readiness) {
  return Boolean(workflow?.platform && workflow.installed && !workflow.disabled && readiness?.ready)
}
export function toggleClaim(list, slug, on) {
  const rest = (list || []).filter((s) => s !== slug)
  return on ? [...rest, slug] : rest
}

// A platform workflow is installed when the catalogue names the local
// workflow its install made and the studio still holds it; its readiness
// and run page are that local workflow's.
export function platformCard(item, workflows) {
  const id = typeof item?.installed_workflow_id === 'string' ? item.installed_workflow_id : ''
  const local = id ? (workflows || []).find((w) => w.id === id) : null
  return {
    ...item,
    platform: true,
    installed: Boolean(local),
    localId: local ? id : '',
    updateAvailable: Boolean(local && item?.update_available),
    media: local?.media ?? item?.media,
  }
}

// What installing a platform workflow reuses from the library and what it
// still has to download, as the catalogue matched them (same SHA-256, else
// same file name of the same kind).
export function installPlan(item) {
  return (item?.models || []).map((m) => ({
    ...m, reuse: m.local_ready && (m.matched_by === 'sha256' || m.matched_by === 'name') ? m.matched_by : null,
  }))
}
// The models as the install command takes them: the catalogue's own
// fields, without what the catalogue or the dialog added.
export const installModels = (plan) => plan.map(({ reuse, local_ready, matched_by, ...m }) => m)

// The old-drive copies of `model_cleanup_preview`, one row each.
export function cleanupRows(answer) {
  const entries = Array.isArray(answer?.entries) ? answer.entries : []
  return entries
    .filter((e) => e && typeof e.id === 'string')
    .map((e) => ({ id: e.id, name: e.name || e.id, kind: e.kind || '', oldRoot: e.old_root || '', cleanable: e.can_clean === true }))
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
// What "save" of the cloud connection card sends: the typed key for
// 输入; no key for 只保存地址 and 选择, which keeps the stored one (选择
// then selects the account key). '' in `problem` when it can be sent.
export function connectionSave(card) {
  const baseUrl = String(card?.address || '').trim()
  if (!isHttpAddress(baseUrl)) return { problem: '请输入 http:// 或 https:// 开头的平台接口地址。' }
  const typed = card?.mode === 'input' ? String(card.key || '').trim() : ''
  if (card?.mode === 'input' && !typed) return { problem: '请输入云端 Key。' }
  if (card?.mode === 'select' && (card.keyId === null || card.keyId === undefined)) return { problem: '请先登录并选择一个账号 Key。' }
  return { problem: '', args: { baseUrl, developerKey: typed || null } }
}
// What the owner reads when a key was not taken ('' when it was): the
// account view of the attempt says why, and a key already in use is named
// as the one that stays.
export function keyRefusal(current, answer) {
  if (answer?.authorized) return ''
  const why = answer?.message || '云端 Key 未被接受'
  return current?.authorized ? `新的 Key 未保存，仍在使用原有 Key ${current.masked_key || ''}：${why}` : why
}
// `workflow_download_link`'s answer: queued, kept, or kept with a download
// that could not start (and why).
export function linkSaveOutcome(reply) {
  if (reply?.queued) return { notice: '已添加下载', error: '' }
  const why = typeof reply?.queue_error === 'string' ? reply.queue_error : ''
  return why ? { notice: '', error: `链接已保存，但下载未能开始：${why}` } : { notice: '链接已保存', error: '' }
}
export const isHttpAddress = (text) => /^https?:\/\/[^\s/]+/i.test((text || '').trim())

// The form of a cloud model: its defaults (the cloud's model list names
// them `params`), then each schema field's default or first option, without
// the fields the cloud itself fills.
export function cloudFormOf(model) {
  const params = {}
  const defaults = model?.params || model?.default_params || model?.defaults || {}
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
// The cloud studio keeps image jobs under "images".
export const cloudJobMode = (modelType) => (modelType === 'image' ? 'images' : 'video')
// A cloud job's row: its time, the file its first result was saved to, and
// its status's label, tag type and whether it has ended.
export function cloudJobRow(job) {
  const outputs = Array.isArray(job?.outputs) ? job.outputs : []
  const saved = outputs.find((o) => typeof o?.path === 'string' && o.path)
  const [label, tone, ended] = CLOUD_JOB_STATUS[job?.status] || [job?.status || '未知', 'info', false]
  return { ...job, createdAt: job?.created || null, outputPath: saved?.path || '', label, tone, ended }
}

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
// A running job's figure (0–100) from its `progress` report or a lip-sync
// trial's steps; null when there is none: the bar then runs without a figure.
// With the graph's node count, the finished nodes plus the running node's
// share of its steps: the figure then never falls back when the next node
// starts. A job being cancelled shows none: it will not reach 100.
const percentOf = (done, total) => (total > 0 ? Math.max(0, Math.min(100, Math.round((100 * done) / total))) : null)
const CANCEL_PENDING = '正在确认取消'
const beingCancelled = (job) => Boolean(job?.cancel_requested) || (job?.message === CANCEL_PENDING && !jobFinished(job))
export function jobProgress(job) {
  if (beingCancelled(job)) return null
  const p = job?.progress
  if (p && typeof p === 'object') {
    const steps = Number(p.total) > 0 ? Math.min(1, Math.max(0, Number(p.current) / Number(p.total))) : 0
    const nodes = Number(p.total_nodes)
    const figure = nodes > 0
      ? Math.min(100, Math.floor((100 * Math.min(nodes, Number(p.completed_nodes || 0) + steps)) / nodes))
      : percentOf(Number(p.current), Number(p.total))
    if (figure !== null && !Number.isNaN(figure)) return figure
  }
  const steps = job?.lipsync_trial?.steps
  return steps ? percentOf(Number(steps.completed), Number(steps.total)) : null
}
// What a job is doing: the stage of its report while it runs, else its
// message (a finished job's outcome).
export function jobStageText(job) {
  // ComfyUI stops at the end of the node it is running, which may take a while.
  if (beingCancelled(job)) return `${CANCEL_PENDING}：ComfyUI 完成当前节点后停止`
  const stage = !jobFinished(job) && typeof job?.progress?.stage === 'string' ? job.progress.stage : ''
  return stage || jobShortMessage(job)
}
const asMs = (t) => (typeof t === 'number' && t > 0 ? (t < 1e12 ? t * 1000 : t) : null)
export function jobElapsed(job, clock) {
  const from = asMs(job?.started_at) ?? asMs(job?.created)
  const to = asMs(job?.finished_at) ?? clock
  return from !== null && to >= from ? formatDuration(to - from) : ''
}

// ComfyUI's failure arrives as its whole message list, its refusal of a
// graph as its whole reply; the owner first reads which node failed (and
// which input) and the first line of ComfyUI's own words.
const FAILED_PREFIX = '本地执行失败：'
const REFUSED_PREFIX = '工作流校验未通过：'
const parsedAfter = (text, prefix) => {
  try {
    return JSON.parse(text.slice(prefix.length))
  } catch {
    return undefined
  }
}
const nodeName = (id, type) => `节点 ${id}${type ? `（${type}）` : ''}`
function refusalText(reply) {
  if (!reply || typeof reply !== 'object' || Array.isArray(reply)) return null
  const nodes = reply.node_errors && typeof reply.node_errors === 'object' ? Object.entries(reply.node_errors) : []
  for (const [id, node] of nodes) {
    const first = Array.isArray(node?.errors) ? node.errors.find((e) => e && typeof e === 'object') : null
    if (!first) continue
    const input = first.extra_info?.input_name ?? first.details
    const where = `${nodeName(id, node.class_type)}${input ? `的输入 ${input}` : ''}`
    return `${REFUSED_PREFIX}${where}：${firstLine(String(first.message ?? first.type ?? ''), 160)}`
  }
  const message = String(reply.error?.message ?? '')
  const missing = /node (\S+) does not exist/.exec(message)
  if (missing) return `${REFUSED_PREFIX}当前环境缺少节点 ${missing[1]}`
  return message ? `${REFUSED_PREFIX}${firstLine(message, 160)}` : null
}
export function jobShortMessage(job) {
  const text = typeof job?.message === 'string' ? job.message : ''
  if (text.startsWith(REFUSED_PREFIX)) return refusalText(parsedAfter(text, REFUSED_PREFIX)) ?? firstLine(text, 200)
  if (!text.startsWith(FAILED_PREFIX)) return firstLine(text, 200)
  const messages = parsedAfter(text, FAILED_PREFIX)
  if (messages === undefined) return firstLine(text, 200)
  const error = (Array.isArray(messages) ? messages : []).find((m) => Array.isArray(m) && m[0] === 'execution_error' && m[1] && typeof m[1] === 'object')?.[1]
  if (!error) return '本地执行失败'
  const node = error.node_id !== undefined && error.node_id !== null ? nodeName(error.node_id, error.node_type) : ''
  const line = firstLine(String(error.exception_message ?? error.exception_type ?? ''), 160)
  return `本地执行失败${node ? `：${node}` : ''}${line ? `：${line}` : ''}`
}
function firstLine(text, max) {
  const line = String(text).trim().split('\n')[0].trim()
  return line.length > max ? `${line.slice(0, max - 1)}…` : line
}

// Snapshots -------------------------------------------------------------------

// A job's request and workflow copy never change once it is queued; its
// other parts are small. A job whose record did not change keeps its old
// object, so the pages redraw only what moved.
export function keepUnchanged(previous, next) {
  if (previous === next || !Array.isArray(previous) || !Array.isArray(next) || !previous.length) return next
  const old = new Map()
  for (const item of previous) if (item && item.id !== undefined) old.set(item.id, item)
  return next.map((item) => {
    const before = item && old.get(item.id)
    return before && (before === item || sameRecord(before, item)) ? before : item
  })
}
// The job list leaves out what a listed output's place gives: its id where
// that is the job's id, ":" and the place, and its path where that is the
// file the back end archived it as, "<folder>/<job id>/<place>-<name>" under
// the snapshot's `outputs_folder`. Every page reads an output whole, so both
// are put back as the list arrives, into the reply's own objects: the page
// owns each reply it reads, and copying thousands of jobs costs more than
// parsing them.
export function wholeOutputs(job, folder) {
  const outputs = job && Array.isArray(job.outputs) ? job.outputs : null
  if (!outputs) return job
  const built = typeof folder === 'string' && folder !== ''
  for (let i = 0; i < outputs.length; i++) {
    const o = outputs[i]
    if (!o || typeof o !== 'object') continue
    if (o.id === undefined) o.id = `${job.id}:${i}`
    if (o.path === undefined && built && typeof o.name === 'string') o.path = `${folder}/${job.id}/${i}-${o.name}`
  }
  return job
}
export function withWholeOutputs(jobs, folder) {
  if (Array.isArray(jobs)) for (const job of jobs) wholeOutputs(job, folder)
  return jobs
}

// The held list brought up to date with the jobs changed since and the
// order of all; null when an id is in neither.
export function mergeJobs(held, changed, order) {
  if (!Array.isArray(held) || !Array.isArray(changed) || !Array.isArray(order)) return null
  const byId = new Map()
  for (const job of held) byId.set(job?.id, job)
  for (const job of changed) if (job && typeof job === 'object') byId.set(job.id, job)
  const list = new Array(order.length)
  for (let i = 0; i < order.length; i++) {
    const job = byId.get(order[i])
    if (!job) return null
    list[i] = job
  }
  return list
}
function sameRecord(a, b) {
  const keys = Object.keys(b)
  if (keys.length !== Object.keys(a).length) return false
  for (const key of keys) {
    const x = a[key]
    const y = b[key]
    if (x === y) continue
    if (x === null || y === null || typeof x !== 'object' || typeof y !== 'object') return false
    if (key === 'request' || key === 'workflow') continue
    if (JSON.stringify(x) !== JSON.stringify(y)) return false
  }
  return true
}

// Performance monitor -----------------------------------------------------------

// A disk by its label and where it is mounted; either alone when that is all.
export function diskName(disk) {
  const mount = typeof disk?.mount === 'string' ? disk.mount : ''
  const label = typeof disk?.label === 'string' ? disk.label.trim() : ''
  if (label && mount && label !== mount) return `${label}（${mount}）`
  return mount || label || '—'
}

// A network's rates as the monitor shows them, each named.
export const networkRates = (network) => `接收 ${formatRate(network?.receive)} · 发送 ${formatRate(network?.send)}`

// A small chart of a figure over the kept samples: the points of an SVG
// polyline in a `width` × `height` box, oldest at the left; '' with fewer
// than two readings. `max` fixes the top (100 for percentages), else the
// largest reading is.
export function sparkline(samples, read, { width = 120, height = 28, max = null } = {}) {
  const points = (samples || []).map((s) => ({ t: s?.timestamp_ms, v: Number(read(s)) }))
    .filter((p) => Number.isFinite(p.t) && Number.isFinite(p.v))
  if (points.length < 2) return ''
  const t0 = points[0].t
  const span = Math.max(1, points[points.length - 1].t - t0)
  const top = max ?? Math.max(...points.map((p) => p.v), 1)
  const y = (v) => height - (Math.max(0, Math.min(v, top)) / top) * height
  return points.map((p) => `${(((p.t - t0) / span) * width).toFixed(1)},${y(p.v).toFixed(1)}`).join(' ')
}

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

export const toolLabel = (name) => (typeof name === 'string' && name ? TOOL_LABELS[name] || name : '工具')

// What the transcript shows of each stored event: who spoke or what ran,
// in the owner's words; events with nothing to show are left out.
export function transcriptRows(events) {
  const rows = []
  for (const e of Array.isArray(events) ? events : []) {
    const text = typeof e?.text === 'string' ? e.text : ''
    const name = toolLabel(e?.name)
    let row = null
    switch (e?.type) {
      case 'user':
      case 'assistant':
        if (text) row = { kind: e.type, text }
        break
      case 'tool_call':
        row = { kind: 'tool', text: `调用工具 ${name}` }
        break
      case 'tool_result': {
        const ok = e.result?.ok !== false
        const error = typeof e.result?.error === 'string' ? e.result.error : ''
        row = { kind: ok ? 'tool' : 'tool failed', text: ok ? `${name} 已完成` : `${name} 失败${error ? `：${error}` : ''}` }
        break
      }
      case 'approval':
        row = { kind: 'approval', text: `请求确认：${name}` }
        break
      case 'approval_result':
        row = { kind: 'approval', text: e.allowed ? '已允许' : '未允许（已拒绝或超时）' }
        break
      case 'turn_end':
        // A turn that did not complete says why, as a failure.
        if (text) row = { kind: e.outcome === 'completed' ? 'note' : 'failed', text }
        break
      case 'automatic_approval':
        row = { kind: 'approval', text: `已按会话权限自动允许 ${name}` }
        break
      case 'compaction': {
        // Its text is the summary the model reads, not a reply.
        const n = Number.isInteger(e.compressed_count) && e.compressed_count > 0 ? `${e.compressed_count} 条` : ''
        row = { kind: 'compaction', text: `已压缩上下文：较早的 ${n}记录已折叠为摘要` }
        break
      }
      default:
        if (text) row = { kind: e?.type || 'note', text }
    }
    if (row) rows.push({ id: e.id, ...row })
  }
  return rows
}

// Approvals still waiting: asked for and not yet answered, refused or
// timed out (each of which writes its "approval_result"), in a turn that
// has not ended; an ended turn waits for nothing.
export function pendingApprovals(events) {
  const open = new Map()
  for (const e of Array.isArray(events) ? events : []) {
    if (e?.type === 'approval' && e.request) open.set(e.request, e)
    else if (e?.type === 'approval_result') open.delete(e.request)
    else if (e?.type === 'turn_end') open.clear()
  }
  return [...open.values()]
}
// The approval's arguments, short enough for its card.
export function approvalSummary(approval) {
  const args = approval?.arguments
  if (args === undefined || args === null) return ''
  let text
  try {
    // An object reads as its fields, one after the other.
    text = typeof args === 'string'
      ? args
      : args && typeof args === 'object' && !Array.isArray(args)
        ? Object.entries(args).map(([k, v]) => `${k}：${typeof v === 'string' ? v : JSON.stringify(v)}`).join('，')
        : JSON.stringify(args)
  } catch {
    return ''
  }
  return text.length > 240 ? `${text.slice(0, 239)}…` : text
}

// Session permissions, lowest first, as the assistant takes them.
export const SESSION_PERMISSIONS = [
  ['chat', '仅对话'], ['read_only', '只读'], ['confirm', '逐项确认'], ['risk_based', '按风险确认'], ['auto_studio', '自动执行 Studio 任务'],
]
export const DEFAULT_PERMISSION = 'confirm'
export const sessionPermission = (session) =>
  SESSION_PERMISSIONS.some(([p]) => p === session?.permission) ? session.permission : DEFAULT_PERMISSION

export function readStoredList(storage, key, fallback) {
  try {
    const value = JSON.parse(storage?.getItem(key) ?? 'null')
    return Array.isArray(value) ? value.filter((v) => typeof v === 'string') : [...fallback]
  } catch {
    return [...fallback]
  }
}

// Run forms ---------------------------------------------------------------------

// The mode `expand_h3_prompt` writes for: the run's Tela mode (the form's
// override, else the workflow's task), its audio variants taken as the
// plain ones; anything else is text to video.
const EXPANSION_MODES = ['t2v', 'i2v', 'fl2v', 'ref2v']
export function expansionMode(workflow, form) {
  const chosen = typeof form?.overrides?.mode === 'string' ? form.overrides.mode.trim() : ''
  const task = typeof workflow?.tela?.task === 'string' ? workflow.tela.task.trim() : ''
  const mode = (chosen || task).toLowerCase().replace(/a$/, '')
  return EXPANSION_MODES.includes(mode) ? mode : 't2v'
}
// `expand_h3_prompt` names who wrote the prompt: the local model or the rules.
export const EXPANDED_BY_LOCAL_MODEL = 'local_llm'

// Built-in templates bind the general form; a Tela workflow reads it
// directly; an imported ComfyUI workflow takes only its own run fields,
// set through `overrides`.
export const TEMPLATE_WORKFLOWS = ['sdxs-text', 'sdxs-image']
const TELA_GENERAL = ['prompt', 'negative', 'width', 'height', 'steps', 'seed', 'frames', 'step_cache', 'vram_budget', 'ref_images']
export function formPlan(workflow) {
  if (!workflow) return { general: [], fields: [] }
  const fields = (Array.isArray(workflow.fields) ? workflow.fields : []).filter((f) => f && typeof f.key === 'string' && f.key)
  if (TEMPLATE_WORKFLOWS.includes(workflow.id)) {
    const general = ['prompt', 'negative', 'width', 'height', 'steps', 'seed']
    if (workflow.id === 'sdxs-image') general.push('denoise', 'image')
    return { general, fields: [] }
  }
  if (workflow.engine === 'tela') return { general: [...TELA_GENERAL], fields: labelFields(fields) }
  return { general: [], fields: labelFields(fields) }
}

const RESOURCE_KINDS = ['checkpoints', 'loras', 'vae', 'diffusion_models', 'text_encoders', 'clip_vision', 'controlnet', 'upscale_models', 'vae_approx']
export const MEDIA_FIELD_KINDS = {
  image: ['png', 'jpg', 'jpeg', 'webp'], video: ['mp4', 'mov', 'webm'], audio: ['mp3', 'wav', 'flac', 'ogg', 'm4a'],
}
const INPUT_LABELS = {
  text: '文本', tags: '风格标签', lyrics: '歌词', keyscale: '调式', language: '语言', timesignature: '拍号', bpm: 'BPM',
  reference_text: '参考文本', speakers: '说话人', speed: '语速', width: '宽', height: '高', steps: '步数',
  batch_size: '批量', length: '长度', cfg: 'CFG', denoise: '重绘强度', strength_model: 'LoRA 模型强度',
  strength_clip: 'LoRA CLIP 强度', ckpt_name: '模型', lora_name: 'LoRA', vae_name: 'VAE', unet_name: '扩散模型',
  clip_name: '文本编码器', clip_name1: '文本编码器 1', clip_name2: '文本编码器 2', clip_name3: '文本编码器 3',
  clip_name4: '文本编码器 4', control_net_name: 'ControlNet', model_name: '放大模型', tiny_vae: '预览 VAE',
  checkpoint: '模型', audio_codec: '音频编解码器', image: '图片', video: '视频', file: '视频', audio: '音频',
  reference_audio: '参考音频',
}
// The input a field takes: text, a number, a seed, a choice of library
// files, or a media file from the dialog.
export function fieldControl(field) {
  if (MEDIA_FIELD_KINDS[field?.kind]) return 'file'
  if (RESOURCE_KINDS.includes(field?.kind)) return 'choice'
  if (field?.kind === 'integer' || field?.kind === 'number' || field?.kind === 'duration') return 'number'
  if (field?.kind === 'seed') return 'seed'
  return 'text'
}
export function fieldLabel(field) {
  if (field.kind === 'text' && field.role === 'positive') return '提示词'
  if (field.kind === 'text' && field.role === 'negative') return '反向提示词'
  if (field.kind === 'seed') return '种子'
  if (field.kind === 'duration') return '时长（秒）'
  if (field.label) return field.label
  const speaker = /^speaker_audio_(\d)$/.exec(field.input || '')
  if (speaker) return `说话人 ${speaker[1]} 音频`
  return INPUT_LABELS[field.input] || field.input || field.key
}
// Labels that would repeat name their node too. The prompt and the
// negative prompt come first: the rest only tunes them.
function labelFields(fields) {
  const labelled = fields.map((f) => ({ ...f, label: fieldLabel(f), control: fieldControl(f) }))
  const count = {}
  for (const f of labelled) count[f.label] = (count[f.label] || 0) + 1
  return promptFirst(labelled.map((f) => (count[f.label] > 1 ? { ...f, label: `${f.label} · 节点 ${f.node}` } : f)))
}
const PROMPT_ROLES = ['positive', 'negative']
function promptFirst(fields) {
  const rank = (f) => {
    const at = f.kind === 'text' ? PROMPT_ROLES.indexOf(f.role) : -1
    return at < 0 ? PROMPT_ROLES.length : at
  }
  return fields.map((f, i) => [rank(f), i, f]).sort((a, b) => a[0] - b[0] || a[1] - b[1]).map(([, , f]) => f)
}

// The value a run field will run with: the owner's override, else the graph's.
export const fieldValue = (field, overrides) => (overrides && field.key in overrides ? overrides[field.key] : field.value)

const sizeOk = (v) => Number.isInteger(v) && v >= 64 && v <= 4096 && v % 8 === 0
const SEED_TEXT = /^\+?\d+$/
// What the page refuses before sending, in the owner's words; '' when the
// form can be sent.
export function formProblem(plan, form) {
  const has = (k) => plan.general.includes(k)
  if (has('prompt') && !String(form.prompt ?? '').trim()) return '请输入提示词'
  if (has('width') || has('height')) {
    for (const [key, label] of [['width', '宽'], ['height', '高']]) {
      const v = form[key]
      if (v === null || v === undefined || v === '' || !Number.isFinite(Number(v))) return `请填写${label}`
      if (!sizeOk(Number(v))) return '尺寸须为 64–4096 之间的 8 的倍数'
    }
  }
  if (has('steps') && !(Number.isInteger(form.steps) && form.steps >= 1)) return '步数须为正整数'
  if (has('seed') && String(form.seed ?? '').trim() && !SEED_TEXT.test(String(form.seed).trim())) return '种子必须是非负整数'
  if (has('frames') && form.frames !== null && form.frames !== undefined && !(Number.isInteger(form.frames) && form.frames >= 1)) return '帧数须为正整数'
  if (has('image') && !form.image) return '请选择参考图'
  for (const f of plan.fields) {
    const v = fieldValue(f, form.overrides)
    if (f.control === 'text' && f.role === 'positive' && !String(v ?? '').trim()) return `请输入${f.label}`
    if (f.control === 'number' && !(typeof v === 'number' && Number.isFinite(v))) return `「${f.label}」须为数字`
    if (f.control === 'number' && f.kind === 'integer' && !(Number.isInteger(v) && v >= 0)) return `「${f.label}」须为非负整数`
    if (f.control === 'seed' && !SEED_TEXT.test(String(v ?? '').trim())) return '种子必须是非负整数'
  }
  return ''
}

// The inputs a job is queued with: the general values the workflow binds
// and the overrides of its own fields, nothing else.
export function planInputs(plan, form) {
  const inputs = {}
  for (const key of plan.general) {
    if (form[key] !== undefined) inputs[key] = deepCopy(form[key])
  }
  if (typeof inputs.seed === 'string') inputs.seed = inputs.seed.trim()
  const keys = new Set(plan.fields.map((f) => f.key))
  const overrides = {}
  for (const [key, value] of Object.entries(form.overrides || {})) {
    if (keys.has(key) && value !== '' && value !== null && value !== undefined) overrides[key] = deepCopy(value)
  }
  inputs.overrides = overrides
  return inputs
}

// What a job ran with: the request's own values and each override under
// its field's label.
const REQUEST_LABELS = {
  prompt: '提示词', negative: '反向提示词', width: '宽', height: '高', steps: '步数', seed: '种子', frames: '帧数',
  denoise: '重绘强度', strength: 'LoRA 强度', clip_strength: 'CLIP 强度', checkpoint: '模型', lora: 'LoRA', image: '参考图',
  first_frame: '首帧', last_frame: '尾帧', step_cache: '步缓存', vram_budget: '显存预算', audio_mode: '音频模式', audio_format: '音频格式',
}
export function jobParameters(job, workflow) {
  const request = job?.request || {}
  const rows = []
  for (const [key, value] of Object.entries(request)) {
    if (key === 'overrides' || key === 'seed' || value === '' || value === null || value === 0) continue
    if (Array.isArray(value)) {
      if (value.length && value.every((v) => typeof v === 'string')) rows.push([REQUEST_LABELS[key] || key, value.join('、')])
      continue
    }
    if (typeof value !== 'object') rows.push([REQUEST_LABELS[key] || key, String(value)])
  }
  const fields = formPlan(workflow || (typeof job?.workflow === 'object' ? job.workflow : null)).fields
  for (const [key, value] of Object.entries(request.overrides || {})) {
    const label = fields.find((f) => f.key === key)?.label || key
    rows.push([label, typeof value === 'object' ? JSON.stringify(value) : String(value)])
  }
  return rows
}
