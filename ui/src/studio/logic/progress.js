// What a job under way or ended shows: its figure, stage, time taken and short message.
import { formatDuration } from './format.js'
import { jobFinished } from './jobs.js'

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
// Each error of a refused graph: its node, class and input, and the first
// line of ComfyUI's words for it.
function nodeErrorLines(reply) {
  const nodes = reply.node_errors && typeof reply.node_errors === 'object' ? Object.entries(reply.node_errors) : []
  return nodes.flatMap(([id, node]) => (Array.isArray(node?.errors) ? node.errors : [])
    .filter((e) => e && typeof e === 'object')
    .map((e) => {
      const input = e.extra_info?.input_name ?? e.details
      const where = `${nodeName(id, node.class_type)}${input ? `的输入 ${input}` : ''}`
      return `${where}：${firstLine(String(e.message ?? e.type ?? ''), 160)}`
    }))
}
function refusalText(reply) {
  if (!reply || typeof reply !== 'object' || Array.isArray(reply)) return null
  const first = nodeErrorLines(reply)[0]
  if (first) return `${REFUSED_PREFIX}${first}`
  const message = String(reply.error?.message ?? '')
  const missing = /node (\S+) does not exist/.exec(message)
  if (missing) return `${REFUSED_PREFIX}当前环境缺少节点 ${missing[1]}`
  return message ? `${REFUSED_PREFIX}${firstLine(message, 160)}` : null
}
// What a job's detail shows of its message: the short line, the node
// errors beyond the first of a refused graph, and the whole message.
// ComfyUI's refusal is its whole reply, shown only when asked for; other
// long messages show their first lines.
export function jobMessageDetail(job) {
  const text = typeof job?.message === 'string' ? job.message : ''
  const short = jobShortMessage(job)
  const reply = text.startsWith(REFUSED_PREFIX) ? parsedAfter(text, REFUSED_PREFIX) : undefined
  const folded = Boolean(reply) && typeof reply === 'object' && !Array.isArray(reply)
  return { short, more: folded ? nodeErrorLines(reply).slice(1) : [], full: text && text !== short ? text : '', folded }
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
