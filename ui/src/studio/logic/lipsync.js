// The lip-sync workflow: its files card, its jobs and the runtime install.
import { transferDone } from './downloads.js'
import { formatBytes, formatBytesPerSecond } from './format.js'
import { jobFinished, jobWorkflowId } from './jobs.js'
import { isLipsync } from './workflows.js'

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
      progress: moving ? `${formatBytes(f.bytes ?? 0)} / ${formatBytes(f.size ?? null)} · ${formatBytesPerSecond(f.bytes_per_second ?? 0)}` : '',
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

// A download job (the lip-sync files and trial) runs no graph of its own:
// it has no seed to show and nothing to queue again.
export const jobRunsGraph = (job) => !isLipsync({ id: jobWorkflowId(job) })
