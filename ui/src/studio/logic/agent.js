// The assistant chat's view of its event stream: transcript, approvals and session permissions.
import { TOOL_LABELS } from '../constants.js'

export function emptyAgentView() {
  return { running: false, streaming: '', reasoning: '', usage: null, status: '', transcript: [], seen: new Set() }
}

// Applies one event of the open session to the chat's view.
export function applyAgentEvent(view, event) {
  if (!event || typeof event !== 'object') return view
  switch (event.type) {
    case 'delta':
      view.streaming += event.text ?? ''
      break
    case 'reasoning_delta':
      view.reasoning += event.text ?? ''
      break
    case 'usage':
      view.usage = event.usage ?? event
      break
    case 'retry':
      view.status = event.text ?? ''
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
