// The assistant chat's view of its event stream: transcript, approvals and session permissions.
import { AGENT_PLUGINS, TOOL_LABELS } from '../constants.js'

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
        // A branch opens at a reply, or just before a question.
        if (text) row = { kind: e.type, text, forkable: true }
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
        row = { kind: 'approval', text: e.allowed ? '已允许' : e.timed_out ? '等待确认超时，未执行' : '未允许' }
        break
      case 'context_notice':
        if (text) row = { kind: 'note', text }
        break
      case 'subagent_start':
        row = { kind: 'note', text: `子 Agent「${e.name || '子 Agent'}」开始工作` }
        break
      case 'subagent_end':
        row = e.failed
          ? { kind: 'failed', text: `子 Agent「${e.name || '子 Agent'}」未完成${text ? `：${text}` : ''}` }
          : { kind: 'report', text: `子 Agent「${e.name || '子 Agent'}」的报告：${text}` }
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
// What an approval card says, field by field in the owner's words: empty
// fields are left out, and values read as words, not as JSON.
const FIELD_LABELS = {
  workflow_name: '工作流', title: '工作流', workflow_id: '工作流', prompt: '提示词', checkpoint: '模型',
  path: '文件', bytes: '大小', preview: '内容', action: '操作', kind: '引擎', operation: '操作', slugs: '工作流',
  current_version: '当前版本', latest_version: '新版本', release_notes: '更新说明', server: 'MCP 服务',
  name: 'MCP 工具', arguments: '参数',
}
const ACTION_WORDS = {
  start: '启动', stop: '停止', restart: '重启', detect_comfy: '检测 ComfyUI', resume_sharing: '恢复接单', pause_sharing: '暂停接单',
}
const ENGINE_WORDS = { comfy: 'ComfyUI', tela: 'Tela' }

function fieldValue(key, value, args) {
  if (key === 'bytes') return Number.isFinite(value) ? `${value.toLocaleString('en-US')} 字节` : ''
  if (key === 'action') return ACTION_WORDS[value] || (typeof value === 'string' ? value : '')
  if (key === 'kind') return ENGINE_WORDS[value] || (typeof value === 'string' ? value : '')
  if (key === 'checkpoint') return value === '' ? '工作流自带的模型' : args.checkpoint_name || (typeof value === 'string' ? value : '')
  if (key === 'server') return value && typeof value === 'object' ? String(value.name || value.url || value.command || '') : ''
  if (Array.isArray(value)) return value.filter((v) => typeof v === 'string').join('、')
  if (typeof value === 'string') return value
  if (typeof value === 'number' || typeof value === 'boolean') return String(value)
  // Arguments handed on to an outside tool are shown as they will be sent.
  if (key === 'arguments' && value && typeof value === 'object' && Object.keys(value).length) {
    try {
      return JSON.stringify(value)
    } catch {
      return ''
    }
  }
  return ''
}

export function approvalFields(approval) {
  const args = approval?.arguments
  if (!args || typeof args !== 'object' || Array.isArray(args)) return []
  const rows = []
  for (const key of Object.keys(FIELD_LABELS)) {
    if (!(key in args)) continue
    // The name stands for the id; the whole text is shown apart.
    if ((key === 'workflow_id' && (args.workflow_name || args.title)) || (key === 'title' && args.workflow_name)) continue
    if (key === 'checkpoint' && args.checkpoint === undefined) continue
    const value = fieldValue(key, args[key], args)
    if (value) rows.push({ key, label: FIELD_LABELS[key], value })
  }
  return rows
}

// The whole text a write would put, and how much of it the preview leaves
// out: the owner reads it all before allowing.
export function approvalContent(approval) {
  const args = approval?.arguments
  const content = typeof args?.content === 'string' ? args.content : null
  if (content === null) return null
  const preview = typeof args.preview === 'string' ? args.preview : ''
  const bytes = Number.isFinite(args.bytes) ? args.bytes : new TextEncoder().encode(content).length
  const hidden = bytes - new TextEncoder().encode(preview).length
  return { content, bytes, hidden: hidden > 0 ? hidden : 0 }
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

// The outside assistants as the list offers them: only a program that is
// installed and signed in can be chosen; the others say why not.
const EXTERNAL_STATES = { sign_in: '需要先登录', unavailable: '暂不可用', cli_required: '需要安装官方命令行', not_installed: '未安装' }
export function externalOptions(list) {
  return (Array.isArray(list) ? list : []).filter((h) => h && typeof h.id === 'string').map((h) => ({
    id: h.id,
    label: h.status === 'available' ? h.label || h.id : `${h.label || h.id}（${EXTERNAL_STATES[h.status] || '不可用'}）`,
    disabled: h.status !== 'available',
  }))
}

// Which engine answers the session: an outside assistant, the remote
// provider or the local model.
export function sessionEngine(session) {
  if (typeof session?.external === 'string' && session.external) return 'external'
  return session?.use_remote === true ? 'remote' : 'local'
}

// 检查 Agent 环境 in the owner's words; the model's whole prompt is kept
// apart as the text it is.
export function harnessFacts(report, sessions = []) {
  if (!report || typeof report !== 'object') return []
  const facts = []
  const permission = SESSION_PERMISSIONS.find(([p]) => p === report.permission)
  if (permission) facts.push(['会话权限', permission[1]])
  const plugins = Array.isArray(report.plugins) ? report.plugins : []
  const pluginNames = plugins.map((id) => AGENT_PLUGINS.find(([p]) => p === id)?.[1] || id)
  facts.push(['已启用插件', pluginNames.length ? pluginNames.join('、') : '无'])
  const tools = Array.isArray(report.tools) ? report.tools.filter((t) => typeof t?.name === 'string') : []
  if (tools.length) {
    facts.push(['可用工具', tools.filter((t) => !t.approval).map((t) => toolLabel(t.name)).join('、') || '无'])
    const asking = tools.filter((t) => t.approval).map((t) => toolLabel(t.name))
    if (asking.length) facts.push(['需机主确认', asking.join('、')])
  }
  const sandbox = report.sandbox
  if (sandbox && typeof sandbox === 'object') {
    if (sandbox.workspace) facts.push(['工作目录', String(sandbox.workspace)])
    if (sandbox.network) facts.push(['网络', sandbox.network === 'disabled' ? '已关闭' : '已开启'])
  }
  const layers = report.config_layers
  if (layers && typeof layers === 'object') {
    facts.push(['全局指令', layers.global_instructions || '无'])
    facts.push(['会话指令', layers.session_instructions || '无'])
  }
  const stats = report.log_stats
  if (stats && typeof stats === 'object') {
    const parts = []
    if (Number.isInteger(stats.total_events)) parts.push(`${stats.total_events} 条记录`)
    if (Number.isInteger(stats.compactions)) parts.push(`压缩 ${stats.compactions} 次`)
    if (parts.length) facts.push(['会话记录', parts.join('，')])
    if (stats.fork_source) {
      const source = (Array.isArray(sessions) ? sessions : []).find((x) => x?.id === stats.fork_source)
      facts.push(['分支来源', source?.title ? `复制自「${source.title}」` : '复制自另一会话'])
    }
  }
  return facts
}
