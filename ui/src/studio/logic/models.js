// The model library: its rows, the chat model the engine runs, and clean-up of old copies.
import { engineState } from './engines.js'
import { jobFinished } from './jobs.js'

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

export const isChatModel = (m) =>
  m?.role === 'chat' || m?.role === 'gguf' || m?.extension === 'gguf' || /\.gguf$/i.test(m?.name || '')
export const modelBytes = (m) => m?.bytes

// The library's folders in the owner's words; a role it does not know
// shows as it is.
const ROLE_LABELS = {
  checkpoints: '主模型',
  loras: 'LoRA',
  vae: 'VAE',
  vae_approx: 'VAE 预览',
  diffusion_models: '扩散模型',
  text_encoders: '文本编码器',
  clip_vision: '视觉编码器',
  controlnet: 'ControlNet',
  upscale_models: '放大模型',
  gguf: '对话模型',
  chat: '对话模型',
}
export const roleLabel = (role) => ROLE_LABELS[role] || role || '—'

// The library's models, then the catalogue's recommendations not yet in it.
export function modelRows(models, catalogue) {
  const rows = (models || []).map((m) => ({ ...m, installed: true }))
  const have = new Set(rows.flatMap((m) => [m.id, m.name, m.sha].filter(Boolean)))
  for (const c of Array.isArray(catalogue) ? catalogue : []) {
    const name = c.filename || c.title
    if (!have.has(c.id) && !have.has(name) && !have.has(c.sha)) rows.push({ ...c, name, installed: false, recommended: true })
  }
  return rows
}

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
