// A job as the lists name it: its workflow, prompt, status, detail and what re-running sends.
import { JOB_STATUS } from '../constants.js'
import { deepCopy, fieldValue } from './forms.js'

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

export const jobHasOutputs = (job) => Array.isArray(job?.outputs) && job.outputs.length > 0
