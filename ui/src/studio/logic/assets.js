// The assets page's list: every output of every job, newest job first and
// each job's outputs in their order, filtered by kind and by a search over
// the file name, the workflow's name and the prompt, one page at a time.
// Names and prompts are worked out only where a search needs them and for
// the page shown, so a store of thousands of outputs costs a walk of them.
import { ASSET_PAGE_SIZE } from '../constants.js'
import { jobPrompt, jobWorkflowName } from './jobs.js'

export function assetPage(jobs, workflows, { query = '', kind = 'all', page = 1, size = ASSET_PAGE_SIZE } = {}) {
  const q = query.trim().toLowerCase()
  const found = []
  for (const job of jobs || []) {
    const outputs = job.outputs || []
    if (!outputs.length) continue
    let text = null
    for (const output of outputs) {
      if (kind !== 'all' && output.kind !== kind) continue
      if (q) {
        if (text === null) text = `${jobWorkflowName(job, workflows)} ${jobPrompt(job, workflows)}`
        if (!`${output.name} ${text}`.toLowerCase().includes(q)) continue
      }
      found.push([job, output])
    }
  }
  const pages = Math.max(1, Math.ceil(found.length / size))
  const shown = Math.min(Math.max(1, page), pages)
  const items = found.slice((shown - 1) * size, shown * size).map(([job, output]) => ({
    job, output, name: jobWorkflowName(job, workflows), prompt: jobPrompt(job, workflows),
  }))
  return { items, total: found.length, page: shown, pages }
}
